"""tests/c/smoke.c, compiled against the public header and the library, reads a
parameterised query from the local service."""
import os
import subprocess

import pytest

from kernel_c import LIBRARY, ROOT
from local_sea.database import Database
from local_sea.testing import local_sea_server, sea  # noqa: F401


# CI sets this to build the program with AddressSanitizer and LeakSanitizer
# against the sanitizer build of the library.
SANITIZE = os.environ.get("KERNEL_C_SANITIZE") == "1"


def test_c_smoke_program(sea, build_c_program):
    if not LIBRARY.exists():
        pytest.skip(f"{LIBRARY} is missing: build the project first (scripts/build.sh)")
    sanitize = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"] if SANITIZE else []
    sea.settings(inline_limit_bytes=0, chunk_rows=50)
    binary = build_c_program(ROOT / "tests" / "c" / "smoke.c", sanitize)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1") if SANITIZE else None
    done = subprocess.run([str(binary), sea.base_url, sea.http_path, sea.token], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    (rows,) = Database().cursor().execute(
        "SELECT count(*) FROM sales WHERE id >= 10 AND region = 'north'").fetchone()
    columns, counts = done.stdout.splitlines()
    batches, read = map(int, counts.split())
    assert (columns, read) == ("3", rows)
    assert batches > 1
    deletes = [e for e in sea.journal() if e.method == "DELETE"]
    assert any("/sessions/" in e.path for e in deletes)
