"""Shared fixtures: every test runs against each level the CPU supports."""
import importlib
import os
import subprocess
import sys
import textwrap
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
def run_python(tmp_path):
    """Runs a script in a fresh interpreter (for cases that change process-wide
    import state or could crash it).  The script sees the tests directory on
    its path and starts outside the checkout; returns the CompletedProcess."""

    def run(code, timeout=60):
        env = dict(os.environ, PYTHONPATH=str(TESTS_DIR))
        return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=timeout)

    return run
