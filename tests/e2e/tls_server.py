"""Scriptable HTTPS (and plain HTTP) test servers on loopback.

Every server runs in its own thread on a free port of 127.0.0.1 (or ::1) and
is stopped cleanly by `stop()` or by leaving its `with` block: open
connections are cut and stalled handlers released.

    from tls_server import TestCA, Server, Reply, serve_dir, echo_request

    ca = TestCA(tmp_path)                # trustme CA; ca.ca_file is its PEM
    env = base_env(SSL_CERT_FILE=ca.ca_file)           # make the binary trust it
    srv = Server(ca, names=["sat.test"])  # certificate for 127.0.0.1, localhost,
                                          # ::1 and the extra names
    srv.route("/ok", Reply(200, b"hello", headers={"X-A": "1"}))
    srv.route("/z", Reply(200, b"text" * 1000, gzip=True))   # always gzip-encoded
    srv.route("/moved", Reply.redirect("/ok", 301))
    srv.route("/cut", Reply(200, b"x" * 10000, cut_after=100))   # drops mid-body
    srv.route("/hang", Reply.stall())     # reads the request, never answers
    srv.route("/slow", Reply(200, b"x" * 100, stall_after=10))   # head + 10 bytes, then silence
    srv.route("/feed", lambda req: Reply(200, stream=iter(chunks), pace=0.5))  # chunked, paced
    srv.route("/raw", lambda req: Reply(raw=[b"HTTP/1.1 200 OK\r\n"], pace=0.5))  # as they are
    srv.route("/files/", serve_dir(folder), prefix=True)   # static files below folder
    srv.route("/echo", echo_request)      # body: JSON of method, path and headers
    srv.route("/dyn", lambda req: Reply(200, req.header("Authorization", "").encode()))
    with srv:
        srv.url("/ok")                    # "https://127.0.0.1:PORT/ok"
        srv.url("/ok", host="sat.test")   # same port, another name (see hosts_prefix)
        ...
        srv.connections                   # TCP connections accepted so far
        srv.peak_connections              # the most connections open at one time
        srv.requests                      # [Request]: method, path, headers, client_cert
        srv.client_certs                  # common names of client certificates seen
        srv.reset()                       # forgets all of the above

Other settings:
    Server(None)                                  plain HTTP
    Server(ca, require_client_cert=True)          mutual TLS; a handshake without a
                                                  certificate signed by `ca` fails and
                                                  lands in srv.handshake_errors
    Server(ca, client_cert="optional")            asks for one, accepts none
    Server(ca, handshake=False)                   accepts TCP, never says anything
    Server(ca, bind="::1")                        IPv6 loopback
    ca.client_cert("alice")                       ClientCert(cert_file, key_file, name)
    ca.server_cert(["a.test"])                    (cert_file, key_file) for other servers
    TestCA(tmp_path).ca_file                      a second, untrusted CA for negative tests

A handler is a Reply or a callable taking a Request and returning a Reply.
Routes match the path without query exactly, then the longest prefix route;
anything else gets 404. `srv.route(path, [r1, r2, ...])` answers with the
replies in turn (the last one repeats).

Host names: `hosts_prefix(folder, names)` writes a hosts file mapping the names
to 127.0.0.1 and returns an argv prefix that runs a command in a private mount
namespace with that file bind-mounted over /etc/hosts (root only), e.g.
`run(stdin, prefix=hosts_prefix(tmp_path, ["sat.test"]))`.

Run as a script, it serves a folder for manual checks:
    /usr/bin/python3 tests/e2e/tls_server.py FOLDER
"""
import gzip as _gzip
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

import trustme

LOOPBACK_NAMES = ["127.0.0.1", "localhost", "::1"]


class ClientCert:
    def __init__(self, cert_file, key_file, name):
        self.cert_file = cert_file
        self.key_file = key_file
        self.name = name


class TestCA:
    """A throw-away certificate authority writing its PEM files into folder."""

    _count = 0

    def __init__(self, folder):
        TestCA._count += 1
        self.folder = os.path.join(str(folder), "ca%d" % TestCA._count)
        os.makedirs(self.folder, exist_ok=True)
        self.ca = trustme.CA()
        self.ca_file = os.path.join(self.folder, "ca.pem")
        self.ca.cert_pem.write_to_path(self.ca_file)
        self._serial = 0

    def _paths(self, stem):
        self._serial += 1
        base = os.path.join(self.folder, "%s-%d" % (stem, self._serial))
        return base + ".crt", base + ".key"

    def server_cert(self, names):
        """A server certificate (chain first) and key for the names."""
        cert = self.ca.issue_cert(*names)
        cert_file, key_file = self._paths("server")
        with open(cert_file, "wb") as f:
            for blob in cert.cert_chain_pems:
                f.write(blob.bytes())
        cert.private_key_pem.write_to_path(key_file)
        return cert_file, key_file

    def client_cert(self, name="client"):
        """A client certificate with common name `name`, and its key."""
        cert = self.ca.issue_cert(name + "@example.test", common_name=name)
        cert_file, key_file = self._paths("client-" + name)
        with open(cert_file, "wb") as f:
            for blob in cert.cert_chain_pems:
                f.write(blob.bytes())
        cert.private_key_pem.write_to_path(key_file)
        return ClientCert(cert_file, key_file, name)


class Request:
    def __init__(self, method, path, headers, body, client_cert, connection):
        self.method = method
        self.path = path                     # as sent, query included
        self.route_path = urllib.parse.urlsplit(path).path
        self.query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        self.headers = headers               # [(name, value)] in the order sent
        self.body = body
        self.client_cert = client_cert       # common name, or None
        self.connection = connection         # number of the TCP connection (1, 2, ...)
        self.route_prefix = ""               # the prefix route that matched, if any
        self.time = time.monotonic()         # orders requests across servers

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def arg(self, name, default=None):
        v = self.query.get(name)
        return v[0] if v else default

    def __repr__(self):
        return "Request(%s %s conn=%d)" % (self.method, self.path, self.connection)


class Reply:
    """What a handler answers. Options:
    gzip          encode the body with gzip (sent whatever the request asked)
    length=False  no Content-Length: the body ends when the connection closes
    close=True    "Connection: close" and close after the reply
    cut_after=N   announce the whole body, send N bytes of it, drop the connection
    stall_after=N send the head and N body bytes, then say nothing more
    stall         read the request and never answer
    stream=ITER   send the head, then the bytes chunks of ITER as a chunked body
                  (ended when ITER ends; body and gzip are not used; an
                  endless generator makes an endless body). An iterator is
                  used up by one request: give a handler that makes a new one
    raw=ITER      send the bytes chunks of ITER as they are instead of a
                  response, then close the connection
    pace=S        with stream or raw: wait S seconds before each chunk
    Server.stop() ends streams, raw replies and paces.
    """

    def __init__(self, status=200, body=b"", headers=None, gzip=False, length=True,
                 close=False, cut_after=None, stall_after=None, stall=False, stream=None,
                 raw=None, pace=None):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        self.gzip = gzip
        self.length = length
        self.close = close
        self.cut_after = cut_after
        self.stall_after = stall_after
        self.stall_only = stall
        self.stream = stream
        self.raw = raw
        self.pace = pace

    @staticmethod
    def redirect(location, status=302):
        return Reply(status, b"", headers=[("Location", location)])

    @staticmethod
    def stall():
        return Reply(stall=True)


def echo_request(req):
    """Handler answering with a JSON object of the request's method, path and headers."""
    body = json.dumps({"method": req.method, "path": req.path,
                       "headers": [[k, v] for k, v in req.headers]}).encode()
    return Reply(200, body, headers={"Content-Type": "application/json"})


def serve_dir(root):
    """Handler serving the files below root; a prefix route's prefix is cut off the path."""
    root = os.path.realpath(str(root))

    def handler(req):
        rel = urllib.parse.unquote(req.route_path[len(req.route_prefix):])
        path = os.path.realpath(os.path.join(root, rel.lstrip("/")))
        if (path != root and not path.startswith(root + os.sep)) or not os.path.isfile(path):
            return Reply(404, b"not found")
        with open(path, "rb") as f:
            return Reply(200, f.read())
    return handler


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        srv = self.server.owner
        self.conn_number = srv._register(self.request)
        self.peer_name = None
        self.failed = False
        if not srv.handshake:
            srv._stop.wait()
            self.failed = True
        elif srv.context is not None:
            try:
                self.request = srv.context.wrap_socket(self.request, server_side=True)
                srv._register(self.request, counted=False)
                cert = self.request.getpeercert()
                if cert:
                    for rdn in cert.get("subject", ()):
                        for k, v in rdn:
                            if k == "commonName":
                                self.peer_name = v
                    with srv._lock:
                        srv.client_certs.append(self.peer_name)
            except (ssl.SSLError, OSError) as e:
                with srv._lock:
                    srv.handshake_errors.append(str(e))
                self.failed = True
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.owner._unregister()

    def handle(self):
        if not self.failed:
            try:
                super().handle()
            except (ConnectionError, ssl.SSLError, OSError):
                pass

    def _dispatch(self):
        srv = self.server.owner
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n > 0 else b""
        req = Request(self.command, self.path, list(self.headers.items()), body,
                      self.peer_name, self.conn_number)
        with srv._lock:
            srv.requests.append(req)
        reply = srv._reply_for(req)
        self._send(reply, head_only=self.command == "HEAD")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _dispatch

    def _send(self, r, head_only):
        srv = self.server.owner
        if r.stall_only:
            srv._stop.wait()
            self.close_connection = True
            return
        if r.raw is not None:
            self._feed(r.raw, r.pace, lambda chunk: chunk)
            self._drop()
            return
        if r.stream is not None:
            self.send_response(r.status)
            for k, v in r.headers:
                self.send_header(k, v)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if not head_only and self._feed(r.stream, r.pace,
                                            lambda c: b"%x\r\n%s\r\n" % (len(c), c) if c else b""):
                self.wfile.write(b"0\r\n\r\n")
            return
        body = _gzip.compress(r.body) if r.gzip else r.body
        self.send_response(r.status)
        names = {k.lower() for k, _ in r.headers}
        for k, v in r.headers:
            self.send_header(k, v)
        if r.gzip and "content-encoding" not in names:
            self.send_header("Content-Encoding", "gzip")
        if r.length and "content-length" not in names:
            self.send_header("Content-Length", str(len(body)))
        if r.close or not r.length:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if head_only:
            return
        if r.cut_after is not None:
            self.wfile.write(body[:r.cut_after])
            self.wfile.flush()
            self._drop()
            return
        if r.stall_after is not None:
            self.wfile.write(body[:r.stall_after])
            self.wfile.flush()
            srv._stop.wait()
            self.close_connection = True
            return
        self.wfile.write(body)
        if not r.length:
            self._drop()

    def _feed(self, chunks, pace, frame):
        """Writes the framed chunks, pace seconds apart; False when stopped."""
        stop = self.server.owner._stop
        for chunk in chunks:
            if (pace and stop.wait(pace)) or stop.is_set():
                self.close_connection = True
                return False
            self.wfile.write(frame(chunk))
            self.wfile.flush()
        return True

    def _drop(self):
        # Closing the TCP socket without a TLS close_notify: the peer sees a cut.
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class _TCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True


class Server:
    def __init__(self, ca, names=(), require_client_cert=False, client_cert=None,
                 handshake=True, bind="127.0.0.1", cert=None):
        self.ca = ca
        self.tls = ca is not None or cert is not None
        self.bind = bind
        self.handshake = handshake
        self.routes = {}
        self.prefix_routes = []
        self.requests = []
        self.client_certs = []
        self.handshake_errors = []
        self.connections = 0
        self.open_connections = 0
        self.peak_connections = 0
        self._sockets = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self.context = None
        if self.tls:
            cert_file, key_file = cert or ca.server_cert(LOOPBACK_NAMES + list(names))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert_file, key_file)
            mode = "required" if require_client_cert else client_cert
            if mode:
                ctx.verify_mode = ssl.CERT_REQUIRED if mode == "required" else ssl.CERT_OPTIONAL
                ctx.load_verify_locations(cafile=ca.ca_file)
            self.context = ctx
        family = socket.AF_INET6 if ":" in bind else socket.AF_INET
        server_class = type("_Server", (_TCPServer,), {"address_family": family})
        self._server = server_class((bind, 0), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]

    # Routes
    def route(self, path, handler, prefix=False):
        if isinstance(handler, list):
            handler = _Sequence(handler)
        if prefix:
            self.prefix_routes.append((path, handler))
            self.prefix_routes.sort(key=lambda p: -len(p[0]))
        else:
            self.routes[path] = handler
        return self

    def _reply_for(self, req):
        handler = self.routes.get(req.route_path)
        if handler is None:
            for p, h in self.prefix_routes:
                if req.route_path.startswith(p):
                    handler = h
                    req.route_prefix = p
                    break
        if handler is None:
            return Reply(404, b"404 page not found\n")
        return handler(req) if callable(handler) else handler

    # Life cycle
    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._server.shutdown()
        with self._lock:
            socks = list(self._sockets)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass
        self._server.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _register(self, sock, counted=True):
        with self._lock:
            if counted:
                self.connections += 1
                self.open_connections += 1
                self.peak_connections = max(self.peak_connections, self.open_connections)
            self._sockets.append(sock)
            return self.connections

    def _unregister(self):
        with self._lock:
            self.open_connections -= 1

    # Addresses
    @property
    def scheme(self):
        return "https" if self.tls else "http"

    def url(self, path="/", host=None, scheme=None):
        host = host or self.bind
        if ":" in host:
            host = "[%s]" % host
        return "%s://%s:%d%s" % (scheme or self.scheme, host, self.port, path)

    def reset(self):
        """Forgets requests, certificates seen, handshake errors and the connection count."""
        with self._lock:
            self.requests.clear()
            self.client_certs.clear()
            self.handshake_errors.clear()
            self.connections = 0
            self.peak_connections = self.open_connections

    def paths(self):
        """The paths requested so far, in order."""
        with self._lock:
            return [r.path for r in self.requests]


class _Sequence:
    def __init__(self, replies):
        self.replies = list(replies)
        self.lock = threading.Lock()

    def __call__(self, req):
        with self.lock:
            r = self.replies.pop(0) if len(self.replies) > 1 else self.replies[0]
        return r(req) if callable(r) else r


def hosts_prefix(folder, names, address="127.0.0.1"):
    """argv prefix: run a command in a private mount namespace whose /etc/hosts
    maps names to address (root only; the host's own file is not touched)."""
    path = os.path.join(str(folder), "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
        for n in names:
            f.write("%s %s\n" % (address, n))
    script = 'mount --bind "$0" /etc/hosts && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, path]


if __name__ == "__main__":
    import tempfile
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    tmp = tempfile.mkdtemp()
    ca = TestCA(tmp)
    with Server(ca).route("/", serve_dir(folder), prefix=True) as s:
        print("serving %s at %s (CA %s)" % (folder, s.url("/"), ca.ca_file), flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
