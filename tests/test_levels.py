"""Processor levels: the best and supported levels read from the processor's
flags, the refusal below the baseline, and a level package that refuses a
processor without its instructions."""
import pytest

import pelma

pytestmark = pytest.mark.sanitize

V2 = {"cx16", "lahf_lm", "popcnt", "pni", "sse4_1", "sse4_2", "ssse3"}
V4 = V2 | {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave",
           "avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}


@pytest.mark.parametrize("flags, best, supported", [
    (V4, "x86_64_v4", ["x86_64_v4", "x86_64_v2"]),
    (V4 - {"avx512vl"}, "x86_64_v2", ["x86_64_v2"]),
    (V2, "x86_64_v2", ["x86_64_v2"]),
    (V2 | {"fpu", "sse", "sse2"}, "x86_64_v2", ["x86_64_v2"]),
])
def test_levels_from_flags(flags, best, supported):
    assert pelma.best_level(flags) == best
    assert pelma.supported_levels(flags) == supported


@pytest.mark.parametrize("missing", [{"popcnt"}, {"sse4_2", "ssse3"}, V2])
def test_below_the_baseline_best_level_raises(missing):
    flags = (V2 - missing) | {"fpu", "sse", "sse2"}
    with pytest.raises(RuntimeError) as error:
        pelma.best_level(flags)
    assert str(error.value) == (
        "this processor does not support x86-64-v2 (missing: " + ", ".join(sorted(missing)) + "); "
        "pelma's compiled modules need at least x86-64-v2 and would stop with an illegal instruction")
    assert pelma.supported_levels(flags) == []


@pytest.mark.parametrize("level, flags, expected", [
    ("x86_64_v4", V4 - {"avx512bw"}, "ImportError pelma.x86_64_v4 needs a processor with avx512bw; use "
                                     "pelma.best_level() to pick the level this processor supports"),
    ("x86_64_v2", V2 - {"popcnt"}, "ImportError pelma.x86_64_v2 needs a processor with popcnt; use "
                                   "pelma.best_level() to pick the level this processor supports"),
    ("x86_64_v2", V2, "imported"),
])
def test_a_level_package_refuses_a_processor_without_its_instructions(run_child, level, flags, expected):
    proc = run_child("level_import.py", level, *sorted(flags), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected
