"""Session handle exports against the local service; also the ctypes
declarations of the session, statement and result exports used by the other
test modules of this folder."""
import ctypes
from ctypes import POINTER, byref, c_bool, c_char_p, c_double, c_int32, c_int64, c_uint64, c_void_p

import pytest

from kernel_c import last_error, new_config
from local_sea.testing import local_sea_server, sea  # noqa: F401


class ArrowSchema(ctypes.Structure):
    pass


ArrowSchema._fields_ = [
    ("format", c_char_p), ("name", c_char_p), ("metadata", c_char_p), ("flags", c_int64),
    ("n_children", c_int64), ("children", c_void_p), ("dictionary", c_void_p),
    ("release", c_void_p), ("private_data", c_void_p),
]


class ArrowArray(ctypes.Structure):
    _fields_ = [
        ("length", c_int64), ("null_count", c_int64), ("offset", c_int64), ("n_buffers", c_int64),
        ("n_children", c_int64), ("buffers", c_void_p), ("children", c_void_p), ("dictionary", c_void_p),
        ("release", c_void_p), ("private_data", c_void_p),
    ]


_S, _H, _O = c_char_p, c_void_p, POINTER(c_void_p)
SIGNATURES = {
    "kernel_session_open": (c_int32, [_H, _O]),
    "kernel_session_close": (c_int32, [_H]),
    "kernel_session_commit": (c_int32, [_H]),
    "kernel_session_rollback": (c_int32, [_H]),
    "kernel_session_set_autocommit": (c_int32, [_H, c_bool]),
    "kernel_session_get_autocommit": (c_int32, [_H, POINTER(c_bool)]),
    "kernel_session_is_open": (c_int32, [_H, POINTER(c_bool)]),
    "kernel_session_test": (c_int32, [_H, c_uint64]),
    "kernel_session_new_statement": (c_int32, [_H, _O]),
    "kernel_statement_set_sql": (c_int32, [_H, _S]),
    "kernel_statement_set_query_tags": (c_int32, [_H, _S]),
    "kernel_statement_bind_null": (c_int32, [_H, c_uint64]),
    "kernel_statement_bind_bool": (c_int32, [_H, c_uint64, c_bool]),
    "kernel_statement_bind_int64": (c_int32, [_H, c_uint64, c_int64]),
    "kernel_statement_bind_double": (c_int32, [_H, c_uint64, c_double]),
    "kernel_statement_bind_string": (c_int32, [_H, c_uint64, _S]),
    "kernel_statement_bind_parameter": (c_int32, [_H, _S, _S, _S]),
    "kernel_statement_execute": (c_int32, [_H, _O]),
    "kernel_statement_execute_with_timeout_ms": (c_int32, [_H, c_uint64, _O]),
    "kernel_statement_submit": (c_int32, []),
    "kernel_statement_close": (c_int32, [_H]),
    "kernel_statement_canceller_new": (c_int32, [_H, _O]),
    "kernel_statement_canceller_cancel": (c_int32, [_H, POINTER(c_bool)]),
    "kernel_statement_canceller_free": (c_int32, [_H]),
    "kernel_executed_statement_get_result_stream": (c_int32, [_H, _O]),
    "kernel_executed_statement_num_modified_rows": (c_int64, [_H]),
    "kernel_executed_statement_query_id": (c_char_p, [_H]),
    "kernel_executed_statement_close": (c_int32, [_H]),
    "kernel_result_stream_get_schema": (c_int32, [_H, POINTER(ArrowSchema)]),
    "kernel_result_stream_next_batch": (c_int32, [_H, POINTER(ArrowArray), POINTER(ArrowSchema)]),
    "kernel_result_stream_close": (c_int32, [_H]),
    "kernel_result_stream_canceller_new": (c_int32, [_H, _O]),
    "kernel_result_stream_canceller_cancel": (c_int32, [_H]),
    "kernel_result_stream_canceller_free": (c_int32, [_H]),
}


def declare(lib):
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


def open_session(lib, sea, **setters):
    config = new_config(lib)
    assert lib.kernel_session_config_set_http_path(config, sea.base_url.encode(), sea.http_path.encode()) == 0
    assert lib.kernel_session_config_set_auth_pat(config, sea.token.encode()) == 0
    for name, args in setters.items():
        assert getattr(lib, f"kernel_session_config_set_{name}")(config, *args) == 0
    session = c_void_p()
    status = lib.kernel_session_open(config, byref(session))
    assert status == 0, last_error(lib)
    return session


def new_statement(lib, session, sql=None):
    stmt = c_void_p()
    assert lib.kernel_session_new_statement(session, byref(stmt)) == 0
    if sql is not None:
        assert lib.kernel_statement_set_sql(stmt, sql.encode()) == 0
    return stmt


def error_of(lib):
    err = last_error(lib)
    return err and (err["code"], err["message"].decode())


@pytest.fixture
def lib(kernel):
    return declare(kernel)


@pytest.fixture
def session(lib, sea):
    handle = open_session(lib, sea)
    yield handle
    lib.kernel_session_close(handle)


def sql_posts(sea):
    return [e.json()["statement"] for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]


@pytest.mark.parametrize(
    "setters, message",
    [
        ({}, "session config requires a connection (set_warehouse or set_http_path)"),
        ({"auth_pat": [b"x"]}, "session config requires a connection (set_warehouse or set_http_path)"),
        ({"warehouse": [b"h", b"w"]},
         "session config requires auth (set_auth_pat, set_auth_m2m, set_auth_m2m_jwt, or set_auth_u2m)"),
    ],
)
def test_open_refuses_incomplete_config(lib, setters, message):
    config = new_config(lib)
    for name, args in setters.items():
        assert getattr(lib, f"kernel_session_config_set_{name}")(config, *args) == 0
    out = c_void_p()
    assert lib.kernel_session_open(config, byref(out)) == 1  # the config is consumed here
    assert error_of(lib) == (1, message)
    assert not out


NOT_PEM = b"not a certificate"


# Taken by the setter, refused at the open before anything is sent, and never
# retryable: a caller that retries what is retryable would loop on it.
@pytest.mark.parametrize("setters, reason", [
    ({"tls_trusted_certs": [NOT_PEM, len(NOT_PEM)]}, "Invalid PEM bytes in TlsConfig.custom_ca_cert"),
    ({"proxy": [b"ftp://127.0.0.1:1", None, None, None]}, "Proxy URL must use http:// or https:// scheme"),
    ({"proxy": [b"http://[::1", None, None, None]}, "Invalid proxy URL"),
], ids=["CA that is not PEM", "proxy of another scheme", "proxy URL that does not parse"])
def test_a_wrong_setting_fails_the_open_as_invalid_argument_not_retryable(lib, sea, setters, reason):
    config = new_config(lib)
    assert lib.kernel_session_config_set_http_path(config, sea.base_url.encode(), sea.http_path.encode()) == 0
    assert lib.kernel_session_config_set_auth_pat(config, sea.token.encode()) == 0
    for name, args in setters.items():
        assert getattr(lib, f"kernel_session_config_set_{name}")(config, *args) == 0
    out = c_void_p()
    assert lib.kernel_session_open(config, byref(out)) == 1
    error = last_error(lib)
    assert (error["code"], error["retryable"]) == (1, False)
    message = error["message"].decode()
    assert message.startswith("Failed to construct HTTP client: InvalidArgument: ") and reason in message, message
    assert not out and sea.journal() == []


def test_the_token_is_copied_when_set(lib, sea):
    # The caller may reuse its buffer at once: the session still opens with the token.
    token = ctypes.create_string_buffer(sea.token.encode())
    config = new_config(lib)
    assert lib.kernel_session_config_set_http_path(config, sea.base_url.encode(), sea.http_path.encode()) == 0
    assert lib.kernel_session_config_set_auth_pat(config, token) == 0
    ctypes.memset(token, 0, len(token))
    session = c_void_p()
    assert lib.kernel_session_open(config, byref(session)) == 0, last_error(lib)
    lib.kernel_session_close(session)


def test_open_null_arguments(lib):
    config = new_config(lib)
    assert lib.kernel_session_open(config, None) == 1  # consumed all the same
    assert error_of(lib) == (1, "kernel_session_open: config and out must be non-null")
    assert lib.kernel_session_open(None, byref(c_void_p())) == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda l: l.kernel_session_close(None), "kernel_session_close: session must not be null"),
        (lambda l: l.kernel_session_commit(None), "kernel_session_commit: session must not be null"),
        (lambda l: l.kernel_session_rollback(None), "kernel_session_rollback: session must not be null"),
        (lambda l: l.kernel_session_set_autocommit(None, True),
         "kernel_session_set_autocommit: session must not be null"),
        (lambda l: l.kernel_session_get_autocommit(None, byref(c_bool())),
         "kernel_session_get_autocommit: session must not be null"),
        (lambda l: l.kernel_session_is_open(None, None), "kernel_session_is_open: session must not be null"),
        (lambda l: l.kernel_session_test(None, 0), "kernel_session_test: session must not be null"),
        (lambda l: l.kernel_session_new_statement(None, byref(c_void_p())),
         "kernel_session_new_statement: session and out must be non-null"),
    ],
)
def test_null_session_messages(lib, call, message):
    assert call(lib) == 1
    assert error_of(lib) == (1, message)


def test_open_flags_and_close(lib, sea):
    session = open_session(lib, sea)
    flag = c_bool(False)
    assert lib.kernel_session_is_open(session, byref(flag)) == 0 and flag.value
    assert lib.kernel_session_get_autocommit(session, None) == 1
    assert error_of(lib) == (1, "kernel_session_get_autocommit: out must not be null")
    assert lib.kernel_session_close(session) == 0
    assert last_error(lib) is None
    deletes = [e for e in sea.journal() if e.method == "DELETE" and "/sessions/" in e.path]
    assert len(deletes) == 1


def test_transactions_ignored_by_default_send_nothing(lib, sea, session):
    sea.clear_journal()
    assert lib.kernel_session_set_autocommit(session, False) == 0
    assert lib.kernel_session_commit(session) == 0
    assert lib.kernel_session_rollback(session) == 0
    flag = c_bool(False)
    assert lib.kernel_session_get_autocommit(session, byref(flag)) == 0 and flag.value is True
    assert sql_posts(sea) == []


def test_transactions_sent_when_not_ignored(lib, sea):
    session = open_session(lib, sea, ignore_transactions=[False])
    try:
        assert lib.kernel_session_set_autocommit(session, False) == 0
        flag = c_bool(True)
        assert lib.kernel_session_get_autocommit(session, byref(flag)) == 0 and flag.value is False
        assert lib.kernel_session_commit(session) == 0
        assert lib.kernel_session_rollback(session) == 0
        assert sql_posts(sea) == ["SET AUTOCOMMIT = FALSE", "COMMIT", "ROLLBACK"]
    finally:
        lib.kernel_session_close(session)


def test_connection_test(lib, sea, session):
    assert lib.kernel_session_test(session, 0) == 0
    assert sql_posts(sea)[-1] == "SELECT 1"
    sea.script_statement(sql_contains="SELECT 1", delay=3)
    assert lib.kernel_session_test(session, 1) == 7
    assert error_of(lib) == (7, "connection test did not complete within 1 second(s)")


def test_new_statement_sends_nothing_and_outlives_session_handle(lib, sea):
    session = open_session(lib, sea)
    sea.clear_journal()
    stmt = new_statement(lib, session, "SELECT 1")
    assert sea.journal() == []
    assert lib.kernel_session_close(session) == 0
    assert lib.kernel_statement_close(stmt) == 0
