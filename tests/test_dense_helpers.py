"""The dense helpers of the C-level table (norm, sgemm, sgemv,
partial_distances) called through their capsules and compared with numpy, and
the import-time binding to SciPy's BLAS table."""
import json

import numpy as np
import pytest

import capi


def f32(x):
    return np.ascontiguousarray(x, dtype=np.float32)


# ---------------------------------------------------------------------------
# norm


@pytest.mark.parametrize("values, expected", [
    pytest.param([3.0, 4.0], 5.0, id="3-4-5"),
    pytest.param([], 0.0, id="empty"),
    pytest.param(None, 0.0, id="None"),
    pytest.param([-2.0], 2.0, id="negative"),
    pytest.param([1e20, 1e20], float("inf"), id="single-precision-overflow"),
])
def test_norm_cases(parops, values, expected):
    arr = None if values is None else f32(values)
    assert capi.norm(parops)(arr) == np.float32(expected)


@pytest.mark.parametrize("n", [1, 7, 1000, 100_003])
def test_norm_sums_squares_in_index_order_in_single_precision(parops, n):
    rng = np.random.default_rng(n)
    x = f32(rng.standard_normal(n) * 10)
    s = np.cumsum(x * x, dtype=np.float32)[-1]  # float32 products, summed strictly left to right
    assert capi.norm(parops)(x) == np.sqrt(s)
    np.testing.assert_allclose(capi.norm(parops)(x), np.linalg.norm(x.astype(np.float64)), rtol=1e-4)


# ---------------------------------------------------------------------------
# sgemm and sgemv, column-major


def fortran(a):
    return np.asfortranarray(a, dtype=np.float32)


def op(a, trans):
    return a.T if trans == b"T" else a


@pytest.mark.parametrize("transa", [b"N", b"T"])
@pytest.mark.parametrize("transb", [b"N", b"T"])
def test_sgemm_matches_numpy(parops, transa, transb):
    rng = np.random.default_rng(1)
    m, n, k = 5, 7, 3
    a = fortran(rng.standard_normal((m, k) if transa == b"N" else (k, m)))
    b = fortran(rng.standard_normal((k, n) if transb == b"N" else (n, k)))
    c = fortran(rng.standard_normal((m, n)))
    expected = 0.5 * op(a, transa) @ op(b, transb) + 2.0 * c
    capi.sgemm(parops)(transa, transb, m, n, k, 0.5, a, a.shape[0], b, b.shape[0], 2.0, c, m)
    np.testing.assert_allclose(c, expected, rtol=1e-5, atol=1e-5)


def test_sgemm_leading_dimensions_address_a_window(parops):
    rng = np.random.default_rng(2)
    big_a = fortran(rng.standard_normal((6, 4)))
    big_c = fortran(rng.standard_normal((9, 5)))
    before = big_c.copy()
    a = big_a[:3, :4]  # 3 x 4 window, leading dimension 6
    b = fortran(rng.standard_normal((4, 2)))
    capi.sgemm(parops)(b"N", b"N", 3, 2, 4, 1.0, big_a, 6, b, 4, 0.0, big_c, 9)
    np.testing.assert_allclose(big_c[:3, :2], a @ b, rtol=1e-5, atol=1e-5)
    big_c[:3, :2] = before[:3, :2]
    assert (big_c == before).all()  # nothing outside the window changes


@pytest.mark.parametrize("trans", [b"N", b"T"])
@pytest.mark.parametrize("incx, incy", [(1, 1), (2, 3)])
def test_sgemv_matches_numpy(parops, trans, incx, incy):
    rng = np.random.default_rng(3)
    m, n = 6, 4
    a = fortran(rng.standard_normal((m, n)))
    lx, ly = (n, m) if trans == b"N" else (m, n)
    x = f32(rng.standard_normal(lx * incx))
    y = f32(rng.standard_normal(ly * incy))
    expected = y.copy()
    expected[::incy] = 1.5 * op(a, trans) @ x[::incx] - 1.0 * y[::incy]
    capi.sgemv(parops)(trans, m, n, 1.5, a, m, x, incx, -1.0, y, incy)
    np.testing.assert_allclose(y, expected, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------------------
# partial_distances


def test_partial_distances_worked_case(parops):
    out = np.full(2, 99, np.float32)
    capi.partial_distances(parops)(f32([1, 0]), f32([[1, 0], [0, 1]]), f32([1, 1]), out, 1, 2, 2, 2)
    assert out.tolist() == [-1.0, 1.0]
    assert (out + 1).tolist() == [0.0, 2.0]  # plus the query's squared norm: squared distances


@pytest.mark.parametrize("num_queries, num_points, extra, num_dims", [
    (13, 29, 0, 8), (1, 1, 0, 1), (40, 3, 5, 17), (3, 40, 2, 64),
])
def test_partial_distances_match_numpy(parops, num_queries, num_points, extra, num_dims):
    rng = np.random.default_rng(num_queries * num_points)
    queries = f32(rng.standard_normal((num_queries, num_dims)))
    points = f32(rng.standard_normal((num_points, num_dims)))
    sq_norms = f32((points.astype(np.float64) ** 2).sum(axis=1))
    stride = num_points + extra
    out = np.full((num_queries, stride), 7.0, np.float32)
    capi.partial_distances(parops)(queries, points, sq_norms, out, num_queries, num_points, stride, num_dims)
    q64, p64 = queries.astype(np.float64), points.astype(np.float64)
    expected = sq_norms.astype(np.float64)[None, :] - 2 * q64 @ p64.T
    np.testing.assert_allclose(out[:, :num_points], expected, rtol=1e-4, atol=1e-4)
    assert (out[:, num_points:] == 7.0).all()  # the window's right margin is untouched
    true = ((q64[:, None, :] - p64[None, :, :]) ** 2).sum(axis=2)
    np.testing.assert_allclose(out[:, :num_points] + (q64 ** 2).sum(axis=1)[:, None], true, rtol=1e-3, atol=1e-3)
    # ordering a query's points by the partial value orders them by distance
    assert (np.argsort(out[:, :num_points], axis=1, kind="stable")[:, 0] == true.argmin(axis=1)).all()


def test_partial_distances_without_queries_changes_nothing(parops):
    out = np.full((2, 3), 5.0, np.float32)
    capi.partial_distances(parops)(None, f32(np.ones((3, 2))), f32([1, 2, 3]), out, 0, 3, 3, 2)
    assert (out == 5.0).all()


# ---------------------------------------------------------------------------
# Binding to SciPy's BLAS table at import

SCIPY_FLOAT = "__pyx_t_5scipy_6linalg_11cython_blas_s *"
SGEMM_TEXT = ("void (char *, char *, int *, int *, int *, {f}, {f}, int *, {f}, int *, {f}, {f}, int *)"
              .format(f=SCIPY_FLOAT))
SGEMV_TEXT = "void (char *, int *, int *, {f}, {f}, int *, {f}, int *, {f}, {f}, int *)".format(f=SCIPY_FLOAT)


def test_scipy_publishes_the_signatures_parops_expects():
    from scipy.linalg import cython_blas
    assert capi.capsule_name(cython_blas.__pyx_capi__["sgemm"]) == SGEMM_TEXT
    assert capi.capsule_name(cython_blas.__pyx_capi__["sgemv"]) == SGEMV_TEXT


FAKE_SGEMM = SGEMM_TEXT.replace(SCIPY_FLOAT, "float *")


@pytest.mark.binding
@pytest.mark.parametrize("table, expected", [
    pytest.param({}, "ImportError: scipy.linalg.cython_blas does not export expected C function sgemm",
                 id="sgemm-missing"),
    pytest.param({"sgemm": SGEMM_TEXT},
                 "ImportError: scipy.linalg.cython_blas does not export expected C function sgemv",
                 id="sgemv-missing"),
    pytest.param({"sgemm": FAKE_SGEMM, "sgemv": SGEMV_TEXT},
                 "TypeError: C function scipy.linalg.cython_blas.sgemm has wrong signature "
                 f"(expected {SGEMM_TEXT}, got {FAKE_SGEMM})",
                 id="sgemm-signature"),
    pytest.param({"sgemm": SGEMM_TEXT, "sgemv": SGEMM_TEXT},
                 "TypeError: C function scipy.linalg.cython_blas.sgemv has wrong signature "
                 f"(expected {SGEMV_TEXT}, got {SGEMM_TEXT})",
                 id="sgemv-signature"),
    pytest.param({"sgemm": SGEMM_TEXT, "sgemv": SGEMV_TEXT}, "imported", id="both-fit"),
])
def test_import_fails_when_the_blas_table_does_not_fit(level, run_child, table, expected):
    # children/fake_blas_import.py: capsules of these names stand in for SciPy's table.
    done = run_child("fake_blas_import.py", level, json.dumps(table), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


@pytest.mark.binding
def test_import_fails_without_scipy(level, run_python):
    done = run_python(f"""
        import importlib, sys
        sys.modules["scipy"] = None  # as if SciPy were not installed
        try:
            importlib.import_module("pelma.{level}.parops")
        except ImportError as e:
            print(type(e).__name__, e.name)
    """)
    assert done.returncode == 0, done.stderr
    kind, name = done.stdout.split()
    assert kind == "ModuleNotFoundError" and name.startswith("scipy")
