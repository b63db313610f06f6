"""Datatypes: which stored elements are NumPy's elements byte for byte (the
plan reads those itself), which h5py must convert, and which are stored in
sizes the library's in-memory size does not tell."""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from .common import _h5py

# Standard IEEE layouts: (sign position, exponent position, exponent size,
# mantissa position, mantissa size) and the exponent bias, by size in bytes.
_IEEE = {2: ((15, 10, 5, 0, 10), 15), 4: ((31, 23, 8, 0, 23), 127), 8: ((63, 52, 11, 0, 52), 1023)}


def _byte_order_matches(tid: Any, dt: np.dtype[Any]) -> bool:
    """True when the stored byte order is plain little- or big-endian and is
    the one of dt (single bytes have none)."""
    h5t = _h5py().h5t
    if dt.itemsize == 1:
        return True
    order = tid.get_order()
    little = dt.byteorder == "<" or (dt.byteorder == "=" and np.little_endian)
    return order in (h5t.ORDER_LE, h5t.ORDER_BE) and little == (order == h5t.ORDER_LE)


def _full_precision(tid: Any, dt: np.dtype[Any]) -> bool:
    return tid.get_precision() == 8 * dt.itemsize and tid.get_offset() == 0 and _byte_order_matches(tid, dt)


def _stored_as(tid: Any, dt: np.dtype[Any]) -> bool:
    """True when the stored bytes of one element, copied as they are, are one
    element of dt as h5py gives it: integers and enumerations using every
    bit, IEEE floats (and complex pairs of them), and fixed-length strings
    that are null-padded or null-terminated (the latter tidied after the read,
    as the library converts them).  Anything else (a 24-bit integer in four
    bytes, space-padded strings, other float layouts) h5py converts."""
    h5t = _h5py().h5t
    if tid.get_size() != dt.itemsize or dt.fields is not None or dt.subdtype is not None:
        return False
    if isinstance(tid, h5t.TypeEnumID):
        tid = tid.get_super()
    if dt.kind in "biu":
        return isinstance(tid, h5t.TypeIntegerID) and _full_precision(tid, dt)
    if dt.kind == "f":
        ieee = _IEEE.get(dt.itemsize)
        return (isinstance(tid, h5t.TypeFloatID) and ieee is not None and _full_precision(tid, dt)
                and tid.get_fields() == ieee[0] and tid.get_ebias() == ieee[1] and tid.get_norm() == h5t.NORM_IMPLIED
                and tid.get_inpad() == h5t.PAD_ZERO)
    if dt.kind == "c":
        half = np.dtype(f"{dt.byteorder}f{dt.itemsize // 2}")
        return (isinstance(tid, h5t.TypeCompoundID) and tid.get_nmembers() == 2
                and [tid.get_member_offset(i) for i in range(2)] == [0, half.itemsize]
                and all(_stored_as(tid.get_member_type(i), half) for i in range(2)))
    if dt.kind == "S":
        return (isinstance(tid, h5t.TypeStringID) and not tid.is_variable_str()
                and tid.get_strpad() in (h5t.STR_NULLPAD, h5t.STR_NULLTERM))
    return False


def _null_terminated(tid: Any) -> bool:
    h5t = _h5py().h5t
    return isinstance(tid, h5t.TypeStringID) and tid.get_strpad() == h5t.STR_NULLTERM


def _clear_after_nul(array: npt.NDArray[Any]) -> None:
    """Null-terminated strings as h5py gives them: every byte after a
    string's first NUL is zero."""
    if array.size == 0 or array.dtype.itemsize == 0:
        return
    rows = array.reshape(-1).view(np.uint8).reshape(-1, array.dtype.itemsize)
    rows[np.logical_or.accumulate(rows == 0, axis=1)] = 0


def _stored_size_unknown(tid: Any) -> bool:
    """True when an element's stored size may differ from the size the
    library reports for the datatype (its in-memory size): variable-length
    sequences and strings, and references, anywhere in the type."""
    h5t = _h5py().h5t
    if isinstance(tid, h5t.TypeVlenID) or (isinstance(tid, h5t.TypeStringID) and tid.is_variable_str()):
        return True
    return bool(tid.detect_class(h5t.VLEN) or tid.detect_class(h5t.REFERENCE))


def _is_vlen_string(ds: Any, tid: Any = None) -> bool:
    """Whether `ds` stores variable-length strings (`tid`: its stored
    datatype, when already asked for)."""
    h5py = _h5py()
    info = h5py.check_string_dtype(ds.dtype)
    if info is None or info.length is not None:
        return False
    tid = ds.id.get_type() if tid is None else tid
    return isinstance(tid, h5py.h5t.TypeStringID) and tid.is_variable_str()
