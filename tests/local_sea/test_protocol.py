"""The API's edges: strict request reading, authentication, sessions, the
token exchange, chunk requests, the journal and the control endpoint."""

import base64
import json
import time
from urllib.parse import urlencode

import pytest

from sea_client import API, answer, chunk_request, rows, run

GOOD = {"warehouse_id": "local-warehouse", "statement": "SELECT 1", "disposition": "INLINE",
        "format": "ARROW_STREAM"}
MISSING = object()


def post_statement(sea, body):
    raw = body if isinstance(body, bytes) else json.dumps(body).encode()
    return sea.request("POST", f"{API}/statements", body=raw, headers=[("Content-Type", "application/json")])


@pytest.mark.parametrize("change, words", [
    ({"disposition": "EXTERNAL_LINKS"}, "disposition"),
    ({"format": "JSON_ARRAY"}, "format"),
    ({"result_compression": "GZIP"}, "result_compression"),
    ({"wait_timeout": "3s"}, "wait_timeout"),
    ({"on_wait_timeout": "ABORT"}, "on_wait_timeout"),
    ({"row_limit": "5"}, "row_limit"),
    ({"row_limit": -1}, "row_limit"),
    ({"catalog": None}, "catalog"),
    ({"parameters": []}, "parameters"),
    ({"query_tags": []}, "query_tags"),
    ({"parameters": [{"ordinal": 1, "type": "BLOB2", "value": "x"}]}, "BLOB2"),
    ({"parameters": [{"ordinal": 1, "type": "INT"}]}, "value"),
    ({"parameters": [{"ordinal": 0, "type": "INT", "value": "1"}]}, "ordinal"),
    ({"parameters": [{"name": "a", "type": "INT", "value": "1"}, {"type": "INT", "value": "2"}]}, "named"),
    ({"query_tags": [{"value": "v"}]}, "key"),
    ({"session_version": {}}, "version_id"),
    ({"session_version": {"version_id": 1.5}}, "version_id"),
    ({"statment": "SELECT 2"}, "statment"),
    ({"statement": MISSING}, "statement"),
    ({"disposition": MISSING}, "disposition"),
])
def test_request_that_breaks_its_record_gets_400(sea, change, words):
    body = {k: v for k, v in {**GOOD, **change}.items() if v is not MISSING}
    response = post_statement(sea, body)
    assert response.status == 400, response
    error = response.json()
    assert error["error_code"] == "INVALID_PARAMETER_VALUE" and words in error["message"]
    assert not [e for e in sea.journal() if e.status == 200]


@pytest.mark.parametrize("raw", [b"{", b"[]", b'{"statement": "a", "statement": "b"}', b"\xff"])
def test_malformed_body_gets_400(sea, raw):
    response = post_statement(sea, raw)
    assert response.status == 400 and set(response.json()) == {"error_code", "message"}


def test_every_optional_member_is_accepted(sea):
    body = dict(GOOD, statement="SELECT ? AS v", catalog="memory", schema="main",
                wait_timeout="5s", on_wait_timeout="CANCEL", row_limit=10, result_compression="NONE",
                parameters=[{"ordinal": 1, "type": "INT", "value": "3"}],
                query_tags=[{"key": "team", "value": "kernel"}, {"key": "bare"}],
                session_version={"version_id": 7})
    assert answer(post_statement(sea, body))["status"]["state"] == "SUCCEEDED"


@pytest.mark.parametrize("headers", [
    [],
    [("Authorization", "Bearer wrong")],
    [("Authorization", "Basic bG9jYWw6c2Vh")],
    [("Authorization", "bearer local-sea-token")],
    [("Authorization", "Bearer local-sea-token"), ("Authorization", "Bearer local-sea-token")],
])
def test_requests_without_one_accepted_token_get_401(sea, headers):
    response = sea.request("POST", f"{API}/statements", json_body=GOOD, headers=headers, auth=False)
    assert response.status == 401
    assert response.json()["error_code"] == "UNAUTHENTICATED" and response.json()["message"]


def test_unknown_endpoint_and_wrong_method(sea):
    assert sea.request("GET", f"{API}/warehouses").status == 404
    response = sea.request("PUT", f"{API}/statements/x")
    assert response.status == 405 and response.json()["error_code"] == "METHOD_NOT_ALLOWED"


# -------------------------------------------------------------------- sessions

def test_session_open_and_delete(sea):
    created = answer(sea.request("POST", f"{API}/sessions", json_body={
        "warehouse_id": sea.warehouse_id, "session_confs": {"ansi_mode": "true"}, "execution_mode": "FAST"}))
    assert set(created) == {"session_id", "session_version"}
    session = created["session_id"]
    assert rows(sea, "SELECT 1 AS v", session_id=session) == [{"v": 1}]
    path = f"{API}/sessions/{session}"
    assert sea.request("DELETE", path).status == 400                      # no warehouse_id
    assert sea.request("DELETE", path + "?warehouse_id=other").status == 404
    assert answer(sea.request("DELETE", path + f"?warehouse_id={sea.warehouse_id}")) == {}
    gone = sea.request("DELETE", path + f"?warehouse_id={sea.warehouse_id}")
    assert gone.status == 404 and gone.json()["error_code"] == "RESOURCE_DOES_NOT_EXIST"
    assert sea.execute("SELECT 1", session_id=session).status == 404


@pytest.mark.parametrize("body, status", [
    ({"warehouse_id": "other"}, 404),
    ({"warehouse_id": "local-warehouse", "execution_mode": "SLOW"}, 400),
    ({"warehouse_id": "local-warehouse", "session_confs": {}}, 400),
    ({"warehouse_id": "local-warehouse", "catalog": "no_such_catalog"}, 404),
    ({}, 400),
])
def test_bad_session_requests(sea, body, status):
    response = sea.request("POST", f"{API}/sessions", json_body=body)
    assert response.status == status and response.json()["message"]
    if "catalog" in body:
        assert response.json()["message"].startswith("[SCHEMA_NOT_FOUND]")


def test_deleting_a_session_cancels_its_running_statements(sea):
    session = answer(sea.request("POST", f"{API}/sessions", json_body={"warehouse_id": sea.warehouse_id}))["session_id"]
    statement = answer(sea.execute("SELECT 1 /* sea: stay_running */", session_id=session, wait_timeout="0s"))
    sea.request("DELETE", f"{API}/sessions/{session}?warehouse_id={sea.warehouse_id}")
    status = answer(sea.request("GET", f"{API}/statements/{statement['statement_id']}"))["status"]
    assert status["state"] == "CANCELED"


# -------------------------------------------------------------- token exchange

def jwt(claims):
    part = lambda value: base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return f"{part({'alg': 'RS256', 'typ': 'JWT'})}.{part(claims)}.c2lnbmF0dXJl"


def exchange(sea, **form):
    fields = {"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer", "scope": "sql",
              "return_original_token_if_authenticated": "true", **form}
    return sea.request("POST", "/oidc/v1/token", body=urlencode(fields).encode(), auth=False,
                       headers=[("Content-Type", "application/x-www-form-urlencoded"), ("Accept", "*/*")])


def test_exchanged_token_is_accepted_until_it_expires(sea):
    sea.settings(token_ttl_s=1)
    foreign = jwt({"iss": "https://idp.example.test/", "sub": "svc", "exp": time.time() + 600})
    answer_ = answer(exchange(sea, assertion=foreign))
    assert answer_["token_type"] == "Bearer" and answer_["expires_in"] == 1
    token = answer_["access_token"]
    assert token != foreign
    bearer = [("Authorization", f"Bearer {token}")]
    assert sea.request("POST", f"{API}/statements", json_body=GOOD, headers=bearer, auth=False).status == 200
    assert sea.request("POST", f"{API}/statements", json_body=GOOD, auth=False,
                       headers=[("Authorization", f"Bearer {foreign}")]).status == 401
    time.sleep(1.05)
    assert sea.request("POST", f"{API}/statements", json_body=GOOD, headers=bearer, auth=False).status == 401


@pytest.mark.parametrize("form, error", [
    ({"grant_type": "password", "assertion": jwt({"iss": "x"})}, "unsupported_grant_type"),
    ({"assertion": "not-a-jwt"}, "invalid_request"),
    ({"assertion": jwt({"sub": "no issuer"})}, "invalid_request"),
    ({"assertion": jwt({"iss": "https://idp.example.test", "exp": 1000})}, "invalid_grant"),
])
def test_bad_exchange_requests(sea, form, error):
    response = exchange(sea, **form)
    assert response.status == 400 and response.json()["error"] == error


def test_exchange_can_be_scripted_to_fail(sea):
    sea.script_fault(path="^/oidc/v1/token$", status=500)
    assert exchange(sea, assertion=jwt({"iss": "https://idp.example.test"})).status == 500
    assert exchange(sea, assertion=jwt({"iss": "https://idp.example.test"})).status == 200


# ---------------------------------------------------------------- chunk requests

@pytest.fixture
def chunked(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=400)
    return run(sea, "SELECT id FROM sales ORDER BY id")["statement_id"]


@pytest.mark.parametrize("query, status", [
    ("", 200), ("?row_offset=400", 200), ("?row_offset=399", 400), ("?row_offset=-1", 400),
    ("?row_offset=400&row_offset=400", 400), ("?offset=400", 400),
])
def test_chunk_request_row_offset_must_start_the_chunk(sea, chunked, query, status):
    response = sea.request("GET", f"{API}/statements/{chunked}/result/chunks/1{query}")
    assert response.status == status, response
    if status == 400:
        assert response.json()["error_code"] == "INVALID_PARAMETER_VALUE"


def test_chunk_index_beyond_the_result_is_refused(sea, chunked):
    assert chunk_request(sea, chunked, 2, 800)["row_count"] == 200
    assert sea.request("GET", f"{API}/statements/{chunked}/result/chunks/3").status == 400


# --------------------------------------------------------------------- journal

def test_journal_records_requests_exactly(sea):
    sea.request("POST", f"{API}/statements?trace=1", body=b'{"x": 1}',
                headers=[("X-Custom", "one"), ("Content-Type", "application/json"), ("X-Custom", "two")])
    before = time.time()
    sea.execute("SELECT 1")
    entries = sea.journal()
    assert [(e.method, e.path, e.query, e.status) for e in entries] == [
        ("POST", f"{API}/statements", "trace=1", 400), ("POST", f"{API}/statements", "", 200)]
    first = entries[0]
    names = [name for name, _ in first.headers]
    assert names.index("X-Custom") < names.index("Content-Type") < len(names) - 1 - names[::-1].index("X-Custom")
    assert first.header_values("x-custom") == ["one", "two"]
    assert first.header("authorization") == f"Bearer {sea.token}"
    assert first.json() == {"x": 1}
    # The next request may be taken in before the first answer's time is noted.
    assert first.received <= first.answered and first.received <= entries[1].received
    assert entries[1].received >= before
    sea.clear_journal()
    assert sea.journal() == []


def test_control_requests_need_no_token_and_are_not_journaled(sea):
    response = sea.request("GET", "/_control/settings", auth=False)
    assert response.status == 200 and response.json()["chunk_rows"] > 0
    sea.settings(chunk_rows=5)
    assert sea.settings()["chunk_rows"] == 5
    assert sea.journal() == []
    assert sea.request("POST", "/_control/settings", json_body={"chunk_rows": 0}, auth=False).status == 400
    assert sea.request("POST", "/_control/settings", json_body={"no_such": 1}, auth=False).status == 400


def test_reset_returns_settings_to_their_start_values(sea):
    start = sea.settings()
    sea.settings(chunk_rows=5, link_ttl_s=1)
    sea.reset()
    assert sea.settings() == start
