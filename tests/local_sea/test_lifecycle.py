"""Statement life: states driven by time, holding the POST, cancel, close,
failures with their error fields, unknown ids."""

import time

import pytest

from sea_client import API, answer, fetch_table, poll, run


def submit(sea, sql, **fields):
    return answer(sea.execute(sql, wait_timeout="0s", on_wait_timeout="CONTINUE", **fields))


# Each state lasts long enough for a poll on a busy machine to see it.
def test_submit_answers_pending_at_once_and_polling_sees_every_state(sea):
    started = time.monotonic()
    body = submit(sea, "SELECT 42 AS v /* sea: pending=0.8 delay=0.5 */")
    # At once: an answer that says PENDING came before the statement ran.
    assert body["status"] == {"state": "PENDING"} and "manifest" not in body
    seen, final = poll(sea, body["statement_id"])
    assert seen == ["PENDING", "RUNNING", "SUCCEEDED"]
    assert time.monotonic() - started >= 1.3
    assert fetch_table(sea, final).to_pylist() == [{"v": 42}]


def test_post_without_wait_timeout_is_held_until_the_statement_ends(sea):
    started = time.monotonic()
    body = answer(sea.execute("SELECT 1 AS v -- sea: delay=0.25"))
    assert time.monotonic() - started >= 0.25
    assert body["status"]["state"] == "SUCCEEDED" and "result" in body


def test_post_is_held_at_most_the_default_wait(sea):
    sea.settings(default_wait_s=0.2)
    started = time.monotonic()
    body = answer(sea.execute("SELECT 1 /* sea: stay_running */"))
    # The upper bound tells 0.2 s from the usual 10 s with room for a loaded machine.
    assert 0.2 <= time.monotonic() - started < 5
    assert body["status"]["state"] == "RUNNING"


def test_settings_give_every_statement_its_pending_and_running_time(sea):
    sea.settings(pending_s=0.5, running_s=0.5)
    seen, _ = poll(sea, submit(sea, "SELECT 1")["statement_id"])
    assert seen == ["PENDING", "RUNNING", "SUCCEEDED"]


def test_cancel_ends_a_statement_that_stays_running(sea):
    statement_id = submit(sea, "SELECT 1 /* sea: stay_running */")["statement_id"]
    poll(sea, statement_id, until=("RUNNING",))
    assert answer(sea.request("POST", f"{API}/statements/{statement_id}/cancel")) == {}
    seen, body = poll(sea, statement_id, timeout=2)
    assert seen == ["CANCELED"] and body["status"] == {"state": "CANCELED"}
    assert "manifest" not in body


@pytest.mark.parametrize("directives, state", [
    ("stay_running ignore_cancel", "RUNNING"),
    ("pending=30 ignore_cancel", "PENDING"),
])
def test_a_statement_that_ignores_cancel_keeps_its_state_until_closed(sea, directives, state):
    statement_id = submit(sea, f"SELECT 1 /* sea: {directives} */")["statement_id"]
    poll(sea, statement_id, until=(state,))
    assert answer(sea.request("POST", f"{API}/statements/{statement_id}/cancel")) == {}
    time.sleep(0.3)
    assert poll(sea, statement_id, until=(state,))[0] == [state]
    answer(sea.request("DELETE", f"{API}/statements/{statement_id}"))
    assert poll(sea, statement_id)[1]["status"]["state"] == "CLOSED"


@pytest.mark.parametrize("action, state", [("CONTINUE", "RUNNING"), ("CANCEL", "CANCELED")])
def test_post_is_held_for_its_wait_timeout_then_continues_or_cancels(sea, action, state):
    started = time.monotonic()
    body = answer(sea.execute("SELECT 1 /* sea: stay_running */", wait_timeout="5s", on_wait_timeout=action))
    assert 5 <= time.monotonic() - started < 9  # not the default wait, 10 s
    assert body["status"]["state"] == state
    assert poll(sea, body["statement_id"], until=(state,))[0] == [state]


def test_cancel_interrupts_a_long_query(sea):
    statement_id = submit(sea, "SELECT count(*) FROM range(1000000000000)")["statement_id"]
    poll(sea, statement_id, until=("RUNNING",))
    started = time.monotonic()
    answer(sea.request("POST", f"{API}/statements/{statement_id}/cancel"))
    assert poll(sea, statement_id)[1]["status"]["state"] == "CANCELED"
    assert time.monotonic() - started < 30  # the query would run for hours
    # The database is free again for the next statement.
    assert run(sea, "SELECT 2 AS v")["status"]["state"] == "SUCCEEDED"


def test_cancel_after_success_changes_nothing(sea):
    body = run(sea, "SELECT 1 AS v")
    answer(sea.request("POST", f"{API}/statements/{body['statement_id']}/cancel"))
    assert poll(sea, body["statement_id"])[1]["status"]["state"] == "SUCCEEDED"


def test_closed_statement_reports_closed_and_serves_no_chunks(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=100)
    body = run(sea, "SELECT * FROM sales")
    statement_id = body["statement_id"]
    assert answer(sea.request("DELETE", f"{API}/statements/{statement_id}")) == {}
    assert poll(sea, statement_id)[1] == {"statement_id": statement_id, "status": {"state": "CLOSED"}}
    response = sea.request("GET", f"{API}/statements/{statement_id}/result/chunks/1?row_offset=100")
    assert response.status == 404 and response.json()["error_code"] == "RESOURCE_DOES_NOT_EXIST"


def test_close_of_a_running_statement_stops_it(sea):
    statement_id = submit(sea, "SELECT 1 /* sea: stay_running */")["statement_id"]
    answer(sea.request("DELETE", f"{API}/statements/{statement_id}"))
    assert poll(sea, statement_id)[1]["status"]["state"] == "CLOSED"


@pytest.mark.parametrize("sql, error_class, sql_state", [
    ("SELEC 1", "PARSE_SYNTAX_ERROR", "42601"),
    ("SELECT * FROM no_such_table", "TABLE_OR_VIEW_NOT_FOUND", "42P01"),
    ("SELECT no_such_column FROM sales", "UNRESOLVED_COLUMN", "42703"),
    ("SELECT 'x'::INTEGER", "CAST_INVALID_INPUT", "22018"),
    ("SELECT 1; SELECT 2", "PARSE_SYNTAX_ERROR", "42601"),
])
def test_sql_errors_fail_the_statement(sea, sql, error_class, sql_state):
    status = run(sea, sql)["status"]
    assert status["state"] == "FAILED"
    assert status["sql_state"] == sql_state
    assert status["error"]["error_code"] == "BAD_REQUEST"
    message = status["error"]["message"]
    assert message.startswith(f"[{error_class}] ") and message.endswith(f"SQLSTATE: {sql_state}")


def test_failure_scripted_by_comment(sea):
    started = time.monotonic()
    body = run(sea, 'SELECT 1 /* sea: delay=0.1 sql_state=22012 error_code=DIVIDE_BY_ZERO message="boom" */')
    assert time.monotonic() - started >= 0.1
    assert body["status"] == {"state": "FAILED", "sql_state": "22012",
                              "error": {"error_code": "DIVIDE_BY_ZERO", "message": "boom"}}


def test_failure_scripted_for_the_next_matching_statements(sea):
    sea.script_statement(sql_contains="COMMIT", times=2, fail=True, sql_state="25000")
    assert run(sea, "SELECT 1")["status"]["state"] == "SUCCEEDED"
    assert [run(sea, "COMMIT")["status"].get("sql_state") for _ in range(3)] == ["25000", "25000", None]


def test_bad_directive_is_refused(sea):
    response = sea.execute("SELECT 1 /* sea: dealy=1 */")
    assert response.status == 400 and "dealy" in response.json()["message"]


@pytest.mark.parametrize("method, suffix", [
    ("GET", ""), ("DELETE", ""), ("POST", "/cancel"), ("GET", "/result/chunks/0"),
])
def test_unknown_statement_id_is_404_with_error_body(sea, method, suffix):
    response = sea.request(method, f"{API}/statements/no-such-id{suffix}")
    assert response.status == 404
    assert response.json()["error_code"] == "RESOURCE_DOES_NOT_EXIST"
    assert "no-such-id" in response.json()["message"]


def test_chunks_of_an_unfinished_statement_are_refused(sea):
    statement_id = submit(sea, "SELECT 1 /* sea: stay_running */")["statement_id"]
    response = sea.request("GET", f"{API}/statements/{statement_id}/result/chunks/0")
    assert response.status == 400 and "RUNNING" in response.json()["message"]
