"""Job 1's install stage, run as root through the real binary: the repo file
copied into /etc/yum.repos.d, the four cache commands, the archives.

Every run happens in a private mount namespace whose /etc, /var, /root and
/run are overlays on a namespace-only tmpfs and whose /var/cache is an empty
tmpfs, so the host's own files never change. The failure paths use small
fake `dnf`/`yum` scripts as the only programs on PATH; the round trip at the
end uses the real dnf against repositories served over mutual TLS."""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import zipfile

import pytest

from conftest import base_env
from patch_fixtures import digest_line
import tls_server
from satellite_server import NOBODY, Satellite, job1_input

REPOS_DIR = "/etc/yum.repos.d/"
INSTALLED = "/etc/yum.repos.d/vlkr-server-cache.repo"
CACHE_DIR = "/var/cache/dnf"
DNF5_CACHE_DIR = "/var/cache/libdnf5"

def isolation(folders="etc var root run"):
    """Shell lines that make a private mount namespace a disposable copy of
    the host: overlays over the folders, their upper layers on a tmpfs at
    "$S"; an empty dnf cache; empty repo folders."""
    return r"""mount -t tmpfs -o mode=0700 vlkr-scratch "$S"
for d in %s; do
    mkdir -p "$S/$d.upper" "$S/$d.work"
    mount -t overlay "vlkr-$d" -o "lowerdir=/$d,upperdir=$S/$d.upper,workdir=$S/$d.work" "/$d"
done
mount -t tmpfs vlkr-cache /var/cache
mkdir -p /var/cache/dnf
for d in /etc/yum.repos.d /etc/yum/repos.d /etc/distro.repos.d; do
    if [ -d "$d" ]; then mount -t tmpfs vlkr-reposdir "$d"; fi
done
mkdir -p /etc/yum.repos.d
""" % folders


# The namespace: overlays first, then the test's own setup, then the binary
# (its stdout is the only thing on fd 1), then a report of what it left.
SANDBOX = r"""
set -e
exec 3>&1 1>&2
S="$0"; R="$1"; shift
""" + isolation().replace("%", "%%") + r"""%(setup)s
set +e
HOST_PATH="$PATH"
export PATH="%(path)s"
%(runas)s "$@" 1>&3
rc=$?
export PATH="$HOST_PATH"
ls -A /etc/yum.repos.d > "$R/reposdir.txt" 2>&1
if [ -f /etc/yum.repos.d/vlkr-server-cache.repo ]; then
    cp /etc/yum.repos.d/vlkr-server-cache.repo "$R/installed.repo"
    stat -c %%a /etc/yum.repos.d/vlkr-server-cache.repo > "$R/installed.mode"
fi
ls -A /var/cache/dnf > "$R/cache.txt"
%(post)s
exit $rc
"""

RUN_AS_NOBODY = "/usr/bin/setpriv --reuid=%d --regid=%d --clear-groups" % (NOBODY, NOBODY)


class Site:
    """Folders the unprivileged user can reach: a working directory, a
    report folder, the namespace's scratch folder, fake programs."""

    def __init__(self, base):
        self.base = base
        self.work = os.path.join(base, "work")
        self.report = os.path.join(base, "report")
        self.scratch = os.path.join(base, "scratch")
        self.bin = os.path.join(base, "bin")
        for d in (self.work, self.report, self.scratch, self.bin):
            os.mkdir(d)
        os.chown(self.work, NOBODY, NOBODY)

    def read(self, name, folder=None):
        path = os.path.join(folder or self.report, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "surrogateescape")

    def prefix(self, setup="", post="", runas="", path=None, net=False):
        """argv prefix running a command in a fresh namespace with PATH=path
        (default: the fake programs only); with net, no network at all."""
        script = SANDBOX % {"setup": setup, "post": post, "runas": runas,
                            "path": path or self.bin}
        scratch = tempfile.mkdtemp(dir=self.scratch)
        return (["unshare", "--mount", "--propagation", "private"] + (["--net"] if net else [])
                + ["sh", "-c", script, scratch, self.report])


@pytest.fixture
def site():
    base = tempfile.mkdtemp(prefix="vlkr-install-")
    os.chmod(base, 0o755)
    yield Site(base)
    shutil.rmtree(base)


def repo_element(rid, label, url, name):
    return ('{"id":%d,"name":"%s","label":"%s","content_type":"yum","url":"%s"}'
            % (rid, name, label, url))


def run_job1(run, site, sat, status=0, **prefix):
    """Job 1 as root (or as prefix's runas) in a namespace, ending with exit
    status status; (stdout, stderr) texts."""
    code, out, err = run(job1_input(sat.url()), cwd=site.work,
                         env=base_env(SSL_CERT_FILE=sat.ca.ca_file),
                         prefix=site.prefix(**prefix), timeout=600)
    assert code == status, err.decode("utf-8", "replace")
    return out.decode("utf-8", "surrogateescape"), err.decode("utf-8", "replace")


def stage_output(out, work):
    """What follows the repo file's success line: the install stage's lines."""
    marker = "Repo file saved to: %s/vlkr-server-cache.repo\n" % work
    assert marker in out, out
    return out.split(marker, 1)[1]


# ------------------------------------------------------- fake programs --

FAKE = """#!/bin/sh
printf '%%s' "${0##*/}"; for a in "$@"; do printf ' [%%s]' "$a"; done; printf '\\n'
printf '%%s on stderr\\n' "${0##*/}" >&2
case "$1" in
%(cases)s
esac
"""

CACHE_FOLDERS = ["appstream-vlkr-cache-0123456789abcdef", "baseos-vlkr-cache-fedcba9876543210"]
LABELS = [("appstream", "AppStream"), ("baseos", "BaseOS")]


def outcome(status):
    return "kill -TERM $$" if status == "signal" else "exit %d" % status


def write_fakes(site, dnf=0, rm=True, clean=0, makecache=0, cache_dir=CACHE_DIR, cached=None):
    """dnf/yum scripts that print their arguments and end as told (None: no
    such program); makecache leaves two cache folders in cache_dir when it
    succeeds. cached: the folders makecache fills whatever its status; the
    others it leaves empty, as dnf does for a repository it could not reach."""
    def script(name, cases):
        path = os.path.join(site.bin, name)
        with open(path, "w") as f:
            f.write(FAKE % {"cases": cases})
        os.chmod(path, 0o755)

    os.symlink("/bin/bash", os.path.join(site.bin, "bash"))
    if rm:
        os.symlink("/bin/rm", os.path.join(site.bin, "rm"))
    if dnf is not None:
        script("dnf", "  *) %s;;" % outcome(dnf))
    if cached is None:
        cached = CACHE_FOLDERS if makecache == 0 else []
    make = ""
    for d in CACHE_FOLDERS if cached else []:
        make += "/bin/mkdir -p %s/%s/repodata\n" % (cache_dir, d)
        if d in cached:
            make += "echo '<repomd/>' > %s/%s/repodata/repomd.xml\n" % (cache_dir, d)
    if makecache is not None:
        script("yum", "  clean) %s;;\n  *) %s%s;;" % (outcome(clean), make, outcome(makecache)))


def fake_line(name, *args):
    return name + "".join(" [%s]" % a for a in args) + "\n"


COMMANDS = [
    ("\nRunning: dnf module reset '*' -y\n", fake_line("dnf", "module", "reset", "*", "-y"),
     "Warning: dnf module reset failed: %s\n"),
    ("\nRunning: rm -rf /var/cache/dnf/*-vlkr-cache-*\n", "",
     "Warning: failed to remove stale vlkr-cache directories: %s\n"),
    ("\nRunning: yum clean all\n", fake_line("yum", "clean", "all"),
     "Warning: yum clean all failed: %s\n"),
    ("\nRunning: yum --disablerepo=* --enablerepo=*-vlkr-cache makecache\n",
     fake_line("yum", "--disablerepo=*", "--enablerepo=*-vlkr-cache", "makecache"),
     "Warning: yum makecache failed: %s\n"),
]


def failure_text(status, program="dnf"):
    if status is None:
        return 'exec: "%s": executable file not found in $PATH' % program
    if status == "signal":
        return "signal: terminated"
    return "exit status %d" % status


DNF5_REMOVAL = ("\nRunning: rm -rf /var/cache/libdnf5/*-vlkr-cache-*\n", "",
                "Warning: failed to remove stale vlkr-cache directories: %s\n")


DONE = "\nDone! Repository cache has been refreshed.\n"
NO_CACHE = "\nError: no repository cache was built; no air-gap package was made\n"


def commands_text(dnf, rm, clean, makecache, dnf5=False, account=DONE):
    """The commands' lines (makecache None: no yum at all), then the cache
    account; a host with a dnf5 cache root gets its own removal."""
    text = "\nRepo file copied to: %s\n" % INSTALLED
    rm_status = 0 if rm else 127  # bash without rm: 127
    commands = COMMANDS[:2] + [DNF5_REMOVAL] + COMMANDS[2:] if dnf5 else COMMANDS
    statuses = [dnf, rm_status] + ([rm_status] if dnf5 else []) + [clean, makecache]
    programs = ["dnf", "bash"] + (["bash"] if dnf5 else []) + ["yum", "yum"]
    for (announce, printed, warning), status, program in zip(commands, statuses, programs):
        text += announce
        if status is not None:
            text += printed
        if status != 0:
            text += warning % failure_text(status, program)
    return text + account


def incomplete(missing, total):
    return ("\nWarning: the metadata cache is incomplete: %d of %d repositories have no cache: %s\n"
            % (len(missing), total, ", ".join(missing)))





def archives_text(work, matched, package_error=None, cache_dir=CACHE_DIR, holds=None):
    """holds: (cached, of) when the package lacks some repositories' caches."""
    text = "\nScanning %s for matching repository cache folders...\n" % cache_dir
    if matched:
        text += "".join("  Found: %s/%s\n" % (cache_dir, d) for d in matched)
        text += "  Matched %d folder(s). Creating vlkr-repo-cache.zip...\n" % len(matched)
        text += "  DNF cache archive created: %s/vlkr-repo-cache.zip\n" % work
    else:
        text += "  No matching DNF cache folders found.\n"
    text += "\nCreating final airgap package: vlkr-rhel-metadata.zip...\n"
    if package_error:
        return text + "\nError creating airgap package: %s\n" % package_error
    text += ("Airgap package created: %s/vlkr-rhel-metadata.zip\n" % work
             + digest_line(work, "vlkr-rhel-metadata.zip") + "\n")
    if holds:
        text += ("\nThis package is incomplete: it holds the metadata cache of %d of %d "
                 "repositories:\n" % holds)
    else:
        text += "\nThis package contains everything needed for air-gapped RHEL systems:\n"
    return text + (
        "  - vlkr-server-cache.repo (repository configuration)\n"
        "  - satellite_repositories.json (repository metadata JSON)\n"
        "  - vlkr-repo-cache.zip (DNF cache data)\n")


def fake_satellite(site):
    sat = Satellite(site.base)
    return sat.listing([repo_element(i, label, "https://cdn.test/%s/" % label, name)
                        for i, (label, name) in enumerate(LABELS, 1)])


# What the cache holds before the commands run: a stale folder of an
# earlier run (removed by command 2), another repository's folder and a
# plain file whose name begins with a repo id (neither is archived).
SEED_CACHE = ("mkdir -p /var/cache/dnf/old-vlkr-cache-0000/repodata /var/cache/dnf/other-1111\n"
              "echo x > /var/cache/dnf/appstream-vlkr-cache.solv\n")


REPO_IDS = ["appstream-vlkr-cache", "baseos-vlkr-cache"]


@pytest.mark.parametrize("dnf, rm, clean, makecache, cached, earlier", [
    pytest.param(0, True, 0, 0, None, False, id="all-succeed"),
    pytest.param(0, True, 1, 0, None, False, id="one-exits-1"),
    pytest.param(None, True, 0, 0, None, False, id="dnf-missing"),
    pytest.param(0, True, 0, "signal", None, False, id="makecache-killed"),
    # A repository that could not be reached leaves an empty folder, whether
    # makecache fails or (skip_if_unavailable) reports success.
    pytest.param(0, True, 0, 1, CACHE_FOLDERS[:1], False, id="one-of-two-cached"),
    pytest.param(0, True, 0, 0, CACHE_FOLDERS[1:], False, id="one-of-two-cached-exit-0"),
    pytest.param(0, True, None, None, None, True, id="yum-missing-earlier-package"),
    pytest.param(None, False, 1, 1, None, False, id="all-fail-no-cache"),
    pytest.param(None, False, 2, 3, None, True, id="all-fail-earlier-package"),
])
def test_commands_and_archives(run, site, dnf, rm, clean, makecache, cached, earlier):
    write_fakes(site, dnf=dnf, rm=rm, clean=clean, makecache=makecache, cached=cached)
    old = {}
    if earlier:
        # An earlier run's package and cache archive stay as they were: they
        # are another run's (another server, another day).
        with zipfile.ZipFile(os.path.join(site.work, "vlkr-repo-cache.zip"), "w") as z:
            z.writestr("earlier-run/repomd.xml", "<repomd/>")
        with open(os.path.join(site.work, "vlkr-rhel-metadata.zip"), "wb") as f:
            f.write(b"p" * 300)
        os.utime(os.path.join(site.work, "vlkr-rhel-metadata.zip"), (1767322800, 1767322800))
        for name in ("vlkr-repo-cache.zip", "vlkr-rhel-metadata.zip"):
            with open(os.path.join(site.work, name), "rb") as f:
                old[name] = f.read()
    # An installed copy of an earlier run: overwritten, its bits kept.
    setup = SEED_CACHE + "printf 'old\\n' > %s && chmod 600 %s\n" % (INSTALLED, INSTALLED)
    sat = fake_satellite(site)
    if cached is None:
        cached = CACHE_FOLDERS if makecache == 0 else []
    # A failed module reset is normal on hosts without modules; the other
    # three commands' failures, and any repository without a cache, make the
    # run fail.
    complete = len(cached) == len(CACHE_FOLDERS)
    status = 0 if (rm and clean == 0 and makecache == 0 and complete) else 1
    with sat.server:
        out, err = run_job1(run, site, sat, status=status, setup=setup)

    missing = [i for i, d in zip(REPO_IDS, CACHE_FOLDERS) if d not in cached]
    if not cached:
        tail = NO_CACHE
        if earlier:
            when = time.strftime("%Y-%m-%d %H:%M", time.localtime(1767322800))
            tail += ("Note: the vlkr-rhel-metadata.zip in this folder is not from this run and "
                     "was left as it was (300 B, modified %s)\n" % when)
        expected = commands_text(dnf, rm, clean, makecache, account=tail)
    elif missing:
        matched = CACHE_FOLDERS  # the empty folder is packed too: it is what dnf left
        expected = (commands_text(dnf, rm, clean, makecache, account=incomplete(missing, 2))
                    + archives_text(site.work, matched, holds=(len(cached), 2)))
    else:
        expected = commands_text(dnf, rm, clean, makecache) + archives_text(site.work, cached)
    assert stage_output(out, site.work) == expected + "\n"
    if makecache is not None:
        assert "yum on stderr" in err  # the programs' standard error is ours

    with open(os.path.join(site.work, "vlkr-server-cache.repo")) as f:
        assert site.read("installed.repo") == f.read()
    assert site.read("installed.mode") == "600\n"
    left = site.read("cache.txt").split()
    assert ("old-vlkr-cache-0000" in left) == (not rm)
    assert {"other-1111", "appstream-vlkr-cache.solv"} <= set(left)

    package = os.path.join(site.work, "vlkr-rhel-metadata.zip")
    cache_zip = os.path.join(site.work, "vlkr-repo-cache.zip")
    if not cached:
        assert os.path.exists(package) == earlier
        assert os.path.exists(cache_zip) == earlier
        for name, data in old.items():
            with open(os.path.join(site.work, name), "rb") as f:
                assert f.read() == data
        return
    with zipfile.ZipFile(cache_zip) as z:
        files = [n for n in z.namelist() if not n.endswith("/")]
        assert files == ["%s/repodata/repomd.xml" % d for d in cached]
        assert all(z.read(n) == b"<repomd/>\n" for n in files)
        assert [n for n in z.namelist() if n.count("/") == 1] == [d + "/" for d in CACHE_FOLDERS]
    with open(cache_zip, "rb") as f:
        cache_bytes = f.read()
    with zipfile.ZipFile(package) as z:
        assert z.namelist() == ["airgap/vlkr-server-cache.repo",
                                "airgap/satellite_repositories.json",
                                "airgap/vlkr-repo-cache.zip"]
        assert z.read("airgap/vlkr-repo-cache.zip") == cache_bytes
    assert subprocess.run(["unzip", "-tq", package], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).returncode == 0
    check = subprocess.run(["sha256sum", "-c", "vlkr-rhel-metadata.zip.sha256"], cwd=site.work,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert check.stdout == b"vlkr-rhel-metadata.zip: OK\n"
    # The digest shown is sha256sum's own.
    summed = subprocess.run(["sha256sum", package], stdout=subprocess.PIPE, check=True)
    assert ("  SHA-256: %s " % summed.stdout.split()[0].decode()) in out


# A dnf5 host (Fedora 41 and later) keeps its cache under /var/cache/libdnf5, with the same folder
# names; with or without /var/cache/dnf beside it, the stale folders there go
# too and the package is made from the folders its yum wrote.
@pytest.mark.parametrize("dnf4_root", [False, True], ids=["dnf5-only", "both-roots"])
def test_dnf5_cache_root(run, site, dnf4_root):
    write_fakes(site, cache_dir=DNF5_CACHE_DIR)
    setup = ("mkdir -p %s/old-vlkr-cache-0000/repodata %s/other-1111\n"
             % (DNF5_CACHE_DIR, DNF5_CACHE_DIR))
    setup += SEED_CACHE if dnf4_root else "rm -rf %s\n" % CACHE_DIR
    sat = fake_satellite(site)
    with sat.server:
        out, _ = run_job1(run, site, sat, setup=setup,
                          post="ls -A %s > \"$R/cache5.txt\"" % DNF5_CACHE_DIR)

    archives = archives_text(site.work, CACHE_FOLDERS, cache_dir=DNF5_CACHE_DIR)
    if dnf4_root:  # scanned first; nothing of ours is left there
        archives = ("\nScanning %s for matching repository cache folders...\n" % CACHE_DIR
                    + archives)
    assert stage_output(out, site.work) == (
        commands_text(0, True, 0, 0, dnf5=True) + archives + "\n")
    assert sorted(site.read("cache5.txt").split()) == sorted(CACHE_FOLDERS + ["other-1111"])
    if dnf4_root:
        assert "old-vlkr-cache-0000" not in site.read("cache.txt").split()
    with zipfile.ZipFile(os.path.join(site.work, "vlkr-repo-cache.zip")) as z:
        assert [n for n in z.namelist() if not n.endswith("/")] == [
            "%s/repodata/repomd.xml" % d for d in CACHE_FOLDERS]
    assert subprocess.run(["sha256sum", "-c", "vlkr-rhel-metadata.zip.sha256"], cwd=site.work,
                          stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE).stdout == b"vlkr-rhel-metadata.zip: OK\n"


@pytest.mark.parametrize("setup, expected", [
    pytest.param("rm -rf /etc/yum.repos.d\n",
                 "\n/etc/yum.repos.d/ does not exist. Skipping repo installation.\n",
                 id="no-repos-folder"),
    pytest.param("rm -rf /etc/yum.repos.d && echo x > /etc/yum.repos.d\n",
                 "\nError copying repo file to %s: open %s: Not a directory\n" % (INSTALLED, INSTALLED),
                 id="file-in-place-of-repos-folder"),
])
def test_stage_ends_before_any_command(run, site, setup, expected):
    write_fakes(site)
    sat = fake_satellite(site)
    with sat.server:
        out, err = run_job1(run, site, sat, status=1, setup=SEED_CACHE + setup)
    assert stage_output(out, site.work) == expected + "\n"
    assert "on stderr" not in err
    assert site.read("installed.repo") is None
    assert "old-vlkr-cache-0000" in site.read("cache.txt").split()
    assert sorted(os.listdir(site.work)) == ["satellite_config.enc", "satellite_repositories.json",
                                             "vlkr-server-cache.repo"]


def test_ordinary_user_only_gets_the_notice(run, site):
    write_fakes(site)
    sat = fake_satellite(site)
    with sat.server:
        out, err = run_job1(run, site, sat, setup=SEED_CACHE, runas=RUN_AS_NOBODY)
    assert stage_output(out, site.work) == (
        "\nNot running as root. Skipping repo installation and cache refresh.\n"
        "To install the repo file and refresh cache, run this application as root:\n"
        "  sudo ./velkaris-rhel-airgap\n\n")
    assert "on stderr" not in err
    assert site.read("reposdir.txt") == ""
    assert "old-vlkr-cache-0000" in site.read("cache.txt").split()
    assert not any(n.endswith(".zip") for n in os.listdir(site.work))


# ------------------------------------------------ the real dnf, end to end --

RPM_RECIPE = """Name: %(name)s
Version: %(version)s
Release: 1
Summary: Tiny test package
License: MIT
BuildArch: noarch

%%description
Tiny noarch package for the end-to-end tests.

%%install
mkdir -p %%{buildroot}/usr/share/vlkr-e2e
echo %(name)s %(version)s > %%{buildroot}/usr/share/vlkr-e2e/%(name)s.txt

%%files
/usr/share/vlkr-e2e/%(name)s.txt
"""


def build_rpm(top, name, version="1.0"):
    """Builds one tiny noarch RPM below the folder top; its path."""
    top = str(top)
    recipe = os.path.join(top, "%s-%s.rpm-recipe" % (name, version))
    with open(recipe, "w") as f:
        f.write(RPM_RECIPE % {"name": name, "version": version})
    subprocess.run(["rpmbuild", "-bb", "--define", "_topdir %s" % os.path.join(top, "build"),
                    "--define", "_dbpath %s" % os.path.join(top, "rpmdb"),
                    "--define", "_tmppath %s" % os.path.join(top, "tmp"), recipe],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return os.path.join(top, "build", "RPMS", "noarch", "%s-%s-1.noarch.rpm" % (name, version))

# RHEL's stock dnf.conf: unlike Debian's, a repository that cannot be
# reached makes makecache fail instead of being skipped.
RHEL_DNF = r"""mkdir -p /etc/dnf/vars /etc/rpm
printf '[main]\ngpgcheck=1\ninstallonly_limit=3\nclean_requirements_on_remove=True\nbest=True\nskip_if_unavailable=False\nmodule_platform_id=platform:el9\n' > /etc/dnf/dnf.conf
echo 9 > /etc/dnf/vars/releasever
echo '%_dbpath /var/lib/rpm' > /etc/rpm/macros.dbpath
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
"""

REDHAT_REPO = """[rhel-9-for-x86_64-baseos-rpms]
name = Red Hat Enterprise Linux 9 for x86_64 - BaseOS (RPMs)
baseurl = https://127.0.0.1:1/content/dist/rhel9/baseos
enabled = 0
gpgcheck = 1
gpgkey = file:///etc/pki/rpm-gpg/RPM-GPG-KEY-redhat-release
sslverify = 1
sslcacert = %s
sslclientkey = %s
sslclientcert = %s
metadata_expire = 86400
"""

# What an administrator runs on the air-gapped host, in a folder holding
# the package.
ADMIN = r"""set -e
unzip -q vlkr-rhel-metadata.zip
install -m 0644 airgap/vlkr-server-cache.repo /etc/yum.repos.d/
unzip -q airgap/vlkr-repo-cache.zip -d /var/cache/dnf
dnf --cacheonly --disablerepo='*' --enablerepo='*-vlkr-cache' list --available
"""

HOST_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PACKAGES = {"repo1": "vlkr-e2e-alpha", "repo2": "vlkr-e2e-gamma"}


@pytest.fixture(scope="module")
def repositories(tmp_path_factory):
    """Two repositories of one tiny noarch RPM each (rpmbuild, createrepo_c)."""
    for tool in ("rpmbuild", "createrepo_c", "dnf-3", "unzip"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)
    top = tmp_path_factory.mktemp("rpms")
    root = top / "srv"
    for repo, name in PACKAGES.items():
        (root / repo).mkdir(parents=True)
        shutil.copy(build_rpm(top, name), str(root / repo))
        subprocess.run(["createrepo_c", "-q", str(root / repo)], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return root


def test_real_dnf_round_trip(run, site, repositories):
    ca = tls_server.TestCA(site.base)
    client = ca.client_cert("e2e-client")
    repo_server = tls_server.Server(ca, require_client_cert=True)
    repo_server.route("/", tls_server.serve_dir(repositories), prefix=True)
    urls = [repo_server.url("/%s/" % r) for r in PACKAGES]
    # A name that would retitle and clear the terminal, were dnf to print it raw.
    hostile = r"E2E AppStream \u001b]0;owned\u0007\u001b[2J\u009b2J"  # as JSON text
    sat = Satellite(site.base).listing(
        [repo_element(1, "e2e-appstream", urls[0], hostile),
         repo_element(2, "e2e-baseos", urls[1], "E2E BaseOS")])
    redhat_repo = os.path.join(site.base, "redhat.repo")
    with open(redhat_repo, "w") as f:
        f.write(REDHAT_REPO % (ca.ca_file, client.key_file, client.cert_file))
    os.symlink("/usr/bin/dnf-3", os.path.join(site.bin, "yum"))
    setup = RHEL_DNF + "cp %s /etc/yum.repos.d/redhat.repo\n" % redhat_repo

    with repo_server, sat.server:
        out, _ = run_job1(run, site, sat, setup=setup, path=site.bin + ":" + HOST_PATH)
        assert set(repo_server.client_certs) == {"e2e-client"}
        assert any(r.path == "/repo1/repodata/repomd.xml" for r in repo_server.requests)

    assert ("\nReading SSL keys from /etc/yum.repos.d/redhat.repo...\n"
            "  Found: gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-redhat-release\n"
            "  Found: sslcacert=%s\n  Found: sslclientkey=%s\n  Found: sslclientcert=%s\n"
            "  Found: metadata_expire=86400\n"
            "  Extracted 5 SSL key(s) from redhat.repo.\n"
            % (ca.ca_file, client.key_file, client.cert_file)) in out
    stage = stage_output(out, site.work)
    # Each command's output stands between its announce line and the next.
    announces = [c[0] for c in COMMANDS]
    at = [stage.index(a) for a in announces]
    assert at == sorted(at)
    reset = stage[at[0] + len(announces[0]):at[1]]
    # No enabled repository has modules here: dnf says so and exits 1.
    assert reset.endswith("Warning: dnf module reset failed: exit status 1\n"), reset
    assert stage[at[1] + len(announces[1]):at[2]] == ""
    makecache, rest = stage[at[3] + len(announces[3]):].split(
        "\nDone! Repository cache has been refreshed.\n", 1)
    assert "Metadata cache created" in makecache and "Warning" not in makecache, makecache
    folders = sorted("%s-vlkr-cache-%s" % (label, hashlib.sha256(url.encode()).hexdigest()[:16])
                     for label, url in zip(["e2e-appstream", "e2e-baseos"], urls))
    assert "\nDone! Repository cache has been refreshed.\n" + rest == (
        "\nDone! Repository cache has been refreshed.\n"
        + archives_text(site.work, folders) + "\n")

    with open(os.path.join(site.work, "vlkr-server-cache.repo")) as f:
        repo_file = f.read()
    assert "sslclientcert=%s\n" % client.cert_file in repo_file
    # dnf showed the name as the repo file holds it: controls as text, never raw.
    assert "name=E2E AppStream \\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b2J vlkr cache\n" in repo_file
    assert "E2E AppStream \\x1b]0;owned" in makecache, makecache
    assert not any(c in out for c in "\x1b\x07\u009b"), out
    assert site.read("installed.repo") == repo_file
    with zipfile.ZipFile(os.path.join(site.work, "vlkr-repo-cache.zip")) as z:
        names = z.namelist()
    for d in folders:
        assert d + "/repodata/repomd.xml" in names
        assert any(n.startswith(d + "/repodata/") and n.endswith("-primary.xml.gz") for n in names)
    assert all(n.split("/")[0] in folders for n in names)

    # The air-gapped side: servers gone, no network at all, only the package.
    admin = os.path.join(site.base, "admin")
    os.mkdir(admin)
    shutil.copy(os.path.join(site.work, "vlkr-rhel-metadata.zip"), admin)
    p = subprocess.run(site.prefix(setup=RHEL_DNF, path=HOST_PATH, net=True) + ["sh", "-c", ADMIN],
                       cwd=admin, env=base_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=600)
    listing = p.stdout.decode("utf-8", "replace")
    assert p.returncode == 0, listing + p.stderr.decode("utf-8", "replace")
    for name in PACKAGES.values():
        assert "\n%s.noarch " % name in listing, listing


# Debian's stock dnf.conf: a repository that cannot be fetched is skipped,
# and makecache reports success over its empty cache.
SKIPPING_DNF = RHEL_DNF.replace("skip_if_unavailable=False", "skip_if_unavailable=True")


@pytest.mark.parametrize("case", ["one-repository-unreachable-exit-0",
                                  "client-key-missing-earlier-package"])
def test_real_dnf_leaves_repositories_without_cache(run, site, repositories, case):
    """makecache of the real dnf leaving one repository, or both, without
    metadata: the run says so in place of "Done!" and ends with status 1."""
    ca = tls_server.TestCA(site.base)
    client = ca.client_cert("e2e-client")
    repo_server = tls_server.Server(ca, require_client_cert=True)
    repo_server.route("/", tls_server.serve_dir(repositories), prefix=True)
    one_missing = case.startswith("one")
    urls = [repo_server.url("/repo1/"),
            repo_server.url("/gone/" if one_missing else "/repo2/")]
    sat = Satellite(site.base).listing(
        [repo_element(1, "e2e-appstream", urls[0], "E2E AppStream"),
         repo_element(2, "e2e-baseos", urls[1], "E2E BaseOS")])
    key = client.key_file if one_missing else os.path.join(site.base, "no-such-key.pem")
    redhat_repo = os.path.join(site.base, "redhat.repo")
    with open(redhat_repo, "w") as f:
        f.write(REDHAT_REPO % (ca.ca_file, key, client.cert_file))
    os.symlink("/usr/bin/dnf-3", os.path.join(site.bin, "yum"))
    setup = ((SKIPPING_DNF if one_missing else RHEL_DNF)
             + "cp %s /etc/yum.repos.d/redhat.repo\n" % redhat_repo)
    earlier = os.path.join(site.work, "vlkr-rhel-metadata.zip")
    if not one_missing:
        with open(earlier, "wb") as f:
            f.write(b"e" * 2048)
        os.utime(earlier, (1767322800, 1767322800))

    with repo_server, sat.server:
        out, _ = run_job1(run, site, sat, status=1, setup=setup, path=site.bin + ":" + HOST_PATH)

    stage = stage_output(out, site.work)
    assert "Done!" not in stage
    makecache = stage.split(COMMANDS[3][0], 1)[1]
    if one_missing:
        # dnf skipped the repository and ended with status 0.
        assert "Warning: yum makecache failed" not in makecache, makecache
        account, archives = makecache.split(incomplete(["e2e-baseos-vlkr-cache"], 2), 1)
        folders = sorted(n for n in site.read("cache.txt").split()
                         if re.fullmatch(r"e2e-\w+-vlkr-cache-[0-9a-f]{16}", n))
        assert len(folders) == 2  # the unreachable one's is left empty
        assert archives == archives_text(site.work, folders, holds=(1, 2)) + "\n"
        with zipfile.ZipFile(os.path.join(site.work, "vlkr-repo-cache.zip")) as z:
            held = {n.split("/")[0] for n in z.namelist() if n.endswith("/repodata/repomd.xml")}
        assert held == {d for d in folders if d.startswith("e2e-appstream-vlkr-cache-")}
    else:
        assert "Warning: yum makecache failed: exit status 1\n" in makecache, makecache
        when = time.strftime("%Y-%m-%d %H:%M", time.localtime(1767322800))
        assert makecache.endswith(
            NO_CACHE + "Note: the vlkr-rhel-metadata.zip in this folder is not from this run "
            "and was left as it was (2.0 KiB, modified %s)\n\n" % when), makecache
        with open(earlier, "rb") as f:
            assert f.read() == b"e" * 2048
        assert not os.path.exists(os.path.join(site.work, "vlkr-repo-cache.zip"))
