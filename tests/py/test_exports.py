"""The C library exports the kernel_* functions of the public header and nothing else."""
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARY = ROOT / "build" / "libselvandrix_sql_kernel.so"
HEADER = ROOT / "include" / "selvandrix_sql_kernel.h"


def dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def declared_functions():
    return set(re.findall(r"\bKERNEL_API\b[^;]*?\b(kernel_\w+)\s*\(", HEADER.read_text()))


@pytest.mark.skipif(not LIBRARY.exists(), reason="build the project first (scripts/build.sh)")
def test_c_library_exports_only_kernel_functions():
    foreign = [s for s in dynamic_symbols(LIBRARY) if not s.startswith("kernel_")]
    assert foreign == []


@pytest.mark.skipif(not LIBRARY.exists(), reason="build the project first (scripts/build.sh)")
def test_c_library_exports_every_declared_function():
    declared = declared_functions()
    assert "kernel_get_last_error" in declared
    assert declared - set(dynamic_symbols(LIBRARY)) == set()
