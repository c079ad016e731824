"""Job 2 from both sides: the connected host downloads a patch RPM through
the real binary into vlkr-patches.zip; the air-gapped host, with no network
at all, unpacks that archive and installs the RPM with dnf from the local
files only, exactly as an administrator would.

The air-gapped side runs in a private mount namespace whose /etc, /var,
/root, /run and /usr are overlays on a namespace-only tmpfs, so neither the
installed package nor dnf's state reaches the host (root only)."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import base_env
from patch_fixtures import (archive_tail, cert_repo, file_entry, md5, patch, run_job,
                            write_catalogue, zip_contents)
from tls_server import Reply, Server
from tls_server import TestCA as CertAuthority  # not a test class

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs private mount namespaces")

PACKAGE = "vlkr-e2e-patch"
RPM = PACKAGE + "-1.0-1.noarch.rpm"
PAYLOAD = "/usr/share/vlkr-e2e-patch/fixed.txt"
CDN_PATH = "/content/dist/rhel9/9/x86_64/baseos/os/Packages/v/" + RPM

RPM_RECIPE = """Name: %s
Version: 1.0
Release: 1
Summary: Tiny patch package
License: MIT
BuildArch: noarch

%%description
Tiny noarch package standing in for a patch.

%%install
mkdir -p %%{buildroot}%s
echo fixed > %%{buildroot}%s

%%files
%s
""" % (PACKAGE, os.path.dirname(PAYLOAD), PAYLOAD, PAYLOAD)

# The air-gapped host: overlays first, then RHEL's stock dnf.conf (Debian's
# differs) and rpm database location, then the administrator's commands.
AIRGAP_HOST = r"""set -e
S="$0"
mount -t tmpfs -o mode=0700 vlkr-scratch "$S"
for d in etc var root run usr; do
    mkdir -p "$S/$d.upper" "$S/$d.work"
    mount -t overlay "vlkr-$d" -o "lowerdir=/$d,upperdir=$S/$d.upper,workdir=$S/$d.work" "/$d"
done
mkdir -p /etc/dnf/vars /etc/rpm
printf '[main]\ngpgcheck=1\ninstallonly_limit=3\nclean_requirements_on_remove=True\nbest=True\nskip_if_unavailable=False\nmodule_platform_id=platform:el9\n' > /etc/dnf/dnf.conf
echo 9 > /etc/dnf/vars/releasever
echo '%_dbpath /var/lib/rpm' > /etc/rpm/macros.dbpath
"""

ADMIN = """sha256sum -c vlkr-patches.zip.sha256
unzip -q vlkr-patches.zip -d /var/tmp/vlkr-patches
dnf install -y --disablerepo='*' /var/tmp/vlkr-patches/PCH-*/*/*.rpm
rpm -q %s
cat %s
""" % (PACKAGE, PAYLOAD)

HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


@pytest.fixture(scope="module")
def rpm_bytes(tmp_path_factory):
    """One tiny noarch RPM built with rpmbuild."""
    for tool in ("rpmbuild", "dnf", "rpm", "unzip", "unshare"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)
    top = tmp_path_factory.mktemp("rpm")
    recipe = top / (PACKAGE + ".rpm-recipe")
    recipe.write_text(RPM_RECIPE)
    subprocess.run(["rpmbuild", "-bb", "--define", "_topdir %s" % (top / "build"),
                    "--define", "_dbpath %s" % (top / "rpmdb"),
                    "--define", "_tmppath %s" % (top / "tmp"), str(recipe)],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return (top / "build" / "RPMS" / "noarch" / RPM).read_bytes()


def run_airgapped(folder, script):
    """Runs script in folder on a simulated air-gapped host: no network,
    overlays over the system folders. Returns the completed process."""
    scratch = tempfile.mkdtemp(prefix="vlkr-airgap-")
    try:
        env = base_env(PATH=HOST_PATH)
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "--net",
             "sh", "-c", AIRGAP_HOST + script, scratch],
            cwd=str(folder), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    finally:
        os.rmdir(scratch)


def test_downloaded_patch_installs_on_the_airgapped_host(run, workdir, tmp_path, rpm_bytes):
    ca = CertAuthority(tmp_path)
    cert = ca.client_cert("rhel-host")
    patches = [
        patch("PCH-2024-0001", [file_entry(RPM, "")], title="vlkr-e2e-patch bug fix update"),
        patch("PCH-WIN-7", [file_entry("kb.msu", "https://127.0.0.1:1/kb.msu")],
              platform="WINDOWS"),
    ]
    with Server(ca, require_client_cert=True) as cdn:
        cdn.route(CDN_PATH, Reply(200, rpm_bytes))
        patches[0]["downloadFileDetails"][0]["url"] = cdn.url(CDN_PATH)
        catalogue = write_catalogue(tmp_path, patches)
        lines = run_job(run, workdir, catalogue, ca, cert_repo(cert.cert_file, cert.key_file))
        assert cdn.paths() == [CDN_PATH] and cdn.client_certs == ["rhel-host"]

    outdir = os.path.realpath(str(workdir))
    done = lines.index("Download complete. 1/1 files downloaded to: %s" % outdir)
    assert lines[done - 4:] == [
        "Processing patch: PCH-2024-0001 - vlkr-e2e-patch bug fix update",
        "  Downloading: %s ..." % RPM,
        "  [OK] %s (MD5: %s) [1/1]" % (RPM, md5(rpm_bytes)),
        "", "Download complete. 1/1 files downloaded to: %s" % outdir,
    ] + archive_tail(outdir, 1)
    assert sorted(os.listdir(outdir)) == ["vlkr-patches.zip", "vlkr-patches.zip.sha256"]
    assert zip_contents(workdir / "vlkr-patches.zip") == {
        "PCH-2024-0001/": b"", "PCH-2024-0001/0/": b"", "PCH-2024-0001/0/" + RPM: rpm_bytes}

    # Carried over to the air-gapped host, where only the archive and its checksum exist.
    admin = tmp_path / "airgapped"
    admin.mkdir()
    shutil.copy(str(workdir / "vlkr-patches.zip"), str(admin))
    shutil.copy(str(workdir / "vlkr-patches.zip.sha256"), str(admin))
    p = run_airgapped(admin, ADMIN)
    out, err = p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")
    assert p.returncode == 0, out + err
    assert "Installed:\n  %s-1.0-1.noarch" % PACKAGE in out, out
    assert out.startswith("vlkr-patches.zip: OK\n"), out
    assert out.endswith("\nComplete!\n%s-1.0-1.noarch\nfixed\n" % PACKAGE), out

    # Nothing of it reached this host.
    assert not os.path.exists("/var/tmp/vlkr-patches")
    assert not os.path.exists(PAYLOAD)

