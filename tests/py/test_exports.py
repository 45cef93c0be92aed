"""The C library exports the kernel_* functions and nothing else."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIBRARY = ROOT / "build" / "libselvandrix_sql_kernel.so"


def dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True).stdout
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


@pytest.mark.skipif(not LIBRARY.exists(), reason="build the project first (scripts/build.sh)")
def test_c_library_exports_only_kernel_functions():
    foreign = [s for s in dynamic_symbols(LIBRARY) if not s.startswith("kernel_")]
    assert foreign == []
