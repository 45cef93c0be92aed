"""An answer is taken only for the request it answers, through the C
interface: bytes a peer leaves on a kept-alive connection after a complete
answer never reach a caller, over plain HTTP and TLS."""
import threading
from ctypes import byref, c_void_p

import pyarrow as pa
import pytest

from kernel_c import last_error
from local_sea.testing import local_sea_each_scheme, sea_each_scheme  # noqa: F401
from test_result_exports import next_batch, take_stream
from test_session_exports import lib, new_statement, open_session  # noqa: F401

CLIENT, SECRET = "machine-1", "m2m-s3cret-value"
BARE_408 = "HTTP/1.1 408 Request Timeout\r\n\r\n"
STRAY_400 = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


@pytest.fixture
def sea(sea_each_scheme):
    """Every test here runs over plain HTTP and over TLS."""
    return sea_each_scheme


@pytest.fixture
def connect(lib, sea):
    """open_session with these setters, trusting the service's CA over TLS;
    the sessions are closed after the test."""
    opened = []

    def open_(**setters):
        if sea.ca_pem_path:
            with open(sea.ca_pem_path, "rb") as pem:
                ca = pem.read()
            setters["tls_trusted_certs"] = (ca, len(ca))
        opened.append(open_session(lib, sea, **setters))
        return opened[-1]

    yield open_
    for session in opened:
        lib.kernel_session_close(session)


def tagged_sql(tag, count=40):
    return f"SELECT i AS n, {tag} AS tag, 'row ' || i AS label FROM range({count}) t(i) ORDER BY n"


def run(lib, session, tag, directives=""):
    """Executes the statement of `tag`, checks every row of its result, closes
    it; gives its statement id."""
    stmt = new_statement(lib, session, tagged_sql(tag) + directives)
    executed = c_void_p()
    assert lib.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(lib)
    statement_id = lib.kernel_executed_statement_query_id(executed).decode()
    stream = take_stream(lib, executed)
    batches = []
    while (batch := next_batch(lib, stream)) is not None:
        assert not isinstance(batch, int), last_error(lib)
        batches.append(batch)
    rows = pa.Table.from_batches(batches).to_pylist()
    assert rows == [{"n": i, "tag": tag, "label": f"row {i}"} for i in range(40)]
    assert lib.kernel_result_stream_close(stream) == 0
    assert lib.kernel_executed_statement_close(executed) == 0
    assert lib.kernel_statement_close(stmt) == 0
    return statement_id



@pytest.mark.parametrize("stray", [
    dict(stray_copy=True),
    dict(stray=BARE_408, stray_close=True),
], ids=["copy of an earlier answer", "bare 408, then closed"])
def test_statements_in_a_row_get_their_own_results(lib, sea, connect, stray):
    session = connect()
    sea.script_fault(method="DELETE", path="/statements/", times=3, **stray)
    ids = []
    for tag in range(4):
        ids.append(run(lib, session, tag))
        if tag < 3:
            sea.wait_for_strays(tag + 1)
    assert len(set(ids)) == 4
    assert sea.closed_statement_ids(4) == sorted(ids)


def test_a_poll_after_a_pending_answer_gets_its_own_status(lib, sea, connect):
    # Under 10 s of request timeout the post asks for no wait: it answers
    # PENDING, and the execution polls. A copy of the first statement's
    # answer is there by the time the post's answer is complete.
    session = connect(request_timeout=(5000,))
    first = run(lib, session, 1)
    sea.script_fault(method="POST", path="/statements$", stray_copy=True, stray_tail=True)
    sea.clear_journal()
    second = run(lib, session, 2, " /* sea: pending=0.2 */")
    assert second != first
    polled = {e.path.rsplit("/", 1)[1] for e in sea.journal() if e.method == "GET" and "/statements/" in e.path}
    assert polled == {second}


def test_four_threads_on_one_session_get_their_own_results(lib, sea, connect):
    session = connect()
    sea.script_fault(server="api", times=100_000, stray_copy=True, stray_tail=True, stray_after=0.002)
    results, errors = {}, []

    def worker(thread):
        try:
            for k in range(5):
                tag = thread * 100 + k
                results[tag] = run(lib, session, tag)
        except AssertionError as error:
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == [] and len(results) == 20
    assert len(set(results.values())) == 20
    assert sea.closed_statement_ids(20) == sorted(results.values())


def test_a_stray_400_after_the_token_answer_leaves_the_session_open(lib, sea, connect):
    sea.register_client(CLIENT, SECRET)
    sea.script_fault(method="POST", path="^/oidc/v1/token$", stray=STRAY_400, stray_tail=True)
    session = connect(auth_m2m=(CLIENT.encode(), SECRET.encode()))
    sea.wait_for_strays(1)  # the fault did act
    run(lib, session, 7)
