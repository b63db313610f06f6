"""Shared fixtures: every test runs against each level the CPU supports, except
that tests marked `binding` (pure argument and message tables, whose code is
the same on every level) run only on the best level unless PELMA_ALL_LEVELS=1
(CI sets it)."""
import functools
import importlib
import os
import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
CHECKOUT = TESTS_DIR.parent

# `python -m pytest` started in the checkout puts the checkout first on
# sys.path, where pelma/ holds the Python sources but none of the compiled
# modules; the tests must exercise the installed package.
sys.path[:] = [p for p in sys.path if Path(p or os.getcwd()).resolve() != CHECKOUT]
sys.modules.pop("pelma", None)

import pelma  # noqa: E402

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


@pytest.fixture
def leiden(level):
    return importlib.import_module(f"pelma.{level}.leiden")


@pytest.fixture
def hdf5(level):
    return importlib.import_module(f"pelma.{level}.hdf5")


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter (for cases that change process-wide
    import state or could crash it): `run_python(code, timeout=60)`.  The
    script sees the tests directory on its path and starts in a temporary
    directory; returns the CompletedProcess."""
    import support

    def run(code, timeout=60, env=None):
        return support.run_isolated(code, timeout=timeout, env=env, cwd=tmp_path)

    return run


@pytest.fixture
def run_child(tmp_path):
    """Runs a child program of children/ in a fresh interpreter:
    `run_child(name, *args, timeout=120, env=None)`; returns the CompletedProcess."""
    import support

    return functools.partial(support.run_child, cwd=tmp_path)


def pytest_collection_modifyitems(config, items):
    """Deselects the `binding` tests of levels other than the best one, unless
    PELMA_ALL_LEVELS=1."""
    if os.environ.get("PELMA_ALL_LEVELS") == "1":
        return
    best = pelma.best_level()
    kept, dropped = [], []
    for item in items:
        callspec = getattr(item, "callspec", None)
        other_level = callspec is not None and callspec.params.get("level", best) != best
        (dropped if other_level and item.get_closest_marker("binding") else kept).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept
