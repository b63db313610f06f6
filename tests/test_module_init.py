"""Initialisation of the parops module: one module object per process, the
C-level table it publishes, its globals, and the imports that refuse it.

Cases that change process-wide import state run in a fresh interpreter; each
script prints the outcome as JSON: ["ok", ...] or [exception type, message].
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


REPORT = """
import json
try:
{body}
except BaseException as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


def script(body, **names):
    body = body.strip("\n").format(**names)
    return REPORT.format(body="\n".join("    " + line for line in body.splitlines()))


CASES = {
    # import after removal from sys.modules gives back the very same object
    "reimport-after-removal": ("""
import importlib, sys
first = importlib.import_module("pelma.{level}.parops")
del sys.modules["pelma.{level}.parops"]
again = importlib.import_module("pelma.{level}.parops")
print(json.dumps(["ok", again is first, sys.modules["pelma.{level}.parops"] is first]))
""", ["ok", True, True]),
    # creating the module again through importlib returns the existing object,
    # and executing that same object again is accepted
    "create-again": ("""
import importlib, importlib.util
first = importlib.import_module("pelma.{level}.parops")
found = importlib.util.find_spec("pelma.{level}.parops")
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
print(json.dumps(["ok", module is first]))
""", ["ok", True]),
    # executing the module definition on a different module object
    "execute-other-module-object": ("""
import ctypes, importlib, types
first = importlib.import_module("pelma.{level}.parops")
get_def = ctypes.pythonapi.PyModule_GetDef
get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]
exec_def = ctypes.pythonapi.PyModule_ExecDef
exec_def.restype, exec_def.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
exec_def(types.ModuleType("pelma.{level}.parops"), get_def(first))
print(json.dumps(["ok"]))
""", ["RuntimeError", "Module 'parops' has already been imported. Re-initialisation is not supported."]),
    # a second interpreter of the same process
    "subinterpreter": ("""
import importlib, _interpreters
importlib.import_module("pelma.{level}.parops")
interp = _interpreters.create()
failure = _interpreters.exec(interp, "import pelma.{level}.parops")
print(json.dumps([failure.type.__name__, failure.msg] if failure else ["ok"]))
""", ["ImportError", "Interpreter change detected - this module can only be loaded into one interpreter per process."]),
    # NumPy type objects that are not what the module was built against
    "dtype-not-a-type": ("""
import sys, types
fake = types.ModuleType("numpy")
fake.dtype, fake.ndarray = "dtype", "ndarray"
sys.modules["numpy"] = fake
import pelma.{level}.parops
print(json.dumps(["ok"]))
""", ["TypeError", "numpy.dtype is not a type object"]),
    "ndarray-not-a-type": ("""
import sys, types
fake = types.ModuleType("numpy")
fake.dtype = type("dtype", (), {{"__slots__": tuple(f"s{{i}}" for i in range(200))}})  # larger is fine
fake.ndarray = 0
sys.modules["numpy"] = fake
import pelma.{level}.parops
print(json.dumps(["ok"]))
""", ["TypeError", "numpy.ndarray is not a type object"]),
    "numpy-c-api-missing": ("""
import sys
import numpy
sys.modules["numpy._core._multiarray_umath"] = None
sys.modules["numpy.core._multiarray_umath"] = None
import pelma.{level}.parops
print(json.dumps(["ok"]))
""", ["ImportError", "numpy._core.multiarray failed to import"]),
}


@pytest.mark.parametrize("case", list(CASES))
def test_import_cases(level, run_python, case):
    body, expected = CASES[case]
    assert outcome(run_python(script(body, level=level))) == expected


def test_smaller_dtype_than_built_for(level, run_python):
    body = """
import sys, types
fake = types.ModuleType("numpy")
fake.dtype = type("dtype", (), {{}})
fake.ndarray = type("ndarray", (), {{}})
sys.modules["numpy"] = fake
got = fake.dtype.__basicsize__
import pelma.{level}.parops
print(json.dumps(["ok"]))
"""
    result = outcome(run_python(script(body, level=level)))
    assert result[0] == "ValueError"
    prefix = "numpy.dtype size changed, may indicate binary incompatibility. Expected "
    assert result[1].startswith(prefix)
    header_size, rest = result[1][len(prefix):].split(" ", 1)
    small = type("dtype", (), {}).__basicsize__
    assert rest == f"from C header, got {small} from PyObject"
    # the size the module was built for fits the real numpy.dtype
    assert small < int(header_size) <= np.dtype.__basicsize__
