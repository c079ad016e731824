"""scripts/install-deps on the distributions it serves, run on this host in a
private mount namespace: the os-release file of each release bound over
/etc/os-release, and recording stand-ins for the package tools (dnf, rpm,
subscription-manager, apt-get, dpkg-query, uname, and /usr/bin/python3 for
trustme) that keep a list of what is installed. Checks the commands the script
gives, that failures show, and that a second run is silent."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "install-deps")

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                                reason="needs root for a private mount namespace")

OS_RELEASE = {
    "rhel8": 'NAME="Red Hat Enterprise Linux"\nID="rhel"\nID_LIKE="fedora"\nVERSION_ID="8.10"\n',
    "rocky8": 'NAME="Rocky Linux"\nID="rocky"\nID_LIKE="rhel centos fedora"\nVERSION_ID="8.10"\n',
    "rhel9": 'NAME="Red Hat Enterprise Linux"\nID="rhel"\nID_LIKE="fedora"\nVERSION_ID="9.4"\n',
    "alma9": 'NAME="AlmaLinux"\nID="almalinux"\nID_LIKE="rhel centos fedora"\nVERSION_ID="9.4"\n',
    "rhel10": 'NAME="Red Hat Enterprise Linux"\nID="rhel"\nID_LIKE="centos fedora"\nVERSION_ID="10.0"\n',
    "stream10": 'NAME="CentOS Stream"\nID="centos"\nID_LIKE="rhel fedora"\nVERSION_ID="10"\n',
    "debian12": 'NAME="Debian GNU/Linux"\nID=debian\nVERSION_ID="12"\n',
}

# Names that a release's repositories resolve to a package of another name:
# RHEL 8's /usr/bin/python3 comes with python36, which provides python3.
PROVIDES = {"rhel8": "python3 python36\n", "rocky8": "python3 python36\n"}

# Each stand-in records its command line in $STATE/log (rpm and dpkg-query,
# which only ask, do not) and reads or extends $STATE/installed, a line for
# each package: its name, then the other names it provides.
STAND_INS = {
    "dnf": r'''
echo "dnf $*" >> "$STATE/log"
[ -e "$STATE/dnf-fails" ] && { echo "Error: Unable to find a match: gtest-devel" >&2; exit 1; }
case " $* " in
  *" list --available python3-trustme "*) [ -e "$STATE/trustme-packaged" ] && exit 0
    echo "Error: No matching Packages to list" >&2; exit 1 ;;
  *" install "*) for a in "$@"; do
      case "$a" in -* | install) ;; *epel-release-latest-*) echo epel-release >> "$STATE/installed" ;;
        *) package=$(awk -v n="$a" '$1 == n { print $2 }' "$STATE/provides")
           if [ -n "$package" ]; then echo "$package $a"; else echo "$a"; fi >> "$STATE/installed" ;;
      esac
    done ;;
esac
''',
    # -q asks for a package by its name, -q --whatprovides for any name it provides.
    "rpm": r'''
case "$1 $2" in
  "-q --whatprovides") awk -v n="$3" '{ for (i = 1; i <= NF; i++) if ($i == n) f = 1 } END { exit !f }' "$STATE/installed" ;;
  -q*) awk -v n="$2" '$1 == n { f = 1 } END { exit !f }' "$STATE/installed" ;;
  *) exit 1 ;;
esac
''',
    "subscription-manager": r'''
echo "subscription-manager $*" >> "$STATE/log"
if [ -e "$STATE/unregistered" ]; then
  echo "This system is not registered with an entitlement server." >&2; exit 1
fi
echo "Repository '$3' is enabled for this system."
''',
    "uname": r'''
[ "$1" = -m ] && { cat "$STATE/arch"; exit 0; }
exec /usr/bin/uname "$@"
''',
    "apt-get": r'''
echo "apt-get $*" >> "$STATE/log"
[ "$1" = install ] && for a in "$@"; do case "$a" in -* | install | DPkg*) ;; *) echo "$a" >> "$STATE/installed" ;; esac; done
exit 0
''',
    "dpkg-query": r'''
for a; do p=$a; done
grep -qx "$p" "$STATE/installed" && printf 'install ok installed'
''',
    "python3": r'''
case "$*" in
  "-c import trustme") grep -qxE 'python3-trustme|pip:trustme' "$STATE/installed" ;;
  "-m pip install "*) echo "python3 $*" >> "$STATE/log"; echo pip:trustme >> "$STATE/installed" ;;
  *) exit 2 ;;
esac
''',
}


class Host:
    """A release's os-release file and the stand-ins' shared state."""

    def __init__(self, tmp_path, release, arch="x86_64"):
        self.state = tmp_path / "state"
        self.bin = tmp_path / "bin"
        self.state.mkdir()
        self.bin.mkdir()
        (self.state / "installed").write_text("")
        (self.state / "log").write_text("")
        (self.state / "arch").write_text(arch + "\n")
        (self.state / "provides").write_text(PROVIDES.get(release, ""))
        self.os_release = tmp_path / "os-release"
        self.os_release.write_text(OS_RELEASE[release])
        for name, body in STAND_INS.items():
            p = self.bin / name
            p.write_text('#!/bin/sh\nSTATE="%s"\n%s' % (self.state, body))
            p.chmod(0o755)

    def flag(self, name):
        (self.state / name).write_text("")

    def run(self, *args):
        """Runs the script; returns (status, stdout, stderr, commands recorded by this run)."""
        before = len(self.log())
        # /usr/bin/python3 is what the tests run; the script asks it for trustme.
        inner = ('mount --bind "$0" /etc/os-release && mount --bind "$1" /usr/bin/python3 && '
                 'shift && exec bash "$@"')
        env = {"PATH": "%s:/usr/bin:/bin:/usr/sbin:/sbin" % self.bin, "LANG": "C"}
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", inner,
                            str(self.os_release), str(self.bin / "python3"), SCRIPT, *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                           env=env, timeout=60)
        return p.returncode, p.stdout, p.stderr, self.log()[before:]

    def log(self):
        return (self.state / "log").read_text().splitlines()


def installs(commands):
    """The packages named by the install commands, in order."""
    out = []
    for c in commands:
        words = c.split()
        if words[0] in ("dnf", "apt-get") and "install" in words:
            out += [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
    return out


def crb_steps(commands):
    return [c for c in commands if "config-manager" in c or c.startswith("subscription-manager")]


# release, arch, how CodeReady Builder is enabled, packages only that release needs
EL_CASES = [
    ("rhel8", "x86_64", ["subscription-manager repos --enable codeready-builder-for-rhel-8-x86_64-rpms"],
     ["gcc-toolset-12-gcc-c++", "gcc-toolset-12-libasan-devel", "gcc-toolset-12-libubsan-devel"]),
    ("rocky8", "x86_64", ["dnf config-manager --set-enabled powertools"],
     ["gcc-toolset-12-gcc-c++", "gcc-toolset-12-libasan-devel", "gcc-toolset-12-libubsan-devel"]),
    ("rhel9", "aarch64", ["subscription-manager repos --enable codeready-builder-for-rhel-9-aarch64-rpms"],
     ["libasan", "libubsan"]),
    ("alma9", "x86_64", ["dnf config-manager --set-enabled crb"], ["libasan", "libubsan"]),
    ("rhel10", "x86_64", ["subscription-manager repos --enable codeready-builder-for-rhel-10-x86_64-rpms"],
     ["libasan", "libubsan"]),
    ("stream10", "aarch64", ["dnf config-manager --set-enabled crb"], ["libasan", "libubsan"]),
]


@pytest.mark.parametrize("release,arch,crb,own", EL_CASES, ids=[c[0] for c in EL_CASES])
def test_fresh_el_host_gets_repositories_then_packages_then_is_quiet(tmp_path, release, arch, crb, own):
    host = Host(tmp_path, release, arch)
    status, out, err, commands = host.run("--test")
    assert status == 0, err
    assert crb_steps(commands) == crb
    el = OS_RELEASE[release].split('VERSION_ID="')[1].split(".")[0].rstrip('"\n')
    epel = [c for c in commands if "epel-release" in c]
    if release.startswith("rhel"):
        # RHEL's own repositories do not carry EPEL's release package.
        assert len(epel) == 1 and epel[0].endswith("/epel-release-latest-%s.noarch.rpm" % el)
    else:
        assert epel == ["dnf install -y -q epel-release"]
        assert commands.index("dnf install -y -q dnf-plugins-core") < commands.index(crb[0])
    # Repositories first, then the packages that need them.
    main = next(i for i, c in enumerate(commands) if "gtest-devel" in c)
    assert commands.index(crb[0]) < main and commands.index(epel[0]) < main
    wanted = installs([commands[main]])
    for p in ["gcc-c++", "cmake", "libcurl-devel", "openssl-devel", "zlib-devel", "libarchive-devel",
              "rpm-sign", "gnupg2", "gtest-devel",
              "python3-pytest", "python3-pexpect", "python3-cryptography", "createrepo_c",
              "rpm-build", "unzip", "clang-tools-extra"] + own:
        assert p in wanted
    assert ("gcc-toolset-12-gcc-c++" in wanted) == (el == "8")
    # trustme: not packaged in these stand-ins' repositories, so pip, and said so.
    assert commands[-1] == "python3 -m pip install -q trustme"
    assert "pip" in out

    status, out, err, commands = host.run("--test")
    assert (status, out, err, commands) == (0, "", "", [])


BUILD = ["gcc-c++", "cmake", "make", "libcurl-devel", "openssl-devel", "zlib-devel", "libarchive-devel",
         "ca-certificates"]
TEST = ["gtest-devel", "python3", "python3-pytest", "python3-pexpect", "python3-cryptography", "unzip",
        "util-linux", "openssl", "clang", "compiler-rt", "createrepo_c", "rpm-build", "man-db", "tmux",
        "clang-tools-extra", "perl", "rpm-sign", "gnupg2"]
# What dnf is asked to install on each RHEL release, in order: RHEL 8 builds
# with gcc-toolset-12, whose sanitizer libraries come with it.
RHEL_INSTALLS = [
    ("rhel8", BUILD + ["gcc-toolset-12-gcc-c++"] + TEST
     + ["gcc-toolset-12-libasan-devel", "gcc-toolset-12-libubsan-devel"]),
    ("rhel9", BUILD + TEST + ["libasan", "libubsan"]),
    ("rhel10", BUILD + TEST + ["libasan", "libubsan"]),
]


@pytest.mark.parametrize("release,packages", RHEL_INSTALLS, ids=[c[0] for c in RHEL_INSTALLS])
def test_each_rhel_release_is_asked_for_its_packages_once(tmp_path, release, packages):
    host = Host(tmp_path, release)
    status, _, err, commands = host.run("--test")
    assert status == 0, err
    el = release[len("rhel"):]
    assert len(commands) == 6, commands
    assert commands[0] == "subscription-manager repos --enable codeready-builder-for-rhel-%s-x86_64-rpms" % el
    assert commands[1].startswith("dnf install -y -q ")
    assert commands[1].endswith("/epel-release-latest-%s.noarch.rpm" % el)
    assert commands[2:] == ["dnf install -y -q " + " ".join(packages),
                            "dnf -q list --available python3-trustme",
                            "dnf install -y -q python3-pip",
                            "python3 -m pip install -q trustme"]
    # Every name asked for counts as installed when a package provides it
    # (RHEL 8's python36 for python3), so the second run asks for nothing.
    assert host.run("--test") == (0, "", "", [])


def test_packaged_trustme_is_preferred_to_pip(tmp_path):
    host = Host(tmp_path, "rhel9")
    host.flag("trustme-packaged")
    status, _, err, commands = host.run("--test")
    assert status == 0, err
    assert commands[-1] == "dnf install -y -q python3-trustme"
    assert not any("pip" in c for c in commands)


def test_build_only_run_needs_no_extra_repositories(tmp_path):
    host = Host(tmp_path, "rhel8")
    status, _, err, commands = host.run()
    assert status == 0, err
    assert commands == ["dnf install -y -q gcc-c++ cmake make libcurl-devel openssl-devel zlib-devel "
                        "libarchive-devel ca-certificates gcc-toolset-12-gcc-c++"]


def test_failures_are_shown(tmp_path):
    host = Host(tmp_path, "rhel9")
    host.flag("unregistered")
    status, _, err, commands = host.run("--test")
    # CodeReady Builder may come another way (a cloud image's repositories): go on, but say so.
    assert status == 0
    assert "This system is not registered" in err
    assert "could not enable CodeReady Builder (codeready-builder-for-rhel-9-x86_64-rpms)" in err
    assert any("gtest-devel" in c for c in commands)

    (tmp_path / "second").mkdir()
    host = Host(tmp_path / "second", "alma9")
    host.flag("dnf-fails")
    status, _, err, _ = host.run("--test")
    assert status != 0
    assert "Unable to find a match: gtest-devel" in err


def test_debian_installs_what_is_missing_then_is_quiet(tmp_path):
    host = Host(tmp_path, "debian12")
    status, out, err, commands = host.run("--test")
    assert status == 0, err
    assert commands[0] == "apt-get update -q"
    wanted = installs(commands)
    for p in ("g++", "libcurl4-openssl-dev", "libarchive-dev", "gnupg", "libgtest-dev", "python3-trustme",
              "g++-11", "dnf", "rpm", "clang-tidy-14", "clang-format-14", "clang-19"):
        assert p in wanted
    assert out.startswith("Installing: ")
    assert host.run("--test") == (0, "", "", [])
