"""Shared fixtures for the end-to-end tests: the real binary, run in a fresh
temporary working directory with bytes on standard input."""
import os
import re
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# pytest before 3.9 has no tmp_path: the suite brings its own.
if tuple(int(n) for n in re.findall(r"\d+", pytest.__version__)[:2]) < (3, 9):
    from old_pytest import tmp_path, tmp_path_factory  # noqa: F401

BINARY = os.environ.get("VLKR_BINARY") or os.path.join(
    HERE, "..", "..", "build", "test", "velkaris-rhel-airgap")

# The same program built without sanitizers (the test command builds it), for
# tests that limit the address space.
PLAIN_BINARY = os.environ.get("VLKR_PLAIN_BINARY") or os.path.join(
    HERE, "..", "..", "velkaris-rhel-airgap")

MENU = (
    "============================================\n"
    "   Velkaris RHEL Air-Gap Utility\n"
    "============================================\n"
    "  1. Red Hat Satellite Metadata Sync\n"
    "  2. Download Patch\n"
    "  3. Exit\n"
    "============================================\n"
    "Enter your choice: "
)

# A fixed credentials key so that tests never touch the user's key file.
TEST_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


@pytest.fixture
def binary():
    return os.path.abspath(BINARY)


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


def base_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VLKR_")}
    env["VELKARIS_CREDENTIALS_KEY"] = TEST_KEY
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=86"
    # A test pins what one fault does, as with no retries; the retry tests
    # ask for them (None: the default).
    env["VELKARIS_RETRIES"] = "0"
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    env.update({k: v for k, v in extra.items() if v is not None})
    for k, v in extra.items():
        if v is None:
            env.pop(k, None)
    return env


def run_binary(binary, cwd, stdin=b"", env=None, prefix=(), timeout=120):
    """Runs the binary with stdin bytes; returns (exit code, stdout bytes, stderr bytes)."""
    p = subprocess.run(list(prefix) + [binary], cwd=str(cwd), input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env if env is not None else base_env(), timeout=timeout)
    return p.returncode, p.stdout, p.stderr


@pytest.fixture
def run(binary, workdir):
    def _run(stdin=b"", env=None, cwd=None, prefix=(), timeout=120):
        return run_binary(binary, cwd or workdir, stdin, env, prefix, timeout)
    return _run
