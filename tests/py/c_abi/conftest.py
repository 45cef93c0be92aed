import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from kernel_c import IN_PROCESS_LIBRARY, LIBRARY, ROOT, load, new_config

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def kernel():
    if IN_PROCESS_LIBRARY is None or not IN_PROCESS_LIBRARY.exists():
        pytest.fail("the module selvandrix_sql_kernel is not installed: run scripts/install.sh, "
                    "or set SELVANDRIX_KERNEL_MODULE_DIR or KERNEL_C_LIBRARY")
    return load()


@pytest.fixture
def config(kernel):
    handle = new_config(kernel)
    yield handle
    kernel.kernel_session_config_free(handle)


@pytest.fixture
def build_c_program(tmp_path):
    """Compiles a C source file against the public header (with the version
    header generated in the library's build folder) and the C library (skipped
    without a C compiler); gives the program's path."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")

    def build(source, flags=()):
        binary = tmp_path / source.stem
        subprocess.run(
            [cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", *flags, f"-I{ROOT / 'include'}", f"-I{LIBRARY.parent / 'include'}",
             str(source), str(LIBRARY), f"-Wl,-rpath,{LIBRARY.parent}", "-o", str(binary)],
            check=True, capture_output=True, text=True,
        )
        return binary

    return build


@pytest.fixture
def child(kernel, tmp_path):
    """Runs helper definitions and then a script in a fresh process (its own
    logging slot) with `lib` loaded.

    The script reports by calling report(value); the fixture returns
    (reported values, standard error text).
    """

    def run(prelude, body, env=None):
        prologue = textwrap.dedent(
            """
            import ctypes, json, sys
            from kernel_c import *
            lib = load()
            def report(value):
                print(json.dumps(value), flush=True)
            """
        )
        child_env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
        child_env["PYTHONPATH"] = HERE
        child_env.update(env or {})
        done = subprocess.run(
            [sys.executable, "-c", prologue + textwrap.dedent(prelude) + textwrap.dedent(body)],
            capture_output=True, text=True, env=child_env, cwd=tmp_path, timeout=60,
        )
        assert done.returncode == 0, done.stderr
        return [json.loads(line) for line in done.stdout.splitlines()], done.stderr

    return run
