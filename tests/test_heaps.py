"""The bounded heaps of the C-level table (max_heap_* and min_heap_*), called
through their capsules: hand-worked cases with ties, and heap invariants on
random keys with many ties."""
import numpy as np
import pytest

import capi


def arrays(keys, indices=None):
    keys = np.array(keys, np.float32)
    indices = np.arange(len(keys), dtype=np.uint32) if indices is None else np.array(indices, np.uint32)
    return indices, keys


@pytest.mark.parametrize("name, keys, indices, args, want_keys, want_indices", [
    pytest.param("max_heap_sort", [5, 3, 4, 1, 2], None, (5,), [1, 2, 3, 4, 5], [3, 4, 1, 2, 0], id="max-sort"),
    pytest.param("min_heap_sort", [1, 3, 2, 5, 4], None, (5,), [5, 4, 3, 2, 1], [3, 4, 1, 2, 0], id="min-sort"),
    pytest.param("max_heap_sort", [2, 2, 2], None, (3,), [2, 2, 2], [1, 2, 0], id="max-sort-ties"),
    pytest.param("max_heap_pop", [3, 2, 2], [10, 11, 12], (3,), [2, 2, 2], [12, 11, 12], id="max-pop-ties"),
    pytest.param("max_heap_pop", [7], [4], (1,), [7], [4], id="max-pop-size-1"),
    pytest.param("min_heap_pop", [1, 2, 3, 4], None, (4,), [2, 4, 3, 4], [1, 3, 2, 3], id="min-pop"),
    pytest.param("max_heap_replace_top", [5, 3, 4, 1, 2], None, (9, 2.5, 5), [4, 3, 2.5, 1, 2], [2, 1, 9, 3, 4],
                 id="max-replace"),
    pytest.param("max_heap_replace_top", [4, 4, 1], [7, 8, 9], (5, 4.0, 3), [4, 4, 1], [8, 5, 9],
                 id="max-replace-ties"),
    pytest.param("min_heap_replace_top", [1, 2, 3], None, (7, 2.5, 3), [2, 2.5, 3], [1, 7, 2], id="min-replace"),
    pytest.param("min_heap_replace_top", [1, 2, 3], None, (7, 0.5, 3), [0.5, 2, 3], [7, 1, 2],
                 id="min-replace-stays-root"),
    pytest.param("max_heap_replace_top", [9, 9], None, (3, 1.0, 0), [1, 9], [3, 1], id="replace-size-0"),
    pytest.param("max_heap_replace_top", [9, 9], None, (3, 1.0, 1), [1, 9], [3, 1], id="replace-size-1"),
    pytest.param("max_heap_sort", [9, 8], None, (0,), [9, 8], [0, 1], id="sort-size-0"),
])
def test_worked_cases(parops, name, keys, indices, args, want_keys, want_indices):
    idx, k = arrays(keys, indices)
    capi.heap(parops, name)(idx, k, *args)
    assert k.tolist() == want_keys
    assert idx.tolist() == want_indices


def is_heap(keys, size, order):
    for p in range(1, size + 1):
        for c in (2 * p, 2 * p + 1):
            if c <= size:
                if order == "max" and keys[p - 1] < keys[c - 1]:
                    return False
                if order == "min" and keys[p - 1] > keys[c - 1]:
                    return False
    return True


def build_heap(parops, order, keys, indices, capacity):
    """Keeps the `capacity` best pairs (smallest keys in a max-heap, largest in
    a min-heap) the way callers do: fill, then replace the root by better ones."""
    h_idx = np.zeros(capacity, np.uint32)
    h_key = np.zeros(capacity, np.float32)
    replace = capi.heap(parops, f"{order}_heap_replace_top")
    size = 0
    for key, index in zip(keys, indices):
        if size < capacity:
            # sift up by hand (not part of the table)
            pos = size + 1
            while pos > 1:
                parent = pos // 2
                if (h_key[parent - 1] < key) if order == "max" else (h_key[parent - 1] > key):
                    h_key[pos - 1], h_idx[pos - 1] = h_key[parent - 1], h_idx[parent - 1]
                    pos = parent
                else:
                    break
            h_key[pos - 1], h_idx[pos - 1] = key, index
            size += 1
        elif (key < h_key[0]) if order == "max" else (key > h_key[0]):
            replace(h_idx, h_key, int(index), float(key), size)
            assert is_heap(h_key, size, order)
    return h_idx, h_key, size


@pytest.mark.parametrize("order", ["max", "min"])
@pytest.mark.parametrize("seed", range(4))
def test_random_keys_keep_the_best_pairs_and_sort(parops, order, seed):
    rng = np.random.default_rng(seed)
    n, capacity = 400, 37
    keys = rng.integers(0, 25, n).astype(np.float32)  # many ties
    indices = rng.permutation(n).astype(np.uint32)
    h_idx, h_key, size = build_heap(parops, order, keys, indices, capacity)
    assert size == capacity and is_heap(h_key, size, order)
    kept_keys = np.sort(keys)[:capacity] if order == "max" else np.sort(keys)[::-1][:capacity]
    assert sorted(h_key.tolist()) == sorted(kept_keys.tolist())
    key_of = dict(zip(indices.tolist(), keys.tolist()))
    assert all(key_of[i] == k for i, k in zip(h_idx.tolist(), h_key.tolist()))  # pairs travel together
    pairs = sorted(zip(h_key.tolist(), h_idx.tolist()))

    s_idx, s_key = h_idx.copy(), h_key.copy()
    capi.heap(parops, f"{order}_heap_sort")(s_idx, s_key, size)
    expected = sorted(s_key.tolist(), reverse=(order == "min"))
    assert s_key.tolist() == expected
    assert sorted(zip(s_key.tolist(), s_idx.tolist())) == pairs

    # popping everything yields the roots in key order and keeps the heap below
    p_idx, p_key = h_idx.copy(), h_key.copy()
    pop = capi.heap(parops, f"{order}_heap_pop")
    roots = []
    for s in range(size, 0, -1):
        roots.append((float(p_key[0]), int(p_idx[0])))
        pop(p_idx, p_key, s)
        assert is_heap(p_key, s - 1, order)
    assert [k for k, _ in roots] == sorted(expected, reverse=(order == "max"))
    assert sorted(roots) == pairs


def test_pop_of_an_empty_heap_reads_nothing_before_the_arrays(level, run_python):
    # A pop with size 0 is outside the contract but must not touch element -1:
    # both arrays start right after an unreadable page.
    done = run_python(f"""
        import ctypes, importlib
        import numpy as np
        import capi
        parops = importlib.import_module("pelma.{level}.parops")
        idx = capi.guarded_start(np.arange(4, dtype=np.uint32))
        key = capi.guarded_start(np.arange(4, dtype=np.float32))
        for name in ("max_heap_pop", "min_heap_pop", "max_heap_sort", "min_heap_sort"):
            capi.function(parops, name, None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32)(idx, key, 0)
        print((ctypes.c_uint32 * 4).from_address(idx)[:], (ctypes.c_float * 4).from_address(key)[:])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[0, 1, 2, 3] [0.0, 1.0, 2.0, 3.0]"
