"""Child program: imports pelma.LEVEL.parops with SciPy's BLAS table replaced
by capsules of the given names (the capsules are never called: binding
succeeds or fails before).

    python fake_blas_import.py LEVEL TABLE

TABLE is JSON: {function name: capsule name}.  Prints "imported" or
"<exception type>: <message>"."""
import ctypes
import importlib
import json
import sys

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
names = []


def capsule(name):
    names.append(name)  # the capsule keeps a pointer to its name
    return capsule_new(1, name, None)


level, table = sys.argv[1], json.loads(sys.argv[2])
fake = type(sys)("scipy.linalg.cython_blas")
fake.__pyx_capi__ = {function: capsule(name.encode()) for function, name in table.items()}
sys.modules["scipy.linalg.cython_blas"] = fake
try:
    importlib.import_module(f"pelma.{level}.parops")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("imported")
