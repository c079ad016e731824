#!/usr/bin/python3
"""Retry benchmark: job 2 against a server that fails now and then, beside
curl and wget on the same server with the same faults.

The fault server (tests/e2e/fault_server.py, standalone) serves SMALL files
of 1 MiB and BIG files of BIG_MIB MiB over HTTPS on 127.0.0.1 and requires a
client certificate. At rate p, each request meets, with probability p, one
of: a reset part way, 503 or 429 with Retry-After: 1, 500, 502, 504, a stall
(STALL seconds, then the connection dropped) or a clean close before the
end; at most 2 faults a file; every big file is also reset part way on its
first request. The faults depend on the seed, the file and the request's
number for that file alone, so every client meets the same ones. A fresh
server for each run: its request counts start at zero.

Clients, each with a fresh output folder:
  ours   the program: menu choice 2, a generated catalogue (8 patches whose
         names do not begin with "PCH-", so no archive is made), "y"; the
         client certificate named by a redhat.repo seen by it alone (a
         private mount namespace: run as root)
  curl   one process: curl --retry 5 --retry-all-errors -C - with -o per file
  wget   one process: wget -c -t 20 -i (the list of addresses)

Per rate and client, the medians over the runs of: files whole (MD5 equal to
the source), files bad (present, wrong MD5), lost (absent), the bytes the
server sent / the data's size, the wall time, the status, and the median
paired ratio wall(ours) / wall(curl). The rounds turn the order of the
clients. Rate 0 is the no-fault row.

  /usr/bin/python3 bench/retry/run.py [--binary B] [--runs 3] [--rates 0,2,5,10]
      [--small 200] [--big 4] [--big-mib 64] [--seed 33] [--stall 10]
      [--clients ours,curl,wget] [--json results.json]

The data is made once (seeded bytes) in ${BENCH_DATA:-/tmp/vlkr-bench-data}/
retry/<shape>. Needs curl 7.71 or later, wget, /usr/bin/python3 with trustme,
unshare and an overlay mount (root). Targets: every file whole at every
rate with status 0; bytes sent / data <= 1.01; wall(ours)/wall(curl) <= 1.2
at the same rate; at rate 0, today's wall time within noise.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import trustme

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(ROOT, "tests", "e2e", "fault_server.py")
MIB = 1 << 20
PATCHES = 8
CLIENTS = ("ours", "curl", "wget")


def arguments():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default_bin = os.path.join(ROOT, "build", "bench", "velkaris-rhel-airgap")
    if not os.path.exists(default_bin):
        default_bin = os.path.join(ROOT, "velkaris-rhel-airgap")
    p.add_argument("--binary", default=default_bin)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--rates", default="0,2,5,10", help="fault rates in per cent")
    p.add_argument("--small", type=int, default=200, help="files of 1 MiB")
    p.add_argument("--big", type=int, default=4)
    p.add_argument("--big-mib", type=int, default=64)
    p.add_argument("--seed", default="33")
    p.add_argument("--stall", type=float, default=10.0, help="seconds a stall lasts")
    p.add_argument("--clients", default=",".join(CLIENTS))
    p.add_argument("--json", help="also write every run's figures here")
    p.add_argument("--keep", action="store_true", help="keep the work folder and the last run's "
                   "files and logs")
    return p.parse_args()


# Data

def make_data(small, big, big_mib):
    """The files (seeded bytes, made once) and their MD5s: (folder, {path: md5})."""
    base = os.environ.get("BENCH_DATA", "/tmp/vlkr-bench-data")
    folder = os.path.join(base, "retry", "%dx1M-%dx%dM" % (small, big, big_mib))
    manifest_path = os.path.join(folder, "md5.json")
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            return os.path.join(folder, "www"), json.load(f)
    www = os.path.join(folder, "www")
    for sub in ("small", "big"):
        os.makedirs(os.path.join(www, sub), exist_ok=True)
    manifest = {}
    sets = [("small/f%03d.bin" % i, MIB) for i in range(small)]
    sets += [("big/g%d.bin" % i, big_mib * MIB) for i in range(big)]
    for rel, size in sets:
        r = random.Random("retry:" + rel)
        digest = hashlib.md5()
        with open(os.path.join(www, rel) + ".part", "wb") as f:
            for _ in range(size // MIB):
                block = r.getrandbits(8 * MIB).to_bytes(MIB, "little")
                digest.update(block)
                f.write(block)
        os.rename(os.path.join(www, rel) + ".part", os.path.join(www, rel))
        manifest["/" + rel] = digest.hexdigest()
    with open(manifest_path, "w") as f:
        json.dump(manifest, f)
    return www, manifest


def make_certs(work):
    ca = trustme.CA()
    ca.cert_pem.write_to_path(os.path.join(work, "ca.pem"))
    server = ca.issue_cert("127.0.0.1", "localhost")
    server.private_key_and_cert_chain_pem.write_to_path(os.path.join(work, "server.pem"))
    client = ca.issue_cert("bench@example.test", common_name="bench-host")
    client.cert_chain_pems[0].write_to_path(os.path.join(work, "client.crt"))
    client.private_key_pem.write_to_path(os.path.join(work, "client.key"))
    with open(os.path.join(work, "redhat.repo"), "w") as f:
        f.write("[rhel-9-for-x86_64-baseos-rpms]\nname = bench\nsslclientkey = %s\n"
                "sslclientcert = %s\n" % (os.path.join(work, "client.key"),
                                          os.path.join(work, "client.crt")))


def write_inputs(work, url, paths):
    """The catalogue for ours, the argv tail for curl, the address list for wget."""
    patches = [{"name": "RETRY-%d" % p, "title": "retry bench %d" % p, "platform": "UNIX_RED_HAT",
                "arch": "x86_64", "downloadFileDetails": []} for p in range(PATCHES)]
    for i, path in enumerate(paths):
        patches[i * PATCHES // len(paths)]["downloadFileDetails"].append(
            {"langCode": 0, "fileName": os.path.basename(path), "url": url + path})
    with open(os.path.join(work, "catalogue.json"), "w") as f:
        json.dump({"objectList": patches}, f)
    with open(os.path.join(work, "urls.txt"), "w") as f:
        f.write("".join(url + p + "\n" for p in paths))
    where = {}
    for i, path in enumerate(paths):
        # The program keeps a file in <patch>/<langCode>/<name>.
        where[path] = {"ours": os.path.join("RETRY-%d" % (i * PATCHES // len(paths)), "0",
                                            os.path.basename(path)),
                       "curl": os.path.basename(path), "wget": os.path.basename(path)}
    return where


# One run

def start_server(work, www, seed, rate, reset_from, stall):
    port_file = os.path.join(work, "port")
    stats = os.path.join(work, "stats.json")
    for f in (port_file, stats):
        if os.path.exists(f):
            os.remove(f)
    proc = subprocess.Popen(
        ["/usr/bin/python3", SERVER, www, port_file, "--cert", os.path.join(work, "server.pem"),
         "--key", os.path.join(work, "server.pem"), "--client-ca", os.path.join(work, "ca.pem"),
         "--seed", seed, "--p", str(rate / 100.0), "--reset-from", str(reset_from),
         "--stall-seconds", str(stall), "--stats", stats, "--lifetime", "7200"])
    deadline = time.monotonic() + 30
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("the fault server did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return proc, int(f.read()), stats


def stop_server(proc, stats):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)
    with open(stats) as f:
        return json.load(f)


def client_argv(name, work, binary):
    ca, cert, key = (os.path.join(work, n) for n in ("ca.pem", "client.crt", "client.key"))
    if name == "ours":
        overlay = os.path.join(work, "etc")
        script = ('mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/u,workdir=$1/w" /etc'
                  ' && rm -rf /etc/yum.repos.d && mkdir /etc/yum.repos.d'
                  ' && cp "$2" /etc/yum.repos.d/redhat.repo && shift 2 && exec "$@"')
        shutil.rmtree(overlay, ignore_errors=True)
        os.makedirs(os.path.join(overlay, "u"))
        os.makedirs(os.path.join(overlay, "w"))
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                overlay, os.path.join(work, "redhat.repo"), binary]
    if name == "curl":
        argv = ["curl", "-sS", "--retry", "5", "--retry-all-errors", "-C", "-", "--cacert", ca,
                "--cert", cert, "--key", key]
        with open(os.path.join(work, "urls.txt")) as f:
            for line in f:
                argv += ["-o", os.path.basename(line.strip()), line.strip()]
        return argv
    return ["wget", "-q", "-c", "-t", "20", "-nd", "--ca-certificate=" + ca,
            "--certificate=" + cert, "--private-key=" + key, "-i",
            os.path.join(work, "urls.txt")]


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def one_run(name, args, work, www, manifest, rate, reset_from):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    proc, port, stats = start_server(work, www, args.seed, rate, reset_from, args.stall)
    try:
        where = write_inputs(work, "https://127.0.0.1:%d" % port, sorted(manifest))
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["SSL_CERT_FILE"] = os.path.join(work, "ca.pem")
        stdin = ("2\n%s\ny\n" % os.path.join(work, "catalogue.json")).encode()
        with open(os.path.join(work, "%s.log" % name), "wb") as log:
            began = time.monotonic()
            code = subprocess.run(client_argv(name, work, os.path.realpath(args.binary)),
                                  cwd=out, env=env, input=stdin if name == "ours" else b"",
                                  stdout=log, stderr=subprocess.STDOUT).returncode
            wall = time.monotonic() - began
    finally:
        report = stop_server(proc, stats)
    whole, bad, lost = 0, [], []
    for path, digest in manifest.items():
        got = os.path.join(out, where[path][name])
        if not os.path.exists(got):
            lost.append(path)
        elif md5_of(got) == digest:
            whole += 1
        else:
            bad.append(path)
    if not args.keep:
        shutil.rmtree(out, ignore_errors=True)
    return {"client": name, "rate": rate, "whole": whole, "bad": len(bad), "lost": len(lost),
            "bad_files": bad, "lost_files": lost, "status": code, "wall": wall, "sent": report["bytes_sent"],
            "requests": report["requests"], "faults": report["faults"]}


# Report

def report(runs, data_bytes, clients, rates):
    print("\n%-5s %-5s %7s %5s %5s %7s %9s %9s %6s %10s" % (
        "rate", "who", "whole", "bad", "lost", "status", "sent/data", "wall s", "reqs",
        "wall/curl"))
    for rate in rates:
        for name in clients:
            mine = [r for r in runs if r["rate"] == rate and r["client"] == name]
            med = lambda key: statistics.median(r[key] for r in mine)  # noqa: E731
            ratio = ""
            peers = [r for r in runs if r["rate"] == rate and r["client"] == "curl"]
            if name == "ours" and len(peers) == len(mine):
                ratio = "%.2f" % statistics.median(a["wall"] / b["wall"]
                                                   for a, b in zip(mine, peers))
            statuses = sorted(set(r["status"] for r in mine))
            print("%-5s %-5s %7g %5g %5g %7s %9.3f %9.2f %6g %10s" % (
                "%d%%" % rate, name, med("whole"), med("bad"), med("lost"),
                ",".join(map(str, statuses)), med("sent") / data_bytes, med("wall"),
                med("requests"), ratio))


def main():
    args = arguments()
    clients = args.clients.split(",")
    rates = [int(r) for r in args.rates.split(",")]
    if "ours" in clients and not os.access(args.binary, os.X_OK):
        raise SystemExit("missing: %s" % args.binary)
    www, manifest = make_data(args.small, args.big, args.big_mib)
    data_bytes = sum(os.path.getsize(www + p) for p in manifest)
    work = tempfile.mkdtemp(prefix="vlkr-retry-bench-")
    # Every big file is reset part way once; small ones only by chance.
    reset_from = args.big_mib * MIB if args.big and args.big_mib > 1 else 0
    runs = []
    try:
        make_certs(work)
        for rate in rates:
            for i in range(args.runs):
                order = clients[i % len(clients):] + clients[:i % len(clients)]
                for name in order:
                    r = one_run(name, args, work, www, manifest, rate,
                                reset_from if rate else 0)
                    runs.append(r)
                    print("p=%d%% run %d %-4s whole %d bad %d lost %d status %d sent/data "
                          "%.3f wall %.2f s faults %s" % (
                              rate, i + 1, name, r["whole"], r["bad"], r["lost"], r["status"],
                              r["sent"] / data_bytes, r["wall"],
                              json.dumps(r["faults"], sort_keys=True)), flush=True)
        runs.sort(key=lambda r: (r["rate"], r["client"]))
        report(runs, data_bytes, clients, rates)
        if args.json:
            with open(args.json, "w") as f:
                json.dump(runs, f, indent=1)
    finally:
        if args.keep:
            print("work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
