#!/usr/bin/env bash
# Compares the indenter and the catalogue pass with the Go peer, process
# against process, on the generated data set:
#   bash bench/json_indent/run.sh BENCH_BINARY [DATA_DIR] [PEER_BIN_DIR]
# BENCH_BINARY is json_indent_bench from a Release build with -DVLKR_BENCH=ON;
# DATA_DIR holds json/ from make-dataset.sh (default /tmp/vlkr-bench-data);
# PEER_BIN_DIR holds gojson from build-peers.sh (default /tmp/vlkr-bench-bin).
# Prints the best of 5 runs: MB/s of input by wall time and by CPU time (user +
# system, steadier on a shared machine), and peak resident memory.
set -euo pipefail
BENCH=${1:?json_indent_bench binary}
DATA=${2:-/tmp/vlkr-bench-data}/json
PEER=${3:-/tmp/vlkr-bench-bin}/gojson
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
exec /usr/bin/python3 - "$BENCH" "$PEER" "$DATA" "$OUT" <<'PY'
import os, sys, time
bench, peer, data, out = sys.argv[1:]

def best(argv, runs=5):
    wall, cpu, rss = None, None, 0
    for _ in range(runs):
        t = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            fd = os.open(os.devnull, os.O_WRONLY)
            os.dup2(fd, 1)
            os.execv(argv[0], argv)
        _, status, ru = os.wait4(pid, 0)
        dt = time.perf_counter() - t
        if status != 0:
            sys.exit(f"{argv} failed")
        wall = dt if wall is None else min(wall, dt)
        c = ru.ru_utime + ru.ru_stime
        cpu = c if cpu is None else min(cpu, c)
        rss = max(rss, ru.ru_maxrss * 1024)
    return wall, cpu, rss

repos = os.path.join(data, "repos.json")
cat = os.path.join(data, "catalogue.json")
rows = [
    ("indent repos.json", os.path.getsize(repos),
     [bench, "indent", repos, os.path.join(out, "a.json")],
     [peer, "repos", repos, os.path.join(out, "b.json")]),
    ("catalogue pass", os.path.getsize(cat), [bench, "catalogue", cat], [peer, "catalogue", cat]),
]
MB = 1e6
for name, size, ours, theirs in rows:
    (tw, tc, tr), (pw, pc, pr) = best(ours), best(theirs)
    print(f"{name} ({size / MB:.1f} MB):\n"
          f"  ours: {size / tw / MB:.0f} MB/s wall, {size / tc / MB:.0f} MB/s CPU, peak {tr / 2**20:.1f} MiB\n"
          f"  Go:   {size / pw / MB:.0f} MB/s wall, {size / pc / MB:.0f} MB/s CPU, peak {pr / 2**20:.1f} MiB\n"
          f"  speed-up {pw / tw:.2f}x wall, {pc / tc:.2f}x CPU; "
          f"memory limit 3x raw + 16 MiB = {(3 * size + 16 * 2**20) / 2**20:.1f} MiB")
PY
