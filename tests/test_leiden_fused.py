"""leiden: the fused multiply-adds of the gains give the same labels on every path (the processor's
instruction, exact software, and exact software while the C library emulates fma)."""
import importlib
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pelma
from leiden_support import (UINT32_MAX, Graph, gaussian_mixture_knn, graph_from_edges, looping_graph,
                            planted_partition)

HAS_FMA = "fma" in pelma._levels._cpu_flags()
PATHS = ["hardware", "software"] if HAS_FMA else ["software"]


@pytest.fixture
def leiden(level):
    """The leiden module of one level, its fused path restored after the test."""
    module = importlib.import_module(f"pelma.{level}.leiden")
    before = module._set_fused_multiply_add("software")
    module._set_fused_multiply_add(before)
    yield module
    module._set_fused_multiply_add(before)


def test_the_path_chosen_at_import_and_switching(leiden):
    default = "hardware" if HAS_FMA else "software"
    assert leiden._set_fused_multiply_add("software") == default
    assert leiden._set_fused_multiply_add("software") == "software"
    if HAS_FMA:
        assert leiden._set_fused_multiply_add("hardware") == "software"
        assert leiden._set_fused_multiply_add("hardware") == "hardware"


@pytest.mark.skipif(HAS_FMA, reason="the processor has the fused multiply-add instruction")
def test_hardware_is_refused_without_the_instruction(leiden):
    with pytest.raises(ValueError, match="no fused multiply-add instruction"):
        leiden._set_fused_multiply_add("hardware")
    assert leiden._set_fused_multiply_add("software") == "software"


@pytest.mark.parametrize("path, error", [("fast", ValueError), ("HARDWARE", ValueError), ("", ValueError),
                                         (b"software", TypeError), (None, TypeError), (1, TypeError)])
def test_other_paths_are_refused(leiden, path, error):
    before = leiden._set_fused_multiply_add("software")
    with pytest.raises(error):
        leiden._set_fused_multiply_add(path)
    assert leiden._set_fused_multiply_add(before) == "software"


# Graphs whose run turns on a gain that is zero in exact arithmetic but whose fused value (one
# rounding of w - s * Sigma, with s = k * resolution / 2m itself rounded) is not: an ordinary
# multiply and add rounds it to zero, or orders two such gains differently, and gives other
# labels. (indptr, indices, data, resolution, seed, labels of the exact fused evaluation)
NEAR_TIES = [
    # Cell 0 joins cell 2 by a gain of about 1e-17; without fusing, every cell stays alone.
    ([0, 2, 3, 4], [2, 1, 0, 0], [0.3, 0.25, 0.25, 0.3], 2.0, 632, [0, 1, 0]),
    ([0, 1, 1, 2, 4], [3, 3, 0, 2], [2 / 3, 0.25, 2 / 3, 0.25], 2.0, 362, [0, 1, 2, 2]),
    ([0, 1, 3, 4], [1, 0, 2, 1], [0.1, 0.1, 0.3, 0.3], 2.0, 923, [0, 1, 1]),
]


def near_tie_graph(indptr, indices, data):
    return Graph(np.array(data, np.float32), np.array(indices, np.int32), np.array(indptr, np.int32))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", range(len(NEAR_TIES)))
def test_near_ties_are_decided_by_the_exact_fused_value(leiden, path, case):
    indptr, indices, data, resolution, seed, expected = NEAR_TIES[case]
    graph = near_tie_graph(indptr, indices, data)
    leiden._set_fused_multiply_add(path)
    labels = np.full(graph.num_cells, UINT32_MAX, np.uint32)
    leiden.leiden(graph.data, graph.indices, graph.indptr, None, labels, resolution, 1, seed, False)
    assert labels.tolist() == expected


def path_graphs():
    """(name, graph, resolutions): real-valued kNN weights, unit weights full of exact ties (where
    the software path computes exact fused values), planted groups, and an asymmetric graph."""
    knn, _, _ = gaussian_mixture_knn(4000, 10, 6, 12, seed=7)
    rng = np.random.default_rng(3)
    edges = rng.integers(0, 3000, size=(9000, 2))
    edges = np.unique(np.sort(edges[edges[:, 0] != edges[:, 1]], axis=1), axis=0)
    unit = graph_from_edges(3000, edges)
    planted, _ = planted_partition([300, 500, 200, 400], 12, 2, seed=5)
    looping, _, _ = looping_graph()
    return [("knn", knn, [0.3, 1.0, 2.5]), ("unit-weights", unit, [0.5, 1.0, 2.0]),
            ("planted", planted, [1.0, 4.0]), ("asymmetric", looping, [1.75])]


@pytest.fixture(scope="module")
def graphs():
    return path_graphs()


def labels_on(leiden, graph, resolutions, seeds=(0, 1)):
    """Labels of leiden for every (resolution, seed), and of leiden_multiresolution for every seed."""
    out = []
    for seed in seeds:
        for resolution in resolutions:
            labels = np.full(graph.num_cells, UINT32_MAX, np.uint32)
            result = leiden.leiden(graph.data, graph.indices, graph.indptr, None, labels, resolution, 0, seed,
                                   False)
            out.append((result, labels.tolist()))
        rows = np.full((len(resolutions), graph.num_cells), UINT32_MAX, np.uint32)
        counts = np.zeros(len(resolutions), np.uint32)
        leiden.leiden_multiresolution(graph.data, graph.indices, graph.indptr, None, rows, counts,
                                      np.array(resolutions, np.float32), 0, seed, 2)
        out.append((counts.tolist(), rows.tolist()))
    return out


def test_every_path_gives_the_same_labels(leiden, graphs):
    for name, graph, resolutions in graphs:
        found = {}
        for path in PATHS:
            leiden._set_fused_multiply_add(path)
            found[path] = labels_on(leiden, graph, resolutions)
        assert all(found[path] == found[PATHS[0]] for path in PATHS), name


EMULATED_FMA = """
import importlib, json, sys
sys.path.insert(0, {tests!r})
from test_leiden_fused import labels_on, path_graphs, NEAR_TIES, near_tie_graph
import numpy as np
module = importlib.import_module("pelma.{level}.leiden")
module._set_fused_multiply_add("software")
out = {{name: labels_on(module, graph, resolutions) for name, graph, resolutions in path_graphs()}}
near = []
for indptr, indices, data, resolution, seed, _ in NEAR_TIES:
    graph = near_tie_graph(indptr, indices, data)
    labels = np.zeros(graph.num_cells, np.uint32)
    module.leiden(graph.data, graph.indices, graph.indptr, None, labels, resolution, 1, seed, False)
    near.append(labels.tolist())
out["near-ties"] = near
print(json.dumps(out))
"""


def test_software_path_while_the_c_library_emulates_fma(leiden, level, graphs, tmp_path):
    # Told to ignore the instruction, the C library's fma is its exact emulation: the software
    # path's exact fused values then come from it, as on a processor without the instruction.
    env = dict(os.environ, GLIBC_TUNABLES="glibc.cpu.hwcaps=-FMA,-AVX2")
    script = EMULATED_FMA.format(tests=os.path.dirname(__file__), level=level)
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=tmp_path, env=env,
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr
    emulated = json.loads(child.stdout)
    leiden._set_fused_multiply_add(PATHS[0])
    for name, graph, resolutions in graphs:
        assert json.loads(json.dumps(labels_on(leiden, graph, resolutions))) == emulated[name], name
    assert emulated["near-ties"] == [case[-1] for case in NEAR_TIES]
