"""Secrets through the C interface: the user info of the host and of a proxy
URL, a bearer token that the service quotes back and key text given as the key
file's path reach neither the last error nor the log callback."""
import json
import socket

from local_sea.testing import keys, local_sea_server, sea  # noqa: F401

PASSWORD = "pw-4711-never-logged"
# Each holds "4711-secret", which no text may show.
PROXY_PASSWORDS = ["sl/ash-4711-secret", "qu?ery-4711-secret", "fr#ag-4711-secret", "a@t/4711-secret",
                   "sl/a?sh#at@4711-secret"]

# Child side: a trace callback collecting every message, and an open (with a
# query when it opens) that gives its status and last error.
HELPERS = """
from ctypes import byref, c_void_p
events = []
@LOG_CALLBACK
def collect(level, target, message, user_data):
    events.append(message.decode())
assert lib.kernel_init_logging_callback(b"trace", collect, None) == 0
def open_with(host, *setters):
    config = new_config(lib)
    assert lib.kernel_session_config_set_http_path(config, host.encode(), PATH.encode()) == 0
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
        status = lib.kernel_statement_execute(stmt, byref(executed))
        error = last_error(lib)
        if status == 0:
            lib.kernel_executed_statement_close(executed)
        lib.kernel_statement_close(stmt)
        lib.kernel_session_close(session)
    return [status, error and error["message"].decode()]
"""


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_no_secret_reaches_the_last_error_or_the_log_callback(child, sea, keys):
    with open(keys["rsa"][0]) as f:
        pem = f.read()
    sea.register_client("pem-client", keys={"rsa": keys["rsa"][1]})
    # The first query is refused with an answer that quotes the bearer token.
    sea.script_fault(method="POST", path="/statements$", status=403,
                     body=json.dumps({"error_code": "PERMISSION_DENIED",
                                      "message": f"token Bearer {sea.token} may not run this"}))
    host = sea.base_url.replace("://", f"://token:{PASSWORD}@", 1)
    port = closed_port()
    ((outcomes, events),), _ = child(HELPERS.replace("PATH", repr(sea.http_path)), f"""
        pat = ("auth_pat", ({sea.token!r}.encode(),))
        outcomes = {{"refused": open_with({sea.base_url!r}, pat), "host": open_with({host!r}, pat)}}
        for password in {PROXY_PASSWORDS!r}:
            proxy = ("proxy", (f"http://puser:{{password}}@127.0.0.1:{port}".encode(), None, None, None))
            outcomes["proxy " + password] = open_with({sea.base_url!r}, pat, proxy)
        outcomes["pem"] = open_with({sea.base_url!r}, ("auth_m2m_jwt", (b"pem-client", {pem!r}.encode(), b"rsa",
                                                                       None, None, None, None)))
        report([outcomes, events])
    """)
    assert outcomes["host"] == [0, None]
    assert outcomes["refused"][0] != 0 and "HTTP 403" in outcomes["refused"][1]
    assert "<redacted>" in outcomes["refused"][1]
    assert "jwt_key_file holds key text, not a path" in outcomes["pem"][1]
    assert all(outcomes["proxy " + p][0] != 0 for p in PROXY_PASSWORDS)
    assert any("[REDACTED]@" in e for e in events), "no record named the host"
    texts = [message for _, message in outcomes.values() if message] + events
    key_lines = [line[:24] for line in pem.splitlines() if line and "-----" not in line]
    for secret in [PASSWORD, sea.token, "-----BEGIN", "4711-secret", *key_lines]:
        assert [t for t in texts if secret in t] == [], secret


def test_a_proxy_password_from_the_environment_stays_out_of_libcurls_messages(child, sea):
    env = {"http_proxy": f"http://puser:{PROXY_PASSWORDS[-1]}@127.0.0.1:{closed_port()}", "no_proxy": "",
           "NO_PROXY": "", "all_proxy": "", "ALL_PROXY": ""}
    ((outcome, events),), _ = child(HELPERS.replace("PATH", repr(sea.http_path)), f"""
        report([open_with({sea.base_url!r}, ("auth_pat", ({sea.token!r}.encode(),))), events])
    """, env=env)
    assert outcome[0] != 0
    assert [t for t in [outcome[1], *events] if "4711-secret" in t] == []
