"""Secrets that the caller gave or the session sent stay out of every error,
log record and telemetry event: the user info of URLs (the host's, a proxy's
whatever characters its password holds), the bearer token quoted back in a
service's answer (an error answer, a failed statement, a body that does not
parse), key text given where a key file's path belongs, and secrets that
Python cannot encode."""
import json
import urllib.parse

import pytest

from local_sea.storage import KEY_HEADER
from local_sea.testing import LocalSea, keys, unused_loopback_port  # noqa: F401
from local_sea.testing import key_text_forms, quoted_pieces

PASSWORD = "pw-4711-never-logged"
QUIET_TELEMETRY = dict(telemetry_enabled=True, telemetry_batch_size=1000, telemetry_flush_interval_ms=3_600_000)


def texts_of(error, records):
    texts = [str(error), repr(error), *map(repr, error.args)]
    texts += [str(value) for value in vars(error).values()]
    return texts + [record.getMessage() for record in records]


def run(session, sql):
    statement = session.statement()
    statement.set_sql(sql)
    return statement.execute().fetch_all_arrow()


def test_user_info_of_the_host_reaches_no_record_and_no_telemetry(kernel, sea, trace):
    host = sea.base_url.replace("://", f"://token:{PASSWORD}@", 1)
    session = kernel.Session(host, sea.http_path, access_token=sea.token, **QUIET_TELEMETRY)
    assert run(session, "SELECT 1 AS one").num_rows == 1
    session.close()

    messages = [record.getMessage() for record in trace.records]
    assert [m for m in messages if PASSWORD in m] == []
    assert any("[REDACTED]@" in m for m in messages), "no record named the host"
    bodies = [e.body for e in sea.journal("api") if e.path == "/telemetry-ext"]
    assert bodies and not [b for b in bodies if PASSWORD in b]
    hosts = {event["entry"]["sql_driver_log"]["driver_connection_params"]["host_info"]["host_url"]
             for batch in sea.telemetry_batches() for event in batch}
    assert hosts == {sea.base_url}  # the host without its user info


def test_user_info_of_the_host_stays_out_of_errors(kernel, sea, trace):
    # The tenant probe answers without a Location: the error names the probe's URL.
    host = sea.base_url.replace("://", f"://token:{PASSWORD}@", 1)
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(host, sea.http_path, auth_type="azure-sp-m2m", azure_client_id="sp",
                       azure_client_secret="sp-s3cret", azure_workspace_resource_id="/subscriptions/x/workspaces/w")
    probe = sea.base_url.replace("://", "://[REDACTED]@", 1) + "/aad/auth"
    assert caught.value.message.startswith(f"Azure tenant discovery: {probe} did not return a redirect Location")
    assert [t for t in texts_of(caught.value, trace.records) if PASSWORD in t] == []


@pytest.mark.parametrize("password", ["plain-4711-secret", "sl/ash-4711-secret", "qu?ery-4711-secret",
                                      "fr#ag-4711-secret", "a@t/4711-secret", "sl/a?sh#at@4711-secret"])
def test_proxy_password_from_the_environment_stays_out_of_errors_and_records(kernel, sea, trace, monkeypatch,
                                                                             password):
    # libcurl refuses most of these proxies and quotes the proxy URL when it
    # does; the plain one is refused as unreachable.
    for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("http_proxy", f"http://puser:{password}@127.0.0.1:{unused_loopback_port()}")
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, retry_max_attempts=1)
    texts = texts_of(caught.value, trace.records)
    assert [t for t in texts if "4711-secret" in t] == []


def escaped(text):
    """The text as a JSON string with every character a \\u escape."""
    return "".join(f"\\u{ord(c):04x}" for c in text)


# Where the service refuses and how its answer quotes what the request sent:
# a body of its own, or an echo of the request line and headers.
SERVICE_REFUSALS = {
    "open, 403 quoting the bearer value": (
        "POST", "/sessions$", 403,
        lambda token: {"body": json.dumps({"error_code": "PERMISSION_DENIED",
                                           "message": f"token Bearer {token} may not run this"})}),
    "open, 401 with a plain-text body": (
        "POST", "/sessions$", 401, lambda token: {"body": f"refused: Authorization: Bearer {token}"}),
    "execute, 403 quoting the token": (
        "POST", "/statements$", 403,
        lambda token: {"body": json.dumps({"error_code": "PERMISSION_DENIED",
                                           "message": f"token Bearer {token} may not run this"})}),
    "execute, 400 quoting it as JSON escapes and percent-encoded": (
        "POST", "/statements$", 400,
        lambda token: {"body": f'{{"message": "got \\"{escaped(token)}\\" and {urllib.parse.quote(token)}"}}'}),
    "execute, 403 echoing the request's headers": ("POST", "/statements$", 403, lambda token: {"echo": True}),
    "status, 403 in the error document's wrapped form": (
        "GET", "/statements/[^/]+$", 403,
        lambda token: {"body": json.dumps({"error": {"error_code": "PERMISSION_DENIED",
                                                     "message": f"who is {token}?"}})}),
}


@pytest.mark.parametrize("case", SERVICE_REFUSALS)
def test_a_service_answer_quoting_the_token_is_redacted(kernel, sea, trace, case):
    method, path, status, answer = SERVICE_REFUSALS[case]
    sea.script_fault(method=method, path=path, status=status, **answer(sea.token))
    with pytest.raises(kernel.KernelError) as caught:
        session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
        try:
            # Submitted and awaited: the status is polled while it is pending.
            statement = session.statement()
            statement.set_sql("/* sea: pending=0.3 */ SELECT 1")
            statement.submit().await_result().fetch_all_arrow()
        finally:
            session.close()
    assert f"HTTP {status}" in caught.value.message and "<redacted>" in caught.value.message
    texts = texts_of(caught.value, trace.records)
    for quote in (sea.token, escaped(sea.token)):
        assert [t for t in texts if quote in t] == [], quote


# How an answer the service accepted (2xx) quotes the token: the texts of a
# FAILED statement, or a body that does not parse. Each case: submitted and
# awaited (else executed), the statement's directives, a scripted fault, the
# error's code.
ACCEPTED_ANSWERS = {
    "execute, FAILED quoting the bearer value in its message": (
        False, lambda token: {"message": f"denied for Authorization: Bearer {token}"}, None, "SqlError"),
    "execute, FAILED quoting it as JSON escapes and percent-encoded": (
        False, lambda token: {"message": f'got "{escaped(token)}" and {urllib.parse.quote(token)}'}, None,
        "SqlError"),
    "execute, FAILED quoting it in its code and extended fields": (
        False, lambda token: {"error_code": f"DENIED_{token}", "message": "denied",
                              "display_message": f"hello {token}", "diagnostic_info": f"seen {token}",
                              "error_details_json": json.dumps({"token": token})}, None, "SqlError"),
    "status poll, FAILED quoting it in its message": (
        True, lambda token: {"pending": 0.3, "message": f"who is {token}?"}, None, "SqlError"),
    "open, 200 with a body that does not parse": (
        False, lambda token: {}, lambda token: {"method": "POST", "path": "/sessions$",
                                                "body": json.dumps({"session": f"Bearer {token}"})}, "DataLoss"),
    "execute, 200 with a body that does not parse": (
        False, lambda token: {}, lambda token: {"method": "POST", "path": "/statements$",
                                                "body": f"<html>Bearer {token}</html>"}, "DataLoss"),
    "status poll, 200 with JSON cut short": (
        True, lambda token: {"pending": 0.3}, lambda token: {"method": "GET", "path": "/statements/[^/]+$",
                                                             "body": f'{{"statement_id": "{token}'}, "DataLoss"),
}


@pytest.mark.parametrize("case", ACCEPTED_ANSWERS)
def test_an_accepted_answer_quoting_the_token_is_redacted(kernel, sea, trace, case):
    submitted, directives, fault, code = ACCEPTED_ANSWERS[case]
    sea.script_statement("SELECT 4711", **directives(sea.token))
    if fault:
        sea.script_fault(status=200, **fault(sea.token))
    with pytest.raises(kernel.KernelError) as caught:
        session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
        try:
            statement = session.statement()
            statement.set_sql("SELECT 4711")
            (statement.submit().await_result() if submitted else statement.execute()).fetch_all_arrow()
        finally:
            session.close()
    assert caught.value.code == code
    assert any("<redacted>" in str(value) for value in vars(caught.value).values())
    texts = texts_of(caught.value, trace.records)
    for quote in (sea.token, escaped(sea.token)):
        assert [t for t in texts if quote in t] == [], quote


# Credentials that hold a literal "%XX" beside a character that JSON escapes
# ('"', '\\', and '/' as "\\/"): undoing both kinds of escape at once would
# turn their own "%41" into "A".
ESCAPED_CREDENTIALS = {"quote": 'ab"cd%41efgh"ij%42klmn"op%43qrst"uv%44wx',
                       "backslash": "ab\\cd%41efgh\\ij%42klmn\\op%43qrst\\uv%44wx",
                       "slash": "ab/cd%41efgh/ij%42klmn/op%43qrst/uv%44wx"}


def json_text(text, slash=False):
    """The text as it stands inside a JSON string, '/' written "\\/" when `slash`."""
    quoted = json.dumps(text)[1:-1]
    return quoted.replace("/", "\\/") if slash else quoted


# How an answer may quote a credential, as JSON text.
QUOTING_FORMS = {
    "JSON-escaped": json_text,
    "JSON-escaped with \\/": lambda text: json_text(text, slash=True),
    "percent-encoded": lambda text: urllib.parse.quote(text, safe=""),
    "percent-encoded, then JSON-escaped with \\/": lambda text: json_text(urllib.parse.quote(text), slash=True),
}


def quoted_everywhere(credential):
    """A message quoting the credential, and 16 characters of it, in every form."""
    piece = credential[11:27]
    return " | ".join(f"{name}: {form(text)}" for name, form in QUOTING_FORMS.items() for text in (credential, piece))


def quotes_of(credential):
    """What of a credential no error or record may hold: every run of 16 of its
    characters, as it is and in every quoting form."""
    runs = [credential[i:i + 16] for i in range(len(credential) - 15)]
    return {form(run) for run in runs for form in (str, *QUOTING_FORMS.values())}


@pytest.fixture(scope="module", params=ESCAPED_CREDENTIALS.values(), ids=ESCAPED_CREDENTIALS.keys())
def escaped_token_sea(request):
    """A local service whose token is one of ESCAPED_CREDENTIALS."""
    with LocalSea(token=request.param) as server:
        yield server


# A refusal, and accepted answers that do not parse, each quoting the token in
# every form: (method, path, status, body of the quoting message). The error
# texts quote these bodies as written (the refusal is no error document of the
# service: a gateway's).
ESCAPED_QUOTES = {
    "execute, 400": ("POST", "/statements$", 400,
                     lambda message: f'{{"error": "bad_request", "error_description": "{message}"}}'),
    "execute, 200 that does not parse": ("POST", "/statements$", 200,
                                         lambda message: f'{{"statement_id": "{message}", "status": 7}}'),
    "open, 200 that does not parse": ("POST", "/sessions$", 200, lambda message: f'{{"session_id": "{message}'),
}


@pytest.mark.parametrize("case", ESCAPED_QUOTES)
def test_a_token_holding_percent_escapes_is_redacted_in_every_quoting_form(kernel, escaped_token_sea, trace, case):
    sea = escaped_token_sea
    sea.reset()
    method, path, status, body = ESCAPED_QUOTES[case]
    sea.script_fault(method=method, path=path, status=status, body=body(quoted_everywhere(sea.token)))
    with pytest.raises(kernel.KernelError) as caught:
        session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
        try:
            run(session, "SELECT 1")
        finally:
            session.close()
    assert caught.value.code == ("InvalidArgument" if status == 400 else "DataLoss")
    assert "<redacted>" in caught.value.message
    assert any("mapping kernel error to KernelError" in r.getMessage() for r in trace.records)
    texts = texts_of(caught.value, trace.records)
    assert [(quote, t) for quote in quotes_of(sea.token) for t in texts if quote in t] == []


def test_a_storage_answer_quoting_the_links_credentials_is_redacted(kernel, sea, trace):
    sea.script_fault(server="storage", status=403, echo=True, times=50)
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    try:
        with pytest.raises(kernel.KernelError) as caught:
            run(session, "/* sea: inline_limit_bytes=0 chunk_rows=700 */ SELECT i FROM range(3000) t(i)")
    finally:
        session.close()
    assert "HTTP 403" in caught.value.message and "<redacted>" in caught.value.message
    downloads = sea.journal("storage")
    secrets = {urllib.parse.parse_qs(d.query)["signature"][0] for d in downloads}
    secrets |= {d.header(KEY_HEADER) for d in downloads}
    texts = texts_of(caught.value, trace.records)
    assert downloads and [t for t in texts if any(secret in t for secret in secrets)] == []


KEY_FORM_REASONS = {"pem": "holds key text, not a path", "pem joined": "holds key text, not a path",
                    "body joined": "holds key text, not a path",
                    "body with line breaks": "holds a line break or another control character",
                    "der": "holds a line break or another control character"}


@pytest.mark.parametrize("key", ["rsa", "ec256"])
@pytest.mark.parametrize("form", KEY_FORM_REASONS)
def test_key_text_given_as_the_key_file_is_refused_without_echo(kernel, sea, keys, trace, key, form):
    with open(keys[key][0]) as f:
        pem = f.read()
    given = key_text_forms(pem)[form]
    sea.register_client("pem-client", keys={key: keys[key][1]})
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-m2m-jwt", client_id="pem-client",
                       jwt_key_file=given.decode("latin-1"), jwt_kid=key)
    assert caught.value.code == "InvalidArgument" and caught.value.retryable is False
    assert f"jwt_key_file {KEY_FORM_REASONS[form]}" in caught.value.message
    assert "give the path of the key file" in caught.value.message
    assert any("mapping kernel error to KernelError" in r.getMessage() for r in trace.records)
    texts = texts_of(caught.value, trace.records)
    assert quoted_pieces(given, texts) == [] and quoted_pieces(key_text_forms(pem)["body joined"], texts) == []
    assert sea.journal() == []


@pytest.mark.parametrize("argument", ["access_token", "client_secret", "azure_client_secret", "jwt_passphrase"])
def test_a_secret_python_cannot_encode_is_refused_by_name_only(kernel, sea, argument):
    secret = "s3cret-4711-\ud800-tail"
    with pytest.raises(ValueError) as caught:
        kernel.Session(sea.base_url, sea.http_path, **{argument: secret})
    assert not isinstance(caught.value, UnicodeError)
    assert f"argument '{argument}'" in str(caught.value)
    for text in (str(caught.value), repr(caught.value), *map(repr, caught.value.args)):
        assert "s3cret-4711" not in text and "tail" not in text
    assert caught.value.__context__ is None and caught.value.__cause__ is None
