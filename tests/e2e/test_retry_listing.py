"""Job 1 against a Satellite that fails now and then, or answers one request
at a time: a page that meets a transient fault is asked again whole, its
warning under its own page; the transcript and both export files are those
of a run without faults but for those lines. A page beyond where the listing
stops is never shown nor asked again, and a page whose attempts run out
fails the job with the text it always had."""
import os
import re

import pytest

from fault_server import Fault, FaultServer, page_key
from test_satellite import repo, site  # noqa: F401 (a fixture)
from test_satellite_ahead import EXPORTS, run_listing
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")

ELEMENTS = [repo(i) for i in range(1, 101)]  # 10 pages
WARNING = re.compile(r"  Warning: page \d+: .*; trying again in \d+ s \(attempt \d+ of \d+\)\n")


class Site:
    """The fault server as run_listing takes a Satellite."""
    def __init__(self, ca, srv):
        self.ca, self.srv = ca, srv

    def url(self):
        return self.srv.url("")


def listing(run, base, ca, srv, env=None):
    """Job 1 in a fresh working directory: (status, transcript with the
    folder as <work> and the server as <server>, the export files)."""
    env = dict(env or {})
    requests = env.pop("VELKARIS_SATELLITE_REQUESTS", "4")
    code, text, files = run_listing(run, base, Site(ca, srv), requests, **env)
    return code, text.replace(srv.url(""), "<server>"), files


def serve(ca, plan, elements=ELEMENTS, total=None, **pages):
    srv = FaultServer(ca, require_client_cert=False)
    srv.pages(elements, total=total, **pages)
    srv.plan = plan
    return srv


RETRIES = {"VELKARIS_RETRIES": None, "VLKR_TEST_RETRY_WAIT_SECONDS": "1"}
CASES = [
    ("a 503 on page 5", {page_key(5): {1: Fault.status(503, retry_after=1)}},
     [r"  Warning: page 5: API returned status 503; trying again in 1 s \(attempt 2 of 5\)\n"]),
    ("a reset mid-page", {page_key(5): {1: Fault.reset(0.5)}},
     [r"  Warning: page 5: failed to read response body: .+; trying again in 1 s "
      r"\(attempt 2 of 5\)\n"]),
    ("a 502 then a 504 on page 2", {page_key(2): {1: Fault.status(502), 2: Fault.status(504)}},
     [r"  Warning: page 2: API returned status 502; trying again in 1 s \(attempt 2 of 5\)\n",
      r"  Warning: page 2: API returned status 504; trying again in 1 s \(attempt 3 of 5\)\n"]),
]


@pytest.fixture
def ca(site):
    return CertAuthority(site[0])


@pytest.mark.parametrize("name,plan,warnings", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("requests", ["1", "4"])
def test_a_page_is_asked_again_whole_under_its_own_line(run, site, ca, name, plan, warnings,
                                                        requests):
    base = site[0]
    env = dict(RETRIES, VELKARIS_SATELLITE_REQUESTS=requests)
    with serve(ca, {}) as srv:
        clean = listing(run, base, ca, srv, env)
    with serve(ca, plan) as srv:
        code, text, files = listing(run, base, ca, srv, env)
        page = int(re.search(r"page (\d+)", warnings[0]).group(1))
        asked = [e for e in srv.entries() if e["key"] == page_key(page)]
    assert clean[0] == 0 and code == 0, text
    told = WARNING.findall(text)
    assert len(told) == len(warnings), text
    for line, pattern in zip(told, warnings):
        assert re.fullmatch(pattern, line), line
    # In its page's place, and otherwise the clean run's transcript and files.
    place = "Fetching page %d (per_page=10)...\n" % page
    assert text.index(place) < text.index(told[0]) < text.index("  -> Fetched", text.index(place))
    for line in told:
        text = text.replace(line, "", 1)
    assert (code, text, files) == clean
    assert set(files) == set(EXPORTS)
    assert len(asked) == len(warnings) + 1
    assert all(e["range"] is None for e in asked)  # a page is asked for whole


def test_a_page_whose_attempts_run_out_fails_with_todays_text(run, site, ca):
    base = site[0]
    env = dict(RETRIES, VELKARIS_RETRIES="2")
    with serve(ca, {page_key(3): Fault.status(503, retry_after=1)}) as srv:
        code, text, files = listing(run, base, ca, srv, env)
        asked = len([e for e in srv.entries() if e["key"] == page_key(3)])
    assert code == 1 and files == {}
    assert asked == 3
    assert ("Fetching page 3 (per_page=10)...\n"
            "  Warning: page 3: API returned status 503; trying again in 1 s (attempt 2 of 3)\n"
            "  Warning: page 3: API returned status 503; trying again in 1 s (attempt 3 of 3)\n"
            "\nError during metadata sync: API returned status 503: ") in text, text


@pytest.mark.parametrize("fault", [Fault.status(503, retry_after=30), Fault.reset(0.5)],
                         ids=["503", "reset"])
def test_a_page_beyond_the_stop_is_never_shown_nor_asked_again(run, site, ca, fault):
    """20 repositories while the server reports 50: page 3 is empty and ends
    the listing; pages 4 and 5, asked for ahead, are dropped unseen."""
    base = site[0]
    env = dict(RETRIES, VELKARIS_SATELLITE_REQUESTS="4", VLKR_TEST_RETRY_WAIT_SECONDS=None)
    with serve(ca, {}, ELEMENTS[:20], total=50) as srv:
        clean = listing(run, base, ca, srv, env)
    with serve(ca, {page_key(4): {1: fault}}, ELEMENTS[:20], total=50) as srv:
        got = listing(run, base, ca, srv, env)
        asked = len([e for e in srv.entries() if e["key"] == page_key(4)])
    assert got == clean and got[0] == 0
    assert "Warning" not in got[1] and "Fetching page 4" not in got[1]
    assert asked <= 1


def test_a_server_answering_one_request_at_a_time_lists_completely(run, site, ca):
    """12 pages of 1.2 s each, queued by the server; a stall limit of 3 s. A
    page waiting behind our own earlier pages is not stalled; a page that
    truly stalls still fails within the limit."""
    base = site[0]
    elements = ELEMENTS[:] + [repo(i) for i in range(101, 121)]
    env = {"VELKARIS_SATELLITE_REQUESTS": "4", "VLKR_TEST_STALL_SECONDS": "3"}
    with serve(ca, {}, elements, queue=True, page_seconds=1.2) as srv:
        code, text, files = listing(run, base, ca, srv, env)
    assert code == 0 and "Warning" not in text, text
    assert "Total repositories fetched: 120\n" in text and set(files) == set(EXPORTS)

    with serve(ca, {page_key(2): Fault.stall(0.0)}, elements, queue=True, page_seconds=0.2) as srv:
        code, text, files = listing(run, base, ca, srv, env)
    assert code == 1, text
    assert ("Fetching page 2 (per_page=10)...\n\nError during metadata sync: failed to read "
            "response body for page 2: no data received for 3 seconds") in text, text
