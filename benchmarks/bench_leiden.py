"""Leiden clustering benchmark: pelma vs igraph vs leidenalg on kNN graphs.

Every (tool, size, repeat) runs in a fresh subprocess that imports its tool,
loads the cached graph (see knn_graph.py), records the baseline peak RSS
(VmHWM, i.e. the process's own ru_maxrss, after imports and graph loading),
runs the clustering under a wall clock and then reads the peak RSS again.  Two figures are reported: the
process peak, and the increment of the run's peak over that baseline.
Modularity is recomputed for every tool by one numpy function
(knn_graph.modularity, resolution 1) after the peak has been read.

Tools:
  pelma      pelma.<best_level()>.leiden.leiden, resolution 1.0, min_cluster_size 1
             (run with OMP_NUM_THREADS=1; skipped with a note if not importable)
  igraph2    igraph Graph.community_leiden(objective_function="modularity",
             resolution=1.0, weights, n_iterations=2)
  igraph-1   the same with n_iterations=-1 (iterate until stable)
  leidenalg  leidenalg.find_partition(RBConfigurationVertexPartition,
             resolution_parameter=1.0, weights, seed), default n_iterations=2

For igraph and leidenalg the igraph.Graph construction is excluded from the
timed region; its duration and the resident memory it adds are reported
separately.  The graph object is alive during the run, so it is part of the
increment; the transient peak of the construction itself is not (the peak
high-water mark is reset through /proc/self/clear_refs just before the run,
where Linux allows it) but it is part of the process peak.

pelma variants (--variants, each BUILD:LEVEL[:FUSED[:emulated]]):
  BUILD     "new" (the installed pelma) or "base" (a pelma package found in
            --baseline-path, for example a copy of an earlier build)
  LEVEL     x86_64_v2, x86_64_v4 or "best"
  FUSED     default (chosen at import), hardware or software: the path of the
            gains' fused multiply-adds (leiden._set_fused_multiply_add)
  emulated  run the worker with GLIBC_TUNABLES=glibc.cpu.hwcaps=-FMA,-AVX2, so
            the C library's fma is its software emulation (as on a processor
            without the instruction)

Runs are alternated: for every size, seed and repeat, each tool and variant
runs once in turn, so a change in the machine's load hits all of them alike.

Usage:
  python benchmarks/bench_leiden.py --sizes 100000 1000000 \
      --tools pelma igraph2 igraph-1 leidenalg --repeat 1
  python benchmarks/bench_leiden.py --sizes 1000000 --tools pelma --seeds 0 1 2 3 4 --repeat 3 \
      --variants new:x86_64_v4 base:x86_64_v4 --baseline-path /tmp/base

Prints a Markdown table (time = median over repeats).
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
TOOLS = ("pelma", "igraph2", "igraph-1", "leidenalg")
RESULT_TAG = "@@RESULT@@ "


def _proc_status_mib(field: str) -> float | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return None


def peak_rss_mib() -> float:
    """Peak resident set size of this process in MiB.

    On Linux this is VmHWM, the high-water mark of this process's own address
    space.  ru_maxrss is not used there: after fork + exec it also carries the
    parent's resident size at the fork, which would inflate the baseline.
    """
    hwm = _proc_status_mib("VmHWM")
    if hwm is not None:
        return hwm
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # KiB on Linux


def current_rss_mib() -> float:
    rss = _proc_status_mib("VmRSS")
    return float("nan") if rss is None else rss


def reset_peak_rss() -> bool:
    """Reset the peak-RSS high-water mark (Linux >= 4.0) so VmHWM covers what follows."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def import_pelma_leiden():
    """Import pelma.<best_level()>.leiden; returns (module, level) or raises ImportError."""
    try:
        pelma = importlib.import_module("pelma")
    except ImportError:
        # Not installed: fall back to the repository checkout (in-place build).
        if str(REPO) not in sys.path:
            sys.path.append(str(REPO))
        pelma = importlib.import_module("pelma")
    best_level = getattr(pelma, "best_level", None)
    if best_level is None:
        raise ImportError("pelma.best_level() is not available")
    level = best_level()
    mod = importlib.import_module(f"pelma.{level}.leiden")
    if not hasattr(mod, "leiden"):
        raise ImportError(f"pelma.{level}.leiden has no function 'leiden'")
    return mod, level


def parse_variant(text: str) -> dict:
    """BUILD:LEVEL[:FUSED[:emulated]] -> dict."""
    parts = text.split(":")
    if len(parts) < 2 or parts[0] not in ("new", "base"):
        raise argparse.ArgumentTypeError(f"bad variant {text!r}: expected BUILD:LEVEL[:FUSED[:emulated]]")
    fused = parts[2] if len(parts) > 2 else "default"
    if fused not in ("default", "hardware", "software"):
        raise argparse.ArgumentTypeError(f"bad fused path {fused!r} in {text!r}")
    emulated = len(parts) > 3 and parts[3] == "emulated"
    return {"build": parts[0], "level": parts[1], "fused": fused, "emulated": emulated, "name": text}


def worker(tool: str, n: int, seed: int, verbose: bool, variant: str | None = None) -> dict:
    """Run one clustering in this (fresh) process and return the measurements."""
    # One piece: one branch per tool, each building its own graph object and timing its own call; they share
    # only the measurement code at the end.
    import numpy as np

    sys.path.insert(0, str(HERE))
    import knn_graph

    info: dict = {"tool": tool, "n": n, "seed": seed}
    if tool == "pelma":
        try:
            mod, level = import_pelma_leiden()
            if variant:
                v = parse_variant(variant)
                if v["level"] != "best":
                    level = v["level"]
                    mod = importlib.import_module(f"pelma.{level}.leiden")
                if v["fused"] != "default":
                    mod._set_fused_multiply_add(v["fused"])
                info["variant"] = variant
        except Exception as exc:  # noqa: BLE001 - any import problem means skip
            return {**info, "skipped": f"pelma leiden not importable: {type(exc).__name__}: {exc}"}
        fused = mod._set_fused_multiply_add("software") if hasattr(mod, "_set_fused_multiply_add") else "n/a"
        if fused != "n/a":
            mod._set_fused_multiply_add(fused)
        info["note"] = f"pelma.{level}.leiden ({fused} fma) from {Path(mod.__file__).parent.parent.parent}"
    else:
        import igraph as ig
        if tool == "leidenalg":
            import leidenalg
            info["note"] = f"leidenalg {leidenalg.version}, igraph {ig.__version__}"
        else:
            info["note"] = f"igraph {ig.__version__}"

    g = knn_graph.load_graph(n, verbose=verbose)
    data, indices, indptr = g["data"], g["indices"], g["indptr"]
    info["edges"] = g["n_edges"]
    base = peak_rss_mib()  # baseline: imports done, graph loaded
    pre_peak = base

    if tool == "pelma":
        # The arrays from np.load are private and writable; pelma may use them
        # as scratch space, so the graph is reloaded for the modularity below.
        nb = np.ascontiguousarray(g["neighbors"], dtype=np.uint32)
        labels = np.zeros(n, dtype=np.uint32)
        reset_peak_rss()
        c0, t0 = cpu_seconds(), time.perf_counter()
        out = mod.leiden(data, indices, indptr, nb, labels, 1.0, 1, seed, verbose)
        t1, c1 = time.perf_counter(), cpu_seconds()
        peak = peak_rss_mib()
        num, too_large, self_neighbors = out
        info["labels_digest"] = __import__("hashlib").sha256(labels.tobytes()).hexdigest()[:16]
        info["reported_clusters"] = int(num)
        info["too_large"] = repr(too_large)
        info["self_neighbors"] = repr(self_neighbors)
        del data, indices, indptr, nb, g
        g = knn_graph.load_graph(n, verbose=verbose)
        data, indices, indptr = g["data"], g["indices"], g["indptr"]
    else:
        # Build the igraph Graph (untimed): one entry per undirected edge.
        rss0 = current_rss_mib()
        tb = time.perf_counter()
        rows = np.repeat(np.arange(n, dtype=np.int32), np.diff(indptr))
        upper = rows < indices
        edges = np.column_stack([rows[upper], indices[upper]])
        weights = data[upper].astype(np.float64)
        del rows, upper
        graph = ig.Graph(n=n, edges=edges, directed=False)
        graph.es["weight"] = weights
        del edges, weights
        info["construct_seconds"] = time.perf_counter() - tb
        info["construct_mib"] = current_rss_mib() - rss0
        pre_peak = peak_rss_mib()
        # Measure the run's own peak, not the transient peak of the construction.
        reset_peak_rss()
        if tool == "leidenalg":
            c0, t0 = cpu_seconds(), time.perf_counter()
            part = leidenalg.find_partition(
                graph,
                leidenalg.RBConfigurationVertexPartition,
                weights="weight",
                resolution_parameter=1.0,
                seed=seed,
            )
            t1, c1 = time.perf_counter(), cpu_seconds()
            peak = peak_rss_mib()
            labels = np.asarray(part.membership, dtype=np.int64)
        else:
            import random

            random.seed(seed)  # python-igraph draws its random numbers from `random`
            iters = 2 if tool == "igraph2" else -1
            c0, t0 = cpu_seconds(), time.perf_counter()
            cl = graph.community_leiden(
                objective_function="modularity",
                resolution=1.0,
                weights="weight",
                n_iterations=iters,
            )
            t1, c1 = time.perf_counter(), cpu_seconds()
            peak = peak_rss_mib()
            labels = np.asarray(cl.membership, dtype=np.int64)
        del graph

    info["seconds"] = t1 - t0
    info["cpu_seconds"] = c1 - c0
    info["baseline_mib"] = base
    info["peak_mib"] = max(peak, pre_peak)
    info["delta_mib"] = peak - base
    info["clusters"] = int(np.unique(labels).size)
    info["modularity"] = knn_graph.modularity(data, indices, indptr, labels)
    return info


def run_one(tool: str, n: int, seed: int, verbose: bool, timeout: float, variant: dict | None = None,
            baseline_path: str | None = None) -> dict:
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = "1"  # every tool here runs on one thread
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", tool, "--n", str(n), "--seed", str(seed)]
    if variant:
        cmd += ["--variant", variant["name"]]
        if variant["build"] == "base":
            if not baseline_path:
                return {"tool": tool, "n": n, "error": "variant base needs --baseline-path"}
            env["PYTHONPATH"] = baseline_path
        if variant["emulated"]:
            env["GLIBC_TUNABLES"] = "glibc.cpu.hwcaps=-FMA,-AVX2"
    if verbose:
        cmd.append("--verbose")
    try:
        # Started outside the checkout, so that `import pelma` finds the installed
        # package (or the baseline), not the sources.
        proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, text=True, timeout=timeout, cwd=HERE)
    except subprocess.TimeoutExpired:
        return {"tool": tool, "n": n, "error": f"timed out after {timeout:.0f}s"}
    result = None
    for line in proc.stdout.splitlines():
        if line.startswith(RESULT_TAG):
            result = json.loads(line[len(RESULT_TAG):])
        elif verbose:
            print(line)
    if result is None:
        return {"tool": tool, "n": n, "error": f"worker exited with code {proc.returncode} and no result"}
    return result


def fmt_table(rows: list[dict]) -> str:
    head = (
        "| cells | edges | tool | seed | time (s) | CPU (s) | peak RSS (MiB) | Δ RSS (MiB) | "
        "clusters | modularity | igraph.Graph build (s / MiB) |"
    )
    sep = "|" + "---|" * 11
    out = [head, sep]
    for r in rows:
        if "seconds" not in r:
            continue
        cons = "–"
        if r.get("construct_seconds") is not None:
            cons = f"{r['construct_seconds']:.1f} / {r['construct_mib']:.0f}"
        clusters = str(r["clusters"])
        if r.get("clusters_range"):
            clusters = r["clusters_range"]
        q = f"{r['modularity']:.4f}"
        if r.get("modularity_range"):
            q = r["modularity_range"]
        tool = r["tool"] + (f" {r['variant']}" if r.get("variant") else "")
        out.append(
            f"| {r['n']:,} | {r['edges']:,} | {tool} | {r.get('seed', 0)} | {r['seconds']:.2f} | {r['cpu_seconds']:.2f} | "
            f"{r['peak_mib']:.0f} | {r['delta_mib']:.0f} | {clusters} | {q} | {cons} |"
        )
    return "\n".join(out)


def summarise(runs: list[dict]) -> dict:
    """Median time over repeats; peak memory is the largest seen; ranges if results vary."""
    ok = [r for r in runs if "seconds" in r]
    if not ok:
        return runs[0]
    s = dict(ok[0])
    s["seconds"] = statistics.median(r["seconds"] for r in ok)
    s["cpu_seconds"] = statistics.median(r["cpu_seconds"] for r in ok)
    s["peak_mib"] = max(r["peak_mib"] for r in ok)
    s["delta_mib"] = max(r["delta_mib"] for r in ok)
    if s.get("construct_seconds") is not None:
        s["construct_seconds"] = statistics.median(r["construct_seconds"] for r in ok)
    cl = sorted({r["clusters"] for r in ok})
    if len(cl) > 1:
        s["clusters_range"] = f"{cl[0]}–{cl[-1]}"
    qs = [r["modularity"] for r in ok]
    if max(qs) - min(qs) > 5e-5:
        s["modularity_range"] = f"{min(qs):.4f}–{max(qs):.4f}"
    s["repeats"] = len(ok)
    s["all_seconds"] = [round(r["seconds"], 3) for r in ok]
    labels = {r.get("labels_digest") for r in ok}
    if len(labels) > 1:
        s["labels_digest"] = "differ between repeats"
    return s


def main() -> None:
    # One piece: argument parsing, the alternating runs and the table, in the order they are printed.
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--tools", nargs="+", default=list(TOOLS), choices=TOOLS)
    ap.add_argument("--repeat", type=int, default=1, help="runs per (tool, size); time is the median")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--seeds", type=int, nargs="+", help="several seeds (overrides --seed)")
    ap.add_argument("--variants", type=parse_variant, nargs="+",
                    help="pelma builds, levels and fused paths to run (BUILD:LEVEL[:FUSED[:emulated]])")
    ap.add_argument("--baseline-path", help="directory holding the pelma package of the 'base' build")
    ap.add_argument("--timeout", type=float, default=7200.0, help="seconds per run")
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--worker", choices=TOOLS, help=argparse.SUPPRESS)
    ap.add_argument("--variant", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        res = worker(args.worker, args.n, args.seed, args.verbose, args.variant)
        print(RESULT_TAG + json.dumps(res), flush=True)
        return

    sys.path.insert(0, str(HERE))
    import knn_graph

    # Build / cache graphs once, up front, in a separate process: the parent
    # stays small and holds no graph while the measured workers run.
    missing = [n for n in args.sizes if not knn_graph.cache_path(n).exists()]
    if missing:
        print(f"building kNN graph(s) for {missing} (cached afterwards) ...", flush=True)
        subprocess.run([sys.executable, str(HERE / "knn_graph.py"), "--sizes", *map(str, missing)], check=True)

    summaries, notes = [], []
    seeds = args.seeds or [args.seed]
    # One entry per tool and pelma variant; runs alternate between them.
    entries = []
    for tool in args.tools:
        for variant in (args.variants or [None]) if tool == "pelma" else [None]:
            entries.append((tool, variant))
    for n in args.sizes:
        for seed in seeds:
            runs = {i: [] for i in range(len(entries))}
            stopped = set()
            for rep in range(args.repeat):
                for i, (tool, variant) in enumerate(entries):
                    if i in stopped:
                        continue
                    r = run_one(tool, n, seed, args.verbose, args.timeout, variant, args.baseline_path)
                    runs[i].append(r)
                    if "skipped" in r or "error" in r:
                        stopped.add(i)
                        continue
                    extra = f", graph construction {r['construct_seconds']:.1f}s" if "construct_seconds" in r else ""
                    name = tool + (f" {variant['name']}" if variant else "")
                    print(
                        f"  n={n:,} seed={seed} {name} run {rep + 1}/{args.repeat}: {r['seconds']:.2f}s "
                        f"(cpu {r['cpu_seconds']:.2f}s), peak {r['peak_mib']:.0f} MiB "
                        f"(+{r['delta_mib']:.0f} over {r['baseline_mib']:.0f}), "
                        f"{r['clusters']} clusters, Q={r['modularity']:.4f}{extra}"
                        + (f", labels {r['labels_digest']}" if r.get("labels_digest") else ""),
                        flush=True,
                    )
            for i, (tool, variant) in enumerate(entries):
                s = summarise(runs[i])
                name = tool + (f" {variant['name']}" if variant else "")
                if "skipped" in s:
                    notes.append(f"- n={n:,} {name}: skipped ({s['skipped']})")
                elif "error" in s:
                    notes.append(f"- n={n:,} {name}: failed ({s['error']})")
                else:
                    if tool == "pelma" and s.get("reported_clusters") is not None and s["reported_clusters"] != s["clusters"]:
                        notes.append(
                            f"- n={n:,} {name}: returned num_final_communities={s['reported_clusters']}, "
                            f"labels hold {s['clusters']} distinct values"
                        )
                    if tool == "pelma":
                        notes.append(
                            f"- n={n:,} seed={seed} {name}: {s.get('note')}; too_large={s.get('too_large')}, "
                            f"self_neighbors={s.get('self_neighbors')}, labels {s.get('labels_digest')}, "
                            f"times {s['all_seconds']}"
                        )
                    summaries.append(s)

    print()
    print(fmt_table(summaries))
    print()
    print(
        f"Time: median of {args.repeat} run(s), each in a fresh process, one thread. "
        "Peak RSS: process peak (VmHWM); Δ RSS: the run's peak minus the peak after imports and graph "
        "loading (for igraph/leidenalg it includes the igraph.Graph, whose build is untimed). "
        "Modularity: weighted, resolution 1, computed by the same numpy function for all tools."
    )
    if notes:
        print()
        print("\n".join(notes))


if __name__ == "__main__":
    main()
