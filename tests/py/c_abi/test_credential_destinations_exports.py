"""Credentials go only where they were meant to, through the C interface:
token, discovery and credentialed API requests follow no redirect to another
origin, an https workspace's discovery cannot send them over plain http, and
a cached browser-login token goes to no other token endpoint. The other host
is a recording server of the test's own on 127.0.0.2."""
import json

import pytest

from local_sea.testing import (LocalSea, RecordingServer, keys, local_sea_server, read_token_cache,  # noqa: F401
                               sea, standin_browser_visits, unused_loopback_port)
from test_browser_login_exports import browser_log  # noqa: F401
from test_machine_auth_exports import one_value, open_with
from test_session_exports import lib  # noqa: F401

CLIENT, SECRET = "destinations-c", "destinations-c-s3cret"
PASSPHRASE = "c cache pass phrase"


@pytest.fixture
def recorder():
    with RecordingServer() as server:
        yield server


def refused(status, recorder):
    return f"redirect not followed: HTTP {status} to another origin, {recorder.base_url}"


@pytest.mark.parametrize("method, path, status, setters", [
    ("POST", "/oidc/v1/token$", 307, {"auth_m2m": (CLIENT.encode(), SECRET.encode())}),
    ("POST", "/oidc/v1/token$", 308, {"auth_m2m_jwt": (CLIENT.encode(), None, b"rsa", None, None, None, None)}),
    ("GET", "well-known", 302, {"auth_m2m": (CLIENT.encode(), SECRET.encode())}),
    ("POST", "/sessions$", 302, {"auth_pat": None}),
], ids=["client secret", "assertion", "discovery", "session"])
def test_no_redirect_to_another_origin_is_followed(lib, sea, recorder, keys, method, path, status, setters):
    sea.register_client(CLIENT, SECRET, keys={"rsa": keys["rsa"][1]})
    if "auth_m2m_jwt" in setters:
        setters = {"auth_m2m_jwt": (CLIENT.encode(), keys["rsa"][0].encode(), *setters["auth_m2m_jwt"][2:])}
    if "auth_pat" in setters:
        setters = {"auth_pat": (sea.token.encode(),)}
    target = RecordingServer.DISCOVERY_PATH if path == "well-known" else "/elsewhere"
    sea.script_fault(method=method, path=path, status=status, location=f"{recorder.base_url}{target}?sig=query-marker")
    status_code, _, error = open_with(lib, sea, **setters)
    assert status_code != 0
    message = error["message"].decode()
    assert refused(status, recorder) in message and "query-marker" not in message
    assert recorder.requests == []


@pytest.fixture(scope="module")
def tls_sea():
    with LocalSea(tls=True) as server:
        yield server


def test_an_https_workspace_sends_no_credential_to_a_discovered_http_token_endpoint(lib, tls_sea, recorder):
    tls_sea.reset()
    tls_sea.register_client(CLIENT, SECRET)
    plain = f"{recorder.base_url}/oidc/v1/token"
    document = {"authorization_endpoint": f"{tls_sea.base_url}/oidc/v1/authorize", "token_endpoint": plain}
    tls_sea.script_fault(method="GET", path="well-known", status=200, body=json.dumps(document))
    with open(tls_sea.ca_pem_path, "rb") as pem:
        ca = pem.read()
    status, _, error = open_with(lib, tls_sea, auth_m2m=(CLIENT.encode(), SECRET.encode()),
                                 tls_trusted_certs=(ca, len(ca)))
    assert status == error["code"] == 2
    assert error["message"].decode() == (f"OIDC discovery: the workspace uses https but its token endpoint {plain} "
                                         "uses plain http; no credential is sent there")
    assert recorder.requests == []


def test_a_cached_refresh_token_goes_to_no_other_token_endpoint(lib, sea, recorder, tmp_path, browser_log):
    sea.settings(token_ttl_s=40)  # expired as soon as issued: a later session refreshes
    login = dict(auth_u2m=(None, unused_loopback_port(), None), u2m_token_cache_config=(True, PASSPHRASE.encode()))

    status, session, error = open_with(lib, sea, **login)
    assert status == 0, error
    assert one_value(lib, session) == [{"answer": 42}]
    assert lib.kernel_session_close(session) == 0
    (cache_file,) = (tmp_path / "config" / "selvandrix-sql-kernel" / "oauth").glob("*.json")  # beside its lock file
    refresh_token = json.loads(read_token_cache(cache_file, PASSPHRASE))["refresh_token"]

    elsewhere = f"{recorder.base_url}/oidc/v1/token"
    status, _, error = open_with(lib, sea, oauth_token_endpoint=(elsewhere.encode(),), **login)
    assert status != 0  # the service does not know the recorder's token
    assert len(standin_browser_visits(browser_log)) == 2
    assert [e.path for e in recorder.requests] == ["/oidc/v1/token"]
    assert not [e for e in recorder.requests if refresh_token in e.body]
