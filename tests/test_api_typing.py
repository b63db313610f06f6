"""Type stubs, docstrings and help() of everything a user can call."""

import importlib
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

import pelma

CHECKOUT = Path(__file__).resolve().parent.parent
EXAMPLE = CHECKOUT / "examples" / "typed_usage.py"
MODULES = ("parops", "leiden", "hdf5")
API = ("bincount", "leiden", "default_threads", "level", "set_level", "best_level", "supported_levels",
       "concatenate", "take", "greater_equal", "has_zero_column", "row_nnz", "rows_with_nnz_at_least",
       "rows_with_sum_at_least", "vstack", "hstack", "subset_csr", "read_datasets", "read_csr", "read_h5ad")


WRONG = """
import numpy as np
import pelma
from pelma.x86_64_v2 import leiden, parops

counts, floats = np.empty(3, np.uint32), np.empty(3, np.float64)
parops.bin_count(floats, counts, 1)
leiden.leiden_multiresolution(None)
pelma.bincount([0, 1], num_threads="all")
text: str = pelma.level()
number: int = pelma.level()
"""


# mypy's cache lives with the build, so a second run of the suite checks
# only what changed.
MYPY_CACHE = CHECKOUT / "build" / "mypy-cache"


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy --strict over the typed example and a file of wrong calls, in one run
    (half a minute with an empty cache): {file name: [error lines]}."""
    pytest.importorskip("mypy")
    where = tmp_path_factory.mktemp("mypy")
    (where / "wrong.py").write_text(WRONG)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(MYPY_CACHE / "usage"), str(EXAMPLE),
         "wrong.py"],
        cwd=where, capture_output=True, text=True,
    )
    errors = {}
    for line in result.stdout.splitlines():
        if ": error:" in line:
            errors.setdefault(Path(line.split(":")[0]).name, []).append(line)
    return errors, result.stdout + result.stderr


def test_typed_example_passes_mypy_strict_and_runs(mypy_report, tmp_path):
    errors, output = mypy_report
    assert EXAMPLE.name not in errors, output
    run = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "[0, 0, 0, 1, 1, 1]" in run.stdout


def test_mypy_sees_the_stubs(mypy_report):
    # Wrong calls must be reported: the stubs and the package's annotations are read, not taken as Any.
    errors, output = mypy_report
    assert sorted({int(line.split(":")[1]) for line in errors.get("wrong.py", [])}) == [7, 8, 9, 11], output


def test_the_package_passes_mypy_strict():
    """The package's own sources, annotations and stubs, as the checkout holds them."""
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(MYPY_CACHE / "package"), "pelma"],
        cwd=CHECKOUT, capture_output=True, text=True,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("level_name", ["x86_64_v2", "x86_64_v4"])
def test_every_level_installs_the_one_stub_of_each_module(level_name):
    installed = Path(pelma.__file__).parent / level_name
    for module in MODULES:
        assert (installed / f"{module}.pyi").read_text() == (CHECKOUT / "src" / module / f"{module}.pyi").read_text()


def stub_functions(module):
    import ast

    tree = ast.parse((CHECKOUT / "src" / module / f"{module}.pyi").read_text())
    return {node.name: [a.arg for a in node.args.args] for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.binding
@pytest.mark.parametrize("name", MODULES)
def test_stubs_match_the_compiled_functions(level, name):
    try:
        module = importlib.import_module(f"pelma.{level}.{name}")
    except ModuleNotFoundError:
        pytest.skip(f"pelma.{level}.{name} is not built")
    compiled = {n: f for n, f in vars(module).items() if callable(f) and type(f).__name__ == "builtin_function_or_method"
                and f.__module__ == module.__name__}
    stubs = stub_functions(name)
    assert set(compiled) <= set(stubs), "functions without a stub"
    for function_name, function in compiled.items():
        parameters = list(inspect.signature(function).parameters)
        assert parameters == stubs[function_name], function_name


@pytest.mark.parametrize("name", API)
def test_help_of_the_user_functions(name):
    function = getattr(pelma, name)
    doc = inspect.getdoc(function)
    assert doc and len(doc.split()) >= 10, name
    text = pydoc_text(function)
    assert f"{name}(" in text and doc.splitlines()[0] in text


@pytest.mark.binding
@pytest.mark.parametrize("name", MODULES)
def test_help_of_the_compiled_functions(level, name):
    try:
        module = importlib.import_module(f"pelma.{level}.{name}")
    except ModuleNotFoundError:
        pytest.skip(f"pelma.{level}.{name} is not built")
    for function_name in stub_functions(name):
        function = getattr(module, function_name, None)
        if function is None:
            continue
        signature = inspect.signature(function)  # from the compiled text signature
        assert list(signature.parameters) == stub_functions(name)[function_name]
        doc = inspect.getdoc(function)
        assert doc, function_name  # one sentence at least: what is read and written
        assert f"{function_name}(" in pydoc_text(function)


def pydoc_text(obj):
    import pydoc

    return pydoc.plain(pydoc.render_doc(obj))
