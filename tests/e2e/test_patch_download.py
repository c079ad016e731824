"""Job 2 end to end: the real binary downloading from loopback TLS servers,
with the client certificate named by a redhat.repo that only it can see."""
import os

import pytest

from patch_fixtures import (CONFIRM_PROMPT, REPO, archive_tail, cert_repo, cert_repo_lines,
                            missing_account,
                            file_entry, md5, patch, run_job, until_confirmation, write_catalogue,
                            zip_contents)
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")


@pytest.fixture
def ca(tmp_path):
    return CertAuthority(tmp_path)


@pytest.fixture
def mtls(ca):
    """A download server that requires a client certificate signed by ca."""
    with Server(ca, require_client_cert=True) as srv:
        yield srv


@pytest.mark.parametrize("downloads", [None, "1"])
def test_downloads_with_client_certificate_then_archive(run, workdir, tmp_path, ca, mtls,
                                                        downloads):
    cert = ca.client_cert("rhel-host")
    a, b, c = b"alpha" * 1000, b"bravo\n" * 5000, os.urandom(300000)
    mtls.route("/a.rpm", Reply(200, a))
    mtls.route("/b.rpm", Reply(200, b, gzip=True))
    mtls.route("/old", Reply.redirect("/c.rpm", 301))
    mtls.route("/c.rpm", Reply(200, c))
    patches = [
        patch("PCH-100", [file_entry("a.rpm", mtls.url("/a.rpm")),
                          file_entry("notes.txt", ""),
                          file_entry("b.rpm", mtls.url("/b.rpm"), lang=1033)]),
        patch("PCH-OTHER", [file_entry("w.msu", mtls.url("/a.rpm"))], platform="WINDOWS"),
        patch("PCH-200", [file_entry("c.rpm", mtls.url("/old"), lang=-3)], title="T" * 46),
    ]
    kept = [patches[0], patches[2]]
    catalogue = write_catalogue(tmp_path, patches)
    outdir = os.path.realpath(str(workdir))

    lines = run_job(run, workdir, catalogue, ca, cert_repo(cert.cert_file, cert.key_file),
                    env_extra={"VELKARIS_DOWNLOADS": downloads})

    want = (until_confirmation(catalogue, patches, kept) + [CONFIRM_PROMPT]
            + cert_repo_lines(cert.cert_file, cert.key_file)
            + ["", "Starting download to: %s" % outdir,
               "  SSL client certificate loaded successfully.",
               "", "Processing patch: PCH-100 - Update PCH-100",
               "  Downloading: a.rpm ...",
               "  [OK] a.rpm (MD5: %s) [1/4]" % md5(a),
               "  [SKIP] notes.txt - no download URL",
               "  Downloading: b.rpm ...",
               "  [OK] b.rpm (MD5: %s) [2/4]" % md5(b),
               "", "Processing patch: PCH-200 - " + "T" * 46,
               "  Downloading: c.rpm ...",
               "  [OK] c.rpm (MD5: %s) [3/4]" % md5(c),
               "", "Download complete. 3/4 files downloaded to: %s" % outdir]
            + archive_tail(outdir, 2,
                           missing_account(4, [("PCH-100", "notes.txt", "no download URL")])))
    assert lines == want

    # Every connection presented the certificate; one at a time, one
    # connection served all, and by default no more than one a file.
    assert mtls.client_certs == ["rhel-host"] * mtls.connections
    if downloads == "1":
        assert mtls.connections == 1
        assert mtls.paths() == ["/a.rpm", "/b.rpm", "/old", "/c.rpm"]
    else:
        assert 1 <= mtls.connections <= 3
        assert sorted(mtls.paths()) == ["/a.rpm", "/b.rpm", "/c.rpm", "/old"]
        assert mtls.paths().index("/old") < mtls.paths().index("/c.rpm")

    entries = zip_contents(workdir / "vlkr-patches.zip")
    assert entries == {"PCH-100/": b"", "PCH-100/0/": b"", "PCH-100/0/a.rpm": a,
                       "PCH-100/1033/": b"", "PCH-100/1033/b.rpm": b,
                       "PCH-200/": b"", "PCH-200/-3/": b"", "PCH-200/-3/c.rpm": c}
    assert sorted(os.listdir(str(workdir))) == ["vlkr-patches.zip", "vlkr-patches.zip.sha256"]


@pytest.mark.parametrize("problem", ["wrong key", "no PEM data", "no redhat.repo",
                                     "key missing in redhat.repo"])
def test_certificate_problems_download_without_it(run, workdir, tmp_path, ca, mtls, problem):
    cert, other = ca.client_cert("rhel-host"), ca.client_cert("someone-else")
    mtls.route("/a.rpm", Reply(200, b"payload"))
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("this is not a certificate\n")
    patches = [patch("PCH-1", [file_entry("a.rpm", mtls.url("/a.rpm")),
                               file_entry("b.rpm", mtls.url("/a.rpm"))])]
    catalogue = write_catalogue(tmp_path, patches)
    outdir = os.path.realpath(str(workdir))
    lead = until_confirmation(catalogue, patches, patches) + [
        CONFIRM_PROMPT, "", "Extracting SSL credentials for Red Hat CDN access..."]
    no_keys = ["  Warning: SSL client certificate/key not found in redhat.repo.",
               "  Downloads may fail if Red Hat CDN requires authentication."]
    load_failed = ["  Warning: Failed to load SSL client certificate: *",
                   "  Proceeding without client certificate authentication."]
    if problem == "wrong key":
        repo, certs = cert_repo(cert.cert_file, other.key_file), load_failed
        middle = cert_repo_lines(cert.cert_file, other.key_file)[2:]
    elif problem == "no PEM data":
        repo, certs = cert_repo(str(garbage), cert.key_file), load_failed
        middle = cert_repo_lines(str(garbage), cert.key_file)[2:]
    elif problem == "no redhat.repo":
        repo, certs = None, []
        middle = ["", "Not running on RHEL (redhat.repo not found). Skipping SSL key extraction."]
        middle += no_keys
    else:
        repo, certs = "[r]\nsslclientcert = %s\n" % cert.cert_file, []
        middle = ["", "Reading SSL keys from %s..." % REPO,
                  "  Found: sslclientcert=%s" % cert.cert_file,
                  "  Extracted 1 SSL key(s) from redhat.repo."] + no_keys

    lines = run_job(run, workdir, catalogue, ca, repo, status=1)

    want = (lead + middle + ["", "Starting download to: %s" % outdir] + certs +
            ["", "Processing patch: PCH-1 - Update PCH-1",
             "  Downloading: a.rpm ...", "  [ERROR] Download failed: HTTP GET failed: *",
             "  Downloading: b.rpm ...", "  [ERROR] Download failed: HTTP GET failed: *",
             "", "Download complete. 0/2 files downloaded to: %s" % outdir]
            + archive_tail(outdir, 1, missing_account(
                2, [("PCH-1", "a.rpm", "HTTP GET failed: *"),
                    ("PCH-1", "b.rpm", "HTTP GET failed: *")], nothing=True)))
    assert_lines(lines, want)
    assert mtls.client_certs == [] and mtls.requests == []
    # The empty language folder of the failed files is archived and removed.
    assert zip_contents(workdir / "vlkr-patches.zip") == {"PCH-1/": b"", "PCH-1/0/": b""}


def assert_lines(got, want):
    """Line by line; a wanted line ending in "*" matches by prefix (wording left to libraries)."""
    assert len(got) == len(want), "\n".join(got)
    for g, w in zip(got, want):
        if w.endswith("*"):
            assert g.startswith(w[:-1]), (g, w)
        else:
            assert g == w


def test_server_failures_are_reported_per_file(run, workdir, tmp_path, ca):
    good = b"good bytes" * 100
    with Server(ca) as srv, Server(None) as plain:
        srv.route("/403", Reply(403, b"denied"))
        srv.route("/404", Reply(404, b"missing"))
        srv.route("/cut", Reply(200, b"x" * 100000, cut_after=5000))
        srv.route("/stall", Reply(200, b"y" * 1000, stall_after=10))
        srv.route("/good", Reply(200, good))
        srv.route("/loop", Reply.redirect("/loop", 302))
        plain.route("/plain", Reply(200, b"over http"))
        # An existing file keeps its content when the server refuses the request.
        keep = workdir / "PCH-E" / "0"
        keep.mkdir(parents=True)
        (keep / "forbidden.rpm").write_bytes(b"earlier download")
        patches = [patch("PCH-E", [
            file_entry("forbidden.rpm", srv.url("/403")),
            file_entry("missing.rpm", srv.url("/404")),
            file_entry("cut.rpm", srv.url("/cut")),
            file_entry("stall.rpm", srv.url("/stall")),
            file_entry("loop.rpm", srv.url("/loop")),
            file_entry("local.rpm", "file:///etc/passwd"),
            file_entry("ftp.rpm", "ftp://127.0.0.1:%d/x" % plain.port),
            file_entry("plain.rpm", plain.url("/plain")),
            file_entry("good.rpm", srv.url("/good")),
        ])]
        catalogue = write_catalogue(tmp_path, patches)
        lines = run_job(run, workdir, catalogue, ca, None,
                        env_extra={"VLKR_TEST_STALL_SECONDS": "2"}, status=1)
        outdir = os.path.realpath(str(workdir))
        per_file = [l for l in lines if l.startswith("  [") or l.startswith("  Downloading")]
        assert_lines(per_file, [
            "  Downloading: forbidden.rpm ...",
            "  [ERROR] Download failed: server returned status 403",
            "  Downloading: missing.rpm ...",
            "  [ERROR] Download failed: server returned status 404",
            "  Downloading: cut.rpm ...",
            "  [ERROR] Download failed: failed to write file: *",
            "  Downloading: stall.rpm ...",
            "  [ERROR] Download failed: failed to write file: *",
            "  Downloading: loop.rpm ...",
            "  [ERROR] Download failed: HTTP GET failed: *",
            "  Downloading: local.rpm ...",
            "  [ERROR] Download failed: HTTP GET failed: *",
            "  Downloading: ftp.rpm ...",
            "  [ERROR] Download failed: HTTP GET failed: *",
            "  Downloading: plain.rpm ...",
            "  [OK] plain.rpm (MD5: %s) [1/9]" % md5(b"over http"),
            "  Downloading: good.rpm ...",
            "  [OK] good.rpm (MD5: %s) [2/9]" % md5(good),
        ])
        assert "Download complete. 2/9 files downloaded to: %s" % outdir in lines
        # The last word says what is missing and why, after the archive's line.
        archived = lines.index("[OK] Patch archive created: %s/vlkr-patches.zip "
                               "(1 directories compressed)" % outdir)
        assert_lines(lines[archived + 1:], missing_account(9, [
            ("PCH-E", "forbidden.rpm", "server returned status 403"),
            ("PCH-E", "missing.rpm", "server returned status 404"),
            ("PCH-E", "cut.rpm", "failed to write file: *"),
            ("PCH-E", "stall.rpm", "failed to write file: *"),
            ("PCH-E", "loop.rpm", "HTTP GET failed: *"),
            ("PCH-E", "local.rpm", "HTTP GET failed: *"),
            ("PCH-E", "ftp.rpm", "HTTP GET failed: *"),
        ]) + ["", ""])
        assert srv.paths().count("/loop") == 10
        assert plain.paths() == ["/plain"]  # the ftp:// address never reached it

    entries = zip_contents(workdir / "vlkr-patches.zip")
    assert entries["PCH-E/0/forbidden.rpm"] == b"earlier download"
    assert "PCH-E/0/missing.rpm" not in entries
    # A body that broke off leaves no file behind.
    assert "PCH-E/0/cut.rpm" not in entries
    assert "PCH-E/0/stall.rpm" not in entries
    assert entries["PCH-E/0/good.rpm"] == good


def test_planted_links_are_never_followed(run, workdir, tmp_path, ca):
    """Links already in the working directory (the job may run as root) fail
    their own entry; their targets stay as they were, real folders still work."""
    outside = tmp_path / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "victim.txt").write_bytes(b"keep")
    before = sorted(os.listdir(str(outside))), os.listdir(str(outside / "dir"))
    os.symlink(str(outside / "dir"), str(workdir / "PCH-1"))
    (workdir / "PCH-2").mkdir()
    os.symlink(str(outside / "dir"), str(workdir / "PCH-2" / "0"))
    (workdir / "PCH-3" / "0").mkdir(parents=True)
    os.symlink(str(outside / "victim.txt"), str(workdir / "PCH-3" / "0" / "x.rpm"))
    os.symlink(str(tmp_path / "gone"), str(workdir / "PCH-4"))
    (workdir / "PCH-5" / "1").mkdir(parents=True)
    body = b"rpm bytes"
    with Server(ca) as srv:
        srv.route("/f", Reply(200, body))
        url = srv.url("/f")
        patches = [patch("PCH-%d" % i, [file_entry("x.rpm" if i == 3 else "a.rpm", url)])
                   for i in range(1, 5)]
        patches.append(patch("PCH-5", [file_entry("a.rpm", url),
                                       file_entry("../1/b.rpm", url)]))
        catalogue = write_catalogue(tmp_path, patches)
        lines = run_job(run, workdir, catalogue, ca, None, status=1)
        # Only the file-level link got as far as its request (status before create).
        assert srv.paths() == ["/f"] * 3

    w = os.path.realpath(str(workdir))
    link = ": is a symbolic link, not followed"
    ok = "  [OK] %s (MD5: " + md5(body) + ") [%d/6]"
    first = lines.index("Processing patch: PCH-1 - Update PCH-1")
    last = lines.index("Download complete. 2/6 files downloaded to: %s" % w)
    assert lines[first:last + 1] == [
        "Processing patch: PCH-1 - Update PCH-1",
        "  [ERROR] Failed to create directory %s/PCH-1/0: open %s/PCH-1%s" % (w, w, link),
        "", "Processing patch: PCH-2 - Update PCH-2",
        "  [ERROR] Failed to create directory %s/PCH-2/0: open %s/PCH-2/0%s" % (w, w, link),
        "", "Processing patch: PCH-3 - Update PCH-3",
        "  Downloading: x.rpm ...",
        "  [ERROR] Download failed: failed to create file: open %s/PCH-3/0/x.rpm%s" % (w, link),
        "", "Processing patch: PCH-4 - Update PCH-4",
        "  [ERROR] Failed to create directory %s/PCH-4/0: open %s/PCH-4%s" % (w, w, link),
        "", "Processing patch: PCH-5 - Update PCH-5",
        "  Downloading: a.rpm ...", ok % ("a.rpm", 1),
        "  Downloading: ../1/b.rpm ...", ok % ("../1/b.rpm", 2),
        "", "Download complete. 2/6 files downloaded to: %s" % w,
    ]
    # The whole run, archive stage included, left the link targets alone.
    assert (sorted(os.listdir(str(outside))), os.listdir(str(outside / "dir"))) == before
    assert (outside / "victim.txt").read_bytes() == b"keep"
    assert not os.path.lexists(str(tmp_path / "gone"))
