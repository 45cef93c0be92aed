"""A process that forks with sessions open: the child refuses what it inherited,
sends nothing for it, opens sessions of its own and ends at once; the parent
goes on. Each case runs in a fresh interpreter, with a time limit that turns a
child waiting for the parent's threads into a failure rather than a hang."""
import collections
import json
import os
import subprocess
import sys
import textwrap

import pytest

from local_sea.testing import LocalSea
from preload import REFUSED_IN_FORK_SHIM, preload_environment

INHERITED = "belongs to the parent process"

PRELUDE = """
import json, os, sys, time
import selvandrix_sql_kernel as kernel

def session():
    return kernel.Session({base_url!r}, {http_path!r}, access_token={token!r}, **{tls!r})

def refusal(call):
    try:
        call()
    except kernel.KernelError as error:
        return [error.code, str(error)]
    return "accepted"

def answer(session, sql):
    statement = session.statement()
    statement.set_sql(sql)
    return statement.execute().fetch_all_arrow().column(0).to_pylist()

def report(value):
    print(json.dumps(value), flush=True)
"""


def run_script(sea, body, env=None):
    tls = {}
    if sea.ca_pem_path:
        with open(sea.ca_pem_path, "rb") as pem:
            tls = {"tls_ca_cert": pem.read()}
    script = textwrap.dedent(PRELUDE.format(base_url=sea.base_url, http_path=sea.http_path, token=sea.token,
                                            tls=tls))
    done = subprocess.run([sys.executable, "-c", script + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines()]


@pytest.fixture(scope="module")
def tls_sea():
    with LocalSea(tls=True) as server:
        yield server


@pytest.fixture(params=["http", "https"])
def service(request):
    """The local service, and the same over TLS: the parent's downloads are inside the TLS
    library when it forks, and the child's session reads certificates and shakes hands anew."""
    if request.param == "http":
        return request.getfixturevalue("sea")
    server = request.getfixturevalue("tls_sea")
    server.reset()
    return server


def test_forked_child_refuses_inherited_objects_and_the_parent_goes_on(service):
    sea = service
    # External links in small chunks: the parent's downloads are under way when it forks.
    sea.settings(inline_limit_bytes=0, chunk_rows=200)
    [child, parent] = run_script(sea, """
        parent_session = session()
        statement = parent_session.statement()
        statement.set_sql("SELECT i FROM range(3000) t(i)")
        executed = statement.execute()
        first = executed.fetch_next_batch().num_rows
        submitted = parent_session.statement()
        submitted.set_sql("SELECT 1")
        handle = submitted.submit()
        metadata = parent_session.metadata()
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            refusals = [refusal(call) for call in (
                parent_session.statement, parent_session.metadata, statement.execute, executed.fetch_next_batch,
                handle.status, metadata.list_catalogs)]
            closes = [obj.close() for obj in (executed, handle, statement, submitted, parent_session)]
            own = session()
            value = answer(own, "SELECT 42")
            own.close()
            os.write(writer, json.dumps([refusals, closes, value]).encode())
            sys.exit(0)
        os.close(writer)
        rest = executed.fetch_all_arrow().num_rows  # while the child runs
        with os.fdopen(reader) as pipe:
            report(json.loads(pipe.read()))
        _, status = os.waitpid(pid, 0)
        assert status == 0, status
        report([first + rest, answer(parent_session, "SELECT 7"), handle.await_result().fetch_all_arrow().num_rows])
        parent_session.close()
    """)
    refusals, closes, value = child
    expected = f"{INHERITED}: a forked child cannot use it and must open its own session"
    assert refusals == [["InvalidArgument", f"this {what} {expected}"]
                        for what in ("Session", "Session", "Statement", "object", "object", "object")]
    assert closes == [None] * 5
    assert value == [42]
    assert parent == [3000, [7], 1]
    # The child's closes sent nothing: each statement and session was closed once, by its owner.
    deletes = collections.Counter(e.path for e in sea.journal() if e.method == "DELETE")
    assert sum("/sessions/" in path for path in deletes) == 2
    assert set(deletes.values()) == {1}


def test_fork_pool_workers_answer(sea):
    # Python's default start method on Linux forks the workers from a process
    # whose session, and run time, are open.
    [answers] = run_script(sea, """
        import multiprocessing
        shared = session()
        answer(shared, "SELECT 1")

        def work(n):
            own = session()
            try:
                return [refusal(lambda: answer(shared, "SELECT 0"))[0], answer(own, f"SELECT {n}")]
            finally:
                own.close()

        with multiprocessing.get_context("fork").Pool(2) as pool:
            report(pool.map(work, range(4)))
        assert answer(shared, "SELECT 5") == [5]
    """)
    assert answers == [["InvalidArgument", [n]] for n in range(4)]


def test_forked_child_that_only_exits_ends_at_once(sea):
    # The child's end releases the session it inherited. That is the parent's
    # to close: the child has nothing to finish, and waited out the clean-up
    # grace (2 s) for a delete that no thread of its own would ever send.
    [seconds] = run_script(sea, """
        kept = session()
        answer(kept, "SELECT 1")
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        os.waitpid(pid, 0)
        report(time.monotonic() - started)
        kept.close()
    """)
    assert seconds < 2


def test_forked_child_lives_when_memory_is_refused_inside_fork(sea, tmp_path):
    # The kernel asks for no memory in its fork handlers: the child lives and
    # uses the kernel.
    env = os.environ | preload_environment(tmp_path, "refused_in_fork", REFUSED_IN_FORK_SHIM)
    [status] = run_script(sea, """
        kept = session()
        answer(kept, "SELECT 1")
        pid = os.fork()
        if pid == 0:
            own = session()
            value = answer(own, "SELECT 42")
            own.close()
            sys.exit(0 if value == [42] else 3)
        report(os.waitpid(pid, 0)[1])
        kept.close()
    """, env)
    assert status == 0
