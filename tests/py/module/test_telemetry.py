"""Telemetry seen from the endpoint: the events of a session in the wire
format, batching per host, the circuit breaker, and that telemetry never
stands in the caller's way, against the local SEA service."""
import json
import logging
import os
import subprocess
import sys
import textwrap
import time

import pytest

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "telemetry_events.json")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
LINKS = "/* sea: inline_limit_bytes=0 chunk_rows=700 batch_rows=300 links_per_page=2 */ "
FAILING = '/* sea: fail sql_state=42P01 message="[TABLE_OR_VIEW_NOT_FOUND] secret_table SQLSTATE: 42P01" */ '
# Telemetry on; nothing flushes by itself unless a test says so.
QUIET = dict(telemetry_enabled=True, telemetry_batch_size=1000, telemetry_flush_interval_ms=3_600_000)


def telemetry_posts(sea):
    return [e for e in sea.journal("api") if e.path == "/telemetry-ext"]


def events(sea):
    return [event for batch in sea.telemetry_batches() for event in batch]


def wait_until(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def run(session, sql):
    statement = session.statement()
    statement.set_sql(sql)
    return statement.execute().fetch_all_arrow()


def match(expected, actual, values, where="event"):
    """Compares an event with its fixture key by key, in order."""
    if isinstance(expected, str) and expected.startswith("<") and expected.endswith(">"):
        kind = expected[1:-1]
        if kind in ("ms", "count", "now"):
            assert isinstance(actual, int) and not isinstance(actual, bool), where
            assert actual >= (1 if kind == "count" else 0), where
            if kind == "now":
                assert abs(actual - time.time() * 1000) < 600_000, where
        elif kind in ("id", "text"):
            assert isinstance(actual, str) and actual, where
        elif kind.startswith("event "):
            assert actual == f"{values['session']}-{kind.split()[1]}", where
        elif kind.startswith("same as "):
            assert actual == values[kind[len("same as "):]][where.rsplit(".", 1)[1]], where
        else:
            assert actual == values[kind], where
        return
    if isinstance(expected, dict):
        assert isinstance(actual, dict), where
        assert list(actual) == list(expected), f"{where}: keys {list(actual)}"
        for key in expected:
            match(expected[key], actual[key], values, f"{where}.{key}")
        return
    assert actual == expected and type(actual) is type(expected), f"{where}: {actual!r}"


def test_a_session_reports_its_operations_in_the_wire_format(sea, kernel, monkeypatch):
    monkeypatch.setenv("LANG", "en_GB.UTF-8")
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, client_app_name="telemetry-test",
                             **QUIET)
    secret_value = "v-4711-secret"
    assert run(session, "SELECT 'x' AS a").num_rows == 1
    assert run(session, LINKS + "SELECT i FROM range(3000) t(i)").num_rows == 3000
    statement = session.statement()
    statement.set_sql(f"/* sea: pending=0.3 */ SELECT '{secret_value}' AS v")
    handle = statement.submit()
    assert wait_until(lambda: handle.status()[0] == "Succeeded")
    assert handle.await_result().fetch_all_arrow().num_rows == 1
    with pytest.raises(kernel.KernelError):
        run(session, FAILING + "SELECT 1")
    session.close()

    with open(FIXTURES) as f:
        fixtures = json.load(f)
    got = events(sea)
    kinds = ["create_session", "inline_query", "external_links_query", "async_statement", "failed_query",
             "delete_session"]
    assert len(got) == len(kinds)
    session_id = got[0]["entry"]["sql_driver_log"]["session_id"]
    first = got[0]["entry"]["sql_driver_log"]
    values = {"session": session_id, "host": sea.base_url, "http_path": sea.http_path, "locale": "en_GB.UTF-8",
              "process": first["system_configuration"]["process_name"], "create_session": first}
    for kind, event in zip(kinds, got):
        match(fixtures[kind], event, values, kind)
    assert values["process"].endswith(os.path.basename(sys.executable)) or "python" in values["process"]

    statement_ids = [e["entry"]["sql_driver_log"].get("sql_statement_id") for e in got]
    assert len(set(statement_ids[1:5])) == 4
    # What never reaches an event: SQL text, parameter values, the token, error messages, link queries.
    bodies = "".join(e.body for e in telemetry_posts(sea))
    for secret in ("SELECT", "range(3000)", secret_value, sea.token, "secret_table", "TABLE_OR_VIEW_NOT_FOUND",
                   "signature=", "expires="):
        assert secret not in bodies
    # Every export is authenticated like the other requests.
    for post in telemetry_posts(sea):
        assert post.header("Authorization") == f"Bearer {sea.token}"


def test_telemetry_off_sends_nothing(sea, open_session):
    for kwargs in ({}, dict(telemetry_enabled=False, telemetry_batch_size=1)):
        session = open_session(**kwargs)
        run(session, "SELECT 1 AS a")
        session.close()
    assert telemetry_posts(sea) == []


def test_batch_size_and_timer_flushes(sea, open_session):
    session = open_session(telemetry_enabled=True, telemetry_batch_size=3, telemetry_flush_interval_ms=3_600_000)
    run(session, "SELECT 1 AS a")
    assert telemetry_posts(sea) == []
    run(session, "SELECT 2 AS b")
    assert wait_until(lambda: len(sea.telemetry_batches()) == 1)
    assert [e["frontend_log_event_id"][-2:] for e in sea.telemetry_batches()[0]] == ["-1", "-2", "-3"]
    session.close()

    timed = open_session(telemetry_enabled=True, telemetry_batch_size=1000, telemetry_flush_interval_ms=100)
    assert wait_until(lambda: len(sea.telemetry_batches()) == 3)  # the close's flush, then the timer's
    operation = sea.telemetry_batches()[2][0]["entry"]["sql_driver_log"]["sql_operation"]
    assert operation["operation_detail"]["operation_type"] == "CREATE_SESSION"
    timed.close()


def test_sessions_of_one_host_share_one_client(sea, kernel, open_session):
    first = open_session(**QUIET)
    second = open_session(**QUIET)
    # Another host text for the same server: a client of its own.
    other_host = sea.base_url.replace("127.0.0.1", "localhost")
    other = kernel.Session(other_host, sea.http_path, access_token=sea.token, **QUIET)

    first.close()
    batches = sea.telemetry_batches()
    assert len(batches) == 1
    kinds = [(e["entry"]["sql_driver_log"]["session_id"],
              e["entry"]["sql_driver_log"]["sql_operation"]["operation_detail"]["operation_type"]) for e in batches[0]]
    ids = [sid for sid, _ in kinds]
    assert [op for _, op in kinds] == ["CREATE_SESSION", "CREATE_SESSION", "DELETE_SESSION"]
    assert ids[0] == ids[2] != ids[1]

    second.close()
    assert len(sea.telemetry_batches()) == 2
    # The last session of the host closed its client: a new session starts a
    # new one with its own settings (here, a flush at every event).
    third = open_session(telemetry_enabled=True, telemetry_batch_size=1, telemetry_flush_interval_ms=3_600_000)
    assert wait_until(lambda: len(sea.telemetry_batches()) == 3)
    third.close()
    other.close()
    hosts = [b[0]["entry"]["sql_driver_log"]["driver_connection_params"]["host_info"]["host_url"]
             for b in sea.telemetry_batches()]
    assert hosts.count(other_host) == 1


def test_an_events_host_url_is_the_host_without_its_user_info(sea, kernel):
    with_user_info = sea.base_url.replace("://", "://ann:pa%40ss@")
    session = kernel.Session(with_user_info, sea.http_path, access_token=sea.token, **QUIET)
    session.close()
    [batch] = sea.telemetry_batches()
    assert {e["entry"]["sql_driver_log"]["driver_connection_params"]["host_info"]["host_url"]
            for e in batch} == {sea.base_url}
    # Nor does any request carry it, in clear or as Basic credentials.
    sent = sea.journal("api")
    assert not [e for e in sent if "ann" in json.dumps(e) or e.header("Authorization") != f"Bearer {sea.token}"]



def session_ids_by_authorization(sea):
    """Authorization value -> the sessions whose statements it carried."""
    seen = {}
    for entry in sea.journal("api"):
        if entry.method == "POST" and entry.path.endswith("/statements"):
            seen.setdefault(entry.header("Authorization"), set()).add(entry.json()["session_id"])
    return seen


def test_telemetry_goes_out_with_the_credentials_of_its_session(sea, open_session):
    sea.register_client("telemetry-client", "telemetry-s3cret")
    by_token = [open_session(**QUIET), open_session(**QUIET)]
    by_client = open_session(access_token=None, auth_type="oauth-m2m", client_id="telemetry-client",
                             client_secret="telemetry-s3cret", **QUIET)
    for i, session in enumerate(by_token + [by_client]):
        run(session, f"SELECT {i} AS v")
    by_token[0].close()
    by_token[1].close()
    token_posts = len(telemetry_posts(sea))
    run(by_client, "SELECT 9 AS v")
    by_client.close()

    owners = session_ids_by_authorization(sea)
    assert len(owners) == 2 and f"Bearer {sea.token}" in owners
    posts = telemetry_posts(sea)
    for post in posts:
        sessions = {json.loads(log)["entry"]["sql_driver_log"]["session_id"] for log in post.json()["protoLogs"]}
        assert sessions <= owners[post.header("Authorization")]
    # The two sessions with one token shared one client: the first close
    # flushed both of their events in one batch.
    assert [len(b) for b in sea.telemetry_batches()[:1]] == [5]
    # Once the token's sessions are closed, it is not used again.
    assert token_posts >= 1 and all(p.header("Authorization") != f"Bearer {sea.token}" for p in posts[token_posts:])


def breaker_session(open_session, threshold, timeout_ms):
    """A session whose events go out one step at a time, by a 50 ms timer."""
    return open_session(telemetry_enabled=True, telemetry_batch_size=1000, telemetry_flush_interval_ms=50, telemetry_max_retries=0,
                        telemetry_retry_delay_ms=1, telemetry_circuit_breaker_threshold=threshold,
                        telemetry_circuit_breaker_timeout_ms=timeout_ms)


def event_numbers(batch):
    return [int(e["frontend_log_event_id"].rsplit("-", 1)[1]) for e in batch]


def test_circuit_breaker_through_the_endpoints_faults(sea, open_session):
    def posts():
        return [e.status for e in telemetry_posts(sea)]

    # The breaker stays open 1.2 s: far longer than the next query and flush
    # take (so its event is dropped), and the waits past it leave 0.4 s more
    # (so the next event is the probe).
    sea.script_fault(path="/telemetry-ext$", status=503, times=2)
    session = breaker_session(open_session, threshold=2, timeout_ms=1200)
    assert wait_until(lambda: posts() == [503])
    run(session, "SELECT 1 AS a")
    assert wait_until(lambda: posts() == [503, 503])
    # Open: event 3 is dropped without a request.
    run(session, "SELECT 2 AS b")
    time.sleep(1.6)
    assert posts() == [503, 503]
    # After the timeout one probe goes out; it succeeds and closes the breaker.
    run(session, "SELECT 3 AS c")
    assert wait_until(lambda: posts() == [503, 503, 200])
    run(session, "SELECT 4 AS d")
    assert wait_until(lambda: posts() == [503, 503, 200, 200])
    assert [event_numbers(b) for b in sea.telemetry_batches()] == [[4], [5]]

    # Open again; a failed probe reopens it.
    sea.script_fault(path="/telemetry-ext$", status=401, times=3)
    run(session, "SELECT 5 AS e")
    assert wait_until(lambda: posts()[4:] == [401])
    run(session, "SELECT 6 AS f")
    assert wait_until(lambda: posts()[4:] == [401, 401])
    time.sleep(1.6)
    run(session, "SELECT 7 AS g")
    assert wait_until(lambda: posts()[4:] == [401, 401, 401])
    run(session, "SELECT 8 AS h")
    time.sleep(0.3)
    assert len(posts()) == 7
    session.close()


def test_a_dropped_batch_is_logged_at_debug_level(sea, kernel):
    sea.script_fault(path="/telemetry-ext$", status=503)
    script = """
        import logging, sys, time
        sys.path.insert(0, {root!r})
        import selvandrix_sql_kernel as kernel
        seen = []
        class Collect(logging.Handler):
            def emit(self, record):
                seen.append((record.name, record.getMessage()))
        logging.getLogger().addHandler(Collect())
        logging.getLogger().setLevel(logging.DEBUG)
        session = kernel.Session({url!r}, {path!r}, access_token={token!r}, telemetry_enabled=True,
                                 telemetry_batch_size=1, telemetry_max_retries=0,
                                 telemetry_circuit_breaker_threshold=1, telemetry_circuit_breaker_timeout_ms=3_599_998)
        # The first batch fails and opens the breaker; its failure is logged after.
        deadline = time.monotonic() + 20
        while not any("failed to export" in message for _, message in seen) and time.monotonic() < deadline:
            time.sleep(0.01)
        session.close()
        for name, message in seen:
            if "telemetry" in name:
                print(name, message, sep=": ")
    """.format(root=ROOT, url=sea.base_url, path=sea.http_path, token=sea.token)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("selvandrix_sql_kernel.telemetry.exporter: failed to export telemetry batch "
                               "error=\"telemetry export failed: ")
    assert lines[1] == ("selvandrix_sql_kernel.telemetry.circuit_breaker: telemetry circuit breaker open; "
                        f"dropping telemetry batch host=\"{sea.base_url}\"")
    assert len(lines) == 2
    assert [e.status for e in telemetry_posts(sea)] == [503]


def test_sessions_with_the_same_breaker_settings_share_the_breaker(sea, open_session):
    sea.script_fault(path="/telemetry-ext$", status=500, times=1)
    first = breaker_session(open_session, threshold=1, timeout_ms=3_600_000)
    assert wait_until(lambda: len(telemetry_posts(sea)) == 1)
    first.close()  # the host's client goes; the breaker stays open
    # A new client of the host with the same breaker settings finds the breaker open.
    second = breaker_session(open_session, threshold=1, timeout_ms=3_600_000)
    run(second, "SELECT 1 AS a")
    second.close()
    assert len(telemetry_posts(sea)) == 1
    # Other breaker settings: another breaker.
    other = breaker_session(open_session, threshold=1, timeout_ms=3_599_999)
    other.close()
    assert [len(b) for b in sea.telemetry_batches()] == [2]


@pytest.mark.parametrize("fault", [dict(delay=30, times=100), dict(status=503, times=100),
                                   dict(drop=True, times=100)],
                         ids=["hang", "5xx", "reset"])
def test_a_failing_endpoint_stays_out_of_the_callers_way(sea, kernel, fault):
    sea.script_fault(path="/telemetry-ext$", **fault)
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, telemetry_enabled=True,
                             telemetry_batch_size=1, telemetry_close_flush_timeout_ms=300,
                             telemetry_retry_delay_ms=10, telemetry_circuit_breaker_enabled=False)
    started = time.monotonic()
    for i in range(5):
        assert run(session, f"SELECT {i} AS v").column(0).to_pylist() == [i]
    session.close()
    # The hang lasts 30 s; close gives up on it after two bounded flushes.
    assert time.monotonic() - started < 25



HANGING = dict(telemetry_enabled=True, telemetry_batch_size=1, telemetry_flush_interval_ms=3_600_000,
               telemetry_max_retries=0, telemetry_circuit_breaker_enabled=False)


@pytest.mark.parametrize("sessions", [1, 2], ids=["last-of-host", "host-shared"])
def test_close_with_an_export_in_flight_takes_one_close_flush_timeout(sea, open_session, sessions):
    sea.script_fault(path="/telemetry-ext$", delay=30, times=100)
    timeout_ms = 4000  # long enough that one timeout and the call's own time stay below two
    opened = [open_session(telemetry_close_flush_timeout_ms=timeout_ms, **HANGING) for _ in range(sessions)]
    sea.wait_for(lambda e: e.path == "/telemetry-ext")  # the first export hangs
    started = time.monotonic()
    opened[-1].close()
    # The export in flight and the final flush share the one timeout: two
    # would take at least twice as long.
    assert time.monotonic() - started < 2 * timeout_ms / 1000 - 0.1


EXIT_SCRIPT = """
import sys
sys.path.insert(0, {root!r})
import selvandrix_sql_kernel as kernel
session = kernel.Session({url!r}, {path!r}, access_token={token!r}, telemetry_enabled=True,
                         telemetry_batch_size=1, telemetry_flush_interval_ms=50)
statement = session.statement()
statement.set_sql("SELECT 1 AS a")
executed = statement.execute()
print(executed.fetch_all_arrow().num_rows, flush=True)
{ending}
"""


@pytest.mark.parametrize("ending", ["", "session.close()", "import os; os._exit(0)"],
                         ids=["open", "closed", "hard-exit"])
def test_a_process_exiting_with_telemetry_pending_ends_cleanly(sea, ending):
    sea.script_fault(path="/telemetry-ext$", delay=30, times=100)
    script = EXIT_SCRIPT.format(root=ROOT, url=sea.base_url, path=sea.http_path, token=sea.token, ending=ending)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1"


def statement_events(sea):
    return [e["entry"]["sql_driver_log"] for e in events(sea)
            if "statement_type" in e["entry"]["sql_driver_log"]["sql_operation"]]


def test_asynchronous_statements_report_once_however_they_end(sea, open_session):
    session = open_session(**QUIET)
    failing = session.statement()
    failing.set_sql(FAILING + "SELECT 1")
    failed = failing.submit()
    assert wait_until(lambda: failed.status()[0] == "Failed")
    failed.status()
    failed.close()

    closed_early = session.statement()
    closed_early.set_sql("/* sea: pending=0.2 */ SELECT 1 AS a")
    handle = closed_early.submit()
    handle.close()
    attached = session.attach_async_statement(handle.statement_id)
    attached.status()
    attached.close()
    session.close()

    reported = statement_events(sea)
    assert [e["sql_operation"]["operation_detail"]["operation_type"] for e in reported] == [
        "EXECUTE_STATEMENT_ASYNC", "EXECUTE_STATEMENT_ASYNC"]
    failure, early = reported
    assert failure["error_info"] == {"error_name": "SqlError", "stack_trace": "42P01"}
    assert failure["sql_operation"]["operation_detail"]["n_operation_status_calls"] >= 1
    assert failure["sql_statement_id"] == failed.statement_id
    assert "error_info" not in early and "result_latency" not in early
    assert early["sql_statement_id"] == handle.statement_id
