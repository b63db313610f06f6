"""The demo pipeline end to end on small data: its default data set (generated
into a temporary cache) and a user's .h5ad file without known groups; its
input checks (bad paths and files, matrices that hold no counts: one line
each) and its picture (the clusters drawn, the groups' names in a legend)."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

for module in ("anndata", "faiss", "matplotlib", "h5py"):
    pytest.importorskip(module)


def demo_process(tmp_path, *arguments):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"), MPLBACKEND="Agg")
    return subprocess.run([sys.executable, str(DEMO), *arguments], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)


def run_demo(tmp_path, *arguments):
    result = demo_process(tmp_path, *arguments)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def demo():
    """The demo's module, imported (its functions called directly)."""
    found = importlib.util.spec_from_file_location("pelma_demo", DEMO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_demo_on_its_default_data(tmp_path):
    out = run_demo(tmp_path, "--cells", "4000", "--groups", "6", "--resolutions", "0.3", "1.0")
    assert re.search(r"generating the demo data set \(4,000 cells x 2,000 genes, 6 groups\)", out)
    for step in range(1, 10):
        assert f"[{step}/9] " in out
    assert "anndata.read_h5ad" in out and "pelma.read_h5ad" in out
    scores = [float(m) for m in re.findall(r"^\s+\d\.\d\d\s+\d+\s+(\d\.\d+)$", out, re.M)]
    assert len(scores) == 2 and max(scores) > 0.9  # the known groups are found
    picture = Path(re.search(r"^picture: (.*)$", out, re.M).group(1))
    assert picture.exists() and picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert str(picture).startswith(str(tmp_path / "cache" / "pelma"))


def _users_file(tmp_path, dense, where="X", cells=1500):
    """A user's .h5ad of counts of 300 genes from 3 groups, the counts in
    `where` ("X", "layer": layers["counts"] with scaled values in X, or "raw":
    raw.X, with the log values of the first 200 genes in X); with groups, the
    obs column "kind" names them."""
    import anndata
    import pandas as pd

    rng = np.random.default_rng(0)
    centres = rng.poisson(3.0, (3, 300)) * (rng.random((3, 300)) < 0.2)
    group = rng.integers(0, 3, cells)
    counts = rng.poisson(centres[group] + 0.3).astype(np.float32)
    matrix = counts if dense else sp.csr_matrix(counts)
    obs = pd.DataFrame({"kind": pd.Categorical.from_codes(group, ["alpha cells", "beta cells", "gamma cells"])},
                       index=[f"c{i}" for i in range(cells)])
    path = tmp_path / "mine.h5ad"
    if where == "X":
        anndata.AnnData(X=matrix).write_h5ad(path)
    elif where == "layer":
        scaled = (counts - counts.mean(axis=0)) / (counts.std(axis=0) + 1)
        anndata.AnnData(X=scaled, obs=obs, layers={"counts": matrix}).write_h5ad(path)
    else:
        adata = anndata.AnnData(X=matrix, obs=obs)
        adata.raw = adata
        adata = adata[:, :200].copy()
        adata.X = np.log1p(counts[:, :200])
        adata.write_h5ad(path)
    return path


SMALL = ("--min-genes", "10", "--min-counts", "10", "--min-cells", "5", "--variable-genes", "100",
         "--components", "10")


@pytest.mark.parametrize("dense, where, options", [
    (False, "X", ()),
    (True, "X", ()),
    (False, "layer", ("--layer", "counts", "--group-key", "kind", "--variable-genes", "300")),
], ids=["csr", "dense", "layers[counts]"])  # --raw reaches the same pipeline: its choice is checked below
def test_demo_on_a_users_file(tmp_path, dense, where, options):
    path = _users_file(tmp_path, dense, where)
    out = run_demo(tmp_path, "--file", str(path), "--no-peers", *SMALL, *options)
    assert "[9/9] " in out and (tmp_path / "mine.pelma.png").exists()
    drawn = re.search(r"^resolution 1\.0 alone \(drawn in the picture\): (\d+) clusters(, ARI (.*))?$", out, re.M)
    assert drawn is not None, out
    if where == "X":
        assert "adjusted Rand index" not in out and drawn.group(2) is None
        assert "no known groups: obs has no column 'group'" in out
    else:
        assert "1,500 cells x 300 genes" in out and "3 known groups (kind)" in out
        assert float(drawn.group(3)) > 0.8  # the counts were clustered, not the scaled values


@pytest.mark.parametrize("where, options", [("X", ()), ("raw", ("--raw",))], ids=["X", "raw.X"])
def test_demo_stops_when_the_filters_keep_too_few_cells(tmp_path, where, options):
    """Also: --raw clusters raw.X, all 300 genes (X holds 200, as log values)."""
    path = _users_file(tmp_path, dense=False, where=where)
    result = demo_process(tmp_path, "--file", str(path), "--no-peers", "--min-counts", "100000", *options)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        "demo: the filters keep 0 cells and 300 genes, too few to cluster (at least 50 cells and 2 genes); "
        "lower --min-genes, --min-counts or --min-cells"]
    assert "1,500 cells x 300 genes" in result.stdout


def _text_file(path):
    path.write_text("cell,gene\n")
    return path


def _plain_hdf5(path):
    import h5py

    with h5py.File(path, "w") as f:
        f["X"] = np.ones(3)
    return path


def _without_x(path):
    import anndata
    import pandas as pd

    anndata.AnnData(obs=pd.DataFrame(index=["a", "b"]), var=pd.DataFrame(index=["g"])).write_h5ad(path)
    return path


def _truncated(path):
    whole = _users_file(path.parent, dense=False).read_bytes()
    path.write_bytes(whole[: len(whole) // 2])
    return path


@pytest.mark.parametrize("make, options, line", [
    (lambda p: p, (), "{p}: no such file"),
    (lambda p: p.mkdir() or p, (), "{p} is a directory, not an .h5ad file"),
    (lambda p: _text_file(p), (), "{p} is not an HDF5 file (an .h5ad file is one)"),
    (_plain_hdf5, (), "{p} is not an .h5ad file: it has no obs and var"),
    (_without_x, (), "{p} holds no X matrix to cluster"),
    (lambda p: _users_file(p.parent, dense=False, where="layer"), ("--layer", "count"),
     '{p} holds no layers["count"] matrix to cluster; it has X (neither --layer nor --raw), '
     'layers["counts"] (--layer counts)'),
    (lambda p: _users_file(p.parent, dense=False), ("--raw",), "{p} holds no raw.X matrix to cluster; "
     "it has X (neither --layer nor --raw)"),
    (lambda p: _users_file(p.parent, dense=False), ("--out", "{tmp}/absent/picture.png"),
     "cannot write the picture to {tmp}/absent/picture.png: no directory {tmp}/absent"),
    (lambda p: _users_file(p.parent, dense=False), ("--out", "{tmp}"),
     "cannot write the picture to {tmp}: it is a directory"),
    (_truncated, (), None),
], ids=["missing", "directory", "text file", "HDF5 without obs and var", "no X", "no such layer", "no raw",
        "picture in a missing directory", "picture path a directory", "truncated file"])
def test_bad_input_is_one_line(tmp_path, make, options, line):
    path = make(tmp_path / "mine.h5ad")
    options = [o.format(tmp=tmp_path) for o in options]
    result = demo_process(tmp_path, "--file", str(path), "--no-peers", *options)
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    if line is None:  # where a damaged file fails depends on the damage: the line names the file
        assert lines[0].startswith(f"demo: {path}")
    else:
        assert lines[0] == "demo: " + line.format(p=path, tmp=tmp_path)


@pytest.mark.parametrize("where, options, line", [
    ("layer", (), 'X of {p} holds no counts (negative values: scaled data?); '
     'the counts are in layers["counts"]: run with --layer counts'),
    ("raw", (), "X of {p} holds no counts (values that are not whole numbers: normalised or log data?); "
     "the counts are in raw.X: run with --raw"),
    ("nowhere", ("--raw",), "raw.X of {p} holds no counts (values that are not whole numbers: normalised or log "
     "data?); point the demo at the counts with --layer NAME (layers[NAME]) or --raw (raw.X); these hold none "
     "either: X (negative values: scaled data?)"),
], ids=["counts in a layer", "counts in raw", "counts nowhere"])
def test_a_matrix_without_counts_stops_with_where_they_are(tmp_path, where, options, line):
    import anndata

    if where == "nowhere":  # X scaled, raw.X log values
        path = _users_file(tmp_path, dense=False, where="raw", cells=200)
        adata = anndata.read_h5ad(path)
        adata.raw = adata
        adata.X = adata.X - 1.0
        adata.write_h5ad(path)
    else:
        path = _users_file(tmp_path, dense=False, where=where, cells=200)
    result = demo_process(tmp_path, "--file", str(path), "--no-peers", *options)
    assert result.returncode == 1 and result.stderr.splitlines() == ["demo: " + line.format(p=path)], result.stderr


@pytest.mark.parametrize("values, problem", [
    (np.array([0, 3, 7], np.int32), None),
    (np.array([0, 3, 2**40], np.uint64), None),
    (np.array([0.0, 3.0, 1e6], np.float32), None),
    (np.array([], np.float32), None),
    (np.array([1, -2], np.int64), "negative values: scaled data?"),
    (np.array([0.0, -0.5], np.float64), "negative values: scaled data?"),
    (np.array([1.0, 0.693], np.float32), "values that are not whole numbers: normalised or log data?"),
    (np.array([1.0, np.nan], np.float32), "values that are not finite"),
    (np.array([1.0, np.inf], np.float64), "values that are not finite"),
], ids=["int", "uint", "whole floats", "empty", "negative int", "negative float", "fractions", "NaN", "inf"])
def test_counts_problem(demo, values, problem):
    assert demo.counts_problem(values) == problem
    assert demo.counts_problem(sp.csr_matrix(values.reshape(1, -1))) == problem  # its stored entries


def test_counts_problem_reads_past_the_first_block(demo):
    values = np.ones(demo.COUNTS_CHECKED + 10, np.float32)
    values[-1] = 0.5
    assert demo.counts_problem(values.reshape(2, -1)) == "values that are not whole numbers: normalised or log data?"


@pytest.mark.parametrize("groups", [4, 45], ids=["few groups", "more than the legend names"])
def test_picture_names_the_groups_and_draws_the_resolution_headlined(demo, tmp_path, monkeypatch, groups):
    import matplotlib.pyplot as plt

    figures = []
    monkeypatch.setattr(plt, "close", figures.append)
    rng = np.random.default_rng(1)
    codes = rng.integers(-1, groups, 400)
    codes[:groups] = np.arange(groups)
    names = [f"type {chr(65 + g % 26)}{g}" for g in range(groups)]
    clusters = np.maximum(codes, 0) % 3
    demo.plot(tmp_path / "p.png", rng.normal(size=(400, 2)), "UMAP", clusters, 1.0, (codes, names, "kind"),
              np.array([0.5, 1.0, 2.0]), [2, 3, 4], [0.4, 0.5, 0.3], 400)
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    (fig,) = figures
    clusters_panel, groups_panel = fig.axes[:2]
    assert clusters_panel.get_title() == "pelma Leiden, resolution 1.0: 3 clusters"
    assert groups_panel.get_title() == f"known groups ({groups}, obs column 'kind')"
    shown = min(groups, demo.LEGEND_ROWS)
    legend = [t.get_text() for t in groups_panel.get_legend().get_texts()]
    assert legend[:shown] == [f"{g}  {names[g]}" for g in range(shown)]
    assert legend[shown:] == ([f"... and {groups - shown} more"] if groups > shown else []) + ["no known group"]
