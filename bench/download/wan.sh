#!/usr/bin/env bash
# Download benchmark across a long route: nginx over HTTPS on loopback with
# 8 MB/s per connection (limit_rate), reached through a relay that holds
# every chunk 25 ms each way (a 50 ms round trip). Job 2 (menu choice 2, a
# catalogue, "y") at its default number of transfers and with
# VELKARIS_DOWNLOADS=1, against `curl --parallel --parallel-max 3` and `4`
# followed by `md5sum`, on three sets: 40 x 1 MiB in 8 patches, 200 x 256 KiB
# and 4 x 64 MiB. Paired runs, the order turned each round; prints each run,
# the medians and the median paired time ratio against each peer.
#
#   bench/download/wan.sh [BINARY] [RUNS] [SETS]
#
# BINARY defaults to build/bench/velkaris-rhel-airgap (a Release build); SETS
# is a list of m40 (40 x 1 MiB), k200 (200 x 256 KiB) and g4 (4 x 64 MiB),
# all three by default. Needs nginx (nginx-light), curl 7.66 or later and
# /usr/bin/python3 with trustme; the files are made (seeded random bytes) in
# ${BENCH_DATA:-/tmp/vlkr-bench-data}/wan on first use. Everything listens on
# 127.0.0.1 only. Target: 40 x 1 MiB no slower than curl --parallel-max 4 +
# md5sum (time ratio <= 1.05).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/bench/velkaris-rhel-airgap}")
RUNS=${2:-5}
SETS=${3:-m40 k200 g4}
WWW=${BENCH_DATA:-/tmp/vlkr-bench-data}/wan
[ -x "$BIN" ] || { echo "missing: $BIN" >&2; exit 1; }

/usr/bin/python3 - "$WWW" <<'PY'
import os, random, sys
www = sys.argv[1]
for name, count, size in (("m40", 40, 1 << 20), ("k200", 200, 256 << 10), ("g4", 4, 64 << 20)):
    folder = os.path.join(www, name)
    os.makedirs(folder, exist_ok=True)
    r = random.Random("wan:" + name)
    for i in range(count):
        path = os.path.join(folder, "f%03d.bin" % i)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path + ".part", "wb") as f:
                f.write(r.randbytes(size))
            os.rename(path + ".part", path)
PY

WORK=$(mktemp -d)
NGINX_PID=
RELAY_PID=
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2>/dev/null && wait "$RELAY_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$ROOT/bench/download/nginx.sh"
bench_tls "$WORK"
bench_nginx "$WORK" "$WWW" "limit_rate 8m;"
PORT=$(free_port)
/usr/bin/python3 "$ROOT/bench/download/delay_relay.py" "$PORT" "$NGINX_PORT" 25 >"$WORK/relay.out" &
RELAY_PID=$!
for _ in $(seq 50); do grep -q ready "$WORK/relay.out" 2>/dev/null && break; sleep 0.1; done
URL=https://127.0.0.1:$PORT

# Catalogues and curl argument lists. The patch names do not begin with
# "PCH-", so the archive step finds nothing to pack: only the downloads count.
/usr/bin/python3 - "$WORK" "$URL" "$WWW" $SETS <<'PY'
import json, os, sys
work, url, www, sets = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
for name in sets:
    files = sorted(os.listdir(os.path.join(www, name)))
    patches = [{"name": "WAN-%s-%d" % (name, p), "title": name, "platform": "UNIX_RED_HAT",
                "arch": "x86_64", "downloadFileDetails": []} for p in range(min(8, len(files)))]
    for i, f in enumerate(files):
        patches[i * len(patches) // len(files)]["downloadFileDetails"].append(
            {"langCode": 0, "fileName": f, "url": "%s/%s/%s" % (url, name, f)})
    with open("%s/%s.json" % (work, name), "w") as out:
        json.dump({"objectList": patches}, out)
    with open("%s/%s.args" % (work, name), "w") as out:
        for f in files:
            out.write("-o\n%s\n%s/%s/%s\n" % (f, url, name, f))
PY

run_ours() {  # $1 set, $2 VELKARIS_DOWNLOADS ("" for the default); prints "seconds kilobytes"
  rm -rf "$WORK/run" && mkdir "$WORK/run"
  printf '2\n%s\ny\n' "$WORK/$1.json" >"$WORK/answers"
  (cd "$WORK/run" && env ${2:+VELKARIS_DOWNLOADS=$2} SSL_CERT_FILE="$WORK/ca.pem" \
     /usr/bin/time -f "%e %M" -o "$WORK/t" "$BIN" <"$WORK/answers" >"$WORK/ours.log")
  local want
  want=$(ls "$WWW/$1" | wc -l)
  grep -q "Download complete. $want/$want files" "$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
  cat "$WORK/t"
}
run_curl() {  # $1 set, $2 --parallel-max; prints "seconds kilobytes"
  rm -rf "$WORK/run" && mkdir "$WORK/run"
  (cd "$WORK/run" && /usr/bin/time -f "%e %M" -o "$WORK/t" sh -c \
     "xargs -d '\n' curl -sS --no-progress-meter --fail --parallel --parallel-max $2 --cacert '$WORK/ca.pem' \
        <'$WORK/$1.args' && md5sum f*.bin >/dev/null")
  cat "$WORK/t"
}
contender() {  # $1 set, $2 contender name
  case $2 in
    ours) run_ours "$1" "" ;;
    ours1) run_ours "$1" 1 ;;
    curl3) run_curl "$1" 3 ;;
    curl4) run_curl "$1" 4 ;;
  esac
}

NAMES=(ours curl4 ours1 curl3)
for set in $SETS; do
  for c in "${NAMES[@]}"; do contender "$set" "$c" >/dev/null; : >"$WORK/$set.$c"; done  # warm-up
  for i in $(seq "$RUNS"); do
    for k in 0 1 2 3; do  # each round starts one place further on
      c=${NAMES[$(((i + k) % 4))]}
      contender "$set" "$c" >>"$WORK/$set.$c"
    done
  done
  /usr/bin/python3 - "$set" "$WORK" "${NAMES[@]}" <<'PY'
import statistics, sys
name, work, names = sys.argv[1], sys.argv[2], sys.argv[3:]
runs = {n: [tuple(map(float, l.split())) for l in open("%s/%s.%s" % (work, name, n))] for n in names}
label = {"ours": "ours (default)", "ours1": "ours (DOWNLOADS=1)", "curl3": "curl -Z max 3 + md5sum",
         "curl4": "curl -Z max 4 + md5sum"}
for i in range(len(runs["ours"])):
    print("%-5s run %d  " % (name, i + 1) + "  ".join("%s %.2f s" % (n, runs[n][i][0]) for n in names))
for n in names:
    print("%-5s median %-24s %6.2f s  peak RSS %5.1f MiB" % (
        name, label[n], statistics.median(r[0] for r in runs[n]), max(r[1] for r in runs[n]) / 1024))
for peer in ("curl4", "curl3", "ours1"):
    ratio = statistics.median(a[0] / b[0] for a, b in zip(runs["ours"], runs[peer]))
    print("%-5s paired time ratio ours (default) / %s: %.2f%s" % (
        name, label[peer], ratio, "  (target <= 1.05)" if peer == "curl4" and name == "m40" else ""))
PY
done
