"""What the build guarantees before anything runs: configuring fails when a
module's source is missing, and the compile-time checks of parameter
declarations: a kernel that names a parameter its function does not declare,
or takes an argument as another element type, does not compile, and neither
does a declaration whose varying type has no array parameter to decide it.
The snippet also checks that three varying types give every combination of
their lists."""
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

from conftest import CHECKOUT

SNIPPET = Path(__file__).parent / "frame_snippets" / "typed_arguments.cpp"
FRAME = CHECKOUT / "src" / "frame"

needs_compiler = pytest.mark.skipif(shutil.which("g++") is None or not FRAME.is_dir(),
                                    reason="needs g++ and the frame sources")


@pytest.mark.sanitize
def test_configure_fails_when_a_module_source_is_missing(tmp_path):
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    source = tmp_path / "src"
    shutil.copy(CHECKOUT / "CMakeLists.txt", tmp_path / "CMakeLists.txt")
    shutil.copytree(CHECKOUT / "src", source)
    (source / "leiden" / "module.cpp").unlink()
    proc = subprocess.run([cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build"),
                           f"-DPython_EXECUTABLE={sys.executable}"], capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0
    assert "source src/leiden/module.cpp of module leiden is missing" in proc.stdout + proc.stderr


def compile_snippet(*defines):
    command = ["g++", "-std=c++20", "-fsyntax-only", "-fopenmp", *defines, f"-I{FRAME}",
               f"-I{sysconfig.get_paths()['include']}", f"-I{np.get_include()}", str(SNIPPET)]
    return subprocess.run(command, capture_output=True, text=True)


@needs_compiler
def test_well_formed_declaration_compiles():
    result = compile_snippet()
    assert result.returncode == 0, result.stderr


@needs_compiler
@pytest.mark.parametrize("define, diagnostic", [
    ("-DWRONG_NAME", "declares no parameter of this name"),
    ("-DWRONG_TYPE", "conversion from 'vec<const int>' to non-scalar type 'vec<const float>'"),
    ("-DNO_DECIDER", "every varying type needs an array parameter that carries it first"),
])
def test_misuse_does_not_compile(define, diagnostic):
    result = compile_snippet(define)
    assert result.returncode != 0
    assert diagnostic in result.stderr.replace("\u2018", "'").replace("\u2019", "'")
