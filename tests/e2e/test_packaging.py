"""Installation and packaging: the man page renders cleanly, `cmake --install`
honours DESTDIR and the prefix, and the RPM recipe builds, from a `git archive`
tarball, a package holding the binary and the man page, with its %check run.

Debian's rpm has no %cmake macros and none of the distribution's compiler
flags or debuginfo settings; the build here loads the definitions below,
written after RHEL 9's cmake-rpm-macros and redhat-rpm-config. That proves the
recipe's macro use, its %check, that the distribution's flags reach every
compile and link, and that debuginfo extraction finds what it needs. It does
not prove the BuildRequires names (they resolve only against RHEL's
repositories: rpmbuild runs with --nodeps), EL8's gcc-toolset branch, or the
flags' exact spelling on each release."""
import os
import re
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
    p = subprocess.run(["man", "--warnings", "-l", MAN_PAGE],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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
                       env=dict(os.environ, DESTDIR=str(dest)),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.returncode == 0, p.stderr
    installed = sorted(os.path.relpath(os.path.join(d, f), dest)
                       for d, _, files in os.walk(dest) for f in files)
    assert installed == ["opt/vlkr/bin/velkaris-rhel-airgap",
                         "opt/vlkr/share/man/man1/velkaris-rhel-airgap.1"]
    assert os.access(dest / "opt/vlkr/bin/velkaris-rhel-airgap", os.X_OK)


# After RHEL 9's cmake-rpm-macros (%cmake family) and redhat-rpm-config
# (flags, debuginfo), for Debian's rpm. Left out: the GCC driver option files
# (annobin, hardened cc1/ld), which exist only there (-fPIE/-pie stand in for
# the hardened ones), and -flto=auto: link-time optimisation of every test
# binary would double the build, and ccache cannot keep that work.
EL9_MACROS = r"""
%_vpath_srcdir .
%_vpath_builddir %{_vendor}-%{_target_os}-build
%__cmake /usr/bin/cmake
%__ctest /usr/bin/ctest
%__cmake_builddir %{!?__cmake_in_source_build:%{_vpath_builddir}}%{?__cmake_in_source_build:.}
%_cmake_lib_suffix64 -DLIB_SUFFIX=64
%_cmake_shared_libs -DBUILD_SHARED_LIBS:BOOL=ON
%cmake \
  %{set_build_flags} \
  %__cmake \\\
        %{!?__cmake_in_source_build:-S "%{_vpath_srcdir}"} \\\
        %{!?__cmake_in_source_build:-B "%{__cmake_builddir}"} \\\
        -DCMAKE_C_FLAGS_RELEASE:STRING="-DNDEBUG" \\\
        -DCMAKE_CXX_FLAGS_RELEASE:STRING="-DNDEBUG" \\\
        -DCMAKE_Fortran_FLAGS_RELEASE:STRING="-DNDEBUG" \\\
        -DCMAKE_VERBOSE_MAKEFILE:BOOL=ON \\\
        -DCMAKE_INSTALL_DO_STRIP:BOOL=OFF \\\
        -DCMAKE_INSTALL_PREFIX:PATH=%{_prefix} \\\
        -DINCLUDE_INSTALL_DIR:PATH=%{_includedir} \\\
        -DLIB_INSTALL_DIR:PATH=%{_libdir} \\\
        -DSYSCONF_INSTALL_DIR:PATH=%{_sysconfdir} \\\
        -DSHARE_INSTALL_PREFIX:PATH=%{_datadir} \\\
%if "%{?_lib}" == "lib64" \
        %{?_cmake_lib_suffix64} \\\
%endif \
        %{?_cmake_shared_libs}
%cmake_build \
  %__cmake --build "%{__cmake_builddir}" %{?_smp_mflags} --verbose
%cmake_install \
  DESTDIR="%{buildroot}" %__cmake --install "%{__cmake_builddir}"
%ctest(:-:) \
  cd "%{__cmake_builddir}" \
  %__ctest --output-on-failure --force-new-ctest-process %{?_smp_mflags} %{**} \
  cd -
%optflags -O2 -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security -Wp,-D_FORTIFY_SOURCE=2 -Wp,-D_GLIBCXX_ASSERTIONS -fstack-protector-strong -fPIE -m64 -march=x86-64-v2 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection
%build_ldflags -Wl,-z,relro -Wl,--as-needed -Wl,-z,now -pie
%_enable_debug_packages 1
%_debugsource_packages 1
%_debuginfo_subpackages 1
%install %{?_enable_debug_packages:%{?buildsubdir:%{debug_package}}}\
%%install\
%{nil}
%rhel 9
%dist .el9
"""

HARDENING = ["-O2", "-g", "-Wp,-D_FORTIFY_SOURCE=2", "-Wp,-D_GLIBCXX_ASSERTIONS",
             "-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection"]


def _git_archive(dest, version):
    """The tracked tree (with uncommitted changes to tracked files) as NAME-VERSION.tar.gz."""
    top = "velkaris-rhel-airgap-" + version
    tree = subprocess.run(["git", "-C", ROOT, "stash", "create"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, check=True).stdout.strip() or "HEAD"
    subprocess.run(["git", "-C", ROOT, "archive", "--format=tar.gz", "--prefix=" + top + "/",
                    "-o", os.path.join(dest, top + ".tar.gz"), tree], check=True)


class RpmBuild:
    def __init__(self, top, process):
        self.top = top
        self.returncode = process.returncode
        self.log = process.stdout
        self.rpms = {}
        for d, _, files in os.walk(os.path.join(top, "RPMS")):
            for f in files:
                name = subprocess.run(["rpm", "-qp", "--qf", "%{NAME}", os.path.join(d, f)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True).stdout
                self.rpms[name] = os.path.join(d, f)

    def query(self, name, *args):
        p = subprocess.run(["rpm", "-qp", *args, self.rpms[name]], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
        assert p.returncode == 0, p.stderr
        return p.stdout.splitlines()

    def unpack(self, name, dest):
        """The package's files below dest."""
        subprocess.run(["rpm2archive", self.rpms[name]], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with tarfile.open(self.rpms[name] + ".tgz") as tar:
            tar.extractall(dest)
        return dest


def _have_git_checkout():
    return shutil.which("git") and subprocess.run(
        ["git", "-C", ROOT, "rev-parse", "--is-inside-work-tree"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE).returncode == 0


@pytest.fixture(scope="module")
def rpm_build(tmp_path_factory):
    # eu-strip and cpio: the debuginfo step needs them, and Debian's rpm does not pull them in.
    if not all(shutil.which(t) for t in ("rpmbuild", "rpm2archive", "eu-strip", "cpio")):
        pytest.skip("rpmbuild, elfutils or cpio is not installed")
    if not _have_git_checkout():
        pytest.skip("needs a git checkout for git archive")
    version = next(line.split()[1] for line in open(RECIPE) if line.startswith("Version:"))
    # A fixed place: the compile lines, and so ccache's keys, stay the same
    # from run to run.
    top = os.path.join(BUILD_DIR or str(tmp_path_factory.mktemp("rpm")), "rpmbuild")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(os.path.join(top, "SOURCES"))
    _git_archive(os.path.join(top, "SOURCES"), version)
    macros = os.path.join(top, "el9.macros")
    with open(macros, "w") as f:
        f.write(EL9_MACROS)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VLKR_") and k not in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "CXX")}
    if shutil.which("ccache"):
        # Paths kept absolute and part of the key, as without ccache: the
        # debug information must name the sources where this build has them.
        env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CCACHE_BASEDIR="", CCACHE_HASHDIR="true")
    # --nodeps: Debian's packages are not in the rpm database.
    p = subprocess.run(["rpmbuild", "-bb", "--nodeps", "--load", macros, "--define", "_topdir " + top,
                        RECIPE], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                       env=env, timeout=3600)
    return RpmBuild(top, p)


def test_rpm_builds_from_git_archive_and_its_check_passes(rpm_build):
    assert rpm_build.returncode == 0, rpm_build.log[-4000:]
    check = rpm_build.log[rpm_build.log.index("Executing(%check)"):]
    assert "100% tests passed" in check
    # Every unit test and corpus replay ran; the end-to-end tests did not.
    for d in ("unit", "fuzz"):
        for f in os.listdir(os.path.join(ROOT, "tests", d)):
            if f.endswith("_test.cpp") or f.endswith("_fuzz.cpp"):
                assert re.search(r"Test +#\d+: %s\.%s \.+ +Passed" % (d, f[:-4]), check), f
    assert " e2e " not in check


def test_every_compile_and_link_gets_the_distribution_flags(rpm_build):
    assert rpm_build.returncode == 0
    compiles = [line.split() for line in rpm_build.log.splitlines()
                if line.startswith("cd ") and " -c /" in line and line.endswith(".cpp")]
    assert compiles
    for words in compiles:
        for flag in HARDENING:
            assert flag in words, (flag, words[-1])
        assert "-O3" not in words
    link = next(line for line in rpm_build.log.splitlines()
                if " -o velkaris-rhel-airgap " in line)
    assert "-Wl,-z,now" in link.split() and "-Wl,-z,relro" in link.split()


def test_package_holds_the_binary_the_man_page_and_its_build_id_link(rpm_build):
    assert rpm_build.returncode == 0
    files = rpm_build.query("velkaris-rhel-airgap", "-l")
    assert "/usr/bin/velkaris-rhel-airgap" in files
    assert any(f.startswith("/usr/share/man/man1/velkaris-rhel-airgap.1") for f in files)
    rest = [f for f in files if f != "/usr/bin/velkaris-rhel-airgap" and "/man1/" not in f]
    assert rest and all(f.startswith("/usr/lib/.build-id") for f in rest)


def test_package_requires_the_runtime_libraries_and_the_dnf_and_yum_it_runs(rpm_build):
    assert rpm_build.returncode == 0
    requires = rpm_build.query("velkaris-rhel-airgap", "--requires")
    for lib in ("libcurl.so.4()(64bit)", "libssl.so.3()(64bit)", "libcrypto.so.3()(64bit)",
                "libz.so.1()(64bit)", "libarchive.so.13()(64bit)", "dnf", "/usr/bin/yum"):
        assert lib in requires
    assert not [r for r in requires if "gtest" in r or "python" in r]


def test_binary_is_hardened_and_its_debug_info_is_in_the_debuginfo_package(rpm_build, tmp_path):
    assert rpm_build.returncode == 0
    root = rpm_build.unpack("velkaris-rhel-airgap", tmp_path / "pkg")
    binary = str(root / "usr/bin/velkaris-rhel-airgap")
    dynamic = subprocess.run(["readelf", "-d", binary], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, universal_newlines=True).stdout
    assert "BIND_NOW" in dynamic or "NOW" in dynamic.split("FLAGS_1")[-1]
    assert "PIE" in dynamic
    segments = subprocess.run(["readelf", "-lW", binary], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True).stdout
    assert "GNU_RELRO" in segments
    sections = subprocess.run(["readelf", "-SW", binary], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True).stdout
    assert ".gnu_debuglink" in sections and ".debug_info" not in sections

    debug = rpm_build.query("velkaris-rhel-airgap-debuginfo", "-l")
    assert any(f.startswith("/usr/lib/debug/usr/bin/velkaris-rhel-airgap-") and f.endswith(".debug")
               for f in debug)
    sources = rpm_build.query("velkaris-rhel-airgap-debugsource", "-l")
    assert any(f.endswith("/src/main.cpp") for f in sources)
