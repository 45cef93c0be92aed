"""Session: construction from keyword arguments, the session id, close,
release and concurrent use, against the local SEA service."""
import gc
import inspect
import logging
import math
import threading
import time

import pytest

from local_sea.testing import LocalSea

KEYWORDS = [
    "auth_type", "access_token", "client_id", "client_secret", "oauth_scopes", "token_url",
    "redirect_ports", "oauth_callback_timeout_secs", "jwt_key_file", "jwt_kid", "jwt_passphrase",
    "jwt_algorithm", "identity_federation_client_id", "azure_client_id", "azure_client_secret",
    "azure_tenant_id", "azure_workspace_resource_id", "token_cache_enabled", "token_cache_passphrase",
    "tls_ca_cert", "tls_skip_verify", "tls_skip_hostname_verify", "tls_client_cert", "tls_client_key",
    "request_timeout_secs", "max_connections", "retry_min_wait_secs", "retry_max_wait_secs",
    "retry_max_attempts", "retry_overall_timeout_secs", "http_headers",
    "catalog", "schema", "session_conf",
    "driver_name", "driver_version", "runtime_name", "runtime_version", "runtime_vendor", "os_name",
    "os_version", "os_arch", "client_app_name", "locale_name", "char_set_encoding", "process_name",
    "complex_types_as_json", "intervals_as_string",
    "telemetry_enabled", "telemetry_batch_size", "telemetry_flush_interval_ms", "telemetry_max_retries",
    "telemetry_retry_delay_ms", "telemetry_close_flush_timeout_ms", "telemetry_circuit_breaker_enabled",
    "telemetry_circuit_breaker_threshold", "telemetry_circuit_breaker_timeout_ms",
]
FALSE_DEFAULTS = {"tls_skip_verify", "tls_skip_hostname_verify", "complex_types_as_json",
                  "intervals_as_string", "telemetry_enabled"}

NO_AUTH = ("Session requires auth: pass access_token (PAT) or set auth_type to 'oauth-m2m' / "
           "'oauth-m2m-jwt' / 'oauth-u2m' with the matching credentials")
EXPECTED_TYPES = "; expected one of 'pat', 'oauth-m2m', 'oauth-m2m-jwt', 'oauth-u2m', 'azure-sp-m2m'"
TOKEN = object()  # stands for the service's token in the tables below


def make_session(kernel, sea, **kwargs):
    kwargs = {name: sea.token if value is TOKEN else value for name, value in kwargs.items()}
    return kernel.Session(sea.base_url, sea.http_path, **kwargs)


def session_deletes(sea):
    return [e for e in sea.journal() if e.method == "DELETE" and "/sessions/" in e.path]


# ---------------------------------------------------------------- signature


def test_signature_lists_every_argument_with_its_default(kernel):
    parameters = list(inspect.signature(kernel.Session).parameters.values())
    assert [p.name for p in parameters] == ["host", "http_path"] + KEYWORDS
    assert len(KEYWORDS) == 57
    for p in parameters[:2]:
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert p.default is inspect.Parameter.empty
    for p in parameters[2:]:
        assert p.kind is inspect.Parameter.KEYWORD_ONLY
        assert p.default is (False if p.name in FALSE_DEFAULTS else None), p.name
    assert kernel.Session.__doc__.startswith("Python-facing session handle.")


# ---------------------------------------------------------------- refused arguments


VALUE_ERRORS = [
    ({}, NO_AUTH),
    ({"client_id": "id", "client_secret": "s"}, NO_AUTH),
    ({"auth_type": "PAT", "access_token": TOKEN}, 'unsupported auth_type "PAT"' + EXPECTED_TYPES),
    ({"auth_type": ""}, 'unsupported auth_type ""' + EXPECTED_TYPES),
    ({"auth_type": 'x"\\\n\x01'}, 'unsupported auth_type "x\\"\\\\\\n\\u{1}"' + EXPECTED_TYPES),
    ({"access_token": ""}, "access_token must not be empty"),
    ({"auth_type": "pat", "client_id": "id", "client_secret": "s"}, "auth_type='pat' requires access_token"),
    ({"auth_type": "oauth-m2m", "access_token": TOKEN, "client_secret": "s"},
     "auth_type='oauth-m2m' requires client_id"),
    ({"auth_type": "oauth-m2m", "client_id": "id", "client_secret": "", "jwt_key_file": "k.pem"},
     "auth_type='oauth-m2m' requires client_secret"),
    ({"auth_type": "oauth-m2m-jwt", "jwt_key_file": "k.pem", "jwt_kid": "kid"},
     "auth_type='oauth-m2m-jwt' requires client_id"),
    ({"auth_type": "oauth-m2m-jwt", "client_id": "id", "jwt_kid": "kid"},
     "auth_type='oauth-m2m-jwt' requires jwt_key_file"),
    ({"auth_type": "oauth-m2m-jwt", "client_id": "id", "jwt_key_file": "k.pem", "jwt_kid": ""},
     "auth_type='oauth-m2m-jwt' requires jwt_kid"),
    ({"auth_type": "oauth-u2m", "client_id": ""},
     "auth_type='oauth-u2m' client_id must be non-empty when set; omit it to use the default "
     "'selvandrix-sql-python'"),
    ({"auth_type": "oauth-u2m", "oauth_callback_timeout_secs": 0},
     "auth_type='oauth-u2m' oauth_callback_timeout_secs must be > 0 when set (0 would time out the browser "
     "flow immediately); omit it for the default"),
    ({"auth_type": "oauth-u2m", "redirect_ports": ()},
     "auth_type='oauth-u2m' redirect_ports must be non-empty when set; omit it for the default"),
    ({"auth_type": "oauth-u2m", "redirect_ports": [8020, 0]},
     "auth_type='oauth-u2m' redirect_ports entries must be non-zero (each must be a static port the IdP "
     "redirect_uri can match)"),
    ({"auth_type": "azure-sp-m2m", "azure_client_secret": "s"},
     "InvalidArgument: Azure SP auth requires a non-empty azure_client_id"),
    ({"auth_type": "azure-sp-m2m", "azure_client_id": "id", "azure_tenant_id": ""},
     "InvalidArgument: Azure SP auth requires a non-empty azure_client_secret"),
    ({"access_token": TOKEN, "request_timeout_secs": -1.0}, "request_timeout_secs must be finite and >= 0"),
    ({"access_token": TOKEN, "request_timeout_secs": math.nan}, "request_timeout_secs must be finite and >= 0"),
    ({"access_token": TOKEN, "request_timeout_secs": math.inf}, "request_timeout_secs must be finite and >= 0"),
    ({"access_token": TOKEN, "request_timeout_secs": 2.0 ** 64}, "request_timeout_secs must be finite and >= 0"),
    ({"access_token": TOKEN, "request_timeout_secs": 1e-10},
     "positive request_timeout_secs must round to at least 1 nanosecond"),
    ({"access_token": TOKEN, "max_connections": 0}, "max_connections must be greater than 0"),
    ({"access_token": TOKEN, "telemetry_batch_size": 0}, "telemetry_batch_size must be > 0"),
    ({"access_token": TOKEN, "telemetry_enabled": True, "telemetry_flush_interval_ms": 0},
     "telemetry_flush_interval_ms must be > 0"),
    ({"access_token": TOKEN, "telemetry_close_flush_timeout_ms": 0}, "telemetry_close_flush_timeout_ms must be > 0"),
    ({"access_token": TOKEN, "telemetry_circuit_breaker_threshold": 0},
     "telemetry_circuit_breaker_threshold must be > 0 when enabled"),
    ({"access_token": TOKEN, "telemetry_circuit_breaker_enabled": True, "telemetry_circuit_breaker_timeout_ms": 0},
     "telemetry_circuit_breaker_timeout_ms must be > 0 when enabled"),
    # The first failing step wins.
    ({"auth_type": "pat", "request_timeout_secs": -1.0, "max_connections": 0},
     "auth_type='pat' requires access_token"),
    ({"access_token": TOKEN, "request_timeout_secs": -1.0, "max_connections": 0},
     "request_timeout_secs must be finite and >= 0"),
    ({"access_token": TOKEN, "max_connections": 0, "telemetry_batch_size": 0},
     "max_connections must be greater than 0"),
]


@pytest.mark.parametrize("kwargs, message", VALUE_ERRORS)
def test_refused_arguments_raise_value_error_before_any_request(kernel, sea, kwargs, message):
    with pytest.raises(ValueError) as refused:
        make_session(kernel, sea, **kwargs)
    assert str(refused.value) == message
    assert sea.journal() == []


def test_secrets_stay_out_of_refusals(kernel, sea):
    with pytest.raises(ValueError) as refused:
        make_session(kernel, sea, auth_type="oauth-m2m", client_secret="s3cret-value",
                     token_cache_passphrase="pp-s3cret")
    assert "s3cret" not in str(refused.value)


# Each refused before the missing authentication is noticed: conversion comes first.
TYPE_ERRORS = [
    ({"tls_skip_verify": 1}, "tls_skip_verify"),
    ({"telemetry_enabled": None}, "telemetry_enabled"),
    ({"token_cache_enabled": 0}, "token_cache_enabled"),
    ({"telemetry_circuit_breaker_enabled": "yes"}, "telemetry_circuit_breaker_enabled"),
    ({"oauth_scopes": "sql"}, "oauth_scopes"),
    ({"oauth_scopes": ["sql", 1]}, "oauth_scopes"),
    ({"redirect_ports": "8020"}, "redirect_ports"),
    ({"http_headers": {"X-A": "1"}}, "http_headers"),
    ({"http_headers": [("X-A",)]}, "http_headers"),
    ({"http_headers": [("X-A", 1)]}, "http_headers"),
    ({"http_headers": [["X-A", "1"]]}, "http_headers"),
    ({"tls_ca_cert": "-----BEGIN CERTIFICATE-----"}, "tls_ca_cert"),
    ({"session_conf": [("ANSI_MODE", "true")]}, "session_conf"),
    ({"session_conf": {"ANSI_MODE": True}}, "session_conf"),
    ({"request_timeout_secs": "1"}, "request_timeout_secs"),
    ({"max_connections": 1.5}, "max_connections"),
    ({"access_token": b"token"}, "access_token"),
    ({"driver_name": 7}, "driver_name"),
]


@pytest.mark.parametrize("kwargs, argument", TYPE_ERRORS)
def test_wrong_types_raise_type_error_naming_the_argument(kernel, sea, kwargs, argument):
    with pytest.raises(TypeError, match=argument):
        make_session(kernel, sea, **kwargs)
    assert sea.journal() == []


def test_call_shape_is_checked_by_the_interpreter_rules(kernel, sea):
    with pytest.raises(TypeError):
        kernel.Session(sea.base_url, sea.http_path, sea.token)
    with pytest.raises(TypeError, match="no_such_argument"):
        kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, no_such_argument=1)
    with pytest.raises(TypeError, match="http_path"):
        kernel.Session(sea.base_url, access_token=sea.token)
    with pytest.raises(TypeError, match="host"):
        kernel.Session(1, sea.http_path, access_token=sea.token)
    assert sea.journal() == []


@pytest.mark.parametrize("kwargs", [
    {"max_connections": -1},
    {"max_connections": 2 ** 64},
    {"retry_max_attempts": 2 ** 32},
    {"redirect_ports": [65536]},
    {"oauth_callback_timeout_secs": -1},
    {"telemetry_max_retries": -1},
])
def test_out_of_range_integers_raise_overflow_error(kernel, sea, kwargs):
    with pytest.raises(OverflowError, match=next(iter(kwargs))):
        make_session(kernel, sea, **kwargs)
    assert sea.journal() == []


# ---------------------------------------------------------------- opening


def test_open_with_a_token_and_close_ends_the_server_session(kernel, sea):
    session = make_session(kernel, sea, access_token=sea.token)
    session_id = session.session_id
    assert session_id
    assert repr(session) == f'Session(session_id="{session_id}", closed=False)'
    [create] = sea.journal()
    assert (create.method, create.path) == ("POST", "/api/2.0/sql/sessions")
    assert create.header("Authorization") == f"Bearer {sea.token}"

    assert session.close() is None
    assert [e.path for e in session_deletes(sea)] == [f"/api/2.0/sql/sessions/{session_id}"]
    assert repr(session) == "Session(closed=True)"
    assert session.close() is None
    assert len(session_deletes(sea)) == 1


def test_host_and_path_may_be_given_by_keyword(kernel, sea):
    session = kernel.Session(host=sea.base_url, http_path=sea.http_path, access_token=sea.token)
    session.close()


def test_a_bad_token_is_refused_by_the_service(kernel, sea):
    with pytest.raises(kernel.KernelError) as refused:
        make_session(kernel, sea, access_token="not-the-token")
    assert refused.value.code == "Unauthenticated"


def test_a_bad_http_path_fails_the_open(kernel, sea):
    with pytest.raises(kernel.KernelError) as refused:
        kernel.Session(sea.base_url, "/sql/1.0/nowhere", access_token=sea.token)
    assert "does not match" in str(refused.value)
    assert sea.journal() == []


@pytest.mark.parametrize("kwargs", [
    {"access_token": TOKEN, "http_headers": [("X-A", "a\r\nInjected: 1")]},
    {"access_token": "token\r\nInjected: 1"},
])
def test_line_breaks_in_header_values_are_refused_unsent(kernel, sea, kwargs):
    with pytest.raises(kernel.KernelError) as refused:
        make_session(kernel, sea, retry_max_attempts=1, **kwargs)
    assert "Injected" not in str(refused.value)
    assert sea.journal() == []


def test_settings_reach_the_service(kernel, sea, open_session):
    open_session(http_headers=[("X-Trace", "a"), ("X-Other", "b"), ("X-Trace", "c")],
                 catalog="memory", schema="main", session_conf={"ANSI_MODE": "true"},
                 driver_name="probe", telemetry_enabled=False, complex_types_as_json=True)
    [create] = sea.journal()
    assert create.header_values("X-Trace") == ["a", "c"]
    assert create.header("X-Other") == "b"
    body = create.json()
    assert (body["catalog"], body["schema"]) == ("memory", "main")
    assert body["session_confs"] == {"ANSI_MODE": "true"}


def test_an_empty_header_list_and_a_zero_timeout_change_nothing(kernel, sea, open_session):
    open_session(http_headers=[], request_timeout_secs=0.0, max_connections=4)
    [create] = sea.journal()
    assert create.status == 200


def test_request_timeout_and_attempts_apply_to_the_open(kernel, sea):
    sea.script_fault(method="POST", path="/sessions$", delay=60)
    started = time.monotonic()
    with pytest.raises(kernel.KernelError, match="timed out"):
        make_session(kernel, sea, access_token=TOKEN, request_timeout_secs=0.3, retry_max_attempts=1)
    assert time.monotonic() - started < 30  # far below the answer's 60 s

    # Attempts count the first one: 1 means no retry, 3 rides out two failures.
    sea.clear_faults()
    sea.clear_journal()
    sea.script_fault(method="POST", path="/sessions$", status=503, times=2)
    with pytest.raises(kernel.KernelError):
        make_session(kernel, sea, access_token=TOKEN, retry_max_attempts=1)
    assert len(sea.journal()) == 1
    session = make_session(kernel, sea, access_token=TOKEN, retry_max_attempts=3, retry_min_wait_secs=0,
                           retry_max_wait_secs=0)
    session.close()
    assert [e.status for e in sea.journal() if e.method == "POST"] == [503, 503, 200]


@pytest.fixture(scope="module")
def tls_sea():
    with LocalSea(tls=True) as server:
        yield server


def test_tls_settings_decide_whether_the_service_certificate_is_accepted(kernel, tls_sea):
    with open(tls_sea.ca_pem_path, "rb") as pem:
        ca = pem.read()
    for kwargs in ({"tls_ca_cert": ca}, {"tls_ca_cert": list(ca)}, {"tls_skip_verify": True}):
        session = make_session(kernel, tls_sea, access_token=TOKEN, **kwargs)
        session.close()
    with pytest.raises(kernel.KernelError, match="certificate"):
        make_session(kernel, tls_sea, access_token=TOKEN, retry_max_attempts=1)


# ---------------------------------------------------------------- closed and released


def test_members_of_a_closed_session_raise_the_closed_error(kernel, open_session):
    session = open_session()
    session.close()
    for member in (lambda: session.session_id, session.statement,
                   lambda: session.attach_async_statement("01ef-no-such")):
        with pytest.raises(kernel.KernelError) as closed:
            member()
        assert str(closed.value) == "Session is closed"
        assert closed.value.code == "InvalidStatementHandle"


def test_statement_makes_a_new_statement_without_a_request(kernel, sea, open_session):
    session = open_session()
    sea.clear_journal()
    first, second = session.statement(), session.statement()
    assert type(first) is kernel.Statement and first is not second
    assert sea.journal() == []


def test_a_released_session_stays_open_on_the_service_while_a_statement_lives(kernel, sea):
    session = make_session(kernel, sea, access_token=TOKEN)
    statement = session.statement()
    del session
    gc.collect()
    time.sleep(0.3)
    assert session_deletes(sea) == []
    statement.set_sql("SELECT 1 AS one")
    statement.execute()
    assert session_deletes(sea) == []
    statement.close()


CHUNKED_SQL = "SELECT i AS id FROM range(1000) t(i) ORDER BY id"


def open_result(held):
    """An executed statement whose result is read only in part: it stays open."""
    held["statement"].set_sql(CHUNKED_SQL)
    executed = held["statement"].execute()
    assert executed.fetch_next_batch().num_rows == 100
    return executed


def submitted(held):
    held["statement"].set_sql(CHUNKED_SQL)
    return held["statement"].submit()


# Everything here holds the session; made in this order (the result needs its statement).
SESSION_HOLDERS = {
    "statement": lambda held: held["session"].statement(),
    "result": open_result,
    "handle": submitted,
    "canceller": lambda held: held["statement"].canceller(),
    "metadata": lambda held: held["session"].metadata(),
}


@pytest.mark.parametrize("release_order", [
    ("session", "statement"),
    ("session", "statement", "result"),
    ("session", "result", "statement"),
    ("session", "statement", "handle"),
    ("session", "statement", "canceller"),
    ("session", "metadata"),
], ids="-".join)
def test_the_last_holder_of_a_released_session_deletes_it_on_the_service(kernel, sea, release_order):
    # The last release also ends the session's run time: the deletes it starts
    # must still reach the service.
    sea.settings(inline_limit_bytes=0, chunk_rows=100, batch_rows=100)
    held = {"session": make_session(kernel, sea, access_token=TOKEN)}
    for name, make in SESSION_HOLDERS.items():
        if name in release_order:
            held[name] = make(held)
    session_id = held["session"].session_id
    statement_ids = [obj.statement_id for obj in held.values()
                     if isinstance(obj, (kernel.ExecutedStatement, kernel.ExecutedAsyncStatement))]

    *first, last = release_order
    for name in first:
        del held[name]
    before_last = max(e.seq for e in sea.journal())
    del held[last]

    [delete] = sea.wait_for(lambda e: e.method == "DELETE" and e.status == 200
                            and e.path == f"/api/2.0/sql/sessions/{session_id}")
    assert delete.seq > before_last, "the session was deleted before its last holder went"
    assert delete.query == f"warehouse_id={sea.warehouse_id}"
    assert len(session_deletes(sea)) == 1
    for statement_id in statement_ids:
        sea.wait_for(lambda e: e.method == "DELETE" and e.status == 200
                     and e.path == f"/api/2.0/sql/statements/{statement_id}")


def test_attach_async_statement_reattaches_by_id(kernel, sea, open_session):
    session = open_session()
    statement_id = sea.execute("SELECT 1", wait_timeout="0s").json()["statement_id"]
    handle = session.attach_async_statement(statement_id=statement_id)
    assert type(handle) is kernel.ExecutedAsyncStatement
    assert [e.path for e in sea.journal() if e.method == "GET"] == [f"/api/2.0/sql/statements/{statement_id}"]

    with pytest.raises(kernel.KernelError) as missing:
        session.attach_async_statement("01ef-no-such")
    assert missing.value.code == "NotFound"
    with pytest.raises(TypeError, match="statement_id"):
        session.attach_async_statement(42)


# ---------------------------------------------------------------- concurrent use


def run_in_thread(call):
    """Starts `call` on a thread; the join gives its result or raises its error."""
    outcome = {}

    def body():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the joining test
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()

    def join():
        thread.join(30)
        if "error" in outcome:
            raise outcome["error"]
        return outcome.get("value")

    return join


def wait_for_request(sea, method, path_part):
    sea.wait_for(lambda e: e.method == method and path_part in e.path)


def test_close_is_refused_while_an_attach_waits(kernel, sea, open_session):
    session = open_session()
    sea.script_fault(method="GET", path="/statements/", delay=2)
    join = run_in_thread(lambda: session.attach_async_statement("01ef-slow"))
    wait_for_request(sea, "GET", "/statements/01ef-slow")
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        session.close()
    with pytest.raises(kernel.KernelError):
        join()
    session.close()


def test_other_members_are_refused_while_close_waits(kernel, sea):
    session = make_session(kernel, sea, access_token=TOKEN)
    sea.script_fault(method="DELETE", path="/sessions/", delay=2)
    join = run_in_thread(session.close)
    wait_for_request(sea, "DELETE", "/sessions/")
    for member in (lambda: session.session_id, session.statement, lambda: repr(session)):
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            member()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        session.close()
    assert join() is None
    assert repr(session) == "Session(closed=True)"


# ---------------------------------------------------------------- log events


def test_debug_events_on_the_hostbind_logger(kernel, sea, caplog):
    caplog.set_level(logging.DEBUG, logger="selvandrix.sql.kernel.hostbind")
    kernel.reset_logging()
    with pytest.raises(ValueError):
        make_session(kernel, sea)
    session = make_session(kernel, sea, access_token=TOKEN)
    session.close()
    messages = [r.getMessage() for r in caplog.records if r.name == "selvandrix.sql.kernel.hostbind"]
    assert messages[:3] == [
        "Session.__new__ rejected: no auth credentials provided",
        "Session.__new__: opening kernel session (GIL released)",
        "Session.close: closing kernel session (GIL released)",
    ]
    assert all(sea.token not in m for m in messages)
