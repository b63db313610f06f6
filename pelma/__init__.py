"""Compiled parallel kernels, built once per x86-64 level.

Import the modules of the level the processor supports, for example::

    import importlib, pelma
    parops = importlib.import_module(f"pelma.{pelma.best_level()}.parops")
"""

LEVELS = ("x86_64_v4", "x86_64_v2")

# CPU flags (as /proc/cpuinfo names them) each level needs beyond the baseline.
_V2_FLAGS = {"cx16", "lahf_lm", "popcnt", "pni", "sse4_1", "sse4_2", "ssse3"}
_V3_FLAGS = _V2_FLAGS | {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}
_V4_FLAGS = _V3_FLAGS | {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"}


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def best_level(flags=None):
    """Name of the best level the running CPU supports ("x86_64_v4" or "x86_64_v2")."""
    flags = _cpu_flags() if flags is None else set(flags)
    return "x86_64_v4" if _V4_FLAGS <= flags else "x86_64_v2"


def supported_levels(flags=None):
    """The levels the running CPU supports, best first."""
    flags = _cpu_flags() if flags is None else set(flags)
    return [level for level in LEVELS if level == "x86_64_v2" or _V4_FLAGS <= flags]
