#!/usr/bin/python3
"""Job 1's peak memory per byte of listing received, for listings of three shapes.

The real binary runs job 1 (menu choice 1, address, user, password) as the
unprivileged user, so it stops after the table and the two export files,
against a local HTTPS Satellite (run.py's server) serving:
  typical  Satellite-like repository records of about 1.5 KB, 10 a page;
  tiny     many tiny elements ({"id":N}), 20,000 a page;
  million  the most elements a listing may hold, 1,000,000, of 16 bytes each
           (just too long to be held inside a string object), 20,000 a page;
  huge     a few elements of 12 MiB each, one a page: three holding long
           arrays of small numbers and one a long string of "<" (each "<"
           becomes six bytes in the export);
  huge-id  two elements of 24 MiB whose "id" and "name" are long arrays.
Peak RSS comes from /usr/bin/time; "received" is the page bodies' bytes as
decoded (the listing's JSON text), "elements" the raw element bytes kept.

  cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench
  /usr/bin/python3 bench/satellite/job1_memory.py build/bench/velkaris-rhel-airgap [shape...]

Goal: peak RSS at most 2 bytes per byte received plus 64 MiB, whatever the
shape (the binary's own start-up footprint is shown as "empty").
"""
import json
import os
import pwd
import ssl
import subprocess
import sys
import tempfile
import threading

import trustme

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import Server  # noqa: E402  (the same loopback Satellite as the speed benchmark)

KEY = "11" * 32


def typical_element(i):
    label = "Red_Hat_Enterprise_Linux_9_for_x86_64_-_AppStream_RPMs_9_%d" % i
    return {
        "backend_identifier": "f0e1d2c3-%08d" % i, "relative_path": "Org/Library/content/%d" % i,
        "container_repository_name": None, "full_path": "https://satellite.example.com/pulp/content/Org/Library/content/dist/rhel9/%d/x86_64/appstream/os" % i,
        "library_instance_id": None, "url": "https://cdn.redhat.com/content/dist/rhel9/9/x86_64/appstream/os/%d" % i,
        "arch": "x86_64", "content_type": "yum", "major": 9, "minor": None,
        "product": {"id": 100 + i % 50, "cp_id": "479", "name": "Red Hat Enterprise Linux for x86_64", "orphaned": False, "redhat": True, "sync_plan": None},
        "content_view": None, "download_policy": "on_demand", "mirroring_policy": "additive",
        "checksum_type": None, "docker_upstream_name": None, "label": label, "name": label.replace("_", " "),
        "id": i, "description": "Repository %d of the synthetic listing" % i, "last_sync_words": "about 3 hours",
        "content_counts": {"rpm": 17000 + i, "srpm": 0, "erratum": 2400, "package_group": 60, "module_stream": 90},
        "gpg_key": None, "created_at": "2024-01-15 10:00:00 UTC", "updated_at": "2024-06-01 08:30:00 UTC",
        "upstream_username": None, "organization": {"name": "Example Org", "label": "Example_Org", "id": 1},
        "permissions": {"deletable": True}, "sync_state": "completed", "unprotected": False,
    }


def pages_for(shape):
    """{page number: body}, and the "total" that makes the client ask for all of them."""
    if shape == "typical":
        elements = [json.dumps(typical_element(i), separators=(",", ":")) for i in range(1, 30001)]
        per_page = 10
    elif shape == "tiny":
        elements = ['{"id":%d}' % i for i in range(1, 900001)]
        per_page = 20000
    elif shape == "million":
        elements = ['{"id":%d}' % (10**8 + i) for i in range(1000000)]
        per_page = 20000
    elif shape == "huge":
        n = 12 << 20
        numbers = ",".join(["0"] * (n // 2))
        elements = ['{"id":%d,"label":"big-%d","name":"big %d","url":"https://x/","counts":[%s]}'
                    % (i, i, i, numbers) for i in range(1, 4)]
        elements.append('{"id":4,"label":"big-4","description":"%s"}' % ("<" * n))
        per_page = 1
    elif shape == "huge-id":
        n = 12 << 20
        numbers = ",".join(["0"] * (n // 2))
        elements = ['{"id":[%s],"label":"big-%d","name":{"n":[%s]}}' % (numbers, i, numbers)
                    for i in range(1, 3)]
        per_page = 1
    elif shape == "empty":
        elements = ['{"id":1}']
        per_page = 1
    else:
        sys.exit("unknown shape %s" % shape)
    pages = {}
    for n in range(0, len(elements), per_page):
        chunk = elements[n:n + per_page]
        body = ('{"total":%d,"results":[' % (10 * ((len(elements) + per_page - 1) // per_page))
                + ",".join(chunk) + "]}").encode()
        pages[n // per_page + 1] = (body, None)  # never gzip: the bytes received are the body's
    return pages, sum(len(e) for e in elements)


def run_job1(binary, base, ca_file):
    nobody = pwd.getpwnam("nobody")
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o777)
        env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": ca_file, "VELKARIS_CREDENTIALS_KEY": KEY,
               "HOME": work, "XDG_CONFIG_HOME": work}
        timing = os.path.join(work, "time")
        cmd = ["/usr/bin/time", "-f", "%M %e", "-o", timing, "setpriv", "--reuid=%d" % nobody.pw_uid,
               "--regid=%d" % nobody.pw_gid, "--clear-groups", os.path.abspath(binary)]
        answers = ("1\n%s\nadmin\nsecret\n" % base).encode()
        p = subprocess.run(cmd, input=answers, cwd=work, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        tail = p.stdout[-300:].decode(errors="replace")
        if b"Repo file saved to" not in p.stdout:
            sys.exit("job 1 did not complete:\n" + tail + p.stderr.decode(errors="replace"))
        kib, wall = open(timing).read().split()
        return int(kib) * 1024, float(wall)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    shapes = sys.argv[2:] or ["empty", "typical", "tiny", "million", "huge", "huge-id"]
    ca = trustme.CA()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        ca_file = os.path.join(tmp, "ca.pem")
        ca.cert_pem.write_to_path(ca_file)
        os.chmod(ca_file, 0o644)
        for shape in shapes:
            pages, element_bytes = pages_for(shape)
            received = sum(len(b) for b, _ in pages.values())
            server = Server(pages, context)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            peak, wall = run_job1(binary, "https://127.0.0.1:%d" % server.server_address[1], ca_file)
            server.shutdown()
            server.server_close()
            goal = 2 * received + (64 << 20)
            print("%-8s received %8.1f MiB (elements %8.1f MiB) in %5d pages: peak RSS %8.1f MiB"
                  " = %5.2f bytes per byte received (goal %6.1f MiB: %s), %5.1f s"
                  % (shape, received / 2**20, element_bytes / 2**20, len(pages), peak / 2**20,
                     peak / received, goal / 2**20, "met" if peak <= goal else "MISSED", wall),
                  flush=True)


if __name__ == "__main__":
    main()
