"""The Satellite address must be https: every request carries the user name
and password. A listener on loopback stands where a plain-http Satellite
would be; nothing may connect to it, whether the address was typed or came
from a saved credentials file."""
import socket

import pytest

from conftest import MENU, base_env
from test_credentials import HEADING, PASSWORD, REUSE, SAVED, URL, USER, compact, record, seal

CONFIG = "satellite_config.enc"
# Should a connection be made after all, it fails in seconds, not a minute.
QUICK = base_env(VLKR_TEST_STALL_SECONDS="2", VLKR_TEST_CONNECT_SECONDS="2")


class Listener:
    """A loopback port that accepts connections but never answers."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def connected(self):
        """Whether anything connected (the kernel completes the handshake
        without accept(), so a client never waits on us to be seen)."""
        try:
            conn, _ = self.sock.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True


@pytest.fixture
def listener():
    lst = Listener()
    yield lst
    lst.sock.close()


def refusal(address):
    return ('https is required for the Satellite server address "%s": the user name and '
            'password are sent over https only' % address)


MUST_START = ("the Satellite address must start with https:// (for example "
              "https://satellite.example.com)")


@pytest.mark.parametrize("typed, error", [
    ("http://127.0.0.1:%d", refusal("http://127.0.0.1:%d")),
    ("HTTP://127.0.0.1:%d/", refusal("HTTP://127.0.0.1:%d")),
    ("hTtP://admin:pw@127.0.0.1:%d", refusal("hTtP://admin:***@127.0.0.1:%d")),
    # Whatever does not start with https:// and a host could never work.
    ("ftp://127.0.0.1:%d", MUST_START),
    ("127.0.0.1:%d", MUST_START),
    ("localhost:%d", MUST_START),
    ("https//127.0.0.1:%d", MUST_START),
    ("https:/127.0.0.1:%d", MUST_START),
    ("https:///127.0.0.1:%d", MUST_START),
    ("https://:%d", MUST_START),
    ("satellite.test", MUST_START),
    ("///", MUST_START),
])
def test_a_typed_address_that_is_not_https_is_refused_before_the_user_name(run, workdir, listener,
                                                                          typed, error):
    if "%d" in typed:
        typed = typed % listener.port
    stdin = "1\n%s\nadmin\nS3cret!\n" % typed
    code, out, err = run(stdin.encode(), env=QUICK)
    assert (code, err) == (1, b"")
    if "%d" in error:
        error = error % listener.port
    assert out.decode() == MENU + HEADING + URL + "Error: " + error + "\n\n"
    assert not listener.connected()
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("saved_address, error", [
    # A file written before https was required, or by hand.
    ("http://127.0.0.1:%d", refusal("http://127.0.0.1:%d")),
    ("127.0.0.1:%d", MUST_START),
])
def test_a_saved_address_that_is_not_https_is_refused_when_the_job_starts(run, workdir, listener,
                                                                         saved_address, error):
    address = saved_address % listener.port
    if "%d" in error:
        error = error % listener.port
    saved = seal(compact(record(url=address)))
    (workdir / CONFIG).write_bytes(saved)
    code, out, err = run(b"1\ny\n", env=QUICK)
    assert (code, err) == (1, b"")
    assert out.decode() == (MENU + HEADING + REUSE +
                            "Using saved credentials for server: %s\n" % address +
                            "\nError during metadata sync: " + error + "\n\n")
    assert not listener.connected()
    assert (workdir / CONFIG).read_bytes() == saved
