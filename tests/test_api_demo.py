"""The demo pipeline end to end on small data: its default data set (generated
into a temporary cache) and a user's .h5ad file without known groups."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"

for module in ("anndata", "faiss", "matplotlib", "h5py"):
    pytest.importorskip(module)


def run_demo(tmp_path, *arguments):
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"), MPLBACKEND="Agg")
    result = subprocess.run([sys.executable, str(DEMO), *arguments], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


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


def _users_file(tmp_path, dense):
    import anndata
    import scipy.sparse as sp

    rng = np.random.default_rng(0)
    centres = rng.poisson(3.0, (3, 300)) * (rng.random((3, 300)) < 0.2)
    counts = rng.poisson(centres[rng.integers(0, 3, 1500)] + 0.3).astype(np.float32)
    path = tmp_path / "mine.h5ad"
    anndata.AnnData(X=counts if dense else sp.csr_matrix(counts)).write_h5ad(path)
    return path


@pytest.mark.parametrize("dense", [False, True], ids=["csr", "dense"])
def test_demo_on_a_users_file(tmp_path, dense):
    path = _users_file(tmp_path, dense)
    out = run_demo(tmp_path, "--file", str(path), "--no-peers", "--min-genes", "10", "--min-counts", "10",
                   "--min-cells", "5", "--variable-genes", "100", "--components", "10")
    assert "adjusted Rand index" not in out and "[9/9] " in out
    assert (tmp_path / "mine.pelma.png").exists()


def test_demo_stops_when_the_filters_keep_too_few_cells(tmp_path):
    path = _users_file(tmp_path, dense=False)
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"), MPLBACKEND="Agg")
    result = subprocess.run([sys.executable, str(DEMO), "--file", str(path), "--no-peers", "--min-counts", "100000"],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines() == [
        "demo: the filters keep 0 cells and 300 genes, too few to cluster (at least 50 cells and 2 genes); "
        "lower --min-genes, --min-counts or --min-cells"]
