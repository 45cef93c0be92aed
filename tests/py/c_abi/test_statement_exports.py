"""Statement and statement-canceller exports against the local service."""
import threading
import time
from ctypes import byref, c_bool, c_void_p

import pytest

from kernel_c import last_error
from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_result_exports import next_batch, take_stream
from test_session_exports import error_of, lib, new_statement, open_session, session  # noqa: F401


def posted(sea):
    return [e.json() for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")][-1]


def execute(lib, stmt, timeout_ms=None):
    out = c_void_p()
    if timeout_ms is None:
        status = lib.kernel_statement_execute(stmt, byref(out))
    else:
        status = lib.kernel_statement_execute_with_timeout_ms(stmt, timeout_ms, byref(out))
    return status, out


def execute_in_thread(lib, stmt):
    """Executes on a thread of its own; the outcome fills in as it ends: status
    and last error, and the executed handle when there is one."""
    outcome = {}

    def run():
        outcome["status"], executed = execute(lib, stmt)
        outcome["error"] = error_of(lib)
        if executed.value:
            outcome["executed"] = executed

    worker = threading.Thread(target=run)
    worker.start()
    return worker, outcome


@pytest.fixture
def stmt(lib, session):
    handle = new_statement(lib, session, "SELECT ?")
    yield handle
    lib.kernel_statement_close(handle)


@pytest.mark.parametrize(
    "call, status, message",
    [
        (lambda l, s: l.kernel_statement_bind_int64(s, 65537, 1), 1,
         "positional parameter ordinal 65537 exceeds the maximum of 65536"),
        (lambda l, s: l.kernel_statement_bind_null(s, 0), 1, "positional parameter ordinal must be >= 1 (1-based)"),
        (lambda l, s: l.kernel_statement_bind_string(s, 70000, None), 1, "string parameter value must not be null"),
        (lambda l, s: l.kernel_statement_bind_string(s, 70000, b"x"), 1,
         "positional parameter ordinal 70000 exceeds the maximum of 65536"),
        (lambda l, s: l.kernel_statement_bind_string(s, 1, b"\xff"), 1, "string parameter is not valid UTF-8"),
        (lambda l, s: l.kernel_statement_bind_parameter(s, None, None, None), 1,
         "parameter sql_type must not be null"),
        (lambda l, s: l.kernel_statement_bind_parameter(s, None, b"", None), 1,
         "parameter sql_type must not be empty"),
        (lambda l, s: l.kernel_statement_bind_parameter(s, b"\xff", b"INT", None), 1,
         "parameter name is not valid UTF-8"),
        (lambda l, s: l.kernel_statement_set_sql(s, None), 1, "sql must not be null"),
        (lambda l, s: l.kernel_statement_set_query_tags(s, b"\xfe"), 1, "query_tags is not valid UTF-8"),
        (lambda l, s: l.kernel_statement_set_sql(None, b"x"), 1, "statement handle must not be null"),
        (lambda l, s: l.kernel_statement_execute(s, None), 1, "kernel_statement_execute: out must not be null"),
        (lambda l, s: l.kernel_statement_execute_with_timeout_ms(None, 5, None), 1,
         "kernel_statement_execute_with_timeout_ms: out must not be null"),
        (lambda l, s: l.kernel_statement_submit(), 1,
         "async submit is not exposed over the v0 C ABI; use the synchronous execute path"),
        (lambda l, s: l.kernel_statement_canceller_free(None), 1,
         "kernel_statement_canceller_free: handle must not be null"),
        (lambda l, s: l.kernel_statement_canceller_cancel(None, None), 1,
         "kernel_statement_canceller_cancel: handle must not be null"),
        (lambda l, s: l.kernel_statement_canceller_new(None, None), 1,
         "kernel_statement_canceller_new: stmt must not be null"),
        (lambda l, s: l.kernel_statement_canceller_new(s, None), 1, "kernel_statement_canceller_new: out must not be null"),
        (lambda l, s: l.kernel_statement_close(None), 1, "kernel_statement_close: stmt must not be null"),
    ],
)
def test_argument_errors(lib, stmt, call, status, message):
    assert call(lib, stmt) == status
    assert error_of(lib) == (status, message)


def test_ordinal_cap_and_gap_binding(lib, sea, stmt):
    assert lib.kernel_statement_set_sql(stmt, b"SELECT ?, ?, ?") == 0
    assert lib.kernel_statement_bind_int64(stmt, 65536, 7) == 0
    assert lib.kernel_statement_set_sql(stmt, b"SELECT ?, ?, ?") == 0  # clears the bindings
    assert lib.kernel_statement_bind_string(stmt, 3, "ü".encode()) == 0
    status, executed = execute(lib, stmt)
    assert status == 0, last_error(lib)
    params = posted(sea)["parameters"]
    assert [p.get("value") for p in params] == [None, None, "ü"]
    lib.kernel_executed_statement_close(executed)


def test_raw_parameters_and_query_tags(lib, sea, stmt):
    assert lib.kernel_statement_set_sql(stmt, b"SELECT :a, :b") == 0
    assert lib.kernel_statement_bind_parameter(stmt, b"a", b"INT", b"5") == 0
    assert lib.kernel_statement_bind_parameter(stmt, b"b", b"STRING", None) == 0
    assert lib.kernel_statement_set_query_tags(stmt, b"team:data") == 0
    assert lib.kernel_statement_set_query_tags(stmt, b"") == 0  # removes them
    status, executed = execute(lib, stmt)
    assert status == 0, last_error(lib)
    body = posted(sea)
    assert [(p["name"], p["type"], p.get("value")) for p in body["parameters"]] == [
        ("a", "INT", "5"), ("b", "STRING", None)]
    assert "query_tags" not in body
    lib.kernel_executed_statement_close(executed)


@pytest.mark.parametrize("timeout_ms", [0, 9223372036854])
def test_timeouts_that_complete(lib, sea, stmt, timeout_ms):
    assert lib.kernel_statement_bind_int64(stmt, 1, 1) == 0
    status, executed = execute(lib, stmt, timeout_ms)
    assert status == 0, last_error(lib)
    lib.kernel_executed_statement_close(executed)


def test_execute_with_timeout_null_statement_resets_out(lib):
    out = c_void_p(1234)
    assert lib.kernel_statement_execute_with_timeout_ms(None, 5, byref(out)) == 1
    assert out.value is None
    assert error_of(lib) == (1, "kernel_statement_execute_with_timeout_ms: stmt must not be null")


def test_sql_error_reaches_last_error(lib, stmt):
    assert lib.kernel_statement_set_sql(stmt, b"SELECT * FROM no_such_table") == 0
    status, executed = execute(lib, stmt)
    assert (status, executed.value) == (13, None)
    err = last_error(lib)
    assert err["sql_state"] and err["query_id"]


def test_timeout_above_maximum_sends_nothing(lib, sea, stmt):
    sea.clear_journal()
    status, executed = execute(lib, stmt, 9223372036855)
    assert (status, executed.value) == (1, None)
    assert error_of(lib) == (1, "client query timeout exceeds the maximum of 9223372036854 ms")
    assert sea.journal() == []


def test_small_timeout_expires_with_hyt00(lib, sea, stmt):
    sea.settings(default_wait_s=0)  # the id is known before the deadline
    assert lib.kernel_statement_set_sql(stmt, b"SELECT 1 /* sea: delay=60 */") == 0
    started = time.monotonic()
    status, executed = execute(lib, stmt, 300)
    assert (status, executed.value) == (7, None)
    err = last_error(lib)
    assert (err["message"], err["sql_state"]) == (b"Client query timeout expired", b"HYT00")
    assert err["query_id"]
    assert time.monotonic() - started < 30  # the statement runs 60 s


def test_reexecute_invalidates_previous_handle(lib, stmt):
    assert lib.kernel_statement_bind_int64(stmt, 1, 1) == 0
    status, first = execute(lib, stmt)
    assert status == 0
    stream = c_void_p()
    assert lib.kernel_executed_statement_get_result_stream(first, byref(stream)) == 0
    status, second = execute(lib, stmt)
    assert status == 0
    assert lib.kernel_executed_statement_query_id(first) is None
    assert error_of(lib) == (11, "executed statement was invalidated by a re-execute or close on its parent "
                                 "statement; read query_id before closing the statement")
    assert lib.kernel_executed_statement_num_modified_rows(first) == -1
    assert error_of(lib)[0] == 11
    from test_session_exports import ArrowArray, ArrowSchema
    assert lib.kernel_result_stream_next_batch(stream, byref(ArrowArray()), byref(ArrowSchema())) == 11
    assert error_of(lib) == (11, "result stream's executed statement was invalidated by a re-execute or close on "
                                 "its parent statement; drain/close the stream before closing the statement")
    assert lib.kernel_result_stream_close(stream) == 0
    assert lib.kernel_executed_statement_close(first) == 0
    assert lib.kernel_executed_statement_query_id(second)
    assert lib.kernel_executed_statement_close(second) == 0


def test_cancel_from_another_thread(lib, sea, stmt):
    sea.settings(default_wait_s=0)  # polling starts at once, with the id known
    canceller = c_void_p()
    assert lib.kernel_statement_canceller_new(stmt, byref(canceller)) == 0
    cancelled = c_bool(True)
    assert lib.kernel_statement_canceller_cancel(canceller, byref(cancelled)) == 0
    assert cancelled.value is False  # nothing executed yet
    assert lib.kernel_statement_canceller_cancel(canceller, None) == 0

    assert lib.kernel_statement_set_sql(stmt, b"SELECT 1 /* sea: stay_running */") == 0
    worker, outcome = execute_in_thread(lib, stmt)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        assert lib.kernel_statement_canceller_cancel(canceller, byref(cancelled)) == 0
        if cancelled.value:
            break
        time.sleep(0.05)
    worker.join(15)
    assert cancelled.value is True
    assert outcome == {"status": 8, "error": (8, "Statement was canceled")}
    assert lib.kernel_statement_canceller_free(canceller) == 0


@pytest.mark.parametrize("directives", ["stay_running ignore_cancel", "pending=60 ignore_cancel"])
def test_a_cancel_the_service_never_confirms_still_ends_execute(lib, sea, stmt, directives):
    sea.settings(default_wait_s=0)
    canceller = c_void_p()
    assert lib.kernel_statement_canceller_new(stmt, byref(canceller)) == 0
    assert lib.kernel_statement_set_sql(stmt, f"SELECT 1 /* sea: {directives} */".encode()) == 0
    worker, outcome = execute_in_thread(lib, stmt)
    statement_id = sea.wait_for(lambda e: e.method == "GET" and "/statements/" in e.path)[0].path.rsplit("/", 1)[1]
    cancelled = c_bool(False)
    sent = time.monotonic()
    assert lib.kernel_statement_canceller_cancel(canceller, byref(cancelled)) == 0
    worker.join(5 + 3)
    ended = time.monotonic()
    if worker.is_alive():  # unblock the hung execution before failing
        sea.request("DELETE", f"/api/2.0/sql/statements/{statement_id}")
        worker.join(10)
    assert cancelled.value is True
    assert ended - sent < 5 + 3
    assert outcome == {"status": 8, "error": (8, "Statement was canceled")}
    sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith(f"/statements/{statement_id}"), timeout=5)
    assert lib.kernel_statement_canceller_free(canceller) == 0


def test_a_statement_outlasting_the_request_timeout_is_polled_to_its_end(lib, sea):
    session = open_session(lib, sea, request_timeout=[2000])
    stmt = new_statement(lib, session, "SELECT 7 AS x /* sea: delay=3 */")
    status, executed = execute(lib, stmt)
    assert status == 0, error_of(lib)
    body = posted(sea)
    assert (body["wait_timeout"], body["on_wait_timeout"]) == ("0s", "CONTINUE")
    assert len(posted_statements(sea)) == 1
    assert lib.kernel_executed_statement_close(executed) == 0
    lib.kernel_statement_close(stmt)
    lib.kernel_session_close(session)


def test_cancel_before_the_statement_is_named_is_sent_when_it_is(lib, sea, stmt):
    sea.settings(default_wait_s=0.5)
    sea.script_fault(method="POST", path="/statements$", delay=1.0)
    canceller = c_void_p()
    assert lib.kernel_statement_canceller_new(stmt, byref(canceller)) == 0
    assert lib.kernel_statement_set_sql(stmt, b"SELECT 1 /* sea: stay_running */") == 0
    worker, outcome = execute_in_thread(lib, stmt)
    deadline = time.monotonic() + 10
    while not posted_statements(sea) and time.monotonic() < deadline:
        time.sleep(0.01)
    cancelled = c_bool(True)
    assert lib.kernel_statement_canceller_cancel(canceller, byref(cancelled)) == 0
    assert cancelled.value is False  # not sent now: the service holds the post
    worker.join(15)
    assert outcome["status"] == 8, outcome
    assert len([e for e in sea.journal() if e.path.endswith("/cancel")]) == 1
    assert lib.kernel_statement_canceller_free(canceller) == 0


def cancel_while_the_post_is_held(lib, sea, stmt, sql):
    """Executes `sql` on a thread and cancels once the service has its post,
    before it names the statement; gives the canceller, the thread, its
    outcome and when the cancel was asked for."""
    canceller = c_void_p()
    assert lib.kernel_statement_canceller_new(stmt, byref(canceller)) == 0
    assert lib.kernel_statement_set_sql(stmt, sql) == 0
    worker, outcome = execute_in_thread(lib, stmt)
    sea.wait_for(lambda e: e.method == "POST" and e.path.endswith("/statements"))
    cancelled = c_bool(True)
    asked = time.monotonic()
    assert lib.kernel_statement_canceller_cancel(canceller, byref(cancelled)) == 0
    assert cancelled.value is False  # nothing to send yet
    return canceller, worker, outcome, asked


def test_a_cancel_while_the_service_holds_the_post_ends_execute_within_the_bound(lib, sea, stmt):
    # Default timeouts: the post carries no wait and the service holds it 10 s.
    canceller, worker, outcome, asked = cancel_while_the_post_is_held(lib, sea, stmt,
                                                                      b"SELECT 1 /* sea: stay_running */")
    worker.join(15)
    assert time.monotonic() - asked < 9  # within its 5 s bound, not when the post answers (10 s)
    assert outcome == {"status": 8, "error": (8, "Statement was canceled")}
    # The held post is finished in the background: its statement is cancelled and closed once.
    [close] = sea.wait_for(lambda e: e.method == "DELETE" and "/statements/" in e.path, timeout=15)
    statement_id = close.path.rsplit("/", 1)[1]
    assert sea.statement_states() == {statement_id: "CLOSED"}
    assert len([e for e in sea.journal() if e.path.endswith(f"/statements/{statement_id}/cancel")]) == 1
    assert lib.kernel_statement_canceller_free(canceller) == 0


def release_the_post(sea):
    sea.release_held()


def cancel_as_another_client(sea):
    statement_id = sea.wait_for_statement("RUNNING")
    assert sea.request("POST", f"/api/2.0/sql/statements/{statement_id}/cancel").status == 200


# A cancel asked for while the service holds the post, which the test then
# answers: (SQL, held before it reaches the statement, what the test does after
# the cancel call, status, the rows or modified-row count of a result, cancel
# requests the service receives in all). The kernel sends a cancel only for a
# statement the answer reports still running.
HELD_POST_ANSWERS = {
    "succeeded, every row": ("SELECT range AS x FROM range(50)", True, release_the_post, 0, list(range(50)), 0),
    "succeeded, data changed": ("INSERT INTO sales (id) SELECT 5000 + range FROM range(50)", True, release_the_post,
                                0, 50, 0),
    "failed": ('SELECT 1 /* sea: fail sql_state=42000 message="no luck" */', True, release_the_post, 13, None, 0),
    "canceled by another client": ("SELECT 1 /* sea: stay_running */", False, cancel_as_another_client, 8, None, 1),
    "still running": ("SELECT 1 /* sea: stay_running default_wait_s=0 */", True, release_the_post, 8, None, 1),
}


@pytest.mark.parametrize("sql, gated, answer, status, result, cancels", HELD_POST_ANSWERS.values(),
                         ids=HELD_POST_ANSWERS.keys())
def test_a_cancel_while_the_post_is_held_ends_with_what_the_answer_reports(lib, sea, stmt, sql, gated, answer,
                                                                            status, result, cancels):
    if gated:
        sea.script_fault(method="POST", path="/statements$", hold=True)
    canceller, worker, outcome, asked = cancel_while_the_post_is_held(lib, sea, stmt, sql.encode())
    answer(sea)
    worker.join(15)
    assert time.monotonic() - asked < 9  # within its 5 s bound, not when a held post answers (10 s)
    assert lib.kernel_statement_canceller_free(canceller) == 0
    assert outcome["status"] == status, outcome
    [statement_id] = sea.statement_states()
    assert len([e for e in sea.journal() if e.path.endswith(f"/statements/{statement_id}/cancel")]) == cancels
    if status == 13:
        assert "no luck" in outcome["error"][1], outcome
    if status == 8:
        assert outcome["error"] == (8, "Statement was canceled")
    if status != 0:
        sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith(f"/statements/{statement_id}"), timeout=5)
        return
    # The statement's work was done: its result is returned whole, and it is
    # closed only with its handle.
    executed = outcome["executed"]
    assert not [e for e in sea.journal() if e.method == "DELETE"]
    if isinstance(result, int):
        assert lib.kernel_executed_statement_num_modified_rows(executed) == result
    else:
        stream = take_stream(lib, executed)
        rows = []
        while (batch := next_batch(lib, stream)) is not None:
            assert not isinstance(batch, int), last_error(lib)
            rows += batch.column(0).to_pylist()
        assert rows == result
        assert lib.kernel_result_stream_close(stream) == 0
    assert lib.kernel_executed_statement_close(executed) == 0


@pytest.mark.parametrize("sql, state", [
    ("SELECT * FROM sales /* sea: pending=3600 */", "PENDING"),
    ("SELECT * FROM sales /* sea: stay_running */", "RUNNING"),
    ("INSERT INTO t VALUES (1), (2), (3), (4), (5) /* sea: pending=3600 */", "PENDING"),
])
def test_a_statement_closed_before_its_result_was_read_fails(lib, sea, session, sql, state):
    stmt = new_statement(lib, session, "CREATE TABLE t (x INT)")
    status, executed = execute(lib, stmt)
    assert status == 0, error_of(lib)
    assert lib.kernel_executed_statement_close(executed) == 0
    assert lib.kernel_statement_set_sql(stmt, sql.encode()) == 0
    worker, outcome = execute_in_thread(lib, stmt)
    # The statement cannot end by itself: the execution still waits when the close comes.
    statement_id = sea.wait_for_statement(state)
    sea.close_statement(statement_id)
    worker.join(20)
    assert outcome == {"status": 11, "error": (
        11, f"Statement {statement_id} was closed on the service before its result was read: its result, and "
            "whether it completed, are unknown (a data change may or may not have been made)")}
    assert len([e for e in sea.journal() if e.method == "DELETE" and e.path.endswith(statement_id)]) == 1
    lib.kernel_statement_close(stmt)


def test_a_slow_post_still_names_its_statement_before_the_request_timeout(lib, sea):
    # The post takes 1 s to arrive; the statement outlasts a 5 s wait.
    session = open_session(lib, sea, request_timeout=[5500])
    sea.script_fault(method="POST", path="/statements$", delay=1)
    stmt = new_statement(lib, session, "SELECT 7 AS x /* sea: delay=5.5 */")
    status, executed = execute(lib, stmt)
    assert status == 0, error_of(lib)
    assert (posted(sea)["wait_timeout"], posted(sea)["on_wait_timeout"]) == ("0s", "CONTINUE")
    assert lib.kernel_executed_statement_close(executed) == 0
    lib.kernel_statement_close(stmt)
    lib.kernel_session_close(session)


def posted_statements(sea):
    return [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]
