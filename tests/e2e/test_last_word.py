"""What an administrator reads at the end of job 2 beside the per-file lines:
what else went into the archive, what it replaced, and settings that were
not taken. A run without any of these prints exactly what it always did."""
import os

import pytest

from conftest import MENU, base_env
from patch_fixtures import (HEADING, MENU_TAIL, PATH_PROMPT, archive_tail, file_entry, md5, patch,
                            run_job, transcript_lines, write_catalogue, zip_contents)
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

EARLIER = 1767322800  # 2026-01-02 03:00 UTC

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")


@pytest.fixture
def ca(tmp_path):
    return CertAuthority(tmp_path)


def test_leftover_folders_and_a_replaced_archive_are_noted(run, workdir, tmp_path, ca):
    """An interrupted earlier run left two folders, one of them empty, and an
    archive: all are packed and replaced as before, but named first."""
    body = b"fresh" * 100
    (workdir / "PCH-9001" / "0").mkdir(parents=True)
    (workdir / "PCH-9001" / "0" / "old.rpm").write_bytes(b"never shown")
    (workdir / "PCH-9002" / "0").mkdir(parents=True)
    earlier = workdir / "vlkr-patches.zip"
    earlier.write_bytes(b"x" * 3000)
    os.utime(str(earlier), (EARLIER, EARLIER))
    with Server(ca) as srv:
        srv.route("/a.rpm", Reply(200, body))
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [file_entry("a.rpm", srv.url("/a.rpm"))])])
        lines = run_job(run, workdir, catalogue, ca, None, env_extra={"TZ": "UTC"})
    outdir = os.path.realpath(str(workdir))
    done = lines.index("Download complete. 1/1 files downloaded to: %s" % outdir)
    assert lines[done - 1:] == ["", lines[done], ""] + [
        "Note: also packing folders that this catalogue does not name: PCH-9001, PCH-9002 (empty)",
        "Note: replacing the existing vlkr-patches.zip (2.9 KiB, modified 2026-01-02 03:00)",
    ] + archive_tail(outdir, 3)[1:]
    entries = zip_contents(workdir / "vlkr-patches.zip")
    assert entries["PCH-1/0/a.rpm"] == body
    assert entries["PCH-9001/0/old.rpm"] == b"never shown"
    assert "PCH-9002/0/" in entries


def test_a_clean_run_ends_as_it_always_did(run, workdir, tmp_path, ca):
    body = b"clean" * 10
    with Server(ca) as srv:
        srv.route("/a.rpm", Reply(200, body))
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [file_entry("a.rpm", srv.url("/a.rpm"))])])
        lines = run_job(run, workdir, catalogue, ca, None)
    outdir = os.path.realpath(str(workdir))
    want = ["Starting download to: %s" % outdir,
            "", "Processing patch: PCH-1 - Update PCH-1",
            "  Downloading: a.rpm ...",
            "  [OK] a.rpm (MD5: %s) [1/1]" % md5(body),
            "", "Download complete. 1/1 files downloaded to: %s" % outdir] + archive_tail(outdir, 1)
    assert lines[-len(want):] == want


def test_invalid_settings_are_warned_about_at_the_start_of_the_job(run, tmp_path):
    catalogue = write_catalogue(tmp_path, [])
    warning = ("Warning: VELKARIS_DOWNLOADS=\"%s\" is not a whole number from 1 to 16; "
               "using 4.")
    for value, warned in (("abc", True), ("0", True), ("17", True), ("16", False), ("", False)):
        code, out, err = run(b"2\n%s\n" % catalogue.encode(),
                             env=base_env(VELKARIS_DOWNLOADS=value))
        assert (code, err) == (0, b""), value
        lines = transcript_lines(out, MENU)
        want = [MENU_TAIL] + HEADING + ([warning % value] if warned else []) + [PATH_PROMPT]
        assert lines[:len(want)] == want, (value, lines)
