"""The live status line at a terminal: job 2 run through a pseudo-terminal
(three downloads at once: one slow of known length, one of unknown length, then
a patch archive big enough to take a while) against the same job piped.

What a terminal receives, less the status line's draws and erases, must be
the piped bytes exactly; a terminal emulator must end on the same screen as
the piped transcript gives it; status lines must have been drawn, never wider
than the terminal less three columns (the last one, and two for an echoed ^C)."""
import io
import os
import re
import shutil
import subprocess
import tempfile

import pexpect
import pytest

from conftest import base_env, run_binary
from patch_fixtures import CONFIRM_PROMPT, PATH_PROMPT, file_entry, patch, repo_prefix, write_catalogue
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

try:
    import pyte
except ImportError:  # RHEL has no package for it: tmux renders instead
    pyte = None

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")

ROWS = 200  # the whole run fits, so nothing scrolls out of the emulated screen
DRAW = re.compile(rb"\r([^\r\n\x1b]*)\x1b\[K")  # one draw; an empty one is an erase

SEED_FILES, SEED_FILE_BYTES = 12, 4 << 20


def render(raw, columns):
    """The screen a terminal of that width shows after raw, as text lines
    without trailing blanks, empty lines at the bottom dropped."""
    if pyte is not None:
        screen = pyte.Screen(columns, ROWS)
        pyte.ByteStream(screen).feed(raw)
        lines = [line.rstrip() for line in screen.display]
    elif shutil.which("tmux"):
        lines = render_with_tmux(raw, columns)
    else:
        pytest.skip("neither pyte nor tmux is installed to emulate a terminal")
    while lines and not lines[-1]:
        lines.pop()
    return lines


def render_with_tmux(raw, columns):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "raw")
        with open(path, "wb") as f:
            f.write(raw)
        tmux = ["tmux", "-L", "vlkr-progress-%d" % os.getpid(), "-f", "/dev/null"]
        subprocess.run(tmux + ["new-session", "-d", "-x", str(columns), "-y", str(ROWS),
                               "stty raw -echo; cat %s; tmux -L vlkr-progress-%d wait-for -S done;"
                               " sleep 600" % (path, os.getpid())], check=True)
        try:
            subprocess.run(tmux + ["wait-for", "done"], check=True, timeout=60)
            shown = subprocess.run(tmux + ["capture-pane", "-p", "-S", "0", "-E", str(ROWS - 1)],
                                   check=True, stdout=subprocess.PIPE).stdout
        finally:
            subprocess.run(tmux + ["kill-server"])
    return [line.rstrip() for line in shown.decode("utf-8", "replace").split("\n")]


def regular_text(raw):
    """What a terminal got, without the status line: draws and erases cut out,
    the terminal's own CR before each LF undone."""
    return DRAW.sub(b"", raw.replace(b"\r\n", b"\n"))


@pytest.fixture(scope="module")
def seed(tmp_path_factory):
    """A patch folder left by an earlier run: the archive stage packs it with
    the new downloads. Random letters of a 16-letter alphabet: deflate works
    hard on them (random bytes would be stored at memory speed), so packing
    them takes long enough for the status line to show."""
    d = tmp_path_factory.mktemp("seed") / "PCH-0-EARLIER" / "0"
    d.mkdir(parents=True)
    letters = bytes(b"abcdefghijklmnop"[b & 15] for b in range(256))
    for i in range(SEED_FILES):
        (d / ("part-%02d.rpm" % i)).write_bytes(os.urandom(SEED_FILE_BYTES).translate(letters))
    return d.parent


@pytest.fixture
def job(binary, tmp_path, seed):
    """Runs job 2 once piped and once at a terminal, from the same working
    directory in the same state; returns (piped stdout, terminal bytes), and
    with narrow_to the offset in the terminal bytes where the window shrank."""
    ca = CertAuthority(tmp_path)
    workdir = tmp_path / "work"
    workdir.mkdir()
    big = os.urandom(1536 * 1024)
    with Server(ca) as srv:
        srv.route("/small.rpm", Reply(200, b"small"))
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(big)
        step = 48 * 1024
        srv.route("/big.rpm", lambda req: Reply(
            raw=[head] + [big[i:i + step] for i in range(0, len(big), step)], pace=0.04))
        srv.route("/stream.rpm", lambda req: Reply(200, stream=[b"s" * 20000] * 10, pace=0.08))
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("small.rpm", srv.url("/small.rpm")),
            file_entry("big.rpm", srv.url("/big.rpm")),
            file_entry("stream.rpm", srv.url("/stream.rpm"))])])
        # One core: the archive stage deflates on every core it is given, and
        # on many fast ones packing the seed could end before a redraw is due.
        prefix = ["taskset", "-c", str(min(os.sched_getaffinity(0)))] + list(repo_prefix(tmp_path, None))

        def fresh(env):
            shutil.rmtree(workdir)
            shutil.copytree(seed, workdir / seed.name)
            return base_env(SSL_CERT_FILE=ca.ca_file, **env)

        def run(columns, term, narrow_to=None):
            stdin = b"2\n" + catalogue.encode() + b"\ny\n"
            code, piped, err = run_binary(binary, workdir, stdin, fresh({"TERM": term}), prefix,
                                          timeout=180)
            assert (code, err) == (0, b""), err.decode(errors="replace")
            argv = list(prefix) + [binary]
            child = pexpect.spawn(argv[0], argv[1:], cwd=str(workdir), env=fresh({"TERM": term}),
                                  dimensions=(ROWS, columns), echo=False, timeout=180)
            child.logfile_read = io.BytesIO()
            for prompt, answer in (("Enter your choice: ", "2"), (PATH_PROMPT, catalogue),
                                   (CONFIRM_PROMPT, "y")):
                child.expect_exact(prompt)
                child.sendline(answer)
            if narrow_to is not None:  # the window shrinks during the slow download
                child.expect_exact(b"\r  downloaded ")
                child.setwinsize(ROWS, narrow_to)
                narrowed_at = len(child.logfile_read.getvalue())
            child.expect(pexpect.EOF)
            child.close()
            assert child.exitstatus == 0
            raw = child.logfile_read.getvalue()
            return (piped, raw) if narrow_to is None else (piped, raw, narrowed_at)
        yield run



def draws(raw):
    return [m.decode() for m in DRAW.findall(raw) if m]


@pytest.mark.parametrize("columns", [100, 40])
def test_terminal_ends_on_the_piped_transcript(job, columns):
    piped, raw = job(columns, "xterm")
    assert b"\x1b" not in piped and b"\r" not in piped
    assert regular_text(raw) == piped
    assert render(raw, columns) == render(piped.replace(b"\n", b"\r\n"), columns)

    shown = draws(raw)
    assert all(len(d) <= columns - 3 for d in shown), [d for d in shown if len(d) > columns - 3]
    downloads = [d for d in shown if re.match(r"(  downloaded )?[0-3]/3 ", d)]
    packing = [d for d in shown if re.match(r"(  files )?\d+/%d " % (SEED_FILES + 3), d)]
    # The slow download takes over a second: several redraws of the whole
    # run, the figures moving on.
    assert len(downloads) >= 3 and len(set(downloads)) >= 3, shown
    assert len(packing) >= 1, shown
    if columns < 100:
        # Too narrow for the full line: the words go, the fraction, rate and
        # time left stay whole (h:mm:ss while the first bytes are slow).
        assert all(re.fullmatch(r"[0-3]/3 .*/s ((\d+:)?\d+:\d\d|--:--)( elapsed)?", d)
                   for d in downloads), downloads
    else:
        size = r"[\d.]+ [KMG]?i?B"
        assert all(re.fullmatch(r"  downloaded [0-3]/3  %s( of %s  \d+%%)?  %s/s"
                                r"  (((\d+:)?\d+:\d\d|--:--) left|(\d+:)?\d+:\d\d elapsed)"
                                % (size, size, size), d)
                   for d in downloads), downloads
        # Once the stream of unknown length is done, every length is known.
        total = "%.1f MiB" % ((1536 * 1024 + 200005) / 2 ** 20)
        assert any(" of %s  " % total in d for d in downloads), downloads
        total = "%.1f MiB" % ((SEED_FILES * SEED_FILE_BYTES + 1536 * 1024 + 200005) / 2 ** 20)
        assert all(re.match(r"  files \d+/%d  .* of %s  \d+%%" % (SEED_FILES + 3, re.escape(total)), d)
                   for d in packing), packing
        assert any("PCH-0-EARLIER/0/part-" in d for d in packing), packing


@pytest.mark.parametrize("term", ["dumb", None])
def test_terminal_without_capabilities_gets_the_piped_bytes(job, term):
    piped, raw = job(80, term)
    assert raw.replace(b"\r\n", b"\n") == piped


def test_a_narrowed_window_gets_narrower_status_lines(job):
    piped, raw, narrowed_at = job(100, "xterm", narrow_to=30)
    assert regular_text(raw) == piped
    before, after = draws(raw[:narrowed_at]), draws(raw[narrowed_at:])
    assert any(len(d) > 27 for d in before), before
    # One draw may have been on its way when the window changed.
    assert len(after) >= 3 and all(len(d) <= 27 for d in after[1:]), after
