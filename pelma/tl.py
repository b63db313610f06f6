"""Analysis steps on ``anndata.AnnData`` objects, for scanpy pipelines.

``pelma.tl.leiden(adata)`` clusters the cells of the neighbourhood graph
that scanpy's ``pp.neighbors`` leaves in ``adata.obsp["connectivities"]`` and
writes what ``scanpy.tl.leiden(adata, flavor="igraph")`` writes: the labels
in ``adata.obs["leiden"]`` (a categorical of strings) and the parameters in
``adata.uns["leiden"]["params"]``.  The clustering is ``pelma.leiden``'s.
scanpy itself is not needed (nor imported): anndata, pandas and scipy are.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["leiden"]



class _Omitted:
    """The default of an argument whose omission differs from every value
    (an omitted ``rng`` from rng=None; an omitted ``random_state``, which
    acts as 0, from random_state=0, which may not be given beside ``rng``)."""

    def __init__(self, shown: str) -> None:
        self.shown = shown

    def __repr__(self) -> str:
        return self.shown


_NO_RNG = _Omitted("<omitted>")
_SEED_ZERO = _Omitted("0")
MIRRORED_FLAVOR = "igraph"  # the flavour of scanpy.tl.leiden whose results and records these are
DEFAULT_ALGORITHM = "parallel"  # pelma.leiden's own default, passed on only when another is asked for


def _natural_key(text: str) -> tuple[Any, ...]:
    """Strings with their runs of digits compared as numbers ("2" < "10"),
    the order scanpy gives cluster categories."""
    return tuple(int(part) if i % 2 else part for i, part in enumerate(re.split(r"(\d+)", text)))


def _graph_of(adata: Any, adjacency: Any, obsp: str | None, neighbors_key: str | None) -> Any:
    """The cell-cell graph: `adjacency`, adata.obsp[obsp], or the
    connectivities a neighbours step recorded (under ``neighbors_key``)."""
    if adjacency is not None:
        if obsp is not None or neighbors_key is not None:
            raise ValueError("give one of adjacency, obsp and neighbors_key")
        return adjacency
    if obsp is not None and neighbors_key is not None:
        raise ValueError("give either obsp or neighbors_key, not both")
    if obsp is not None:
        if obsp not in adata.obsp:
            raise KeyError(f"adata.obsp has no {obsp!r} (it holds {sorted(adata.obsp.keys())})")
        return adata.obsp[obsp]
    key = "connectivities"
    if neighbors_key is not None:
        if neighbors_key not in adata.uns:
            raise KeyError(f"adata.uns has no {neighbors_key!r}: no neighbours step recorded under that key")
        key = adata.uns[neighbors_key].get("connectivities_key", key)
    elif "neighbors" in adata.uns:
        key = adata.uns["neighbors"].get("connectivities_key", key)
    if key not in adata.obsp:
        raise ValueError(f"adata.obsp has no {key!r}: compute a neighbourhood graph first "
                         "(scanpy.pp.neighbors), or pass adjacency= or obsp=")
    return adata.obsp[key]


def _undirected(graph: Any, use_weights: bool, cells: int) -> Any:
    """The graph as the undirected weighted graph that is clustered: CSR,
    explicit zeros dropped, every weight 1 without ``use_weights``, and an
    asymmetric matrix made symmetric as A + A.T (an undirected graph built
    from its entries, as scanpy's igraph flavour builds it, holds each
    entry as an edge of its own)."""
    import scipy.sparse

    source: Any = graph
    if not (scipy.sparse.issparse(graph) or isinstance(graph, np.ndarray)):
        raise TypeError(f"the graph must be a scipy.sparse matrix or a NumPy array, not {type(graph).__name__}")
    csr: Any = scipy.sparse.csr_array(source, copy=True)
    if csr.shape != (cells, cells):
        raise ValueError(f"the graph is {csr.shape[0]} x {csr.shape[1]}, but adata has {cells} cells")
    csr.eliminate_zeros()
    if not use_weights:
        csr.data = np.ones_like(csr.data, dtype=np.float32)
    transposed: Any = csr.T
    if (csr != transposed).nnz:
        csr = (csr + csr.T).tocsr()
    return csr


def _is_integer(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def _seed(random_state: Any) -> int:
    """A seed for pelma.leiden: an integer as it is (modulo 2**64), one drawn
    from a NumPy Generator, BitGenerator, SeedSequence or RandomState, a
    fresh one for None."""
    if random_state is None:
        return int(np.random.default_rng().integers(2**63))
    if _is_integer(random_state):
        return int(random_state) % 2**64
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(2**31 - 1))
    if isinstance(random_state, (np.random.Generator, np.random.BitGenerator, np.random.SeedSequence)):
        return int(np.random.default_rng(random_state).integers(2**63))
    raise TypeError(f"random_state must be an integer, None, a numpy.random.Generator or RandomState, "
                    f"not {type(random_state).__name__}")


def _randomness(random_state: Any, rng: Any) -> tuple[Any, dict[str, Any]]:
    """(the source of the seed, what the parameters record of it), as scanpy
    records it: ``random_state`` (given, or 0 when neither is given) is
    recorded as it was given, ``rng`` is not recorded.  A generator given as
    ``random_state`` is not recorded either: the record must stay writable
    by ``AnnData.write_h5ad``, which stores numbers and None only."""
    if rng is not _NO_RNG:
        if random_state is not _SEED_ZERO:
            raise TypeError("give random_state or rng, not both")
        return rng, {}
    if random_state is _SEED_ZERO:
        return 0, {"random_state": 0}
    if random_state is None or _is_integer(random_state):
        return random_state, {"random_state": random_state}
    return random_state, {}


def _clustering_args(clustering_args: dict[str, Any], use_weights: bool) -> tuple[bool, Any]:
    """(use_weights, initial_membership) after the arguments scanpy passes
    on to igraph's community_leiden, of which only those with a meaning
    here are taken."""
    args = dict(clustering_args)
    objective = args.pop("objective_function", "modularity")
    if not isinstance(objective, str) or objective.lower() != "modularity":
        raise ValueError(f"pelma.tl.leiden optimises modularity: objective_function must be 'modularity', "
                         f"got {objective!r}")
    weights = args.pop("weights", "weight")
    if weights is None:
        use_weights = False
    elif not (isinstance(weights, str) and weights == "weight"):
        raise TypeError(f"weights must be 'weight' (the graph's values) or None, got {weights!r}")
    initial_membership = args.pop("initial_membership", None)
    if args:
        names = ", ".join(sorted(args))
        raise TypeError(f"pelma.tl.leiden got arguments it does not take: {names} (it takes "
                        "objective_function, weights and initial_membership of those scanpy passes to igraph)")
    return use_weights, initial_membership


def _accessor(text_or_accessor: Any, what: str) -> Any:
    """An anndata.acc accessor from itself or its text ("obsp.name")."""
    if not isinstance(text_or_accessor, str):
        return text_or_accessor
    try:
        from anndata.acc import A
    except ImportError:
        raise TypeError(f"{what} as text needs anndata.acc (anndata 0.12 or newer)") from None
    return A.resolve(text_or_accessor, vec=False) if what == "use" else A.resolve(text_or_accessor)


def _graph_key(use: Any) -> str:
    """The obsp key of the graph `use` points to."""
    graph = _accessor(use, "use")
    if type(graph).__name__ != "GraphAcc" or getattr(graph, "dim", None) != "obs":
        raise TypeError(f"`use` must point to `.obsp`, was {use!r}")
    return str(graph.k)


def _destination(out: Any, key_added: str) -> Any:
    """Where the labels go: None (adata.obs[key_added]), True (returned,
    nothing written) or the name of the obs column `out` points to."""
    if out is False:
        return None
    if key_added != "leiden":
        raise TypeError("give key_added or out, not both")
    if out is True:
        return True
    ref = _accessor(out, "out")
    acc = getattr(ref, "acc", None)
    if type(acc).__name__ != "MetaAcc" or getattr(acc, "dim", None) != "obs" or not isinstance(ref.idx, str):
        raise TypeError(f"`out` must point to `.obs`, was {out!r}")
    return ref.idx


def _checked_flavor(flavor: Any) -> None:
    if not isinstance(flavor, str) or flavor != MIRRORED_FLAVOR:
        raise ValueError(f'pelma.tl.leiden mirrors scanpy.tl.leiden(flavor="{MIRRORED_FLAVOR}"): '
                         f"flavor must be {MIRRORED_FLAVOR!r}, got {flavor!r}")


def _column(row: npt.NDArray[np.uint32], restricted: tuple[Any, ...] | None, obs: Any) -> Any:
    """The categorical of one row of labels: "0", "1", ... for every cell,
    or, restricted to some categories of a column, the clustered cells
    named "<categories joined by '-'>,<cluster>" beside the others' own
    categories, in natural order."""
    import pandas as pd  # type: ignore[import-untyped]

    if restricted is None:
        clusters = int(row.max()) + 1 if row.size else 0
        return pd.Categorical.from_codes(row.astype(np.int64), categories=[str(c) for c in range(clusters)])
    restrict_key, categories, mask = restricted
    prefix = "-".join(categories) + ","
    strings = obs[restrict_key].astype(str).to_numpy(dtype=object)
    strings[mask] = [prefix + str(c) for c in row.tolist()]
    return pd.Categorical(strings, categories=sorted(set(strings.tolist()), key=_natural_key))


def _modularity(csr: Any, labels: npt.NDArray[np.uint32], resolution: float) -> float:
    """The modularity of `labels` on the symmetric graph `csr` at
    `resolution` (as igraph's modularity with a resolution computes it)."""
    total = float(csr.data.sum(dtype=np.float64))
    if total == 0:
        return float("nan")
    rows = np.repeat(np.arange(csr.shape[0]), np.diff(csr.indptr))
    inside = float(csr.data[labels[rows] == labels[csr.indices]].sum(dtype=np.float64))
    strength = np.bincount(labels, weights=np.asarray(csr.sum(axis=1)).ravel().astype(np.float64))
    return inside / total - resolution * float((strength / total) @ (strength / total))


def _restricted(adata: Any, restrict_to: Any, graph: Any) -> tuple[str, list[str], npt.NDArray[np.bool_], Any]:
    """(key, categories, cells to cluster, their subgraph) for restrict_to."""
    try:
        key, categories = restrict_to
    except (TypeError, ValueError):
        raise TypeError("restrict_to must be a pair (obs key, categories)") from None
    if isinstance(categories, str):
        categories = [categories]
    categories = list(categories)
    if not categories or not all(isinstance(c, str) for c in categories):
        raise ValueError("restrict_to names categories as strings, e.g. '1' rather than 1")
    if key not in adata.obs:
        raise KeyError(f"adata.obs has no column {key!r}")
    column = adata.obs[key]
    known = column.cat.categories if hasattr(column, "cat") else column.unique()
    for category in categories:
        if category not in known:
            raise ValueError(f"{category!r} is not a category of adata.obs[{key!r}]")
    mask = np.asarray(column.isin(categories), dtype=bool)
    sub = graph[mask][:, mask]
    return key, categories, mask, sub


def leiden(
    adata: Any,
    resolution: float | Sequence[float] = 1,
    *,
    restrict_to: tuple[str, Sequence[str]] | None = None,
    random_state: Any = _SEED_ZERO,
    key_added: str = "leiden",
    adjacency: Any = None,
    directed: bool | None = None,
    use_weights: bool = True,
    n_iterations: int = -1,
    partition_type: Any = None,
    n_jobs: int | None = None,
    use: Any = None,
    out: Any = False,
    neighbors_key: str | None = None,
    obsp: str | None = None,
    copy: bool = False,
    flavor: str = MIRRORED_FLAVOR,
    num_threads: int | None = None,
    rng: Any = _NO_RNG,
    algorithm: str = DEFAULT_ALGORITHM,
    **clustering_args: Any,
) -> Any:
    """Clusters the cells of ``adata`` with ``pelma.leiden`` and writes the
    result where ``scanpy.tl.leiden(adata, flavor="igraph")`` writes it,
    with that function's defaults (those of scanpy 1.13).

    ``flavor``: "igraph", the only one; any other raises ValueError.

    The graph: ``adjacency`` when given, else ``adata.obsp[obsp]``, else
    the graph ``use`` points to (an ``anndata.acc`` accessor such as
    ``A.obsp["connectivities"]``, or its text "obsp.connectivities"), else the
    connectivities of the neighbours step recorded under ``neighbors_key``
    (default: ``adata.obsp["connectivities"]``, as ``scanpy.pp.neighbors``
    leaves it).  The clustering is undirected: ``directed=True`` raises
    ValueError.  An asymmetric graph is clustered as A + A.T; a cell's
    self-loop is passed on to ``pelma.leiden`` as it is.
    ``use_weights=False`` gives every edge weight 1.

    ``resolution``: higher values give more, smaller clusters.  A sequence
    of resolutions is clustered in one multi-resolution call and writes one
    column per resolution, named ``f"{key_added}_{float(resolution)!r}"``.

    ``random_state`` or ``rng`` (at most one): an integer seed (the same
    seed gives the same labels), a NumPy ``Generator`` (or ``RandomState``)
    to draw one from, or None for a fresh one; neither means seed 0.
    ``n_jobs``: the threads of the clustering when ``num_threads`` is not
    given (the labels are the same for any number).  ``partition_type``
    must be None, as for scanpy's igraph flavour.  Of the further arguments
    scanpy passes to igraph's ``community_leiden``, these are taken:
    ``objective_function="modularity"`` (the one optimised), ``weights``
    ("weight", or None for every edge weight 1) and ``initial_membership``
    (the partition the first run starts from); any other is a TypeError.
    ``n_iterations``: how many runs of the Leiden algorithm, each from the
    partition the last found (-1, the default, or any negative value: until
    three runs in a row, two with ``algorithm="sequential"``, each change no
    label or raise modularity by less than 1e-5, at most 50 runs).  ``algorithm`` and ``num_threads`` are those of
    ``pelma.leiden``.

    ``restrict_to=(key, categories)`` clusters only the cells of those
    categories of ``adata.obs[key]``, on the graph among them; they are
    named ``"<categories joined by '-'>,<cluster>"``, every other cell
    keeps its category, and ``key_added="leiden"`` becomes ``"leiden_R"``.

    Writes ``adata.obs[key_added]``: a categorical of the strings "0", "1",
    ... ("0" the largest cluster, clusters of equal size in the order of
    their first cell), categories in natural order, and
    ``adata.uns[key_added] = {"params": ..., "modularity": ...}`` with the
    parameters scanpy records, as they were given: ``resolution``,
    ``n_iterations`` and, unless ``rng`` was given (or a generator as
    ``random_state``), ``random_state``.  ``out``: False (write as above),
    an accessor of an obs column such as ``A.obs["clusters"]`` (or its text
    "obs.clusters"; the column's name is used as it is), or True to write
    nothing and return the categorical (a DataFrame of one column per
    resolution for several).  Returns None, or the changed copy with
    ``copy=True``.
    """
    from pelma import api

    _checked_flavor(flavor)
    if partition_type is not None:
        raise ValueError("Do not pass in partition_type argument when using igraph.")
    seed_source, recorded = _randomness(random_state, rng)
    if directed:
        raise ValueError("pelma.tl.leiden clusters undirected graphs: directed must be None or False")
    if not isinstance(key_added, str):
        raise TypeError(f"key_added must be a string, not {type(key_added).__name__}")
    use_weights, initial_membership = _clustering_args(clustering_args, use_weights)
    if n_jobs is not None:
        if num_threads is not None:
            raise TypeError("give num_threads or n_jobs, not both")
        num_threads = n_jobs
    destination = _destination(out, key_added)
    if use is not None:
        if adjacency is not None or obsp is not None:
            raise TypeError("Pass only one of `use`, `obsp`, or `adjacency`.")
        if neighbors_key is not None:
            raise TypeError("Pass either `use` or `neighbors_key`, not both.")
        obsp = _graph_key(use)
    adata = adata.copy() if copy and destination is not True else adata
    graph = _undirected(_graph_of(adata, adjacency, obsp, neighbors_key), use_weights, adata.n_obs)
    key, restricted = (destination if isinstance(destination, str) else key_added), None
    if restrict_to is not None:
        restrict_key, categories, mask, graph = _restricted(adata, restrict_to, graph)
        restricted = (restrict_key, categories, mask)
        if key == "leiden" and destination is None:
            key += "_R"
    scalar = np.ndim(resolution) == 0
    resolutions = [resolution] if scalar else list(resolution)  # type: ignore[arg-type]
    if not resolutions:
        raise ValueError("resolution must hold at least one value")
    names = [key] if scalar else [f"{key}_{float(r)!r}" for r in resolutions]  # type: ignore[arg-type]
    if len(set(names)) != len(names):
        raise ValueError(f"resolutions {resolutions} repeat a value: their columns would share a name")
    options: dict[str, Any] = {} if algorithm == DEFAULT_ALGORITHM else {"algorithm": algorithm}
    iterations = -1 if _is_integer(n_iterations) and n_iterations < 0 else n_iterations
    if initial_membership is not None:
        options["initial_membership"] = initial_membership
    labels = api.leiden(graph, resolutions if not scalar else resolutions[0], seed=_seed(seed_source),
                        n_iterations=iterations, num_threads=num_threads, **options)
    rows = labels.reshape(len(resolutions), -1)
    if destination is True:
        import pandas as pd

        columns = [_column(row, restricted, adata.obs) for row in rows]
        if scalar:
            return columns[0]
        return pd.DataFrame(dict(zip(names, columns)), index=adata.obs_names)
    for name, value, row in zip(names, resolutions, rows):
        adata.obs[name] = _column(row, restricted, adata.obs)
        adata.uns[name] = {
            "params": {"resolution": value, "n_iterations": n_iterations, **recorded},
            "modularity": _modularity(graph, row, float(value)),  # type: ignore[arg-type]
        }
    return adata if copy else None
