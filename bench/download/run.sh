#!/usr/bin/env bash
# Download benchmark: the real program (menu choice 2, a catalogue, "y")
# fetching from nginx over HTTPS on loopback, against `curl -o` followed by
# `md5sum` on the same files. Two sets: one 1 GiB file, and 200 files of
# 1 MB (one curl process for all 200, so both sides keep one connection).
# Paired runs, alternating order; prints each run, the medians of time and
# throughput, the median paired ratio, and the program's peak RSS.
#
#   bench/download/run.sh [BINARY] [RUNS]      (SETS="small" for one set)
#
# BINARY defaults to build/bench/velkaris-rhel-airgap (a Release build).
# Needs nginx (nginx-light), curl, /usr/bin/python3 with trustme, and the data
# set from `bash ../shared/bench/make-dataset.sh DATA http` in
# ${BENCH_DATA:-/tmp/vlkr-bench-data}. Everything else lives in a temporary
# folder that is removed at the end; nginx listens on 127.0.0.1 only.
# Targets: throughput at least 0.9x curl + md5sum; peak RSS under 24 MiB (run
# with VELKARIS_DOWNLOADS=16 in the environment for the most transfers at once).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/bench/velkaris-rhel-airgap}")
RUNS=${2:-5}
DATA=${BENCH_DATA:-/tmp/vlkr-bench-data}
WWW=$DATA/www
[ -x "$BIN" ] || { echo "missing: $BIN" >&2; exit 1; }
[ -f "$WWW/big.bin" ] && [ -f "$WWW/small/f199.bin" ] || { echo "missing data in $WWW" >&2; exit 1; }

WORK=$(mktemp -d)
NGINX_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$ROOT/bench/download/nginx.sh"
bench_tls "$WORK"
bench_nginx "$WORK" "$WWW" ""
PORT=$NGINX_PORT
URL=https://127.0.0.1:$PORT

# Catalogues. The patch names do not begin with "PCH-", so the archive step
# that follows the downloads finds nothing to pack: only the downloads are timed.
/usr/bin/python3 - "$WORK" "$URL" <<'PY'
import json, sys
work, url = sys.argv[1], sys.argv[2]
def cat(name, files):
    with open("%s/%s.json" % (work, name), "w") as f:
        json.dump({"objectList": [{"name": "BENCH-" + name, "title": name, "platform": "UNIX_RED_HAT",
                                   "arch": "x86_64", "downloadFileDetails": files}]}, f)
cat("big", [{"langCode": 0, "fileName": "big.bin", "url": url + "/big.bin"}])
cat("small", [{"langCode": 0, "fileName": "f%03d.bin" % i, "url": url + "/small/f%03d.bin" % i}
              for i in range(200)])
args = []
for i in range(200):
    args += ["-o", "f%03d.bin" % i, url + "/small/f%03d.bin" % i]
open(work + "/curl-small.args", "w").write("\n".join(args) + "\n")
PY

run_ours() {  # $1 set name; prints "seconds kilobytes"
  rm -rf "$WORK/ours" && mkdir "$WORK/ours"
  printf '2\n%s\ny\n' "$WORK/$1.json" >"$WORK/answers"
  (cd "$WORK/ours" && SSL_CERT_FILE=$WORK/ca.pem /usr/bin/time -f "%e %M" -o "$WORK/t" \
     "$BIN" <"$WORK/answers" >"$WORK/ours.log")
  local want=1; [ "$1" = small ] && want=200
  grep -q "Download complete. $want/$want files" "$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
  cat "$WORK/t"
}
run_curl() {  # $1 set name; prints "seconds kilobytes"
  rm -rf "$WORK/peer" && mkdir "$WORK/peer"
  if [ "$1" = big ]; then
    (cd "$WORK/peer" && /usr/bin/time -f "%e %M" -o "$WORK/t" sh -c \
       "curl -sS --fail --cacert '$WORK/ca.pem' -o big.bin '$URL/big.bin' && md5sum big.bin >/dev/null")
  else
    (cd "$WORK/peer" && /usr/bin/time -f "%e %M" -o "$WORK/t" sh -c \
       "xargs -d '\n' curl -sS --fail --cacert '$WORK/ca.pem' <'$WORK/curl-small.args' && md5sum f*.bin >/dev/null")
  fi
  cat "$WORK/t"
}

for set in ${SETS:-big small}; do
  bytes=$(du -sb "$WWW/$([ $set = big ] && echo big.bin || echo small)" | cut -f1)
  run_ours $set >/dev/null; run_curl $set >/dev/null  # warm-up: files in the page cache
  : >"$WORK/$set.ours"; : >"$WORK/$set.curl"
  for i in $(seq "$RUNS"); do
    if [ $((i % 2)) -eq 1 ]; then
      run_ours $set >>"$WORK/$set.ours"; run_curl $set >>"$WORK/$set.curl"
    else
      run_curl $set >>"$WORK/$set.curl"; run_ours $set >>"$WORK/$set.ours"
    fi
  done
  rm -rf "$WORK/ours" "$WORK/peer"
  /usr/bin/python3 - "$set" "$bytes" "$WORK/$set.ours" "$WORK/$set.curl" <<'PY'
import statistics, sys
name, size = sys.argv[1], int(sys.argv[2])
ours = [tuple(map(float, l.split())) for l in open(sys.argv[3])]
peer = [tuple(map(float, l.split())) for l in open(sys.argv[4])]
mb = size / 2**20
for i, (a, b) in enumerate(zip(ours, peer), 1):
    print("%-5s run %d  ours %6.2f s %7.1f MiB/s  rss %5.1f MiB   curl+md5sum %6.2f s %7.1f MiB/s"
          % (name, i, a[0], mb / a[0], a[1] / 1024, b[0], mb / b[0]))
mo, mp = statistics.median(a[0] for a in ours), statistics.median(b[0] for b in peer)
ratio = statistics.median(b[0] / a[0] for a, b in zip(ours, peer))
print("%-5s median: ours %.2f s (%.1f MiB/s), curl+md5sum %.2f s (%.1f MiB/s); "
      "paired throughput ratio %.2fx (target >= 0.9x); peak RSS %.1f MiB (target < 24 MiB)"
      % (name, mo, mb / mo, mp, mb / mp, ratio, max(a[1] for a in ours) / 1024))
PY
done
