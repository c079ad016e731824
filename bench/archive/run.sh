#!/usr/bin/env bash
# Paired runs of the archive benchmark against the Go archive/zip peer on the
# two trees of the benchmark data (the cache folders under dnf/, the PCH-
# folders under work/). Prints the median rate of each, the median of the
# per-pair speed-up, the peak RSS, and whether the single-processor run
# gives the same bytes as the parallel one.
#
#   bench/archive/run.sh BENCH_BIN GOZIP DATA_DIR [ROUNDS]
#
# BENCH_BIN: build/.../bench/archive/vlkr-archive-bench (a Release build);
# GOZIP: the peer from the shared peers; DATA_DIR: made by make-dataset.sh.
set -euo pipefail
BENCH=$(realpath "$1") GOZIP=$(realpath "$2") DATA=$3 ROUNDS=${4:-5}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
cd "$DATA"

seconds() {  # seconds and peak RSS (KiB) of one command
  /usr/bin/time -f '%e %M' -o "$OUT/time" "$@" >/dev/null 2>&1
  cat "$OUT/time"
}

for tree in dnf work; do
  if [ $tree = dnf ]; then dirs=$(ls -d dnf/*/ | sed 's:/$::'); else dirs=$(ls -d work/PCH-*); fi
  # shellcheck disable=SC2086
  mb=$(du -sbL $dirs | awk '{s += $1} END {printf "%.1f", s / 1e6}')
  : >"$OUT/pairs"
  for r in $(seq "$ROUNDS"); do
    # Alternate which program runs first so neither always meets a warm cache.
    if [ $((r % 2)) = 1 ]; then
      o=$(seconds "$BENCH" "$OUT/ours.zip" $tree $dirs); g=$(seconds "$GOZIP" "$OUT/go.zip" $dirs)
    else
      g=$(seconds "$GOZIP" "$OUT/go.zip" $dirs); o=$(seconds "$BENCH" "$OUT/ours.zip" $tree $dirs)
    fi
    echo "$o $g" >>"$OUT/pairs"
  done
  python3 - "$tree" "$mb" "$OUT/pairs" <<'PY'
import statistics, sys
tree, mb, rows = sys.argv[1], float(sys.argv[2]), [list(map(float, l.split())) for l in open(sys.argv[3])]
ours = [mb / r[0] for r in rows]; go = [mb / r[2] for r in rows]
print(f"{tree}: {mb:.0f} MB, {len(rows)} pairs | ours median {statistics.median(ours):.1f} MB/s "
      f"(min {min(ours):.1f}, max {max(ours):.1f}) | go median {statistics.median(go):.1f} MB/s | "
      f"median pair speed-up {statistics.median(o / g for o, g in zip(ours, go)):.2f}x | "
      f"peak RSS ours {max(r[1] for r in rows) / 1024:.1f} MiB, go {max(r[3] for r in rows) / 1024:.1f} MiB")
PY
  taskset -c 0 "$BENCH" "$OUT/one.zip" $tree $dirs 2>/dev/null
  if cmp -s "$OUT/one.zip" "$OUT/ours.zip"; then echo "$tree: same bytes on one processor"; else echo "$tree: BYTES DIFFER on one processor"; fi
done
