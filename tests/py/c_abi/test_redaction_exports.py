"""Secrets through the C interface: the user info of the host (in records and
errors) and of a proxy URL, a bearer token that the service quotes back (in an
error answer or in an accepted one that does not parse) and key
text given as the key file's path reach neither the last error nor the log
callback."""
import json
import textwrap

from local_sea.testing import keys, local_sea_server, sea, unused_loopback_port  # noqa: F401
from local_sea.testing import key_text_forms, quoted_pieces
from test_machine_auth_exports import OPEN_WITH

PASSWORD = "pw-4711-never-logged"
# Each holds "4711-secret", which no text may show.
PROXY_PASSWORDS = ["sl/ash-4711-secret", "qu?ery-4711-secret", "fr#ag-4711-secret", "a@t/4711-secret",
                   "sl/a?sh#at@4711-secret"]

# Child side: a trace callback collecting every message, and the open (with a
# query when it opens) of the machine-credential tests on the host `base`.
CALLBACK = """
events = []
@LOG_CALLBACK
def collect(level, target, message, user_data):
    events.append(message.decode())
assert lib.kernel_init_logging_callback(b"trace", collect, None) == 0
"""


def helpers(sea):
    return CALLBACK + textwrap.dedent(OPEN_WITH.replace("BASE", "base").replace("PATH", repr(sea.http_path)))


def test_no_secret_reaches_the_last_error_or_the_log_callback(child, sea, keys):
    with open(keys["rsa"][0]) as f:
        pem = f.read()
    sea.register_client("pem-client", keys={"rsa": keys["rsa"][1]})
    # The first open is refused with an answer that quotes the bearer token,
    # the second is accepted with a body that quotes it and does not parse.
    sea.script_fault(method="POST", path="/sessions$", status=403,
                     body=json.dumps({"error_code": "PERMISSION_DENIED",
                                      "message": f"token Bearer {sea.token} may not run this"}))
    sea.script_fault(method="POST", path="/sessions$", status=200, body=f"<html>Bearer {sea.token}</html>")
    host = sea.base_url.replace("://", f"://token:{PASSWORD}@", 1)
    port = unused_loopback_port()
    ((outcomes, events),), _ = child(helpers(sea), f"""
        pat = ("auth_pat", ({sea.token!r}.encode(),))
        base = {sea.base_url!r}
        outcomes = {{"refused": open_with(pat), "garbled": open_with(pat)}}
        for password in {PROXY_PASSWORDS!r}:
            proxy = ("proxy", (f"http://puser:{{password}}@127.0.0.1:{port}".encode(), None, None, None))
            outcomes["proxy " + password] = open_with(pat, proxy)
        outcomes["pem"] = open_with(("auth_m2m_jwt", (b"pem-client", {pem!r}.encode(), b"rsa", None, None, None,
                                                      None)))
        base = {host!r}
        outcomes["host"] = open_with(pat)
        outcomes["azure"] = open_with(("auth_azure_sp", (b"sp", b"sp-s3cret", None, b"/subscriptions/x/workspaces/w")))
        report([outcomes, events])
    """)
    assert outcomes["host"] == [0, None]
    assert outcomes["refused"][0] != 0 and "HTTP 403" in outcomes["refused"][1]
    assert "<redacted>" in outcomes["refused"][1]
    assert outcomes["garbled"][0] != 0 and "<redacted>" in outcomes["garbled"][1]
    assert "jwt_key_file holds key text, not a path" in outcomes["pem"][1]
    assert outcomes["azure"][1].startswith("Azure tenant discovery: http://[REDACTED]@")
    assert all(outcomes["proxy " + p][0] != 0 for p in PROXY_PASSWORDS)
    assert any("[REDACTED]@" in e for e in events), "no record named the host"
    texts = [message for _, message in outcomes.values() if message] + events
    key_lines = [line[:24] for line in pem.splitlines() if line and "-----" not in line]
    for secret in [PASSWORD, sea.token, "-----BEGIN", "4711-secret", *key_lines]:
        assert [t for t in texts if secret in t] == [], secret


# DER bytes are never UTF-8, which the setter already refuses by name.
KEY_FORM_REASONS = {"pem": "give the path of the key file", "pem joined": "give the path of the key file",
                    "body joined": "give the path of the key file",
                    "body with line breaks": "give the path of the key file", "der": "jwt_key_file is not valid UTF-8"}


def test_key_text_in_any_form_given_as_the_key_files_path_is_refused_without_echo(child, sea, keys):
    forms = {}
    for key in ("rsa", "ec256"):
        with open(keys[key][0]) as f:
            forms.update({(key, form): text for form, text in key_text_forms(f.read()).items()})
    ((outcomes, events),), _ = child(CALLBACK, f"""
        from ctypes import byref, c_void_p
        def refusal(text):
            config = new_config(lib)
            assert lib.kernel_session_config_set_http_path(config, {sea.base_url.encode()!r},
                                                           {sea.http_path.encode()!r}) == 0
            status = lib.kernel_session_config_set_auth_m2m_jwt(config, b"id", text, b"kid", None, None, None, None)
            if status == 0:
                status = lib.kernel_session_open(config, byref(c_void_p()))
            else:
                lib.kernel_session_config_free(config)
            return [status, last_error(lib)["message"].decode()]
        report([[refusal(text) for text in {list(forms.values())!r}], events])
    """)
    for (key, form), (status, message) in zip(forms, outcomes):
        assert status == 1 and KEY_FORM_REASONS[form] in message, (key, form, message)
    for (key, form), text in forms.items():
        assert quoted_pieces(text, [m for _, m in outcomes] + events) == [], (key, form)
    assert sea.journal() == []


def test_a_proxy_password_from_the_environment_stays_out_of_libcurls_messages(child, sea):
    env = {"http_proxy": f"http://puser:{PROXY_PASSWORDS[-1]}@127.0.0.1:{unused_loopback_port()}", "no_proxy": "",
           "NO_PROXY": "", "all_proxy": "", "ALL_PROXY": ""}
    ((outcome, events),), _ = child(helpers(sea), f"""
        base = {sea.base_url!r}
        report([open_with(("auth_pat", ({sea.token!r}.encode(),))), events])
    """, env=env)
    assert outcome[0] != 0
    assert [t for t in [outcome[1], *events] if "4711-secret" in t] == []
