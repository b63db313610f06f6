"""Choosing a variant from the element types of the deciding arguments.

bin_count is decided by `arr` (the four integer types); weighted_bin_count by
`arr` and `weights` (four integer types times six numeric types), `counts`
then following `weights`.  NumPy arrays are typed by their dtype, None takes
the first type of the list, other objects by the first type whose buffer
checks they pass.
"""
import array
import ctypes

import numpy as np
import pytest

from support import exactly

pytestmark = [pytest.mark.sanitize, pytest.mark.binding]

INT_TYPES = [np.int32, np.uint32, np.int64, np.uint64]
WEIGHT_TYPES = INT_TYPES + [np.float32, np.float64]
C_NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
           np.float32: "float", np.float64: "double"}

NO_SIGNATURE = "No matching signature found"
AMBIGUOUS = "Function call with ambiguous argument types"


def labels(dtype):
    return np.array([0, 2, 2, 3, 0, 2], dtype=dtype)


EXPECTED = [2, 0, 3, 1]


@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64, np.intc, np.uintc, np.longlong,
                                   np.ulonglong, np.intp, np.uintp],
                         ids=["int32", "uint32", "int64", "uint64", "intc", "uintc", "longlong", "ulonglong",
                              "intp", "uintp"])
def test_each_integer_dtype_selects_its_variant(parops, dtype):
    counts = np.full(4, 9, dtype=np.uint32)
    parops.bin_count(labels(dtype), counts, 1)
    assert counts.tolist() == EXPECTED


def test_unsigned_variants_read_labels_as_unsigned(parops):
    # the top bit set: a signed reading would call the label negative
    for dtype, value in ((np.uint32, 2**32 - 1), (np.uint64, 2**64 - 1)):
        with pytest.raises(ValueError, match=str(value)):
            parops.bin_count(np.array([value], dtype=dtype), np.zeros(4, dtype=np.uint32), 1)


@pytest.mark.parametrize("arr", [
    pytest.param(array.array("i", [0, 2, 2, 3, 0, 2]), id="array-i"),
    pytest.param(array.array("I", [0, 2, 2, 3, 0, 2]), id="array-I"),
    pytest.param(array.array("l", [0, 2, 2, 3, 0, 2]), id="array-l"),
    pytest.param(array.array("q", [0, 2, 2, 3, 0, 2]), id="array-q"),
    pytest.param(array.array("Q", [0, 2, 2, 3, 0, 2]), id="array-Q"),
    pytest.param(memoryview(labels(np.uint32)), id="memoryview-uint32"),
    pytest.param(memoryview(labels(np.int64)), id="memoryview-int64"),
    pytest.param((ctypes.c_int32 * 6)(0, 2, 2, 3, 0, 2), id="ctypes-int32"),
    pytest.param((ctypes.c_uint64 * 6)(0, 2, 2, 3, 0, 2), id="ctypes-uint64"),
    pytest.param(memoryview(labels(np.int32).tobytes()).cast("i"), id="cast-bytes"),
])
def test_other_buffer_exporters_are_typed_by_their_buffer(parops, arr):
    counts = np.zeros(4, dtype=np.uint32)
    parops.bin_count(arr, counts, 2)
    assert counts.tolist() == EXPECTED
    wcounts = np.zeros(4, dtype=np.float64)
    parops.weighted_bin_count(arr, memoryview(np.ones(6)), wcounts, 1)
    assert wcounts.tolist() == EXPECTED


@pytest.mark.parametrize("arr", [
    pytest.param(np.zeros(3, dtype=np.int16), id="int16"),
    pytest.param(np.zeros(3, dtype=np.uint8), id="uint8"),
    pytest.param(np.zeros(3, dtype=np.bool_), id="bool"),
    pytest.param(np.zeros(3, dtype=np.float32), id="float32"),
    pytest.param(np.zeros(3, dtype=np.float64), id="float64"),
    pytest.param(np.zeros((2, 3), dtype=np.int32), id="2d-int32"),
    pytest.param(np.zeros((2, 3), dtype=np.uint64), id="2d-uint64"),
    pytest.param(np.array(3, dtype=np.int32), id="0d-int32"),
    pytest.param([0, 1], id="list"),
    pytest.param((0, 1), id="tuple"),
    pytest.param(b"\x00\x01", id="bytes"),
    pytest.param(array.array("h", [0, 1]), id="array-h"),
    pytest.param(array.array("d", [0, 1]), id="array-d"),
    pytest.param(memoryview(np.zeros((2, 2), dtype=np.int32)), id="memoryview-2d"),
    # not a NumPy array, so typed by buffer: a strided view exports no
    # C-contiguous buffer and gets no type
    pytest.param(memoryview(np.zeros(8, dtype=np.int32))[::2], id="memoryview-strided"),
    pytest.param(7, id="int"),
])
def test_arguments_without_an_integer_vector_type_match_nothing(parops, arr):
    counts = np.zeros(4, dtype=np.uint32)
    with pytest.raises(TypeError, match=exactly(NO_SIGNATURE)):
        parops.bin_count(arr, counts, 1)


def test_a_strided_numpy_array_is_typed_by_its_dtype(parops):
    # the dtype decides the variant, then the export of a C-contiguous buffer
    # fails with NumPy's own error rather than "No matching signature found"
    with pytest.raises(ValueError) as info:
        parops.bin_count(np.arange(8, dtype=np.int64)[::2], np.zeros(8, dtype=np.uint32), 1)
    assert "contiguous" in str(info.value)


def test_selection_comes_before_binding(parops):
    # an untyped arr fails selection even when the call would also fail binding
    with pytest.raises(TypeError, match=exactly(NO_SIGNATURE)):
        parops.bin_count(np.zeros(2, dtype=np.int16), np.zeros(2, dtype=np.uint32), 1, 2)
    with pytest.raises(TypeError, match=exactly(NO_SIGNATURE)):
        parops.bin_count(np.zeros(2, dtype=np.int16), np.zeros(2, dtype=np.uint32), 1, bogus=2)


@pytest.mark.parametrize("arr, weights, message", [
    pytest.param(labels(np.int32), [1.0] * 6, AMBIGUOUS, id="int-arr-list-weights"),
    pytest.param(None, [1.0] * 6, AMBIGUOUS, id="None-arr-list-weights"),
    pytest.param(labels(np.int32), np.ones(6, dtype=np.float16), AMBIGUOUS, id="int-arr-half-weights"),
    pytest.param([0, 1], np.ones(6), AMBIGUOUS, id="list-arr-double-weights"),
    pytest.param(labels(np.int16), np.ones(6, dtype=np.int64), AMBIGUOUS, id="short-arr-long-long-weights"),
    # neither deciding argument has a type: no key matches
    pytest.param([0, 1], [1.0, 1.0], NO_SIGNATURE, id="list-arr-list-weights"),
    pytest.param(labels(np.int16), np.ones(6, dtype=np.float16), NO_SIGNATURE, id="short-arr-half-weights"),
])
def test_weighted_selection_with_untyped_arguments(parops, arr, weights, message):
    with pytest.raises(TypeError, match=exactly(message)):
        parops.weighted_bin_count(arr, weights, np.zeros(4), 1)


@pytest.mark.parametrize("wtype", WEIGHT_TYPES, ids=[np.dtype(t).name for t in WEIGHT_TYPES])
@pytest.mark.parametrize("atype", INT_TYPES, ids=[np.dtype(t).name for t in INT_TYPES])
def test_every_weighted_variant_is_reachable(parops, atype, wtype):
    weights = np.array([1, 2, 3, 4, 5, 6], dtype=wtype)
    counts = np.full(4, 9, dtype=wtype)
    parops.weighted_bin_count(labels(atype), weights, counts, 1)
    assert counts.tolist() == [1 + 5, 0, 2 + 3 + 6, 4]
    # the same variant chosen through keywords, in any order
    counts[:] = 9
    parops.weighted_bin_count(counts=counts, num_threads=2, weights=weights, arr=labels(atype))
    assert counts.tolist() == [1 + 5, 0, 2 + 3 + 6, 4]


# numpy dtype of counts -> how the message names the element type it found
FOUND_NAMES = {np.int32: "'int'", np.uint32: "'unsigned int'", np.int64: "'long'", np.uint64: "'unsigned long'",
               np.float32: "'float'", np.float64: "'double'"}


@pytest.mark.parametrize("wtype", WEIGHT_TYPES, ids=[np.dtype(t).name for t in WEIGHT_TYPES])
def test_counts_must_have_the_type_of_weights(parops, wtype):
    for other in WEIGHT_TYPES:
        if other is wtype:
            continue
        counts = np.full(4, 9, dtype=other)
        expected = f"Buffer dtype mismatch, expected '{C_NAMES[wtype]}' but got {FOUND_NAMES[other]}"
        with pytest.raises(ValueError, match=exactly(expected)):
            parops.weighted_bin_count(labels(np.int32), np.ones(6, dtype=wtype), counts, 1)
        assert counts.tolist() == [9] * 4


def test_None_takes_the_first_type_of_each_list(parops):
    # arr None -> "int": empty, counts cleared
    counts = np.full(3, 9, dtype=np.uint32)
    parops.bin_count(None, counts, 4)
    assert counts.tolist() == [0, 0, 0]
    # weights None -> "int", so counts must then be 'int'
    with pytest.raises(ValueError, match=exactly("Buffer dtype mismatch, expected 'int' but got 'double'")):
        parops.weighted_bin_count(np.zeros(0, dtype=np.uint64), None, np.zeros(3), 1)
    wcounts = np.full(3, 9, dtype=np.int32)
    parops.weighted_bin_count(np.zeros(0, dtype=np.uint64), None, wcounts, 1)
    assert wcounts.tolist() == [0, 0, 0]
    # arr None with double weights -> "int|double"
    dcounts = np.full(3, 9.0)
    parops.weighted_bin_count(None, np.zeros(0), dcounts, 1)
    assert dcounts.tolist() == [0.0, 0.0, 0.0]
