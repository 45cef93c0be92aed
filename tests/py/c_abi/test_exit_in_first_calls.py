"""tests/c/first_calls.c: a process may end during its very first calls of
the library, from main or from the library's own log callback, over HTTP and
HTTPS: it never dies at exit. tests/c/dlclose.c: nor after the library was
closed with dlclose."""
import concurrent.futures
import os
import shutil
import subprocess

import pytest

from kernel_c import LIBRARY, ROOT
from local_sea.testing import LocalSea, local_sea_server, sea  # noqa: F401


@pytest.fixture(scope="module")
def tls_sea():
    with LocalSea(tls=True) as server:
        yield server


@pytest.fixture
def first_calls(build_c_program):
    return build_c_program(ROOT / "tests" / "c" / "first_calls.c", flags=("-D_POSIX_C_SOURCE=200809L", "-pthread"))


def run_child(command):
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr[-400:]


# Before the library's set-up and exit handler came ahead of any work, an
# exit in that window killed 2 to 11 of 24 children in each threads case
# (over plain HTTP at 20 ms only while the machine was busy) and 3 or 4 of 12
# in the log callback's.
@pytest.mark.parametrize("mode,ms,tls,runs", [
    pytest.param("threads", 0, False, 24, id="threads-0ms-http"),
    pytest.param("threads", 5, False, 24, id="threads-5ms-http"),
    pytest.param("threads", 20, False, 24, id="threads-20ms-http"),
    pytest.param("threads", 0, True, 24, id="threads-0ms-https"),
    pytest.param("threads", 5, True, 24, id="threads-5ms-https"),
    pytest.param("threads", 20, True, 24, id="threads-20ms-https"),
    pytest.param("log", 0, False, 12, id="log-callback-exits-http"),
    pytest.param("log", 0, True, 12, id="log-callback-exits-https"),
])
def test_exit_during_the_first_calls_kills_nothing(sea, tls_sea, first_calls, mode, ms, tls, runs):
    server = tls_sea if tls else sea
    ca = [server.ca_pem_path] if server.ca_pem_path else []
    command = [str(first_calls), mode, str(ms), server.base_url, server.http_path, server.token, *ca]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(lambda _: run_child(command), range(runs)))
    deaths = [outcome for outcome in outcomes if outcome[0] != 0]
    assert deaths == [], f"{len(deaths)} of {runs} children died: {deaths[:2]}"


@pytest.mark.parametrize("use", ["none", "call"])
def test_dlclose_keeps_the_library_and_the_exit_is_clean(tmp_path, use):
    # From its load on, the library holds an exit handler (and, once called,
    # threads): unloaded before its first call, the handler ran at the close
    # and left the exit a thread-local destructor in unmapped code.
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    program = tmp_path / "dlclose"
    subprocess.run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", "-D_POSIX_C_SOURCE=200809L",
                    str(ROOT / "tests" / "c" / "dlclose.c"), "-ldl", "-o", str(program)], check=True)
    done = subprocess.run([str(program), str(LIBRARY), use], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "still loaded\n"), done.stderr[-400:]
