"""Loopback servers for net_test, driven over stdin/stdout.

Prints one line "ready key=value ..." (ports of the servers, PEM files), then
answers commands, one per line:
  conns NAME   -> number of TCP connections NAME accepted
  certs NAME   -> client certificate names NAME saw, comma separated ("-" if none)
  count NAME   -> number of requests NAME received
  reset        -> forgets requests and counters of every server; answers "ok"
End of input stops the servers.

Servers: a (https; certificate for the loopback names and the test host names),
plain (http), mtls (https, client certificate required), narrow (https,
certificate for 127.0.0.1 only), untrusted (https, certificate of another CA),
mute (accepts TCP, never answers).
"""
import os
import shutil
import struct
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from cryptography.hazmat.primitives import serialization  # noqa: E402

from tls_server import Reply, Server, TestCA  # noqa: E402

HOST_NAMES = ["sat.test", "repo.sat.test", "other.test", "evilsat.test"]
GZIP_TEXT = "".join("line %d\n" % i for i in range(10000)).encode()


def echo_lines(req):
    """Body: the request's headers, one "Name: value" line each."""
    return Reply(200, "".join("%s: %s\n" % (k, v) for k, v in req.headers).encode())


def chain(req):
    n = int(req.route_path.rsplit("/", 1)[1])
    return Reply(200, b"end") if n == 0 else Reply.redirect("/chain/%d" % (n - 1))


def redirect_to(req):
    return Reply.redirect(req.arg("u"), int(req.arg("code", "302")))


def status(req):
    code = int(req.route_path.rsplit("/", 1)[1])
    return Reply(code, ("status %d" % code).encode())


def gzip_bomb(size):
    """A gzip body of about size/1000 bytes that decodes to size spaces."""
    blk = b" " * (1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    seg = c.compress(blk) + c.flush(zlib.Z_FULL_FLUSH)  # the same bytes for every block
    n = size // len(blk)
    crc = 0
    for _ in range(n):
        crc = zlib.crc32(blk, crc)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + seg * n + c.flush()
            + struct.pack("<II", crc, (n * len(blk)) & 0xffffffff))


GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
BOMB = gzip_bomb(16 << 20)
# Empty stored deflate blocks: 65,000 bytes that decode to nothing.
EMPTY_BLOCKS = b"\x00\x00\x00\xff\xff" * 13000


def stream(chunk, count, **kw):
    """Handler: a chunked body of count copies of chunk (a fresh one per request)."""
    return lambda req: Reply(200, stream=(chunk for _ in range(count)), **kw)


def head_lines(count):
    yield b"HTTP/1.1 200 OK\r\n"
    for i in range(count):
        yield b"X-Line-%d: slow\r\n" % i


def install_routes(srv):
    srv.route("/hello", Reply(200, b"hello"))
    srv.route("/gzip", Reply(200, GZIP_TEXT, gzip=True))
    srv.route("/badgzip", Reply(200, b"this is not gzip data",
                                headers={"Content-Encoding": "gzip"}))
    srv.route("/echo", echo_lines)
    srv.route("/chain/", chain, prefix=True)
    srv.route("/to", redirect_to)
    srv.route("/status/", status, prefix=True)
    srv.route("/noloc", Reply(302, b"no location"))
    srv.route("/cut", Reply(200, b"x" * 100000, cut_after=5000))
    srv.route("/stall", Reply.stall())
    srv.route("/stallbody", Reply(200, b"y" * 100, stall_after=10))
    # Hostile servers, each bounded so that a client without limits still ends.
    srv.route("/bomb", Reply(200, BOMB, headers={"Content-Encoding": "gzip"}))
    srv.route("/endless", stream(b"e" * 65536, 4096))  # 256 MiB
    srv.route("/emptygzip", lambda req: Reply(
        200, headers={"Content-Encoding": "gzip"},
        stream=iter([GZIP_HEADER] + [EMPTY_BLOCKS] * 130)))  # 8 MiB that decode to nothing
    srv.route("/endless404", lambda req: Reply(
        404, stream=(b"n" * 65536 for _ in range(4096))))
    srv.route("/bighead", Reply(200, b"ok", headers={"X-Big": "a" * 2000000}))
    srv.route("/manyheads", Reply(200, b"ok", headers=[
        ("X-Many-%d" % i, "b" * 1000) for i in range(2000)]))
    srv.route("/redirectbody", lambda req: Reply(
        302, headers={"Location": "/hello"}, stream=(b"r" * 65536 for _ in range(4096))))
    srv.route("/trickle", stream(b"z" * 100, 120, pace=0.25))      # 400 bytes/s for 30 s
    srv.route("/tricklehead", lambda req: Reply(raw=head_lines(120), pace=0.25))
    srv.route("/steady", stream(b"s" * 2048, 12, pace=0.25))       # 8 KiB/s for 3 s
    # Answers without an HTTP/1.x status line.
    srv.route("/http09", Reply(raw=[b"hello\r\n"]))
    srv.route("/http09big", lambda req: Reply(raw=(b"h" * 65536 for _ in range(64))))  # 4 MiB
    for version in ("2", "3.0", "1.9"):
        srv.route("/version/" + version, Reply(raw=[
            b"HTTP/%s 200 OK\r\nContent-Length: 2\r\n\r\nok" % version.encode()]))
    srv.route("/version/bad", Reply(raw=[b"HTTP/1.1x200 OK\r\nContent-Length: 2\r\n\r\nok"]))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def main():
    tmp = tempfile.mkdtemp(prefix="net-test-")
    ca = TestCA(tmp)
    other_ca = TestCA(tmp)
    alice = ca.client_cert("alice")
    bob = ca.client_cert("bob")
    with open(alice.key_file, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    encrypted_key = write(os.path.join(tmp, "encrypted.key"), key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(b"secret")))
    with open(alice.cert_file, "rb") as f:
        cert_pem = f.read()
    broken_cert = write(os.path.join(tmp, "broken.crt"),
                        cert_pem.replace(b"\n", b"\n!!", 3))
    key_then_cert = write(os.path.join(tmp, "both.pem"),
                          open(alice.key_file, "rb").read() + cert_pem)

    servers = {
        "a": Server(ca, names=HOST_NAMES),
        "plain": Server(None),
        "mtls": Server(ca, require_client_cert=True),
        "narrow": Server(ca, cert=ca.server_cert(["127.0.0.1"])),
        "untrusted": Server(other_ca),
        "mute": Server(ca, handshake=False),
    }
    for srv in servers.values():
        install_routes(srv)
        srv.start()
    fields = {name: srv.port for name, srv in servers.items()}
    fields.update(ca=ca.ca_file, cert=alice.cert_file, key=alice.key_file,
                  other_key=bob.key_file, encrypted_key=encrypted_key,
                  broken_cert=broken_cert, key_then_cert=key_then_cert)
    print("ready " + " ".join("%s=%s" % kv for kv in fields.items()), flush=True)

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "conns":
            answer = str(servers[args[0]].connections)
        elif cmd == "count":
            answer = str(len(servers[args[0]].requests))
        elif cmd == "certs":
            answer = ",".join(n or "?" for n in servers[args[0]].client_certs) or "-"
        elif cmd == "reset":
            for srv in servers.values():
                srv.reset()
            answer = "ok"
        else:
            answer = "unknown command"
        print(answer, flush=True)
    for srv in servers.values():
        srv.stop()
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
