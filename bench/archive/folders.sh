#!/usr/bin/env bash
# Job 2's archive stage through the real binary on many small patch folders:
# listing, packing and removing them once the archive is whole. The catalogue
# holds one patch without files, so the download step does nothing. Each
# round plants the folders afresh (not timed) and times one whole run.
#
#   bench/archive/folders.sh BINARY [FOLDERS] [ROUNDS]
#
# FOLDERS defaults to 20000, ROUNDS to 5. LIMIT sets the runs' open-file
# limit (soft and hard, default 1024). BEFORE=path runs an earlier build in
# the same rounds, in alternating order, under BEFORE_LIMIT (default FOLDERS
# + 1024: a build that holds every folder open needs that many). WORK names
# the folder to plant in (default a temporary folder under TMPDIR). TREE=dir
# copies the PCH- folders of dir (the benchmark data's work/, say) instead of
# planting FOLDERS small ones; FOLDERS is then their number.
# The machine may be shared: read medians and ranges, never a single run.
set -euo pipefail
BIN=$(realpath "$1") FOLDERS=${2:-20000} ROUNDS=${3:-5}
BEFORE=${BEFORE:+$(realpath "$BEFORE")}
[ -z "${TREE:-}" ] || FOLDERS=$(find "$TREE" -mindepth 1 -maxdepth 1 -name 'PCH-*' -type d | wc -l)
LIMIT=${LIMIT:-1024} BEFORE_LIMIT=${BEFORE_LIMIT:-$((FOLDERS + 1024))}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
WORK=${WORK:-$OUT/work}
printf '{"objectList":[{"id":1,"name":"PCH-none","platform":"UNIX_RED_HAT",%s' \
  '"downloadFileDetails":[]}],"totalCount":1}' >"$OUT/catalogue.json"
printf '2\n%s\ny\n' "$OUT/catalogue.json" >"$OUT/answers"

plant() {
  rm -rf "$WORK" && mkdir -p "$WORK"
  if [ -n "${TREE:-}" ]; then
    cp -a "$TREE"/PCH-* "$WORK"/ && sync
    return
  fi
  /usr/bin/python3 - "$WORK" "$FOLDERS" <<'PY'
import os, sys
work, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(work, "PCH-%05d" % i, "0")
    os.makedirs(d)
    with open(os.path.join(d, "a.rpm"), "wb") as f:
        f.write(b"%d" % i * 100)
PY
  sync
}

run() {  # NAME BINARY LIMIT: one timed run; appends "NAME seconds rss_kib status"
  plant
  (cd "$WORK" && /usr/bin/time -f "$1 %e %M" -a -o "$OUT/times" \
    sh -c 'ulimit -n "$1" && exec "$2"' sh "$3" "$2" <"$OUT/answers" >"$OUT/out" 2>&1) || true
  if ! grep -q "^\[OK\] Patch archive created: .* ($FOLDERS directories compressed)" "$OUT/out" ||
    [ -n "$(find "$WORK" -maxdepth 1 -name 'PCH-*' -print -quit)" ]; then
    echo "$1: the run did not pack and remove every folder:" >&2
    tail -n 5 "$OUT/out" >&2
    exit 1
  fi
}

: >"$OUT/times"
for r in $(seq "$ROUNDS"); do
  if [ -n "$BEFORE" ] && [ $((r % 2)) = 0 ]; then
    run before "$BEFORE" "$BEFORE_LIMIT"
    run ours "$BIN" "$LIMIT"
  else
    run ours "$BIN" "$LIMIT"
    [ -z "$BEFORE" ] || run before "$BEFORE" "$BEFORE_LIMIT"
  fi
done
/usr/bin/python3 - "$OUT/times" "$FOLDERS" "$LIMIT" "$BEFORE_LIMIT" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, secs, rss = line.split()[:3]
    runs.setdefault(name, []).append((float(secs), int(rss)))
print("%s patch folders, %d rounds" % (sys.argv[2], len(runs["ours"])))
for name, limit in (("ours", sys.argv[3]), ("before", sys.argv[4])):
    if name in runs:
        t = [r[0] for r in runs[name]]
        print("  %-7s median %.2f s (range %.2f-%.2f), peak RSS %.1f MiB, open-file limit %s"
              % (name, statistics.median(t), min(t), max(t),
                 max(r[1] for r in runs[name]) / 1024, limit))
if "before" in runs:
    ratios = [b[0] / o[0] for b, o in zip(runs["before"], runs["ours"])]
    print("  before/ours per round: median %.2fx (range %.2f-%.2f)"
          % (statistics.median(ratios), min(ratios), max(ratios)))
PY
