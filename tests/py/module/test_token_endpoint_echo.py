"""Token endpoints that refuse a request and echo it (its form and headers) in
the answer's body and error_description, as sent or re-encoded: no credential
the request carried reaches an error or a log record, in any flow that asks
for a token."""
import base64
import json
import time
from urllib.parse import parse_qs

import pytest

from local_sea.auth import ECHO_ENCODINGS
from local_sea.testing import echo_quotes, keys, unused_loopback_port  # noqa: F401
from test_browser_login import Browser
from test_redaction import ESCAPED_CREDENTIALS, quotes_of

CLIENT, SECRET = "echo client/1", "s3cret with space&more=+%"
U2M_CLIENT, PASSPHRASE = "selvandrix-sql-python", "cache pass phrase"


def foreign_jwt():
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    claims = {"iss": "https://idp.example.com", "sub": "someone", "exp": int(time.time()) + 3600}
    return f"{part({'alg': 'none'})}.{part(claims)}.c2lnbmF0dXJl"


def token_posts(sea):
    return [e for e in sea.journal() if e.path == "/oidc/v1/token"]


def form_secrets(entry, *names):
    """Each named field of a token request: as decoded and as it was written."""
    raw = dict(pair.split("=", 1) for pair in entry.body.split("&"))
    decoded = {k: v[0] for k, v in parse_qs(entry.body, keep_blank_values=True).items()}
    return {text for name in names if name in raw for text in (raw[name], decoded[name])}


def basic_secrets(entry):
    value = entry.header("Authorization")
    encoded = value[len("Basic "):]
    return {value, encoded, base64.b64decode(encoded).decode(), SECRET}


# Each flow opens a session (and runs a query) and has the token endpoint echo
# (by calling `echo`) where it should fail; it gives the error, the credentials
# that the token requests carried, and a text the error holds.

def client_secret(kernel, sea, tmp_path, keys, monkeypatch, echo):
    echo()
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET)
    (post,) = token_posts(sea)
    return caught.value, basic_secrets(post), "could not client credentials grant: M2M token exchange failed: HTTP 401"


def assertion(kernel, sea, tmp_path, keys, monkeypatch, echo):
    echo()
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-m2m-jwt", client_id=CLIENT,
                       jwt_key_file=keys["rsa"][0], jwt_kid="rsa")
    (post,) = token_posts(sea)
    return caught.value, form_secrets(post, "client_assertion"), "HTTP 401"


def federation(kernel, sea, tmp_path, keys, monkeypatch, echo):
    echo()
    token = foreign_jwt()
    # The exchange fails, the foreign token goes out as it is, and the service refuses it.
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, access_token=token)
    (post,) = token_posts(sea)
    return caught.value, form_secrets(post, "assertion") | {token}, "Invalid access token."


def browser_code(kernel, sea, tmp_path, keys, monkeypatch, echo):
    echo()
    Browser(tmp_path, monkeypatch)
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-u2m", redirect_ports=[unused_loopback_port()],
                       token_cache_passphrase=None)
    (post,) = token_posts(sea)
    return (caught.value, form_secrets(post, "code", "code_verifier"),
            "could not authorization code grant: U2M authorization code exchange failed: HTTP 401")


def browser_refresh(kernel, sea, tmp_path, keys, monkeypatch, echo):
    Browser(tmp_path, monkeypatch)
    sea.settings(token_ttl_s=40)  # expired as soon as issued: the next request refreshes
    session = kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-u2m",
                             redirect_ports=[unused_loopback_port()], token_cache_passphrase=PASSPHRASE)
    echo()
    try:
        with pytest.raises(kernel.KernelError) as caught:
            statement = session.statement()
            statement.set_sql("SELECT 1")
            statement.execute()
    finally:
        session.close()
    posts = token_posts(sea)
    grants = [parse_qs(p.body)["grant_type"][0] for p in posts]
    assert grants[0] == "authorization_code" and set(grants[1:]) == {"refresh_token"}
    secrets = form_secrets(posts[0], "code", "code_verifier")
    for post in posts[1:]:
        secrets |= form_secrets(post, "refresh_token")
    return caught.value, secrets, "OAuth token refresh failed (refresh token expired or revoked)"


@pytest.mark.parametrize("encoding", [None, *ECHO_ENCODINGS])
@pytest.mark.parametrize("flow", [client_secret, assertion, federation, browser_code, browser_refresh],
                         ids=lambda flow: flow.__name__)
def test_no_credential_of_an_echoed_request_reaches_an_error_or_the_log(
        kernel, sea, keys, tmp_path, monkeypatch, trace, flow, encoding):
    sea.register_client(CLIENT, SECRET, keys={"rsa": keys["rsa"][1]})
    error, secrets, expected = flow(kernel, sea, tmp_path, keys, monkeypatch,
                                    lambda: sea.echo_token_requests(status=401, encoding=encoding))
    assert expected in error.message
    texts = [str(error), repr(error)] + [str(v) for v in vars(error).values()]
    texts += [record.getMessage() for record in trace.records]
    secrets.discard("")
    for secret in secrets:
        for quote in echo_quotes(secret, encoding):
            assert not [text for text in texts if quote in text], (secret, quote)
    assert any("<redacted>" in text for text in texts), "the echo never reached an error or a log record"


@pytest.mark.parametrize("encoding", [None, "json_text", "percent_lower", "cut_short", "two_lines"])
@pytest.mark.parametrize("secret", ESCAPED_CREDENTIALS.values(), ids=ESCAPED_CREDENTIALS.keys())
def test_a_secret_holding_percent_escapes_is_redacted_in_every_quoting_form(kernel, sea, trace, secret, encoding):
    sea.register_client(CLIENT, secret)
    sea.echo_token_requests(status=401, encoding=encoding)
    with pytest.raises(kernel.KernelError) as caught:
        kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-m2m", client_id=CLIENT, client_secret=secret)
    (post,) = token_posts(sea)
    texts = [str(caught.value), repr(caught.value)] + [str(v) for v in vars(caught.value).values()]
    texts += [record.getMessage() for record in trace.records]
    assert "HTTP 401" in caught.value.message
    assert any("mapping kernel error to KernelError" in text for text in texts)
    quotes = quotes_of(secret) | echo_quotes(secret, encoding) | (basic_secrets(post) - {SECRET})
    assert [(quote, text) for quote in quotes for text in texts if quote in text] == []
    assert any("<redacted>" in text for text in texts), "the echo never reached an error or a log record"
