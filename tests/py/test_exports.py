"""What the two artifacts export and link: the C library exports the kernel_*
functions of the public header and nothing else; the module file exports the
same functions and its entry point, and loads Arrow only from pyarrow."""
import importlib.machinery
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARY = ROOT / "build" / "libselvandrix_sql_kernel.so"
HEADER = ROOT / "include" / "selvandrix_sql_kernel.h"
# The build folder SELVANDRIX_KERNEL_MODULE_DIR names stands in for the installed module.
MODULE_DIR = os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR")


def module_file():
    """The module file in the package folder."""
    spec = importlib.machinery.PathFinder.find_spec("selvandrix_sql_kernel", [MODULE_DIR] if MODULE_DIR else None)
    if spec is None:
        pytest.fail("the module selvandrix_sql_kernel is not installed: run scripts/install.sh")
    return pathlib.Path(spec.origin).with_name("selvandrix_sql_kernel.abi3.so")


def dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def declared_functions():
    return set(re.findall(r"\bKERNEL_API\b[^;]*?\b(kernel_\w+)\s*\(", HEADER.read_text()))


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)


@pytest.mark.skipif(not LIBRARY.exists(), reason="build the project first (scripts/build.sh)")
def test_c_library_exports_only_kernel_functions():
    foreign = [s for s in dynamic_symbols(LIBRARY) if not s.startswith("kernel_")]
    assert foreign == []


@pytest.mark.skipif(not LIBRARY.exists(), reason="build the project first (scripts/build.sh)")
def test_c_library_exports_every_declared_function():
    declared = declared_functions()
    assert "kernel_get_last_error" in declared
    assert declared - set(dynamic_symbols(LIBRARY)) == set()


@pytest.mark.skipif(not LIBRARY.exists(), reason="build the project first (scripts/build.sh)")
def test_both_artifacts_export_exactly_the_75_functions_of_the_header():
    declared = declared_functions()
    assert len(declared) == 75
    assert sorted(dynamic_symbols(LIBRARY)) == sorted(declared)
    assert sorted(set(dynamic_symbols(module_file())) - {"PyInit_selvandrix_sql_kernel"}) == sorted(declared)


def test_module_file_exports_its_entry_point_and_the_declared_functions():
    exported = dynamic_symbols(module_file())
    assert sorted(exported) == sorted(declared_functions() | {"PyInit_selvandrix_sql_kernel"})


def test_module_file_does_not_link_libpython():
    needed = needed_libraries(module_file())
    assert "libarrow.so" in " ".join(needed)
    assert [name for name in needed if name.startswith("libpython")] == []


@pytest.mark.parametrize("load", [
    "import selvandrix_sql_kernel",
    # The C door in a Python process: the module file alone, before pyarrow.
    "import ctypes; ctypes.CDLL({file!r})",
])
def test_module_loads_pyarrows_arrow_without_a_library_path(load):
    """Loaded first, in a fresh interpreter without LD_LIBRARY_PATH, the module
    finds Arrow in pyarrow's package; pyarrow then shares those libraries."""
    script = (
        load.format(file=str(module_file())) + "\n"
        "import pyarrow, os\n"
        "print(os.path.realpath(pyarrow.get_library_dirs()[0]))\n"
        "for line in open('/proc/self/maps'):\n"
        "    path = line.split()[-1]\n"
        "    if '/libarrow' in path: print(os.path.realpath(path))\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    if MODULE_DIR:
        env["PYTHONPATH"] = MODULE_DIR
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd="/",
                          timeout=60)
    assert done.returncode == 0, done.stderr
    pyarrow_dir, *mapped = done.stdout.splitlines()
    assert {os.path.dirname(path) for path in mapped} == {pyarrow_dir}
    assert {"libarrow", "libarrow_compute"} <= {os.path.basename(path).split(".so")[0] for path in mapped}
