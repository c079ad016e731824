"""Job 2 against a hostile catalogue and a hostile download server, through
the real binary run as root: names that try to leave the working directory
through "..", absolute names or a NUL byte, pages spelt many ways, bodies that break off and a disk
that fills up."""
import json
import os

import pytest

from conftest import MENU, base_env
from patch_fixtures import (file_entry, md5, patch, repo_prefix, run_job, transcript_lines,
                            write_catalogue, zip_contents)
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")

TEMPORARY = ".vlkr-tmp-"


@pytest.fixture
def ca(tmp_path):
    return CertAuthority(tmp_path)


def tree(top, skip=()):
    """Every path below top, relative, except the entries of top named in skip."""
    found = set()
    for root, dirs, files in os.walk(str(top)):
        rel = os.path.relpath(root, str(top))
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in skip]
            files = [f for f in files if f not in skip]
        for name in dirs + files:
            found.add(os.path.normpath(os.path.join(rel, name)))
    return found


def results(lines):
    return [l for l in lines if l.startswith("  [")]


def climbing_names(url):
    return [
        patch("..", [file_entry("up.rpm", url)]),
        patch("PCH-A", [file_entry("../../../escape.rpm", url),
                        file_entry("../..", url),
                        file_entry("seven.rpm", url, lang=7),
                        file_entry("../7/sibling.rpm", url),  # into the sibling folder
                        file_entry("/abs.rpm", url),
                        file_entry("ctl\x01\x1b.rpm", url),
                        file_entry("", url)]),
        patch("dir\\name", [file_entry("back\\slash.rpm", url)]),
        patch("/etc", [file_entry("passwd", url)]),
        patch("", [file_entry("top.rpm", url, lang=5)]),
    ]


def nul_names(url):
    """The system calls end a name at its NUL byte: "..<NUL>x" is ".." to them."""
    return [
        patch("PCH-A", [file_entry("..\x00x/..\x00x/..\x00x/escaped.rpm", url),
                        file_entry("..\x00x/..\x00x/../escaped.rpm", url),
                        file_entry("a.rpm\x00.txt", url),
                        file_entry("good.rpm", url)]),
        patch("x/..\x00/..\x00/PCH-esc", [file_entry("a.rpm", url)]),
        patch("PCH-B\x00", [file_entry("b.rpm", url)]),
        patch("PCH-C", [file_entry("c.rpm", url)]),
    ]


BODY = b"payload"
OK = "  [OK] %s (MD5: " + md5(BODY) + ") [%d/%d]"
FAILED = "  [ERROR] Download failed: "
REFUSED = FAILED + "refusing path outside the output directory: "

# Per scenario: the catalogue for one file address; the result lines ("*"
# stands for any text; {out} and {parent} for the working directory and the
# folder above it); the requests the server saw (refused entries are never
# requested, and the run goes on after them); the files downloaded; what the
# working directory holds afterwards (folders not named "PCH-" stay, the
# PCH- folders went into the archive), the files left beside the archive and
# the archive's entries.
HOSTILE_NAMES = {
    "climbing, absolute and odd names": dict(
        patches=climbing_names,
        results=[FAILED + "* {parent}/0", FAILED + "* {parent}/escape.rpm", FAILED + "* {out}",
                 OK % ("seven.rpm", 1, 11), OK % ("../7/sibling.rpm", 2, 11),
                 OK % ("/abs.rpm", 3, 11),
                 OK % (r"ctl\x01\x1b.rpm", 4, 11),  # shown visibly; stored as named
                 FAILED + "failed to create file: *",
                 OK % ("back\\slash.rpm", 5, 11), OK % ("passwd", 6, 11),
                 OK % ("top.rpm", 7, 11)],
        requests=8, downloaded="7/11",
        listing=["5", "dir\\name", "etc", "vlkr-patches.zip", "vlkr-patches.zip.sha256"],
        files=["etc/0/passwd", "5/top.rpm", "dir\\name/0/back\\slash.rpm"],
        entries={"PCH-A/": b"", "PCH-A/0/": b"", "PCH-A/0/abs.rpm": BODY,
                 "PCH-A/0/ctl\x01\x1b.rpm": BODY, "PCH-A/7/": b"",
                 "PCH-A/7/seven.rpm": BODY, "PCH-A/7/sibling.rpm": BODY}),
    "NUL bytes": dict(
        patches=nul_names,
        results=[REFUSED + "{out}/PCH-A/0/..\\x00x/..\\x00x/..\\x00x/escaped.rpm",
                 REFUSED + "{out}/PCH-A/0/..\\x00x/escaped.rpm",
                 REFUSED + "{out}/PCH-A/0/a.rpm\\x00.txt",
                 OK % ("good.rpm", 1, 7),
                 REFUSED + "{out}/x/..\\x00/..\\x00/PCH-esc/0",
                 REFUSED + "{out}/PCH-B\\x00/0",
                 OK % ("c.rpm", 2, 7)],
        requests=2, downloaded="2/7",
        listing=["vlkr-patches.zip", "vlkr-patches.zip.sha256"],
        files=[],
        entries={"PCH-A/": b"", "PCH-A/0/": b"", "PCH-A/0/good.rpm": BODY,
                 "PCH-C/": b"", "PCH-C/0/": b"", "PCH-C/0/c.rpm": BODY}),
}


def line_matches(got, want):
    head, star, tail = want.partition("*")
    if not star:
        return got == want
    return got.startswith(head) and got.endswith(tail) and len(got) >= len(head) + len(tail)


@pytest.mark.parametrize("name", list(HOSTILE_NAMES))
def test_hostile_names_stay_inside_the_working_directory(run, workdir, tmp_path, ca, name):
    case = HOSTILE_NAMES[name]
    with Server(ca) as srv:
        srv.route("/f", Reply(200, BODY))
        catalogue = write_catalogue(tmp_path, case["patches"](srv.url("/f")))
        before = tree(tmp_path, skip=("work", "etc-overlay"))
        lines = run_job(run, workdir, catalogue, ca, None, status=1)
        assert len(srv.requests) == case["requests"]
    outdir = os.path.realpath(str(workdir))
    want = [w.format(out=outdir, parent=os.path.dirname(outdir)) for w in case["results"]]
    got = results(lines)
    assert len(got) == len(want), "\n".join(got)
    for g, w in zip(got, want):
        assert line_matches(g, w), (g, w)
    assert ("Download complete. %s files downloaded to: %s" % (case["downloaded"], outdir)
            in lines)
    # Nothing appeared beside the working directory.
    assert tree(tmp_path, skip=("work", "etc-overlay")) == before
    assert sorted(os.listdir(outdir)) == case["listing"]
    for rel in case["files"]:
        with open(os.path.join(outdir, rel), "rb") as f:
            assert f.read() == BODY
    assert zip_contents(workdir / "vlkr-patches.zip") == case["entries"]


def test_nul_in_the_typed_catalogue_path_is_refused(run, workdir, tmp_path):
    """The name cut at the NUL byte is a real catalogue: it must not be read."""
    catalogue = write_catalogue(tmp_path, [patch("PCH-1")])
    typed = catalogue.encode() + b"\x00.evil"
    code, out, err = run(b"2\n" + typed + b"\ny\n")
    assert code == 1 and err == b""
    lines = transcript_lines(out, MENU)
    assert lines[4:] == [
        "", "Loading patch file...",
        "Error loading patch file: failed to read patch file: open %s\\x00.evil: "
        "name contains a NUL byte" % catalogue, "", ""]
    assert os.listdir(str(workdir)) == []


def test_page_aliases_are_read_once(run, workdir, tmp_path, ca):
    """"01", "001", "+1" and "+001" all spell page 1; its patches come once."""
    body = b"rpm"
    with Server(ca) as srv:
        srv.route("/p", Reply(200, body))
        page = {"objectList": [patch("PCH-%d" % i, [file_entry("p%d.rpm" % i, srv.url("/p"))])
                               for i in range(3)], "totalCount": 3}
        doc = {"pageSize": 3, "count": 3}
        for alias in ("1", "01", "001", "+1", "+001", "0001"):
            doc[alias] = page
        path = tmp_path / "paged.json"
        path.write_text(json.dumps(doc))
        lines = run_job(run, workdir, str(path), ca, None)
        assert srv.paths() == ["/p"] * 3

    assert "  Found 1 page(s) in JSON (pageSize field: 3)" in lines
    assert "Found 3 total patches in the file." in lines
    assert not [l for l in lines if "Warning" in l and "count" in l]
    rows = [l for l in lines if l.split(" ")[0].isdigit()]
    assert [r.split()[1] for r in rows] == ["PCH-0", "PCH-1", "PCH-2"]
    assert "Download complete. 3/3 files downloaded to: %s" % os.path.realpath(str(workdir)) \
        in lines


def test_cut_body_leaves_no_file_and_the_old_one_untouched(run, workdir, tmp_path, ca):
    old = workdir / "PCH-1" / "0"
    old.mkdir(parents=True)
    (old / "kept.rpm").write_bytes(b"earlier download")
    good = b"good" * 1000
    with Server(ca) as srv:
        srv.route("/cut", Reply(200, b"x" * 100000, cut_after=5000))
        srv.route("/good", Reply(200, good))
        patches = [patch("PCH-1", [file_entry("kept.rpm", srv.url("/cut")),
                                   file_entry("new.rpm", srv.url("/cut")),
                                   file_entry("good.rpm", srv.url("/good"))])]
        catalogue = write_catalogue(tmp_path, patches)
        lines = run_job(run, workdir, catalogue, ca, None, status=1)

    got = results(lines)
    assert len(got) == 3
    for line in got[:2]:
        assert line.startswith("  [ERROR] Download failed: failed to write file: "), line
    assert got[2] == "  [OK] good.rpm (MD5: %s) [1/3]" % md5(good)
    # Only the archive (and its checksum) is left; it holds the earlier file as
    # it was and no trace of the broken ones.
    assert sorted(os.listdir(str(workdir))) == ["vlkr-patches.zip", "vlkr-patches.zip.sha256"]
    assert zip_contents(workdir / "vlkr-patches.zip") == {
        "PCH-1/": b"", "PCH-1/0/": b"", "PCH-1/0/kept.rpm": b"earlier download",
        "PCH-1/0/good.rpm": good}


FULL_DISK = r'''
set -e
report="$1"
shift
mount -t tmpfs -o size=$VLKR_TMPFS_SIZE,mode=0755 vlkr-full "$0"
cd "$0"
mkdir -p full/0
printf 'earlier download' > full/0/big.rpm
set +e
"$@"
rc=$?
find . -print | sort > "$report.tree"
cat full/0/big.rpm > "$report.big"
exit $rc
'''


@pytest.mark.parametrize("size, failing", [
    # Bodies larger than the disk fail while they arrive; the earlier file of
    # that name stays.
    ("256k", [("big.rpm", 1024 * 1024), ("new.rpm", 1024 * 1024)]),
    # A body smaller than one gathered write meets the full disk only when its
    # last bytes go out, after the transfer.
    ("64k", [("mid.rpm", 100 * 1024)]),
])
def test_full_disk_leaves_no_file_and_frees_its_room(run, workdir, tmp_path, ca, size, failing):
    """A small working directory: the bodies that do not fit fail, and the room
    of each broken download is given back to the file after them."""
    small = os.urandom(150 * 1024 if size == "256k" else 20 * 1024)
    with Server(ca) as srv:
        for name, length in failing:
            srv.route("/" + name, Reply(200, os.urandom(length)))
        srv.route("/small", Reply(200, small))
        patches = [patch("full", [file_entry(name, srv.url("/" + name)) for name, _ in failing] +
                         [file_entry("small.rpm", srv.url("/small"))])]
        catalogue = write_catalogue(tmp_path, patches)
        report = str(tmp_path / "report")
        stdin = b"2\n" + catalogue.encode() + b"\ny\n"
        prefix = repo_prefix(tmp_path, None) + [
            "unshare", "--mount", "--propagation", "private", "sh", "-c", FULL_DISK,
            os.path.realpath(str(workdir)), report]
        code, out, err = run(stdin, env=base_env(SSL_CERT_FILE=ca.ca_file, VLKR_TMPFS_SIZE=size),
                             prefix=prefix, timeout=180)
        assert err == b"", err.decode(errors="replace")
        assert code == 1

    lines = transcript_lines(out, MENU)
    got = results(lines)
    assert len(got) == len(failing) + 1, lines
    for line in got[:-1]:
        assert line.startswith("  [ERROR] Download failed: failed to write file: "), line
        assert line.endswith("No space left on device"), line
    assert got[-1] == "  [OK] small.rpm (MD5: %s) [1/%d]" % (md5(small), len(got))
    with open(report + ".tree") as f:
        assert f.read().split() == [".", "./full", "./full/0", "./full/0/big.rpm",
                                    "./full/0/small.rpm"]
    with open(report + ".big", "rb") as f:
        assert f.read() == b"earlier download"
