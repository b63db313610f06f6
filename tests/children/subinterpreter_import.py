"""Child program: the three modules imported in the main interpreter, then in
a second interpreter of the same process.

    python subinterpreter_import.py LEVEL KIND

KIND is "isolated" (its own GIL and module state, CPython's default for new
interpreters) or "legacy" (shared GIL, as the old subinterpreters).  Prints
JSON: for each module, [exception type, message] of the import in the second
interpreter (["ok"] if it succeeded), then whether the main interpreter's
modules still work."""
import importlib
import json
import sys

import _interpreters
import numpy as np

level, kind = sys.argv[1:3]
names = [f"pelma.{level}.{m}" for m in ("parops", "leiden", "hdf5")]
modules = [importlib.import_module(name) for name in names]
outcomes = []
for name in names:
    interp = _interpreters.create(kind)
    try:
        failure = _interpreters.exec(interp, f"import {name}")
        outcomes.append([failure.type.__name__, failure.msg] if failure else ["ok"])
    finally:
        _interpreters.destroy(interp)
counts = np.zeros(3, np.uint32)
modules[0].bin_count(np.array([0, 2, 2], np.int32), counts, 1)
print(json.dumps([outcomes, counts.tolist() == [1, 0, 2]]))
