"""An exception that a signal handler raises into a read takes no row with it:
the caller catches it, reads on from the same result and gets every row once,
in order.

Each case runs in a child process with a proxy of its own in front of the
local service; the children run at once. The proxy holds back one chunk; once
the child's main thread is inside the read that waits for that chunk, a helper
thread signals it. The handler lets the chunk through, waits until the read has
taken it (the request that only its release lets the kernel make has arrived),
and only then raises: the read is interrupted at the worst moment, with rows in
its hands. Where the held request is the listing of links that the read makes
itself, the handler raises at once, so the read is stopped halfway through it."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROWS = 3000
CHUNK_ROWS = 200
HELD = 9  # the chunk held back (a page starts there); with one chunk in memory, only a read asks for it
SQL = f"SELECT i AS id FROM range({ROWS}) t(i) ORDER BY id"

LAYOUTS = {
    # (session_conf, the held requests, the chunk whose request shows that the
    # read took the held one (None: the handler raises at once), the chunks
    # delivered before the fetch_next_batch call that the hold blocks).
    # Storage requests; chunk N+1 is downloaded once the reader released chunk N.
    "links": ({"morvelkast_max_chunks_in_memory": "1"}, r"^/_storage/results/[^/?]+/(\d+)(\?|$)", HELD + 1, HELD),
    # The listing of links from chunk HELD on, which the read that released the
    # chunk before it asks for (three links a page, listed no further ahead than needed).
    "links, listing": ({"morvelkast_max_chunks_in_memory": "1", "morvelkast_link_prefetch_window": "1"},
                       r"^/api/.*/result/chunks/(\d+)", None, HELD - 1),
    # Inline chunk requests; two chunks are fetched ahead, so chunk N+2 is asked
    # for once the reader took chunk N.
    "inline chain": ({"morvelkast_enabled": "false", "inline_max_chunks_in_memory": "1"},
                     r"/result/chunks/(\d+)", HELD + 2, HELD),
}

CHILD = """
import json, os, re, signal, sys, threading, types
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
import selvandrix_sql_kernel as kernel
from hostile_proxy import HostileProxy

class Stop(Exception):
    pass

RAISED = {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": lambda: SystemExit(3), "Stop": Stop}[EXCEPTION]
requests = {}  # chunk index -> threading.Event, set on its request's arrival
release = threading.Event()

def arrived(index):
    return requests.setdefault(index, threading.Event())

def take(handler, method, path):
    found = re.search(CHUNK_PATTERN, path)
    if found:
        index = int(found.group(1))
        arrived(index).set()
        if index == HELD:
            release.wait(60)
    return False  # forwarded as it is

def handler(signum, frame):
    if TAKEN_AFTER is not None:
        release.set()
        if not arrived(TAKEN_AFTER).wait(60):
            os._exit(5)
    raise RAISED()

ids = []

def inside_read():
    try:
        result.arrow_schema()  # refused while a read holds the result
    except RuntimeError:
        return True
    return False

def interrupt():
    arrived(HELD).wait(60)
    before = BLOCKED_AFTER * CHUNK_ROWS if READ == "fetch_next_batch" else 0
    while not (len(ids) >= before and inside_read()):
        threading.Event().wait(0.005)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

signal.signal(signal.SIGUSR1, handler)
if LOGGED:
    # The kernel's records reach Python while the read waits and hands out.
    import logging
    logging.getLogger("selvandrix.sql.kernel").setLevel(logging.DEBUG)
    logging.getLogger("selvandrix.sql.kernel").addHandler(logging.NullHandler())
with HostileProxy(types.SimpleNamespace(base_url=BASE_URL, storage_url=STORAGE_URL)) as proxy:
    proxy.take = take
    session = kernel.Session(proxy.base_url, HTTP_PATH, access_token=TOKEN, session_conf=SESSION_CONF)
    statement = session.statement()
    statement.set_sql(SQL)
    if KIND == "executed":
        result = statement.execute()
    else:
        handle = statement.submit()  # kept: its release closes the statement
        result = handle.await_result()
    threading.Thread(target=interrupt, daemon=True).start()
    interrupted = None
    while True:
        try:
            if READ == "fetch_all_arrow":
                ids.extend(result.fetch_all_arrow().column("id").to_pylist())
            else:
                while (batch := result.fetch_next_batch()) is not None:
                    ids.extend(batch.column("id").to_pylist())
            break
        except (KeyboardInterrupt, SystemExit, Stop) as caught:
            assert interrupted is None, "interrupted twice"
            interrupted = type(caught).__name__
            release.set()
    print(json.dumps({"interrupted": interrupted, "ids": ids}), flush=True)
    os._exit(0)  # the proxy may still hold a connection the kernel gave up
"""


def start_child(sea, directory, kind, read, layout, exception, logged=""):
    session_conf, pattern, taken_after, blocked_after = LAYOUTS[layout]
    values = dict(KIND=kind, READ=read, EXCEPTION=exception, LOGGED=bool(logged), SQL=SQL, HELD=HELD, CHUNK_ROWS=CHUNK_ROWS,
                  CHUNK_PATTERN=pattern, TAKEN_AFTER=taken_after, BLOCKED_AFTER=blocked_after,
                  SESSION_CONF=session_conf,
                  BASE_URL=sea.base_url, STORAGE_URL=sea.storage_url, HTTP_PATH=sea.http_path, TOKEN=sea.token)
    script = "".join(f"{name} = {value!r}\n" for name, value in values.items()) + textwrap.dedent(CHILD)
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, root]))
    # Files, not pipes: a child never waits for the test to read its output.
    out, err = directory / "out", directory / "err"
    with open(out, "w") as stdout, open(err, "w") as stderr:
        child = subprocess.Popen([sys.executable, "-c", script], stdout=stdout, stderr=stderr, text=True, env=env)
    return child, out, err


CASES = [(kind, read, layout, exception)
         for kind in ("executed", "async")
         for read in ("fetch_all_arrow", "fetch_next_batch")
         for layout in LAYOUTS
         for exception in ("KeyboardInterrupt",)]
# A handler's own exception, and SystemExit, are read interruptions like any other.
CASES += [("executed", "fetch_next_batch", "links", "SystemExit"), ("async", "fetch_all_arrow", "inline chain", "Stop")]
# With a DEBUG handler, the read also waits for its records to be handled.
CASES += [("executed", "fetch_next_batch", "links", "KeyboardInterrupt", "logged"),
          ("async", "fetch_all_arrow", "inline chain", "KeyboardInterrupt", "logged")]


@pytest.fixture(scope="module")
def children(local_sea_server, tmp_path_factory):
    """Every case's child, started at once: they spend their time waiting."""
    local_sea_server.reset()
    local_sea_server.settings(inline_limit_bytes=0, chunk_rows=CHUNK_ROWS)
    started = {case: start_child(local_sea_server, tmp_path_factory.mktemp("child"), *case) for case in CASES}
    yield started
    for child, _, _ in started.values():
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("case", CASES, ids=["-".join(case) for case in CASES])
def test_an_interrupted_read_loses_no_row(children, case):
    child, out, err = children[case]
    returncode = child.wait(timeout=120)
    assert returncode == 0, err.read_text()[-3000:]
    report = json.loads(out.read_text())
    assert report["interrupted"] == case[3]
    ids = report["ids"]
    missing = sorted(set(range(ROWS)) - set(ids))
    assert ids == list(range(ROWS)), f"{len(ids)} ids; missing {len(missing)} from {missing[:1]}"
