"""Job 2's patch archive through the real binary, run as root in a working
directory that an ordinary user owns: links planted there never bring a file
from outside a patch folder into the archive, trees of any depth are packed
and removed, and the archive with its checksum is whole or absent, also when
the run is killed midway.

The catalogue holds one patch without files, so the download step does
nothing and the archive stage packs the patch folders planted beforehand."""
import os
import signal
import subprocess
import time
import zipfile

import pytest

from conftest import MENU, base_env, run_binary
from patch_fixtures import (patch, repo_prefix, transcript_lines, write_catalogue,
                            zip_contents)
from satellite_server import NOBODY

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root and mount namespaces")

EARLIER_ZIP = b"earlier archive"
EARLIER_SUM = b"earlier sum"


@pytest.fixture
def userdir(workdir):
    """The working directory, owned by the ordinary user, with an archive and
    checksum of an earlier run."""
    os.chown(str(workdir), NOBODY, NOBODY)
    (workdir / "vlkr-patches.zip").write_bytes(EARLIER_ZIP)
    (workdir / "vlkr-patches.zip.sha256").write_bytes(EARLIER_SUM)
    return workdir


def job2_args(tmp_path):
    catalogue = write_catalogue(tmp_path, [patch("PCH-0")])
    stdin = b"2\n" + catalogue.encode() + b"\ny\n"
    return stdin, repo_prefix(tmp_path, None)


def archive_lines(run, workdir, tmp_path, status=0):
    """Job 2 as root, ending with exit status status; the transcript lines
    from the archive stage on."""
    stdin, prefix = job2_args(tmp_path)
    code, out, err = run(stdin, prefix=prefix, timeout=180)
    assert code == status, err.decode(errors="replace")
    lines = transcript_lines(out, MENU)
    done = [i for i, l in enumerate(lines) if l.startswith("Download complete.")]
    assert done, lines
    return lines[done[0] + 1:]


def as_user(path):
    os.lchown(str(path), NOBODY, NOBODY)


def make_user_dirs(base, *parts):
    """base/parts..., each folder created and owned by the ordinary user."""
    path = base
    for part in parts:
        path = path / part
        path.mkdir()
        as_user(path)
    return path


def failure_lines(count, error):
    return ["", "Compressing %d patch directories into vlkr-patches.zip..." % count,
            "  [ERROR] Failed to create vlkr-patches.zip: " + error,
            "  Source directories were not deleted.", "", ""]


def ok_lines(w, count):
    return ["", "Compressing %d patch directories into vlkr-patches.zip..." % count,
            "[OK] Patch archive created: %s/vlkr-patches.zip (%d directories compressed)"
            % (w, count), "", ""]


def python_zip_contents(path):
    with zipfile.ZipFile(str(path)) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist()}


def sha256sum_check(workdir):
    return subprocess.run(["sha256sum", "-c", "vlkr-patches.zip.sha256"], cwd=str(workdir),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


@pytest.mark.parametrize("kind", ["absolute", "relative", "through-a-folder-link"])
def test_link_to_a_root_only_file_is_refused(run, userdir, tmp_path, kind):
    secret_dir = tmp_path / "root-only"
    secret_dir.mkdir(mode=0o700)
    secret = secret_dir / "secret"
    secret.write_bytes(b"ROOT-ONLY-SECRET")
    os.chmod(str(secret), 0o600)
    w = os.path.realpath(str(userdir))
    make_user_dirs(userdir, "PCH-x", "0")
    (userdir / "PCH-x" / "0" / "a.rpm").write_bytes(b"real package")
    link = userdir / "PCH-x" / "0" / "x.rpm"
    if kind == "absolute":
        target = str(secret)
    elif kind == "relative":
        target = os.path.relpath(str(secret), os.path.join(w, "PCH-x", "0"))
    else:
        os.symlink(str(secret_dir), str(userdir / "PCH-x" / "0" / "d"))
        as_user(userdir / "PCH-x" / "0" / "d")
        target = "d/secret"
    os.symlink(target, str(link))
    as_user(link)
    first = "d" if kind == "through-a-folder-link" else "x.rpm"
    # Job 2 packs "." (the folder it locked), so the failure names paths
    # relative to it.
    shown = "PCH-x/0/%s" % first

    assert archive_lines(run, userdir, tmp_path, status=1) == failure_lines(
        1, "failed to add PCH-x to archive: failed to open %s: open %s: "
           "symbolic link leads outside PCH-x" % (shown, shown))
    # Nothing replaced, nothing removed, the secret nowhere in the directory.
    assert (userdir / "vlkr-patches.zip").read_bytes() == EARLIER_ZIP
    assert (userdir / "vlkr-patches.zip.sha256").read_bytes() == EARLIER_SUM
    assert (userdir / "PCH-x" / "0" / "a.rpm").read_bytes() == b"real package"
    assert not [n for n in os.listdir(str(userdir)) if n.startswith(".vlkr-tmp-")]
    for root, _, files in os.walk(str(userdir)):
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path):
                with open(path, "rb") as f:
                    assert b"ROOT-ONLY-SECRET" not in f.read(), path


def test_link_inside_its_patch_folder_is_packed(run, userdir, tmp_path):
    w = os.path.realpath(str(userdir))
    make_user_dirs(userdir, "PCH-x", "0")
    (userdir / "PCH-x" / "0" / "a.rpm").write_bytes(b"real package")
    os.symlink("a.rpm", str(userdir / "PCH-x" / "0" / "b.rpm"))
    assert archive_lines(run, userdir, tmp_path) == ok_lines(w, 1)
    assert zip_contents(userdir / "vlkr-patches.zip") == {
        "PCH-x/": b"", "PCH-x/0/": b"", "PCH-x/0/a.rpm": b"real package",
        "PCH-x/0/b.rpm": b"real package"}
    assert not os.path.lexists(str(userdir / "PCH-x"))


def test_deep_patch_folder_is_packed_and_removed(run, userdir, tmp_path):
    """A patch name of 25 parts of 200 bytes: no whole path fits a system
    call, and the next run in the same directory is not held back by it."""
    w = os.path.realpath(str(userdir))
    parts = [chr(ord("a") + i) * 200 for i in range(25)]
    fd = os.open(str(userdir), os.O_RDONLY | os.O_DIRECTORY)
    for name in ["PCH-1"] + parts:
        os.mkdir(name, dir_fd=fd)
        sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = sub
    with open(os.open("deep.rpm", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
        f.write(b"deep package")
    os.close(fd)
    deep = "/".join(["PCH-1"] + parts + ["deep.rpm"])
    assert len(deep) > 5000

    assert archive_lines(run, userdir, tmp_path) == ok_lines(w, 1)
    entries = python_zip_contents(userdir / "vlkr-patches.zip")  # unzip truncates such names
    assert entries[deep] == b"deep package"
    assert len(entries) == 1 + 25 + 1
    assert not os.path.lexists(str(userdir / "PCH-1"))
    assert sha256sum_check(userdir).returncode == 0
    # The next run finds nothing to pack, and keeps the archive.
    assert archive_lines(run, userdir, tmp_path) == ["No patch directories found to compress.", "",
                                                     ""]
    assert python_zip_contents(userdir / "vlkr-patches.zip")[deep] == b"deep package"


def test_links_under_the_final_names_are_replaced(run, userdir, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    for name in ("vlkr-patches.zip", "vlkr-patches.zip.sha256"):
        (outside / name).write_bytes(b"must stay")
        os.unlink(str(userdir / name))
        os.symlink(str(outside / name), str(userdir / name))
        as_user(userdir / name)
    make_user_dirs(userdir, "PCH-1", "0")
    (userdir / "PCH-1" / "0" / "a.rpm").write_bytes(b"package")
    w = os.path.realpath(str(userdir))
    assert archive_lines(run, userdir, tmp_path) == ok_lines(w, 1)
    for name in ("vlkr-patches.zip", "vlkr-patches.zip.sha256"):
        assert (outside / name).read_bytes() == b"must stay"
        assert not os.path.islink(str(userdir / name))
    assert zip_contents(userdir / "vlkr-patches.zip")["PCH-1/0/a.rpm"] == b"package"
    check = sha256sum_check(userdir)
    assert check.returncode == 0 and check.stdout == b"vlkr-patches.zip: OK\n", check.stdout


def holds_open(pid, path):
    """Whether process pid has path open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def test_killed_mid_archive_then_run_again(binary, userdir, tmp_path):
    """SIGKILL while the archive is being written (held in a read of a FIFO
    in the patch folder): the earlier archive and its checksum stay as they were; the next
    run writes a complete archive that sha256sum -c accepts."""
    make_user_dirs(userdir, "PCH-1", "0")
    data = os.urandom(300000)
    (userdir / "PCH-1" / "0" / "a.rpm").write_bytes(data)
    fifo = userdir / "PCH-1" / "0" / "b-fifo"
    os.mkfifo(str(fifo))
    stdin, prefix = job2_args(tmp_path)
    proc = subprocess.Popen(prefix + [binary], cwd=str(userdir), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env())
    proc.stdin.write(stdin)
    proc.stdin.close()
    # Our end keeps the FIFO open for writing, so the walk opens it and then
    # waits in a read, mid-entry, with the FIFO among its descriptors.
    writer = os.open(str(fifo), os.O_RDWR | os.O_NONBLOCK)
    os.write(writer, b"first bytes of the entry")
    deadline = time.time() + 60
    while not holds_open(proc.pid, os.path.realpath(str(fifo))):
        assert time.time() < deadline and proc.poll() is None, "the walk never reached the FIFO"
        time.sleep(0.05)
    time.sleep(0.2)
    proc.send_signal(signal.SIGKILL)
    os.close(writer)
    proc.wait()
    proc.stdout.close()
    proc.stderr.close()
    assert (userdir / "vlkr-patches.zip").read_bytes() == EARLIER_ZIP
    assert (userdir / "vlkr-patches.zip.sha256").read_bytes() == EARLIER_SUM
    assert os.path.isdir(str(userdir / "PCH-1"))

    os.unlink(str(fifo))
    code, _, err = run_binary(binary, userdir, stdin, prefix=prefix, timeout=180)
    assert code == 0, err.decode(errors="replace")
    assert zip_contents(userdir / "vlkr-patches.zip")["PCH-1/0/a.rpm"] == data
    assert sha256sum_check(userdir).returncode == 0
    assert not os.path.lexists(str(userdir / "PCH-1"))
