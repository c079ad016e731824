"""A run whose report cannot be written (standard output on a full device)
ends with status 1, whatever the job did: a script must not ship what the log
does not show. Each path runs once piped, for the status it has when the
report arrives, and once with standard output on /dev/full."""
import os
import subprocess

import pytest

from conftest import base_env
from patch_fixtures import file_entry, patch, repo_prefix, write_catalogue, zip_contents
from satellite_server import Satellite, job1_input, job1_prefix
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class
from test_satellite import site  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")


def run_to(binary, cwd, stdin, stdout, env, prefix=(), args=()):
    p = subprocess.run(list(prefix) + [binary] + list(args), cwd=str(cwd), input=stdin, stdout=stdout,
                       stderr=subprocess.PIPE, env=env, timeout=120)
    assert p.stderr == b"", p.stderr
    return p.returncode


@pytest.mark.parametrize("path, stdin, status", [
    ("--version", b"", 0),
    ("--help", b"", 0),
    ("goodbye", b"3\n", 0),
    ("invalid choice", b"9\n", 2),
    ("job 2 cancelled", b"2\n{catalogue}\nn\n", 0),
    ("job 2 done", b"2\n{catalogue}\ny\n", 0),
    ("job 2 failed", b"2\n/nonexistent\n", 1),
])
def test_menu_and_job_2_end_with_status_1_on_a_full_device(binary, tmp_path, path, stdin,
                                                          status):
    catalogue = write_catalogue(tmp_path, [patch("PCH-1", [file_entry("a.rpm", "")])])
    stdin = stdin.replace(b"{catalogue}", catalogue.encode())
    prefix = repo_prefix(tmp_path, None)
    with open("/dev/full", "wb") as full:
        for name, stdout, want in (("piped", subprocess.PIPE, status), ("full", full, 1)):
            work = tmp_path / name
            work.mkdir()
            args = [path] if path.startswith("--") else []
            assert run_to(binary, work, stdin, stdout, base_env(), prefix, args) == want, name


def test_job_1_ends_with_status_1_on_a_full_device(binary, site):  # noqa: F811
    base, work = site
    sat = Satellite(base).listing(['{"id":1,"name":"R","label":"r","url":"https://r/"}'])
    env = base_env(SSL_CERT_FILE=sat.ca.ca_file)
    with sat.server, open("/dev/full", "wb") as full:
        stdin = job1_input(sat.url())
        assert run_to(binary, work, stdin, subprocess.PIPE, env, job1_prefix(base)) == 0
        os.remove(os.path.join(work, "satellite_config.enc"))
        assert run_to(binary, work, stdin, full, env, job1_prefix(base)) == 1
    # The job itself went through: only its report was lost.
    assert len(sat.page_paths()) == 2
    assert os.path.exists(os.path.join(work, "vlkr-server-cache.repo"))


def test_a_reader_that_goes_away_is_a_lost_report_not_a_killed_run(binary, tmp_path):
    """Standard output on a pipe whose reader ends during a download (a `tee`
    that ended, an ssh session gone): the run is not killed by SIGPIPE; it
    finishes, leaves no temporary and ends with status 1."""
    ca = CertAuthority(tmp_path)
    chunks = [bytes([i]) * 65536 for i in range(40)]
    with Server(ca) as srv:
        srv.route("/big.rpm", Reply(200, stream=iter(chunks), pace=0.05))
        srv.route("/small.rpm", Reply(200, b"small"))
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("big.rpm", srv.url("/big.rpm")),
            file_entry("small.rpm", srv.url("/small.rpm"))])])
        work = tmp_path / "work"
        work.mkdir()
        p = subprocess.Popen(repo_prefix(tmp_path, None) + [binary], cwd=str(work),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             env=base_env(SSL_CERT_FILE=ca.ca_file, VELKARIS_DOWNLOADS="1"))
        p.stdin.write(b"2\n%s\ny\n" % catalogue.encode())
        p.stdin.close()
        seen = b""
        while b"Downloading: big.rpm" not in seen:
            chunk = os.read(p.stdout.fileno(), 4096)
            assert chunk, seen
            seen += chunk
        p.stdout.close()  # the reader goes away with the download in flight
        assert p.wait(timeout=120) == 1
        assert p.stderr.read() == b""
    left = [str(f) for f in work.rglob("*") if f.name.startswith(".vlkr-tmp-")]
    assert left == []
    entries = zip_contents(work / "vlkr-patches.zip")
    assert entries["PCH-1/0/big.rpm"] == b"".join(chunks)
    assert entries["PCH-1/0/small.rpm"] == b"small"
