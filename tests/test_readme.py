"""Every Python code block of README.md and docs/*.md runs as written: saved
as a script file and run by a fresh interpreter started outside the checkout
(as a user pastes it, not through `python -c`, whose code spawned worker
processes never import); where a print() line (at any indentation, run once)
ends with a comment, the comment is what that line prints (followed by ": "
and an explanation, if any).

Blocks that start a Dask cluster run twice in a row and leave nothing where
they run; and they are imported as Dask's spawned workers import the main
script, which must then do nothing: work outside the main guard runs again
in every worker, beside the script (a file written again while another
process reads it fails only in some runs; the import shows it every time).
They are not pinned to a processor, where they would be starved by whatever
else is pinned there."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parent.parent
DOCUMENTS = [CHECKOUT / "README.md", *sorted((CHECKOUT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
PRINT_WITH_RESULT = re.compile(r"^print\(.*\)\s+#\s*(.*?)\s*$")
DASK = re.compile(r"^\s*(from|import) (distributed|dask)\b", re.M)


def blocks(dask_only=False):
    return [p for p in _blocks() if not dask_only or DASK.search(p.values[0])]


def _blocks():
    for document in DOCUMENTS:
        text = document.read_text()
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 2
            yield pytest.param(match.group(1), id=f"{document.relative_to(CHECKOUT)}:{line}")


def _script(code, tmp_path):
    """The block saved as a script in a folder of its own, and an empty
    folder to run it in."""
    script = tmp_path / "script" / "example.py"
    script.parent.mkdir()
    script.write_text(code)
    folder = tmp_path / "run"
    folder.mkdir()
    return script, folder


def test_documents_have_python_examples():
    found = {p.id.split(":")[0] for p in blocks()}
    assert "README.md" in found and "docs/api.md" in found
    assert any(p.id.startswith("README.md") for p in blocks(dask_only=True))


@pytest.mark.parametrize("code", blocks())
def test_code_block_runs_as_written(code, tmp_path):
    script, folder = _script(code, tmp_path)
    dask = bool(DASK.search(code))
    for _ in range(2 if dask else 1):
        result = subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True, text=True,
                                timeout=300)
        assert result.returncode == 0, result.stderr
        statements = [line.strip() for line in code.splitlines() if line.strip().startswith("print(")]
        printed = result.stdout.splitlines()
        assert len(printed) == len(statements), result.stdout
        for statement, output in zip(statements, printed):
            expected = PRINT_WITH_RESULT.match(statement)
            if expected:
                comment, output = expected.group(1), output.strip()
                assert comment == output or comment.startswith(output + ": "), statement
    if dask:
        assert sorted(p.name for p in folder.iterdir()) == [], "a Dask example leaves files where it runs"


@pytest.mark.parametrize("code", blocks(dask_only=True))
def test_dask_block_does_nothing_when_a_worker_imports_it(code, tmp_path):
    """A spawned worker process runs the main script's file as the module
    `__mp_main__`: that prints nothing and writes nothing."""
    script, folder = _script(code, tmp_path)
    probe = f"import runpy; runpy.run_path({str(script)!r}, run_name='__mp_main__')"
    result = subprocess.run([sys.executable, "-c", probe], cwd=folder, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert sorted(p.name for p in folder.iterdir()) == []
