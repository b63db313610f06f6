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
    """The processor's flags, or None when /proc/cpuinfo cannot be read."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


_NEEDS = {"x86_64_v2": _V2_FLAGS, "x86_64_v4": _V4_FLAGS}


def _missing(level, flags):
    """The flags `level` needs that `flags` lacks (none when the flags are unknown:
    then only the baseline level is assumed)."""
    if flags is None:
        return set() if level == "x86_64_v2" else {"(unknown processor flags)"}
    return _NEEDS[level] - set(flags)


def _below_baseline(missing):
    return RuntimeError(
        "this processor does not support x86-64-v2 (missing: " + ", ".join(sorted(missing)) + "); "
        "pelma's compiled modules need at least x86-64-v2 and would stop with an illegal instruction")


def best_level(flags=None):
    """Name of the best level the running CPU supports ("x86_64_v4" or "x86_64_v2").

    Raises RuntimeError on a processor below x86-64-v2, which no build supports.
    """
    flags = _cpu_flags() if flags is None else set(flags)
    missing = _missing("x86_64_v2", flags)
    if missing:
        raise _below_baseline(missing)
    return "x86_64_v4" if not _missing("x86_64_v4", flags) else "x86_64_v2"


def supported_levels(flags=None):
    """The levels the running CPU supports, best first (empty below x86-64-v2)."""
    flags = _cpu_flags() if flags is None else set(flags)
    return [level for level in LEVELS if not _missing(level, flags)]


def _require(level):
    """Refuses to import the modules of `level` on a processor without its
    instructions, which would otherwise die with an illegal instruction."""
    missing = _missing(level, _cpu_flags())
    if missing:
        raise ImportError(f"pelma.{level} needs a processor with " + ", ".join(sorted(missing)) +
                          f"; use pelma.best_level() to pick the level this processor supports")
