"""A signal that ends job 2 at a terminal, mid-download or mid-archive: the
temporary being written goes with the process, the live status line (and the
^C the terminal echoed after it) is erased, and the process dies by that
same signal, as the shell expects.

The run goes through a pseudo-terminal with echo on, as at a real terminal:
Ctrl-C is typed as the byte the terminal turns into SIGINT; SIGTERM and
SIGHUP come from kill, as from a service manager or a closed session."""
import io
import os
import signal
import subprocess
import time

import pexpect
import pytest

from conftest import base_env
from patch_fixtures import CONFIRM_PROMPT, PATH_PROMPT, file_entry, patch, repo_prefix, write_catalogue
from test_progress import render
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

try:
    import pyte
except ImportError:
    pyte = None

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")

ROWS = 100
BODY_CHUNK, BODY_CHUNKS = 64 * 1024, 400  # 25 MiB at 20 chunks a second: far longer than any test waits


def temporaries(folder):
    return [os.path.join(d, n) for d, dirs, files in os.walk(str(folder))
            for n in dirs + files if n.startswith(".vlkr-tmp-")]


def wait_for_temporary(folder, child, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if temporaries(folder):
            return
        try:  # keeps reading the terminal, so the program never blocks on it
            child.read_nonblocking(65536, timeout=0.05)
        except pexpect.TIMEOUT:
            pass
    pytest.fail("no temporary appeared in %s" % folder)


def interrupt(child, how):
    if how == "ctrl-c":
        child.sendintr()
        return signal.SIGINT
    os.kill(child.pid, how)
    return how


def screen_cursor(raw, columns):
    """The cursor's (row, column) after raw on a terminal, when pyte can tell."""
    if pyte is None:
        return None
    screen = pyte.Screen(columns, ROWS)
    pyte.ByteStream(screen).feed(raw)
    return screen.cursor.y, screen.cursor.x


def start(binary, workdir, prefix, env, catalogue, wait_for, columns):
    argv = list(prefix) + [binary]
    child = pexpect.spawn(argv[0], argv[1:], cwd=str(workdir), env=env,
                          dimensions=(ROWS, columns), timeout=120)
    child.logfile_read = io.BytesIO()
    for prompt, answer in (("Enter your choice: ", "2"), (PATH_PROMPT, catalogue),
                           (CONFIRM_PROMPT, "y")):
        child.expect_exact(prompt)
        child.sendline(answer)
    child.expect(wait_for)  # a pattern: the status line's form depends on the width
    return child


def end_and_check(child, how, workdir, last_line, columns):
    """Sends the signal, then checks how the process ended, what it left and
    the screen it left behind."""
    sig = interrupt(child, how)
    child.expect(pexpect.EOF)
    child.close()
    raw = child.logfile_read.getvalue()
    assert (child.exitstatus, child.signalstatus) == (None, sig), raw[-400:]
    assert temporaries(workdir) == []
    lines = render(raw, columns)
    # Nothing after the last regular line: no status line, no ^C.
    assert lines[-1] == last_line, lines[-4:]
    cursor = screen_cursor(raw, columns)
    if cursor is not None:
        assert cursor == (len(lines), 0), (cursor, lines[-3:])
    return raw


@pytest.fixture
def slow_server(tmp_path):
    """A server that sends one file slowly, and job 2's catalogue for it;
    yields (environment, catalogue path, working directory, argv prefix)."""
    ca = CertAuthority(tmp_path)
    workdir = tmp_path / "work"
    workdir.mkdir()
    head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (BODY_CHUNK * BODY_CHUNKS)
    with Server(ca) as srv:
        srv.route("/big.rpm", lambda req: Reply(
            raw=[head] + [b"r" * BODY_CHUNK] * BODY_CHUNKS, pace=0.05))
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("big.rpm", srv.url("/big.rpm"))])])
        yield (base_env(SSL_CERT_FILE=ca.ca_file, TERM="xterm"), catalogue, workdir,
               repo_prefix(tmp_path, None))


@pytest.fixture
def slow_download(binary, slow_server, columns):
    """Job 2 at a terminal, its status line drawn and its temporary on disk;
    yields the running child and the working directory."""
    env, catalogue, workdir, prefix = slow_server
    child = start(binary, workdir, prefix, env, catalogue, rb"\r(  downloaded )?0/1 ", columns)
    try:
        wait_for_temporary(workdir, child)
        yield child, workdir
    finally:
        child.close(force=True)


# 100 columns: the status line is shorter. 40: it is cut to the width, and the
# cursor stands where the echoed ^C could wrap onto a line of its own.
@pytest.mark.parametrize("how,columns", [
    ("ctrl-c", 100), ("ctrl-c", 40),
    (signal.SIGINT, 100), (signal.SIGTERM, 100), (signal.SIGHUP, 100),
], ids=["ctrl-c", "ctrl-c-narrow", "SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_mid_download_removes_the_temporary_and_the_status_line(slow_download, how,
                                                                          columns):
    child, workdir = slow_download
    raw = end_and_check(child, how, workdir, "  Downloading: big.rpm ...", columns)
    assert not (workdir / "PCH-1" / "0" / "big.rpm").exists()
    if how == "ctrl-c":
        assert b"^C" in raw  # the terminal did echo it; the erase took it away


def test_a_signal_with_output_piped_adds_nothing_to_the_output(binary, slow_server):
    env, catalogue, workdir, prefix = slow_server
    answers = workdir.parent / "answers"
    answers.write_bytes(b"2\n%s\ny\n" % catalogue.encode())
    with open(str(answers), "rb") as stdin:
        p = subprocess.Popen(list(prefix) + [binary], cwd=str(workdir), env=env, stdin=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not temporaries(workdir) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert temporaries(workdir)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert (p.returncode, err) == (-signal.SIGTERM, b"")
    assert temporaries(workdir) == []
    assert out.endswith(b"\n  Downloading: big.rpm ...\n"), out[-200:]


def test_ctrl_c_mid_archive_removes_the_unfinished_archive(binary, tmp_path):
    """The patch folders stay as they were: nothing was packed, nothing removed."""
    workdir = tmp_path / "work"
    folder = workdir / "PCH-0-EARLIER" / "0"
    folder.mkdir(parents=True)
    # Letters of a 16-letter alphabet: deflate works on them for a while.
    letters = bytes(b"abcdefghijklmnop"[b & 15] for b in range(256))
    for i in range(16):
        (folder / ("part-%02d.rpm" % i)).write_bytes(os.urandom(4 << 20).translate(letters))
    before = sorted(p.name for p in folder.iterdir())
    catalogue = write_catalogue(tmp_path, [patch("PCH-1", [])])
    env = base_env(TERM="xterm")
    # The status line names the file being packed: cut to these 60 columns.
    child = start(binary, workdir, repo_prefix(tmp_path, None), env, catalogue, rb"\r(  files )?\d+/\d+ ", 60)
    try:
        wait_for_temporary(workdir, child)
        end_and_check(child, "ctrl-c", workdir,
                      "Compressing 1 patch directories into vlkr-patches.zip...", 60)
    finally:
        child.close(force=True)
    assert not (workdir / "vlkr-patches.zip").exists()
    assert sorted(p.name for p in folder.iterdir()) == before
