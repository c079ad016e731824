"""Hostile servers against the real binary. The README tells administrators to
run the tool with sudo, so every server is untrusted input to a root process:
each test here is what such a server would do, and what the tool must say.

Every hostile server is bounded (bytes, time or requests), so that a client
without the defence still ends, with another outcome than the one asserted.
Job 1 runs as in test_satellite.py (unprivileged, private mount namespace);
job 2 as in test_patch_download.py (root, private redhat.repo)."""
import os
import struct
import zlib

import pytest

from conftest import base_env
from patch_fixtures import cert_repo, file_entry, md5, patch, run_job, write_catalogue
from satellite_server import (API, MISSING, Satellite, job1_input, job1_prefix,
                              listing, page_body)
from test_satellite import (HEAD, TABLE_HEAD, after_table, complete, failed, fetching, repo,
                            rows_for, site)  # noqa: F401 (site: the shared fixture)
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs private mount namespaces")

PAGE1 = API + "?per_page=10&page=1"
HUGE_TOTAL = 9000000000000000000
STALL = "2"  # VLKR_TEST_STALL_SECONDS: the stall window and the low-speed floor's
TOO_SLOW = "transfer too slow: fewer than 1024 bytes per second over 2 seconds"
HEAD_TOO_LARGE = "response header too large (over 256 KiB in all, or a line over 100 KiB)"
# Peak resident memory allowed for a job 1 run that met a limit (ASan build
# included); without the limits the same servers took 2 GiB and more.
PEAK_LIMIT_KIB = 512 * 1024


@pytest.fixture
def job1(run, site):
    """Runs job 1 against a Satellite; returns (stdout text, peak RSS in KiB)."""
    base, work = site
    rss_file = os.path.join(base, "peak-rss")
    # Reports the largest resident size of the programs it ran (the binary).
    measure = ["/usr/bin/python3", "-c",
               "import resource, subprocess, sys\n"
               "code = subprocess.run(sys.argv[2:]).returncode\n"
               "open(sys.argv[1], 'w').write(str(resource.getrusage("
               "resource.RUSAGE_CHILDREN).ru_maxrss))\n"
               "sys.exit(code)\n", rss_file]

    def _run(sat, url=None, **env):
        url = sat.url() if url is None else url
        code, out, err = run(job1_input(url), cwd=work,
                             env=base_env(**{"SSL_CERT_FILE": sat.ca.ca_file, **env}),
                             prefix=measure + job1_prefix(base), timeout=240)
        assert err == b"", err[:2000]
        # Every hostile server here makes the listing fail: status 1.
        assert code == (1 if b"\nError" in out else 0), out[-2000:]
        # A client without limits may print a whole hostile body: fail short
        # rather than have pytest compare texts of a GiB.
        assert len(out) < 1 << 20, "%d bytes of output: %r..." % (len(out), out[:2000])
        with open(rss_file) as f:
            return out.decode("utf-8", "surrogateescape"), int(f.read())
    return _run


def request_failed(sat, reason, address=None):
    return failed('API request failed for page 1: Get "%s": %s'
                  % (address or sat.url() + PAGE1, reason))


def gzip_bomb(prefix, size):
    """gzip of prefix and then spaces, size bytes in all once decoded, at about
    a thousandth of that: a full flush after each identical MiB of spaces
    makes every block compress to the same bytes."""
    blk = b" " * (1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = c.compress(prefix) + c.flush(zlib.Z_FULL_FLUSH)
    seg = c.compress(blk) + c.flush(zlib.Z_FULL_FLUSH)
    n = (size - len(prefix)) // len(blk)
    crc = zlib.crc32(prefix)
    for _ in range(n):
        crc = zlib.crc32(blk, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + head + seg * n + c.flush()
            + struct.pack("<II", crc, (len(prefix) + n * len(blk)) & 0xffffffff))


def endless_page(limit=1 << 30, chunk=1 << 20):
    """A page body that never closes its array: 1 GiB, then it ends."""
    yield b'{"total":1,"results":['
    for _ in range(limit // chunk):
        yield b" " * chunk


def until(count, handler, then):
    """Handler: handler for the first count requests, then `then` (a bound for
    clients that would never stop on their own)."""
    seen = []

    def h(req):
        seen.append(req)
        r = handler if len(seen) <= count else then
        return r(req) if callable(r) else r
    return h


# ------------------------------------------------------- bounded memory --

def test_gzip_bomb_page_ends_at_the_page_limit(site, job1):
    """1 MB of gzip that decodes to 1 GiB: refused at 64 MiB decoded."""
    sat = Satellite(site[0]).route(API, Reply(
        200, gzip_bomb(b'{"total":1,"results":[', 1 << 30),
        headers={"Content-Encoding": "gzip", "Content-Type": "application/json"}))
    with sat.server:
        out, peak = job1(sat)
    assert out == HEAD + fetching(sat.url(), [None]) + request_failed(
        sat, "response body larger than the 64 MiB limit")
    assert peak < PEAK_LIMIT_KIB, peak


@pytest.mark.parametrize("status", [200, 500])
def test_endless_chunked_page_ends_at_the_page_limit(site, job1, status):
    """A chunked body that never ends (here: 1 GiB), as a page or as an error page."""
    sat = Satellite(site[0]).route(API, lambda req: Reply(status, stream=endless_page()))
    with sat.server:
        out, peak = job1(sat)
    assert out == HEAD + fetching(sat.url(), [None]) + request_failed(
        sat, "response body larger than the 64 MiB limit")
    assert peak < PEAK_LIMIT_KIB, peak


@pytest.mark.parametrize("headers", ids=["one 2 MB header", "2,000 headers of 1 KB"], argvalues=[
    {"X-Big": "a" * 2000000},
    [("X-Many-%d" % i, "b" * 1000) for i in range(2000)],
])
def test_oversized_response_header_is_named(site, job1, headers):
    sat = Satellite(site[0]).route(API, Reply(200, page_body(1, [repo(1)]), headers=headers))
    with sat.server:
        out, _ = job1(sat)
    assert out == HEAD + fetching(sat.url(), [None]) + request_failed(sat, HEAD_TOO_LARGE)


# ------------------------------------------------------ low-speed floor --

def test_page_trickling_below_the_floor_fails(site, job1):
    """A valid page, 50 bytes every quarter second: never silent, far too slow."""
    body = page_body(1, [repo(1)]) + b" " * 2000

    def trickle(req):
        return Reply(200, stream=(body[i:i + 50] for i in range(0, len(body), 50)), pace=0.25)
    sat = Satellite(site[0]).route(API, trickle)
    with sat.server:
        out, _ = job1(sat, VLKR_TEST_STALL_SECONDS=STALL)
    assert out == HEAD + fetching(sat.url(), [None]) + failed(
        "failed to read response body for page 1: " + TOO_SLOW)


def test_head_trickling_below_the_floor_fails(site, job1):
    """Header lines one by one, for ever (here: 20 s)."""
    def lines():
        yield b"HTTP/1.1 200 OK\r\n"
        for i in range(80):
            yield b"X-Wait-%d: 1\r\n" % i
    sat = Satellite(site[0]).route(API, lambda req: Reply(raw=lines(), pace=0.25))
    with sat.server:
        out, _ = job1(sat, VLKR_TEST_STALL_SECONDS=STALL)
    assert out == HEAD + fetching(sat.url(), [None]) + request_failed(sat, TOO_SLOW)


# ------------------------------------------------------- endless paging --

@pytest.mark.parametrize("results", ["[]", "null", MISSING])
def test_page_without_repositories_ends_the_listing(site, job1, results):
    """Every page says {"total": 9e18, "results": []}: one request, not millions."""
    sat = Satellite(site[0]).route(API, until(
        20, Reply(200, page_body(HUGE_TOTAL, results)), Reply(500, b"still paging")))
    with sat.server:
        out, _ = job1(sat)
        assert sat.page_paths() == [PAGE1]
    assert out == (HEAD + fetching(sat.url(), [(0, HUGE_TOTAL)]) + complete(0)
                   + "\nNo repositories found.\n\n")


@pytest.mark.parametrize("requests", ["1", "4"])
def test_empty_page_after_full_ones_keeps_what_came(site, job1, requests):
    elements = [repo(i) for i in range(1, 16)]
    sat = Satellite(site[0]).route(API, until(20, listing(elements, total=HUGE_TOTAL),
                                              Reply(500, b"still paging")))
    with sat.server:
        out, _ = job1(sat, VELKARIS_SATELLITE_REQUESTS=requests)
        # One at a time three requests; with pages asked for ahead, no more
        # than those still on their way when the empty page came.
        assert 3 <= len(sat.page_paths()) <= 3 + int(requests) - 1
    assert out == (HEAD + fetching(sat.url(), [(10, HUGE_TOTAL), (5, HUGE_TOTAL),
                                               (0, HUGE_TOTAL)])
                   + complete(15) + TABLE_HEAD + rows_for(range(1, 16)) + after_table(site[1]))


def test_listing_stops_at_the_page_cap(site, job1):
    """One repository per page and a total without end. The cap is 100,000
    pages; the test seam lowers it to 5."""
    sat = Satellite(site[0]).route(API, until(
        20, Reply(200, page_body(HUGE_TOTAL, [repo(1)])), Reply(500, b"still paging")))
    with sat.server:
        out, _ = job1(sat, VLKR_TEST_MAX_PAGES="5")
        assert len(sat.page_paths()) == 5
    assert out == (HEAD + fetching(sat.url(), [(1, HUGE_TOTAL)] * 5) + failed(
        "stopped after 5 pages: the server still reports more (total available: %d)"
        % HUGE_TOTAL))


@pytest.mark.parametrize("seam, limit, message", [
    ("VLKR_TEST_MAX_LISTING_BYTES", 15, "the repositories take more than %d bytes"),
    ("VLKR_TEST_MAX_LISTING_BYTES", 20, None),  # exactly at the cap: the listing is whole
    ("VLKR_TEST_MAX_LISTING_REPOSITORIES", 15, "more than %d repositories"),
    ("VLKR_TEST_MAX_LISTING_REPOSITORIES", 20, None),
])
def test_listing_stops_at_its_size_caps(site, job1, seam, limit, message):
    """The listing as a whole is capped at 1 GiB of raw elements and a million
    repositories; the seams lower the caps to what the first `limit` of 20
    elements take. The page that passes a cap fails the listing."""
    elements = [repo(i) for i in range(1, 21)]
    cap = sum(len(e) for e in elements[:limit]) if seam.endswith("BYTES") else limit
    sat = Satellite(site[0]).listing(elements)
    with sat.server:
        out, _ = job1(sat, **{seam: str(cap)})
    if message is None:
        assert out == (HEAD + fetching(sat.url(), [(10, 20), (10, 20)]) + complete(20)
                       + TABLE_HEAD + rows_for(range(1, 21)) + after_table(site[1]))
    else:
        assert out == HEAD + fetching(sat.url(), [(10, 20), None]) + failed(
            "failed to keep the listing at page 2: " + message % cap)


# ---------------------------------------------------------- no downgrade --

def test_satellite_redirect_to_plain_http_is_refused(site, job1):
    sat = Satellite(site[0])
    with Server(None) as plain, sat.server:
        plain.route(API, listing([repo(1)]))
        target = plain.url(PAGE1)
        sat.route(API, Reply.redirect(target, 302))
        out, _ = job1(sat)
        assert plain.requests == []
    assert out == HEAD + fetching(sat.url(), [None]) + request_failed(
        sat, "redirect from https to http refused", address=target)


@pytest.fixture
def ca(tmp_path):
    return CertAuthority(tmp_path)


def per_file(lines):
    return [l for l in lines if l.startswith("  [") or l.startswith("  Downloading")]


def test_download_redirected_to_plain_http_is_refused(run, workdir, tmp_path, ca):
    body = b"genuine rpm"
    with Server(ca) as srv, Server(None) as plain:
        srv.route("/down", Reply.redirect(plain.url("/evil.rpm"), 302))
        srv.route("/good.rpm", Reply(200, body))
        plain.route("/evil.rpm", Reply(200, b"tampered"))
        plain.route("/up", Reply.redirect(srv.url("/good.rpm"), 301))
        patches = [patch("PCH-1", [file_entry("a.rpm", srv.url("/down")),
                                   file_entry("b.rpm", plain.url("/up"))])]
        lines = run_job(run, workdir, write_catalogue(tmp_path, patches), ca, None, status=1)
        assert plain.paths() == ["/up"]
    assert per_file(lines) == [
        "  Downloading: a.rpm ...",
        '  [ERROR] Download failed: HTTP GET failed: Get "%s": '
        "redirect from https to http refused" % plain.url("/evil.rpm"),
        "  Downloading: b.rpm ...",                       # http to https is fine
        "  [OK] b.rpm (MD5: %s) [1/2]" % md5(body),
    ]
    assert not os.path.exists(os.path.join(str(workdir), "PCH-1", "0", "a.rpm"))


def test_download_trickling_below_the_floor_fails(run, workdir, tmp_path, ca):
    """100 bytes every quarter second (bounded at 15 s), in the body and in the head."""
    def head_lines():
        yield b"HTTP/1.1 200 OK\r\n"
        for i in range(60):
            yield b"X-Wait-%d: 1\r\n" % i
    with Server(ca) as srv:
        srv.route("/slow.rpm", lambda req: Reply(
            200, stream=(b"s" * 100 for _ in range(60)), pace=0.25))
        srv.route("/slowhead.rpm", lambda req: Reply(raw=head_lines(), pace=0.25))
        patches = [patch("PCH-1", [file_entry("slow.rpm", srv.url("/slow.rpm")),
                                   file_entry("head.rpm", srv.url("/slowhead.rpm"))])]
        lines = run_job(run, workdir, write_catalogue(tmp_path, patches), ca, None,
                        env_extra={"VLKR_TEST_STALL_SECONDS": STALL}, status=1)
    assert per_file(lines) == [
        "  Downloading: slow.rpm ...",
        "  [ERROR] Download failed: failed to write file: " + TOO_SLOW,
        "  Downloading: head.rpm ...",
        '  [ERROR] Download failed: HTTP GET failed: Get "%s": %s'
        % (srv.url("/slowhead.rpm"), TOO_SLOW),
    ]


# -------------------------------------------------------------- NUL bytes --

def test_nul_in_a_certificate_path_is_refused_not_cut(run, workdir, tmp_path, ca):
    """redhat.repo names "<cert>\\0.old": read as "<cert>" it would load."""
    cert = ca.client_cert("rhel-host")
    with Server(ca, require_client_cert=True) as mtls:
        mtls.route("/a.rpm", Reply(200, b"payload"))
        patches = [patch("PCH-1", [file_entry("a.rpm", mtls.url("/a.rpm"))])]
        lines = run_job(run, workdir, write_catalogue(tmp_path, patches), ca,
                        cert_repo(cert.cert_file + "\0.old", cert.key_file), status=1)
        assert mtls.requests == []
    start = lines.index("  Using SSL client key:  %s" % cert.key_file)
    assert lines[start + 1:start + 5] == [
        "", "Starting download to: %s" % os.path.realpath(str(workdir)),
        "  Warning: Failed to load SSL client certificate: open %s\\x00.old: "
        "path contains a NUL byte" % cert.cert_file,
        "  Proceeding without client certificate authentication.",
    ]
    assert per_file(lines)[1].startswith("  [ERROR] Download failed: HTTP GET failed: ")
