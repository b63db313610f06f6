"""Repeated calls keep the process flat: Python objects, open descriptors and
resident memory do not grow with the number of calls, on the success path and
on every error path."""
import gc
import sys

import pytest

import call_table
from support import SANITIZED, open_descriptors, resident_bytes

pytestmark = pytest.mark.teams

WARM_UP = 200
REPEATS = 1000


@pytest.fixture(scope="module", params=["x86_64_v2", "x86_64_v4"])
def table(request):
    import pelma
    if request.param not in pelma.supported_levels():
        pytest.skip(f"CPU does not support {request.param}")
    return call_table.calls(request.param)


@pytest.mark.parametrize("row", range(len(call_table.calls("x86_64_v2"))),
                         ids=[r[0] for r in call_table.calls("x86_64_v2")])
def test_repeated_calls_leak_nothing(table, row):
    name, call, error = table[row]
    call_table.repeat(call, error, WARM_UP)
    gc.collect()
    blocks, descriptors, resident = sys.getallocatedblocks(), open_descriptors(), resident_bytes()
    call_table.repeat(call, error, REPEATS)
    gc.collect()
    grown = (sys.getallocatedblocks() - blocks, open_descriptors() - descriptors, resident_bytes() - resident)
    assert grown[1] == 0, (name, grown)
    if SANITIZED:
        return  # every allocation goes through the sanitizer's quarantine: its leak check covers memory
    # One leaked object per call would add REPEATS blocks; one leaked scratch
    # block of even 4 KiB per call would add 4 MB.
    for _ in range(2):
        if grown[0] < REPEATS // 10:
            break
        # A process calling the hdf5 readers grows by about 100 to 300 small
        # blocks over their first few thousand calls, in steps shared by all
        # of them, then stays flat (where they go is not known); a leak
        # grows as much in every batch of REPEATS calls.
        blocks = sys.getallocatedblocks()
        call_table.repeat(call, error, REPEATS)
        gc.collect()
        grown = (sys.getallocatedblocks() - blocks, *grown[1:])
    assert grown[0] < REPEATS // 10 and grown[2] < 4 << 20, (name, grown)
