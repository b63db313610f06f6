"""Shared fixtures: every test runs against each level the CPU supports."""
import importlib

import pytest

import pelma

ALL_LEVELS = ("x86_64_v2", "x86_64_v4")


def _level_param(level):
    marks = []
    if level not in pelma.supported_levels():
        marks.append(pytest.mark.skip(reason=f"CPU does not support {level}"))
    return pytest.param(level, marks=marks, id=level)


@pytest.fixture(params=[_level_param(level) for level in ALL_LEVELS])
def level(request):
    return request.param


@pytest.fixture
def parops(level):
    return importlib.import_module(f"pelma.{level}.parops")
