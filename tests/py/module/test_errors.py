"""KernelError: the attributes of real kernel failures, closed objects, the
cut of long error details, and the replacement when attributes cannot be set."""
import json
import subprocess
import sys
import textwrap
import time

import pytest

ATTRIBUTES = ["code", "message", "sql_state", "error_code", "vendor_code", "http_status", "retryable", "query_id",
              "display_message", "diagnostic_info", "error_details_json"]
OPTIONAL = ["sql_state", "error_code", "vendor_code", "http_status", "query_id", "display_message",
            "diagnostic_info", "error_details_json"]
LIMIT = 65536


def attributes(error):
    return {name: getattr(error, name) for name in ATTRIBUTES}


def failed_statement(open_session, sql):
    statement = open_session().statement()
    statement.set_sql(sql)
    return statement


@pytest.mark.parametrize("host, http_path, message", [
    ("ftp://example.test", None, "URL scheme is not allowed: ftp"),
    (None, "/sql/1.0/somewhere/else", "does not match /sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}"),
])
def test_argument_failure_has_no_optional_fields(kernel, sea, host, http_path, message):
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(host or sea.base_url, http_path or sea.http_path, access_token=sea.token)
    error = caught.value
    assert error.code == "InvalidArgument"
    assert message in error.message
    assert str(error) == error.message
    assert error.retryable is False
    assert {name: getattr(error, name) for name in OPTIONAL} == dict.fromkeys(OPTIONAL)
    # The attributes are plain instance attributes, in their order.
    assert list(vars(error)) == ATTRIBUTES


CERTIFICATE = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
WRONG_SETTINGS = {
    "header value with CR LF": ({"http_headers": [("X-Note", "a\r\nX-Injected: 1")]},
                                'invalid custom HTTP header value for "X-Note"'),
    "header name": ({"http_headers": [("X Note", "a")]}, 'invalid custom HTTP header name "X Note"'),
    "CA that is not PEM": ({"tls_ca_cert": b"not a certificate"}, "Invalid PEM bytes in TlsConfig.custom_ca_cert"),
    "client certificate without its key": ({"tls_client_cert": CERTIFICATE},
                                           "TlsConfig.client_cert_pem is set without client_key_pem"),
}


# A caller that retries what is retryable must not loop on its own settings.
@pytest.mark.parametrize("case", WRONG_SETTINGS)
def test_a_wrong_setting_is_invalid_argument_and_not_retryable(kernel, sea, case):
    settings, reason = WRONG_SETTINGS[case]
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, **settings)
    error = caught.value
    assert (error.code, error.retryable) == ("InvalidArgument", False)
    assert error.message.startswith("Failed to construct HTTP client: InvalidArgument: ")
    assert reason in error.message
    assert sea.journal() == []


def test_unauthenticated_carries_http_status_and_service_code(kernel, sea):
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, access_token="not-the-token")
    assert attributes(caught.value) == {
        "code": "Unauthenticated", "message": caught.value.message, "sql_state": None,
        "error_code": "UNAUTHENTICATED", "vendor_code": None, "http_status": 401, "retryable": False,
        "query_id": None, "display_message": None, "diagnostic_info": None, "error_details_json": None}
    assert "not-the-token" not in caught.value.message


def test_http_failure_of_a_statement(kernel, sea, open_session):
    statement = failed_statement(open_session, "SELECT 1")
    sea.script_fault(method="POST", path="/statements$", status=400)
    with pytest.raises(kernel.KernelError) as caught:
        statement.execute()
    error = caught.value
    assert (error.code, error.http_status, error.error_code, error.sql_state) == (
        "InvalidArgument", 400, "SCRIPTED_FAULT", None)


def wait_for_statements(sea, count):
    """Until the service has received `count` statements and each has ended."""
    end = time.monotonic() + 60  # only a hang reaches it
    while True:
        states = sea.statement_states().values()
        if len(states) == count and not {"PENDING", "RUNNING"} & set(states):
            return
        assert time.monotonic() < end, f"statements never ended: {list(states)}"
        time.sleep(0.05)


# An execute whose answer is lost may have run: retryable says nothing about
# that, and the kernel must not send the post again, or the row would be doubled.
@pytest.mark.parametrize("fault", [
    pytest.param({"drop_after": True}, id="connection closed before the answer"),
    pytest.param({"truncate": True}, id="answer cut short"),
    pytest.param({"delay": 1.5}, id="request timeout"),
])
def test_an_insert_whose_answer_is_lost_ran_once(kernel, sea, open_session, fault):
    statement = open_session(request_timeout_secs=1).statement()
    statement.set_sql("CREATE TABLE lost (i INT)")
    statement.execute().close()
    statement.set_sql("INSERT INTO lost VALUES (1)")
    sea.script_fault(method="POST", path="/statements$", **fault)
    with pytest.raises(kernel.KernelError) as caught:
        statement.execute()
    assert (caught.value.code, caught.value.retryable) == ("NetworkError", True)
    wait_for_statements(sea, 2)
    inserts = [e for e in sea.journal() if e.method == "POST" and "INSERT" in e.body]
    assert len(inserts) == 1
    statement.set_sql("SELECT count(*) AS n FROM lost")
    assert statement.execute().fetch_all_arrow().column("n").to_pylist() == [1]


def test_sql_failure_carries_sql_state_and_query_id(kernel, sea, open_session):
    statement = failed_statement(open_session, "SELECT * FROM no_such_table")
    with pytest.raises(kernel.KernelError) as caught:
        statement.execute()
    error = caught.value
    assert error.code == "SqlError"
    assert error.sql_state == "42P01"
    assert error.error_code == "BAD_REQUEST"
    assert "no_such_table" in error.message
    # The id of the service's statement.
    assert sea.request("GET", f"/api/2.0/sql/statements/{error.query_id}").status == 200
    assert (error.http_status, error.vendor_code, error.display_message) == (None, None, None)


def test_extended_fields_of_a_failed_status(kernel, sea, open_session):
    sea.script_statement(sql_contains="extended", sql_state="22012", error_code="DIVIDE_BY_ZERO",
                         message="division by zero", display_message="", diagnostic_info="at row 7",
                         error_details_json='{"reason": "\u00e9"}')
    statement = failed_statement(open_session, "SELECT 'extended'")
    with pytest.raises(kernel.KernelError) as caught:
        statement.execute()
    error = caught.value
    assert (error.message, str(error)) == ("division by zero", "division by zero")
    assert (error.sql_state, error.error_code) == ("22012", "DIVIDE_BY_ZERO")
    # A present empty text stays empty; it does not become None.
    assert error.display_message == ""
    assert error.diagnostic_info == "at row 7"
    assert error.error_details_json == '{"reason": "\u00e9"}'


MARK = "\u2026[truncated {} bytes]"


@pytest.mark.parametrize("details, kept, left_out", [
    ("x" * LIMIT, "x" * LIMIT, None),
    ("x" * (LIMIT + 1), "x" * LIMIT, 1),
    ("x" * (70 * 1024), "x" * LIMIT, 70 * 1024 - LIMIT),
    # A three-byte character over the limit is left out whole.
    ("a" * (LIMIT - 1) + "\u20ac" + "b" * 10, "a" * (LIMIT - 1), 13),
    # The limit falls on the last byte of a four-byte character.
    ("a" * (LIMIT - 3) + "\U0001f600" + "z", "a" * (LIMIT - 3), 5),
    # A character that starts at the limit.
    ("a" * LIMIT + "\u20ac", "a" * LIMIT, 3),
], ids=["exactly-64KiB", "one-byte-over", "70KiB", "split-3-byte", "split-4-byte", "char-at-limit"])
def test_error_details_cut(kernel, sea, open_session, details, kept, left_out):
    sea.script_statement(sql_contains="details", error_details_json=details)
    statement = failed_statement(open_session, "SELECT 'details'")
    with pytest.raises(kernel.KernelError) as caught:
        statement.execute()
    expected = kept if left_out is None else kept + MARK.format(left_out)
    assert caught.value.error_details_json == expected


@pytest.mark.parametrize("close_and_call, class_name", [
    (lambda session: (session.close(), session.statement()), "Session"),
    (lambda session: (s := session.statement(), s.close(), s.set_sql("SELECT 1")), "Statement"),
    (lambda session: (s := session.statement(), s.close(), s.execute()), "Statement"),
])
def test_closed_object(kernel, open_session, close_and_call, class_name):
    with pytest.raises(kernel.KernelError) as caught:
        close_and_call(open_session())
    assert attributes(caught.value) == {
        "code": "InvalidStatementHandle", "message": f"{class_name} is closed", "retryable": False,
        **dict.fromkeys(OPTIONAL)}
    assert str(caught.value) == f"{class_name} is closed"


@pytest.fixture
def failing_setattr(kernel):
    """Makes every attribute assignment on KernelError instances fail."""

    def refuse(self, name, value):
        raise RuntimeError(f"cannot set {name}")

    kernel.KernelError.__setattr__ = refuse
    yield
    del kernel.KernelError.__setattr__


def test_replacement_when_attributes_cannot_be_set(kernel, sea, failing_setattr):
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, access_token="not-the-token")
    error = caught.value
    assert str(error) == ("failed to attach kernel error attributes (original kernel error: "
                          "HTTP 401: Invalid access token.): RuntimeError: cannot set code")
    assert isinstance(error.__cause__, RuntimeError)
    assert not any(hasattr(error, name) for name in ATTRIBUTES)


def test_closed_object_when_attributes_cannot_be_set(kernel, open_session, failing_setattr):
    session = open_session()
    session.close()
    # The failure itself is raised.
    with pytest.raises(RuntimeError, match="cannot set code"):
        session.statement()


def test_calls_after_the_kernels_exit_began_raise_kernel_error(sea):
    # An exit function registered before the import runs after the module's
    # own, once the kernel has stopped: every call it makes fails as the
    # kernel's refusal, never as another exception type.
    script = textwrap.dedent(f"""
        import atexit, json

        def late():
            import selvandrix_sql_kernel as kernel
            def new_session():
                kernel.Session({sea.base_url!r}, {sea.http_path!r}, access_token={sea.token!r})
            def execute():
                statement = session.statement()
                statement.set_sql("SELECT 1")
                statement.execute().fetch_all_arrow()
            outcomes = {{}}
            for name, call in [("Session", new_session), ("execute", execute),
                               ("list_catalogs", lambda: session.metadata().list_catalogs())]:
                try:
                    call()
                    outcomes[name] = "returned"
                except kernel.KernelError as error:
                    outcomes[name] = ["KernelError", error.code, error.message]
                except BaseException as error:
                    outcomes[name] = [type(error).__name__, str(error)]
            print(json.dumps(outcomes), flush=True)

        atexit.register(late)
        import selvandrix_sql_kernel as kernel
        session = kernel.Session({sea.base_url!r}, {sea.http_path!r}, access_token={sea.token!r})
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    assert outcomes["Session"] == ["KernelError", "Cancelled", "the process is exiting: the kernel does no more work"]
    assert {name: outcome[0] for name, outcome in outcomes.items()} == dict.fromkeys(outcomes, "KernelError")


def test_a_kernel_error_class_whose_new_gives_no_exception(sea):
    # Each replacement of KernelError.__new__ in turn, for a failure of the
    # kernel and for a closed object; a collection after each, and the end of
    # the process, find nothing written into what was not an exception.
    script = textwrap.dedent(f"""
        import gc, json
        import selvandrix_sql_kernel as kernel

        def refuse(cls, *args):
            raise LookupError("no KernelError today")

        replacements = {{"a list": lambda cls, *args: [1, 2, 3], "None": lambda cls, *args: None,
                        "an object": lambda cls, *args: object(), "an exception class": lambda cls, *args: ValueError,
                        "a raising __new__": refuse}}
        session = kernel.Session({sea.base_url!r}, {sea.http_path!r}, access_token={sea.token!r})
        session.close()
        calls = {{"failure": lambda: kernel.Session("ftp://example.test", "/sql/1.0/warehouses/w", access_token="t"),
                 "closed": session.statement}}
        outcomes = {{}}
        for replaced, new in replacements.items():
            kernel.KernelError.__new__ = staticmethod(new)
            for called, call in calls.items():
                try:
                    call()
                    outcomes[f"{{replaced}}, {{called}}"] = "returned"
                except BaseException as error:
                    outcomes[f"{{replaced}}, {{called}}"] = [type(error).__name__, str(error)]
            del kernel.KernelError.__new__
            gc.collect()
        print(json.dumps(outcomes), flush=True)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    texts = {"failure": "URL scheme is not allowed: ftp", "closed": "Session is closed"}
    for replaced, gave in [("a list", "list"), ("None", "NoneType"), ("an object", "object"),
                           ("an exception class", "type")]:
        for called, text in texts.items():
            kind, message = outcomes[f"{replaced}, {called}"]
            assert kind == "TypeError", (replaced, called, message)
            assert message.startswith(f"KernelError() gave {gave} instead of an exception; the kernel error: ")
            assert text in message
    # What the caller's own __new__ raised is raised.
    assert [outcomes[f"a raising __new__, {called}"] for called in texts] == [["LookupError", "no KernelError today"]] * 2
