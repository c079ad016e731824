#!/usr/bin/python3
"""Repository listing benchmark: our client against curl, side by side.

A local HTTPS server (trustme CA, 127.0.0.1, HTTP/1.1 keep-alive, gzip when
asked) serves the 5,000 repositories of make-dataset.sh's json/repos.json as
500 pages of 10. Each round runs, in alternating order,
  - satellite_fetch_bench (one FetchAllRepositories call), and
  - one curl invocation fetching the same 500 addresses with connection reuse,
and records wall time and the TCP connections each one opened, and our peak
RSS (as the bench program reports it).

  bash ../shared/bench/make-dataset.sh /tmp/vlkr-bench-data json
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVLKR_BENCH=ON
  cmake --build build/bench --target satellite_fetch_bench
  /usr/bin/python3 bench/satellite/run.py build/bench/bench/satellite/satellite_fetch_bench \
      /tmp/vlkr-bench-data/json/repos.json [rounds]

Goals: our median wall time within 1.2x of curl's, no more connections than
pages asked for at once (4 by default), peak memory under 3x the raw element
bytes + 16 MiB. paced.py runs the same listing against a slow server.
"""
import gzip
import http.server
import json
import os
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import trustme

PAGE_SIZE = 10


def make_pages(path):
    with open(path, "rb") as f:
        results = json.load(f)["results"]
    elements = [json.dumps(r, separators=(",", ":")).encode() for r in results]
    pages = {}
    for n in range(1, (len(elements) + PAGE_SIZE - 1) // PAGE_SIZE + 1):
        chunk = elements[(n - 1) * PAGE_SIZE:n * PAGE_SIZE]
        body = (b'{"total":%d,"subtotal":%d,"page":%d,"per_page":%d,"results":[' %
                (len(elements), len(elements), n, PAGE_SIZE) + b",".join(chunk) + b"]}")
        pages[n] = (body, gzip.compress(body, 6))
    return pages, len(elements), sum(len(e) for e in elements)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, pages, context):
        self.pages = pages
        self.connections = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        self.socket = context.wrap_socket(self.socket, server_side=True)

    def get_request(self):
        sock, addr = super().get_request()
        # Head and body go out as separate writes; without this, Nagle and
        # delayed ACKs add ~40 ms to every request and hide the clients.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, addr

    def process_request(self, request, client_address):
        with self.lock:
            self.connections += 1
        super().process_request(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        page = self.server.pages.get(int(query.get("page", ["0"])[0]))
        if page is None:
            body, zipped = b'{"total":0,"results":[]}', None
        else:
            body, zipped = page
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if zipped is not None and "gzip" in self.headers.get("Accept-Encoding", ""):
            body = zipped
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def tls_context(ca):
    """A server context for 127.0.0.1 with a certificate from ca."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    ca.issue_cert("127.0.0.1").configure_cert(context)
    return context


def client_setup(tmp, ca, base, pages):
    """In tmp: the CA file, the clients' environment (proxies dropped, the CA
    trusted) and a curl config asking for every page as our client does."""
    ca_file = os.path.join(tmp, "ca.pem")
    ca.cert_pem.write_to_path(ca_file)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["SSL_CERT_FILE"] = ca_file
    curl_cfg = os.path.join(tmp, "curl.cfg")
    with open(curl_cfg, "w") as f:
        f.write('silent\nshow-error\ncompressed\nhttp1.1\ncacert = "%s"\nuser = "admin:secret"\n'
                'header = "Accept: application/json"\nheader = "Content-Type: application/json"\n'
                % ca_file)
        for n in sorted(pages):
            f.write('url = "%s/katello/api/v2/repositories?per_page=%d&page=%d"\n'
                    'output = "/dev/null"\n' % (base, PAGE_SIZE, n))
    return env, curl_cfg


def timed(cmd, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print("    %s: cpu %.3f s" % (os.path.basename(cmd[0]), cpu))
    if p.returncode != 0:
        sys.exit("%s failed (%d): %s" % (cmd[0], p.returncode, p.stderr.decode(errors="replace")))
    return wall, p.stderr


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    bench_bin, data = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    pages, n_elements, raw_bytes = make_pages(data)

    ca = trustme.CA()
    server = Server(pages, tls_context(ca))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "https://127.0.0.1:%d" % server.server_address[1]

    with tempfile.TemporaryDirectory() as tmp:
        env, curl_cfg = client_setup(tmp, ca, base, pages)
        ours_cmd = [bench_bin, base, "admin", "secret"]
        curl_cmd = ["curl", "-q", "-K", curl_cfg]

        rows = []
        for i in range(rounds):
            result = {}
            order = [("ours", ours_cmd), ("curl", curl_cmd)]
            for name, cmd in (order if i % 2 == 0 else order[::-1]):
                before = server.connections
                wall, err = timed(cmd, env)
                result[name] = [wall, 0, server.connections - before, err]
            count, got_bytes, peak_kib = map(int, result["ours"][3].split())
            result["ours"][1] = peak_kib * 1024
            if (count, got_bytes) != (n_elements, raw_bytes):
                sys.exit("ours returned %d elements / %d bytes, expected %d / %d" %
                         (count, got_bytes, n_elements, raw_bytes))
            rows.append(result)
            print("round %d: ours %.3f s %.1f MiB %d conn | curl %.3f s %d conn" % (
                i + 1, result["ours"][0], result["ours"][1] / 2**20, result["ours"][2],
                result["curl"][0], result["curl"][2]))
    server.shutdown()

    ours = statistics.median(r["ours"][0] for r in rows)
    curl = statistics.median(r["curl"][0] for r in rows)
    ratio = statistics.median(r["ours"][0] / r["curl"][0] for r in rows)
    peak = max(r["ours"][1] for r in rows)
    limit = 3 * raw_bytes + 16 * 2**20
    conns = max(r["ours"][2] for r in rows)
    print("raw elements: %d bytes in %d pages" % (raw_bytes, len(pages)))
    print("median wall: ours %.3f s, curl %.3f s; median paired ratio %.2f (goal <= 1.2)"
          % (ours, curl, ratio))
    print("peak RSS ours: %.1f MiB (limit %.1f MiB); connections per listing: %d (goal <= 4)"
          % (peak / 2**20, limit / 2**20, conns))
    ok = ratio <= 1.2 and peak < limit and conns <= 4
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
