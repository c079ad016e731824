"""The compiler the build takes: the configure step refuses a compiler or
standard library without the C++20 parts the code uses, naming the package to
install, and the Makefile moves to a gcc-toolset compiler when the default g++
is too old (RHEL 8's), as a RHEL 8 host lays them out under /opt/rh."""
import os
import shutil
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def stand_in(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


@pytest.mark.skipif(not shutil.which("g++"), reason="needs g++")
def test_configure_names_the_package_when_the_library_lacks_cxx20(tmp_path):
    # The stand-in compiles as C++17 whatever CMake asks: like GCC 8.5, it takes
    # the C++20 switch but has no starts_with, erase_if or countr_zero.
    old = tmp_path / "bin" / "g++"
    stand_in(old, 'exec g++ "$@" -std=c++17\n')
    env = dict(os.environ, CXX=str(old))
    env.pop("CMAKE_CXX_COMPILER_LAUNCHER", None)
    p = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "build")], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
    assert p.returncode != 0
    message = " ".join(p.stderr.split())
    assert str(old) in message
    assert "lacks C++20 library parts" in message
    assert "install gcc-toolset-12-gcc-c++" in message


# default g++ version, gcc-toolset versions under /opt/rh, CXX given, compiler the build gets
PICK_CASES = [
    ("8", ["9", "12", "13"], None, "/opt/rh/gcc-toolset-13/root/usr/bin/g++"),
    ("8.5.0", ["12"], None, "/opt/rh/gcc-toolset-12/root/usr/bin/g++"),
    ("8", [], None, None),
    ("11", ["12"], None, None),
    ("12", ["13"], None, None),
    ("8", ["12"], "clang++", None),
]


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                    reason="needs root for a private mount namespace")
@pytest.mark.parametrize("version,toolsets,cxx,expected", PICK_CASES)
def test_make_moves_to_gcc_toolset_when_the_default_gxx_is_too_old(tmp_path, version, toolsets,
                                                                   cxx, expected):
    stand_in(tmp_path / "bin" / "g++", '[ "$1" = -dumpversion ] && echo %s\n' % version)
    opt = tmp_path / "opt"
    opt.mkdir()
    for v in toolsets:
        stand_in(opt / "rh" / ("gcc-toolset-" + v) / "root/usr/bin/g++", "exit 0\n")
    env = {k: v for k, v in os.environ.items() if k != "CXX"}
    env["PATH"] = "%s:%s" % (tmp_path / "bin", env["PATH"])
    if cxx:
        env["CXX"] = cxx
    p = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /opt && exec make -n -C "$1" build test',
                        str(opt), ROOT], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=60)
    assert p.returncode == 0, p.stderr
    configures = [line for line in p.stdout.splitlines() if line.startswith("cmake -S . -B ")]
    assert len(configures) == 2
    for line in configures:
        if expected:
            assert "-DCMAKE_CXX_COMPILER=%s " % expected in line
        else:
            assert "CMAKE_CXX_COMPILER" not in line
