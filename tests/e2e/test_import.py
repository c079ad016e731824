"""The air-gapped side, `import`, through the real binary: packages made by
the program itself (job 1 against repositories over mutual TLS, job 2
against a download server, RPMs signed with a throwaway GPG key), carried
to a host with no network at all, where the real dnf and rpm read what the
import installed.

Each air-gapped run happens in a private mount namespace whose /etc, /var,
/root, /run and /usr are overlays on a namespace-only tmpfs and whose
/var/cache is an empty tmpfs, so the host never changes (root only)."""
import hashlib
import io
import os
import pathlib
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import zipfile

import pytest

import tls_server
from conftest import BINARY, PLAIN_BINARY, base_env, run_binary
from patch_fixtures import cert_repo, file_entry, patch, run_job, write_catalogue
from read_gate import ReadGate
from satellite_server import Satellite, job1_input
from test_install_stage import HOST_PATH, REDHAT_REPO, RHEL_DNF, RPM_RECIPE, Site, repo_element

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs private mount namespaces")

KEY_USER = "Vlkr Test <test@vlkr.example>"
OTHER_USER = "Vlkr Other <other@vlkr.example>"
PATCH = "vlkr-e2e-patch"
EXTRA = "vlkr-e2e-extra"
FOREIGN = "vlkr-e2e-foreign"
REPO_PACKAGES = {"repo1": "vlkr-e2e-alpha", "repo2": "vlkr-e2e-gamma"}
IDS = ["e2e-appstream-vlkr-cache", "e2e-baseos-vlkr-cache", "e2e-missing-vlkr-cache"]

# The air-gapped host: overlays, an empty dnf cache, no repository but what
# the import installs, RHEL's dnf.conf, the test key in rpm's keyring and
# the patch package's first version installed. Then the test's commands.
AIRGAP = r"""set -e
S="$0"; R="$1"; K="$2"; B="$3"; shift 3
mount -t tmpfs -o mode=0755 vlkr-scratch "$S"
for d in etc var root run usr; do
    mkdir -p "$S/$d.upper" "$S/$d.work"
    mount -t overlay "vlkr-$d" -o "lowerdir=/$d,upperdir=$S/$d.upper,workdir=$S/$d.work" "/$d"
done
mount -t tmpfs vlkr-cache /var/cache
for d in /etc/yum.repos.d /etc/yum/repos.d /etc/distro.repos.d; do
    if [ -d "$d" ]; then mount -t tmpfs vlkr-reposdir "$d"; fi
done
mkdir -p /etc/yum.repos.d
""" + RHEL_DNF + r"""
rpm --import "$K"
rpm -i --nodeps "$B"
set +e
"""


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write_sidecar(folder, name):
    with open(os.path.join(folder, name + ".sha256"), "w") as f:
        f.write("%s  %s\n" % (sha256(os.path.join(folder, name)), name))


def build_rpm(top, name, version):
    recipe = os.path.join(top, "%s-%s.rpm-recipe" % (name, version))
    with open(recipe, "w") as f:
        f.write(RPM_RECIPE.replace("Version: 1.0", "Version: " + version) % {"name": name})
    subprocess.run(["rpmbuild", "-bb", "--define", "_topdir %s/build" % top,
                    "--define", "_dbpath %s/rpmdb" % top, "--define", "_tmppath %s/tmp" % top,
                    recipe], check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return os.path.join(top, "build", "RPMS", "noarch", "%s-%s-1.noarch.rpm" % (name, version))


class Keys:
    """A throwaway signing key in its own GnuPG home (short path: the
    agent's socket lives there), and rpmsign with it."""

    def __init__(self, top, user):
        self.user = user
        self.email = user.split("<")[1].rstrip(">")
        self.home = tempfile.mkdtemp(prefix="vlkr-gpg-")
        os.chmod(self.home, 0o700)
        self.run("gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "",
                 "--quick-gen-key", user, "rsa2048", "sign", "never")
        self.public = os.path.join(top, self.email + ".asc")
        with open(self.public, "wb") as f:
            f.write(self.run("gpg", "--armor", "--export", self.email))
        listing = self.run("gpg", "--with-colons", "--list-keys").decode()
        self.long_id = [l.split(":")[4] for l in listing.splitlines() if l.startswith("pub:")][0]

    def run(self, *argv):
        return subprocess.run(list(argv[:1]) + ["--homedir", self.home] + list(argv[1:]),
                              check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout

    def sign(self, rpm):
        subprocess.run(["rpmsign", "--addsign", "--define", "__gpg " + shutil.which("gpg"),
                        "--define", "_gpg_name " + self.email,
                        "--define", "_gpg_path " + self.home, rpm],
                       check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        shutil.rmtree(self.home, ignore_errors=True)


class Deliveries:
    """What crossed the air gap: day 1 (job 1's package, one of its three
    repositories left without a cache, and job 2's patch archive) and day 2
    (job 1's package with one repository moved and the broken one gone)."""

    def __init__(self, base):
        self.base = base
        self.day1 = os.path.join(base, "day1")
        self.day2 = os.path.join(base, "day2")
        for d in (self.day1, self.day2):
            os.mkdir(d)
            os.chmod(d, 0o755)


def make_repositories(top):
    root = os.path.join(top, "srv")
    for repo, name in REPO_PACKAGES.items():
        os.makedirs(os.path.join(root, repo))
        shutil.copy(build_rpm(top, name, "1.0"), os.path.join(root, repo))
        subprocess.run(["createrepo_c", "-q", os.path.join(root, repo)], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return root


def job1(site, ca, client, urls):
    """Job 1 as root in a namespace with the real dnf; its package in site.work."""
    sat = Satellite(site.base).listing(
        [repo_element(i, label, url, label.upper())
         for i, (label, url) in enumerate(zip(["e2e-appstream", "e2e-baseos", "e2e-missing"],
                                              urls), 1)])
    redhat_repo = os.path.join(site.base, "redhat.repo")
    with open(redhat_repo, "w") as f:
        f.write(REDHAT_REPO % (ca.ca_file, client.key_file, client.cert_file))
    if not os.path.exists(os.path.join(site.bin, "yum")):
        os.symlink("/usr/bin/dnf-3", os.path.join(site.bin, "yum"))
    # Debian's way for the repository that cannot be reached: passed over,
    # so that the others are cached and packed.
    setup = (RHEL_DNF.replace("skip_if_unavailable=False", "skip_if_unavailable=True")
             + "cp %s /etc/yum.repos.d/redhat.repo\n" % redhat_repo)

    with sat.server:
        # A repository left without a cache is job 1's own account to give:
        # here only the package it built from what is there matters.
        code, _, err = run_binary(os.path.abspath(BINARY), site.work, job1_input(sat.url()),
                                  base_env(SSL_CERT_FILE=sat.ca.ca_file),
                                  site.prefix(setup=setup, path=site.bin + ":" + HOST_PATH), 600)
    assert code in (0, 1) and os.path.exists(os.path.join(site.work, "vlkr-rhel-metadata.zip")), \
        err.decode("utf-8", "replace")


@pytest.fixture(scope="module")
def deliveries():
    for tool in ("rpmbuild", "rpmsign", "gpg", "createrepo_c", "dnf-3", "unshare"):
        if not shutil.which(tool):
            pytest.skip("%s is not installed" % tool)
    base = tempfile.mkdtemp(prefix="vlkr-import-")
    os.chmod(base, 0o755)
    keys = Keys(base, KEY_USER)
    other = Keys(base, OTHER_USER)  # never imported on the air-gapped host
    try:
        d = Deliveries(base)
        d.key = keys.public
        d.key_id = keys.long_id.lower()
        d.baseline = build_rpm(base, PATCH, "1.0")
        update = build_rpm(base, PATCH, "1.1")
        keys.sign(update)
        extra = build_rpm(base, EXTRA, "1.0")  # unsigned
        foreign = build_rpm(base, FOREIGN, "1.0")
        other.sign(foreign)
        d.other_id = other.long_id.lower()
        # Damaged before it was ever downloaded: its payload no longer matches its digests.
        with open(extra, "rb") as f:
            damaged = bytearray(f.read())
        damaged[-100] ^= 0xFF
        repositories = make_repositories(base)

        site_base = os.path.join(base, "site")
        os.mkdir(site_base)
        site = Site(site_base)
        ca = tls_server.TestCA(site.base)
        client = ca.client_cert("e2e-client")
        repo_server = tls_server.Server(ca, require_client_cert=True)
        for prefix in ("/a/", "/b/"):
            repo_server.route(prefix, tls_server.serve_dir(repositories), prefix=True)
        with repo_server:
            job1(site, ca, client, [repo_server.url("/a/repo1/"), repo_server.url("/a/repo2/"),
                                    repo_server.url("/a/missing/")])
            for name in ("vlkr-rhel-metadata.zip", "vlkr-rhel-metadata.zip.sha256"):
                shutil.move(os.path.join(site.work, name), d.day1)
            shutil.rmtree(site.work)
            os.mkdir(site.work)
            os.chown(site.work, 65534, 65534)
            job1(site, ca, client, [repo_server.url("/a/repo1/"), repo_server.url("/b/repo2/")])
            for name in ("vlkr-rhel-metadata.zip", "vlkr-rhel-metadata.zip.sha256"):
                shutil.move(os.path.join(site.work, name), d.day2)

        # Job 2: a signed update of the installed package, and an unsigned one.
        work = os.path.join(base, "job2")
        os.mkdir(work)
        cert = ca.client_cert("rhel-host")
        with tls_server.Server(ca, require_client_cert=True) as cdn:
            served = []
            for i, rpm in enumerate((update, extra, foreign), 1):
                with open(rpm, "rb") as f:
                    served.append(("PCH-2024-000%d" % i, os.path.basename(rpm), f.read()))
            served.append(("PCH-2024-0004", os.path.basename(extra), bytes(damaged)))
            entries = []
            for name, rpm, data in served:
                cdn.route("/%s/%s" % (name, rpm), tls_server.Reply(200, data))
                entries.append(patch(name, [file_entry(rpm, cdn.url("/%s/%s" % (name, rpm)))]))
            catalogue = write_catalogue(base, entries)

            def run(stdin=b"", env=None, cwd=None, prefix=(), timeout=120):
                return run_binary(os.path.abspath(BINARY), cwd or work, stdin, env, prefix,
                                  timeout)

            run_job(run, pathlib.Path(work), catalogue, ca, cert_repo(cert.cert_file, cert.key_file))
        for name in ("vlkr-patches.zip", "vlkr-patches.zip.sha256"):
            shutil.copy(os.path.join(work, name), d.day1)
        d.patches = os.path.join(work, "vlkr-patches.zip")
        yield d
    finally:
        keys.close()
        other.close()
        shutil.rmtree(base, ignore_errors=True)


def airgapped(d, script, report, path=HOST_PATH, timeout=600):
    """Runs script on the air-gapped host; its report folder holds what it saved."""
    scratch = tempfile.mkdtemp(prefix="vlkr-airgap-")
    try:
        env = base_env(PATH=path, BIN=os.path.abspath(BINARY))
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "--net",
                            "sh", "-c", AIRGAP + script + "\nexit 0\n", scratch, str(report), d.key, d.baseline],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout)
        assert p.returncode == 0, (p.stdout + p.stderr).decode("utf-8", "replace")
        return p
    finally:
        os.rmdir(scratch)


def saved(report, name):
    with open(os.path.join(str(report), name), "rb") as f:
        return f.read().decode("utf-8", "surrogateescape")


def judged_others(d):
    """The lines for the three RPMs that are not installable updates."""
    return ("  [ERROR] PCH-2024-0002/0/%s-1.0-1.noarch.rpm: unsigned; not installed\n"
            "  [ERROR] PCH-2024-0003/0/%s-1.0-1.noarch.rpm: signed by a key this host lacks "
            "(key %s); not installed\n"
            "  [ERROR] PCH-2024-0004/0/%s-1.0-1.noarch.rpm: digest bad; not installed\n"
            % (EXTRA, FOREIGN, d.other_id[-8:], EXTRA))


OTHER_REASONS = ("  - 1 RPM(s) signed by a key this host lacks: import the vendor's key with "
                 "rpm --import\n"
                 "  - 1 RPM(s) unsigned\n"
                 "  - 1 RPM(s) with a bad digest or no RPM header: download them again\n")


def cache_folders(listing):
    """The cache folders in a listing of the cache root (dnf's own files
    beside them, <id>.solv and <id>-filenames.solvx, left out)."""
    return sorted(f for f in listing.split() if re.match(r".*-vlkr-cache-[0-9a-f]{16}$", f))


DAY1_AND_DAY2 = r"""
cd "$DAY1"; "$BIN" import > "$R/day1.out" 2> "$R/day1.err"; echo $? > "$R/day1.rc"
ls -A /var/cache/dnf > "$R/cache1.txt"
cd "$DAY2"; "$BIN" import "$DAY2" > "$R/day2.out" 2> "$R/day2.err"; echo $? > "$R/day2.rc"
ls -A /var/cache/dnf > "$R/cache2.txt"
cp /etc/yum.repos.d/vlkr-server-cache.repo "$R/installed.repo"
dnf -C --disablerepo='*' --enablerepo='*-vlkr-cache' list --available > "$R/list.out" 2>&1
cmd=$(grep '^  dnf install ' "$R/day1.out")
echo y | sh -c "$cmd" > "$R/install.out" 2>&1; echo $? > "$R/install.rc"
rpm -q vlkr-e2e-patch vlkr-e2e-extra > "$R/rpmq.txt" 2>&1
"""


def test_two_days_and_the_printed_install_command(deliveries, tmp_path):
    d = deliveries
    report = tmp_path / "report"
    report.mkdir()
    script = "DAY1=%s; DAY2=%s\n%s" % (d.day1, d.day2, DAY1_AND_DAY2)
    airgapped(d, script, report)
    day1 = saved(report, "day1.out")
    assert saved(report, "day1.err") == ""
    meta = sha256(os.path.join(d.day1, "vlkr-rhel-metadata.zip"))
    patches = sha256(os.path.join(d.day1, "vlkr-patches.zip"))
    folders1 = cache_folders(saved(report, "cache1.txt"))
    # Job 1 packs the empty folder a failed makecache leaves.
    assert [f.rsplit("-", 1)[0] for f in folders1] == IDS
    delivery = os.path.join(d.day1, "vlkr-patches-" + patches[:12])
    update = "%s/PCH-2024-0001/0/%s-1.1-1.noarch.rpm" % (delivery, PATCH)
    short = d.key_id[-8:]
    head, rest = day1.split("\nAsking dnf about each repository (cache only)...\n")
    assert head == (
        "Importing from: %s\n\nChecking the packages...\n"
        "  [OK] vlkr-rhel-metadata.zip (SHA-256: %s)\n"
        "  [OK] vlkr-patches.zip (SHA-256: %s)\n"
        "\nInstalling the repository metadata (dnf 4 on this host)...\n"
        "%s"
        "  Repo file installed: /etc/yum.repos.d/vlkr-server-cache.repo\n"
        % (d.day1, meta, patches,
           "".join("  Cache installed: /var/cache/dnf/%s\n" % f for f in folders1)))
    date = r"metadata of \d{4}-\d\d-\d\d \d\d:\d\d UTC"
    assert re.match(
        r"  \[OK\] e2e-appstream-vlkr-cache: usable, 1 package\(s\), %s\n"
        r"  \[OK\] e2e-baseos-vlkr-cache: usable, 1 package\(s\), %s\n"
        r"  \[ERROR\] e2e-missing-vlkr-cache: not usable: Error: Cache-only enabled but no "
        r"cache for 'e2e-missing-vlkr-cache' \(the package holds no cache for it\)\n"
        r"  2 of 3 repositories usable\.\n" % (date, date), rest), rest
    assert rest.split("repositories usable.\n", 1)[1] == (
        "\nUnpacking the patches into: %s\n"
        "  [OK] PCH-2024-0001/0/%s-1.1-1.noarch.rpm: signed by %s (key %s); updates %s 1.0-1\n"
        "%s"
        "\nTo install the 1 update(s) signed by a trusted key, run as root:\n"
        "  dnf install --disablerepo='*' --setopt=localpkg_gpgcheck=1 %s\n"
        "\nSummary:\n  Packages verified: 2 of 2\n  Repositories usable: 2 of 3\n"
        "  RPMs: 1 signed by a trusted key, 1 by a key this host lacks, 1 unsigned, 1 bad\n"
        "  Updates ready to install: 1\n"
        "\nImport incomplete:\n  - repository e2e-missing-vlkr-cache is not usable\n"
        "%s"
        % (delivery, PATCH, KEY_USER, short, PATCH, judged_others(d), update, OTHER_REASONS)), day1
    assert saved(report, "day1.rc") == "1\n"
    assert sorted(os.listdir(d.day1)) == sorted(
        ["vlkr-rhel-metadata.zip", "vlkr-rhel-metadata.zip.sha256", "vlkr-patches.zip",
         "vlkr-patches.zip.sha256", "vlkr-patches-" + patches[:12]])
    with zipfile.ZipFile(d.patches) as z:
        for name in z.namelist():
            if not name.endswith("/"):
                with open(os.path.join(delivery, name), "rb") as f:
                    assert f.read() == z.read(name)

    # Day 2 replaces day 1: the same repository's folder traded in place,
    # the moved one's old folder gone, dnf's own files beside them kept.
    day2 = saved(report, "day2.out")
    cache2 = saved(report, "cache2.txt").split()
    folders2 = cache_folders(saved(report, "cache2.txt"))
    assert [f.rsplit("-", 1)[0] for f in folders2] == IDS[:2]
    assert folders2[0] == folders1[0] and folders2[1] != folders1[1]
    for gone in folders1[1:]:
        assert "  Removed earlier cache: /var/cache/dnf/%s\n" % gone in day2, day2
    assert "e2e-appstream-vlkr-cache.solv" in cache2, cache2
    assert "  2 of 2 repositories usable.\n" in day2
    assert day2.endswith("  Updates ready to install: 0\n\nImport complete.\n"), day2
    assert saved(report, "day2.rc") == "0\n"
    with zipfile.ZipFile(os.path.join(d.day2, "vlkr-rhel-metadata.zip")) as z:
        assert saved(report, "installed.repo") == z.read("airgap/vlkr-server-cache.repo").decode()
    listing = saved(report, "list.out")
    assert "vlkr-e2e-alpha.noarch" in listing and "vlkr-e2e-gamma.noarch" in listing, listing

    # The command as printed installs the signed update, and only that.
    assert saved(report, "install.rc") == "0\n", saved(report, "install.out")
    assert saved(report, "rpmq.txt") == (
        "%s-1.1-1.noarch\npackage %s is not installed\n" % (PATCH, EXTRA))


def rewrite_zip(src, dst, extra=(), drop=()):
    """A copy of the archive src with entries dropped and (ZipInfo, data)
    pairs added, as another ZIP writer would make it."""
    with zipfile.ZipFile(src) as z, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as out:
        for info in z.infolist():
            if info.filename not in drop:
                out.writestr(info, z.read(info))
        for info, data in extra:
            out.writestr(info, data)


def link_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3  # Unix: the mode bits say what it is
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info, target


def copy_deliveries(d, folder):
    for name in ("vlkr-rhel-metadata.zip", "vlkr-patches.zip"):
        shutil.copy(os.path.join(d.day1, name), folder)
        shutil.copy(os.path.join(d.day1, name + ".sha256"), folder)


@pytest.fixture
def carried(deliveries, tmp_path):
    """Day 1's packages copied into a folder of their own, and a report folder."""
    folder = str(tmp_path / "delivery")
    os.mkdir(folder)
    copy_deliveries(deliveries, folder)
    report = tmp_path / "report"
    report.mkdir()
    return folder, report


def flip_byte(folder):
    path = os.path.join(folder, "vlkr-patches.zip")
    with open(path, "r+b") as f:
        f.seek(200)
        b = f.read(1)
        f.seek(200)
        f.write(bytes([b[0] ^ 0x01]))


def truncate(folder):
    path = os.path.join(folder, "vlkr-patches.zip")
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)
    write_sidecar(folder, "vlkr-patches.zip")


def planted(folder, extra):
    path = os.path.join(folder, "vlkr-patches.zip")
    rewrite_zip(path, path + ".new", extra=[extra])
    os.rename(path + ".new", path)
    write_sidecar(folder, "vlkr-patches.zip")


def no_sidecar(folder):
    os.unlink(os.path.join(folder, "vlkr-rhel-metadata.zip.sha256"))


# Each damage refuses its package with the fix, and only that package: the
# other one is still checked and imported.
@pytest.mark.parametrize("damage, refused, reason", [
    pytest.param(flip_byte, "vlkr-patches.zip",
                 "the digest does not match vlkr-patches.zip.sha256 \\([0-9a-f]{64}\\)", id="flipped-byte"),
    pytest.param(truncate, "vlkr-patches.zip", "vlkr-patches.zip: not a readable ZIP: .*",
                 id="truncated"),
    pytest.param(lambda f: planted(f, (zipfile.ZipInfo("PCH-2024-0001/../../escape"), b"x")),
                 "vlkr-patches.zip", 'vlkr-patches.zip: PCH-2024-0001/../../escape: ".." in the name',
                 id="dot-dot"),
    pytest.param(lambda f: planted(f, link_entry("PCH-2024-0001/0/link", b"/etc/shadow")),
                 "vlkr-patches.zip", "vlkr-patches.zip: PCH-2024-0001/0/link: a link", id="link"),
    pytest.param(no_sidecar, "vlkr-rhel-metadata.zip", "vlkr-rhel-metadata.zip.sha256 is missing",
                 id="missing-sidecar"),
])
def test_a_damaged_package_is_refused_and_the_other_goes_on(deliveries, carried, damage, refused,
                                                           reason):
    d = deliveries
    folder, report = carried
    damage(folder)
    before = sorted(os.listdir(folder))
    airgapped(d, 'cd %s; "$BIN" import > "$R/out" 2>&1; echo $? > "$R/rc"\n'
                 'ls -A /var/cache/dnf > "$R/cache.txt"; ls -A /etc/yum.repos.d > "$R/repos.txt"\n'
              % folder, report)
    out = saved(report, "out")
    assert saved(report, "rc") == "1\n"
    digest = sha256(os.path.join(folder, refused))
    assert re.search(r"\n  \[ERROR\] %s \(SHA-256: %s\): %s\n    Carry %s and %s.sha256 over again\.\n"
                     % (re.escape(refused), digest, reason, re.escape(refused), re.escape(refused)),
                     out), out
    other = ({"vlkr-patches.zip", "vlkr-rhel-metadata.zip"} - {refused}).pop()
    assert "  [OK] %s (SHA-256: %s)\n" % (other, sha256(os.path.join(folder, other))) in out
    assert "  Packages verified: 1 of 2\n" in out
    assert "\nImport incomplete:\n  - %s was refused\n" % refused in out
    # Nothing of the refused package was unpacked or installed.
    if refused == "vlkr-patches.zip":
        assert sorted(os.listdir(folder)) == before
        assert cache_folders(saved(report, "cache.txt"))
    else:
        assert [n for n in os.listdir(folder) if n.startswith("vlkr-patches-")]
        assert saved(report, "cache.txt") == "" and saved(report, "repos.txt") == ""
    assert not any(n.startswith(".vlkr-tmp-") for n in os.listdir(folder))


TREES = "/etc /var/cache /var/lib/rpm %s %s"

CHECK = r"""
snapshot() { find $TREES -xdev -printf '%%p %%y %%s %%m %%u %%T@\n' 2>/dev/null | sort; }
snapshot > "$R/before.txt"
cd "$F"; /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups env TMPDIR="$T" \
    "$BIN" import --check > "$R/out" 2>&1; echo $? > "$R/rc"
snapshot > "$R/after.txt"
"""


@pytest.fixture
def open_tmp():
    """A folder the unprivileged user can reach (pytest's own are root's alone)."""
    base = tempfile.mkdtemp(prefix="vlkr-check-")
    os.chmod(base, 0o755)
    yield base
    shutil.rmtree(base)


def test_check_changes_nothing_and_any_user_may_run_it(deliveries, open_tmp):
    d = deliveries
    folder = os.path.join(open_tmp, "delivery")
    tmp = os.path.join(open_tmp, "tmp")
    os.mkdir(folder)
    os.mkdir(tmp)
    os.chown(tmp, 65534, 65534)
    copy_deliveries(d, folder)
    report = os.path.join(open_tmp, "report")
    os.mkdir(report)
    airgapped(d, "F=%s; T=%s; TREES=\"%s\"\n%s" % (folder, tmp, TREES % (folder, tmp), CHECK),
              report)
    out = saved(report, "out")
    assert saved(report, "before.txt") == saved(report, "after.txt")
    assert os.listdir(tmp) == []
    assert saved(report, "rc") == "1\n", out
    assert out.startswith("Checking (nothing is installed): %s\n\nChecking the packages...\n"
                          "  [OK] vlkr-rhel-metadata.zip (SHA-256: " % folder), out
    assert ("\nRepository metadata (checked, not installed):\n"
            "  [OK] e2e-appstream-vlkr-cache: cache e2e-appstream-vlkr-cache-") in out
    assert ("  [ERROR] e2e-missing-vlkr-cache: the package holds no cache for it\n"
            "  2 of 3 repositories have a cache.\n"
            "\nPatches (judged in a temporary folder, not kept):\n"
            "  [OK] PCH-2024-0001/0/%s-1.1-1.noarch.rpm: signed by %s (key %s); updates %s 1.0-1\n"
            "%s"
            "\nImport without --check to unpack the patches and get the install command.\n"
            % (PATCH, KEY_USER, d.key_id[-8:], PATCH, judged_others(d))) in out, out
    assert out.endswith("\nCheck found problems:\n  - repository e2e-missing-vlkr-cache is not usable\n"
                        + OTHER_REASONS), out


FAKE_DNF5 = r"""#!/bin/sh
printf '%%s\n' "$*" >> "%s"
case "$1" in
  --version) printf 'dnf5 version 5.2.6.2\ndnf5 plugin API version 2.0\n';;
  *) printf 'vlkr-e2e-alpha-0:1.0-1.noarch\n\nvlkr-e2e-alpha-0:1.0-1.noarch\n';;
esac
"""


def test_a_dnf5_host_gets_the_cache_in_its_own_root(deliveries, tmp_path):
    d = deliveries
    fake = tmp_path / "bin"
    fake.mkdir()
    calls = tmp_path / "calls.txt"
    (fake / "dnf").write_text(FAKE_DNF5 % calls)
    (fake / "dnf").chmod(0o755)
    report = tmp_path / "report"
    report.mkdir()
    airgapped(d, 'cd %s; "$BIN" import > "$R/out" 2>&1; echo $? > "$R/rc"\n'
                 'ls -A /var/cache > "$R/roots.txt"; ls -A /var/cache/libdnf5 > "$R/cache5.txt"\n'
              % d.day2, report, path="%s:%s" % (fake, HOST_PATH))
    out = saved(report, "out")
    assert saved(report, "rc") == "0\n", out
    folders = cache_folders(saved(report, "cache5.txt"))
    assert [f.rsplit("-", 1)[0] for f in folders] == IDS[:2]
    assert saved(report, "roots.txt").split() == ["libdnf5"]
    assert ("\nInstalling the repository metadata (dnf5 on this host)...\n"
            + "".join("  Cache installed: /var/cache/libdnf5/%s\n" % f for f in folders)) in out
    assert "  [OK] e2e-baseos-vlkr-cache: usable, 1 package(s), metadata of " in out
    asked = calls.read_text().splitlines()
    assert asked[0] == "--version"
    assert asked[1:] == ["--cacheonly --quiet --disablerepo=* --enablerepo=%s "
                         "--setopt=skip_if_unavailable=False repoquery --available --queryformat "
                         "%%{name}-%%{epoch}:%%{version}-%%{release}.%%{arch}\\n" % i for i in IDS[:2]]


def delivery_and_tmp(tmp_path):
    """An empty delivery folder and a TMPDIR for --check."""
    folder, tmp = str(tmp_path / "delivery"), str(tmp_path / "tmp")
    os.mkdir(folder)
    os.mkdir(tmp)
    return folder, tmp


def big_patch_archive(folder, files):
    """A patch archive of files, (name, data) pairs, with its sidecar."""
    path = os.path.join(folder, "vlkr-patches.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)
    write_sidecar(folder, "vlkr-patches.zip")
    return path


# Ctrl-C while the unpack is under way: the half-filled temporary folder
# goes, and the process ends by the signal.
def test_sigint_during_the_unpack_leaves_nothing(tmp_path):
    folder, tmp = delivery_and_tmp(tmp_path)
    archive = big_patch_archive(folder, [("PCH-1/0/first.bin", os.urandom(1 << 20)),
                                         ("PCH-1/0/second.bin", os.urandom(8 << 20))])
    with ReadGate(archive) as gate:
        p = subprocess.Popen([os.path.abspath(BINARY), "import", "--check", folder],
                             env=base_env(TMPDIR=tmp), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        reads = 0
        while True:
            reads += 1
            gate.release()
            gate.wait_reads(reads, proc=p)
            unpacked = [os.path.join(r, n) for r, _, names in os.walk(tmp) for n in names]
            if any(u.endswith("/PCH-1/0/second.bin") for u in unpacked):
                break
        p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    assert p.returncode == -signal.SIGINT, (out + err).decode("utf-8", "replace")
    assert os.listdir(tmp) == []
    assert sorted(os.listdir(folder)) == ["vlkr-patches.zip", "vlkr-patches.zip.sha256"]
    assert b"  [OK] vlkr-patches.zip" not in out


def limited(megabytes):
    """preexec_fn: an address space of that many MiB."""
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return limit


def declared(path, name, size):
    """Rewrites the uncompressed size that the local and the central header give for name."""
    with open(path, "r+b") as f:
        data = f.read()
        # signature, offset of the name length, of the name, of the uncompressed size
        for sig, length_at, name_at, size_at in ((b"PK\x03\x04", 26, 30, 22),
                                                 (b"PK\x01\x02", 28, 46, 24)):
            at = data.find(sig)
            while at >= 0:
                length = int.from_bytes(data[at + length_at:at + length_at + 2], "little")
                if data[at + name_at:at + name_at + length] == name.encode():
                    f.seek(at + size_at)
                    f.write(size.to_bytes(4, "little"))
                    break
                at = data.find(sig, at + 1)
            assert at >= 0, "no entry " + name


# The optimised binary, in an address space far smaller than what the
# archives hold or declare: 70,000 entries are read, a bomb and a size past
# the disk are refused, and memory stays bounded throughout.
@pytest.mark.parametrize("case", ["many", "bomb", "huge"])
def test_memory_stays_bounded_whatever_the_archive_declares(tmp_path, case):
    if not os.path.exists(PLAIN_BINARY):
        pytest.skip("the optimised binary is not built")
    folder, tmp = delivery_and_tmp(tmp_path)
    if case == "many":
        archive = big_patch_archive(
            folder, [("PCH-%d/0/f%d.txt" % (i // 1000, i), b"x") for i in range(70000)])
    else:
        path = os.path.join(folder, "vlkr-patches.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            with z.open("PCH-1/0/bomb.bin", "w") as f:
                zeros = bytes(1 << 20)
                for _ in range(1024):  # 1 GiB of zeros, a megabyte compressed
                    f.write(zeros)
        archive = path
        if case == "bomb":
            declared(archive, "PCH-1/0/bomb.bin", 1000)
        write_sidecar(folder, "vlkr-patches.zip")
    # A disk smaller than the declared gigabyte (tmpfs pages are the host's memory).
    small = (["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount -t tmpfs -o size=64m vlkr-small "$0" && exec "$@"', tmp]
             if case == "huge" else [])
    p = subprocess.run(small + [os.path.abspath(PLAIN_BINARY), "import", "--check", folder],
                       env=base_env(TMPDIR=tmp), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=limited(256), timeout=600)
    out = p.stdout.decode("utf-8", "replace")
    digest = sha256(archive)
    if case == "many":
        assert p.returncode == 0, out + p.stderr.decode("utf-8", "replace")
        assert "  [OK] vlkr-patches.zip (SHA-256: %s)\n" % digest in out
        assert "  Note: 70000 file(s) other than RPMs left as they are.\n" in out
    elif case == "bomb":
        assert p.returncode == 1
        assert ("  [ERROR] vlkr-patches.zip (SHA-256: %s): vlkr-patches.zip: PCH-1/0/bomb.bin: "
                "more data than the 1000 bytes it declares\n" % digest) in out, out
    else:
        assert p.returncode == 1
        assert re.search(r"  \[ERROR\] vlkr-patches.zip \(SHA-256: %s\): .*/\.vlkr-tmp-[0-9a-f]+: "
                         r"1073741824 bytes to unpack, \d+ free: No space left on device\n"
                         r"    Nothing of it was installed: mend the cause and run the import again\.\n"
                         % digest, out), out
    assert os.listdir(tmp) == []


USAGE = "Usage: velkaris-rhel-airgap import [--check] [FOLDER]\n"


@pytest.mark.parametrize("args, user, status, said", [
    pytest.param(["--bogus"], 0, 2, "Error: unexpected argument: --bogus\n" + USAGE, id="option"),
    pytest.param(["{folder}", "other"], 0, 2, "Error: unexpected argument: other\n" + USAGE,
                 id="two-folders"),
    pytest.param(["--check", "{folder}"], 0, 1,
                 "Error: neither vlkr-rhel-metadata.zip nor vlkr-patches.zip is in {folder}\n",
                 id="empty-folder"),
    pytest.param(["{folder}/nope"], 0, 1,
                 "Error: realpath {folder}/nope: No such file or directory\n", id="no-folder"),
    pytest.param(["{folder}"], 65534, 1,
                 "Error: import installs into /etc/yum.repos.d and the dnf cache: run it as root, "
                 "or add --check to verify only.\n", id="not-root"),
])
def test_arguments_and_refusals_before_anything(open_tmp, args, user, status, said):
    prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] if user else []
    p = subprocess.run(prefix + [os.path.abspath(BINARY), "import"]
                       + [a.format(folder=open_tmp) for a in args],
                       env=base_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert (p.returncode, p.stdout.decode(), p.stderr) == (status, said.format(folder=open_tmp), b"")


LOCKED = r"""
flock /etc/yum.repos.d "$BIN" import "$F" > "$R/repos.out" 2>&1; echo $? > "$R/repos.rc"
flock "$F" "$BIN" import --check "$F" > "$R/folder.out" 2>&1; echo $? > "$R/folder.rc"
ls -A "$F" > "$R/left.txt"
"""


def test_one_import_at_a_time(deliveries, carried):
    d = deliveries
    folder, report = carried
    airgapped(d, "F=%s\n%s" % (folder, LOCKED), report)
    assert (saved(report, "repos.rc"), saved(report, "repos.out")) == (
        "1\n", "Error: another run is using /etc/yum.repos.d\n")
    assert (saved(report, "folder.rc"), saved(report, "folder.out")) == (
        "1\n", "Error: another run of velkaris-rhel-airgap is using this folder: %s\n" % folder)
    assert saved(report, "left.txt").split() == sorted(os.listdir(folder))
    assert not any(n.startswith("vlkr-patches-") for n in os.listdir(folder))


PLANTED = r"""
mkdir -p /var/cache/dnf
ln -s "$E" "/var/cache/dnf/$C"
ln -s /etc "/var/cache/dnf/zz-vlkr-cache-0000"
cd "$F"; "$BIN" import > "$R/out" 2>&1; echo $? > "$R/rc"
ls -A "$E" > "$R/elsewhere.txt"; ls -A /etc > "$R/etc.txt"
find /var/cache/dnf -maxdepth 1 -type l -printf '%f\n' | sort > "$R/links.txt"
"""


# Links planted where the import writes are refused, never followed, and
# never removed as if they were earlier caches.
def test_planted_links_are_refused_not_followed(deliveries, carried, tmp_path):
    d = deliveries
    folder, report = carried
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    delivery = "vlkr-patches-" + sha256(os.path.join(folder, "vlkr-patches.zip"))[:12]
    os.symlink(str(elsewhere), os.path.join(folder, delivery))
    with zipfile.ZipFile(os.path.join(folder, "vlkr-rhel-metadata.zip")) as z:
        inner = z.read("airgap/vlkr-repo-cache.zip")
    with zipfile.ZipFile(io.BytesIO(inner)) as z:
        cache = sorted({n.split("/")[0] for n in z.namelist()})[0]
    airgapped(d, "F=%s; C=%s; E=%s\n%s" % (folder, cache, elsewhere, PLANTED), report)
    out = saved(report, "out")
    assert saved(report, "rc") == "1\n"
    assert ("  [ERROR] refusing to replace /var/cache/dnf/%s: not a folder\n" % cache) in out, out
    assert "\nUnpacking the patches into: %s/%s\n  [ERROR] refusing to replace %s/%s: not a folder\n" % (
        folder, delivery, folder, delivery) in out, out
    assert "  - the repository metadata was not installed\n" in out
    assert saved(report, "elsewhere.txt") == "" and os.listdir(str(elsewhere)) == []
    assert "passwd" in saved(report, "etc.txt").split()
    assert saved(report, "links.txt").split() == sorted([cache, "zz-vlkr-cache-0000"])
    assert os.path.islink(os.path.join(folder, delivery))
    assert not any(n.startswith(".vlkr-tmp-") for n in os.listdir(folder))


def test_without_dnf_the_metadata_waits_and_the_patches_go_on(deliveries, carried, tmp_path):
    d = deliveries
    folder, report = carried
    rpm_only = tmp_path / "bin"
    rpm_only.mkdir()
    os.symlink(shutil.which("rpm"), str(rpm_only / "rpm"))
    airgapped(d, 'cd %s; PATH=%s "$BIN" import > "$R/out" 2>&1; echo $? > "$R/rc"\n'
                 'ls -A /var/cache > "$R/roots.txt"; ls -A /etc/yum.repos.d > "$R/repos.txt"\n'
              % (folder, rpm_only), report)
    out = saved(report, "out")
    assert saved(report, "rc") == "1\n"
    assert ("  [ERROR] vlkr-rhel-metadata.zip (SHA-256: %s): cannot tell where this host's dnf "
            "reads its cache: dnf --version: exec: \"dnf\": executable file not found in $PATH\n"
            "    Nothing of it was installed: mend the cause and run the import again.\n"
            "  [OK] vlkr-patches.zip" % sha256(os.path.join(folder, "vlkr-rhel-metadata.zip"))) in out
    assert "  [OK] PCH-2024-0001/0/%s-1.1-1.noarch.rpm: signed by %s" % (PATCH, KEY_USER) in out
    assert saved(report, "roots.txt") == "" and saved(report, "repos.txt") == ""
