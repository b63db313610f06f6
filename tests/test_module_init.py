"""Initialisation of the parops module: one module object per process, the
C-level table it publishes, its globals, and the imports that refuse it; and
every module's refusal of a second interpreter.

Cases that change process-wide import state run in a fresh interpreter
(children/parops_import.py, children/subinterpreter_import.py), which prints
the outcome as JSON: ["ok", ...] or [exception type, message].
"""
import importlib
import json
import signal
import socket
import sys
import threading

import numpy as np
import pytest

import capi


def test_repeated_import_returns_the_same_module(level, parops):
    name = f"pelma.{level}.parops"
    assert importlib.import_module(name) is parops
    assert sys.modules[name] is parops
    assert importlib.import_module(name) is importlib.import_module(name)


def test_module_name_file_and_loader(level, parops):
    assert parops.__name__ == f"pelma.{level}.parops"
    assert parops.__package__ == f"pelma.{level}"
    assert parops.__spec__.name == parops.__name__
    assert parops.__file__ == parops.__spec__.origin
    assert parops.__loader__ is parops.__spec__.loader
    assert not hasattr(parops, "__path__")  # an extension module, not a package


def test_globals(parops):
    assert parops.np is np
    assert parops.threading is threading
    assert parops.set_wakeup_fd is signal.set_wakeup_fd
    assert parops.socketpair is socket.socketpair


@pytest.mark.binding
def test_c_level_table_rows_and_signatures(parops):
    table = parops.__pyx_capi__
    assert type(table) is dict
    assert list(table) == list(capi.TABLE)  # exactly these rows, in publication order
    for name, signature in capi.TABLE.items():
        assert type(table[name]).__name__ == "PyCapsule"
        assert capi.capsule_name(table[name]) == signature, name


def test_c_level_table_points_at_distinct_functions(parops):
    addresses = [capi.capsule_pointer(c, capi.TABLE[n].encode()) for n, c in parops.__pyx_capi__.items()]
    assert all(addresses)
    assert len(set(addresses)) == len(addresses)


def outcome(proc):
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Each case runs in children/parops_import.py, in an interpreter of its own.
CASES = {
    "reimport-after-removal": ["ok", True, True],
    "create-again": ["ok", True],
    "execute-other-module-object":
        ["RuntimeError", "Module 'parops' has already been imported. Re-initialisation is not supported."],
    "dtype-not-a-type": ["TypeError", "numpy.dtype is not a type object"],
    "ndarray-not-a-type": ["TypeError", "numpy.ndarray is not a type object"],
    "numpy-c-api-missing": ["ImportError", "numpy._core.multiarray failed to import"],
}


@pytest.mark.binding
@pytest.mark.parametrize("case", list(CASES))
def test_import_cases(level, run_child, case):
    assert outcome(run_child("parops_import.py", level, case, timeout=60)) == CASES[case]


SUBINTERPRETER_REFUSALS = {
    # CPython refuses the import itself: the modules declare that they do not
    # support several interpreters.
    "isolated": lambda name: ["ImportError", f"module {name} does not support loading in subinterpreters"],
    # CPython lets a legacy interpreter try; the module's creation refuses it.
    "legacy": lambda name: ["ImportError", "Interpreter change detected - this module can only be loaded into one "
                                           "interpreter per process."],
}


@pytest.mark.parametrize("kind", list(SUBINTERPRETER_REFUSALS))
def test_every_module_refuses_a_second_interpreter(level, run_child, kind):
    """Each module, already imported by the main interpreter, is refused by a
    second one of either kind; the main interpreter's modules work on."""
    refusals, still_working = outcome(run_child("subinterpreter_import.py", level, kind, timeout=60))
    names = [f"pelma.{level}.{m}" for m in ("parops", "leiden", "hdf5")]
    assert refusals == [SUBINTERPRETER_REFUSALS[kind](name) for name in names]
    assert still_working


@pytest.mark.binding
def test_smaller_dtype_than_built_for(level, run_child):
    result = outcome(run_child("parops_import.py", level, "smaller-dtype", timeout=60))
    assert result[0] == "ValueError"
    prefix = "numpy.dtype size changed, may indicate binary incompatibility. Expected "
    assert result[1].startswith(prefix)
    header_size, rest = result[1][len(prefix):].split(" ", 1)
    small = type("dtype", (), {}).__basicsize__
    assert rest == f"from C header, got {small} from PyObject"
    # the size the module was built for fits the real numpy.dtype
    assert small < int(header_size) <= np.dtype.__basicsize__
