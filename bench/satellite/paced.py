#!/usr/bin/python3
"""Repository listing against a Satellite that takes its time: every page
costs the server SERVICE_MS before it answers (a large Satellite builds each
repositories page slowly), optionally behind the download benchmark's relay
that adds a 50 ms round trip. Each round runs, in alternating order:
  - ours, pages at once as by default (4);
  - ours, one page at a time (VELKARIS_SATELLITE_REQUESTS=1);
  - curl fetching the same addresses one after another over one connection;
  - curl --parallel --parallel-max 4 on the same addresses.
With SERVICE_MS 0 and no relay it is the plain loopback case.

  bash ../shared/bench/make-dataset.sh /tmp/vlkr-bench-data json
  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVLKR_BENCH=ON
  cmake --build build/bench --target satellite_fetch_bench
  /usr/bin/python3 bench/satellite/paced.py build/bench/bench/satellite/satellite_fetch_bench \
      /tmp/vlkr-bench-data/json/repos.json PAGES SERVICE_MS [relay] [rounds]

Goals, medians of paired rounds: with 200 ms a page and 100 pages or more,
ours / curl --parallel-max 4 <= 1.1 and ours(1) / ours >= 3.5; with 0 ms and
no relay, ours / curl one after another <= 1.2.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import trustme

import run as plain  # the server and helpers of the plain listing benchmark

HERE = os.path.dirname(os.path.abspath(__file__))
RELAY = os.path.join(HERE, "..", "download", "delay_relay.py")


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    bench_bin, data = sys.argv[1], sys.argv[2]
    n_pages, service_ms = int(sys.argv[3]), int(sys.argv[4])
    relay = len(sys.argv) > 5 and sys.argv[5] == "relay"
    rounds = int(sys.argv[6 if relay else 5]) if len(sys.argv) > (6 if relay else 5) else 5
    pages, _, _ = plain.make_pages(data)
    pages = {n: p for n, p in pages.items() if n <= n_pages}
    # Every page reports the listing's total as these pages make it.
    total = 10 * len(pages)
    for n, (body, _) in list(pages.items()):
        body = body.replace(b'"total":', b'"total":%d,"was":' % total, 1)
        pages[n] = (body, plain.gzip.compress(body, 6))

    delay = service_ms / 1000.0

    class Handler(plain.Handler):
        def do_GET(self):
            time.sleep(delay)
            super().do_GET()

    ca = trustme.CA()
    server = plain.Server(pages, plain.tls_context(ca))
    server.RequestHandlerClass = Handler
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    relay_proc = None
    if relay:
        with plain.socket.socket() as probe:  # a free port for the relay
            probe.bind(("127.0.0.1", 0))
            relay_port = probe.getsockname()[1]
        relay_proc = subprocess.Popen(["/usr/bin/python3", RELAY, str(relay_port), str(port), "25"],
                                      stdout=subprocess.PIPE)
        relay_proc.stdout.readline()
        port = relay_port
    base = "https://127.0.0.1:%d" % port

    with tempfile.TemporaryDirectory() as tmp:
        env, cfg = plain.client_setup(tmp, ca, base, pages)
        cmds = {
            "ours": [bench_bin, base, "admin", "secret"],
            "ours1": [bench_bin, base, "admin", "secret", "1"],
            "curl": ["curl", "-q", "-K", cfg],
            "curl4": ["curl", "-q", "--parallel", "--parallel-max", "4", "-K", cfg],
        }
        rows = []
        for i in range(rounds):
            names = list(cmds) if i % 2 == 0 else list(cmds)[::-1]
            row = {name: plain.timed(cmds[name], env)[0] for name in names}
            rows.append(row)
            print("round %d: %s" % (i + 1, "  ".join("%s %.2f s" % (k, row[k]) for k in cmds)))
    server.shutdown()
    if relay_proc:
        relay_proc.kill()

    def med(f):
        return statistics.median(f(r) for r in rows)
    print("%d pages, %d ms a page%s" % (len(pages), service_ms, ", 50 ms round trip" if relay else ""))
    print("median wall: " + ", ".join("%s %.2f s" % (k, med(lambda r, k=k: r[k])) for k in cmds))
    vs_parallel = med(lambda r: r["ours"] / r["curl4"])
    speedup = med(lambda r: r["ours1"] / r["ours"])
    vs_curl = med(lambda r: r["ours"] / r["curl"])
    print("paired medians: ours/curl-parallel-4 %.2f, ours(1)/ours %.2f, ours/curl %.2f"
          % (vs_parallel, speedup, vs_curl))
    if service_ms >= 200 and len(pages) >= 100:
        ok = vs_parallel <= 1.1 and speedup >= 3.5
    elif service_ms == 0 and not relay:
        ok = vs_curl <= 1.2
    else:
        ok = True
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
