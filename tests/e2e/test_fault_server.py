"""The fault server that the retry tests and benchmark stand on, checked with
curl as an independent client: a server that resumed wrongly, faulted
differently from run to run or miscounted its bytes would make those tests
pass or fail for the wrong reason."""
import json
import os
import signal
import subprocess
import threading
import time

import pytest

from fault_server import Fault, FaultServer, RandomFaults, http_date, page_key
from satellite_server import API
from tls_server import TestCA as CertAuthority  # not a test class

DATA = bytes(range(256)) * 4096  # 1 MiB, every offset recognisable


@pytest.fixture
def ca(tmp_path):
    return CertAuthority(tmp_path)


@pytest.fixture
def client(ca):
    return ca.client_cert("rhel-host")


class Fetched:
    def __init__(self, code, status, headers, body, stderr):
        self.code = code          # curl's exit status
        self.status = status
        self.headers = headers    # lower-case name -> value, of the last response
        self.body = body
        self.stderr = stderr


def curl(tmp_path, ca, client, url, *args):
    out, head = str(tmp_path / "body"), str(tmp_path / "head")
    for f in (out, head):
        if os.path.exists(f):
            os.remove(f)
    argv = ["curl", "-sS", "--cacert", ca.ca_file, "-o", out, "-D", head,
            "-w", "%{http_code}"]
    if client is not None:
        argv += ["--cert", client.cert_file, "--key", client.key_file]
    p = subprocess.run(argv + list(args) + [url], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    headers = {}
    if os.path.exists(head):
        with open(head, "rb") as f:
            block = f.read().decode("latin-1").split("\r\n\r\n")
        blocks = [b for b in block if b.strip()]
        for line in blocks[-1].split("\r\n")[1:] if blocks else []:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    body = b""
    if os.path.exists(out):
        with open(out, "rb") as f:
            body = f.read()
    return Fetched(p.returncode, int(p.stdout or 0), headers, body, p.stderr)


def etag_of(srv, path):
    return srv.files[path].identity.etag


def date_of(srv, path):
    return srv.files[path].identity.last_modified


# (file options, Range, If-Range (a function of the server), status, bytes served)
N = len(DATA)
RESUMES = {
    "range alone": ({}, "bytes=1000-", None, 206, (1000, N)),
    "strong ETag matches": ({}, "bytes=1000-", lambda s: etag_of(s, "/f"), 206, (1000, N)),
    "ETag differs": ({}, "bytes=1000-", lambda s: '"another"', 200, (0, N)),
    "weak ETag never matches": ({"etag": "weak"}, "bytes=1000-",
                                lambda s: etag_of(s, "/f"), 200, (0, N)),
    "weak tag against a strong one": ({}, "bytes=1000-",
                                      lambda s: "W/" + etag_of(s, "/f"), 200, (0, N)),
    "date matches": ({"etag": False}, "bytes=1000-", lambda s: date_of(s, "/f"), 206, (1000, N)),
    "date differs": ({"etag": False}, "bytes=1000-", lambda s: http_date(1), 200, (0, N)),
    "no validator": ({"etag": False, "last_modified": False}, "bytes=1000-",
                     lambda s: http_date(1767225600), 200, (0, N)),
    "closed range": ({}, "bytes=10-19", None, 206, (10, 20)),
    "past the end": ({}, "bytes=%d-" % N, None, 416, None),
    "two ranges are not served": ({}, "bytes=0-1,5-9", None, 200, (0, N)),
}


@pytest.mark.parametrize("name", list(RESUMES))
def test_range_and_if_range(tmp_path, ca, client, name):
    options, asked, validator, status, served = RESUMES[name]
    srv = FaultServer(ca).add_file("/f", DATA, **options)
    with srv:
        args = ["-H", "Range: " + asked]
        if validator is not None:
            args += ["-H", "If-Range: " + validator(srv)]
        got = curl(tmp_path, ca, client, srv.url("/f"), *args)
    assert got.code == 0, got.stderr
    assert got.status == status
    if status == 416:
        assert got.headers["content-range"] == "bytes */%d" % N
        return
    first, last = served
    assert got.body == DATA[first:last]
    if status == 206:
        assert got.headers["content-range"] == "bytes %d-%d/%d" % (first, last - 1, N)
    else:
        assert "content-range" not in got.headers
    assert srv.bytes_sent == len(got.body)


def test_a_changed_file_refuses_the_old_validators(tmp_path, ca, client):
    new = DATA[::-1]
    srv = FaultServer(ca).add_file("/f", DATA, change_after=1, new_content=new)
    with srv:
        first = curl(tmp_path, ca, client, srv.url("/f"))
        for validator in (first.headers["etag"], first.headers["last-modified"]):
            again = curl(tmp_path, ca, client, srv.url("/f"), "-H", "Range: bytes=1000-",
                         "-H", "If-Range: " + validator)
            assert (again.status, again.body) == (200, new)
            assert again.headers["etag"] != first.headers["etag"]
            assert again.headers["last-modified"] != first.headers["last-modified"]
        resumed = curl(tmp_path, ca, client, srv.url("/f"), "-H", "Range: bytes=1000-",
                       "-H", "If-Range: " + again.headers["etag"])
    assert first.body == DATA
    assert (resumed.status, resumed.body) == (206, new[1000:])


def test_the_client_certificate_is_required(tmp_path, ca, client):
    srv = FaultServer(ca).add_file("/f", DATA)
    with srv:
        refused = curl(tmp_path, ca, None, srv.url("/f"))
        served = curl(tmp_path, ca, client, srv.url("/f"))
    assert refused.code != 0 and refused.body == b""
    assert served.body == DATA
    assert [e["client_cert"] for e in srv.log] == ["rhel-host"]


# fault -> (curl's exit status, status, headers wanted)
FAULTS = {
    "reset": (Fault.reset(0.3), 56, 200, {}),
    "close": (Fault.close(0.3), 18, 200, {}),
    "stall": (Fault.stall(0.3, seconds=0.5), 18, 200, {}),
    "503": (Fault.status(503, retry_after=1), 0, 503, {"retry-after": "1"}),
    "429 with a date": (Fault.status(429, retry_after="date"), 0, 429, {}),
    "408": (Fault.status(408), 0, 408, {"connection": "close"}),
    "500": (Fault.status(500), 0, 500, {}),
}


@pytest.mark.parametrize("name", list(FAULTS))
def test_each_fault_meets_the_first_request_alone(tmp_path, ca, client, name):
    fault, code, status, headers = FAULTS[name]
    srv = FaultServer(ca, plan={"/f": {1: fault}}).add_file("/f", DATA)
    with srv:
        hit = curl(tmp_path, ca, client, srv.url("/f"))
        whole = curl(tmp_path, ca, client, srv.url("/f"))
    assert (hit.code, hit.status) == (code, status), hit.stderr
    for k, v in headers.items():
        assert hit.headers[k] == v
    if name == "429 with a date":
        assert hit.headers["retry-after"].endswith(" GMT")
    if fault.kind in ("reset", "close", "stall"):
        # What the log counts as sent is what arrived: a resume can be checked by bytes.
        assert hit.body == DATA[:int(len(DATA) * 0.3)]
    assert whole.code == 0 and whole.body == DATA
    log = srv.entries("/f")
    assert [(e["k"], e["fault"]) for e in log] == [(1, fault.name), (2, None)]
    assert log[0]["sent"] == len(hit.body)
    assert srv.bytes_sent == len(hit.body) + len(DATA)


def test_a_stall_without_an_end_ends_with_the_server(tmp_path, ca, client):
    srv = FaultServer(ca, plan={"/f": {1: Fault.stall(0.5)}}, lifetime=1).add_file("/f", DATA)
    with srv:
        hit = curl(tmp_path, ca, client, srv.url("/f"))
    assert hit.code != 0 and len(hit.body) == len(DATA) // 2


def test_curl_refuses_a_resume_that_starts_elsewhere(tmp_path, ca, client):
    """The wrong Content-Range is wrong in the eyes of another client too."""
    srv = FaultServer(ca, plan={"/f": {2: Fault.range_start()}}).add_file("/f", DATA)
    part = tmp_path / "part"
    with srv:
        with open(str(part), "wb") as f:
            f.write(DATA[:1000])
        p = subprocess.run(["curl", "-sS", "--cacert", ca.ca_file, "--cert", client.cert_file,
                            "--key", client.key_file, "-C", "-", "-o", str(part),
                            srv.url("/f")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=60)
        assert p.returncode == 0, p.stderr  # request 1: a true resume
        with open(str(part), "r+b") as f:
            f.truncate(1000)
        p = subprocess.run(["curl", "-sS", "--cacert", ca.ca_file, "--cert", client.cert_file,
                            "--key", client.key_file, "-C", "-", "-o", str(part),
                            srv.url("/f")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=60)
        total = curl(tmp_path, ca, client, srv.url("/f"), "-H", "Range: bytes=1000-")
    assert p.returncode == 33, p.stderr
    assert [e["range"] for e in srv.log[:2]] == ["bytes=1000-"] * 2
    assert total.headers["content-range"] == "bytes 1000-%d/%d" % (len(DATA) - 1, len(DATA))


@pytest.mark.parametrize("fault,asked,status,content_range,first", [
    (Fault.range_total(), "bytes=1000-", 206, "bytes 1000-1048575/1048577", 1000),
    (Fault.unasked_206(), None, 206, "bytes 524288-1048575/1048576", 524288),
    (Fault.ignore_range(), "bytes=1000-", 200, None, 0),
])
def test_misbehaving_partial_answers(tmp_path, ca, client, fault, asked, status, content_range,
                                     first):
    srv = FaultServer(ca, plan={"/f": {1: fault}}).add_file("/f", DATA)
    args = ["-H", "Range: " + asked] if asked else []
    with srv:
        got = curl(tmp_path, ca, client, srv.url("/f"), *args)
    assert got.status == status and got.body == DATA[first:]
    assert got.headers.get("content-range") == content_range


def test_gzip_only_when_asked_with_its_own_validator(tmp_path, ca, client):
    text = b"line of a text file\n" * 5000
    srv = FaultServer(ca).add_file("/z", text, gzip=True)
    with srv:
        plain = curl(tmp_path, ca, client, srv.url("/z"))
        packed = curl(tmp_path, ca, client, srv.url("/z"), "--compressed")
    assert plain.body == text and "content-encoding" not in plain.headers
    assert packed.body == text and packed.headers["content-encoding"] == "gzip"
    assert packed.headers["etag"] != plain.headers["etag"]
    assert srv.log[1]["sent"] < len(text) // 10


def test_a_redirect_to_another_instance(tmp_path, ca, client):
    target = FaultServer(ca, plan={"/f": {1: Fault.reset(0.5)}}).add_file("/f", DATA)
    with target:
        front = FaultServer(ca).redirect("/old", target.url("/f"))
        with front:
            cut = curl(tmp_path, ca, client, front.url("/old"), "-L")
            whole = curl(tmp_path, ca, client, front.url("/old"), "-L")
    assert cut.code == 56 and whole.body == DATA
    assert [(e["status"], e["sent"]) for e in front.log] == [(302, 0), (302, 0)]
    assert [e["fault"] for e in target.log] == ["reset", None]


def test_the_seeded_plan_is_reproducible_and_capped():
    keys = ["/f%03d.bin" % i for i in range(300)]
    a = RandomFaults(seed=11, p=0.3)
    b = RandomFaults(seed=11, p=0.3)
    # b is asked in another order and for fewer requests: the same answers.
    plan_a = {k: [f and f.name for f in a.faults(k, 8)] for k in keys}
    plan_b = {k: [b.get(k).get(n) for n in range(5, 0, -1)][::-1] for k in reversed(keys)}
    assert all([f and f.name for f in plan_b[k]] == plan_a[k][:5] for k in keys)
    assert all(sum(f is not None for f in plan_a[k]) <= 2 for k in keys)
    first = sum(plan_a[k][0] is not None for k in keys)
    assert 60 <= first <= 120  # about 30 % of 300
    assert {f for k in keys for f in plan_a[k] if f} == {"reset", "503", "429", "500", "502",
                                                         "504", "stall", "close"}
    other = RandomFaults(seed=12, p=0.3)
    assert {k: [f and f.name for f in other.faults(k, 8)] for k in keys} != plan_a
    # Scripted faults come first and count towards the cap.
    s = RandomFaults(seed=11, p=1.0, scripted={"/x": {1: Fault.reset(), 2: Fault.close()}})
    assert [f and f.name for f in s.faults("/x", 4)] == ["reset", "close", None, None]


def test_pages_one_at_a_time_with_a_fault_on_a_page(tmp_path, ca):
    elements = ['{"id":%d}' % i for i in range(1, 41)]
    srv = FaultServer(ca, require_client_cert=False,
                      plan={page_key(3): {1: Fault.status(503, retry_after=1)}})
    srv.pages(elements, queue=True, page_seconds=0.3)
    results = {}
    with srv:
        def fetch(n):
            results[n] = curl(tmp_path / ("p%d" % n), ca, None,
                              srv.url(API + "?per_page=10&page=%d" % n))
        for n in range(1, 5):
            (tmp_path / ("p%d" % n)).mkdir()
        threads = [threading.Thread(target=fetch, args=(n,)) for n in range(1, 5)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        again = curl(tmp_path, ca, None, srv.url(API + "?per_page=10&page=3"))
    assert results[3].status == 503 and results[3].headers["retry-after"] == "1"
    for n in (1, 2, 4):
        assert results[n].body == srv.page(n)
        assert json.loads(results[n].body.decode())["results"][0]["id"] == 10 * n - 9
    assert again.body == srv.page(3)
    spans = sorted((e["start"], e["end"]) for e in srv.log)
    # One at a time: each answer ends at least a page's time after the one before.
    ends = sorted(e for _, e in spans)
    assert all(b - a >= 0.29 for a, b in zip(ends, ends[1:]))
    assert [e["key"] for e in srv.log if e["fault"]] == [page_key(3)]


def test_the_standalone_server_serves_a_folder_and_reports(tmp_path, ca, client):
    root = tmp_path / "www"
    (root / "sub").mkdir(parents=True)
    files = {"/a.bin": DATA, "/sub/b.bin": DATA[::-1], "/c.bin": DATA[:5000]}
    for path, data in files.items():
        with open(str(root) + path, "wb") as f:
            f.write(data)
    cert, key = ca.server_cert(["127.0.0.1"])
    port_file, stats = str(tmp_path / "port"), str(tmp_path / "stats.json")
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "fault_server.py"), str(root),
                             port_file, "--cert", cert, "--key", key, "--client-ca", ca.ca_file,
                             "--seed", "5", "--p", "0", "--reset-from", "1000000",
                             "--stats", stats, "--lifetime", "60"])
    try:
        for _ in range(100):
            if os.path.exists(port_file) or proc.poll() is not None:
                break
            time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.read())
        got = {}
        for path in files:
            got[path] = curl(tmp_path, ca, client, "https://127.0.0.1:%d%s" % (port, path),
                             "--retry", "2", "--retry-all-errors", "-C", "-")
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    assert proc.returncode == 0
    with open(stats) as f:
        report = json.load(f)
    assert {p: g.body for p, g in got.items()} == files
    # The two large files were reset once part way; curl's retry starts over.
    log = [(e["path"], e["fault"], e["range"]) for e in report["log"]]
    assert log == [("/a.bin", "reset", None), ("/a.bin", None, None),
                   ("/sub/b.bin", "reset", None), ("/sub/b.bin", None, None),
                   ("/c.bin", None, None)]
    cut = [e["sent"] for e in report["log"] if e["fault"]]
    assert all(0.2 * len(DATA) <= n <= 0.8 * len(DATA) for n in cut)
    assert report["bytes_sent"] == sum(len(d) for d in files.values()) + sum(cut)


def test_one_fault_for_every_request_of_a_path(tmp_path, ca, client):
    srv = FaultServer(ca, plan={"/f": Fault.status(503, retry_after="120"),
                                "/old": Fault.status(404)})
    srv.add_file("/f", DATA).redirect("/old", "/f")
    with srv:
        got = [curl(tmp_path, ca, client, srv.url("/f")) for _ in range(3)]
        gone = curl(tmp_path, ca, client, srv.url("/old"), "-L")
    assert [(g.status, g.headers["retry-after"]) for g in got] == [(503, "120")] * 3
    assert gone.status == 404
    assert srv.count("/f") == 3 and srv.count("/old") == 1
    assert {e["fault"] for e in srv.log} == {"503", "404"}
