"""The Python module as its users install it: `pip wheel <checkout>` with
build isolation in one fresh virtual environment, the wheel installed into a
second one (which gets pyarrow from its requirement alone), and a query run
there against the local service."""
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from install_support import ROOT, project_version, pyproject

pytestmark = pytest.mark.packaging

# What a fresh clone holds: the tracked tree without the developer's folders.
NOT_IN_A_CLONE = shutil.ignore_patterns(".git", ".venv", "build", "build-*", "__pycache__", ".pytest_cache")

QUERY = """
import sys
import selvandrix_sql_kernel
base_url, http_path, token = sys.argv[1:]
session = selvandrix_sql_kernel.Session(base_url, http_path, access_token=token)
try:
    statement = session.statement()
    statement.set_sql("SELECT :n + 1 AS answer, region FROM sales WHERE id = :n")
    statement.bind_named_param("n", "7", "INT")
    table = statement.execute().fetch_all_arrow()
finally:
    session.close()
print(selvandrix_sql_kernel.__file__)
print(table.to_pylist())
"""


def run(command, **kwargs):
    kwargs.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True, timeout=1800, **kwargs)
    assert done.returncode == 0, f"{command}:\n{done.stdout[-4000:]}\n{(done.stderr or '')[-4000:]}"
    return done.stdout


def user_env():
    """No developer's paths: the module comes from the venv it is installed in."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "SELVANDRIX_KERNEL_MODULE_DIR")}


def new_venv(path):
    run([sys.executable, "-m", "venv", str(path)])
    return path / "bin" / "python"


def tree(directory):
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel, built by pip with build isolation from a copy of the checkout."""
    base = tmp_path_factory.mktemp("wheel")
    checkout = base / "checkout"
    shutil.copytree(ROOT, checkout, ignore=NOT_IN_A_CLONE, symlinks=True)
    before = tree(checkout)
    python = new_venv(base / "builder")
    log = run([str(python), "-m", "pip", "wheel", "-v", "--no-deps", "--wheel-dir", str(base / "dist"),
               str(checkout)], env=user_env(), cwd=base, stderr=subprocess.STDOUT)
    # The user's build makes the module alone (no C library, tests or
    # benchmarks) and leaves nothing behind in the checkout.
    assert "selvandrix_sql_kernel.abi3.so" in log
    assert [name for name in ("libselvandrix_sql_kernel.so", "kernel_unit_tests", "bench_") if name in log] == []
    assert tree(checkout) == before
    (built,) = (base / "dist").glob("*.whl")
    return built


def test_wheel_holds_one_lean_module_file_and_its_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        entries = {info.filename: info.file_size for info in archive.infolist()}
        metadata = archive.read(f"selvandrix_sql_kernel-{project_version()}.dist-info/METADATA").decode()
    # The package folder: the module file and the loader that imports pyarrow first.
    module = "selvandrix_sql_kernel/selvandrix_sql_kernel.abi3.so"
    assert sorted(name for name in entries if ".dist-info/" not in name) == [
        "selvandrix_sql_kernel/__init__.py", module]
    assert entries[module] < 16 * 1024 * 1024
    assert [line for line in metadata.splitlines() if line.startswith("Requires-Dist:")] == [
        f"Requires-Dist: {requirement}" for requirement in pyproject()["project"]["dependencies"]]


@pytest.fixture(scope="module")
def user_venv(wheel, tmp_path_factory):
    """A virtual environment with the wheel installed, as a user's."""
    venv = tmp_path_factory.mktemp("user") / "venv"
    run([str(new_venv(venv)), "-m", "pip", "install", str(wheel)], env=user_env(), cwd=venv.parent)
    return venv


def query(python, sea, cwd, env):
    script = cwd / "query.py"
    script.write_text(QUERY)
    return subprocess.run([str(python), str(script), sea.base_url, sea.http_path, sea.token], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=600)


def test_installed_wheel_runs_a_query(user_venv, sea, tmp_path):
    done = query(user_venv / "bin" / "python", sea, tmp_path, user_env())
    assert done.returncode == 0, done.stderr[-4000:]
    location, rows = done.stdout.splitlines()
    assert location.startswith(str(user_venv))
    assert rows == "[{'answer': 8, 'region': 'west'}]"


def test_users_build_reads_no_fault_points(user_venv, sea, tmp_path):
    # The test seam's variable, set to refuse memory to the read: the test
    # build (scripts/install.sh, in this interpreter) fails the query there...
    env = {**user_env(), "SELVANDRIX_SQL_KERNEL_FAULT_POINTS": "batch_kept=1"}
    refused = query(sys.executable, sea, tmp_path, env)
    assert refused.returncode != 0 and "out of memory while reading the result" in refused.stderr, refused
    # ... the user's build has no such seam.
    done = query(user_venv / "bin" / "python", sea, tmp_path, env)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.splitlines()[1] == "[{'answer': 8, 'region': 'west'}]"
