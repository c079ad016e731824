"""Installation and packaging: the man page renders cleanly, `cmake --install`
honours DESTDIR and the prefix, and the RPM recipe builds a package holding
exactly the binary and the man page."""
import os
import shutil
import subprocess
import tarfile

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(ROOT, "docs", "velkaris-rhel-airgap.1")
# The RPM recipe is the one file of packaging/.
RECIPE = os.path.join(ROOT, "packaging", os.listdir(os.path.join(ROOT, "packaging"))[0])
BUILD_DIR = os.environ.get("VLKR_BUILD_DIR")


def test_man_page_renders_without_warnings():
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    p = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True,
                       env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
    assert p.returncode == 0
    assert p.stderr == b""
    text = p.stdout.decode()
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "ENVIRONMENT",
                    "EXIT STATUS", "SECURITY", "EXAMPLES"):
        assert "\n" + section + "\n" in text
    for path in ("satellite_config.enc", "satellite_repositories.json", "vlkr-server-cache.repo",
                 "/etc/yum.repos.d/redhat.repo", "/var/cache/dnf", "vlkr-repo-cache.zip",
                 "vlkr-rhel-metadata.zip", "vlkr-patches.zip", "VELKARIS_CREDENTIALS_KEY",
                 "SSL_CERT_FILE", "SSL_CERT_DIR"):
        assert path in text


@pytest.mark.skipif(not BUILD_DIR, reason="needs the CMake build folder")
def test_install_honours_destdir_and_prefix(tmp_path):
    dest = tmp_path / "root"
    p = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/opt/vlkr"],
                       env=dict(os.environ, DESTDIR=str(dest)), capture_output=True)
    assert p.returncode == 0, p.stderr
    installed = sorted(os.path.relpath(os.path.join(d, f), dest)
                       for d, _, files in os.walk(dest) for f in files)
    assert installed == ["opt/vlkr/bin/velkaris-rhel-airgap",
                         "opt/vlkr/share/man/man1/velkaris-rhel-airgap.1"]
    assert os.access(dest / "opt/vlkr/bin/velkaris-rhel-airgap", os.X_OK)


def _source_tarball(dest_dir, version):
    top = "velkaris-rhel-airgap-" + version
    path = os.path.join(dest_dir, top + ".tar.gz")
    skip = {".git", "build", "velkaris-rhel-airgap", "__pycache__"}

    def keep(info):
        parts = info.name.split("/")
        return None if len(parts) > 1 and parts[1] in skip or "__pycache__" in parts else info

    with tarfile.open(path, "w:gz") as tar:
        tar.add(ROOT, arcname=top, filter=keep)
    return path


@pytest.mark.skipif(not shutil.which("rpmbuild"), reason="rpmbuild is not installed")
def test_rpm_holds_exactly_the_binary_and_the_man_page(tmp_path):
    version = next(line.split()[1] for line in open(RECIPE) if line.startswith("Version:"))
    top = tmp_path / "rpmbuild"
    for d in ("SOURCES", "SPECS", "BUILD", "RPMS", "SRPMS", "BUILDROOT"):
        (top / d).mkdir(parents=True)
    _source_tarball(str(top / "SOURCES"), version)
    # The recipe's %check is for RHEL builders; here the unit tests already ran.
    p = subprocess.run(["rpmbuild", "-bb", "--nodeps", "--nocheck", "--define", "_topdir " + str(top),
                        "--define", "_smp_build_ncpus 2", RECIPE],
                       capture_output=True, timeout=1800)
    assert p.returncode == 0, p.stderr.decode()[-3000:]
    rpms = [os.path.join(d, f) for d, _, files in os.walk(top / "RPMS") for f in files
            if f.endswith(".rpm")]
    assert len(rpms) == 1
    listing = subprocess.run(["rpm", "-qlp", rpms[0]], capture_output=True, text=True)
    assert listing.returncode == 0
    files = listing.stdout.split()
    assert len(files) == 2
    assert "/usr/bin/velkaris-rhel-airgap" in files
    assert any(f.startswith("/usr/share/man/man1/velkaris-rhel-airgap.1") for f in files)
