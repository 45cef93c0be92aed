"""tests/c/fork.c: a C program forks with a session, a statement and a result
stream open and downloads under way."""
import collections
import os
import subprocess
import sys

import pytest

from kernel_c import ROOT
from local_sea.testing import local_sea_server, sea  # noqa: F401

sys.path.insert(0, str(ROOT / "tests" / "py" / "module"))
from preload import REFUSED_IN_FORK_SHIM, preload_environment  # noqa: E402

INHERITED = "belongs to the parent process"


# Also with memory refused inside fork(): the kernel asks for no memory in its
# fork handlers, so the child lives and goes on as without the refusal.
@pytest.mark.parametrize("refused_in_fork", [False, True])
def test_forked_child_refuses_the_parents_handles_and_opens_its_own(sea, build_c_program, refused_in_fork, tmp_path):
    env = os.environ | (preload_environment(tmp_path, "refused_in_fork", REFUSED_IN_FORK_SHIM) if refused_in_fork
                        else {})
    # External links in small chunks: the parent's downloads are under way when it forks.
    sea.settings(inline_limit_bytes=0, chunk_rows=200)
    binary = build_c_program(ROOT / "tests" / "c" / "fork.c")
    # Before the kernel rebuilt its state in a child, the child's calls waited
    # for threads that stayed in the parent: the time limit turns that into a failure.
    done = subprocess.run([str(binary), sea.base_url, sea.http_path, sea.token], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    *refusals, child, parent = done.stdout.splitlines()
    functions = ["kernel_session_new_statement: the session handle", "kernel_statement_execute: the statement handle",
                 "kernel_executed_statement_get_result_stream: the executed statement handle",
                 "kernel_result_stream_next_batch: the result stream handle"]
    assert refusals == [f"refused 1 {f} {INHERITED}: a forked child cannot use it and must open its own session"
                        for f in functions]
    assert child == "child 42"
    assert parent == "parent 3000 7"
    # The child's closes sent nothing: each statement and session was closed once, by its owner.
    deletes = collections.Counter(e.path for e in sea.journal() if e.method == "DELETE")
    assert sum("/sessions/" in path for path in deletes) == 2
    assert set(deletes.values()) == {1}
