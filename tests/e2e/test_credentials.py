"""Job 1's credential prompts and the encrypted credentials file, driven
through the real binary. The sync itself is given an address that fails at
once (nothing listens on port 1), so these tests never need a server, and
every run here ends with the failure status 1."""
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import time

import pexpect
import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from conftest import MENU, TEST_KEY, base_env

CONFIG = "satellite_config.enc"
HEADING = "\n--- Red Hat Satellite Metadata Sync ---\n"
REUSE = "Existing configuration found. Use saved credentials? (y/n): "
URL = "Enter Satellite Server URL (e.g., https://satellite.example.com): "
USER = "Enter Satellite Username: "
PASSWORD = "Enter Satellite Password: "
SAVED = "Configuration saved successfully.\n"
SERVER = "https://127.0.0.1:1"
AUTH_FAILED = "failed to decrypt config: cipher: message authentication failed"
OTHER_KEY = "ff" * 32
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")

PROMPTS = MENU + HEADING + URL + USER + PASSWORD


def record(url=SERVER, user="admin", password="s3cret"):
    return {"server_url": url, "username": user, "password": password}


def compact(rec):
    return json.dumps(rec, separators=(",", ":"), ensure_ascii=False).encode()


def seal(plaintext, key_hex=TEST_KEY):
    nonce = os.urandom(12)
    return nonce + AESGCM(bytes.fromhex(key_hex)).encrypt(nonce, plaintext, None)


def unseal(data, key_hex=TEST_KEY):
    return AESGCM(bytes.fromhex(key_hex)).decrypt(data[:12], data[12:], None)


def answers(*lines):
    return "".join(line + "\n" for line in lines).encode()


def assert_job_went_on(out, expected_prefix):
    """The transcript up to the hand-over is exact; what the sync prints
    after it belongs to the sync."""
    text = out.decode(errors="replace")
    assert text.startswith(expected_prefix), text
    assert text.endswith("\n")
    assert "Enter Satellite" not in text[len(expected_prefix):]


@pytest.fixture
def public_dir():
    """A working directory an ordinary user can enter (pytest's own is 0700)."""
    d = tempfile.mkdtemp(prefix="vlkr-creds-", dir="/tmp")
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


# ---------------------------------------------------------------- prompts --

@pytest.mark.parametrize("stdin, expected", [
    # End of input at each prompt, and answers of white space only.
    (b"1\n", URL + "Error: Server URL cannot be empty.\n"),
    (b"1\n \t \r\n", URL + "Error: Server URL cannot be empty.\n"),
    ("1\n\u3000\u00a0\u2003\n".encode(), URL + "Error: Server URL cannot be empty.\n"),
    (b"1\nhttps://s\n", URL + USER + "Error: Username cannot be empty.\n"),
    (b"1\nhttps://s\n   \n", URL + USER + "Error: Username cannot be empty.\n"),
    (b"1\nhttps://s\nadmin\n", URL + USER + PASSWORD + "Error: Password cannot be empty.\n"),
    (b"1\nhttps://s\nadmin\n  \t\n", URL + USER + PASSWORD + "Error: Password cannot be empty.\n"),
    (b"1\nhttps://s\nadmin", URL + USER + PASSWORD + "Error: Password cannot be empty.\n"),
])
def test_empty_answer_ends_the_job_and_saves_nothing(run, workdir, stdin, expected):
    code, out, err = run(stdin)
    assert (code, err) == (1, b"")
    assert out.decode() == MENU + HEADING + expected + "\n"
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("user, password, refused", [
    # Latin-1 bytes, as a terminal in another locale sends them: stored as
    # text they would come back changed and the server would see another secret.
    (b"admin", b"p\xe4ss", "the password"),
    (b"\xffuser\xfe", b"s3cret", "the user name"),
])
def test_credentials_that_cannot_be_stored_exactly_are_refused(run, workdir, user, password,
                                                                refused):
    before = seal(compact(record()))
    (workdir / CONFIG).write_bytes(before)
    code, out, err = run(b"1\nn\n" + SERVER.encode() + b"\n" + user + b"\n" + password + b"\n")
    assert (code, err) == (1, b"")
    prompts = URL + USER + (PASSWORD if refused == "the password" else "")
    assert out.decode() == (MENU + HEADING + REUSE + prompts + "Error: " + refused +
                            " is not valid UTF-8 text and cannot be stored exactly;"
                            " nothing was saved.\n\n")
    assert (workdir / CONFIG).read_bytes() == before


@pytest.mark.parametrize("url, user, password, stored", [
    (b"  https://127.0.0.1:1///  ", b"admin", b"s3cret", record()),
    (b"\thttps://127.0.0.1:1/\r", b" admin\r", b" s3 cret \r", record(password="s3 cret")),
    (b"https://a/b//c//", b"a<b>&c", b"\xe2\x80\xa8p\xe2\x80\xa8w\xe2\x80\xa9",
     record(url="https://a/b//c", user="a<b>&c", password="p\u2028w")),
    (b"https://127.0.0.1:1", "us\u00e9r".encode(), b"x" * 10000,
     record(user="us\u00e9r", password="x" * 10000)),
])
def test_answers_are_trimmed_saved_and_read_back(run, workdir, url, user, password, stored):
    # All answers arrive in one piece, ahead of their prompts.
    code, out, err = run(b"1\n" + url + b"\n" + user + b"\n" + password + b"\n")
    assert (code, err) == (1, b"")
    assert_job_went_on(out, PROMPTS + SAVED)
    data = (workdir / CONFIG).read_bytes()
    plain = unseal(data)
    assert json.loads(plain) == stored
    assert list(json.loads(plain)) == ["server_url", "username", "password"]
    assert len(data) == len(plain) + 28


def test_file_holds_compact_json_with_html_escapes(run, workdir):
    code, out, _ = run(answers("1", "https://h/?a=<b>&c", "us\"er\\", "p\u2028w"))
    assert code == 1
    assert_job_went_on(out, PROMPTS + SAVED)
    assert unseal((workdir / CONFIG).read_bytes()) == (
        b'{"server_url":"https://h/?a=\\u003cb\\u003e\\u0026c",'
        b'"username":"us\\"er\\\\","password":"p\\u2028w"}')


def test_each_save_draws_a_fresh_nonce(run, workdir):
    files = []
    for stdin in (answers("1", SERVER, "admin", "s3cret"),
                  answers("1", "n", SERVER, "admin", "s3cret")):
        code, out, _ = run(stdin)
        assert code == 1
        files.append((workdir / CONFIG).read_bytes())
    assert len(files[0]) == len(files[1]) == len(compact(record())) + 28
    assert files[0][:12] != files[1][:12]
    assert unseal(files[0]) == unseal(files[1]) == compact(record())


@pytest.mark.parametrize("umask, existing_mode, expected_mode", [
    (0o022, None, 0o600),
    (0o277, None, 0o400),
    (0o022, 0o644, 0o644),
    (0o077, 0o640, 0o640),
])
def test_file_mode_on_create_and_overwrite(run, workdir, umask, existing_mode, expected_mode):
    path = workdir / CONFIG
    if existing_mode is not None:
        path.write_bytes(b"old")
        os.chmod(path, existing_mode)
    prefix = ("sh", "-c", 'umask %o; exec "$0"' % umask)
    reuse = ("n",) if existing_mode is not None else ()
    code, out, _ = run(answers("1", *reuse, SERVER, "admin", "s3cret"), prefix=prefix)
    assert code == 1
    assert_job_went_on(out, MENU + HEADING + (REUSE if reuse else "") + URL + USER + PASSWORD +
                       SAVED)
    assert stat.S_IMODE(path.stat().st_mode) == expected_mode


# ------------------------------------------------------------------ reuse --

@pytest.mark.parametrize("answer", [b"y", b"Y", b" y ", b"\tY\r", "\u00a0y\u3000".encode()])
def test_saved_credentials_are_reused(run, workdir, answer):
    (workdir / CONFIG).write_bytes(seal(compact(record(url="https://sat.example.com"))))
    code, out, err = run(b"1\n" + answer + b"\n" + answers(SERVER, "other", "other"))
    assert (code, err) == (1, b"")
    assert_job_went_on(out, MENU + HEADING + REUSE +
                       "Using saved credentials for server: https://sat.example.com\n")


@pytest.mark.parametrize("answer", [b"n", b"yes", b"", b"yy", b"y y", b"\xff"])
def test_other_answers_ask_again_and_replace_the_file(run, workdir, answer):
    (workdir / CONFIG).write_bytes(seal(compact(record(url="https://old.example.com"))))
    code, out, _ = run(b"1\n" + answer + b"\n" + answers(SERVER, "new", "pw"))
    assert code == 1
    assert_job_went_on(out, MENU + HEADING + REUSE + URL + USER + PASSWORD + SAVED)
    assert json.loads(unseal((workdir / CONFIG).read_bytes())) == record(user="new", password="pw")


def test_end_of_input_at_the_reuse_question_is_a_refusal(run, workdir):
    before = seal(compact(record()))
    (workdir / CONFIG).write_bytes(before)
    code, out, _ = run(b"1\n")
    assert code == 1
    assert out.decode() == MENU + HEADING + REUSE + URL + "Error: Server URL cannot be empty.\n\n"
    assert (workdir / CONFIG).read_bytes() == before


def test_job_ending_at_a_prompt_leaves_the_saved_file_untouched(run, workdir):
    before = seal(compact(record()))
    (workdir / CONFIG).write_bytes(before)
    code, out, _ = run(answers("1", "n", SERVER, "admin", " "))
    assert code == 1
    assert out.decode().endswith(PASSWORD + "Error: Password cannot be empty.\n\n")
    assert (workdir / CONFIG).read_bytes() == before


def _damaged(kind):
    good = seal(compact(record()))
    return {
        "0 bytes": b"",
        "11 bytes": good[:11],
        "12 bytes": good[:12],
        "27 bytes": good[:27],
        "one byte changed": good[:30] + bytes([good[30] ^ 0x20]) + good[31:],
        "another key": seal(compact(record()), OTHER_KEY),
    }[kind]


@pytest.mark.parametrize("kind, cause", [
    ("0 bytes", "failed to decrypt config: ciphertext too short"),
    ("11 bytes", "failed to decrypt config: ciphertext too short"),
    ("12 bytes", AUTH_FAILED),
    ("27 bytes", AUTH_FAILED),
    ("one byte changed", AUTH_FAILED),
    ("another key", AUTH_FAILED),
])
def test_unreadable_saved_file_asks_again_and_is_replaced(run, workdir, kind, cause):
    (workdir / CONFIG).write_bytes(_damaged(kind))
    code, out, err = run(answers("1", "y", SERVER, "admin", "s3cret"))
    assert (code, err) == (1, b"")
    assert_job_went_on(out, MENU + HEADING + REUSE + "Error loading config: " + cause + "\n" +
                       "Please re-enter credentials.\n" + URL + USER + PASSWORD + SAVED)
    assert json.loads(unseal((workdir / CONFIG).read_bytes())) == record()


def test_folder_in_place_of_the_file(run, workdir):
    (workdir / CONFIG).mkdir()
    code, out, _ = run(answers("1", "y", SERVER, "admin", "s3cret"))
    assert code == 1
    assert out.decode() == (
        MENU + HEADING + REUSE +
        "Error loading config: failed to read config file: read satellite_config.enc: "
        "Is a directory\nPlease re-enter credentials.\n" + URL + USER + PASSWORD +
        "Error saving configuration: failed to write config file: open satellite_config.enc: "
        "Is a directory\n\n")


def test_file_the_user_cannot_read(binary, public_dir):
    path = os.path.join(public_dir, CONFIG)
    with open(path, "wb") as f:
        f.write(seal(compact(record())))
    os.chmod(path, 0o600)  # owned by root
    p = subprocess.run(NOBODY + (binary,), cwd=public_dir, input=answers("1", "y"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(), timeout=120)
    assert (p.returncode, p.stderr) == (1, b"")
    assert p.stdout.decode() == (
        MENU + HEADING + REUSE +
        "Error loading config: failed to read config file: open satellite_config.enc: "
        "Permission denied\nPlease re-enter credentials.\n" + URL +
        "Error: Server URL cannot be empty.\n\n")


def test_read_only_working_directory(binary, public_dir):
    p = subprocess.run(NOBODY + (binary,), cwd=public_dir,
                       input=answers("1", SERVER, "admin", "s3cret"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(), timeout=120)
    assert (p.returncode, p.stderr) == (1, b"")
    assert p.stdout.decode() == (
        PROMPTS + "Error saving configuration: failed to write config file: "
        "open satellite_config.enc: Permission denied\n\n")
    assert os.listdir(public_dir) == []


# ------------------------------------------------------------ key setting --

@pytest.mark.parametrize("bad_key", ["abc", TEST_KEY[:-1], TEST_KEY + "0", "x" + TEST_KEY[1:]])
def test_malformed_key_setting_fails_save_and_load(run, workdir, bad_key):
    env = base_env(VELKARIS_CREDENTIALS_KEY=bad_key)
    cause = "VELKARIS_CREDENTIALS_KEY does not hold 64 hex digits"
    code, out, _ = run(answers("1", SERVER, "admin", "s3cret"), env=env)
    assert code == 1
    assert out.decode() == (PROMPTS + "Error saving configuration: failed to encrypt config: " +
                            cause + "\n\n")
    assert not (workdir / CONFIG).exists()

    (workdir / CONFIG).write_bytes(seal(compact(record())))
    code, out, _ = run(answers("1", "y"), env=env)
    assert out.decode() == (MENU + HEADING + REUSE + "Error loading config: failed to decrypt "
                            "config: " + cause + "\nPlease re-enter credentials.\n" + URL +
                            "Error: Server URL cannot be empty.\n\n")


def test_key_file_is_made_on_first_save_and_used_later(run, workdir, tmp_path):
    env = base_env(VELKARIS_CREDENTIALS_KEY=None, XDG_CONFIG_HOME=str(tmp_path / "xdg"))
    code, out, _ = run(answers("1", SERVER, "admin", "s3cret"), env=env)
    assert code == 1
    assert_job_went_on(out, PROMPTS + SAVED)
    key_dir = tmp_path / "xdg" / "velkaris-rhel-airgap"
    key_file = key_dir / "credentials.key"
    assert stat.S_IMODE(key_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    text = key_file.read_text()
    assert len(text) == 65 and text.endswith("\n")
    key_hex = text[:64]
    assert json.loads(unseal((workdir / CONFIG).read_bytes(), key_hex)) == record()
    assert key_hex not in out.decode() and os.listdir(workdir) == [CONFIG]

    code, out, _ = run(answers("1", "y"), env=env)
    assert_job_went_on(out, MENU + HEADING + REUSE +
                       "Using saved credentials for server: " + SERVER + "\n")
    assert key_file.read_text() == text


def test_key_file_under_home_when_no_xdg_folder_is_set(run, workdir, tmp_path):
    env = base_env(VELKARIS_CREDENTIALS_KEY=None, XDG_CONFIG_HOME=None, HOME=str(tmp_path))
    code, out, _ = run(answers("1", SERVER, "admin", "s3cret"), env=env)
    assert_job_went_on(out, PROMPTS + SAVED)
    key_hex = (tmp_path / ".config" / "velkaris-rhel-airgap" / "credentials.key").read_text()[:64]
    assert json.loads(unseal((workdir / CONFIG).read_bytes(), key_hex)) == record()


def test_key_file_the_user_cannot_read(binary, public_dir):
    key_dir = os.path.join(public_dir, "xdg", "velkaris-rhel-airgap")
    os.makedirs(key_dir)
    os.chmod(os.path.join(public_dir, "xdg"), 0o755)
    os.chmod(key_dir, 0o755)
    key_file = os.path.join(key_dir, "credentials.key")
    with open(key_file, "w") as f:
        f.write(TEST_KEY + "\n")
    os.chmod(key_file, 0o600)  # owned by root
    work = os.path.join(public_dir, "work")
    os.mkdir(work)
    os.chown(work, 65534, 65534)
    env = base_env(VELKARIS_CREDENTIALS_KEY=None, XDG_CONFIG_HOME=os.path.join(public_dir, "xdg"))
    p = subprocess.run(NOBODY + (binary,), cwd=work, input=answers("1", SERVER, "admin", "pw"),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    assert (p.returncode, p.stderr) == (1, b"")
    assert p.stdout.decode() == (
        PROMPTS + "Error saving configuration: failed to encrypt config: cannot read credentials "
        "key file: open " + key_file + ": Permission denied\n\n")
    assert os.listdir(work) == []


# --------------------------------------------------------------- terminal --

def _echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def _wait_for_echo(fd, on):
    deadline = time.monotonic() + 30
    while _echo_on(fd) != on:
        assert time.monotonic() < deadline, "terminal echo never switched"
        time.sleep(0.01)


def _to_password_prompt(child):
    child.expect_exact("Enter your choice: ")
    child.sendline("1")
    child.expect_exact(URL)
    child.sendline(SERVER)
    child.expect_exact(USER)
    child.sendline("admin")
    child.expect_exact(PASSWORD)
    # The terminal itself, kept open by the test so that its settings can
    # still be read after the program has gone.
    tty = os.open(os.readlink("/proc/%d/fd/0" % child.pid), os.O_RDWR | os.O_NOCTTY)
    _wait_for_echo(tty, False)
    return tty


@pytest.mark.parametrize("typed, after", [
    ("hunter2 \r", SAVED),
    ("\x04", "Error: Password cannot be empty.\n"),  # Ctrl-D: end of input
])
def test_password_is_not_echoed_and_output_goes_on_a_new_line(binary, workdir, typed, after):
    child = pexpect.spawn(binary, cwd=str(workdir), env=base_env(), timeout=60)
    tty = _to_password_prompt(child)
    try:
        before = termios.tcgetattr(tty)
        child.send(typed)
        child.expect_exact(after.replace("\n", "\r\n"))
        assert child.before == b"\r\n"
        assert termios.tcgetattr(tty)[3] == before[3] | termios.ECHO
        # The test holds the terminal open, so the end is seen by waiting.
        assert child.wait() == 1
        assert _echo_on(tty)
    finally:
        os.close(tty)
    if after == SAVED:
        assert json.loads(unseal((workdir / CONFIG).read_bytes()))["password"] == "hunter2"


def test_ctrl_c_at_the_password_prompt_restores_the_terminal(binary, workdir):
    child = pexpect.spawn(binary, cwd=str(workdir), env=base_env(), timeout=60)
    tty = _to_password_prompt(child)
    try:
        child.send("half")
        child.sendintr()
        child.wait()
        assert child.signalstatus == signal.SIGINT
        assert _echo_on(tty)
        stty = subprocess.run(["stty", "-a"], stdin=tty, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
        assert " echo " in " " + stty.stdout.replace("\n", " ") + " "
    finally:
        os.close(tty)
    assert not (workdir / CONFIG).exists()
