"""Checks an archive with Python's zipfile, independently of our reader.

    zip_matches_sources.py ZIP SOURCE_BASE [STRIP_PREFIX]

Every entry must read back with a good CRC, each file's content must equal
SOURCE_BASE/(entry name less STRIP_PREFIX), and each folder entry must be a
folder there. Exits non-zero (with the failing path) otherwise.
"""
import os
import sys
import zipfile

z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
assert bad is None, "bad CRC: %r" % bad
base = os.fsencode(sys.argv[2])
strip = sys.argv[3] if len(sys.argv) > 3 else ""
for i in z.infolist():
    raw = i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
    src = os.path.join(base, raw[len(strip):])
    if i.is_dir():
        assert os.path.isdir(src), src
    else:
        with open(src, "rb") as f:
            assert f.read() == z.read(i), src
