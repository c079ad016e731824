"""Job 1 against a Satellite-like HTTPS server on loopback: the paged
repository listing, its failures, and the repository table.

The binary runs as an unprivileged user (so the root-only install stage only
prints its notice) inside a private mount namespace (see job1_prefix)."""
import base64
import json
import os
import shutil
import tempfile

import pytest

from conftest import MENU, base_env
from satellite_server import (API, MISSING, NOBODY, Satellite, job1_input, job1_prefix,
                              listing, page_body)
from tls_server import Reply

HEAD = (MENU + "\n--- Red Hat Satellite Metadata Sync ---\n"
        "Enter Satellite Server URL (e.g., https://satellite.example.com): "
        "Enter Satellite Username: Enter Satellite Password: "
        "Configuration saved successfully.\n")
AUTH = "Basic " + base64.b64encode(b"admin:secret").decode()
TABLE_HEAD = ("\n--- Repositories ---\n" + "%-6s %-50s %-15s %s\n" % ("ID", "Name", "Content Type", "URL")
              + "-" * 120 + "\n")


@pytest.fixture
def site():
    """A folder the unprivileged user can read, with a working directory it owns."""
    base = tempfile.mkdtemp(prefix="vlkr-sat-")
    os.chmod(base, 0o755)
    work = os.path.join(base, "work")
    os.mkdir(work)
    os.chown(work, NOBODY, NOBODY)
    yield base, work
    shutil.rmtree(base)


@pytest.fixture
def job1(run, site):
    """Runs job 1 against a server URL; returns (stdout text, stderr bytes)."""
    base, work = site

    def _run(sat, url=None, hosts=(), password="secret", **env):
        url = sat.url() if url is None else url
        code, out, err = run(job1_input(url, password=password), cwd=work,
                             env=base_env(**{"SSL_CERT_FILE": sat.ca.ca_file, **env}),
                             prefix=job1_prefix(base, hosts), timeout=120)
        text = out.decode("utf-8", "surrogateescape")
        # The status follows what was printed: 1 after an error line, else 0
        # (as an ordinary user the job stops after its two files).
        assert code == (1 if "\nError" in text else 0), err
        return text, err
    return _run


def fetching(url, pages):
    """Progress lines; pages is a list of (elements, total), the last may be
    None for a page that failed after its request line."""
    text = "\nFetching repositories from Red Hat Satellite server...\nServer: %s\n\n" % url
    for n, page in enumerate(pages, 1):
        text += "Fetching page %d (per_page=10)...\n" % n
        if page is not None:
            text += "  -> Fetched %d repositories (total available: %d)\n" % page
    return text


def complete(n):
    return "\nMetadata sync complete. Total repositories fetched: %d\n" % n


LOGIN_HINT = ('  Hint: the saved user name and password were refused: answer n at "Use saved '
              'credentials?" next time to type them again.\n')


def failed(message, hint=""):
    return "\nError during metadata sync: %s\n%s\n" % (message, hint)


def row(rid, name="", ctype="", url=""):
    return "%s %s %s %s\n" % (rid.ljust(6), name.ljust(50), ctype.ljust(15), url)


def after_table(work):
    return ("\nRepositories saved to: %s/satellite_repositories.json\n"
            "\nNot running on RHEL (redhat.repo not found). Skipping SSL key extraction.\n"
            "Repo file saved to: %s/vlkr-server-cache.repo\n"
            "\nNot running as root. Skipping repo installation and cache refresh.\n"
            "To install the repo file and refresh cache, run this application as root:\n"
            "  sudo ./velkaris-rhel-airgap\n\n" % (work, work))


def repo(i):
    return json.dumps({"id": i, "name": "Repo %d" % i, "label": "repo_%d" % i,
                       "content_type": "yum", "url": "https://cdn.test/r/%d" % i})


def rows_for(ids):
    return "".join(row(str(i), "Repo %d" % i, "yum", "https://cdn.test/r/%d" % i) for i in ids)


def left_only_credentials(work):
    return sorted(os.listdir(work)) == ["satellite_config.enc"]


# ------------------------------------------------------------------ paging --

@pytest.mark.parametrize("total, per_page, pages", [
    ("0", 2, 1),
    (MISSING, 2, 1),
    ("null", 2, 1),
    ("10", 2, 1),
    ("11", 2, 2),
    ("25", 2, 3),
    ("25", 0, 1),          # a page without repositories ends the listing
    ("-5", 2, 1),
    ("12", 12, 2),         # a server that ignores per_page: every page counted again
])
def test_pages_follow_the_reported_total(site, job1, total, per_page, pages):
    elements = [repo(i) for i in range(1, per_page + 1)]
    sat = Satellite(site[0])

    def handler(req):
        return Reply(200, page_body(total, elements))
    sat.route(API, handler)
    with sat.server:
        out, err = job1(sat)
        assert sat.page_paths() == [API + "?per_page=10&page=%d" % n for n in range(1, pages + 1)]
    reported = 0 if total in (MISSING, "null") else int(total)
    got = per_page * pages
    expected = HEAD + fetching(sat.url(), [(per_page, reported)] * pages) + complete(got)
    if got == 0:
        expected += "\nNo repositories found.\n\n"
    else:
        expected += TABLE_HEAD + rows_for(list(range(1, per_page + 1)) * pages) + after_table(site[1])
    assert out == expected
    assert err == b""


def test_one_request_at_a_time_shares_one_connection_and_carries_the_headers(site, job1):
    elements = [repo(i) for i in range(1, 26)]
    sat = Satellite(site[0]).listing(elements, gzip=True)
    with sat.server:
        out, _ = job1(sat, VELKARIS_SATELLITE_REQUESTS="1")
        requests = list(sat.server.requests)
        assert sat.server.connections == 1
    assert [r.connection for r in requests] == [1, 1, 1]
    assert [r.path for r in requests] == [API + "?per_page=10&page=%d" % n for n in (1, 2, 3)]
    for r in requests:
        assert r.method == "GET" and r.body == b""
        assert r.header("Authorization") == AUTH
        assert r.header("Accept") == "application/json"
        assert r.header("Content-Type") == "application/json"
        assert "gzip" in r.header("Accept-Encoding", "")
        names = [k for k, _ in r.headers]
        assert {"Authorization", "Accept", "Content-Type"} <= set(names)
    assert out == (HEAD + fetching(sat.url(), [(10, 25), (10, 25), (5, 25)]) + complete(25)
                   + TABLE_HEAD + rows_for(range(1, 26)) + after_table(site[1]))


def test_credentials_reach_the_server_as_basic_auth(site, job1):
    sat = Satellite(site[0]).listing([repo(1)])
    password = "p\u00e4ss:w\u00f6rd=="
    with sat.server:
        job1(sat, password=password)
        sent = sat.server.requests[0].header("Authorization")
    assert sent == "Basic " + base64.b64encode(("admin:" + password).encode()).decode()


def test_no_results_anywhere_ends_the_job(site, job1):
    sat = Satellite(site[0]).route(API, Reply(200, page_body(25, "null")))
    with sat.server:
        out, _ = job1(sat)
    # The first page without repositories ends the listing, whatever "total" says.
    assert out == (HEAD + fetching(sat.url(), [(0, 25)]) + complete(0)
                   + "\nNo repositories found.\n\n")
    assert left_only_credentials(site[1])


# ---------------------------------------------------------------- failures --

@pytest.mark.parametrize("status, body, shown", [
    (401, b'{"displayMessage":"Unable to authenticate user admin <&>","errors":["x"]}\n',
     r'{"displayMessage":"Unable to authenticate user admin <&>","errors":["x"]}\x0a'),
    (201, b'{"total":1,"results":[{}]}', '{"total":1,"results":[{}]}'),
    (204, b"", ""),
    (500, b"multi\nline\r\nbody", r"multi\x0aline\x0d\x0abody"),  # no line of its own
])
def test_status_other_than_200_on_page_3_discards_everything(site, job1, status, body, shown):
    elements = [repo(i) for i in range(1, 21)]
    ok = listing(elements, total=25)
    sat = Satellite(site[0]).route(API, [ok, ok, Reply(status, body)])
    with sat.server:
        out, _ = job1(sat)
    # A refused login is saved all the same: the hint says how to type it again.
    assert out == (HEAD + fetching(sat.url(), [(10, 25), (10, 25), None])
                   + failed("API returned status %d: %s" % (status, shown),
                            LOGIN_HINT if status == 401 else ""))
    assert left_only_credentials(site[1])


def test_refused_login_is_typed_again_as_the_hint_says(run, site):
    """The hint's advice, followed: the refused password was saved, and "n"
    at the next run's question lets the right one be typed."""
    good = listing([repo(1)])

    def check_login(req):
        return good(req) if req.header("Authorization") == AUTH else Reply(401, b"denied")
    sat = Satellite(site[0]).route(API, check_login)
    env = base_env(SSL_CERT_FILE=sat.ca.ca_file)
    with sat.server:
        code, first, _ = run(job1_input(sat.url(), password="wrong"), cwd=site[1], env=env,
                             prefix=job1_prefix(site[0]))
        assert code == 1
        assert first.decode().endswith(failed("API returned status 401: denied", LOGIN_HINT))
        code, again, _ = run(b"1\nn\n" + job1_input(sat.url())[2:], cwd=site[1], env=env,
                             prefix=job1_prefix(site[0]))
    text = again.decode()
    assert code == 0, text
    assert "Use saved credentials? (y/n): Enter Satellite Server URL" in text
    assert complete(1) in text and "Hint" not in text


def test_error_body_is_shown_as_far_as_it_arrived(site, job1):
    sat = Satellite(site[0]).route(API, Reply(503, b"overloaded" + b"x" * 5000, cut_after=10))
    with sat.server:
        out, _ = job1(sat)
    assert out == HEAD + fetching(sat.url(), [None]) + failed("API returned status 503: overloaded")


def short_id(body):
    return body[:40].decode(errors="replace") + ("...(%d bytes)" % len(body) if len(body) > 40 else "")


@pytest.mark.parametrize("body", ids=short_id, argvalues=[
    b'{"total":"25","results":[]}',
    b'{"total":2.5,"results":[]}',
    b'{"total":1e1,"results":[]}',
    b'{"total":99999999999999999999,"results":[]}',
    b'{"total":1e400,"results":[]}',
    b'{"total":1,"results":{"a":1}}',
    b'{"total":1,"results":"none"}',
    b'[{"total":1}]',
    b'{"total":1,"results":[]',
    b'{"total":1,"results":[]} {}',
    b'{"total":1,"results":[1,]}',
    b'<html>Service Unavailable</html>',
    b'',
    b'{"total":1,"results":[' + b"[" * 100000 + b"]" * 100000 + b"]}",
    b"[" * 100000,
])
def test_page_that_does_not_decode_fails_the_sync(site, job1, body):
    sat = Satellite(site[0]).route(API, Reply(200, body))
    with sat.server:
        out, err = job1(sat)
    prefix = HEAD + fetching(sat.url(), [None]) + "\nError during metadata sync: "
    assert out.startswith(prefix + "failed to parse JSON response for page 1: ")
    assert out.endswith("\n\n") and out.count("\n", len(prefix)) == 2
    assert err == b""
    assert left_only_credentials(site[1])


def test_body_cut_mid_way_fails_the_read(site, job1):
    elements = [repo(i) for i in range(1, 16)]
    body = page_body(15, elements[10:])
    sat = Satellite(site[0]).route(API, [listing(elements), Reply(200, body, cut_after=40)])
    with sat.server:
        out, _ = job1(sat)
    assert out.startswith(HEAD + fetching(sat.url(), [(10, 15), None])
                          + "\nError during metadata sync: failed to read response body for page 2: ")
    assert left_only_credentials(site[1])


@pytest.mark.parametrize("reply, message", [
    (Reply.stall(), "API request failed for page 1: "),
    (Reply(200, b'{"total":1,"results":[]}', stall_after=5), "failed to read response body for page 1: "),
])
def test_silent_server_ends_with_the_stall_time_out(site, job1, reply, message):
    sat = Satellite(site[0]).route(API, reply)
    with sat.server:
        out, _ = job1(sat, VLKR_TEST_STALL_SECONDS="2")
    assert out.startswith(HEAD + fetching(sat.url(), [None]) + "\nError during metadata sync: " + message)


def test_redirect_loop_stops_after_ten_requests(site, job1):
    sat = Satellite(site[0]).route(API, Reply.redirect(API + "?per_page=10&page=1", 302))
    with sat.server:
        out, _ = job1(sat)
        assert len(sat.server.requests) == 10
    assert out.startswith(HEAD + fetching(sat.url(), [None])
                          + "\nError during metadata sync: API request failed for page 1: ")


# (Addresses that do not start with https:// and a host are refused at the
# prompt: see test_satellite_https.py.)
@pytest.mark.parametrize("url, message", [
    # an address that does not parse: no request, no page number
    ("https://127.0.0.1:port", 'failed to create request: parse "https://127.0.0.1:port' + API
     + '?per_page=10&page=1": invalid port ":port" after host'),
])
def test_server_address_problems(site, job1, url, message):
    sat = Satellite(site[0])
    out, _ = job1(sat, url=url)
    head = HEAD + fetching(url, [None] if message.startswith("API request") else [])
    assert out.startswith(head)
    rest = out[len(head):]
    assert rest.startswith("\nError during metadata sync: " + message)
    assert rest.endswith("\n\n") and rest.count("\n") == 3


def test_untrusted_server_certificate_fails_the_request(site, job1):
    sat = Satellite(site[0]).listing([repo(1)])
    with sat.server:
        out, _ = job1(sat, SSL_CERT_FILE=os.devnull)
        assert sat.page_paths() == []
    assert out.startswith(HEAD + fetching(sat.url(), [None])
                          + "\nError during metadata sync: API request failed for page 1: ")


@pytest.mark.parametrize("target, carries_auth", [
    ("sat.test", True),
    ("api.sat.test", True),
    ("other.test", False),
    ("notsat.test", False),
])
def test_authorization_follows_redirects_only_within_the_host(site, job1, target, carries_auth):
    names = ["sat.test", "api.sat.test", "other.test", "notsat.test"]
    sat = Satellite(site[0], names=names)
    sat.route(API, Reply.redirect(sat.server.url("/moved", host=target), 307))
    sat.route("/moved", listing([repo(1)]))
    with sat.server:
        out, _ = job1(sat, url=sat.url(host="sat.test"), hosts=names)
        first, moved = sat.server.requests
    assert first.header("Authorization") == AUTH
    assert moved.path == "/moved" and moved.header("Host").startswith(target + ":")
    assert moved.header("Authorization") == (AUTH if carries_auth else None)
    assert moved.header("Accept") == "application/json"
    assert complete(1) in out


# ------------------------------------------------------------------- table --

def test_table_shows_each_decoded_repository(site, job1):
    name48 = "n" * 46 + "\u00e9"      # 48 bytes: shown whole
    name49 = "m" * 47 + "\u00e9"      # 49 bytes: cut inside the two-byte character
    url40 = "https://cdn.test/" + "u" * 23
    url41 = url40 + "v"
    elements = [
        '{"id":42,"name":"%s","content_type":"yum","url":"%s","label":"a"}' % (name48, url40),
        '"just text"',
        '{"id":1000000,"name":"%s","content_type":"yum","url":"%s"}' % (name49, url41),
        '17',
        '{"id":1500000,"name":"\u00fcml\u00e4ut","content_type":"docker-container-image","url":"u"}',
        '[1,2]',
        '{"id":0.00001,"name":5,"url":true,"content_type":null}',
        '{"id":1e100,"name":"a<b>&c","url":"https://h/?a=1&b=<2>"}',
        '{"id":"abc-1","name":"tab\\there"}',
        '{"id":null}',
        'null',
        ' { "id" : -7 , "id" : 8 , "name" : "later wins?" } ',
        '{"id":1e400}',
    ]
    sat = Satellite(site[0]).listing(elements, total=1, same_page=True)
    with sat.server:
        out, err = job1(sat)
    lines = out.split("\n")
    warnings = [l for l in lines if l.startswith("Warning: failed to decode a repository entry: ")]
    assert len(warnings) == 4   # text, number, array, and a number beyond a double
    head = HEAD + fetching(sat.url(), [(13, 1)]) + complete(13)
    expected_rows = (
        row("42", name48, "yum", url40)
        # the cut leaves a byte that is not UTF-8: shown as \xc3
        + row("1e+06", name49.encode()[:48].decode("utf-8", "backslashreplace") + "..", "yum",
              url40 + "...")
        + row("1.5e+06", "\u00fcml\u00e4ut", "docker-container-image", "u")
        + row("1e-05")
        + row("1e+100", "a<b>&c", "", "https://h/?a=1&b=<2>")
        + row("abc-1", r"tab\x09here")
        + row("<nil>")
        + row("<nil>")
        + row("8", "later wins?"))
    warning_block = "".join(w + "\n" for w in warnings)
    assert out == head + warning_block + TABLE_HEAD + expected_rows + after_table(site[1])
    assert err == b""
    assert json.loads(open(os.path.join(site[1], "satellite_repositories.json"), "rb").read())["total"] == 13


def test_hostile_strings_reach_the_table_and_file_intact(site, job1):
    elements = [
        b'{"id":1,"name":"bad \xff\xfe bytes","label":"l1","url":"https://h/\xc3"}',
        b'{"id":2,"name":"lone \\ud800 surrogate","label":"l2"}',
        b'{"id":3,"name":"x<y>&z \\u003c","label":"a&b"}',
    ]
    sat = Satellite(site[0]).listing(elements)
    with sat.server:
        out, err = job1(sat)
    assert out == (HEAD + fetching(sat.url(), [(3, 3)]) + complete(3) + TABLE_HEAD
                   + row("1", "bad \ufffd\ufffd bytes", "", "https://h/\ufffd")
                   + row("2", "lone \ufffd surrogate")
                   + row("3", "x<y>&z <")
                   + after_table(site[1]))
    assert err == b""
    saved = open(os.path.join(site[1], "satellite_repositories.json"), "rb").read()
    assert b'"name": "x\\u003cy\\u003e\\u0026z \\u003c"' in saved
    assert b'"name": "lone \\ud800 surrogate"' in saved
