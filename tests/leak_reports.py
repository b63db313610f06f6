"""Reads LeakSanitizer reports (files named report.<pid>) and prints the leaks
that belong to pelma: those whose allocation stack reaches a frame of a pelma
module without passing through Python code or the import machinery on the
way (an allocation made by Python code that pelma called, such as a module
imported during initialisation, belongs to the interpreter, which does not
free everything at exit).  Allocations of module initialisation (once per
process: the interned names of the module's dictionary entries, which
CPython never frees) are counted apart.  Exit status 1 when a leak is
pelma's.

    python tests/leak_reports.py build/sanitizer-logs
"""
import re
import sys
from pathlib import Path

OURS = re.compile(r"/pelma/x86_64_v\d/\w+\.cpython|/src/(frame|parops|leiden|hdf5)/")
PYTHON_CODE = ("_PyEval_EvalFrameDefault", "PyImport_", "PyModule_ExecDef", "_PyEval_Vector")


def leaks(text):
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
        if block.startswith(("Direct leak", "Indirect leak")):
            yield block.split("\n\n")[0]


def owner(block):
    """"pelma", "initialisation" (pelma's, once per process) or "interpreter"."""
    frames = [line.strip() for line in block.splitlines()[1:] if line.strip().startswith("#")]
    for i, frame in enumerate(frames):
        if OURS.search(frame):
            if any(marker in f for f in frames[1:i] for marker in PYTHON_CODE):
                return "interpreter"
            return "initialisation" if any("PyModule_ExecDef" in f for f in frames[i:]) else "pelma"
    return "interpreter"


def main(directory):
    reports = sorted(Path(directory).glob("report*"))
    counts = {"pelma": 0, "initialisation": 0, "interpreter": 0}
    for report in reports:
        for block in leaks(report.read_text(errors="replace")):
            who = owner(block)
            counts[who] += 1
            if who == "pelma":
                print(f"--- {report.name}\n{block}\n")
    print(f"leak reports: {len(reports)} files; leaks from pelma's calls: {counts['pelma']}, from its "
          f"initialisation: {counts['initialisation']}, from the interpreter: {counts['interpreter']}")
    return 1 if counts["pelma"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/sanitizer-logs"))
