"""Job 2's patch archive through the real binary, run as root in a working
directory that an ordinary user owns: links planted there never bring a file
from outside a patch folder into the archive, trees of any depth are packed
and removed, and the archive with its checksum is whole or absent, also when
the run is killed midway.

The catalogue holds one patch without files, so the download step does
nothing and the archive stage packs the patch folders planted beforehand."""
import fcntl
import os
import select
import signal
import socket
import subprocess
import time
import zipfile

import pytest

from conftest import MENU, PLAIN_BINARY, base_env, run_binary
from patch_fixtures import (patch, repo_prefix, transcript_lines, write_catalogue,
                            zip_contents)
from read_gate import ReadGate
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


def stage_lines(out):
    """The transcript lines from the archive stage on, without the notes on
    folders the catalogue does not name and on the replaced archive: every
    folder here is planted, and most runs replace an archive (the notes are
    the subject of test_last_word.py)."""
    lines = transcript_lines(out, MENU)
    done = [i for i, l in enumerate(lines) if l.startswith("Download complete.")]
    assert done, lines
    return [l for l in lines[done[0] + 1:] if not l.startswith("Note: ")]


def archive_lines(run, workdir, tmp_path, status=0, limit=()):
    """Job 2 as root, ending with exit status status; the transcript lines
    from the archive stage on. limit: an argv prefix that sets limits."""
    stdin, prefix = job2_args(tmp_path)
    code, out, err = run(stdin, prefix=list(limit) + prefix, timeout=180)
    assert code == status, err.decode(errors="replace")
    return stage_lines(out)


def temporaries(folder):
    return [n for n in os.listdir(str(folder)) if n.startswith(".vlkr-tmp-")]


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
    # Job 2 works in "." (the folder it locked), and names full paths.
    shown = "%s/PCH-x/0/%s" % (w, first)

    assert archive_lines(run, userdir, tmp_path, status=1) == failure_lines(
        1, "failed to add %s/PCH-x to archive: failed to open %s: open %s: "
           "symbolic link leads outside %s/PCH-x" % (w, shown, shown, w))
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


def test_killed_mid_archive_then_run_again(binary, userdir, tmp_path):
    """SIGKILL while the archive is being written (held in its second read of
    a file in the patch folder): the earlier archive and its checksum stay as
    they were; the next run writes a complete archive that sha256sum -c
    accepts."""
    make_user_dirs(userdir, "PCH-1", "0")
    data = os.urandom(300000)
    (userdir / "PCH-1" / "0" / "a.rpm").write_bytes(data)
    big = os.urandom(4 << 20)
    (userdir / "PCH-1" / "0" / "b.rpm").write_bytes(big)
    stdin, prefix = job2_args(tmp_path)
    with ReadGate(userdir / "PCH-1" / "0" / "b.rpm") as gate:
        proc = subprocess.Popen(prefix + [binary], cwd=str(userdir), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env())
        proc.stdin.write(stdin)
        proc.stdin.close()
        gate.wait_reads(2, proc=proc)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    proc.stdout.close()
    proc.stderr.close()
    assert (userdir / "vlkr-patches.zip").read_bytes() == EARLIER_ZIP
    assert (userdir / "vlkr-patches.zip.sha256").read_bytes() == EARLIER_SUM
    assert os.path.isdir(str(userdir / "PCH-1"))

    code, _, err = run_binary(binary, userdir, stdin, prefix=prefix, timeout=180)
    assert code == 0, err.decode(errors="replace")
    entries = zip_contents(userdir / "vlkr-patches.zip")
    assert entries["PCH-1/0/a.rpm"] == data and entries["PCH-1/0/b.rpm"] == big
    assert sha256sum_check(userdir).returncode == 0
    assert not os.path.lexists(str(userdir / "PCH-1"))


@pytest.mark.parametrize("kind", ["fifo", "link-to-fifo", "socket"])
def test_fifo_or_socket_fails_its_folder_at_once(run, userdir, tmp_path, kind):
    """A FIFO that a writer keeps open (job 2 once waited on one for ever,
    holding the folder's lock), a link to one, or a socket fails its patch
    folder at once with a line that says what it is. Nothing is replaced or
    removed, and the next run meets the same refusal, not a held lock."""
    w = os.path.realpath(str(userdir))
    folder = make_user_dirs(userdir, "PCH-1", "0")
    (folder / "a.rpm").write_bytes(b"package")
    special = folder / ("y-target" if kind == "link-to-fifo" else "x.rpm")
    if kind == "socket":
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(special))
    else:
        os.mkfifo(str(special))
        writer = os.open(str(special), os.O_RDWR | os.O_NONBLOCK)
    if kind == "link-to-fifo":
        os.symlink("y-target", str(folder / "x.rpm"))
    x = "%s/PCH-1/0/x.rpm" % w
    what = {"fifo": "is a FIFO", "link-to-fifo": "links to a FIFO", "socket": "is a socket"}[kind]
    error = ("failed to add %s/PCH-1 to archive: failed to open %s: open %s: %s, "
             "not a regular file" % (w, x, x, what))
    for _ in range(2):
        assert archive_lines(run, userdir, tmp_path, status=1) == failure_lines(1, error)
        assert (userdir / "vlkr-patches.zip").read_bytes() == EARLIER_ZIP
        assert (folder / "a.rpm").read_bytes() == b"package"
        assert not temporaries(userdir)
    if kind == "socket":
        sock.close()
    else:
        os.close(writer)


def test_file_truncated_while_packed_fails_its_folder(binary, userdir, tmp_path):
    """A 64 MiB file cut to 1 MiB while job 2 reads it (held at its third
    read): the folder fails with a line that says the file changed, nothing
    is reported [OK], the folder stays with the file as it now is, and the
    earlier archive is not replaced."""
    w = os.path.realpath(str(userdir))
    folder = make_user_dirs(userdir, "PCH-1", "0")
    big = folder / "big.rpm"
    big.write_bytes(os.urandom(64 << 20))
    stdin, prefix = job2_args(tmp_path)
    with ReadGate(big) as gate:
        proc = subprocess.Popen(prefix + [binary], cwd=str(userdir), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env())
        proc.stdin.write(stdin)
        proc.stdin.close()
        gate.wait_reads(3, proc=proc)
        os.truncate(str(big), 1 << 20)
    out = proc.stdout.read()
    err = proc.stderr.read()
    proc.wait(timeout=180)
    assert proc.returncode == 1, err.decode(errors="replace")
    path = "%s/PCH-1/0/big.rpm" % w
    assert stage_lines(out) == failure_lines(
        1, "failed to add %s/PCH-1 to archive: failed to write %s to archive: read %s: "
           "file changed while it was being archived" % (w, path, path))
    assert os.path.getsize(str(big)) == 1 << 20
    assert (userdir / "vlkr-patches.zip").read_bytes() == EARLIER_ZIP
    assert (userdir / "vlkr-patches.zip.sha256").read_bytes() == EARLIER_SUM
    assert not temporaries(userdir)


def read_until(proc, text, timeout=60):
    """Reads proc's standard output until text has appeared."""
    seen = b""
    deadline = time.time() + timeout
    while text.encode() not in seen:
        assert time.time() < deadline and proc.poll() is None, seen
        if select.select([proc.stdout], [], [], 0.1)[0]:
            seen += os.read(proc.stdout.fileno(), 4096)
    return seen


def test_folder_another_run_holds_is_left_alone(binary, run, userdir, tmp_path):
    """A second run working in w/PCH-inner (at its catalogue prompt, its
    folder locked): a run in w packs and removes the other patch folders,
    leaves that one alone with a line saying so, and ends with status 1.
    Once the other run has ended, the next run packs it."""
    w = os.path.realpath(str(userdir))
    inner = make_user_dirs(userdir, "PCH-inner")
    (inner / "notes.txt").write_bytes(b"inner work")
    (make_user_dirs(userdir, "PCH-1", "0") / "a.rpm").write_bytes(b"package")
    other = subprocess.Popen([binary], cwd=str(inner), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env())
    try:
        other.stdin.write(b"2\n")
        other.stdin.flush()
        read_until(other, "Enter path to patch JSON file: ")
        assert archive_lines(run, userdir, tmp_path, status=1) == [
            "", "Compressing 1 patch directories into vlkr-patches.zip...",
            "  [ERROR] Not packed: another run of velkaris-rhel-airgap is using this folder: "
            "%s/PCH-inner" % w,
            "[OK] Patch archive created: %s/vlkr-patches.zip (1 directories compressed)" % w,
            "", ""]
        assert (inner / "notes.txt").read_bytes() == b"inner work"
        assert set(zip_contents(userdir / "vlkr-patches.zip")) == {
            "PCH-1/", "PCH-1/0/", "PCH-1/0/a.rpm"}
    finally:
        other.stdin.close()
        other.stdout.read()
        other.stderr.read()
        other.wait(timeout=60)
    assert archive_lines(run, userdir, tmp_path) == ok_lines(w, 1)
    assert zip_contents(userdir / "vlkr-patches.zip")["PCH-inner/notes.txt"] == b"inner work"
    assert not os.path.lexists(str(inner))


def make_chain(top, levels):
    """levels nested folders "d" below top and a file "f" in the deepest."""
    fd = os.open(str(top), os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = sub
    os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.close(fd)
    return "d/" * levels + "f"


FILE_LIMIT = ["sh", "-c", 'ulimit -n 1024 && exec "$@"', "sh"]


def test_deep_trees_under_the_usual_file_limit(run, userdir, tmp_path):
    """With 1,024 open files at most: a patch folder 64 levels deep (as deep
    as the downloader goes) packs; one of 20,000 levels fails the archive
    with a clear error (once it crashed the walk, or every later run met
    "Too many open files"), leaves no temporary, and the next run meets the
    same refusal; once that folder is gone, a run packs and removes the
    other. On a tmpfs: removing 20,000 levels from a disk takes minutes."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512m", "vlkr-deep", str(userdir)],
                   check=True)
    try:
        os.chown(str(userdir), NOBODY, NOBODY)
        (userdir / "vlkr-patches.zip").write_bytes(EARLIER_ZIP)
        (userdir / "vlkr-patches.zip.sha256").write_bytes(EARLIER_SUM)
        w = os.path.realpath(str(userdir))
        at_limit = "PCH-a/" + make_chain(make_user_dirs(userdir, "PCH-a"), 62)
        assert at_limit.count("/") + 1 == 64
        make_chain(make_user_dirs(userdir, "PCH-z"), 20000)
        error = ("failed to add %s/PCH-z to archive: refusing path deeper than 64 folders: "
                 "%s/PCH-z%s" % (w, w, "/d" * 64))
        for _ in range(2):
            assert archive_lines(run, userdir, tmp_path, status=1,
                                 limit=FILE_LIMIT) == failure_lines(2, error)
            assert (userdir / "vlkr-patches.zip").read_bytes() == EARLIER_ZIP
            assert os.path.exists(str(userdir / at_limit))
            assert not temporaries(userdir)
        subprocess.run(["rm", "-rf", str(userdir / "PCH-z")], check=True)
        assert archive_lines(run, userdir, tmp_path, limit=FILE_LIMIT) == ok_lines(w, 1)
        assert python_zip_contents(userdir / "vlkr-patches.zip")[at_limit] == b""
        assert not os.path.lexists(str(userdir / "PCH-a"))
        assert sha256sum_check(userdir).returncode == 0
    finally:
        subprocess.run(["umount", "-l", str(userdir)])


def test_more_patch_folders_than_the_soft_file_limit(run, userdir, tmp_path):
    """1,100 patch folders under a soft limit of 1,024 open files (the hard
    one higher): the run packs and removes them all."""
    w = os.path.realpath(str(userdir))
    for i in range(1100):
        (userdir / ("PCH-%04d" % i)).mkdir()
        (userdir / ("PCH-%04d" % i) / "a.rpm").write_bytes(b"%d" % i)
    soft_limit = ["sh", "-c", 'ulimit -Sn 1024 && exec "$@"', "sh"]
    assert archive_lines(run, userdir, tmp_path, limit=soft_limit) == ok_lines(w, 1100)
    entries = zip_contents(userdir / "vlkr-patches.zip")
    assert entries["PCH-1099/a.rpm"] == b"1099" and len(entries) == 2200
    assert not [n for n in os.listdir(str(userdir)) if n.startswith("PCH-")]


def plant_patch_folders(workdir, count):
    """count patch folders PCH-00000... each with a language folder and one
    small file; returns their names."""
    names = ["PCH-%05d" % i for i in range(count)]
    for name in names:
        os.makedirs(str(workdir / name / "0"))
        (workdir / name / "0" / "a.rpm").write_bytes(name.encode())
    return names


def test_twenty_thousand_patch_folders_under_the_usual_file_limit(run, userdir, tmp_path):
    """20,000 patch folders under a limit of 1,024 open files (soft and hard:
    the run cannot raise it), one of them locked by another process: the
    others are packed into an archive that Python's own reader accepts
    entry by entry, and removed; the locked one is neither packed nor
    removed, and the run says so. Once they failed every run after."""
    w = os.path.realpath(str(userdir))
    names = plant_patch_folders(userdir, 20000)
    held = names[12345]
    (userdir / held / "0" / "mine.txt").write_bytes(b"another run's work")
    lock = os.open(str(userdir / held), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        lines = archive_lines(run, userdir, tmp_path, status=1, limit=FILE_LIMIT)
    finally:
        os.close(lock)
    assert lines == [
        "", "Compressing 19999 patch directories into vlkr-patches.zip...",
        "  [ERROR] Not packed: another run of velkaris-rhel-airgap is using this folder: "
        "%s/%s" % (w, held),
        "[OK] Patch archive created: %s/vlkr-patches.zip (19999 directories compressed)" % w,
        "", ""]
    packed = [n for n in names if n != held]
    with zipfile.ZipFile(str(userdir / "vlkr-patches.zip")) as z:
        assert z.testzip() is None
        assert z.namelist() == [e for n in packed for e in (n + "/", n + "/0/", n + "/0/a.rpm")]
        assert z.read("PCH-19999/0/a.rpm") == b"PCH-19999"
    assert sha256sum_check(userdir).returncode == 0
    assert [n for n in os.listdir(str(userdir)) if n.startswith("PCH-")] == [held]
    assert (userdir / held / "0" / "mine.txt").read_bytes() == b"another run's work"


def test_out_of_descriptors_names_the_limit(userdir, tmp_path):
    """Limits of open files too low for the archive stage's own files: the
    run fails with status 1, its line names the limit it met, and nothing is
    replaced or removed. Which file is the first one too many depends on the
    system's libraries, so the limit goes down until the archive stage is
    what fails. The plain build: the sanitizers need descriptors of their
    own to report anything."""
    w = os.path.realpath(str(userdir))
    (make_user_dirs(userdir, "PCH-1", "0") / "a.rpm").write_bytes(b"package")
    stdin, prefix = job2_args(tmp_path)
    stage_failures = []
    for limit in range(12, 3, -1):
        code, out, err = run_binary(
            os.path.abspath(PLAIN_BINARY), userdir, stdin,
            prefix=["sh", "-c", 'ulimit -n %d && exec "$@"' % limit, "sh"] + prefix)
        if b"Download complete." not in out:
            break  # failed before the archive stage
        lines = stage_lines(out)
        if code == 0:
            assert lines == ok_lines(w, 1)
            (userdir / "vlkr-patches.zip").write_bytes(EARLIER_ZIP)
            (userdir / "vlkr-patches.zip.sha256").write_bytes(EARLIER_SUM)
            (make_user_dirs(userdir, "PCH-1", "0") / "a.rpm").write_bytes(b"package")
            continue
        assert code == 1, (limit, lines, err)
        reason = ": Too many open files (limit: %d open files, hard limit %d; see ulimit -n)" % (
            limit, limit)
        failed = [l for l in lines if "Too many open files" in l]
        assert len(failed) == 1 and failed[0].endswith(reason), (limit, lines)
        assert failed[0].startswith("  [ERROR] Failed to create vlkr-patches.zip: ") or \
            failed[0].startswith("Error reading output directory for compression: open %s" % w)
        stage_failures.append(failed[0])
        assert (userdir / "vlkr-patches.zip").read_bytes() == EARLIER_ZIP
        assert (userdir / "PCH-1" / "0" / "a.rpm").read_bytes() == b"package"
        assert not temporaries(userdir)
    assert any("[ERROR] Failed to create" in l for l in stage_failures), stage_failures
