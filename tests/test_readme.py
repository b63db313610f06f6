"""Every Python code block of README.md and docs/*.md runs as written, each in a
fresh interpreter started outside the checkout; where a print() line
(at any indentation, run once) ends with a comment, the comment is what that line prints (followed by ": "
and an explanation, if any)."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parent.parent
DOCUMENTS = [CHECKOUT / "README.md", *sorted((CHECKOUT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
PRINT_WITH_RESULT = re.compile(r"^print\(.*\)\s+#\s*(.*?)\s*$")


def blocks():
    return list(_blocks())


def _blocks():
    for document in DOCUMENTS:
        text = document.read_text()
        for number, match in enumerate(BLOCK.finditer(text), 1):
            line = text.count("\n", 0, match.start()) + 2
            yield pytest.param(match.group(1), id=f"{document.relative_to(CHECKOUT)}:{line}")


def test_documents_have_python_examples():
    found = {p.id.split(":")[0] for p in blocks()}
    assert "README.md" in found and "docs/api.md" in found


@pytest.mark.parametrize("code", blocks())
def test_code_block_runs_as_written(code, tmp_path):
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    statements = [line.strip() for line in code.splitlines() if line.strip().startswith("print(")]
    printed = result.stdout.splitlines()
    assert len(printed) == len(statements), result.stdout
    for statement, output in zip(statements, printed):
        expected = PRINT_WITH_RESULT.match(statement)
        if expected:
            comment, output = expected.group(1), output.strip()
            assert comment == output or comment.startswith(output + ": "), statement
