"""A fault-injecting HTTPS file server on loopback, built on tls_server, for
the retry and resume tests and the retry benchmark.

    from fault_server import Fault, FaultServer, RandomFaults, page_key

    srv = FaultServer(ca)                        # client certificate required
    srv.add_file("/a.rpm", data)                 # strong ETag and Last-Modified
    srv.add_file("/b.rpm", data, etag=False)     # Last-Modified only
    srv.add_file("/c.rpm", data, etag="weak", last_modified=False)   # no usable validator
    srv.add_file("/z.rpm", data, gzip=True)      # gzip-encoded when Accept-Encoding asks
    srv.add_file("/d.rpm", old, change_after=1, new_content=new)   # new body, ETag and
                                                 # date from the 2nd request on
    srv.add_disk_file("/big.bin", path)          # read from disk, never held in memory
    srv.redirect("/old", other.url("/a.rpm"))    # 302 (to another instance, say)
    srv.plan = {"/a.rpm": {1: Fault.reset(0.5), 2: Fault.status(503, retry_after=1)}}
    srv.plan = RandomFaults(seed=7, p=0.05)      # seeded, at most 2 faults a file
    with srv:
        srv.url("/a.rpm")
        srv.log                                  # [entry dict] in order, see below
        srv.bytes_sent                           # body bytes written, all requests
        srv.count("/a.rpm")                      # requests of that path so far

A request's number k counts the requests of its path (1 for the first). A
scripted plan maps a path (or page_key(n)) to {k: Fault}, or to one Fault
for every request of it (a server that answers 503 forever); a RandomFaults
draws each (path, k) from its seed alone, so whatever the order or number of
clients, the k-th request of a path meets the same fault.

Faults (Fault.*):
    reset(at)     head, then the fraction `at` of the body, then a TCP reset
                  (SO_LINGER 0) once the peer has acknowledged what was sent
    close(at)     the same, ended by a TLS close_notify and FIN: a clean close
                  before Content-Length
    stall(at, seconds=None)   the fraction `at`, then silence for `seconds`
                  (None: until the server stops), then the connection dropped
    status(code, retry_after=None)   a short error body (any code: 404 and
                  401 too); retry_after is a number of seconds, "date" (an
                  HTTP date 2 s ahead) or any other text, sent as it is
    range_start()     a 206 whose Content-Range (and body) start at 0, not at N
    range_total()     a 206 at N whose Content-Range total is one byte too many
    unasked_206()     a 206 from the middle of the file to a request without Range
    ignore_range()    a 200 with the whole file whatever Range asked

A redirect answers only status faults; a body fault there is not applied.

Log entries are dicts: n, key, path, k, method, range, if_range,
accept_encoding, status, fault (its kind, or None), sent (body bytes),
connection, client_cert, start and end (time.monotonic()).

Satellite pages (job 1): srv.pages(elements, per_page=10) answers the
repositories API with satellite_server's page bodies; faults by page_key(n).
`queue=True, page_seconds=1.2` serves one page at a time, each taking that
long, as a Satellite that queues its requests; page_seconds alone makes
every page take that long, side by side.

Bounds: at most `max_requests` requests (later ones are closed unanswered),
and the server stops itself `lifetime` seconds after start.

Run as a script, it serves a folder for the retry benchmark (see --help).
"""
import argparse
import email.utils
import fcntl
import gzip as _gzip
import hashlib
import io
import json
import os
import random
import signal
import socket
import ssl
import struct
import sys
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from satellite_server import API, page_body  # noqa: E402
from tls_server import Request, Server, _Handler  # noqa: E402

CHUNK = 256 * 1024
BODY_FAULTS = ("reset", "close", "stall")
# The mix of transient faults of the retry benchmark.
DEFAULT_KINDS = ("reset", "503", "429", "500", "502", "504", "stall", "close")
REASONS = {200: "OK", 206: "Partial Content", 302: "Found", 404: "Not Found",
           408: "Request Timeout", 416: "Range Not Satisfiable", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
           504: "Gateway Timeout"}
BASE_DATE = 1767225600  # Last-Modified of a file's first version: 2026-01-01


def page_key(n):
    """The plan key of Satellite page n."""
    return "page:%d" % n


def http_date(when):
    return email.utils.formatdate(when, usegmt=True)


class Fault:
    def __init__(self, kind, at=0.5, status=None, retry_after=None, seconds=None):
        self.kind = kind
        self.at = at
        self.status = status
        self.retry_after = retry_after
        self.seconds = seconds

    @staticmethod
    def reset(at=0.5):
        return Fault("reset", at=at)

    @staticmethod
    def close(at=0.5):
        return Fault("close", at=at)

    @staticmethod
    def stall(at=0.5, seconds=None):
        return Fault("stall", at=at, seconds=seconds)

    @staticmethod
    def status(code, retry_after=None):
        return Fault("status", status=code, retry_after=retry_after)

    @staticmethod
    def range_start():
        return Fault("range_start")

    @staticmethod
    def range_total():
        return Fault("range_total")

    @staticmethod
    def unasked_206():
        return Fault("unasked_206")

    @staticmethod
    def ignore_range():
        return Fault("ignore_range")

    @property
    def name(self):
        return str(self.status) if self.kind == "status" else self.kind

    def __repr__(self):
        return "Fault(%s)" % self.name


def fault_of_kind(kind, at=0.5, stall_seconds=None):
    """A Fault from a mix name: a body fault or a status code."""
    if kind in BODY_FAULTS:
        return Fault(kind, at=at, seconds=stall_seconds if kind == "stall" else None)
    code = int(kind)
    return Fault.status(code, retry_after=1 if code in (429, 503) else None)


class RandomFaults:
    """Per request, with probability p, one fault of `kinds`; at most
    max_per_key faults on any one path. The draw for (path, k) depends on the
    seed, the path and k alone; `scripted` faults ({path: {k: Fault}}) come
    first and count towards the cap."""

    def __init__(self, seed, p, kinds=DEFAULT_KINDS, max_per_key=2, stall_seconds=None,
                 scripted=None):
        self.seed = seed
        self.p = p
        self.kinds = tuple(kinds)
        self.max_per_key = max_per_key
        self.stall_seconds = stall_seconds
        self.scripted = scripted or {}

    def get(self, key, default=None):
        return _KeyFaults(self, key)

    def _draw(self, key, k):
        r = random.Random("%s|%s|%d" % (self.seed, key, k))
        if r.random() >= self.p:
            return None
        kind = self.kinds[r.randrange(len(self.kinds))]
        return fault_of_kind(kind, at=r.uniform(0.05, 0.95), stall_seconds=self.stall_seconds)

    def faults(self, key, upto):
        """The faults of requests 1..upto of key (None where there is none)."""
        out, count = [], 0
        scripted = self.scripted.get(key, {})
        for k in range(1, upto + 1):
            f = scripted.get(k)
            if f is None and count < self.max_per_key:
                f = self._draw(key, k)
            count += f is not None
            out.append(f)
        return out


class _KeyFaults:
    def __init__(self, plan, key):
        self.plan, self.key = plan, key

    def get(self, k, default=None):
        f = self.plan.faults(self.key, k)[-1]
        return default if f is None else f


class _Source:
    """One representation of a file: its bytes and validators."""

    def __init__(self, data=None, path=None, etag=None, last_modified=None, encoding=None):
        self.data = data
        self.path = path
        self.size = len(data) if data is not None else os.path.getsize(path)
        self.etag = etag
        self.last_modified = last_modified
        self.encoding = encoding

    def chunks(self, start, end):
        """The bytes start..end-1 in chunks."""
        if self.data is not None:
            for off in range(start, end, CHUNK):
                yield self.data[off:min(end, off + CHUNK)]
            return
        with open(self.path, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0:
                b = f.read(min(CHUNK, left))
                if not b:
                    return
                left -= len(b)
                yield b


class _File:
    def __init__(self, content, path, etag, last_modified, gzip, change_after, new_content):
        self.etag_mode = etag
        self.lm_mode = last_modified
        self.gzip = gzip
        self.change_after = change_after
        self.new_content = new_content
        self.version = 0
        self._set(content, path)

    def _validator(self, mode, made):
        if mode is False or mode is None:
            return None
        if mode is True:
            return made
        if mode == "weak":
            return "W/" + made
        return mode  # a text of the test's own

    def _set(self, content, path):
        if path is not None:
            st = os.stat(path)
            tag = '"%x-%x-%d"' % (st.st_size, st.st_mtime_ns, self.version)
        else:
            tag = '"%s"' % hashlib.md5(content).hexdigest()[:20]
        lm = self._validator(self.lm_mode, http_date(BASE_DATE + 86400 * self.version))
        self.identity = _Source(content, path, self._validator(self.etag_mode, tag), lm)
        self.encoded = None

    def replace(self, content):
        self.version += 1
        self._set(content, None)

    def source(self, accept_encoding):
        if not (self.gzip and "gzip" in (accept_encoding or "").lower()):
            return self.identity
        if self.encoded is None:
            plain = self.identity.data
            if plain is None:
                plain = b"".join(self.identity.chunks(0, self.identity.size))
            tag = self.identity.etag
            if tag is not None and tag.endswith('"'):
                tag = tag[:-1] + '-gz"'
            self.encoded = _Source(_gzip_fixed(plain), None, tag, self.identity.last_modified,
                                   "gzip")
        return self.encoded


def _gzip_fixed(data):
    """gzip with a zero time stamp: the same bytes whichever request made them."""
    out = io.BytesIO()
    with _gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as z:
        z.write(data)
    return out.getvalue()


class _Pages:
    def __init__(self, elements, total, per_page, queue, page_seconds):
        self.elements = list(elements)
        self.total = len(self.elements) if total is None else total
        self.per_page = per_page
        self.queue = queue
        self.page_seconds = page_seconds

    def body(self, n):
        return page_body(self.total, self.elements[(n - 1) * self.per_page:n * self.per_page])


def _parse_range(value, size):
    """(start, end) of a single "bytes=N-" or "bytes=N-M" range; None when
    there is none or it is not of that form; "unsatisfiable" past the end."""
    if not value or not value.startswith("bytes=") or "," in value:
        return None
    first, _, last = value[len("bytes="):].strip().partition("-")
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    start = int(first)
    end = min(size, int(last) + 1) if last else size
    if start >= size or end <= start:
        return "unsatisfiable"
    return start, end


def _if_range_holds(value, src):
    """If-Range: a strong ETag equal to the current one, or the exact Last-Modified date."""
    if value is None:
        return True
    v = value.strip()
    if v.startswith('"') or v.startswith("W/"):
        tag = src.etag
        return tag is not None and not v.startswith("W/") and not tag.startswith("W/") and v == tag
    return src.last_modified is not None and v == src.last_modified


class _Reply:
    def __init__(self, status, source=None, start=0, end=0, headers=(), fault=None, body=b""):
        self.status = status
        self.source = source
        self.start = start
        self.end = end
        self.headers = list(headers)
        self.fault = fault
        self.body = body
        self.close = False


class _NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class _FaultHandler(_Handler):
    def _dispatch(self):
        self.server.owner._serve(self)

    do_GET = do_POST = do_HEAD = _dispatch


class FaultServer(Server):
    def __init__(self, ca, require_client_cert=True, plan=None, max_requests=5000, lifetime=600,
                 **server_args):
        Server.__init__(self, ca, require_client_cert=require_client_cert, **server_args)
        self._server.RequestHandlerClass = _FaultHandler
        self.plan = plan if plan is not None else {}
        self.max_requests = max_requests
        self.lifetime = lifetime
        self.files = {}
        self.redirects = {}
        self.page_route = None
        self.log = []
        self.bytes_sent = 0
        self._counts = {}
        self._queue = threading.Lock()
        self._timer = None
        self._stop_once = threading.Lock()
        self._stopped = False

    # Content
    def add_file(self, path, content, etag=True, last_modified=True, gzip=False,
                 change_after=None, new_content=None):
        self.files[path] = _File(content, None, etag, last_modified, gzip, change_after,
                                 new_content)
        return self

    def add_disk_file(self, path, disk_path, etag=True, last_modified=True):
        self.files[path] = _File(None, disk_path, etag, last_modified, False, None, None)
        return self

    def replace(self, path, content):
        """A new version of the file: new bytes, ETag and Last-Modified."""
        with self._lock:
            self.files[path].replace(content)

    def redirect(self, path, location, status=302):
        self.redirects[path] = (status, location)
        return self

    def pages(self, elements, total=None, per_page=10, route=API, queue=False, page_seconds=0.0):
        self.page_route = (route, _Pages(elements, total, per_page, queue, page_seconds))
        return self

    def page(self, n):
        """The body page n is answered with when it meets no fault."""
        return self.page_route[1].body(n)

    # Accounting
    def count(self, path):
        with self._lock:
            return self._counts.get(path, 0)

    def entries(self, path=None):
        with self._lock:
            return [e for e in self.log if path is None or e["path"] == path]

    def stats(self):
        with self._lock:
            faults = {}
            for e in self.log:
                if e["fault"]:
                    faults[e["fault"]] = faults.get(e["fault"], 0) + 1
            return {"bytes_sent": self.bytes_sent, "requests": len(self.log),
                    "faults": faults, "log": list(self.log)}

    def reset(self):
        Server.reset(self)
        with self._lock:
            self.log = []
            self.bytes_sent = 0
            self._counts = {}

    # Life cycle
    def start(self):
        Server.start(self)
        if self.lifetime:
            self._timer = threading.Timer(self.lifetime, self._expire)
            self._timer.daemon = True
            self._timer.start()
        return self

    def _expire(self):
        self._stop.set()  # ends stalls and queue waits; stop() closes the rest
        threading.Thread(target=self.stop, daemon=True).start()

    def stop(self):
        if self._timer is not None:
            self._timer.cancel()
        with self._stop_once:
            if self._stopped:
                return
            self._stopped = True
        Server.stop(self)

    # Serving
    def _serve(self, h):
        n = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(n) if n > 0 else b""
        req = Request(h.command, h.path, list(h.headers.items()), body, h.peer_name,
                      h.conn_number)
        route = req.route_path
        key = route
        pages = None
        page = req.arg("page", "1")
        if self.page_route is not None and route == self.page_route[0] and page.isdigit():
            pages = self.page_route[1]
            key = page_key(int(page))
        with self._lock:
            self.requests.append(req)
            number = len(self.log) + 1
            k = self._counts.get(key, 0) + 1
            self._counts[key] = k
            f = self.files.get(route)
            if f is not None and f.change_after is not None and k == f.change_after + 1:
                f.replace(f.new_content)
            entry = {"n": number, "key": key, "path": route, "k": k, "method": h.command,
                     "range": req.header("Range"), "if_range": req.header("If-Range"),
                     "accept_encoding": req.header("Accept-Encoding"), "status": None,
                     "fault": None, "sent": 0, "connection": h.conn_number,
                     "client_cert": h.peer_name, "start": time.monotonic(), "end": None}
            self.log.append(entry)
            src = f.source(entry["accept_encoding"]) if f is not None else None
        if number > self.max_requests or self._stop.is_set():
            entry["fault"] = "over limit"
            h._drop()
            return
        plan = self.plan.get(key)
        fault = plan if isinstance(plan, Fault) or plan is None else plan.get(k)
        if pages is not None:
            # A queueing server answers one page at a time, each page_seconds long.
            with self._queue if pages.queue else _NoLock():
                if pages.page_seconds and self._stop.wait(pages.page_seconds):
                    h._drop()
                    return
                self._answer(h, entry, self._reply(req, src, pages, fault))
        else:
            self._answer(h, entry, self._reply(req, src, pages, fault))
        entry["end"] = time.monotonic()

    def _reply(self, req, src, pages, fault):
        if fault is not None and fault.kind == "status":
            return self._status_reply(fault)
        route = req.route_path
        if route in self.redirects:
            status, location = self.redirects[route]
            return _Reply(status, headers=[("Location", location)])
        if pages is not None:
            src = _Source(pages.body(int(req.arg("page", "1"))))
            return _Reply(200, src, 0, src.size, [("Content-Type", "application/json")], fault)
        if src is None:
            return _Reply(404, body=b"not found\n")
        return self._file_reply(req, src, fault)

    @staticmethod
    def _status_reply(fault):
        headers = []
        if fault.retry_after == "date":
            headers.append(("Retry-After", http_date(int(time.time()) + 2)))
        elif fault.retry_after is not None:
            headers.append(("Retry-After", str(fault.retry_after)))
        r = _Reply(fault.status, headers=headers, fault=fault,
                   body=("%d %s\n" % (fault.status, REASONS.get(fault.status, ""))).encode())
        r.close = fault.status == 408
        return r

    @staticmethod
    def _file_reply(req, src, fault):
        size = src.size
        headers = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")]
        if src.etag is not None:
            headers.append(("ETag", src.etag))
        if src.last_modified is not None:
            headers.append(("Last-Modified", src.last_modified))
        if src.encoding is not None:
            headers.append(("Content-Encoding", src.encoding))
        kind = fault.kind if fault is not None else None
        asked = _parse_range(req.header("Range"), size)
        if asked is not None and kind != "ignore_range" and _if_range_holds(
                req.header("If-Range"), src):
            if asked == "unsatisfiable":
                return _Reply(416, headers=[("Content-Range", "bytes */%d" % size)], fault=fault)
            start, end = asked
            total = size
            if kind == "range_start":
                start = 0
            elif kind == "range_total":
                total = size + 1
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, total)))
            return _Reply(206, src, start, end, headers, fault)
        if kind == "unasked_206" and asked is None and size > 1:
            start = size // 2
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size)))
            return _Reply(206, src, start, size, headers, fault)
        return _Reply(200, src, 0, size, headers, fault)

    def _answer(self, h, entry, r):
        entry["status"] = r.status
        entry["fault"] = r.fault.name if r.fault is not None else None
        length = (r.end - r.start) if r.source is not None else len(r.body)
        h.send_response(r.status, REASONS.get(r.status))
        for name, value in r.headers:
            h.send_header(name, value)
        h.send_header("Content-Length", str(length))
        if r.close:
            h.send_header("Connection", "close")
            h.close_connection = True
        h.end_headers()
        if h.command == "HEAD":
            return
        if r.source is None:
            h.wfile.write(r.body)
            self._sent(entry, len(r.body))
            return
        kind = r.fault.kind if r.fault is not None else None
        limit = length
        if kind in BODY_FAULTS:
            limit = int(length * r.fault.at)
        written = 0
        for chunk in r.source.chunks(r.start, r.start + limit):
            if self._stop.is_set():
                h._drop()
                return
            h.wfile.write(chunk)
            written += len(chunk)
            self._sent(entry, len(chunk))
        if kind is None or kind not in BODY_FAULTS:
            return
        h.wfile.flush()
        if kind == "reset":
            _wait_acknowledged(h.request, 2.0)
            _reset(h)
        elif kind == "close":
            _close_cleanly(h)
        else:
            self._stop.wait(r.fault.seconds)
            h._drop()

    def _sent(self, entry, n):
        with self._lock:
            entry["sent"] += n
            self.bytes_sent += n


def _wait_acknowledged(sock, limit):
    """Waits until the peer has acknowledged every byte sent (at most limit
    seconds), so that a reset discards nothing the log counts as sent."""
    deadline = time.monotonic() + limit
    buf = struct.pack("i", 0)
    while time.monotonic() < deadline:
        try:
            left = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, buf))[0]
        except OSError:
            return
        if left == 0:
            return
        time.sleep(0.005)


def _reset(h):
    h.close_connection = True
    try:
        h.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        h.request.close()  # no close_notify, no FIN: the linger of 0 sends a reset
    except OSError:
        pass


def _close_cleanly(h):
    h.close_connection = True
    try:
        h.request.settimeout(0.5)
        h.request = h.request.unwrap()  # sends close_notify; the peer's may never come
    except (ssl.SSLError, OSError, ValueError):
        pass
    h._drop()


# The standalone server of the retry benchmark.

class _Trust:
    def __init__(self, ca_file):
        self.ca_file = ca_file


def _arguments(argv):
    p = argparse.ArgumentParser(description="Serves the files below ROOT over HTTPS on "
                                "127.0.0.1 with seeded faults; writes its port to PORT_FILE "
                                "and, when it ends (SIGTERM, SIGINT or --lifetime), its "
                                "accounting as JSON to --stats.")
    p.add_argument("root")
    p.add_argument("port_file")
    p.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    p.add_argument("--key", required=True, help="server key (PEM)")
    p.add_argument("--client-ca", help="CA whose client certificates are required")
    p.add_argument("--seed", default="1")
    p.add_argument("--p", type=float, default=0.0, help="fault probability per request")
    p.add_argument("--kinds", default=",".join(DEFAULT_KINDS))
    p.add_argument("--max-faults", type=int, default=2, help="at most this many a file")
    p.add_argument("--reset-from", type=int, default=0,
                   help="files of at least this many bytes are reset part way on their "
                        "first request (0: none)")
    p.add_argument("--stall-seconds", type=float, default=10.0)
    p.add_argument("--stats")
    p.add_argument("--lifetime", type=float, default=3600.0)
    p.add_argument("--max-requests", type=int, default=100000)
    return p.parse_args(argv)


def _write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def main(argv):
    a = _arguments(argv)
    root = os.path.realpath(a.root)
    files = []
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            full = os.path.join(folder, name)
            files.append(("/" + os.path.relpath(full, root), full))
    scripted = {}
    for path, full in files:
        if a.reset_from and os.path.getsize(full) >= a.reset_from:
            r = random.Random("%s|%s|reset" % (a.seed, path))
            scripted[path] = {1: Fault.reset(r.uniform(0.2, 0.8))}
    plan = RandomFaults(a.seed, a.p, a.kinds.split(","), a.max_faults, a.stall_seconds, scripted)
    srv = FaultServer(_Trust(a.client_ca) if a.client_ca else None,
                      require_client_cert=bool(a.client_ca), plan=plan,
                      max_requests=a.max_requests, lifetime=a.lifetime, cert=(a.cert, a.key))
    for path, full in files:
        srv.add_disk_file(path, full)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    srv.start()
    _write_atomically(a.port_file, "%d\n" % srv.port)
    while not done.wait(0.2) and not srv._stop.is_set():
        pass
    srv.stop()
    if a.stats:
        _write_atomically(a.stats, json.dumps(srv.stats()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
