#!/usr/bin/env bash
# The cost of the status line: the same binaries with standard output on a
# pseudo-terminal and on a pipe, in interleaved runs (at_terminal.py).
#
#   bench/terminal/run.sh BINARY ARCHIVE_BENCH DATA_DIR [RUNS]
#
# BINARY: a Release build of the program; ARCHIVE_BENCH: vlkr-archive-bench of
# the same build; DATA_DIR: made by make-dataset.sh with the archive and http
# parts. Downloads run through bench/download/run.sh (so its needs apply),
# archives through the archive benchmark on the dnf/ and work/ trees. Prints
# the medians of wall time and of the program's CPU time each way, and what
# the terminal adds to each. Target: within 2% of the pipe figures. On a busy
# machine the CPU time is the figure to trust; with VLKR_AT_TERMINAL_CALLGRIND=1
# (see at_terminal.py; use a small data set and few runs) the instructions run.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$(realpath "$1") ARCH=$(realpath "$2") DATA=$(realpath "$3") RUNS=${4:-9}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
export VLKR_AT_TERMINAL_MODE=alternate

summary() {  # $1 label, $2 file of "mode wall cpu" lines
  /usr/bin/python3 - "$@" <<'PY'
import statistics, sys
import os
label, path = sys.argv[1:]
cost = "instr" if os.environ.get("VLKR_AT_TERMINAL_CALLGRIND") == "1" else "cpu"
runs = {"pty": [], "pipe": []}
for line in open(path):
    mode, wall, cpu = line.split()[:3]
    runs[mode].append((float(wall), float(cpu)))
med = {m: [statistics.median(r[i] for r in runs[m]) for i in (0, 1)] for m in runs}
print("%-14s wall: terminal %7.3f s, pipe %7.3f s (%+.1f%%) | %s: terminal %.6g, "
      "pipe %.6g (%+.3f%%) | %d+%d runs"
      % (label, med["pty"][0], med["pipe"][0], 100 * (med["pty"][0] / med["pipe"][0] - 1), cost,
         med["pty"][1], med["pipe"][1], 100 * (med["pty"][1] / med["pipe"][1] - 1),
         len(runs["pty"]), len(runs["pipe"])))
PY
}

# Downloads: every run of ours in bench/download/run.sh goes through the wrapper;
# the first run of each set warms the page cache and is left out.
VLKR_AT_TERMINAL_BINARY=$BIN VLKR_AT_TERMINAL_LOG=$OUT/download.log BENCH_DATA=$DATA \
  bash "$HERE/../download/run.sh" "$HERE/at_terminal.py" "$RUNS" >"$OUT/download.out"
for set in 1 200; do
  awk -v s=$set '$4 == s { if (seen++) print $1, $2, $3 }' "$OUT/download.log" >"$OUT/d$set"
  summary "download x$set" "$OUT/d$set"
done

# Archives: the archive benchmark packs each tree; its first run warms the cache.
cd "$DATA"
for tree in dnf work; do
  if [ $tree = dnf ]; then dirs=$(ls -d dnf/*/ | sed 's:/$::'); else dirs=$(ls -d work/PCH-*); fi
  rm -f "$OUT/archive.log"
  for _ in $(seq $((RUNS * 2 + 1))); do
    # shellcheck disable=SC2086
    VLKR_AT_TERMINAL_BINARY=$ARCH VLKR_AT_TERMINAL_LOG=$OUT/archive.log \
      "$HERE/at_terminal.py" "$OUT/a.zip" $tree $dirs >/dev/null 2>&1
  done
  tail -n +2 "$OUT/archive.log" >"$OUT/a$tree"
  summary "archive $tree" "$OUT/a$tree"
done
