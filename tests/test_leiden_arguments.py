"""leiden: module initialisation, variant dispatch, argument binding and conversion."""
import json
import re
import signal
import socket
import threading

import numpy as np
import pytest

from leiden_support import UINT32_MAX, cluster, clique_edges, graph_from_edges
from support import exactly

pytestmark = pytest.mark.sanitize


TWO_CLIQUES = [0] * 5 + [1] * 5


def two_cliques(index_dtype=np.int32):
    """Cliques 0-4 and 5-9 (unit weights) joined by the edge 4-5 of weight 0.001."""
    edges = clique_edges(0, 5) + clique_edges(5, 5) + [(4, 5)]
    weights = [1.0] * 20 + [0.001]
    return graph_from_edges(10, edges, weights, index_dtype)


def arguments(graph, **changes):
    """The nine arguments of a call on `graph`, by name, with some replaced."""
    args = dict(data=graph.data, indices=graph.indices, indptr=graph.indptr, neighbors=None,
                final_communities=np.full(graph.num_cells, UINT32_MAX, np.uint32), resolution=1.0,
                min_cluster_size=1, seed=0, verbose=False)
    args.update(changes)
    return args


# ---------------------------------------------------------------------------
# Module initialisation


def test_module_globals_are_the_interrupt_watch_imports_and_no_numpy(leiden):
    assert leiden.threading is threading
    assert leiden.set_wakeup_fd is signal.set_wakeup_fd
    assert leiden.socketpair is socket.socketpair
    assert not hasattr(leiden, "np")
    assert not hasattr(leiden, "numpy")
    assert callable(leiden.leiden)


FAKE_PAROPS = """
import ctypes, importlib, json, sys
import pelma.{level}
capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
fake = type(sys)("pelma.{level}.parops")
fake.__pyx_capi__ = {{}}
sys.modules["pelma.{level}.parops"] = fake
"""


@pytest.mark.parametrize("table, expected", [
    pytest.param("{}", "ImportError: pelma.{level}.parops does not export expected C function srand",
                 id="srand-missing"),
    pytest.param("{'srand': capsule(b'unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )')}",
                 "ImportError: pelma.{level}.parops does not export expected C function randint",
                 id="randint-missing"),
    pytest.param("{'srand': capsule(b'unsigned PY_LONG_LONG (unsigned PY_LONG_LONG)'),"
                 " 'randint': capsule(b'unsigned int (unsigned int const , unsigned PY_LONG_LONG *)')}",
                 "TypeError: C function pelma.{level}.parops.srand has wrong signature "
                 "(expected unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const ), "
                 "got unsigned PY_LONG_LONG (unsigned PY_LONG_LONG))",
                 id="srand-signature"),
    pytest.param("{'srand': capsule(b'unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )'),"
                 " 'randint': capsule(b'unsigned int (unsigned int const, unsigned PY_LONG_LONG *)')}",
                 "TypeError: C function pelma.{level}.parops.randint has wrong signature "
                 "(expected unsigned int (unsigned int const , unsigned PY_LONG_LONG *), "
                 "got unsigned int (unsigned int const, unsigned PY_LONG_LONG *))",
                 id="randint-signature"),
])
def test_import_fails_when_the_parops_table_does_not_fit(level, run_python, table, expected):
    # The capsules are never called: binding must fail before.
    code = FAKE_PAROPS.format(level=level) + f"""
names = []
def capsule(name):
    names.append(name)  # the capsule keeps a pointer to the name
    return capsule_new(1, name, None)
fake.__pyx_capi__ = {table}
try:
    importlib.import_module("pelma.{level}.leiden")
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
else:
    print("imported")
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected.format(level=level)


def test_node_orders_are_drawn_with_the_generator_bound_from_parops(leiden, level, run_python):
    """A stand-in parops table whose srand/randint are recording PCG32 implementations: leiden
    must seed once with the full 64-bit seed and draw num_nodes values per level with bounds
    1, 2, ..., num_nodes (inside-out shuffle), and give the labels of the real generator."""
    seed = 2**64 - 1
    code = FAKE_PAROPS.format(level=level) + f"""
import numpy as np
from leiden_support import clique_edges, graph_from_edges, pcg_randint, pcg_srand
calls = {{"srand": [], "randint": []}}
def srand(seed):
    calls["srand"].append(seed)
    return pcg_srand(seed)
def randint(bound, state):
    calls["randint"].append(bound)
    return pcg_randint(bound, state)
SRAND = ctypes.CFUNCTYPE(ctypes.c_uint64, ctypes.c_uint64)(srand)
RANDINT = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint64))(randint)
names = [b"unsigned PY_LONG_LONG (unsigned PY_LONG_LONG const )",
         b"unsigned int (unsigned int const , unsigned PY_LONG_LONG *)"]
fake.__pyx_capi__ = {{
    "srand": capsule_new(ctypes.cast(SRAND, ctypes.c_void_p).value, names[0], None),
    "randint": capsule_new(ctypes.cast(RANDINT, ctypes.c_void_p).value, names[1], None),
}}
mod = importlib.import_module("pelma.{level}.leiden")
g = graph_from_edges(10, clique_edges(0, 5) + clique_edges(5, 5) + [(4, 5)], [1.0] * 20 + [0.001])
out = np.zeros(10, np.uint32)
result = mod.leiden(g.data, g.indices, g.indptr, None, out, 1.0, 0, {seed}, False)
print(json.dumps(dict(calls=calls, labels=out.tolist(), result=list(result))))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["calls"]["srand"] == [seed]
    assert report["calls"]["randint"] == list(range(1, 11)) + [1, 2]
    labels, result = cluster(leiden, two_cliques(), min_cluster_size=0, seed=seed)
    assert report["labels"] == labels.tolist()
    assert report["result"] == [10, False, False]


# ---------------------------------------------------------------------------
# Variant dispatch and array conversion


@pytest.mark.parametrize("indices", [
    pytest.param(lambda g: g.indices.astype(np.int16), id="int16"),
    pytest.param(lambda g: g.indices.astype(np.int8), id="int8"),
    pytest.param(lambda g: g.indices.astype(np.uint32), id="uint32"),
    pytest.param(lambda g: g.indices.astype(np.uint64), id="uint64"),
    pytest.param(lambda g: g.indices.astype(np.float32), id="float32"),
    pytest.param(lambda g: g.indices.astype(np.float64), id="float64"),
    pytest.param(lambda g: g.indices.reshape(1, -1).copy(), id="2-D-int32"),
    pytest.param(lambda g: g.indices.tolist(), id="list"),
])
def test_indices_of_another_type_match_no_variant(leiden, indices):
    graph = two_cliques()
    args = arguments(graph, indices=indices(graph))
    with pytest.raises(TypeError, match=r"^No matching signature found$"):
        leiden.leiden(**args)
    assert np.all(args["final_communities"] == UINT32_MAX)


@pytest.mark.parametrize("name, make, message", [
    ("indptr", lambda g: g.indptr.astype(np.int64), r"Buffer dtype mismatch, expected 'int' but got "),
    ("indptr", lambda g: g.indptr.astype(np.uint32), r"Buffer dtype mismatch, expected 'int' but got "),
    ("data", lambda g: g.data.astype(np.float64), r"Buffer dtype mismatch, expected 'float' but got 'double'$"),
    ("data", lambda g: g.data.astype(">f4"), r"Big-endian buffer not supported on little-endian compiler$"),
    ("final_communities", lambda g: np.zeros(10, np.int32),
     r"Buffer dtype mismatch, expected 'unsigned int' but got 'int'$"),
    ("final_communities", lambda g: np.zeros((1, 10), np.uint32),
     r"Buffer has wrong number of dimensions \(expected 1, got 2\)$"),
    ("neighbors", lambda g: np.zeros((10, 2), np.int32),
     r"Buffer dtype mismatch, expected 'unsigned int' but got 'int'$"),
    ("neighbors", lambda g: np.zeros(10, np.uint32),
     r"Buffer has wrong number of dimensions \(expected 2, got 1\)$"),
])
def test_array_conversion_errors(leiden, name, make, message):
    graph = two_cliques()
    args = arguments(graph, **{name: make(graph)})
    with pytest.raises(ValueError, match="^" + message):
        leiden.leiden(**args)


def test_indptr_must_have_the_width_of_int64_indices(leiden):
    graph = two_cliques(np.int64)
    args = arguments(graph, indptr=graph.indptr.astype(np.int32))
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'long long' but got "):
        leiden.leiden(**args)


@pytest.mark.parametrize("name", ["data", "indices", "indptr", "final_communities"])
def test_read_only_graph_and_output_arrays_are_refused(leiden, name):
    graph = two_cliques()
    args = arguments(graph)
    args[name] = args[name].copy()
    args[name].flags.writeable = False
    with pytest.raises((ValueError, BufferError), match="read-only"):
        leiden.leiden(**args)


def test_non_contiguous_array_is_refused(leiden):
    graph = two_cliques()
    strided = np.repeat(graph.data, 2)[::2]
    assert np.array_equal(strided, graph.data) and not strided.flags.c_contiguous
    with pytest.raises((ValueError, BufferError), match="contiguous"):
        leiden.leiden(**arguments(graph, data=strided))


def test_read_only_neighbors_are_accepted(leiden):
    # Cell 10 has no edge: alone, below min_cluster_size 2, it borrows the label of cell 7.
    edges = clique_edges(0, 5) + clique_edges(5, 5) + [(4, 5)]
    graph = graph_from_edges(11, edges, [1.0] * 20 + [0.001])
    neighbors = np.full((11, 1), 7, dtype=np.uint32)
    neighbors.flags.writeable = False
    labels, result = cluster(leiden, graph, neighbors=neighbors, min_cluster_size=2)
    assert result == (2, False, False)
    assert labels.tolist() == TWO_CLIQUES + [1]


# ---------------------------------------------------------------------------
# Binding by position and keyword


NAMES = ["data", "indices", "indptr", "neighbors", "final_communities", "resolution", "min_cluster_size",
         "seed", "verbose"]


@pytest.mark.parametrize("positional", [0, 1, 2, 5, 8])
def test_keywords_bind_like_positions(leiden, positional):
    graph = two_cliques()
    args = arguments(graph)
    values = [args[name] for name in NAMES]
    keywords = {name: args[name] for name in reversed(NAMES[positional:])}
    assert leiden.leiden(*values[:positional], **keywords) == (2, False, False)
    assert args["final_communities"].tolist() == TWO_CLIQUES


@pytest.mark.parametrize("call, exception, message", [
    (lambda f, v: f(), TypeError, "Expected at least 9 arguments, got 0"),
    (lambda f, v: f(v[0]), TypeError, "Expected at least 9 arguments, got 1"),
    (lambda f, v: f(v[0], indptr=v[2]), TypeError, "Expected at least 9 arguments, got 1"),
    (lambda f, v: f(*v[:8]), TypeError, "leiden() takes exactly 9 positional arguments (8 given)"),
    (lambda f, v: f(*v, True), TypeError, "leiden() takes exactly 9 positional arguments (10 given)"),
    (lambda f, v: f(*v[:7], verbose=False), TypeError,
     "leiden() takes exactly 9 positional arguments (7 given)"),
    (lambda f, v: f(*v, weights=v[0]), TypeError, "leiden() got an unexpected keyword argument 'weights'"),
    (lambda f, v: f(*v[:8], verbose=False, weights=v[0]), TypeError,
     "leiden() got an unexpected keyword argument 'weights'"),
    (lambda f, v: f(*v[:8], verbose=False, indptr=v[2]), TypeError,
     "leiden() got multiple values for keyword argument 'indptr'"),
], ids=["nothing", "data-only", "no-indices", "8-positional", "10-positional", "seed-missing",
        "unknown-keyword", "unknown-keyword-among-keywords", "repeated-keyword"])
def test_binding_errors(leiden, call, exception, message):
    args = arguments(two_cliques())
    with pytest.raises(exception, match=exactly(message)):
        call(leiden.leiden, [args[name] for name in NAMES])
    assert np.all(args["final_communities"] == UINT32_MAX)


# ---------------------------------------------------------------------------
# Scalars


@pytest.mark.parametrize("name, value, exception, message", [
    ("seed", -1, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    ("seed", 2**64, OverflowError, None),
    ("seed", "0", TypeError, None),
    ("min_cluster_size", -1, OverflowError, "can't convert negative value to unsigned int"),
    ("min_cluster_size", 2**32, OverflowError, "value too large to convert to unsigned int"),
    ("min_cluster_size", "1", TypeError, "an integer is required"),
    ("min_cluster_size", None, TypeError, "an integer is required"),
    ("resolution", "1.0", TypeError, None),
    ("resolution", None, TypeError, None),
])
def test_scalar_conversion_errors(leiden, name, value, exception, message):
    args = arguments(two_cliques(), **{name: value})
    with pytest.raises(exception, match=None if message is None else exactly(message)):
        leiden.leiden(**args)
    assert np.all(args["final_communities"] == UINT32_MAX)


@pytest.mark.parametrize("name, value", [
    ("seed", 2**64 - 1),
    ("seed", np.uint64(2**64 - 1)),
    ("seed", np.int64(7)),
    ("min_cluster_size", np.int64(5)),
    ("min_cluster_size", np.uint32(5)),
    ("min_cluster_size", 5.9),  # truncated to 5
    ("resolution", 1),
    ("resolution", np.float32(1.0)),
    ("resolution", np.float64(1.0)),
])
def test_scalar_values_accepted(leiden, name, value):
    labels, result = cluster(leiden, two_cliques(), **{name: value})
    assert result == (2, False, False)
    assert labels.tolist() == TWO_CLIQUES


def test_min_cluster_size_upper_bound_is_accepted(leiden):
    # 2**32 - 1 converts; then no cluster is large enough and cell 0 cannot borrow a label.
    neighbors = np.tile(np.arange(1, 3, dtype=np.uint32), (10, 1))
    with pytest.raises(ValueError, match=re.escape("min_cluster_size (4,294,967,295)")):
        cluster(leiden, two_cliques(), neighbors=neighbors, min_cluster_size=2**32 - 1)
