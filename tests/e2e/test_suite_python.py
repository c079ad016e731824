"""The suite runs on RHEL 8's Python 3.6 and pytest 3.4: scripts/check-suite-python
finds what those lack, and the suite's own tmp_path fixtures stand in for
pytest's where it has none. Needs no binary."""
import os
import subprocess
import textwrap

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(ROOT, "scripts", "check-suite-python")

# (source, what the finding names); each source needs a later Python or pytest.
TOO_NEW = [
    ("import subprocess\nsubprocess.run(['true'], capture_output=True)\n",
     "subprocess.run(capture_output=) needs Python 3.7"),
    ("import subprocess as sp\nsp.check_output(['true'], text=True)\n",
     "subprocess.check_output(text=) needs Python 3.7"),
    ("from subprocess import run\nrun(['true'], text=True)\n", "subprocess.run(text=) needs Python 3.7"),
    ("import dataclasses\n", "module dataclasses needs Python 3.7"),
    ("from importlib.metadata import version\n", "module importlib.metadata needs Python 3.8"),
    ("from __future__ import annotations\n", "from __future__ import annotations needs Python 3.7"),
    ("import http.server\nhttp.server.ThreadingHTTPServer\n",
     "http.server.ThreadingHTTPServer needs Python 3.7"),
    ("from http.server import ThreadingHTTPServer\n", "http.server.ThreadingHTTPServer needs Python 3.7"),
    ("import ssl\nctx = ssl.create_default_context()\nctx.minimum_version = ssl.TLSVersion.TLSv1_2\n",
     "ssl.TLSVersion needs Python 3.7"),
    ("import ssl\nctx = ssl.create_default_context()\nctx.minimum_version = 1\n",
     ".minimum_version needs Python 3.7"),
    ("import contextlib\nwith contextlib.nullcontext():\n    pass\n", "contextlib.nullcontext needs Python 3.7"),
    ("import asyncio\nasyncio.run(None)\n", "asyncio.run needs Python 3.7"),
    ("import datetime\ndatetime.datetime.fromisoformat('2020-01-01')\n", ".fromisoformat needs Python 3.7"),
    ("'ab'.removeprefix('a')\n", ".removeprefix needs Python 3.9"),
    ("import os\nd = dict(os.environ) | {'A': '1'}\n", "dict | dict needs Python 3.9"),
    ("import pathlib\npathlib.Path('x').unlink(missing_ok=True)\n", "unlink(missing_ok=) needs Python 3.8"),
    ("import os\nos.unshare(0)\n", "os.unshare needs Python 3.12"),
    ("import time\ntime.monotonic_ns()\n", "time.monotonic_ns needs Python 3.7"),
    ("breakpoint()\n", "breakpoint needs Python 3.7"),
    ("def f(x: list[int]):\n    pass\n", "list[...] in an annotation needs Python 3.9"),
    ("def f(x: int | None):\n    pass\n", "X | Y in an annotation needs Python 3.10"),
    ("import functools\n@functools.lru_cache\ndef f():\n    pass\n",
     "@functools.lru_cache without parentheses needs Python 3.8"),
    ("x = 1\nprint(f'{x=}')\n", "does not parse as Python 3.6"),
    ("if (n := 1):\n    pass\n", "does not parse as Python 3.6"),
    ("def f(a, /):\n    pass\n", "does not parse as Python 3.6"),
    ("def test_it(tmp_path):\n    pass\n", "the tmp_path fixture needs pytest 3.9"),
    ("def test_it(request):\n    request.node.get_closest_marker('x')\n",
     ".get_closest_marker needs pytest 3.6"),
    ("import pytest\npytest.MonkeyPatch()\n", "pytest.MonkeyPatch needs pytest 6.2"),
]

# What 3.6 and pytest 3.4 have, some of it with a name the table holds.
FINE = [
    "import subprocess\nsubprocess.run(['true'], stdout=subprocess.PIPE, universal_newlines=True)\n",
    "import os\nfor top, dirs, files in os.walk('.'):\n    os.readlink(top)\n",
    "import ast\nast.walk(ast.parse(''))\n",
    "x = 1\nprint(f'{x}', f'{x!r:>4}', f'{x == 1}', f'{x:=^5}')\n",
    "import pytest\n@pytest.mark.parametrize('a', [pytest.param(1, id='one')])\ndef test_it(a, tmpdir):\n"
    "    pass\n",
    "def f(x: 'list[int]', *, y: int = 1) -> dict:\n    return {**{}, 'a': x}\n",
]


def check(tmp_path, sources):
    paths = []
    for i, source in enumerate(sources):
        path = tmp_path / ("case_%d.py" % i)
        path.write_text(source)
        paths.append(str(path))
    p = subprocess.run(["/usr/bin/python3", CHECKER] + paths, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert p.stderr == ""
    return p.returncode, [[line for line in p.stdout.splitlines() if line.startswith(path + ":")]
                          for path in paths]


def test_the_checker_names_what_python_3_6_and_pytest_3_4_lack(tmp_path):
    rc, findings = check(tmp_path, [source for source, _ in TOO_NEW])
    assert rc == 1
    for (source, expected), found in zip(TOO_NEW, findings):
        assert [f for f in found if expected in f], (source, found)


def test_the_checker_passes_what_they_have(tmp_path):
    assert check(tmp_path, FINE) == (0, [[]] * len(FINE))


def test_a_fixture_of_the_suite_own_conftest_is_no_finding(tmp_path):
    (tmp_path / "conftest.py").write_text("if False:\n    from old_pytest import tmp_path\n")
    rc, findings = check(tmp_path, ["def test_it(tmp_path, tmp_path_factory):\n    pass\n"])
    assert rc == 1
    assert findings == [[str(tmp_path / "case_0.py") + ":1: the tmp_path_factory fixture needs "
                         "pytest 3.9 (the suite supports 3.4)"]]


def test_the_suite_itself_passes_the_checker():
    p = subprocess.run(["/usr/bin/python3", CHECKER], cwd=ROOT, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    assert (p.returncode, p.stdout) == (0, "")


def test_the_suite_own_tmp_path_fixtures_give_pathlib_folders(tmp_path):
    """Forced in under today's pytest, as an older one gets them."""
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "conftest.py").write_text(textwrap.dedent("""\
        import sys
        sys.path.insert(0, %r)
        from old_pytest import tmp_path, tmp_path_factory
        """ % HERE))
    (suite / "test_fallback.py").write_text(textwrap.dedent("""\
        import pathlib

        import pytest


        @pytest.fixture(scope="module")
        def shared(tmp_path_factory):
            return tmp_path_factory.mktemp("shared")


        def test_each_test_has_its_own_folder(tmp_path, tmpdir, shared):
            assert isinstance(tmp_path, pathlib.Path) and isinstance(shared, pathlib.Path)
            assert str(tmp_path) == str(tmpdir) and tmp_path.is_dir() and not list(tmp_path.iterdir())
            assert shared.is_dir() and shared.name.startswith("shared")
            (tmp_path / "f").write_text("x")
            (shared / "f").write_text("x")
        """))
    p = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                        "--basetemp", str(tmp_path / "base"), str(suite)], cwd=str(suite),
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                       timeout=120)
    assert p.returncode == 0, p.stdout
    assert "1 passed" in p.stdout
