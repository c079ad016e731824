#!/usr/bin/env bash
# Catalogue benchmark: loading and filtering the generated 100,000-patch
# catalogue through the real program (menu choice 2, the path, then "n" at the
# confirmation) against Go's encoding/json peer doing the same (unmarshal into
# structs, keep the UNIX_RED_HAT patches). Paired runs, alternating order;
# prints per-run wall time and peak RSS, then the medians and the ratios.
#
#   bench/catalogue/run.sh [BINARY] [RUNS]
#
# BINARY defaults to build/bench/velkaris-rhel-airgap (a Release build:
#   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench).
# Needs the data set (bash ../shared/bench/make-dataset.sh DATA json) in
# ${BENCH_DATA:-/tmp/vlkr-bench-data} and the Go peer built by
# ../shared/bench/build-peers.sh into ${BENCH_BIN:-/tmp/vlkr-bench-bin}.
# Targets: at least 3x Go's speed; peak memory under 2.5x the file size.
#
#   bench/catalogue/run.sh --shapes [BINARY]
#
# measures instead the peak RSS of the same run (no peer, no data set) on
# generated catalogues of degenerate shapes, about 20 MiB each: millions of
# empty or null file entries in one patch (kept, or of another platform),
# hundreds of thousands of minimal patches, one generic value holding
# millions of small numbers, and the paginated layout. Target: peak under
# about 16x the file size whatever the shape.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = "--shapes" ]; then
  BIN=$(realpath "${2:-$ROOT/build/bench/velkaris-rhel-airgap}")
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
  /usr/bin/python3 - "$WORK" <<'PY'
import os, sys
work = sys.argv[1]
n = 20 << 20  # bytes of repeated entries per catalogue
def patch(platform, files):
    return '{"name":"PCH-1","platform":"%s","downloadFileDetails":[%s]}' % (platform, files)
def repeat(item):
    return ",".join([item] * (n // (len(item) + 1)))
shapes = {
    "files-empty-kept": '{"objectList":[%s]}' % patch("UNIX_RED_HAT", repeat("{}")),
    "files-empty-other": '{"objectList":[%s]}' % patch("WINDOWS", repeat("{}")),
    "files-null-kept": '{"objectList":[%s]}' % patch("UNIX_RED_HAT", repeat("null")),
    "patches-min-kept": '{"objectList":[%s]}' % repeat('{"platform":"UNIX_RED_HAT"}'),
    "patches-empty": '{"objectList":[%s]}' % repeat("{}"),
    "generic-numbers": '{"objectList":[{"platform":"UNIX_RED_HAT","downloadSize":[%s]}]}' % repeat("0"),
    "paginated-files": '{"pageSize":1,"1":{"objectList":[%s]}}' % patch("UNIX_RED_HAT", repeat("{}")),
}
for name, text in shapes.items():
    with open(os.path.join(work, name + ".json"), "w") as f:
        f.write(text)
PY
  for cat in "$WORK"/*.json; do
    printf '2\n%s\nn\n' "$cat" >"$WORK/answers"
    (cd "$WORK" && /usr/bin/time -f "%M %e" -o "$WORK/t" "$BIN" <"$WORK/answers" >"$WORK/out" 2>&1) || true
    read -r kib wall < <(tail -n 1 "$WORK/t")  # after any "exited with non-zero status"
    size=$(stat -c %s "$cat")
    /usr/bin/python3 -c 'import sys; n, k, s, w = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print("%-20s %6.1f MiB file  peak %7.1f MiB = %5.1fx  %s s" % (n, s / 2**20, k / 1024, k * 1024 / s, w))' \
      "$(basename "$cat" .json)" "$kib" "$size" "$wall"
  done
  exit 0
fi
BIN=$(realpath "${1:-$ROOT/build/bench/velkaris-rhel-airgap}")
RUNS=${2:-11}
DATA=${BENCH_DATA:-/tmp/vlkr-bench-data}
PEER=${BENCH_BIN:-/tmp/vlkr-bench-bin}/gojson
CAT=$DATA/json/catalogue.json
for f in "$BIN" "$PEER" "$CAT"; do [ -e "$f" ] || { echo "missing: $f" >&2; exit 1; }; done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
measure() {  # prints "wall-seconds kilobytes cpu-seconds" of one run of "$@" (stdin from $IN)
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/t" "$@" <"$IN" >"$WORK/out" 2>/dev/null
  cat "$WORK/t"
}
printf '2\n%s\nn\n' "$CAT" >"$WORK/answers"

# One warm-up of each, so the file is in the page cache for both.
IN=$WORK/answers; (cd "$WORK" && measure "$BIN" >/dev/null)
grep -q "Download cancelled." "$WORK/out" || { echo "program did not reach the confirmation" >&2; exit 1; }
IN=/dev/null; measure "$PEER" catalogue "$CAT" >/dev/null

: >"$WORK/ours"; : >"$WORK/go"
for i in $(seq "$RUNS"); do
  if [ $((i % 2)) -eq 1 ]; then
    IN=$WORK/answers; (cd "$WORK" && measure "$BIN") >>"$WORK/ours"
    IN=/dev/null; measure "$PEER" catalogue "$CAT" >>"$WORK/go"
  else
    IN=/dev/null; measure "$PEER" catalogue "$CAT" >>"$WORK/go"
    IN=$WORK/answers; (cd "$WORK" && measure "$BIN") >>"$WORK/ours"
  fi
done
SIZE=$(stat -c %s "$CAT")
/usr/bin/python3 - "$WORK/ours" "$WORK/go" "$SIZE" <<'PY'
import statistics, sys
def runs(path):  # (wall, KiB, user + system CPU)
    return [(w, k, u + s) for w, k, u, s in (map(float, l.split()) for l in open(path))]
ours, go = runs(sys.argv[1]), runs(sys.argv[2])
size = int(sys.argv[3])
for i, (a, b) in enumerate(zip(ours, go), 1):
    print("run %2d  ours %.3f s (cpu %.2f) %6.1f MiB   go %.3f s (cpu %.2f) %6.1f MiB   speed-up %.2fx"
          % (i, a[0], a[2], a[1] / 1024, b[0], b[2], b[1] / 1024, b[0] / a[0] if a[0] else float("inf")))
mo, mg = statistics.median(x[0] for x in ours), statistics.median(x[0] for x in go)
ratio = statistics.median(b[0] / a[0] for a, b in zip(ours, go) if a[0])
rss = max(x[1] for x in ours) * 1024
print("median wall: ours %.3f s, go %.3f s; median paired speed-up %.2fx (target >= 3x)" % (mo, mg, ratio))
cpu = statistics.median(b[2] / a[2] for a, b in zip(ours, go) if a[2])
print("median CPU (user+sys): ours %.3f s, go %.3f s; paired ratio %.2fx (less sensitive to a busy machine)"
      % (statistics.median(x[2] for x in ours), statistics.median(x[2] for x in go), cpu))
print("peak RSS: ours %.1f MiB = %.2fx the %.1f MiB file (target < 2.5x); go %.1f MiB"
      % (rss / 2**20, rss / size, size / 2**20, max(x[1] for x in go) / 1024))
PY
