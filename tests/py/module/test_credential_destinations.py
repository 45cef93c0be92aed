"""Credentials go only where they were meant to: token, discovery and exchange
requests follow no redirect to another origin, nor does a request that carries
the session's credentials; an https workspace's discovery cannot send them out
over plain http; and a cached browser-login token goes back only to the token
endpoint that issued it. The other host is a recording server of the test's
own on 127.0.0.2."""
import json

import pytest

from local_sea.testing import (LocalSea, RecordingServer, keys, read_token_cache, unused_loopback_port,  # noqa: F401
                               write_token_cache)
from test_browser_login import Browser, browser, cache_path, rows  # noqa: F401
from test_token_endpoint_echo import foreign_jwt  # noqa: F401

CLIENT, SECRET = "destinations client", "destinations s3cret"
PASSPHRASE = "cache pass phrase"
QUERY_MARKER = "sig=query-marker"  # in every Location: never shown


@pytest.fixture
def recorder():
    with RecordingServer() as server:
        yield server


def redirect(sea, recorder, method, path, status):
    """The next answers to `method` on `path` send the client on to the recorder."""
    sea.script_fault(method=method, path=path, status=status, times=5,
                     location=f"{recorder.base_url}/elsewhere?{QUERY_MARKER}")


def refused(status, recorder):
    return f"redirect not followed: HTTP {status} to another origin, {recorder.base_url}"


# ------------------------------------------------- token and discovery requests
# Each flow has the local service answer the request that carries (or, for
# discovery, decides) its credential with a redirect of `status` to the
# recorder, and expects a KernelError.

def client_secret(kernel, sea, recorder, status, tmp_path, monkeypatch, keys):
    redirect(sea, recorder, "POST", "/oidc/v1/token$", status)
    kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET)


def assertion(kernel, sea, recorder, status, tmp_path, monkeypatch, keys):
    redirect(sea, recorder, "POST", "/oidc/v1/token$", status)
    kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-m2m-jwt", client_id=CLIENT,
                   jwt_key_file=keys["rsa"][0], jwt_kid="rsa")


def discovery(kernel, sea, recorder, status, tmp_path, monkeypatch, keys):
    # The recorder's document names the recorder as the token endpoint.
    sea.script_fault(method="GET", path="well-known", status=status,
                     location=f"{recorder.base_url}{RecordingServer.DISCOVERY_PATH}?{QUERY_MARKER}")
    kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET)


def exchange(kernel, sea, recorder, status, tmp_path, monkeypatch, keys):
    # The exchange fails, the foreign token goes out as it is, and the service refuses it.
    redirect(sea, recorder, "POST", "/oidc/v1/token$", status)
    kernel.Session(sea.base_url, sea.http_path, access_token=foreign_jwt())


def browser_code(kernel, sea, recorder, status, tmp_path, monkeypatch, keys):
    Browser(tmp_path, monkeypatch)
    redirect(sea, recorder, "POST", "/oidc/v1/token$", status)
    kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-u2m", redirect_ports=[unused_loopback_port()],
                   token_cache_passphrase=None)


def browser_refresh(kernel, sea, recorder, status, tmp_path, monkeypatch, keys):
    Browser(tmp_path, monkeypatch)
    sea.settings(token_ttl_s=40)  # expired as soon as issued: the next request refreshes
    session = kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-u2m",
                             redirect_ports=[unused_loopback_port()], token_cache_passphrase=PASSPHRASE)
    redirect(sea, recorder, "POST", "/oidc/v1/token$", status)
    try:
        rows(session)
    finally:
        session.close()


@pytest.mark.parametrize("flow, status", [(client_secret, 307), (assertion, 308), (discovery, 302),
                                          (exchange, 307), (browser_code, 307), (browser_refresh, 308)],
                         ids=lambda value: getattr(value, "__name__", str(value)))
def test_token_and_discovery_requests_follow_no_redirect_to_another_origin(
        kernel, sea, recorder, keys, tmp_path, monkeypatch, trace, flow, status):
    sea.register_client(CLIENT, SECRET, keys={"rsa": keys["rsa"][1]})
    with pytest.raises(kernel.KernelError) as caught:
        flow(kernel, sea, recorder, status, tmp_path, monkeypatch, keys)
    assert recorder.requests == []
    # The refusal reaches the error, or (the exchange, which falls back to the original token) a warning.
    texts = [str(caught.value)] + [record.getMessage() for record in trace.records]
    assert [text for text in texts if refused(status, recorder) in text], texts
    assert not [text for text in texts if "query-marker" in text]


# ------------------------------------------------------- credentialed requests

@pytest.mark.parametrize("method, path, status, expect_failure", [
    ("POST", "/sessions$", 302, True),
    ("POST", "/statements$", 307, True),
    ("POST", "/telemetry-ext$", 301, False),  # telemetry fails quietly
])
def test_requests_with_the_sessions_credentials_follow_no_redirect_to_another_origin(
        kernel, sea, recorder, open_session, method, path, status, expect_failure):
    redirect(sea, recorder, method, path, status)
    try:
        session = open_session(telemetry_enabled=True, telemetry_batch_size=1)
        answer = rows(session)
        session.close()
    except kernel.KernelError as error:
        assert expect_failure, error
        assert error.message.endswith(refused(status, recorder))
    else:
        assert not expect_failure
        assert answer == [{"answer": 42}]
        assert sea.wait_for(lambda e: e.path == "/telemetry-ext" and e.status == status)
    assert recorder.requests == []


# ---------------------------------------------------- https, then plain http

@pytest.fixture(scope="module")
def tls_sea():
    with LocalSea(tls=True) as server:
        yield server


@pytest.mark.parametrize("credentials", [
    dict(auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET),
    dict(auth_type="oauth-m2m-jwt", client_id=CLIENT, jwt_kid="rsa"),
], ids=["client secret", "assertion"])
def test_an_https_workspace_sends_no_credential_to_a_discovered_http_token_endpoint(
        kernel, tls_sea, recorder, keys, credentials):
    tls_sea.reset()
    tls_sea.register_client(CLIENT, SECRET, keys={"rsa": keys["rsa"][1]})
    plain = f"{recorder.base_url}/oidc/v1/token"
    document = {"authorization_endpoint": f"{tls_sea.base_url}/oidc/v1/authorize", "token_endpoint": plain}
    tls_sea.script_fault(method="GET", path="well-known", status=200, body=json.dumps(document))
    with open(tls_sea.ca_pem_path, "rb") as pem:
        ca = pem.read()
    if credentials["auth_type"] == "oauth-m2m-jwt":
        credentials = dict(credentials, jwt_key_file=keys["rsa"][0])
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(tls_sea.base_url, tls_sea.http_path, tls_ca_cert=ca, **credentials)
    assert caught.value.code == "Unauthenticated"
    assert caught.value.message == (f"OIDC discovery: the workspace uses https but its token endpoint {plain} uses "
                                    "plain http; no credential is sent there")
    assert recorder.requests == []


# --------------------------------------------------------- browser-login cache

def cached_login(kernel, sea, **kwargs):
    return kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-u2m", redirect_ports=[unused_loopback_port()],
                          token_cache_passphrase=PASSPHRASE, **kwargs)


def test_a_cached_refresh_token_goes_to_no_other_token_endpoint(kernel, sea, recorder, browser):
    sea.settings(token_ttl_s=40)  # expired as soon as issued: a later session refreshes
    cached_login(kernel, sea).close()
    refresh_token = json.loads(read_token_cache(cache_path(browser, sea), PASSPHRASE))["refresh_token"]

    # The same workspace, client and scopes, its token endpoint elsewhere: a login, nothing of the cache sent.
    elsewhere = f"{recorder.base_url}/oidc/v1/token"
    with pytest.raises(kernel.KernelError):  # the service does not know the recorder's token
        cached_login(kernel, sea, token_url=elsewhere)
    assert len(browser.visits()) == 2
    assert [e.path for e in recorder.requests] == ["/oidc/v1/token"]
    assert "grant_type=authorization_code" in recorder.requests[0].body
    assert not [e for e in recorder.requests if refresh_token in e.body]
    record = json.loads(read_token_cache(cache_path(browser, sea), PASSPHRASE))
    assert record["token_endpoint"] == elsewhere and record["refresh_token"] == "recorder-refresh"


def test_a_cache_record_that_names_no_token_endpoint_is_replaced_after_one_login(kernel, sea, browser):
    cached_login(kernel, sea).close()
    path = cache_path(browser, sea)
    record = json.loads(read_token_cache(path, PASSPHRASE))
    record.pop("token_endpoint", None)  # as written before records named their endpoint
    write_token_cache(path, PASSPHRASE, json.dumps(record))

    for _ in range(2):
        session = cached_login(kernel, sea)
        assert rows(session) == [{"answer": 42}]
        session.close()
    assert len(browser.visits()) == 2  # the first login, and one for the earlier record
    assert json.loads(read_token_cache(path, PASSPHRASE))["token_endpoint"] == f"{sea.base_url}/oidc/v1/token"
