"""Runs every benchmark and writes their tables into benchmarks/RESULTS.md.

    ./dev bench                 # every benchmark; rewrites the measured section of RESULTS.md
    ./dev bench --only sweep    # the benchmarks whose script name contains the text; prints only
    ./dev bench --list          # what would run, with its arguments
    ./dev bench --leiden ...    # any other arguments go to run.py alone (one benchmark, printed)

Every script ``benchmarks/bench_*.py`` (and the kernel benchmark ``run.py``)
runs in its own process, with the arguments listed in SCRIPTS (none for a
script not listed there), its progress shown as it runs.  Its standard output
(the Markdown tables) goes into RESULTS.md between the two marker comments
below, under a header naming the machine, the libraries and the date; text
outside the markers (the notes written by hand) is kept as it is.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.metadata
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "RESULTS.md"
BEGIN = "<!-- ./dev bench: measured tables begin (generated, do not edit by hand) -->"
END = "<!-- ./dev bench: measured tables end -->"

# Script, title and arguments of the benchmarks whose defaults are too long for
# one command (a script not listed runs without arguments, after these).
SCRIPTS = [
    ("run.py", "Counting kernels beside numpy", ["--n", "1e8", "--threads", "1", "2"]),
    ("bench_sweep.py", "Leiden at 8 resolutions on a 200,000-cell kNN graph",
     ["--cells", "200000", "--threads", "1", "2"]),
    ("bench_leiden.py", "Leiden at one resolution beside igraph (fresh process per run, one thread)",
     ["--sizes", "100000", "--tools", "pelma", "igraph2"]),
    ("bench_hdf5.py", "Parallel HDF5 reads beside h5py", ["--threads", "2"]),
    ("bench_decompress.py", "Compressed HDF5 reads beside h5py", ["--threads", "2"]),
    ("bench_quality.py", "Repeated passes beside igraph on a 200,000-cell planted partition",
     ["planted", "--tools", "pelma2", "pelma-1", "igraph2", "igraph-1"]),
    ("bench_quality.py", "Repeated passes beside igraph and networkit on a 200,000-cell kNN graph",
     ["knn", "--sizes", "200000", "--tools", "pelma2", "pelma-1", "igraph2", "nk1", "nk2", "api1", "compiled1",
      "api1-f64"]),
    ("bench_neighbors.py", "Neighbour graphs beside scanpy.pp.neighbors", []),
]


def scripts() -> list[tuple[str, str, list[str]]]:
    listed = {name for name, _, _ in SCRIPTS}
    extra = sorted(p.name for p in HERE.glob("bench_*.py") if p.name not in listed)
    return [*SCRIPTS, *[(name, name.removesuffix(".py").removeprefix("bench_"), []) for name in extra]]


def version(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def machine() -> list[str]:
    cpu = "unknown CPU"
    memory = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
        with open("/proc/meminfo") as f:
            kib = int(next(line.split()[1] for line in f if line.startswith("MemTotal")))
        memory = f"{kib / 2**20:.0f} GiB"
    except (OSError, StopIteration):
        pass
    import pelma

    libraries = ", ".join(f"{name} {version(name)}" for name in ("numpy", "scipy", "igraph", "leidenalg", "h5py",
                                                                  "anndata"))
    return [
        f"- Machine: {cpu}, {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), {memory} memory, "
        f"{platform.system()} {platform.release()}",
        f"- pelma {pelma.__version__}, level `{pelma.best_level()}`; CPython {platform.python_version()}; {libraries}",
    ]


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"{one:.2f} (1 min), {five:.2f} (5 min)"


def run(script: str, arguments: list[str]) -> tuple[str, float, int]:
    """Runs a benchmark, echoing its output as it comes; returns (stdout, seconds, exit status)."""
    command = [sys.executable, str(HERE / script), *arguments]
    print(f"==> {' '.join(['python', f'benchmarks/{script}', *arguments])}", flush=True)
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, cwd=HERE.parent)
    lines = []
    assert process.stdout is not None
    for line in process.stdout:
        print(f"    {line}", end="", flush=True)
        lines.append(line)
    status = process.wait()
    return "".join(lines), time.perf_counter() - started, status


def section(results: list[tuple[str, str, list[str], str, float, int]], started: str, loads: tuple[str, str]) -> str:
    out = [
        BEGIN,
        "## Measured by `./dev bench`",
        "",
        f"Generated {started} UTC by `./dev bench` (benchmarks/all.py); each table below is the output of the",
        "command above it, run in its own process on this machine.",
        "",
        *machine(),
        f"- Load average at the start: {loads[0]}; at the end: {loads[1]} (other work on the machine slows",
        "  every figure; ratios measured in one run are the more reliable figures).",
        "",
    ]
    for script, title, arguments, output, seconds, status in results:
        out.append(f"### {title}")
        out.append("")
        out.append(f"`python benchmarks/{script} {' '.join(arguments)}`".replace(" `", "`"))
        out.append(f"({seconds:.0f} s{'' if status == 0 else f', FAILED with exit status {status}'})")
        out.append("")
        body = [line.rstrip() for line in output.splitlines() if not line.startswith("[")]
        while body and not body[0]:
            body.pop(0)
        out.extend(body)
        out.append("")
    out.append(END)
    return "\n".join(out) + "\n"


def write(text: str) -> None:
    current = RESULTS.read_text() if RESULTS.exists() else "# Measured results\n"
    if BEGIN in current and END in current:
        head, rest = current.split(BEGIN, 1)
        tail = rest.split(END, 1)[1].lstrip("\n")
        updated = head + text + ("\n" + tail if tail else "")
    else:
        updated = current.rstrip("\n") + "\n\n" + text
    RESULTS.write_text(updated)


def main() -> None:
    if sys.argv[1:] and sys.argv[1] not in ("--only", "--list", "-h", "--help"):
        # Any other arguments are run.py's own (./dev bench --leiden ..., --hdf5 ..., --n 1e6): one
        # benchmark, printed, RESULTS.md left alone.
        os.execv(sys.executable, [sys.executable, str(HERE / "run.py"), *sys.argv[1:]])
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", help="run only the scripts whose name contains this text, and write nothing")
    parser.add_argument("--list", action="store_true", help="list the benchmarks and their arguments")
    args = parser.parse_args()

    chosen = [entry for entry in scripts() if args.only is None or args.only in entry[0]]
    if args.list:
        for script, title, arguments in chosen:
            print(f"python benchmarks/{script} {' '.join(arguments)}    # {title}")
        return
    started = datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M")
    load_start = load()
    results = []
    for script, title, arguments in chosen:
        output, seconds, status = run(script, arguments)
        results.append((script, title, arguments, output, seconds, status))
    text = section(results, started, (load_start, load()))
    if args.only is None:
        write(text)
        print(f"==> wrote {RESULTS}")
    else:
        print(text)
    if any(status for *_, status in results):
        sys.exit(1)


if __name__ == "__main__":
    main()
