"""Job 2 with several transfers at once (VELKARIS_DOWNLOADS): files that
finish out of order, failures in between and entries that share a final path
must give the piped transcript and the files of a one-at-a-time run; a server
never sees more connections than the setting, and each one presents the
client certificate."""
import os
import shutil
import time

import pytest

from patch_fixtures import cert_repo, file_entry, md5, patch, run_job, write_catalogue, zip_contents
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")


@pytest.fixture
def ca(tmp_path):
    return CertAuthority(tmp_path)


def after(seconds, reply):
    """A handler that answers only after a while (each connection has its own thread)."""
    def handler(req):
        time.sleep(seconds)
        return reply
    return handler


def run_fresh(run, workdir, catalogue, ca, repo=None, downloads=None, status=0):
    """One run in an emptied working directory (the same path every time, so
    that transcripts compare byte for byte); its lines and archive entries."""
    shutil.rmtree(str(workdir))
    workdir.mkdir()
    lines = run_job(run, workdir, catalogue, ca, repo, status=status,
                    env_extra={"VELKARIS_DOWNLOADS": downloads})
    return lines, zip_contents(workdir / "vlkr-patches.zip")


def test_out_of_order_finishes_print_and_store_as_one_at_a_time(run, workdir, tmp_path, ca):
    slow, fast, late = os.urandom(200000), b"fast" * 1000, b"the later entry"
    with Server(ca) as srv:
        srv.route("/slow", after(1.5, Reply(200, slow)))
        srv.route("/fast", Reply(200, fast))
        srv.route("/late", Reply(200, late))
        srv.route("/slow-early", after(1.0, Reply(200, b"the earlier entry")))
        srv.route("/cut", after(0.3, Reply(200, b"x" * 100000, cut_after=5000)))
        patches = [
            patch("PCH-1", [file_entry("slow.rpm", srv.url("/slow")),
                            file_entry("a.rpm", srv.url("/fast")),
                            file_entry("missing.rpm", srv.url("/not-there")),
                            file_entry("b.rpm", srv.url("/fast"), lang=1033)]),
            patch("PCH-2", [file_entry("dup.rpm", srv.url("/slow-early")),
                            file_entry("notes.txt", ""),
                            file_entry("../../../escape.rpm", srv.url("/fast")),
                            file_entry("cut.rpm", srv.url("/cut")),
                            file_entry("c.rpm", srv.url("/fast")),
                            # The same final path again: the later entry's file stays.
                            file_entry("dup.rpm", srv.url("/late")),
                            file_entry("a", srv.url("/slow-early"))]),
            patch("PCH-3", []),
            # Its folder runs through the file "a" of the entry just before:
            # one at a time, that file is there first and the folder fails.
            patch("PCH-2/0/a", [file_entry("x.rpm", srv.url("/fast"))]),
            patch("PCH-4", [file_entry("d%d.rpm" % i, srv.url("/fast")) for i in range(6)]),
        ]
        catalogue = write_catalogue(tmp_path, patches)
        one_lines, one_zip = run_fresh(run, workdir, catalogue, ca, downloads="1", status=1)
        for downloads in (None, "16"):
            lines, entries = run_fresh(run, workdir, catalogue, ca, downloads=downloads, status=1)
            assert lines == one_lines, downloads
            assert entries == one_zip, downloads

    w = os.path.realpath(str(workdir))
    results = [l for l in one_lines if l.startswith("  [")]
    ok = "  [OK] %s (MD5: %s) [%d/18]"
    assert results[:10] == [
        ok % ("slow.rpm", md5(slow), 1), ok % ("a.rpm", md5(fast), 2),
        "  [ERROR] Download failed: server returned status 404",
        ok % ("b.rpm", md5(fast), 3),
        ok % ("dup.rpm", md5(b"the earlier entry"), 4),
        "  [SKIP] notes.txt - no download URL",
        "  [ERROR] Download failed: refusing path outside the output directory: %s"
        % os.path.dirname(w) + "/escape.rpm",
        results[7],
        ok % ("c.rpm", md5(fast), 5),
        ok % ("dup.rpm", md5(late), 6),
    ]
    assert results[7].startswith("  [ERROR] Download failed: failed to write file: ")
    assert results[11].startswith("  [ERROR] Failed to create directory %s/PCH-2/0/a/0: " % w)
    assert one_zip["PCH-2/0/dup.rpm"] == late
    assert one_zip["PCH-2/0/a"] == b"the earlier entry"
    assert "PCH-2/0/cut.rpm" not in one_zip and "PCH-1/0/missing.rpm" not in one_zip
    assert "Download complete. 13/18 files downloaded to: %s" % w in one_lines


@pytest.mark.parametrize("downloads,most", [("1", 1), ("3", 3), (None, 4), ("16", 16),
                                            ("0", 4), ("17", 4), ("two", 4)])
def test_connections_stay_within_the_setting_each_with_the_certificate(
        run, workdir, tmp_path, ca, downloads, most):
    cert = ca.client_cert("rhel-host")
    body = b"rpm" * 1000
    count = 20
    with Server(ca, require_client_cert=True) as srv:
        srv.route("/f", after(0.3, Reply(200, body)))
        patches = [patch("PCH-%d" % i, [file_entry("f.rpm", srv.url("/f?n=%d" % i))])
                   for i in range(count)]
        catalogue = write_catalogue(tmp_path, patches)
        lines, entries = run_fresh(run, workdir, catalogue, ca,
                                   repo=cert_repo(cert.cert_file, cert.key_file),
                                   downloads=downloads)
        assert srv.peak_connections <= most
        # The transfers did run side by side (20 files of 0.3 s each).
        assert srv.peak_connections >= min(most, 2)
        # Each connection carried on to the next file; each presented the certificate.
        assert srv.connections == srv.peak_connections
        assert srv.client_certs == ["rhel-host"] * srv.connections
        assert srv.handshake_errors == []
        assert len(srv.requests) == count

    assert [l for l in lines if l.startswith("  [OK]")] == [
        "  [OK] f.rpm (MD5: %s) [%d/%d]" % (md5(body), i, count) for i in range(1, count + 1)]
    assert len([e for e in entries if e.endswith("f.rpm")]) == count
