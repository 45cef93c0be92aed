"""An answer is taken only for the request it answers, through the C
interface: bytes a peer leaves on a kept-alive connection after a complete
answer never reach a caller, over plain HTTP and TLS."""
import threading
from ctypes import byref, c_void_p

import pyarrow as pa
import pytest

from kernel_c import last_error, new_config
from local_sea.testing import LocalSea
from test_result_exports import next_batch, take_stream
from test_session_exports import lib, new_statement  # noqa: F401

CLIENT, SECRET = "machine-1", "m2m-s3cret-value"
BARE_408 = "HTTP/1.1 408 Request Timeout\r\n\r\n"
STRAY_400 = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


@pytest.fixture(scope="module")
def services():
    with LocalSea() as plain, LocalSea(tls=True) as tls:
        yield {"http": plain, "https": tls}


@pytest.fixture(params=["http", "https"])
def service(request, services):
    sea = services[request.param]
    sea.reset()
    return sea


@pytest.fixture
def connect(lib, service):
    """Opens sessions on the service (trusting its CA over TLS), with a
    personal access token unless `m2m` is set; closes them after the test."""
    opened = []

    def open_(m2m=False, request_timeout_ms=None):
        config = new_config(lib)
        assert lib.kernel_session_config_set_http_path(config, service.base_url.encode(),
                                                       service.http_path.encode()) == 0
        if m2m:
            assert lib.kernel_session_config_set_auth_m2m(config, CLIENT.encode(), SECRET.encode()) == 0
        else:
            assert lib.kernel_session_config_set_auth_pat(config, service.token.encode()) == 0
        if service.ca_pem_path:
            with open(service.ca_pem_path, "rb") as pem:
                ca = pem.read()
            assert lib.kernel_session_config_set_tls_trusted_certs(config, ca, len(ca)) == 0
        if request_timeout_ms is not None:
            assert lib.kernel_session_config_set_request_timeout(config, request_timeout_ms) == 0
        session = c_void_p()
        assert lib.kernel_session_open(config, byref(session)) == 0, last_error(lib)
        opened.append(session)
        return session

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


def closed_ids(sea, count):
    """The ids of the statements closed, once `count` closes arrived."""
    closes = sea.wait_for(lambda e: e.method == "DELETE" and "/statements/" in e.path, count)
    return sorted(e.path.rsplit("/", 1)[1] for e in closes)


@pytest.mark.parametrize("stray", [
    dict(stray_copy=True),
    dict(stray=BARE_408, stray_close=True),
], ids=["copy of an earlier answer", "bare 408, then closed"])
def test_statements_in_a_row_get_their_own_results(lib, service, connect, stray):
    session = connect()
    service.script_fault(method="DELETE", path="/statements/", times=3, **stray)
    ids = []
    for tag in range(4):
        ids.append(run(lib, session, tag))
        if tag < 3:
            service.wait_for_strays(tag + 1)
    assert len(set(ids)) == 4
    assert closed_ids(service, 4) == sorted(ids)


def test_a_poll_after_a_pending_answer_gets_its_own_status(lib, service, connect):
    # Under 10 s of request timeout the post asks for no wait: it answers
    # PENDING, and the execution polls. A copy of the first statement's
    # answer is there by the time the post's answer is complete.
    session = connect(request_timeout_ms=5000)
    first = run(lib, session, 1)
    service.script_fault(method="POST", path="/statements$", stray_copy=True, stray_tail=True)
    service.clear_journal()
    second = run(lib, session, 2, " /* sea: pending=0.2 */")
    assert second != first
    polled = {e.path.rsplit("/", 1)[1] for e in service.journal() if e.method == "GET" and "/statements/" in e.path}
    assert polled == {second}


def test_four_threads_on_one_session_get_their_own_results(lib, service, connect):
    session = connect()
    service.script_fault(server="api", times=100_000, stray_copy=True, stray_tail=True, stray_after=0.002)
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
    assert closed_ids(service, 20) == sorted(results.values())


def test_a_stray_400_after_the_token_answer_leaves_the_session_open(lib, service, connect):
    service.register_client(CLIENT, SECRET)
    service.script_fault(method="POST", path="^/oidc/v1/token$", stray=STRAY_400, stray_tail=True)
    session = connect(m2m=True)
    assert service.strays_written() == 1
    run(lib, session, 7)
