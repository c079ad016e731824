"""A run whose report cannot be written (standard output on a full device)
ends with status 1, whatever the job did: a script must not ship what the log
does not show. Each path runs once piped, for the status it has when the
report arrives, and once with standard output on /dev/full."""
import os
import subprocess

import pytest

from conftest import base_env
from patch_fixtures import file_entry, patch, repo_prefix, write_catalogue
from satellite_server import Satellite, job1_input, job1_prefix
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
