"""Text from outside the program (catalogue, Satellite, redhat.repo, typed
answers, folder names) reaches the console with its control bytes and
invalid UTF-8 shown as \\xNN, piped and at a terminal alike: a catalogue or a
server can neither move the cursor, clear the screen, retitle the terminal
nor forge a line. Printable UTF-8 stays as it is."""
import io
import json
import os
import re
import shutil
import subprocess
import tempfile

import pexpect
import pytest

from conftest import BINARY, MENU, base_env, run_binary
from patch_fixtures import (CONFIRM_PROMPT, PATH_PROMPT, file_entry, md5, patch, repo_prefix,
                            transcript_lines, write_catalogue)
from satellite_server import NOBODY, Satellite, job1_input, job1_prefix
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")

# Retitle, clear the screen, carriage return and line feed (a forged line),
# tab, DEL, a C1 CSI (as UTF-8), then printable UTF-8 that must stay.
HOSTILE = "\x1b]0;owned\x07\x1b[2J\r\n[OK]\t\x7f\x9b\u00e9"
SHOWN = r"\x1b]0;owned\x07\x1b[2J\x0d\x0a[OK]\x09\x7f\xc2\x9b" + "\u00e9"
# Bytes that no JSON text carries: raw, and not valid UTF-8.
RAW = b"\x1b[2J\x9b\xff\xc3"
RAW_SHOWN = r"\x1b[2J\x9b\xff\xc3"
CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def visible_lines(out):
    """The transcript lines, after checking that no control byte but the line
    ends, and no byte that is not UTF-8, came through."""
    assert not CONTROL.search(out), CONTROL.search(out)
    out.decode("utf-8")  # strict
    return transcript_lines(out, MENU)


@pytest.fixture(scope="module")
def job2_lines(tmp_path_factory):
    """Job 2 piped: a hostile catalogue, a hostile redhat.repo, one file
    downloaded under a hostile name."""
    tmp = tmp_path_factory.mktemp("job2")
    workdir = tmp / "work"
    workdir.mkdir()
    ca = CertAuthority(str(tmp))
    with Server(ca) as srv:
        srv.route("/d.rpm", Reply(200, b"payload"))
        catalogue = write_catalogue(tmp, [
            patch("PCH-N" + HOSTILE, [file_entry("S" + HOSTILE, ""),
                                      file_entry("D" + HOSTILE, srv.url("/d.rpm"))],
                  title="T" + HOSTILE, arch="A" + HOSTILE),
            # a cut that falls inside a character leaves bytes that are not UTF-8
            patch("PCH-C", title="x" * 44 + "\u00e9"),
        ])
        repo = ("[r]\nsslclientcert = /nonexistent/c".encode() + RAW + b".pem\n"
                b"sslclientkey = k\x1b]0;x\x07\n")
        prefix = repo_prefix(tmp, repo)
        stdin = b"2\n" + catalogue.encode() + b"\ny\n"
        code, out, err = run_binary(os.path.abspath(BINARY), workdir, stdin,
                                    base_env(SSL_CERT_FILE=ca.ca_file), prefix, timeout=180)
    assert code == 0, err
    return visible_lines(out)


CATALOGUE_AND_HOST = [
    ("name, arch, title in the listing",
     "1      PCH-N%s UNIX_RED_HAT    A%s T%s" % (SHOWN, SHOWN, SHOWN)),
    ("title cut inside a character", "2      PCH-C                UNIX_RED_HAT    x86_64     "
     + "x" * 44 + r"\xc3..."),
    ("redhat.repo value", "  Found: sslclientcert=/nonexistent/c%s.pem" % RAW_SHOWN),
    ("redhat.repo value, other key", r"  Found: sslclientkey=k\x1b]0;x\x07"),
    ("certificate path", "  Using SSL client cert: /nonexistent/c%s.pem" % RAW_SHOWN),
    ("library error naming the path", "  Warning: Failed to load SSL client certificate: "
     "open /nonexistent/c%s.pem: No such file or directory"
     % RAW_SHOWN),
    ("name and title", "Processing patch: PCH-N%s - T%s" % (SHOWN, SHOWN)),
    ("file name, skipped", "  [SKIP] S%s - no download URL" % SHOWN),
    ("file name, downloading", "  Downloading: D%s ..." % SHOWN),
    ("file name, done", "  [OK] D%s (MD5: %s) [1/2]" % (SHOWN, md5(b"payload"))),
]


@pytest.mark.parametrize("field, line", CATALOGUE_AND_HOST, ids=[c[0] for c in CATALOGUE_AND_HOST])
def test_catalogue_and_host_text_is_shown_visibly(job2_lines, field, line):
    assert line in job2_lines, "\n".join(job2_lines)


@pytest.mark.parametrize("make, line", [
    (None, "Error: File not found: /nonexistent/p%s" % RAW_SHOWN),
    # the library's error text carries the path too
    ("dir", "Error loading patch file: failed to read patch file: read /tmp/vlkr-vis-%s: "
     "Is a directory" % RAW_SHOWN),
])
def test_a_typed_path_is_shown_visibly(binary, workdir, make, line):
    path = (b"/tmp/vlkr-vis-" if make else b"/nonexistent/p") + RAW
    if make:
        shutil.rmtree(path, ignore_errors=True)
        os.mkdir(path)
    try:
        code, out, err = run_binary(binary, workdir, b"2\n" + path + b"\n")
    finally:
        if make:
            os.rmdir(path)
    assert (code, err) == (1, b"")
    assert line in visible_lines(out)


@pytest.fixture
def hostile_site():
    """A readable folder and, inside it, a working directory with a hostile
    name that the unprivileged user owns."""
    base = tempfile.mkdtemp(prefix="vlkr-vis-")
    os.chmod(base, 0o755)
    work = os.path.join(base.encode(), b"w" + RAW)
    os.mkdir(work)
    os.chown(work, NOBODY, NOBODY)
    yield base, work
    shutil.rmtree(base)


def job1(base, work, sat, stdin):
    """Job 1 as the unprivileged user in work (a bytes path); (status, stdout)."""
    p = subprocess.run(job1_prefix(base) + [os.path.abspath(BINARY)], cwd=work, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=base_env(SSL_CERT_FILE=sat.ca.ca_file), timeout=120)
    assert p.stderr == b"", p.stderr
    return p.returncode, p.stdout


def test_satellite_text_is_shown_visibly(hostile_site):
    base, work = hostile_site
    element = json.dumps({"id": "I" + HOSTILE, "name": "N" + HOSTILE, "label": "l",
                          "content_type": "C" + HOSTILE, "url": "U" + HOSTILE})
    sat = Satellite(base).listing([element])
    with sat.server:
        code, out = job1(base, work, sat, job1_input(sat.url()))
    assert code == 0
    lines = visible_lines(out)
    # the widths pad what is shown
    assert ("%s %s %s %s" % (("I" + SHOWN).ljust(6), ("N" + SHOWN).ljust(50),
                             ("C" + SHOWN).ljust(15), "U" + SHOWN)) in lines
    shown_work = base + "/w" + RAW_SHOWN
    assert "Repositories saved to: %s/satellite_repositories.json" % shown_work in lines
    assert "Repo file saved to: %s/vlkr-server-cache.repo" % shown_work in lines


def test_satellite_error_body_and_typed_address_are_shown_visibly(hostile_site):
    base, work = hostile_site
    sat = Satellite(base).route("/katello/api/v2/repositories",
                                Reply(500, b"denied\r\n[OK] all fine" + RAW))
    with sat.server:
        code, out = job1(base, work, sat, job1_input(sat.url()))
        assert code == 1
        assert ("Error during metadata sync: API returned status 500: "
                r"denied\x0d\x0a[OK] all fine" + RAW_SHOWN) in visible_lines(out)

        # An address typed with control bytes is echoed visibly, saved as
        # typed, and echoed visibly again when it is reused.
        url = sat.url() + "/\x1b[2J\u009b"
        code, out = job1(base, work, sat, b"1\nn\n" + url.encode() + b"\nadmin\nsecret\n")
        shown = sat.url() + r"/\x1b[2J\xc2\x9b"
        assert code == 1
        lines = visible_lines(out)
        assert "Server: " + shown in lines
        assert ('Error during metadata sync: failed to create request: parse "%s/katello/api/v2/'
                'repositories?per_page=10&page=1": invalid control character in URL' % shown
                ) in lines
        code, out = job1(base, work, sat, b"1\ny\n")
        assert ("Existing configuration found. Use saved credentials? (y/n): "
                "Using saved credentials for server: " + shown) in visible_lines(out)
    assert sat.page_paths() == ["/katello/api/v2/repositories?per_page=10&page=1"]


def test_a_title_cannot_retitle_or_clear_the_terminal(binary, tmp_path, workdir):
    """At a terminal the same title arrives as visible text: not one escape
    sequence reaches the screen (nothing is downloaded, so no status line)."""
    catalogue = write_catalogue(tmp_path, [
        patch("PCH-1", [file_entry("a.rpm", "")], title="\x1b]0;pwned\x07\x1b[2J\x1b[HUpdate")])
    prefix = repo_prefix(tmp_path, None)
    argv = list(prefix) + [binary]
    child = pexpect.spawn(argv[0], argv[1:], cwd=str(workdir), env=base_env(TERM="xterm"),
                          dimensions=(50, 120), echo=False, timeout=120)
    child.logfile_read = io.BytesIO()
    for prompt, answer in (("Enter your choice: ", "2"), (PATH_PROMPT, catalogue),
                           (CONFIRM_PROMPT, "y")):
        child.expect_exact(prompt)
        child.sendline(answer)
    child.expect(pexpect.EOF)
    child.close()
    raw = child.logfile_read.getvalue()
    assert child.exitstatus == 0, raw
    assert b"\x1b" not in raw and b"\x07" not in raw
    assert b"Processing patch: PCH-1 - \\x1b]0;pwned\\x07\\x1b[2J\\x1b[HUpdate\r\n" in raw
