"""A Satellite-like repositories API for the job 1 tests, on tls_server.

    sat = Satellite(folder, names=["sat.test"])     # CA + TLS server, not started
    sat.listing(elements, total=25)                 # pages of 10 cut from elements
    sat.route(API, Reply(...)) / sat.server.route(...)  # anything else
    with sat.server: ...
        sat.url()                                   # "https://127.0.0.1:PORT"
        sat.server.requests                         # what the client sent

`folder` must be readable by the unprivileged user that runs the binary
(see job1_prefix): the CA file lives there.

Page bodies are built from raw JSON texts so that a test can send exactly the
bytes it wants: `page_body(total, results)` where total is an int, a raw JSON
text (str) or MISSING, and results a list of raw element texts, a raw JSON
text (str) or MISSING.
"""
import json
import os

from tls_server import Reply, Server, TestCA

API = "/katello/api/v2/repositories"
MISSING = object()
NOBODY = 65534


def raw(value):
    return value if isinstance(value, (str, bytes)) else json.dumps(value)


def page_body(total, results, extra=None):
    members = []
    if extra:
        members.append(extra)
    if total is not MISSING:
        members.append('"total":' + raw(total))
    if results is not MISSING:
        if isinstance(results, list):
            members.append('"results":[' + ",".join(
                r.decode("utf-8", "surrogateescape") if isinstance(r, bytes) else r
                for r in results) + "]")
        else:
            members.append('"results":' + results)
    return ("{" + ",".join(members) + "}").encode("utf-8", "surrogateescape")


def listing(elements, total=None, per_page=10, same_page=False, **reply):
    """Handler: page N holds elements[10(N-1):10N] (every element on every
    page with same_page) and reports `total` (default: len(elements))."""
    total = len(elements) if total is None else total

    def handler(req):
        n = int(req.arg("page", "1"))
        chunk = elements if same_page else elements[(n - 1) * per_page:n * per_page]
        return Reply(200, page_body(total, chunk), headers={"Content-Type": "application/json"},
                     **reply)
    return handler


class Satellite:
    def __init__(self, folder, names=(), **server_args):
        self.ca = TestCA(folder)
        self.server = Server(self.ca, names=list(names), **server_args)

    def listing(self, elements, **kw):
        self.server.route(API, listing(elements, **kw))
        return self

    def route(self, path, handler, **kw):
        self.server.route(path, handler, **kw)
        return self

    def url(self, host=None):
        return self.server.url("", host=host)

    def page_paths(self):
        return [p for p in self.server.paths() if p.startswith(API)]


def job1_input(url, user="admin", password="secret"):
    """Menu choice 1 and the three credential answers (no saved file yet)."""
    return ("1\n%s\n%s\n%s\n" % (url, user, password)).encode("utf-8", "surrogateescape")


def job1_prefix(folder, hosts=()):
    """argv prefix: run as the unprivileged user in a private mount namespace
    where /etc/yum.repos.d (when the host has one) is an empty tmpfs and, with
    `hosts`, /etc/hosts maps those names to 127.0.0.1. The host stays as it is."""
    hosts_file = ""
    if hosts:
        hosts_file = os.path.join(str(folder), "hosts")
        with open(hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
            for n in hosts:
                f.write("127.0.0.1 %s\n" % n)
    script = ('[ -z "$0" ] || mount --bind "$0" /etc/hosts || exit 97; '
              '[ ! -d /etc/yum.repos.d ] || mount -t tmpfs tmpfs /etc/yum.repos.d || exit 98; '
              'exec setpriv --reuid=%d --regid=%d --clear-groups "$@"' % (NOBODY, NOBODY))
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, hosts_file]
