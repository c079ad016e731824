#!/usr/bin/env bash
# Paired runs of the archive benchmark against its peers on three trees of the
# benchmark data:
#   cache:    the cache folders under dnf/ (mostly compressed metadata)
#   patch:    the PCH- folders under work/ (RPM-like files)
#   compress: the comps XML and .solv files of dnf/ only (all compressible)
# Peers, run in the same rounds in rotating order: Go's archive/zip, the I/O
# ceiling `tar cf x.tar DIRS && sync x.tar` (the same bytes read, written and
# flushed), and optionally an earlier build of the benchmark (BEFORE=path).
# Prints per program the median time and its range (wall clock, and CPU time,
# which suffers less from other load on the machine); per peer the median of
# the per-round ratio peer/ours; peak RSS; whether `taskset -c 0` gives the
# same bytes; and the size of our compressed data against single-stream zlib
# level 5 of the same files (and against BEFORE's archive).
#
#   bench/archive/run.sh BENCH_BIN GOZIP DATA_DIR [ROUNDS]
#   TREES="patch" bench/archive/run.sh ...   (a subset of the trees)
#
# BENCH_BIN: build/.../bench/archive/vlkr-archive-bench (a Release build);
# GOZIP: the peer from the shared peers; DATA_DIR: made by make-dataset.sh.
# The machine is shared: read medians and ranges, never a single run.
set -euo pipefail
BENCH=$(realpath "$1") GOZIP=$(realpath "$2") DATA=$(realpath "$3") ROUNDS=${4:-5}
BEFORE=${BEFORE:+$(realpath "$BEFORE")}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# The compressible-only tree, linked (or copied) from the cache tree.
mkdir -p "$OUT/tree/compress"
shopt -s nullglob  # a tree without one of these kinds of file
for f in "$DATA"/dnf/*/repodata/*comps*.xml "$DATA"/dnf/*.solv "$DATA"/dnf/*.solvx; do
  ln "$f" "$OUT/tree/compress/" 2>/dev/null || cp "$f" "$OUT/tree/compress/"
done

run() {  # NAME CMD...: one timed run; appends "NAME seconds rss_kib cpu_seconds"
  local name=$1
  shift
  /usr/bin/time -f "$name %e %M %U+%S" -a -o "$OUT/round" "$@" >/dev/null 2>&1
}

for tree in ${TREES:-cache patch compress}; do
  case $tree in
    cache) base=$DATA; dirs=$(cd "$DATA" && ls -d dnf/*/ | sed 's:/$::' | tr '\n' ' ') ;;
    patch) base=$DATA/work; dirs=$(cd "$DATA/work" && ls -d PCH-* | tr '\n' ' ') ;;
    compress) base=$OUT/tree; dirs=compress ;;
  esac
  cd "$base"
  # shellcheck disable=SC2086
  mb=$(du -sbL $dirs | awk '{s += $1} END {printf "%.1f", s / 1e6}')
  progs=(ours go tar)
  [ -n "$BEFORE" ] && progs+=(before)
  : >"$OUT/rows"
  for r in $(seq "$ROUNDS"); do
    : >"$OUT/round"
    # Rotate the order, reversed every other round, so that no program always
    # meets a warm or cold cache or always follows the same one.
    n=${#progs[@]}
    for k in $(seq 0 $((n - 1))); do
      if [ $((r % 2)) = 1 ]; then p=${progs[$(((k + r) % n))]}; else p=${progs[$(((n - 1 - k + r) % n))]}; fi
      # shellcheck disable=SC2086
      case $p in
        ours) run ours "$BENCH" "$OUT/ours.zip" . $dirs ;;
        go) run go "$GOZIP" "$OUT/go.zip" $dirs ;;
        tar) run tar sh -c "tar cf '$OUT/x.tar' $dirs && sync '$OUT/x.tar'" ;;
        before) run before "$BEFORE" "$OUT/before.zip" . $dirs ;;
      esac
    done
    # Flushing our archive too, outside the timed run: what the ceiling pays on top.
    /usr/bin/time -f "sync %e 0 %U+%S" -a -o "$OUT/round" sync "$OUT/ours.zip"
    echo "$r $(tr '\n' ' ' <"$OUT/round")" >>"$OUT/rows"
    rm -f "$OUT/x.tar"
  done
  taskset -c 0 "$BENCH" "$OUT/one.zip" . $dirs 2>/dev/null
  same=$(cmp -s "$OUT/one.zip" "$OUT/ours.zip" && echo same || echo DIFFERENT)
  /usr/bin/python3 - "$tree" "$mb" "$OUT/rows" "$same" "$OUT" "$base" $dirs <<'PY'
import os, statistics, sys, zipfile, zlib
tree, mb, rows, same, out, base, dirs = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7:]
runs = {}
for line in open(rows):
    f = line.split()[1:]
    for i in range(0, len(f), 4):
        runs.setdefault(f[i], []).append((float(f[i + 1]), int(f[i + 2]), sum(map(float, f[i + 3].split("+")))))
def med(v): return statistics.median(v)
t = {k: [r[0] for r in v] for k, v in runs.items()}
cpu = {k: [r[2] for r in v] for k, v in runs.items()}
print(f"{tree}: {mb:.0f} MB, {len(t['ours'])} rounds")
for k in ("ours", "go", "tar", "before"):
    if k in t:
        print(f"  {k:7s} median {med(t[k]):.2f} s (range {min(t[k]):.2f}-{max(t[k]):.2f}) "
              f"{mb / med(t[k]):.0f} MB/s, CPU median {med(cpu[k]):.2f} s "
              f"(range {min(cpu[k]):.2f}-{max(cpu[k]):.2f}), peak RSS {max(r[1] for r in runs[k]) / 1024:.1f} MiB")
for k in ("go", "before"):
    if k in t:
        ratios = [p / o for p, o in zip(t[k], t["ours"])]
        print(f"  {k}/ours per round: median {med(ratios):.2f}x (range {min(ratios):.2f}-{max(ratios):.2f})")
flushed = [o + s for o, s in zip(t["ours"], t["sync"])]
ratios = [o / c for o, c in zip(flushed, t["tar"])]
print(f"  (ours + sync of the archive)/(tar + sync) per round: median {med(ratios):.2f}x "
      f"(range {min(ratios):.2f}-{max(ratios):.2f})")
print(f"  taskset -c 0: {same} bytes")
# Our compressed data against single-stream zlib level 5 of each file.
ours = zipfile.ZipFile(os.path.join(out, "ours.zip"))
compressed = sum(i.compress_size for i in ours.infolist() if not i.is_dir())
single = 0
for d in dirs:
    for root, _, files in os.walk(os.path.join(base, d)):
        for name in files:
            c = zlib.compressobj(5, zlib.DEFLATED, -15)
            n = 0
            with open(os.path.join(root, name), "rb") as f:
                while chunk := f.read(1 << 20):
                    n += len(c.compress(chunk))
            single += n + len(c.flush())
print(f"  compressed data {compressed} bytes, single-stream zlib -5 {single} bytes: "
      f"{100.0 * (compressed - single) / single:+.3f}%")
before = os.path.join(out, "before.zip")
if os.path.exists(before):
    a, b = os.path.getsize(os.path.join(out, "ours.zip")), os.path.getsize(before)
    print(f"  archive {a} bytes, before {b} bytes: {100.0 * (a - b) / b:+.3f}%")
PY
  rm -f "$OUT"/*.zip
done
