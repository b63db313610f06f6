"""File fuzzing, the short seeded run: the hdf5 reader core reads real h5py
files and their plans damaged by a seeded generator, built with
AddressSanitizer and UndefinedBehaviorSanitizer: variable-length strings
through the global heap (byte flips, zeroed and saturated runs, truncations,
swapped and extreme fields in the reference tables and heap collections) and
fixed-size plans of large datasets and chunks (destinations moved, repeated,
grown, inside a buffer the target owns).  Each input must end in a result or
a reported failure; a crash, a sanitizer report, a malformed result, an
overlap refusal that disagrees with a byte count or a destination without
its file bytes fails the run.  The coverage-guided run of a million
executions is `./dev fuzz` (fuzz/run.py).  Last, a short seeded run of
fuzz/mutate.py: real h5py and anndata files with damaged chunk records and
metadata, read by h5py and by pelma.h5read in child processes.

PELMA_FUZZ_MUTATIONS sets the number of damaged files (default 10,000)."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import CHECKOUT

FUZZ = CHECKOUT / "fuzz"
OUT = CHECKOUT / "build" / "fuzz"
MUTATIONS = int(os.environ.get("PELMA_FUZZ_MUTATIONS", "10000"))

pytestmark = pytest.mark.skipif(shutil.which("g++") is None, reason="g++ is needed to build the fuzz target")


@pytest.fixture(scope="module")
def runner():
    sys.path.insert(0, str(FUZZ))
    try:
        import run as fuzz_run
    finally:
        sys.path.remove(str(FUZZ))
    sources = [FUZZ / "hdf5_strings_fuzzer.cpp", FUZZ / "replay_main.cpp"]
    binary = OUT / "replay"
    newest = max(p.stat().st_mtime for p in sources + list((CHECKOUT / "src" / "hdf5").glob("*.hpp")))
    if not binary.exists() or binary.stat().st_mtime < newest:
        OUT.mkdir(parents=True, exist_ok=True)
        fuzz_run.build("g++", ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"], sources, binary)
    seeds = fuzz_run.write_seeds(OUT / "seeds")

    def run(*args):
        return subprocess.run([str(binary), *map(str, args)], capture_output=True, text=True,
                              env=fuzz_run.sanitizer_env(), timeout=1800)

    return run, seeds


def assert_clean(proc):
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert "runtime error" not in proc.stderr and "Sanitizer" not in proc.stderr, proc.stderr[-4000:]


def test_seeds_read_cleanly(runner):
    run, seeds = runner
    assert_clean(run(*seeds))


def test_damaged_files_end_in_a_result_or_a_reported_failure(runner):
    run, seeds = runner
    proc = run("--seed", 1, "--mutations", MUTATIONS, *seeds)
    assert_clean(proc)
    assert f"{MUTATIONS} damaged copies" in proc.stdout


@pytest.mark.parametrize("name", sorted(p.name for p in (FUZZ / "crashes").glob("*.bin")))
def test_inputs_that_once_failed(runner, name):
    """Inputs the fuzzers stopped on, kept so the fault stays fixed."""
    run, _ = runner
    assert_clean(run(FUZZ / "crashes" / name))


def test_mutated_files_read_as_h5py_reads_them():
    """50 variants: no crash, no hang, no read into unmapped memory, and no
    dataset h5py reads for which pelma returns other bytes (1 and 2 threads)."""
    proc = subprocess.run([sys.executable, str(FUZZ / "mutate.py"), "--variants", "50", "--seed", "1",
                           "--keep", str(OUT / "mutate")], capture_output=True, text=True, timeout=600)
    assert "variants: 50" in proc.stdout, proc.stderr[-4000:]
    assert proc.returncode == 0, proc.stdout[-4000:]
