"""Job 1 with several Satellite pages on their way at once
(VELKARIS_SATELLITE_REQUESTS): pages that the server answers out of order,
totals that change from page to page, failures within and beyond the reach of
a one-at-a-time run. Whatever the number of requests at once, the transcript
and the two export files are those of the one-at-a-time run, byte for byte."""
import gzip
import json
import os
import resource
import subprocess
import tempfile
import time

import pytest

from conftest import PLAIN_BINARY, base_env
from satellite_server import API, NOBODY, Satellite, job1_input, job1_prefix, page_body
from test_satellite import AUTH, repo, site  # noqa: F401 (a fixture)
from tls_server import Reply

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")

EXPORTS = ("satellite_repositories.json", "vlkr-server-cache.repo")


def paged(pages, delay=lambda n: 0.0):
    """Handler: pages maps a page number to (total, first element id, count)
    or to a Reply; a page not listed answers 404. Page n is answered after
    delay(n) seconds, so that pages finish out of order."""
    def handler(req):
        n = int(req.arg("page", "1"))
        time.sleep(delay(n))
        page = pages.get(n)
        if page is None:
            return Reply(404, b"no such page")
        if isinstance(page, Reply):
            return page
        total, first, count = page
        elements = [repo(i) for i in range(first, first + count)]
        return Reply(200, page_body(total, elements), headers={"Content-Type": "application/json"})
    return handler


def later_pages_first(n):
    """Page 1 at once; then the lower the page, the later its answer."""
    return 0.0 if n == 1 else max(0.0, 0.4 - 0.06 * n)


def run_listing(run, base, sat, requests, **env_extra):
    """Job 1 in a fresh working directory with `requests` pages at once (and
    env_extra's settings): (status, transcript with that folder as <work>,
    the export files)."""
    work = tempfile.mkdtemp(dir=base)
    os.chmod(work, 0o755)
    os.chown(work, NOBODY, NOBODY)
    env = base_env(SSL_CERT_FILE=sat.ca.ca_file, VELKARIS_SATELLITE_REQUESTS=str(requests),
                   **env_extra)
    code, out, err = run(job1_input(sat.url()), cwd=work, env=env, prefix=job1_prefix(base),
                         timeout=120)
    return outcome(code, out, err, work)


def outcome(code, out, err, work):
    assert err == b""
    files = {}
    for name in EXPORTS:
        path = os.path.join(work, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                files[name] = f.read()
    return code, out.decode("utf-8", "surrogateescape").replace(work, "<work>"), files


SCENARIOS = {
    "plain": {n: (45, 10 * n - 9, 10 if n < 5 else 5) for n in range(1, 6)},
    # Page 2 says there are fewer: the pages asked for beyond it are dropped.
    "total shrinks": {1: (60, 1, 10), 2: (15, 11, 10), 3: (60, 21, 10), 4: (60, 31, 10),
                      5: (60, 41, 10), 6: (60, 51, 10)},
    # Page 2 says there are more: the listing goes on past page 1's total.
    "total grows": {1: (20, 1, 10), 2: (40, 11, 10), 3: (40, 21, 10), 4: (40, 31, 10)},
    "404 within reach": {1: (50, 1, 10), 2: (50, 11, 10), 4: (50, 31, 10), 5: (50, 41, 10)},
    "malformed within reach": {1: (50, 1, 10), 2: (50, 11, 10),
                               3: Reply(200, b'{"total": 50, "results": [}'),
                               4: (50, 31, 10), 5: (50, 41, 10)},
    "cut within reach": {1: (50, 1, 10), 2: (50, 11, 10),
                         3: Reply(200, page_body(50, [repo(21)]), cut_after=8),
                         4: (50, 31, 10), 5: (50, 41, 10)},
    # A one-at-a-time run stops after page 2: what comes after is never seen.
    "failures beyond reach": {1: (50, 1, 10), 2: (20, 11, 10),
                              4: Reply(200, page_body(50, [repo(31)]), cut_after=8),
                              5: Reply(200, b"{]")},
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_the_transcript_and_files_are_those_of_one_request_at_a_time(run, site, name):
    base = site[0]
    sat = Satellite(base).route(API, paged(SCENARIOS[name], later_pages_first))
    with sat.server:
        results = {k: run_listing(run, base, sat, k) for k in (1, 4, 8)}
    for k in (4, 8):
        assert results[k] == results[1], k
    code, text, files = results[1]
    if "within reach" in name:
        assert code == 1 and "\nError during metadata sync: " in text
        assert "Fetching page 3 (per_page=10)...\n\nError during metadata sync: " in text
        assert files == {}
    else:
        assert code == 0 and set(files) == set(EXPORTS)
    if name == "total shrinks":
        assert "Fetching page 3" not in text and "fetched: 20\n" in text
    if name == "total grows":
        assert "Fetching page 4" in text and "fetched: 40\n" in text
    if name == "failures beyond reach":
        assert "Fetching page 3" not in text and "fetched: 20\n" in text


def test_a_redirected_page_reads_as_any_other(run, site):
    base = site[0]
    pages = {n: (40, 10 * n - 9, 10) for n in range(1, 5)}
    pages[3] = Reply.redirect("/moved?page=3", 302)
    sat = Satellite(base).route(API, paged(pages, later_pages_first))
    sat.route("/moved", paged({3: (40, 21, 10)}))
    with sat.server:
        results = {k: run_listing(run, base, sat, k) for k in (1, 4, 8)}
        moved = [r for r in sat.server.requests if r.path.startswith("/moved")]
    assert results[4] == results[1] and results[8] == results[1]
    assert results[1][0] == 0 and "fetched: 40\n" in results[1][1]
    # The same host: Authorization goes along, as with one request at a time.
    assert len(moved) == 3 and all(r.header("Authorization") == AUTH for r in moved)


@pytest.mark.parametrize("requests", [1, 4, 8])
def test_no_more_connections_than_requests_at_once(run, site, requests):
    base = site[0]
    pages = {n: (95, 10 * n - 9, 10 if n < 10 else 5) for n in range(1, 11)}
    sat = Satellite(base).route(API, paged(pages, lambda n: 0.0 if n == 1 else 0.1))
    with sat.server:
        code, _, _ = run_listing(run, base, sat, requests)
        reqs = list(sat.server.requests)
        peak, connections = sat.server.peak_connections, sat.server.connections
    assert code == 0
    assert 1 <= peak <= requests
    assert all(r.header("Authorization") == AUTH for r in reqs)
    assert all(r.header("Accept") == "application/json" for r in reqs)
    paths = [r.path for r in reqs]
    assert sorted(paths) == sorted(API + "?per_page=10&page=%d" % n for n in range(1, 11))
    if requests == 1:
        # Exactly the one-at-a-time sequence, on one connection.
        assert connections == 1
        assert paths == [API + "?per_page=10&page=%d" % n for n in range(1, 11)]
    else:
        assert peak > 1  # pages were in fact on their way together


def test_an_invalid_setting_is_warned_about_at_the_start_of_job_1(run, site):
    base = site[0]
    sat = Satellite(base).route(API, paged({1: (5, 1, 5)}))
    with sat.server:
        code, text, _ = run_listing(run, base, sat, "many")
    assert code == 0
    assert ("\n--- Red Hat Satellite Metadata Sync ---\nWarning: VELKARIS_SATELLITE_REQUESTS="
            "\"many\" is not a whole number from 1 to 8; using 4.\nEnter Satellite Server URL") in text


# Room for one page at a time and for the pages fetched ahead of it, which
# hold one page's worth together; not for every page ahead holding a page.
ADDRESS_SPACE = 256 << 20


def run_plain_listing(base, sat, requests):
    """run_listing with the binary built without sanitizers (which reserve
    more address space than the limit), under ADDRESS_SPACE."""
    work = tempfile.mkdtemp(dir=base)
    os.chmod(work, 0o755)
    os.chown(work, NOBODY, NOBODY)
    env = base_env(SSL_CERT_FILE=sat.ca.ca_file, VELKARIS_SATELLITE_REQUESTS=str(requests))

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))

    p = subprocess.Popen(job1_prefix(base) + [os.path.abspath(PLAIN_BINARY)], cwd=work, env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=limit)
    out, err = p.communicate(job1_input(sat.url()), timeout=120)
    return outcome(p.returncode, out, err, work)


def gzip_reply(body):
    return Reply(200, gzip.compress(body, 9), headers={"Content-Encoding": "gzip",
                                                       "Content-Type": "application/json"})


def test_pages_held_ahead_stay_within_one_page_together(site):
    base = site[0]
    # Pages 3-9: 60 KB sent, each decoding to 60 MiB, fetched ahead while
    # page 2 is held back; page 2 then says they are past the end. It needs
    # room of its own: one element of 24 MiB.
    ahead = gzip_reply(page_body(1000, ['"%s"' % ("x" * (60 << 20))]))
    pages = {n: ahead for n in range(3, 10)}
    pages[1] = (1000, 1, 10)
    pages[2] = gzip_reply(page_body(20, [json.dumps({"id": 11, "name": "y" * (24 << 20)})] +
                                    [repo(i) for i in range(12, 21)]))
    sat = Satellite(base).route(API, paged(pages, lambda n: 2.5 if n == 2 else 0.0))
    with sat.server:
        results = {k: run_plain_listing(base, sat, k) for k in (1, 8)}
    assert results[8] == results[1]
    code, text, files = results[1]
    assert code == 0 and "fetched: 20\n" in text and set(files) == set(EXPORTS), text
