"""Machine credentials through the C interface: client secret, signed
assertion and service principal choices open sessions (or fail to) against
the local service, and no secret reaches a trace log."""
import os
import threading
from ctypes import byref, c_void_p

import pytest

from kernel_c import last_error, new_config
from local_sea.auth import ECHO_ENCODINGS
from local_sea.testing import KEY_PASSPHRASE, echo_quotes, keys, local_sea_server, sea  # noqa: F401
from test_result_exports import execute, next_batch, take_stream
from test_session_exports import lib  # noqa: F401

CLIENT, SECRET = "machine-c", "c-s3cret-value"


@pytest.fixture
def machine(sea, keys):
    sea.register_client(CLIENT, SECRET, keys={"rsa": keys["rsa"][1], "ec384": keys["ec384"][1]})


def open_with(lib, sea, **setters):
    """(status, session handle, last error) of an open with these setters."""
    config = new_config(lib)
    assert lib.kernel_session_config_set_http_path(config, sea.base_url.encode(), sea.http_path.encode()) == 0
    for name, args in setters.items():
        assert getattr(lib, f"kernel_session_config_set_{name}")(config, *args) == 0, last_error(lib)
    session = c_void_p()
    status = lib.kernel_session_open(config, byref(session))
    error = last_error(lib)
    return status, session, error


def one_value(lib, session):
    stmt, executed = execute(lib, session, "SELECT 41 + 1 AS answer")
    stream = take_stream(lib, executed)
    batch = next_batch(lib, stream)
    lib.kernel_result_stream_close(stream)
    lib.kernel_executed_statement_close(executed)
    lib.kernel_statement_close(stmt)
    return batch.to_pylist()


def token_requests(sea):
    return [e for e in sea.journal() if e.path == "/oidc/v1/token"]


def enc(text):
    return None if text is None else text.encode()


@pytest.mark.parametrize("scopes, endpoint, scope_field, discovered", [
    (None, None, "scope=all-apis", True),
    ("sql, offline_access", None, "scope=sql+offline_access", True),
    (None, "{base}/oidc/v1/token", "scope=all-apis", False),
])
def test_client_secret(lib, sea, machine, scopes, endpoint, scope_field, discovered):
    setters = {"auth_m2m": (CLIENT.encode(), SECRET.encode())}
    if scopes is not None:
        setters["oauth_scopes"] = (scopes.encode(),)
    if endpoint is not None:
        setters["oauth_token_endpoint"] = (endpoint.format(base=sea.base_url).encode(),)
    status, session, error = open_with(lib, sea, **setters)
    assert status == 0, error
    assert one_value(lib, session) == [{"answer": 42}]
    assert lib.kernel_session_close(session) == 0
    assert any("well-known" in e.path for e in sea.journal()) == discovered
    (grant,) = token_requests(sea)
    assert grant.body == "grant_type=client_credentials&" + scope_field


def test_signed_assertion(lib, sea, machine, keys):
    status, session, error = open_with(
        lib, sea, auth_m2m_jwt=(CLIENT.encode(), keys["ec384"][0].encode(), b"ec384", None, b"ES384", b"sql", None))
    assert status == 0, error
    assert one_value(lib, session) == [{"answer": 42}]
    assert lib.kernel_session_close(session) == 0
    (grant,) = token_requests(sea)
    assert "client_assertion=" in grant.body and grant.body.endswith("&scope=sql")


@pytest.mark.parametrize("setters, code, message", [
    ({"auth_m2m": (CLIENT.encode(), b"wrong")}, 2,
     "could not client credentials grant: M2M token exchange failed: HTTP 401: invalid_client"),
    ({"auth_m2m_jwt": (CLIENT.encode(), b"/no/such/key.pem", b"rsa", None, None, None, None)}, 1,
     "Failed to parse private key: No such file or directory"),
    ({"auth_azure_sp": (b"sp", b"sp-secret", None, None)}, 2,
     "Azure tenant discovery: {base}/aad/auth did not return a redirect Location"),
])
def test_refusals_at_open(lib, sea, machine, setters, code, message):
    status, _, error = open_with(lib, sea, **setters)
    assert status == code == error["code"]
    assert error["message"].decode().startswith(message.format(base=sea.base_url))
    assert [e for e in sea.journal() if e.path.startswith("/api/")] == []


# Child-side helper: opens a session with these setters and, when it opens,
# runs one statement; reports [status, error message].
OPEN_WITH = """
        from ctypes import byref, c_void_p
        def open_with(*setters):
            config = new_config(lib)
            assert lib.kernel_session_config_set_http_path(config, BASE.encode(), PATH.encode()) == 0
            for name, args in setters:
                assert getattr(lib, "kernel_session_config_set_" + name)(config, *args) == 0
            session = c_void_p()
            status = lib.kernel_session_open(config, byref(session))
            error = last_error(lib)
            if status == 0:
                stmt = c_void_p()
                assert lib.kernel_session_new_statement(session, byref(stmt)) == 0
                assert lib.kernel_statement_set_sql(stmt, b"SELECT 1") == 0
                executed = c_void_p()
                assert lib.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(lib)
                lib.kernel_executed_statement_close(executed)
                lib.kernel_statement_close(stmt)
                lib.kernel_session_close(session)
            return [status, error and error["message"].decode()]
"""


def test_key_file_that_is_no_small_regular_file_is_refused_unread(lib, sea, machine, keys, tmp_path):
    fifo = tmp_path / "key.fifo"
    os.mkfifo(fifo)
    large = tmp_path / "large.pem"
    with open(keys["rsa"][0]) as f:
        large.write_text(f.read() + "\n" * (2 << 20))
    # Should a read block on the FIFO, a writer that comes and goes ends it.
    guard = threading.Timer(5, lambda: os.close(os.open(fifo, os.O_RDWR)))
    guard.start()
    try:
        for path, reason in [("/dev/zero", "not a regular file"), (str(fifo), "not a regular file"),
                             (str(tmp_path), "Is a directory"), (str(large), "larger than 1048576 bytes")]:
            status, _, error = open_with(lib, sea, auth_m2m_jwt=(CLIENT.encode(), path.encode(), b"rsa", None, None,
                                                                  None, None))
            assert (status, error["message"].decode()) == (1, f"Failed to parse private key: {reason} ({path})")
    finally:
        guard.cancel()
    assert sea.journal() == []


def test_no_secret_reaches_a_trace_log(child, sea, machine, keys, tmp_path):
    """Every kind, succeeding and failing, with trace logging to a file."""
    sea.register_client("machine-enc", keys={"rsa": keys["rsa"][1]})
    sea.tenant_probe("https://login.microsoftonline.com/")
    log = tmp_path / "trace.log"
    key_path = keys["rsa_encrypted"][0]
    reported, _ = child(OPEN_WITH.replace("BASE", repr(sea.base_url)).replace("PATH", repr(sea.http_path)), f"""
        assert lib.kernel_init_logging(b"trace", {str(log)!r}.encode()) == 0
        report([
            open_with(("auth_m2m", ({CLIENT!r}.encode(), {SECRET!r}.encode()))),
            open_with(("auth_m2m", ({CLIENT!r}.encode(), b"wrong-{SECRET}"))),
            open_with(("auth_m2m_jwt", (b"machine-enc", {key_path!r}.encode(), b"rsa",
                                        {KEY_PASSPHRASE!r}.encode(), b"PS256", None, None))),
            open_with(("auth_m2m_jwt", (b"machine-enc", {key_path!r}.encode(), b"rsa",
                                        b"not-the-{KEY_PASSPHRASE}", None, None, None))),
            open_with(("auth_azure_sp", (b"sp", b"azure-{SECRET}", None, b"/subscriptions/s/workspaces/w"))),
        ])
    """)
    outcomes = reported[0]
    assert [status for status, _ in outcomes] == [0, 2, 0, 1, 2], outcomes
    text = log.read_text()
    assert "AuthTokenRequest" in text or "CreateSession" in text  # trace lines were written
    secrets = {SECRET, KEY_PASSPHRASE}
    for entry in sea.journal():
        secrets.update(v[len("Bearer "):] for n, v in entry.headers if n.lower() == "authorization"
                       and v.startswith("Bearer "))
        if entry.path == "/oidc/v1/token" and "client_assertion=" in entry.body:
            secrets.add(entry.body.split("client_assertion=")[1].split("&")[0])
    with open(key_path) as f:
        secrets.update(line for line in f.read().splitlines() if "-----" not in line)
    secrets.discard("")
    for secret in secrets:
        assert secret not in text
        assert all(secret not in (message or "") for _, message in outcomes)


@pytest.mark.parametrize("encoding", [None, *ECHO_ENCODINGS])
def test_echoing_token_endpoint_leaves_no_credential_in_errors_or_a_trace_log(child, sea, keys, tmp_path, encoding):
    """Client secret and signed assertion against a token endpoint that echoes
    each request when refusing it, as sent or re-encoded."""
    client, secret = "machine-echo", "c s3cret with space&more=+%"
    sea.register_client(client, secret, keys={"rsa": keys["rsa"][1]})
    sea.echo_token_requests(status=401, times=2, encoding=encoding)
    log = tmp_path / "trace.log"
    reported, _ = child(OPEN_WITH.replace("BASE", repr(sea.base_url)).replace("PATH", repr(sea.http_path)), f"""
        assert lib.kernel_init_logging(b"trace", {str(log)!r}.encode()) == 0
        report([
            open_with(("auth_m2m", ({client!r}.encode(), {secret!r}.encode()))),
            open_with(("auth_m2m_jwt", ({client!r}.encode(), {keys["rsa"][0]!r}.encode(), b"rsa", None, None, None,
                                        None))),
        ])
    """)
    outcomes = reported[0]
    assert [status for status, _ in outcomes] == [2, 2], outcomes
    assert all("<redacted>" in message for _, message in outcomes), outcomes
    basic, post = [e for e in sea.journal() if e.path == "/oidc/v1/token"]
    encoded = basic.header("Authorization")[len("Basic "):]
    text = log.read_text()
    for credential in {secret, encoded, post.body.split("client_assertion=")[1].split("&")[0]}:
        for quote in echo_quotes(credential, encoding):
            assert quote not in text, quote
            assert all(quote not in message for _, message in outcomes), quote
