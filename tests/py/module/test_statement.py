"""Statement and StatementCanceller: what the setters and binds send, argument
checks, closing, interrupting execute() with a signal, and cancelling from
another thread, against the local SEA service."""
import datetime
import json
import os
import subprocess
import sys
import threading
import time
from decimal import Decimal

import pytest

# Runs until cancelled; the POST answers at once, so the statement id is known
# (and cancellable) after one round trip.
RUNS_FOREVER = "SELECT 1 AS x /* sea: stay_running default_wait_s=0 */"


def statement_posts(sea):
    return [e.json() for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]


def unordered(value):
    """Lists of records compared without their order (tags and named
    parameters are kept in maps)."""
    return sorted(value, key=json.dumps) if isinstance(value, list) else value


def cancel_requests(sea, statement_id=None):
    return [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/cancel")
            and (statement_id is None or f"/statements/{statement_id}/" in e.path)]


@pytest.fixture
def statement(open_session):
    return open_session().statement()


# (calls on a new statement, what the request carries, the rows answered)
SPEC_CASES = {
    "set_sql clears binds but keeps limit and tags": (
        lambda s: (s.set_sql("SELECT ? AS a"), s.bind_param(1, "5", "INT"), s.set_row_limit(7),
                   s.set_query_tags({"team": "data", "bare": None}), s.set_sql("SELECT 2 AS b")),
        {"parameters": None, "row_limit": 7,
         "query_tags": [{"key": "bare"}, {"key": "team", "value": "data"}]},
        [{"b": 2}]),
    "a later ordinal leaves the gap bound to NULL": (
        lambda s: (s.set_sql("SELECT ? AS a, ? AS b, ? AS c"), s.bind_param(3, "9", "BIGINT")),
        {"parameters": [{"ordinal": 1, "type": "STRING", "value": None},
                        {"ordinal": 2, "type": "STRING", "value": None},
                        {"ordinal": 3, "type": "BIGINT", "value": "9"}]},
        [{"a": None, "b": None, "c": 9}]),
    "a bound ordinal is replaced": (
        lambda s: (s.set_sql("SELECT ? AS a"), s.bind_param(1, "1", "INT"), s.bind_param(1, "2", "INT")),
        {"parameters": [{"ordinal": 1, "type": "INT", "value": "2"}]},
        [{"a": 2}]),
    "None binds NULL whatever the type": (
        lambda s: (s.set_sql("SELECT ? AS a"), s.bind_param(1, None, "no such type")),
        {"parameters": [{"ordinal": 1, "type": "STRING", "value": None}]},
        [{"a": None}]),
    "named parameters": (
        lambda s: (s.set_sql("SELECT :n AS n, :t AS t"), s.bind_named_param("n", "1.5", "decimal(3,1)"),
                   s.bind_named_param(name="t", value_str="x", sql_type="STRING")),
        {"parameters": [{"name": "n", "type": "DECIMAL(3,1)", "value": "1.5"},
                        {"name": "t", "type": "STRING", "value": "x"}]},
        [{"n": Decimal("1.5"), "t": "x"}]),
    "row limit None clears it": (
        lambda s: (s.set_sql("SELECT 1 AS a"), s.set_row_limit(5), s.set_row_limit(None)),
        {"row_limit": None}, [{"a": 1}]),
    "row limit 0 is sent as 0": (
        lambda s: (s.set_sql("SELECT i FROM range(3) t(i)"), s.set_row_limit(0)),
        {"row_limit": 0}, None),
    "empty tags change nothing and allow tags later": (
        lambda s: (s.set_sql("SELECT 1 AS a"), s.set_query_tags({}), s.set_query_tags(tags={"k": "v"})),
        {"query_tags": [{"key": "k", "value": "v"}]}, [{"a": 1}]),
}


@pytest.mark.parametrize("setup, sent, rows", SPEC_CASES.values(), ids=SPEC_CASES.keys())
def test_the_specification_reaches_the_service(sea, statement, setup, sent, rows):
    setup(statement)
    result = statement.execute().fetch_all_arrow()
    body = statement_posts(sea)[-1]
    for key, value in sent.items():
        assert unordered(body.get(key)) == unordered(value), key
    if rows is not None:
        assert result.to_pylist() == rows


TYPED_VALUES = [
    # sql_type as given, value text, type sent, value sent, value answered
    ("int", "7", "INT", "7", 7),
    ("BIGINT", "-9000000000", "BIGINT", "-9000000000", -9000000000),
    ("Boolean", "true", "BOOLEAN", "true", True),
    ("double", "1.25", "DOUBLE", "1.25", 1.25),
    ("STRING", "h\u00e9llo, 'quoted'", "STRING", "h\u00e9llo, 'quoted'", "h\u00e9llo, 'quoted'"),
    ("DATE", "2024-02-29", "DATE", "2024-02-29", datetime.date(2024, 2, 29)),
    ("TIMESTAMP", "2024-01-02T03:04:05+02:00", "TIMESTAMP", "2024-01-02 01:04:05", None),
]


@pytest.mark.parametrize("sql_type, text, wire_type, wire_value, answered", TYPED_VALUES,
                         ids=[case[0] for case in TYPED_VALUES])
def test_typed_parameters_arrive_typed(sea, statement, sql_type, text, wire_type, wire_value, answered):
    statement.set_sql("SELECT ? AS v")
    statement.bind_param(1, text, sql_type)
    rows = statement.execute().fetch_all_arrow().to_pylist()
    assert statement_posts(sea)[-1]["parameters"] == [{"ordinal": 1, "type": wire_type, "value": wire_value}]
    if answered is not None:
        assert rows == [{"v": answered}]


@pytest.mark.parametrize("ordinal, message", [
    (0, "positional parameter ordinal must be >= 1 (1-based)"),
    (-5, "positional parameter ordinal must be >= 1 (1-based)"),
    (65537, "positional parameter ordinal 65537 exceeds the maximum of 65536"),
    (2**62, f"positional parameter ordinal {2**62} exceeds the maximum of 65536"),
])
def test_bind_param_refuses_ordinals_out_of_range(kernel, statement, ordinal, message):
    # The ordinal is judged before the value and the type are looked at.
    with pytest.raises(kernel.KernelError) as info:
        statement.bind_param(ordinal, "not a number", "no such type")
    assert (info.value.code, info.value.message, str(info.value)) == ("InvalidArgument", message, message)
    assert info.value.retryable is False


def test_the_highest_ordinal_is_accepted(sea, statement):
    statement.set_sql("SELECT 1 AS a")
    statement.bind_param(65536, "1", "INT")
    statement.set_sql("SELECT ? AS a")  # the binds go; the statement still works
    statement.bind_param(1, "3", "INT")
    assert statement.execute().fetch_all_arrow().to_pylist() == [{"a": 3}]


@pytest.mark.parametrize("bind, message", [
    (lambda s: s.bind_param(1, "1", "NOPE"), 'unsupported parameter SQL type: "NOPE"'),
    (lambda s: s.bind_param(1, "abc", "INT"), 'invalid INT literal "abc": invalid digit found in string'),
    (lambda s: s.bind_named_param("n", "2024-13-01", "DATE"), None),
    (lambda s: s.bind_named_param("", "1", "INT"), "named parameter name must not be empty"),
], ids=["type name", "literal", "named literal", "empty name"])
def test_refused_binds_raise_kernel_errors_and_bind_nothing(kernel, sea, statement, bind, message):
    statement.set_sql("SELECT 1 AS a")
    with pytest.raises(kernel.KernelError) as info:
        bind(statement)
    assert info.value.code == "InvalidArgument"
    if message is not None:
        assert info.value.message == message
    statement.execute()
    assert "parameters" not in statement_posts(sea)[-1]


def test_query_tags_can_be_set_once(kernel, sea, statement):
    statement.set_sql("SELECT 1 AS a")
    statement.set_query_tags({"first": "1"})
    with pytest.raises(kernel.KernelError) as info:
        statement.set_query_tags({"second": "2"})
    assert info.value.code == "InvalidArgument"
    statement.execute()
    assert statement_posts(sea)[-1]["query_tags"] == [{"key": "first", "value": "1"}]


@pytest.mark.parametrize("call, error", [
    (lambda s: s.set_sql(1), TypeError),
    (lambda s: s.set_sql(), TypeError),
    (lambda s: s.set_sql("x", "y"), TypeError),
    (lambda s: s.set_row_limit("5"), TypeError),
    (lambda s: s.set_row_limit(2**63), OverflowError),
    (lambda s: s.set_query_tags([("a", "b")]), TypeError),
    (lambda s: s.set_query_tags({"a": 1}), TypeError),
    (lambda s: s.bind_param("1", "1", "INT"), TypeError),
    (lambda s: s.bind_param(2**64, "1", "INT"), OverflowError),
    (lambda s: s.bind_param(1, 1, "INT"), TypeError),
    (lambda s: s.bind_named_param("n", "1", None), TypeError),
    (lambda s: s.bind_named_param(name="n", value="1", sql_type="INT"), TypeError),
    (lambda s: s.execute(1), TypeError),
])
def test_bad_arguments_raise_type_and_overflow_errors(statement, call, error):
    with pytest.raises(error):
        call(statement)


def test_closed_statement(kernel, sea, statement):
    canceller = statement.canceller()
    assert statement.close() is None
    assert statement.close() is None
    calls = [lambda: statement.set_sql("SELECT 1"), lambda: statement.set_row_limit(1),
             lambda: statement.set_query_tags({}), lambda: statement.bind_param(1, "1", "INT"),
             lambda: statement.bind_named_param("n", "1", "INT"), statement.canceller, statement.execute,
             statement.submit]
    for call in calls:
        with pytest.raises(kernel.KernelError) as info:
            call()
        assert (info.value.code, info.value.message) == ("InvalidStatementHandle", "Statement is closed")
    # Arguments are still checked first, and the canceller outlives the statement.
    with pytest.raises(TypeError):
        statement.set_sql(None)
    assert canceller.statement_id() is None
    assert canceller.cancel() is None
    assert statement_posts(sea) == [] and cancel_requests(sea) == []


def test_session_statement_sends_nothing(kernel, sea, open_session):
    session = open_session()
    before = len(sea.journal())
    first, second = session.statement(), session.statement()
    assert first is not second and type(first) is kernel.Statement
    assert len(sea.journal()) == before
    session.close()
    with pytest.raises(kernel.KernelError, match="^Session is closed$"):
        session.statement()


def test_canceller_before_any_execution_sends_nothing(sea, statement):
    canceller = statement.canceller()
    assert canceller.statement_id() is None
    assert canceller.cancel() is None
    assert cancel_requests(sea) == []


def test_canceller_cancels_a_running_execute_from_another_thread(kernel, sea, statement):
    statement.set_sql(RUNS_FOREVER)
    canceller = statement.canceller()
    seen = {}

    def cancel_once_running():
        deadline = time.monotonic() + 10
        while canceller.statement_id() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        # The running execute() holds the statement exclusively.
        for name, call in [("canceller", statement.canceller), ("set_sql", lambda: statement.set_sql("SELECT 2"))]:
            try:
                call()
            except RuntimeError as error:
                seen[name] = str(error)
        seen["id"] = canceller.statement_id()
        canceller.cancel()

    thread = threading.Thread(target=cancel_once_running)
    thread.start()
    with pytest.raises(kernel.KernelError) as info:
        statement.execute()
    thread.join()
    assert info.value.code == "Cancelled"
    assert seen["canceller"] == "Already mutably borrowed" and seen["set_sql"] == "Already borrowed"
    assert len(cancel_requests(sea, seen["id"])) >= 1
    # Nothing is left borrowed: the statement runs again.
    statement.set_sql("SELECT 3 AS c")
    assert statement.execute().fetch_all_arrow().to_pylist() == [{"c": 3}]


# A statement whose cancel the service accepts (200) without ever reporting it.
UNCONFIRMED_CANCEL = {
    "running": "SELECT 1 AS x /* sea: stay_running ignore_cancel */",
    "pending": "SELECT 1 AS x /* sea: pending=60 ignore_cancel */",
}
# The kernel's bound after the cancel, with room for a loaded machine.
CANCEL_BOUND_S = 5
CANCEL_SLACK_S = 3


def in_daemon_thread(fn):
    """Starts fn on a daemon thread (a hung call cannot hold the test run); the
    returned dict gets 'result' or 'error' and 'ended' (monotonic time)."""
    outcome = {}

    def body():
        try:
            outcome["result"] = fn()
        except BaseException as error:  # noqa: BLE001 - reported to the test
            outcome["error"] = error
        outcome["ended"] = time.monotonic()

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


def close_if_hung(sea, thread, statement_id):
    """A call that did not end in time: close its statement so that it ends."""
    if thread.is_alive():
        sea.request("DELETE", f"/api/2.0/sql/statements/{statement_id}")
        thread.join(10)


@pytest.mark.parametrize("sql", UNCONFIRMED_CANCEL.values(), ids=UNCONFIRMED_CANCEL.keys())
def test_a_cancel_the_service_never_confirms_still_ends_execute(kernel, sea, statement, sql):
    sea.settings(default_wait_s=0)
    statement.set_sql(sql)
    canceller = statement.canceller()
    thread, outcome = in_daemon_thread(statement.execute)
    deadline = time.monotonic() + 10
    while canceller.statement_id() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    statement_id = canceller.statement_id()
    time.sleep(0.6)  # polling is under way
    sent = time.monotonic()
    canceller.cancel()
    thread.join(CANCEL_BOUND_S + CANCEL_SLACK_S)
    close_if_hung(sea, thread, statement_id)
    error = outcome.get("error")
    assert isinstance(error, kernel.KernelError), outcome
    assert (error.code, error.query_id) == ("Cancelled", statement_id)
    assert outcome["ended"] - sent < CANCEL_BOUND_S + CANCEL_SLACK_S
    assert len(cancel_requests(sea, statement_id)) == 1
    # The statement is closed in the background.
    assert len(sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith(f"/statements/{statement_id}"),
                            timeout=5)) == 1


def test_a_cancel_before_the_service_names_the_statement_ends_execute_within_the_bound(kernel, sea, open_session):
    # Default timeouts: the posts carry no wait and the service holds them 10 s.
    session = open_session()
    statements = [session.statement() for _ in range(6)]
    for i, statement in enumerate(statements):
        statement.set_sql(f"SELECT {i} AS x /* sea: stay_running */")
    cancellers = [statement.canceller() for statement in statements]
    runs = [in_daemon_thread(statement.execute) for statement in statements]
    sea.wait_for(lambda e: e.method == "POST" and e.path.endswith("/statements"), count=len(statements))
    asked = time.monotonic()
    for canceller in cancellers:
        canceller.cancel()  # nothing to send yet
    for thread, _ in runs:
        thread.join(CANCEL_BOUND_S + CANCEL_SLACK_S + 5)
    for _, outcome in runs:
        assert getattr(outcome.get("error"), "code", None) == "Cancelled", outcome
        assert outcome["ended"] - asked < CANCEL_BOUND_S + CANCEL_SLACK_S
    # The held posts are finished in the background: each statement is
    # cancelled and closed once its id arrives.
    deletes = sea.wait_for(lambda e: e.method == "DELETE" and "/statements/" in e.path, count=len(statements),
                           timeout=15)
    states = sea.statement_states()
    assert sorted(e.path.rsplit("/", 1)[1] for e in deletes) == sorted(states)
    assert set(states.values()) == {"CLOSED"}
    assert all(len(cancel_requests(sea, statement_id)) == 1 for statement_id in states)


def release_the_post(sea):
    sea.release_held()


def cancel_as_another_client(sea):
    statement_id = sea.wait_for_statement("RUNNING")
    assert sea.request("POST", f"/api/2.0/sql/statements/{statement_id}/cancel").status == 200


# A cancel asked for while the service holds the post, which the test then
# answers: (SQL, held before it reaches the statement, what the test does after
# the cancel call, the outcome, cancel requests the service receives in all).
# The kernel sends a cancel only for a statement the answer reports still
# running; the outcome is rows, a modified-row count, or an error code.
HELD_POST_ANSWERS = {
    "succeeded, every row": ("SELECT range AS x FROM range(50)", True, release_the_post,
                             [{"x": x} for x in range(50)], 0),
    "succeeded, data changed": ("INSERT INTO sales (id) SELECT 5000 + range FROM range(50)", True, release_the_post,
                                50, 0),
    "failed": ('SELECT 1 /* sea: fail sql_state=42000 message="no luck" */', True, release_the_post, "SqlError", 0),
    "canceled by another client": ("SELECT 1 /* sea: stay_running */", False, cancel_as_another_client, "Cancelled",
                                   1),
    "still running": ("SELECT 1 /* sea: stay_running default_wait_s=0 */", True, release_the_post, "Cancelled", 1),
}


@pytest.mark.parametrize("sql, gated, answer, expected, cancels", HELD_POST_ANSWERS.values(),
                         ids=HELD_POST_ANSWERS.keys())
def test_a_cancel_while_the_post_is_held_ends_with_what_the_answer_reports(kernel, sea, statement, sql, gated, answer,
                                                                            expected, cancels):
    if gated:
        sea.script_fault(method="POST", path="/statements$", hold=True)
    statement.set_sql(sql)
    canceller = statement.canceller()
    thread, outcome = in_daemon_thread(statement.execute)
    sea.wait_for(lambda e: e.method == "POST" and e.path.endswith("/statements"))
    asked = time.monotonic()
    canceller.cancel()  # nothing to send yet
    answer(sea)
    thread.join(CANCEL_BOUND_S + CANCEL_SLACK_S)
    [statement_id] = sea.statement_states()
    close_if_hung(sea, thread, statement_id)
    assert outcome["ended"] - asked < CANCEL_BOUND_S + CANCEL_SLACK_S
    assert len(cancel_requests(sea, statement_id)) == cancels
    if isinstance(expected, str):
        error = outcome.get("error")
        assert (getattr(error, "code", None), getattr(error, "query_id", None)) == (expected, statement_id), outcome
        sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith(f"/statements/{statement_id}"), timeout=5)
        return
    # The statement's work was done: its result is returned whole, and it is
    # closed only with its handle.
    executed = outcome["result"]
    assert not [e for e in sea.journal() if e.method == "DELETE"]
    if isinstance(expected, int):
        assert executed.num_modified_rows == expected
    else:
        assert executed.fetch_all_arrow().to_pylist() == expected
    executed.close()


# request_timeout_secs -> the wait the execute asks for (None: the key is not sent)
WAIT_FOR_REQUEST_TIMEOUT = [(None, None), (120, None), (20, None), (19.9, "9s"), (12, "6s"), (10, "5s"),
                            (9.9, "0s"), (0.5, "0s")]


@pytest.mark.parametrize("request_timeout, wait", WAIT_FOR_REQUEST_TIMEOUT)
def test_execute_asks_for_a_wait_its_request_timeout_outlasts(sea, open_session, request_timeout, wait):
    options = {} if request_timeout is None else {"request_timeout_secs": request_timeout}
    statement = open_session(**options).statement()
    statement.set_sql("SELECT 1 AS x")
    assert statement.execute().fetch_all_arrow().to_pylist() == [{"x": 1}]
    [post] = [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]
    body = post.json()
    assert (body.get("wait_timeout"), body.get("on_wait_timeout")) == (wait, wait and "CONTINUE")
    if wait is None:  # the body as ever: these keys, in this order
        assert list(body) == ["warehouse_id", "statement", "session_id", "session_version", "disposition", "format",
                              "result_compression"]
    else:
        assert post.body.index('"format"') < post.body.index('"wait_timeout"') < post.body.index(
            '"on_wait_timeout"') < post.body.index('"result_compression"')


@pytest.mark.parametrize("request_timeout, running", [(2, 3), (6, 7)])
def test_a_statement_outlasting_the_request_timeout_is_polled_to_its_rows(sea, open_session, request_timeout,
                                                                          running):
    statement = open_session(request_timeout_secs=request_timeout).statement()
    statement.set_sql(f"SELECT 7 AS x /* sea: delay={running} */")
    assert statement.execute().fetch_all_arrow().to_pylist() == [{"x": 7}]
    posts = [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]
    assert len(posts) == 1  # never posted twice
    assert [e for e in sea.journal() if e.method == "GET" and "/statements/" in e.path]


def test_a_slow_post_still_names_its_statement_before_the_request_timeout(sea, open_session):
    # Each post takes 1 s to arrive; the statements outlast the waits asked for
    # (and the service's 10 s hold of a post that asks for none).
    cases = {5.5: ("0s", 5.5), 10.5: ("5s", 10.5)}  # request timeout: (wait sent, seconds the statement runs)
    sessions = {timeout: open_session(request_timeout_secs=timeout) for timeout in cases}
    sea.script_fault(method="POST", path="/statements$", delay=1, times=len(cases))

    def run(timeout):
        statement = sessions[timeout].statement()
        statement.set_sql(f"SELECT {int(timeout)} AS x /* sea: delay={cases[timeout][1]} */")
        return statement.execute().fetch_all_arrow().to_pylist()

    runs = {timeout: in_daemon_thread(lambda timeout=timeout: run(timeout)) for timeout in cases}
    for timeout, (thread, outcome) in runs.items():
        thread.join(30)
        assert outcome.get("result") == [{"x": int(timeout)}], outcome
    waits = sorted(e.json()["wait_timeout"] for e in sea.journal()
                   if e.method == "POST" and e.path.endswith("/statements"))
    assert waits == sorted(wait for wait, _ in cases.values())
    assert not {"PENDING", "RUNNING"} & set(sea.statement_states().values())


INTERRUPT_SCRIPT = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import selvandrix_sql_kernel as kernel

session = kernel.Session(sys.argv[2], sys.argv[3], access_token=sys.argv[4])
statement = session.statement()
canceller = statement.canceller()
out = {}

def signal_once_running(signum, key, previous=None):
    while canceller.statement_id() in (None, previous):
        time.sleep(0.01)
    time.sleep(0.3)
    out[key] = canceller.statement_id()
    out["signalled"] = time.monotonic()
    os.kill(os.getpid(), signum)

statement.set_sql(sys.argv[5])
threading.Thread(target=signal_once_running, args=(signal.SIGINT, "interrupted_id")).start()
try:
    statement.execute()
except KeyboardInterrupt:
    out["latency"] = time.monotonic() - out["signalled"]

class FromHandler(Exception):
    pass

def handler(signum, frame):
    raise FromHandler("raised by the handler")

signal.signal(signal.SIGUSR1, handler)
threading.Thread(target=signal_once_running, args=(signal.SIGUSR1, "handler_id", out["interrupted_id"])).start()
try:
    statement.execute()
except FromHandler as error:
    out["handler_error"] = str(error)

statement.set_sql("SELECT 42 AS answer")
out["again"] = statement.execute().fetch_all_arrow().to_pylist()
session.close()
print(json.dumps(out))
"""


def test_a_signal_interrupts_execute_and_cancels_the_statement(kernel_path, sea):
    done = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, kernel_path, sea.base_url, sea.http_path,
                           sea.token, RUNS_FOREVER], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["latency"] < 0.4
    assert out["again"] == [{"answer": 42}]
    assert out["handler_error"] == "raised by the handler"
    # Both abandoned executions were cancelled on the service.
    assert out["interrupted_id"] != out["handler_id"]
    for key in ("interrupted_id", "handler_id"):
        assert len(cancel_requests(sea, out[key])) == 1, key


ABANDON_SCRIPT = r"""
import _thread, json, sys, threading, time
sys.path[:0] = sys.argv[1:3]
import selvandrix_sql_kernel as kernel
from local_sea.testing import LocalSea

phase, action = sys.argv[3:5]
with LocalSea() as sea:
    if phase == "polling":
        sea.settings(default_wait_s=0)  # the post answers at once: the id is known
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql("SELECT 1 AS x /* sea: stay_running */")

    def interrupt_once_under_way():
        method = "GET" if phase == "polling" else "POST"
        while not [e for e in sea.journal() if e.method == method and "/statements" in e.path]:
            time.sleep(0.01)
        _thread.interrupt_main()

    threading.Thread(target=interrupt_once_under_way, daemon=True).start()
    try:
        statement.execute()
    except KeyboardInterrupt:
        pass
    if action == "close":
        statement.close()
    elif action == "execute again":
        statement.set_sql("SELECT 2 AS y")
        statement.execute().fetch_all_arrow()
    elif action == "session close":
        session.close()
    elif action == "release":
        del statement, session
    [first] = list(sea.statement_states())[:1]
    closes = lambda: [e for e in sea.journal() if e.method == "DELETE" and e.path.endswith("/statements/" + first)]
    deadline = time.monotonic() + 20
    while not closes() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)  # room for a second close
    print(json.dumps({"closes": len(closes()), "state": sea.statement_states()[first]}))
"""


def test_an_interrupted_execution_is_closed_once_whatever_follows(kernel_path):
    # Ctrl-C while the service holds the post (id unknown) or while the
    # statement is polled (id known); then the caller goes on in one of four ways.
    import local_sea
    paths = [kernel_path, os.path.dirname(os.path.dirname(local_sea.__file__))]
    cases = [(phase, action) for phase in ("held post", "polling")
             for action in ("close", "release", "execute again", "session close")]
    children = {case: subprocess.Popen([sys.executable, "-c", ABANDON_SCRIPT, *paths, *case], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True) for case in cases}
    outcomes = {}
    for case, child in children.items():
        out, err = child.communicate(timeout=90)
        assert child.returncode == 0, (case, err[-2000:])
        outcomes[case] = json.loads(out.strip().splitlines()[-1])
    assert outcomes == {case: {"closes": 1, "state": "CLOSED"} for case in cases}


EXIT_SCRIPT = r"""
import atexit, json, sys, threading, time
WAITED_FOR = sys.argv[6] == "waited for"
outcomes = []
if WAITED_FOR:
    # Registered before the module's exit function: runs after it.
    @atexit.register
    def wait_for_workers():
        outcomes.append("joining")
        for worker in workers:
            worker.join()
        print(json.dumps(outcomes), flush=True)

sys.path.insert(0, sys.argv[1])
import selvandrix_sql_kernel as kernel

session = kernel.Session(sys.argv[2], sys.argv[3], access_token=sys.argv[4])

def work():
    # A worker that reports each failure and tries again.
    statement = session.statement()
    statement.set_sql(sys.argv[5])
    while True:
        try:
            statement.execute()
        except kernel.KernelError as error:
            if WAITED_FOR:
                outcomes.append(str(error))
                return
            print("failed:", error, file=sys.stderr)

workers = [threading.Thread(target=work, daemon=True) for _ in range(4)]
for worker in workers:
    worker.start()
time.sleep(0.5)

class SlowTeardown:
    # Keeps the finalising interpreter unlocked for a while, so the daemon
    # threads wake up meanwhile.
    def __del__(self, sleep=time.sleep):
        sleep(0.5)

slow = SlowTeardown()
print("exiting", flush=True)
"""


def test_the_interpreter_exits_while_daemon_threads_execute(kernel_path, sea):
    # Their execute() wakes every slice and is stopped by the exit: neither
    # may bring them back into Python before the interpreter has finalised. One
    # that writes to a buffered sys.stderr then is ended holding the buffer's
    # lock, and the interpreter aborts when it flushes the stream. An exit
    # function that waits for them gets them back after the exit's bound.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    cases = ["left", "left", "left", "waited for"]
    children = [subprocess.Popen([sys.executable, "-c", EXIT_SCRIPT, kernel_path, sea.base_url, sea.http_path,
                                  sea.token, RUNS_FOREVER, case], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=env) for case in cases]
    exiting = "the process is exiting: the kernel does no more work"
    expected = {"left": "exiting\n", "waited for": "exiting\n" + json.dumps(["joining"] + [exiting] * 4) + "\n"}
    for case, child in zip(cases, children):
        out, err = child.communicate(timeout=60)
        assert (child.returncode, out, err) == (0, expected[case], ""), (case, err[-2000:])


FIRST_IMPORT_AT_EXIT_SCRIPT = r"""
import atexit, sys, threading
sys.path.insert(0, sys.argv[1])
first_use = threading.Event()

def work():
    first_use.wait()
    import selvandrix_sql_kernel as kernel
    session = kernel.Session(sys.argv[2], sys.argv[3], access_token=sys.argv[4])
    statement = session.statement()
    statement.set_sql(sys.argv[5])
    statement.execute()
    print("returned to Python", file=sys.stderr)

for _ in range(4):
    threading.Thread(target=work, daemon=True).start()

@atexit.register
def first_use_at_exit():
    if sys.argv[6] == "in the callback":
        import selvandrix_sql_kernel
    first_use.set()
    print("at exit", flush=True)
    sys.stdin.readline()  # once every worker waits in the kernel
"""


@pytest.mark.parametrize("importer", ["in the callback", "in the workers"])
def test_the_exit_holds_when_the_first_import_came_at_exit(kernel_path, sea, importer):
    # Imported while the atexit callbacks run, the module's own exit callback
    # is never called; the workers, still in the kernel as the interpreter
    # finalises, must still not come back into Python.
    child = subprocess.Popen([sys.executable, "-c", FIRST_IMPORT_AT_EXIT_SCRIPT, kernel_path, sea.base_url,
                              sea.http_path, sea.token, RUNS_FOREVER, importer],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "at exit\n"
        sea.wait_for(lambda e: e.method == "POST" and e.path.endswith("/statements"), count=4)
        out, err = child.communicate("\n", timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out, err) == (0, "", ""), err[-2000:]


CONVERTING_AT_EXIT_SCRIPT = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import selvandrix_sql_kernel as kernel

session = kernel.Session(sys.argv[2], sys.argv[3], access_token=sys.argv[4])
statement = session.statement()
statement.set_sql("SELECT range AS x FROM range(100)")
executed = statement.execute()

def convert_for_ever():
    while True:
        executed.arrow_schema()

for _ in range(4):
    threading.Thread(target=convert_for_ever, daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""


def test_the_interpreter_exits_while_daemon_threads_convert_to_pyarrow(kernel_path, sea):
    # The interpreter ends such threads inside a method, in the middle of a
    # pyarrow call: the unwinding must neither be swallowed nor touch Python.
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", CONVERTING_AT_EXIT_SCRIPT, kernel_path, sea.base_url,
                               sea.http_path, sea.token], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr


def test_execute_and_submit_log_their_debug_events(kernel, statement, caplog):
    statement.set_sql("SELECT 1 AS a")
    with caplog.at_level("DEBUG", logger="selvandrix.sql.kernel.hostbind"):
        kernel.reset_logging()  # the bridge caches levels
        statement.execute()
        statement.submit()
    kernel.reset_logging()
    messages = [r.getMessage() for r in caplog.records if r.name == "selvandrix.sql.kernel.hostbind"]
    assert "Statement.execute: running statement synchronously (GIL released, interruptible)" in messages
    assert "Statement.submit: submitting statement async (GIL released)" in messages


def test_submit_returns_without_waiting(kernel, sea, statement):
    statement.set_sql(RUNS_FOREVER)
    handle = statement.submit()
    assert type(handle) is kernel.ExecutedAsyncStatement
    assert statement_posts(sea)[-1]["wait_timeout"] == "0s"
    handle.cancel()
