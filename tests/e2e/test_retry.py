"""Job 2 over a line that fails now and then: the fault server (client
certificate required) answers each request with the fault a row scripts.
Every row states the lines printed about its file, the exit status, the
files left (their MD5 against the source) and what the server was asked
and sent: a transient fault is tried again, a cut body resumed where it
broke when it can be, anything else fails at once as it always did."""
import os
import re
import signal
import subprocess
import time

import pexpect
import pytest

from conftest import MENU, base_env
from fault_server import Fault, FaultServer
from patch_fixtures import (cert_repo, file_entry, md5, patch, repo_prefix, run_job,
                            write_catalogue, zip_contents)
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")

DATA = bytes(range(256)) * 4096  # 1 MiB, every offset recognisable
NEW = DATA[::-1]
OTHER = b"the other file" * 1000
# Waits of at most a second; the test server's faults ask for one.
FAST = {"VLKR_TEST_RETRY_WAIT_SECONDS": "1", "VLKR_TEST_STALL_SECONDS": "2"}
RESUME = r", resuming at [0-9.]+ [KM]iB"
CUT = r"failed to write file: .+"


@pytest.fixture
def ca(tmp_path):
    return CertAuthority(tmp_path)


@pytest.fixture
def client(ca):
    return ca.client_cert("rhel-host")


def warn(cause, attempt, of=5, resume=False, wait="1"):
    return (r"  \[WARN\] a\.rpm: %s; trying again in %s s%s \(attempt %d of %d\)"
            % (cause, wait, RESUME if resume else "", attempt, of))


# A refused resume: the line before said it would resume.
START_OVER = (r"  \[WARN\] a\.rpm: the server did not resume at [0-9.]+ [KM]iB; "
              r"starting over from the beginning")


def ok(data, n, total=2, name="a.rpm"):
    return re.escape("  [OK] %s (MD5: %s) [%d/%d]" % (name, md5(data), n, total))


def ok_b(n, total=2):
    return ok(OTHER, n, total, name="b.rpm")


def error(cause):
    return r"  \[ERROR\] Download failed: " + cause


class Case:
    def __init__(self, name, plan, lines, requests, status=0, data=DATA, files=None,
                 env=None, account=None, sent=None, with_cert=True, url="/a.rpm"):
        self.name = name
        self.plan = plan            # the fault server's plan for /a.rpm
        self.lines = lines          # patterns of the "  [" lines, in order
        self.requests = requests    # requests of /a.rpm the server saw
        self.status = status
        self.data = data            # what a.rpm holds when stored, None: absent
        self.files = files or {}    # add_file options for /a.rpm
        self.env = env if env is not None else FAST
        self.account = account      # pattern of a.rpm's account line, when missing
        self.sent = sent            # bounds of the body bytes sent for a.rpm (low, high)
        self.with_cert = with_cert
        self.url = url

    def __repr__(self):
        return self.name


def status_row(code):
    return Case("%d, Retry-After 1" % code, {1: Fault.status(code, retry_after=1)},
                [warn("server returned status %d" % code, 2), ok(DATA, 1), ok_b(2)], 2,
                sent=(len(DATA), len(DATA) + 1000))


ONCE = (len(DATA), len(DATA) * 101 // 100)  # nothing resent but the fault's own bytes
CASES = [
    Case("a reset mid-body resumes",
         {1: Fault.reset(0.5)},
         [warn(CUT, 2, resume=True), ok(DATA, 1), ok_b(2)], 2, sent=ONCE),
    Case("a clean close before Content-Length resumes",
         {1: Fault.close(0.5)},
         [warn(CUT, 2, resume=True), ok(DATA, 1), ok_b(2)], 2, sent=ONCE),
    Case("a stall mid-body resumes",
         {1: Fault.stall(0.5)},
         [warn(r"failed to write file: no data received for 2 seconds", 2, resume=True),
          ok(DATA, 1), ok_b(2)], 2, sent=ONCE),
    Case("a reset before any body byte",
         {1: Fault.reset(0.0)},
         [warn(r"(HTTP GET failed: .+|failed to write file: .+)", 2), ok(DATA, 1), ok_b(2)],
         2),
] + [status_row(code) for code in (408, 429, 500, 502, 503, 504)] + [
    Case("two faults on one file",
         {1: Fault.reset(0.3), 2: Fault.status(503, retry_after=1)},
         [warn(CUT, 2, resume=True), warn("server returned status 503", 3, resume=True),
          ok(DATA, 1), ok_b(2)], 3, sent=ONCE),
    Case("faults beyond the attempts",
         Fault.status(503, retry_after=1),
         [warn("server returned status 503", 2, of=3), warn("server returned status 503", 3, of=3),
          error("server returned status 503"), ok_b(1)], 3, status=1, data=None,
         env=dict(FAST, VELKARIS_RETRIES="2"),
         account=r"  PCH-1: a\.rpm: server returned status 503 \(after 3 attempts\)"),
    Case("404 is never tried again", Fault.status(404),
         [error("server returned status 404"), ok_b(1)], 1, status=1, data=None,
         account=r"  PCH-1: a\.rpm: server returned status 404"),
    Case("403 is never tried again", Fault.status(403),
         [error("server returned status 403"), ok_b(1)], 1, status=1, data=None),
    Case("401 is never tried again", Fault.status(401),
         [error("server returned status 401"), ok_b(1)], 1, status=1, data=None),
    Case("Retry-After as an HTTP date",
         {1: Fault.status(503, retry_after="date")},
         [warn("server returned status 503", 2, wait="[12]"), ok(DATA, 1), ok_b(2)], 2,
         env={}),
    Case("a resume refused by a changed ETag: the new whole file",
         {1: Fault.reset(0.5)},
         [warn(CUT, 2, resume=True), START_OVER, ok(NEW, 1), ok_b(2)], 2, data=NEW,
         files={"change_after": 1, "new_content": NEW}),
    Case("a 206 from the wrong byte: asked again whole",
         {1: Fault.reset(0.5), 2: Fault.range_start()},
         [warn(CUT, 2, resume=True), START_OVER, ok(DATA, 1), ok_b(2)], 3),
    Case("a 206 of another length: asked again whole",
         {1: Fault.reset(0.5), 2: Fault.range_total()},
         [warn(CUT, 2, resume=True), START_OVER, ok(DATA, 1), ok_b(2)], 3),
    Case("Last-Modified alone is a validator",
         {1: Fault.reset(0.5)},
         [warn(CUT, 2, resume=True), ok(DATA, 1), ok_b(2)], 2, files={"etag": False},
         sent=ONCE),
    Case("no validator: starts over",
         {1: Fault.reset(0.5)},
         [warn(CUT, 2), ok(DATA, 1), ok_b(2)], 2,
         files={"etag": "weak", "last_modified": False}),
    Case("gzip-encoded: starts over",
         {1: Fault.reset(0.5)},
         [warn(CUT, 2), ok(DATA, 1), ok_b(2)], 2, files={"gzip": True}),
    Case("no retries: today's output",
         {1: Fault.reset(0.5)},
         [error(CUT), ok_b(1)], 1, status=1, data=None,
         env=dict(FAST, VELKARIS_RETRIES="0"), account=r"  PCH-1: a\.rpm: " + CUT),
    Case("the budget ends the waits",
         Fault.status(503, retry_after=1),
         [warn("server returned status 503", 2, of=11), warn("server returned status 503", 3, of=11),
          error("server returned status 503"), ok_b(1)], 3, status=1, data=None,
         env=dict(FAST, VELKARIS_RETRIES="10", VLKR_TEST_RETRY_BUDGET_SECONDS="2"),
         account=r"  PCH-1: a\.rpm: server returned status 503 \(after 3 attempts; the run's "
                 r"time for retry waits is spent\)"),
    Case("no client certificate: refused once",
         {}, [error(r"HTTP GET failed: .+"), error(r"HTTP GET failed: .+")], 0, status=1,
         data=None, with_cert=False),
]


def run_case(run, workdir, tmp_path, ca, client, case):
    with FaultServer(ca) as srv:
        srv.add_file("/a.rpm", DATA, **case.files)
        srv.add_file("/b.rpm", OTHER)
        srv.plan = {"/a.rpm": case.plan}
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("a.rpm", srv.url(case.url)), file_entry("b.rpm", srv.url("/b.rpm"))])])
        repo = cert_repo(client.cert_file, client.key_file) if case.with_cert else None
        lines = run_job(run, workdir, catalogue, ca, repo, env_extra=dict(case.env,
                        VELKARIS_RETRIES=case.env.get("VELKARIS_RETRIES")), status=case.status)
        entries = srv.entries("/a.rpm")
        return lines, entries


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_a_fault_is_tried_again_by_its_kind(run, workdir, tmp_path, ca, client, case):
    lines, entries = run_case(run, workdir, tmp_path, ca, client, case)
    told = [l for l in lines if l.startswith("  [")]
    assert len(told) == len(case.lines), "\n".join(lines)
    for line, pattern in zip(told, case.lines):
        assert re.fullmatch(pattern, line), (line, pattern)
    assert len(entries) == case.requests, entries
    # A resumed request carries the validator of the first response.
    for e in entries[1:]:
        if e["range"]:
            assert e["if_range"], e
    files = zip_contents(workdir / "vlkr-patches.zip")
    assert files.get("PCH-1/0/a.rpm") == case.data
    if case.with_cert:
        assert files["PCH-1/0/b.rpm"] == OTHER
    if case.sent is not None:
        low, high = case.sent
        assert low <= sum(e["sent"] for e in entries) <= high, entries
    account = [l for l in lines if l.startswith("  PCH-1: a.rpm")]
    if case.account is not None:
        assert len(account) == 1 and re.fullmatch(case.account, account[0]), lines
    if case.data is not None:
        assert account == []
    # Nothing half-written is left beside the archive.
    assert [n for n in os.listdir(str(workdir)) if n.startswith(".vlkr-tmp")] == []


def test_a_redirected_address_resumes_from_the_catalogue_address(run, workdir, tmp_path, ca,
                                                                client):
    with FaultServer(ca) as srv:
        srv.add_file("/a.rpm", DATA)
        srv.add_file("/b.rpm", OTHER)
        srv.redirect("/signed", srv.url("/a.rpm"))
        srv.plan = {"/a.rpm": {1: Fault.reset(0.5)}}
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("a.rpm", srv.url("/signed")), file_entry("b.rpm", srv.url("/b.rpm"))])])
        lines = run_job(run, workdir, catalogue, ca, cert_repo(client.cert_file, client.key_file),
                        env_extra=dict(FAST, VELKARIS_RETRIES=None))
        signed, files = srv.entries("/signed"), srv.entries("/a.rpm")
    told = [l for l in lines if l.startswith("  [")]
    assert re.fullmatch(warn(CUT, 2, resume=True), told[0]), told
    assert len(signed) == 2 and len(files) == 2
    # The second attempt asked the catalogue's address again, with the Range
    # carried through the redirect.
    assert signed[1]["range"] and files[1]["range"] == signed[1]["range"]
    assert zip_contents(workdir / "vlkr-patches.zip")["PCH-1/0/a.rpm"] == DATA


def test_a_clean_run_is_unchanged_by_retries(run, workdir, tmp_path, ca, client):
    """Without faults: the same transcript with or without retries, one request a file."""
    transcripts = []
    for retries in ("0", None):
        with FaultServer(ca) as srv:
            srv.add_file("/a.rpm", DATA)
            srv.add_file("/b.rpm", OTHER)
            catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
                file_entry("a.rpm", srv.url("/a.rpm")), file_entry("b.rpm", srv.url("/b.rpm"))])])
            for n in os.listdir(str(workdir)):
                assert n.startswith("vlkr-patches.zip"), n
                os.remove(str(workdir / n))
            transcripts.append(run_job(run, workdir, catalogue, ca,
                                       cert_repo(client.cert_file, client.key_file),
                                       env_extra={"VELKARIS_RETRIES": retries}))
            assert [e["range"] for e in srv.log] == [None, None]
    assert transcripts[0] == transcripts[1]


def test_sigint_during_a_wait_ends_the_run_as_today(binary, workdir, tmp_path, ca, client):
    with FaultServer(ca) as srv:
        srv.add_file("/a.rpm", DATA)
        srv.plan = {"/a.rpm": {1: Fault.reset(0.5), 2: Fault.status(503, retry_after=30)}}
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("a.rpm", srv.url("/a.rpm"))])])
        prefix = repo_prefix(tmp_path, cert_repo(client.cert_file, client.key_file))
        env = base_env(SSL_CERT_FILE=ca.ca_file, VELKARIS_RETRIES=None)
        p = subprocess.Popen(prefix + [binary], cwd=str(workdir), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        p.stdin.write(b"2\n" + catalogue.encode() + b"\ny\n")
        p.stdin.close()
        seen = b""
        deadline = time.monotonic() + 60
        while b"trying again in 30 s" not in seen and time.monotonic() < deadline:
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
        assert b"(attempt 3 of 5)" in seen, seen.decode(errors="replace")
        # The partial file is in its temporary while the run waits.
        temporaries = [n for _, _, names in os.walk(str(workdir)) for n in names
                       if n.startswith(".vlkr-tmp")]
        assert temporaries, seen
        os.kill(p.pid, signal.SIGINT)
        p.wait(timeout=30)
        err = p.stderr.read()
        p.stdout.close()
        p.stderr.close()
    assert p.returncode in (-signal.SIGINT, 128 + signal.SIGINT), (p.returncode, err)
    left = [n for _, _, names in os.walk(str(workdir)) for n in names]
    assert left == [], left


def test_the_status_line_shows_the_wait(binary, workdir, tmp_path, ca, client):
    with FaultServer(ca) as srv:
        srv.add_file("/a.rpm", DATA)
        srv.plan = {"/a.rpm": {1: Fault.status(503, retry_after=2)}}
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("a.rpm", srv.url("/a.rpm"))])])
        argv = repo_prefix(tmp_path, cert_repo(client.cert_file, client.key_file)) + [binary]
        child = pexpect.spawn(argv[0], argv[1:], cwd=str(workdir), echo=False, timeout=60,
                              env=base_env(SSL_CERT_FILE=ca.ca_file, TERM="xterm",
                                           VELKARIS_RETRIES=None), dimensions=(24, 120))
        for answer in (b"2", catalogue.encode(), b"y"):
            child.sendline(answer)
        child.expect(pexpect.EOF)
        raw = child.before
        child.close()
    assert child.exitstatus == 0, raw
    assert re.search(rb"downloaded 0/1 [^\r\n]*  trying again in [12] s", raw), raw


def test_an_invalid_retries_setting_is_warned_about_at_the_start_of_job_2(run, workdir, tmp_path,
                                                                          ca, client):
    with FaultServer(ca) as srv:
        srv.add_file("/a.rpm", DATA)
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("a.rpm", srv.url("/a.rpm"))])])
        lines = run_job(run, workdir, catalogue, ca, cert_repo(client.cert_file, client.key_file),
                        env_extra={"VELKARIS_RETRIES": "many"})
    assert lines[2:5] == ["--- Download Patch ---",
                          'Warning: VELKARIS_RETRIES="many" is not a whole number from 0 to 10; '
                          "using 4.", "Enter path to patch JSON file: "], lines[:5]


@pytest.mark.parametrize("kind", ["https to http", "unverified server"])
def test_a_refusal_of_ours_is_never_tried_again(run, workdir, tmp_path, ca, client, kind):
    other = CertAuthority(tmp_path / "other")
    with FaultServer(ca) as srv:
        srv.add_file("/a.rpm", DATA)
        srv.redirect("/old", "http://127.0.0.1:9/a.rpm")
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("a.rpm", srv.url("/old" if kind == "https to http" else "/a.rpm"))])])
        lines = run_job(run, workdir, catalogue, other if kind == "unverified server" else ca,
                        cert_repo(client.cert_file, client.key_file), status=1,
                        env_extra=dict(FAST, VELKARIS_RETRIES=None))
        asked = len(srv.log)
    told = [l for l in lines if l.startswith("  [")]
    assert len(told) == 1 and told[0].startswith("  [ERROR] Download failed: HTTP GET failed: "), lines
    if kind == "https to http":
        assert told[0].endswith("redirect from https to http refused") and asked == 1, told
    else:
        assert asked == 0


def test_a_refused_client_certificate_is_never_tried_again(run, workdir, tmp_path, ca):
    """Without a certificate, to a server that asks for one: under TLS 1.3 the
    server's alert and its reset race, and a reset before any answer must not
    pass for a network fault."""
    with FaultServer(ca) as srv:
        for i in range(12):
            srv.add_file("/f%d.rpm" % i, OTHER)
        catalogue = write_catalogue(tmp_path, [patch("PCH-1", [
            file_entry("f%d.rpm" % i, srv.url("/f%d.rpm" % i)) for i in range(12)])])
        lines = run_job(run, workdir, catalogue, ca, None, status=1,
                        env_extra=dict(FAST, VELKARIS_RETRIES=None))
    told = [l for l in lines if l.startswith("  [")]
    assert len(told) == 12, "\n".join(lines)
    assert all(l.startswith("  [ERROR] Download failed: HTTP GET failed: ") for l in told), told
