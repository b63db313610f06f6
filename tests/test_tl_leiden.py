"""pelma.tl.leiden as a drop-in for scanpy.tl.leiden(flavor="igraph"), on
scanpy's bundled pbmc68k_reduced (no download) and on small graphs."""

import inspect
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import pelma

anndata = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")
sc = pytest.importorskip("scanpy")
metrics = pytest.importorskip("sklearn.metrics")

from test_h5ad import assert_same  # noqa: E402

BUNDLED = Path(sc.__file__).parent / "datasets" / "10x_pbmc68k_reduced.h5ad"


@pytest.fixture(scope="module")
def pbmc_path(tmp_path_factory):
    """scanpy's bundled pbmc68k_reduced as an .h5ad file: the bundled file
    itself where scanpy ships one, else (newer releases ship a zarr store)
    scanpy's object written by anndata."""
    if BUNDLED.exists():
        return BUNDLED
    path = tmp_path_factory.mktemp("pbmc") / "pbmc68k_reduced.h5ad"
    sc.datasets.pbmc68k_reduced().write_h5ad(path)
    return path


@pytest.fixture(scope="module")
def pbmc(pbmc_path):
    return pelma.read_h5ad(pbmc_path, num_threads=2)


def test_pbmc_read_equals_anndata(pbmc, pbmc_path):
    assert_same(pbmc, anndata.read_h5ad(pbmc_path))
    assert "connectivities" in pbmc.obsp


@pytest.fixture(scope="module")
def both(pbmc):
    ours, theirs = pbmc.copy(), pbmc.copy()
    pelma.tl.leiden(ours, num_threads=2)
    sc.tl.leiden(theirs, flavor="igraph")
    return ours, theirs


def _typed(params):
    """A params dict with each value's type beside it: 1 and 1.0 differ."""
    return {name: (value, type(value)) for name, value in params.items()}


def test_pbmc_leiden_writes_what_scanpy_writes(both):
    ours, theirs = both
    assert set(ours.obs.columns) == set(theirs.obs.columns) and set(ours.uns) == set(theirs.uns)
    a, b = ours.obs["leiden"], theirs.obs["leiden"]
    assert a.dtype == b.dtype or (isinstance(a.dtype, pd.CategoricalDtype) and isinstance(b.dtype, pd.CategoricalDtype))
    assert a.cat.categories.dtype == b.cat.categories.dtype and a.cat.ordered == b.cat.ordered
    assert list(a.cat.categories) == [str(i) for i in range(len(a.cat.categories))]
    assert list(b.cat.categories) == [str(i) for i in range(len(b.cat.categories))]  # scanpy's naming too
    assert set(ours.uns["leiden"]) == set(theirs.uns["leiden"])
    assert _typed(ours.uns["leiden"]["params"]) == _typed(theirs.uns["leiden"]["params"])
    assert type(ours.uns["leiden"]["modularity"]) is type(theirs.uns["leiden"]["modularity"])
    ari = metrics.adjusted_rand_score(a.to_numpy(), b.to_numpy())
    assert ari >= 0.8, ari
    # The modularity both record is of comparable partitions (same graph, same resolution).
    assert abs(ours.uns["leiden"]["modularity"] - theirs.uns["leiden"]["modularity"]) < 0.05


def test_labels_numbered_by_size_then_first_cell(both):
    ours, _ = both
    codes = ours.obs["leiden"].cat.codes.to_numpy()
    sizes = np.bincount(codes)
    firsts = np.array([np.flatnonzero(codes == c)[0] for c in range(len(sizes))])
    order = sorted(range(len(sizes)), key=lambda c: (-sizes[c], firsts[c]))
    assert order == list(range(len(sizes)))


def test_restrict_to_names_clusters_as_scanpy(pbmc):
    ours, theirs = pbmc.copy(), pbmc.copy()
    categories = ["CD14+ Monocyte", "Dendritic"]
    pelma.tl.leiden(ours, restrict_to=("bulk_labels", categories))
    sc.tl.leiden(theirs, restrict_to=("bulk_labels", categories), flavor="igraph")
    a, b = ours.obs["leiden_R"], theirs.obs["leiden_R"]
    inside = pbmc.obs["bulk_labels"].isin(categories).to_numpy()
    assert a[~inside].tolist() == b[~inside].tolist() == pbmc.obs["bulk_labels"][~inside].astype(str).tolist()
    prefix = "CD14+ Monocyte-Dendritic,"
    assert all(v.startswith(prefix) for v in a[inside]) and all(v.startswith(prefix) for v in b[inside])
    sizes = a[inside].value_counts()
    assert sizes.idxmax() == prefix + "0"
    assert a.cat.categories.dtype == b.cat.categories.dtype
    assert metrics.adjusted_rand_score(a[inside], b[inside]) >= 0.5
    assert _typed(ours.uns["leiden_R"]["params"]) == _typed(theirs.uns["leiden_R"]["params"])


def test_several_resolutions_one_column_each(pbmc):
    ours = pbmc.copy()
    pelma.tl.leiden(ours, [0.5, 1.0, 2.0], key_added="cl", num_threads=2)
    graph = ours.obsp["connectivities"]
    expected = pelma.leiden(graph, [0.5, 1.0, 2.0], n_iterations=-1, seed=0)
    for resolution, row in zip([0.5, 1.0, 2.0], expected):
        column = ours.obs[f"cl_{resolution!r}"]
        np.testing.assert_array_equal(column.cat.codes.to_numpy(), row)
        assert ours.uns[f"cl_{resolution!r}"]["params"]["resolution"] == resolution
    counts = [len(ours.obs[f"cl_{r!r}"].cat.categories) for r in (0.5, 1.0, 2.0)]
    assert counts == sorted(counts) and counts[0] < counts[-1]


def _two_blocks(weights=True, loops=()):
    """Two dense blocks of 6 cells joined by one weak edge, recorded as a
    neighbours step records its graph; `loops` pairs (cell, weight) of
    self-loops."""
    block = np.ones((6, 6)) - np.eye(6)
    dense = np.zeros((12, 12))
    dense[:6, :6] = dense[6:, 6:] = block
    dense[5, 6] = dense[6, 5] = 0.1
    for cell, weight in loops:
        dense[cell, cell] = weight
    if not weights:
        dense[dense > 0] = 1.0
    return anndata.AnnData(X=np.zeros((12, 2), np.float32), obsp={"connectivities": sp.csr_matrix(dense)},
                           uns={"neighbors": {"connectivities_key": "connectivities"}})


def test_defaults_are_scanpys():
    """Every argument both functions take has scanpy's default, of scanpy's
    type (resolution 1, n_iterations -1)."""
    ours = inspect.signature(pelma.tl.leiden).parameters
    theirs = inspect.signature(sc.tl.leiden).parameters
    shared = ["resolution", "restrict_to", "use_weights", "n_iterations", "partition_type", "n_jobs", "use", "out",
              "adjacency", "neighbors_key", "obsp", "copy"]
    assert [(ours[n].default, type(ours[n].default)) for n in shared] == \
        [(theirs[n].default, type(theirs[n].default)) for n in shared]
    assert ours["flavor"].default == "igraph"


@pytest.mark.parametrize("arguments", [
    {}, {"resolution": 1.0}, {"resolution": 2}, {"resolution": np.float64(0.5)}, {"n_iterations": 2},
    {"n_iterations": -3}, {"random_state": None}, {"random_state": 5}, {"random_state": np.int64(3)},
    {"rng": np.random.default_rng(0)}, {"rng": 0}, {"rng": None}, {"restrict_to": ("g", ["a"])},
], ids=repr)
def test_params_recorded_as_scanpy_records_them_and_written(arguments, tmp_path):
    """uns[key]["params"] holds what scanpy's igraph flavour holds, each
    value of its type; the object is then written by anndata and read back."""
    ours, theirs = _two_blocks(), _two_blocks()
    for adata in ours, theirs:
        adata.obs["g"] = pd.Categorical(["a"] * 6 + ["b"] * 6)
    pelma.tl.leiden(ours, **arguments)
    if isinstance(arguments.get("rng"), np.random.Generator):
        arguments = {"rng": np.random.default_rng(0)}  # scanpy gets a generator of its own
    sc.tl.leiden(theirs, flavor="igraph", **arguments)
    key = "leiden_R" if "restrict_to" in arguments else "leiden"
    assert _typed(ours.uns[key]["params"]) == _typed(theirs.uns[key]["params"])
    assert ours.obs[key].tolist() == theirs.obs[key].tolist()
    assert ours.uns[key]["modularity"] == pytest.approx(theirs.uns[key]["modularity"], abs=1e-6)
    ours.write_h5ad(tmp_path / "ours.h5ad")
    back = anndata.read_h5ad(tmp_path / "ours.h5ad")
    assert back.uns[key]["params"] == ours.uns[key]["params"]
    assert back.obs[key].tolist() == ours.obs[key].tolist()


@pytest.mark.parametrize("random_state", [np.random.default_rng(1), np.random.RandomState(1)], ids=repr)
def test_generator_as_random_state_is_drawn_from_and_not_recorded(random_state, tmp_path):
    """scanpy refuses a Generator as random_state and records a RandomState,
    which anndata cannot write; both seed the clustering here and stay out
    of the record, so the object can be written."""
    adata = _two_blocks()
    pelma.tl.leiden(adata, random_state=random_state)
    assert _typed(adata.uns["leiden"]["params"]) == {"resolution": (1, int), "n_iterations": (-1, int)}
    assert adata.obs["leiden"].tolist() == ["0"] * 6 + ["1"] * 6
    adata.write_h5ad(tmp_path / "x.h5ad")


@pytest.mark.parametrize("flavor", ["leidenalg", "networkit", "IGRAPH", None, 1])
def test_other_flavors_refused(flavor):
    adata = _two_blocks()
    with pytest.raises(ValueError, match=r'^pelma\.tl\.leiden mirrors scanpy\.tl\.leiden\(flavor="igraph"\): '
                                         r"flavor must be 'igraph', got "):
        pelma.tl.leiden(adata, flavor=flavor)
    assert "leiden" not in adata.obs and "leiden" not in adata.uns


@pytest.mark.parametrize("half", [False, True], ids=["symmetric", "upper triangle"])
def test_self_loops_clustered_as_scanpy_clusters_them(half):
    """A self-loop counts inside its cell's cluster, as in igraph's
    modularity: the labels and the recorded modularity are scanpy's, also
    for an upper triangle, whose loops A + A.T doubles as igraph does."""
    loops = [(0, 2.0), (7, 0.5), (11, 3.0)]
    ours, theirs = _two_blocks(loops=loops), _two_blocks(loops=loops)
    graph = sp.triu(ours.obsp["connectivities"]).tocsr() if half else None
    pelma.tl.leiden(ours, adjacency=graph)
    sc.tl.leiden(theirs, adjacency=graph, flavor="igraph")
    assert ours.obs["leiden"].tolist() == theirs.obs["leiden"].tolist() == ["0"] * 6 + ["1"] * 6
    assert ours.uns["leiden"]["modularity"] == pytest.approx(theirs.uns["leiden"]["modularity"], abs=1e-6)


def test_sequential_algorithm_passed_on(pbmc):
    ours = pbmc.copy()
    pelma.tl.leiden(ours, algorithm="sequential")
    expected = pelma.leiden(ours.obsp["connectivities"], 1, n_iterations=-1, seed=0, algorithm="sequential")
    np.testing.assert_array_equal(ours.obs["leiden"].cat.codes.to_numpy(), expected)


@pytest.mark.parametrize("arguments", [
    {}, {"obsp": "connectivities"}, {"use_weights": False}, {"rng": 0}, {"random_state": np.random.default_rng(1)},
    {"n_iterations": -1}, {"n_iterations": 2}, {"directed": False}, {"flavor": "igraph"}, {"algorithm": "parallel"},
])
def test_arguments_on_two_blocks(arguments):
    adata = _two_blocks()
    adata.obs["x"] = 1.0
    out = pelma.tl.leiden(adata, copy=True, **arguments)
    assert "leiden" not in adata.obs and "leiden" in out.obs  # copy=True leaves the input alone
    assert out.obs["leiden"].tolist() == ["0"] * 6 + ["1"] * 6


def test_neighbors_key_and_adjacency():
    adata = _two_blocks()
    adata.obsp["mine"] = adata.obsp.pop("connectivities")
    adata.uns["nb"] = {"connectivities_key": "mine"}
    pelma.tl.leiden(adata, neighbors_key="nb", key_added="k")
    pelma.tl.leiden(adata, adjacency=adata.obsp["mine"], key_added="a")
    assert adata.obs["k"].tolist() == adata.obs["a"].tolist() == ["0"] * 6 + ["1"] * 6


def test_asymmetric_graph_is_clustered_as_its_sum_with_its_transpose():
    adata = _two_blocks()
    upper = sp.triu(adata.obsp["connectivities"]).tocsr()
    pelma.tl.leiden(adata, adjacency=upper, key_added="upper")
    pelma.tl.leiden(adata, key_added="whole")
    assert adata.obs["upper"].tolist() == adata.obs["whole"].tolist()


acc = pytest.importorskip("anndata.acc")


@pytest.mark.parametrize("arguments", [
    {"use": acc.A.obsp["g2"]}, {"use": "obsp.g2"}, {"out": acc.A.obs["k"]}, {"out": "obs.k"},
    {"out": acc.A.obs["k"], "restrict_to": ("g", ["a"])}, {"restrict_to": ("g", ["a"])},
    {"objective_function": "modularity"}, {"n_jobs": 3},
], ids=repr)
def test_scanpy_arguments_written_where_scanpy_writes(arguments):
    """The graph `use` points to, the column `out` points to (its name as it
    is, also beside restrict_to), and the arguments scanpy passes on."""
    ours, theirs = _two_blocks(), _two_blocks()
    for adata in ours, theirs:
        adata.obsp["g2"] = adata.obsp.pop("connectivities")
        adata.uns.pop("neighbors")
        adata.obs["g"] = pd.Categorical(["a"] * 9 + ["b"] * 3)
    if "use" not in arguments:
        arguments = {"obsp": "g2", **arguments}
    pelma.tl.leiden(ours, **arguments)
    sc.tl.leiden(theirs, flavor="igraph", **arguments)
    assert list(ours.obs.columns) == list(theirs.obs.columns)
    assert sorted(ours.uns.keys()) == sorted(theirs.uns.keys())
    key = list(theirs.obs.columns)[-1]
    assert ours.obs[key].tolist() == theirs.obs[key].tolist()
    assert _typed(ours.uns[key]["params"]) == _typed(theirs.uns[key]["params"])


def test_out_true_returns_labels_and_writes_nothing():
    ours, theirs = _two_blocks(), _two_blocks()
    mine = pelma.tl.leiden(ours, out=True)
    expected = sc.tl.leiden(theirs, flavor="igraph", out=True)
    assert isinstance(mine, pd.Categorical)
    assert mine.tolist() == expected.tolist() and list(mine.categories) == list(expected.categories)
    assert "leiden" not in ours.obs and "leiden" not in ours.uns
    frame = pelma.tl.leiden(ours, [0.5, 1.0], out=True)
    assert list(frame.columns) == ["leiden_0.5", "leiden_1.0"] and list(frame.index) == list(ours.obs_names)
    assert frame["leiden_1.0"].tolist() == mine.tolist()
    assert "leiden_0.5" not in ours.obs


def test_weights_none_and_initial_membership_as_igraph_takes_them():
    adata = _two_blocks()
    graph = adata.obsp["connectivities"]
    unweighted = pelma.tl.leiden(adata, out=True, weights=None)
    assert unweighted.tolist() == pelma.tl.leiden(adata, out=True, use_weights=False).tolist()
    start = np.array([0] * 12)
    labels = pelma.tl.leiden(adata, out=True, initial_membership=start, n_iterations=1)
    expected = pelma.leiden(graph, 1, seed=0, n_iterations=1, initial_membership=start)
    assert labels.codes.tolist() == expected.tolist()


@pytest.mark.parametrize("arguments,error,message", [
    ({"partition_type": object}, ValueError, r"^Do not pass in partition_type argument when using igraph\.$"),
    ({"objective_function": "CPM"}, ValueError, "optimises modularity"),
    ({"beta": 0.01}, TypeError, "does not take: beta"),
    ({"weights": "w"}, TypeError, "weights must be"),
    ({"n_jobs": 2, "num_threads": 2}, TypeError, "num_threads or n_jobs"),
    ({"use": "obsp.connectivities", "obsp": "connectivities"}, TypeError, "Pass only one of"),
    ({"use": "obsp.connectivities", "neighbors_key": "neighbors"}, TypeError, "Pass either"),
    ({"use": "obsm.x"}, TypeError, "must point to `.obsp`"),
    ({"out": "var.x"}, TypeError, "must point to `.obs`"),
    ({"out": True, "key_added": "k"}, TypeError, "key_added or out"),
])
def test_scanpy_argument_errors(arguments, error, message):
    adata = _two_blocks()
    with pytest.raises(error, match=message):
        pelma.tl.leiden(adata, **arguments)
    assert list(adata.obs.columns) == [] and "leiden" not in adata.uns
    if "partition_type" in arguments:
        with pytest.raises(error, match=message):
            sc.tl.leiden(adata, flavor="igraph", **arguments)


@pytest.mark.parametrize("arguments,error,message", [
    ({"directed": True}, ValueError, "undirected"),
    ({"obsp": "nothing"}, KeyError, "nothing"),
    ({"obsp": "connectivities", "neighbors_key": "nb"}, ValueError, "not both"),
    ({"rng": 1, "random_state": 2}, TypeError, "random_state or rng"),
    ({"rng": None, "random_state": 0}, TypeError, "random_state or rng"),
    ({"restrict_to": ("g", ["z"])}, ValueError, "'z' is not a category"),
    ({"restrict_to": ("g", [1])}, ValueError, "as strings"),
    ({"random_state": "seed"}, TypeError, "random_state must be"),
    ({"adjacency": sp.csr_matrix((3, 3))}, ValueError, "3 x 3, but adata has 12 cells"),
])
def test_errors(arguments, error, message):
    adata = _two_blocks()
    adata.obs["g"] = pd.Categorical(["a"] * 12)
    with pytest.raises(error, match=message):
        pelma.tl.leiden(adata, **arguments)
    assert "leiden" not in adata.obs


def test_without_a_graph():
    with pytest.raises(ValueError, match="compute a neighbourhood graph first"):
        pelma.tl.leiden(anndata.AnnData(X=np.zeros((4, 2), np.float32)))


def test_does_not_import_scanpy(tmp_path):
    code = (
        "import sys, numpy as np, scipy.sparse as sp, anndata, pelma\n"
        "a = anndata.AnnData(X=np.zeros((4, 1), np.float32))\n"
        "a.obsp['connectivities'] = sp.csr_matrix(np.array([[0,1,0,0],[1,0,0,0],[0,0,0,1],[0,0,1,0]], float))\n"
        "pelma.tl.leiden(a)\n"
        "print(a.obs['leiden'].tolist(), 'scanpy' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("]")[-1].strip() == "False" and "'0', '0', '1', '1'" in out.stdout
