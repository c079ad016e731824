"""How a run ends and what it leaves behind: one run at a time in a working
directory, temporaries of a killed run cleared, an exit status a script can
act on, and a root run that neither follows an ordinary user's links nor
packs a file it did not write."""
import os
import pathlib
import resource
import select
import shutil
import subprocess
import tempfile
import time
import zipfile

import pytest

from conftest import MENU, PLAIN_BINARY, base_env, run_binary
from patch_fixtures import CONFIRM_PROMPT, file_entry, patch, repo_prefix, write_catalogue
from satellite_server import NOBODY, Satellite, job1_input
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class
from test_install_stage import (LABELS, SEED_CACHE, fake_satellite, repo_element,  # noqa: F401
                                site, write_fakes)

CATALOGUE_PROMPT = b"Enter path to patch JSON file: "


def busy_line(folder):
    return "Error: another run of velkaris-rhel-airgap is using this folder: %s\n" % folder


def start_and_wait_for(binary, cwd, stdin, marker, env=None, prefix=()):
    """Starts a run and returns it and what it printed once marker has been
    printed (it is then inside its job, holding the folder)."""
    p = subprocess.Popen(list(prefix) + [binary], cwd=str(cwd), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env if env is not None else base_env())
    p.stdin.write(stdin)
    p.stdin.flush()
    seen = b""
    deadline = time.monotonic() + 60
    while marker not in seen:
        assert time.monotonic() < deadline, seen
        ready, _, _ = select.select([p.stdout], [], [], 1)
        if ready:
            chunk = os.read(p.stdout.fileno(), 4096)
            assert chunk, seen
            seen += chunk
    return p, seen


@pytest.mark.parametrize("second_choice", [b"1\n", b"2\n"])
def test_a_second_run_in_the_same_folder_ends_at_once(binary, workdir, second_choice):
    first, _ = start_and_wait_for(binary, workdir, b"2\n", CATALOGUE_PROMPT)
    try:
        code, out, err = run_binary(binary, workdir, second_choice + b"x\n")
        assert (code, err) == (1, b"")
        assert out.decode() == MENU + busy_line(workdir) + "\n"
    finally:
        first.stdin.close()
        first.wait(timeout=60)
    # The first run went on undisturbed, ended by the empty answer.
    assert first.returncode == 1
    assert os.listdir(workdir) == []


def test_a_killed_run_leaves_the_folder_free_and_its_temporaries_are_cleared(binary, workdir):
    stale = workdir / ".vlkr-tmp-0123456789abcdef"
    stale.write_bytes(b"half an archive")
    kept = workdir / ".vlkr-tmpish"
    kept.write_bytes(b"not ours")
    first, _ = start_and_wait_for(binary, workdir, b"2\n", CATALOGUE_PROMPT)
    first.kill()
    first.wait(timeout=60)
    # The lock died with the process; the next run clears what a killed run left.
    code, out, _ = run_binary(binary, workdir, b"2\n\n")
    assert code == 1
    assert out.decode().endswith("Error: Patch file path cannot be empty.\n\n")
    assert not stale.exists()
    assert kept.read_bytes() == b"not ours"


@pytest.fixture
def public_dir():
    """A folder an ordinary user can reach (pytest's own are 0700)."""
    d = tempfile.mkdtemp(prefix="vlkr-outcome-", dir="/tmp")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


def test_a_folder_the_user_cannot_write_is_still_usable(binary, public_dir):
    folder = public_dir / "ro"
    folder.mkdir()
    os.chmod(str(folder), 0o555)
    catalogue = public_dir / "c.json"
    catalogue.write_text('{"objectList": [{"name": "PCH-1", "platform": "OTHER"}]}')
    os.chmod(str(catalogue), 0o644)
    p = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                        "--clear-groups", binary], cwd=str(folder),
                       input=b"2\n%s\n" % str(catalogue).encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=base_env(), timeout=60)
    assert (p.returncode, p.stderr) == (0, b""), p.stdout
    assert p.stdout.decode().endswith("No UNIX_RED_HAT patches found after filtering.\n\n")


def test_running_out_of_memory_ends_the_job_with_a_line_and_status_1(tmp_path, workdir):
    # A catalogue larger than the address space left: its buffer cannot be had.
    catalogue = tmp_path / "huge.json"
    with open(str(catalogue), "wb") as f:
        f.truncate(1 << 30)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))

    p = subprocess.run([os.path.abspath(PLAIN_BINARY)], cwd=str(workdir),
                       input=b"2\n%s\ny\n" % str(catalogue).encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=base_env(), timeout=120, preexec_fn=limit)
    assert (p.returncode, p.stderr) == (1, b"")
    assert p.stdout.decode().endswith(
        "\nLoading patch file...\n\nError: out of memory; the job was stopped.\n\n")


def test_running_out_of_memory_inside_a_transfer_fails_the_request(tmp_path, workdir):
    # A page just under the body limit, with an address space too small to
    # hold it: the allocation fails inside the transfer's callback, which
    # must end the request, not unwind through the transfer library.
    sat = Satellite(str(tmp_path))
    sat.listing(['{"id":1,"name":"big","description":"%s"}' % ("x" * (60 << 20))])

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (100 << 20, 100 << 20))

    with sat.server:
        p = subprocess.run([os.path.abspath(PLAIN_BINARY)], cwd=str(workdir),
                           input=job1_input(sat.url()), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=base_env(SSL_CERT_FILE=sat.ca.ca_file), timeout=120,
                           preexec_fn=limit)
    text = p.stdout.decode()
    assert (p.returncode, p.stderr) == (1, b""), text
    assert text.endswith(": out of memory\n\n"), text
    assert "\nError during metadata sync: " in text


# ------------------------------------------------- job 1 as root, hostile folder --

LINKED = ["satellite_config.enc", "satellite_repositories.json", "vlkr-server-cache.repo"]


def test_links_planted_under_the_fixed_names_are_replaced_not_followed(run, site):
    victim = os.path.join(site.base, "victim")
    with open(victim, "w") as f:
        f.write("root's file\n")
    os.chmod(victim, 0o600)
    for name in LINKED:
        path = os.path.join(site.work, name)
        os.symlink(victim, path)
        os.lchown(path, NOBODY, NOBODY)
    write_fakes(site)
    sat = fake_satellite(site)
    with sat.server:
        # The link makes a saved configuration appear to exist: "n" declines it.
        code, out, err = run(b"1\nn\n%s\nadmin\nsecret\n" % sat.url().encode(), cwd=site.work,
                             env=base_env(SSL_CERT_FILE=sat.ca.ca_file),
                             prefix=site.prefix(setup=SEED_CACHE), timeout=600)
    assert code == 0, err
    assert "Airgap package created" in out.decode()
    with open(victim) as f:
        assert f.read() == "root's file\n"
    assert os.stat(victim).st_mode & 0o777 == 0o600
    for name in LINKED:
        assert not os.path.islink(os.path.join(site.work, name)), name
    assert not any(n.startswith(".vlkr-tmp-") for n in os.listdir(site.work))


def test_a_failed_export_builds_no_package_and_keeps_the_earlier_file(run, site):
    # Repository elements far larger than the other files, and a file-size
    # limit between the two: only the repositories file cannot be written.
    earlier = b'[\n  {"id": 0}\n]'
    with open(os.path.join(site.work, "satellite_repositories.json"), "wb") as f:
        f.write(earlier)
    write_fakes(site)
    sat = fake_satellite(site)
    sat.listing([repo_element(i, label, "https://cdn.test/%s/" % label, name)[:-1]
                 + ',"description":"%s"}' % ("x" * 4000)
                 for i, (label, name) in enumerate(LABELS, 1)])
    with sat.server:
        code, out, err = run(b"1\n%s\nadmin\nsecret\n" % sat.url().encode(), cwd=site.work,
                             env=base_env(SSL_CERT_FILE=sat.ca.ca_file),
                             prefix=site.prefix(setup=SEED_CACHE, runas="/usr/bin/prlimit --fsize=3000 --"),
                             timeout=600)
    text = out.decode()
    assert code == 1, err
    assert ("\nError saving repositories to file: failed to write file: write "
            "satellite_repositories.json: File too large\n") in text
    assert text.endswith(
        "\nCreating final airgap package: vlkr-rhel-metadata.zip...\n"
        "\nError creating airgap package: satellite_repositories.json was not written by this"
        " run\n\n")
    with open(os.path.join(site.work, "satellite_repositories.json"), "rb") as f:
        assert f.read() == earlier
    assert not os.path.exists(os.path.join(site.work, "vlkr-rhel-metadata.zip"))
    assert not any(n.startswith(".vlkr-tmp-") for n in os.listdir(site.work))


def test_a_working_directory_swapped_for_a_link_at_the_prompt_is_not_followed(binary, tmp_path):
    # The folder's owner may rename it and put a link in its place while a
    # root run waits at the confirmation: the run goes on in the folder it
    # started in, never in the link's target.
    ca = CertAuthority(str(tmp_path))
    server = Server(ca)
    server.route("/a.rpm", Reply(200, b"patch bytes"))
    work, moved, target = tmp_path / "work", tmp_path / "moved", tmp_path / "target"
    work.mkdir()
    target.mkdir()
    catalogue = write_catalogue(tmp_path, [patch("PCH-1", [file_entry("a.rpm", server.url("/a.rpm"))])])
    with server:
        p, seen = start_and_wait_for(binary, work, b"2\n%s\n" % catalogue.encode(),
                                     CONFIRM_PROMPT.encode(),
                                     env=base_env(SSL_CERT_FILE=ca.ca_file),
                                     prefix=repo_prefix(tmp_path, None))
        os.rename(str(work), str(moved))
        os.symlink(str(target), str(work))
        rest, err = p.communicate(b"y\n", timeout=120)
    text = (seen + rest).decode()
    assert (p.returncode, err) == (0, b""), text
    assert "[OK] Patch archive created: %s/vlkr-patches.zip" % work in text
    assert os.listdir(str(target)) == []
    assert sorted(os.listdir(str(moved))) == ["vlkr-patches.zip", "vlkr-patches.zip.sha256"]


def test_a_file_name_never_leaves_its_patch_folder(binary, tmp_path, workdir):
    # A catalogue entry may reach a sibling language folder, but not the
    # working directory's own files nor another patch's folder.
    ca = CertAuthority(str(tmp_path))
    server = Server(ca)
    server.route("/f", Reply(200, b"from the server"))
    url = server.url("/f")
    (workdir / "satellite_config.enc").write_bytes(b"sealed credentials")
    catalogue = write_catalogue(tmp_path, [
        patch("PCH-1", [file_entry("x.rpm", url, lang=1),
                        file_entry("../../satellite_config.enc", url),
                        file_entry("../../PCH-2/0/b.rpm", url),
                        file_entry("../1/ok.rpm", url)]),
        patch("PCH-2", [file_entry("b.rpm", url)]),
    ])
    with server:
        code, out, err = run_binary(binary, workdir, b"2\n%s\ny\n" % catalogue.encode(),
                                    env=base_env(SSL_CERT_FILE=ca.ca_file),
                                    prefix=repo_prefix(tmp_path, None))
    text = out.decode()
    assert (code, err) == (1, b""), text
    for refused in ("satellite_config.enc", "PCH-2/0/b.rpm"):
        assert ("  [ERROR] Download failed: refusing path outside the patch folder: %s/%s\n"
                % (os.path.realpath(str(workdir)), refused)) in text
    assert (workdir / "satellite_config.enc").read_bytes() == b"sealed credentials"
    assert "Download complete. 3/5 files downloaded to: " in text, text
    with zipfile.ZipFile(str(workdir / "vlkr-patches.zip")) as z:
        assert sorted(n for n in z.namelist() if not n.endswith("/")) == [
            "PCH-1/1/ok.rpm", "PCH-1/1/x.rpm", "PCH-2/0/b.rpm"]
