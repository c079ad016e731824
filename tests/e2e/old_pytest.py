"""The pathlib fixtures for a pytest older than 3.9 (RHEL 8 carries 3.4),
made from the py.path ones it has: tmp_path, a pathlib.Path of tmpdir, and
tmp_path_factory, whose mktemp gives pathlib.Path folders."""
import pathlib

import pytest


class PathFactory(object):
    def __init__(self, tmpdir_factory):
        self._factory = tmpdir_factory

    def mktemp(self, basename, numbered=True):
        return pathlib.Path(str(self._factory.mktemp(basename, numbered)))

    def getbasetemp(self):
        return pathlib.Path(str(self._factory.getbasetemp()))


@pytest.fixture(scope="session")
def tmp_path_factory(tmpdir_factory):
    return PathFactory(tmpdir_factory)


@pytest.fixture
def tmp_path(tmpdir):
    return pathlib.Path(str(tmpdir))
