"""Child program: one initialisation case of the parops module, each in an
interpreter of its own since they change process-wide import state.

    python parops_import.py LEVEL CASE

Prints the outcome as JSON: ["ok", ...] or [exception type, message]."""
import ctypes
import importlib
import importlib.util
import json
import sys
import types

LEVEL = sys.argv[1]
NAME = f"pelma.{LEVEL}.parops"


def reimport_after_removal():
    """Import after removal from sys.modules gives back the very same object."""
    first = importlib.import_module(NAME)
    del sys.modules[NAME]
    again = importlib.import_module(NAME)
    return ["ok", again is first, sys.modules[NAME] is first]


def create_again():
    """Creating the module again through importlib returns the existing
    object, and executing that same object again is accepted."""
    first = importlib.import_module(NAME)
    found = importlib.util.find_spec(NAME)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return ["ok", module is first]


def execute_other_module_object():
    """Executing the module definition on a different module object."""
    first = importlib.import_module(NAME)
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.restype, exec_def.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
    exec_def(types.ModuleType(NAME), get_def(first))
    return ["ok"]


def fake_numpy(dtype, ndarray):
    """NumPy type objects that are not what the module was built against."""
    fake = types.ModuleType("numpy")
    fake.dtype, fake.ndarray = dtype, ndarray
    sys.modules["numpy"] = fake
    return fake


def dtype_not_a_type():
    fake_numpy("dtype", "ndarray")
    importlib.import_module(NAME)
    return ["ok"]


def ndarray_not_a_type():
    fake_numpy(type("dtype", (), {"__slots__": tuple(f"s{i}" for i in range(200))}), 0)  # larger is fine
    importlib.import_module(NAME)
    return ["ok"]


def numpy_c_api_missing():
    import numpy  # noqa: F401
    sys.modules["numpy._core._multiarray_umath"] = None
    sys.modules["numpy.core._multiarray_umath"] = None
    importlib.import_module(NAME)
    return ["ok"]


def smaller_dtype():
    fake_numpy(type("dtype", (), {}), type("ndarray", (), {}))
    importlib.import_module(NAME)
    return ["ok"]


CASES = {"reimport-after-removal": reimport_after_removal, "create-again": create_again,
         "execute-other-module-object": execute_other_module_object,
         "dtype-not-a-type": dtype_not_a_type, "ndarray-not-a-type": ndarray_not_a_type,
         "numpy-c-api-missing": numpy_c_api_missing, "smaller-dtype": smaller_dtype}

if __name__ == "__main__":
    try:
        result = CASES[sys.argv[2]]()
    except BaseException as e:
        result = [type(e).__name__, str(e)]
    print(json.dumps(result))
