"""Sessions of machines: client credentials with a secret or a signed
assertion, and service principals, against the local service's token
endpoints; token refresh, single flight, and failures at open."""
import base64
import json
import os
import re
import threading
import time

import pytest

from local_sea.database import Database
from local_sea.testing import KEY_PASSPHRASE, keys  # noqa: F401

CLIENT, SECRET = "machine-1", "m2m-s3cret-value"
ALGORITHMS = {"RS256": "rsa", "RS384": "rsa", "RS512": "rsa", "PS256": "rsa", "PS384": "rsa", "PS512": "rsa",
              "ES256": "ec256", "ES384": "ec384"}


@pytest.fixture
def machine(sea, keys):
    """The service knows CLIENT by its secret and by one key id per key."""
    sea.register_client(CLIENT, SECRET, keys={name: public for name, (_, public) in keys.items()})


@pytest.fixture
def open_machine(kernel, sea):
    opened = []

    def open_(**kwargs):
        session = kernel.Session(sea.base_url, sea.http_path, **kwargs)
        opened.append(session)
        return session

    yield open_
    for session in opened:
        try:
            session.close()
        except Exception:
            pass


QUERY = "SELECT id, region FROM sales WHERE id < 3 ORDER BY id"
EXPECTED_ROWS = [dict(zip(("id", "region"), row)) for row in Database().cursor().execute(QUERY).fetchall()]


def rows(session, sql=QUERY):
    statement = session.statement()
    statement.set_sql(sql)
    return statement.execute().fetch_all_arrow().to_pylist()


def token_requests(sea):
    return [e for e in sea.journal() if e.path == "/oidc/v1/token"]


def api_requests(sea):
    return [e for e in sea.journal() if e.path.startswith("/api/2.0/sql")]


def form(entry):
    return dict(pair.split("=", 1) for pair in entry.body.split("&"))


def unpadded(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


# ------------------------------------------------------------ client secret


@pytest.mark.parametrize("extra, scope_field, discovery", [
    ({}, "all-apis", 1),
    ({"oauth_scopes": ["sql", "offline access"]}, "sql+offline+access", 1),
    ({"oauth_scopes": []}, None, 1),
    ({"token_url": "{base}/oidc/v1/token"}, "all-apis", 0),
])
def test_client_secret_session_runs_queries(sea, machine, open_machine, extra, scope_field, discovery):
    extra = {k: v.format(base=sea.base_url) if isinstance(v, str) else v for k, v in extra.items()}
    session = open_machine(auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET, **extra)
    assert rows(session) == EXPECTED_ROWS
    journal = sea.journal()
    assert [e.path for e in journal if "well-known" in e.path] == \
        ["/oidc/.well-known/oauth-authorization-server"] * discovery
    (grant,) = token_requests(sea)
    assert form(grant).get("scope") == scope_field
    assert grant.header("Authorization") == "Basic " + base64.b64encode(f"{CLIENT}:{SECRET}".encode()).decode()
    for entry in api_requests(sea):
        assert entry.header("Authorization").startswith("Bearer sea-m2m-")


@pytest.mark.parametrize("broken", ["404", "not_json", "missing_key", "repeated_key"])
def test_broken_discovery_fails_open_without_a_token_request(kernel, sea, machine, open_machine, broken):
    sea.break_discovery(broken)
    with pytest.raises(kernel.KernelError) as caught:
        open_machine(auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET)
    if broken == "404":
        assert caught.value.code == "NotFound"
    else:
        assert caught.value.code == "Internal"
        assert caught.value.message.startswith("Failed to parse OIDC discovery response as JSON: ")
    assert token_requests(sea) == [] and api_requests(sea) == []


def test_basic_credentials_are_form_encoded(sea, open_machine):
    # The service decodes the Basic header and refuses any other encoding than the form's.
    client, secret = "robot 1:\u00e9/x", "s3cr:t \u00e9&=+%~"
    sea.register_client(client, secret)
    session = open_machine(auth_type="oauth-m2m", client_id=client, client_secret=secret)
    assert rows(session, "SELECT 1 AS one") == [{"one": 1}]
    (grant,) = token_requests(sea)
    assert grant.header("Authorization") == "Basic " + base64.b64encode(
        b"robot+1%3A%C3%A9%2Fx:s3cr%3At+%C3%A9%26%3D%2B%25~").decode()


GRANT_FAILED = "could not client credentials grant: M2M token exchange failed: "


@pytest.mark.parametrize("client_id, secret, fault, message", [
    (CLIENT, "wrong-secret", None, GRANT_FAILED + "HTTP 401: invalid_client: client authentication failed"),
    ("nobody", SECRET, None, GRANT_FAILED + "HTTP 401: invalid_client: unknown client 'nobody'"),
    (CLIENT, SECRET, {"status": 503}, GRANT_FAILED + "HTTP 503: not an OAuth token response"),
    (CLIENT, SECRET, {"status": 200, "body": "<html>"}, GRANT_FAILED),
])
def test_refused_client_secret_fails_open_before_any_statement_request(
        kernel, sea, machine, open_machine, client_id, secret, fault, message):
    if fault:
        sea.script_fault(path="^/oidc/v1/token$", **fault)
    with pytest.raises(kernel.KernelError) as caught:
        open_machine(auth_type="oauth-m2m", client_id=client_id, client_secret=secret)
    assert caught.value.code == "Unauthenticated"
    assert caught.value.message.startswith(message)
    assert secret not in str(caught.value) and secret not in repr(caught.value)
    assert len(token_requests(sea)) == 1
    assert api_requests(sea) == []


# ----------------------------------------------------------------- refresh


def test_short_lived_tokens_are_renewed_while_statements_keep_working(sea, machine, open_machine):
    # Usable for 1 s (expired once fewer than 40 s are left): the 5 s below need
    # at least 3 tokens with about 2 s to spare, however slow a query is.
    sea.settings(token_ttl_s=41)
    session = open_machine(auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET)
    deadline = time.monotonic() + 5
    runs = 0
    while time.monotonic() < deadline:
        assert rows(session, "SELECT 1 AS one") == [{"one": 1}]
        runs += 1
    tokens = {e.header("Authorization") for e in api_requests(sea)}
    assert runs > 3 and len(token_requests(sea)) >= 3 and len(tokens) >= 3


def test_sixteen_threads_needing_a_new_token_cause_one_request(sea, machine, open_machine):
    sea.settings(token_ttl_s=45)  # usable for 5 s
    session = open_machine(auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET)
    assert len(token_requests(sea)) == 1
    time.sleep(5.2)
    # The renewal takes a while, so every thread asks while it is in flight.
    sea.script_fault(path="^/oidc/v1/token$", delay=0.5)
    barrier = threading.Barrier(16)
    results, errors = [], []

    def run():
        barrier.wait()
        try:
            results.append(rows(session, "SELECT 1 AS one"))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and results == [[{"one": 1}]] * 16
    assert len(token_requests(sea)) == 2


# ------------------------------------------------------ signed assertions


@pytest.mark.parametrize("algorithm", list(ALGORITHMS))
def test_signed_assertion_session_for_each_algorithm(sea, machine, open_machine, keys, algorithm):
    key = ALGORITHMS[algorithm]
    session = open_machine(auth_type="oauth-m2m-jwt", client_id=CLIENT, jwt_key_file=keys[key][0], jwt_kid=key,
                           jwt_algorithm=algorithm)
    assert rows(session) == EXPECTED_ROWS
    (grant,) = token_requests(sea)
    fields = grant.body.split("&")
    assert [f.split("=")[0] for f in fields] == ["grant_type", "client_assertion_type", "client_assertion", "scope"]
    assert fields[0] == "grant_type=client_credentials"
    assert fields[1] == "client_assertion_type=urn%3Aietf%3Aparams%3Aoauth%3Aclient-assertion-type%3Ajwt-bearer"
    assert fields[3] == "scope=all-apis"
    assert grant.header("Authorization") is None
    header, claims, _ = fields[2].split("=", 1)[1].split(".")
    assert unpadded(header) == json.dumps({"typ": "JWT", "alg": algorithm, "kid": key},
                                          separators=(",", ":")).encode()
    claims = json.loads(unpadded(claims))
    assert list(claims) == ["iss", "sub", "aud", "jti", "iat", "exp"]
    assert claims["iss"] == claims["sub"] == CLIENT
    assert claims["aud"] == f"{sea.base_url}/oidc/v1/token"
    assert re.fullmatch("[0-9a-f]{32}", claims["jti"])
    assert claims["exp"] - claims["iat"] == 300 and abs(claims["iat"] - time.time()) < 60


@pytest.mark.parametrize("key, passphrase", [("rsa_pkcs1", None), ("rsa_encrypted", KEY_PASSPHRASE),
                                             ("ec256_encrypted", KEY_PASSPHRASE)])
def test_other_key_forms(sea, machine, open_machine, keys, key, passphrase):
    algorithm = "ES256" if key.startswith("ec") else "RS256"
    kid = "ec256" if key.startswith("ec") else "rsa"
    session = open_machine(auth_type="oauth-m2m-jwt", client_id=CLIENT, jwt_key_file=keys[key][0], jwt_kid=kid,
                           jwt_algorithm=algorithm if key.startswith("ec") else None, jwt_passphrase=passphrase,
                           oauth_scopes=["sql"], token_url=f"{sea.base_url}/oidc/v1/token")
    assert rows(session) == EXPECTED_ROWS
    assert [e.path for e in sea.journal() if "well-known" in e.path] == []
    (grant,) = token_requests(sea)
    assert grant.body.endswith("&scope=sql")


KEY_TYPE = "Failed to parse private key: expected {}; check that the key type matches the configured algorithm: "
RSA_EXPECTED = KEY_TYPE.format("an RSA key (for an RS*/PS* algorithm)")
EC_EXPECTED = KEY_TYPE.format("an EC key (for an ES* algorithm)")
UNSUPPORTED = ("unsupported JWT algorithm '{}'. Supported: RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384 "
               "(ES512 is not supported)")


@pytest.mark.parametrize("key, algorithm, passphrase, message", [
    ("missing", None, None, "Failed to parse private key: No such file or directory"),
    ("directory", None, None, "Failed to parse private key: Is a directory"),
    ("not_pem", None, None, RSA_EXPECTED),
    ("rsa", "ES512", None, UNSUPPORTED.format("ES512")),
    ("rsa", "rs256", None, UNSUPPORTED.format("rs256")),
    ("rsa", "HS256", None, UNSUPPORTED.format("HS256")),
    ("rsa", "", None, UNSUPPORTED.format("")),
    ("rsa", "ES256", None, EC_EXPECTED),
    ("ec256", "RS256", None, RSA_EXPECTED),
    ("ec384", "ES256", None, EC_EXPECTED),
    ("ec521", "ES384", None, EC_EXPECTED),
    ("rsa_encrypted", None, None, RSA_EXPECTED),
    ("rsa", None, KEY_PASSPHRASE,
     "Cannot decrypt private JWT key: a passphrase was supplied but the key PEM is labelled 'PRIVATE KEY', not "
     "'ENCRYPTED PRIVATE KEY'; only encrypted PKCS#8 keys use a passphrase"),
    ("rsa_encrypted", None, "wrong pass phrase",
     "Cannot decrypt private JWT key (wrong passphrase, or an unsupported encryption scheme — only modern PBES2 "
     "with PBKDF2/scrypt + AES is supported): "),
])
def test_unusable_keys_fail_open_with_nothing_sent(kernel, sea, machine, open_machine, keys, tmp_path,
                                                   key, algorithm, passphrase, message):
    paths = {"missing": str(tmp_path / "absent.pem"), "directory": str(tmp_path)}
    (tmp_path / "not.pem").write_text("just some text\n")
    paths["not_pem"] = str(tmp_path / "not.pem")
    path = paths.get(key) or keys[key][0]
    with pytest.raises(kernel.KernelError) as caught:
        open_machine(auth_type="oauth-m2m-jwt", client_id=CLIENT, jwt_key_file=path, jwt_kid="rsa",
                     jwt_algorithm=algorithm, jwt_passphrase=passphrase)
    assert caught.value.code == "InvalidArgument"
    assert caught.value.message.startswith(message)
    assert KEY_PASSPHRASE not in str(caught.value)
    assert sea.journal() == []


@pytest.fixture
def unreadable_key(tmp_path, keys):
    """Key file paths that must be refused without being read: a device, a
    FIFO with no writer, a directory, and a real key padded past 1 MiB."""
    fifo = tmp_path / "key.fifo"
    os.mkfifo(fifo)
    large = tmp_path / "large.pem"
    with open(keys["rsa"][0]) as f:
        large.write_text(f.read() + "\n" * (2 << 20))
    paths = {"device": "/dev/zero", "fifo": str(fifo), "directory": str(tmp_path), "large": str(large)}
    # Should a read block on the FIFO, a writer that comes and goes ends it.
    guard = threading.Timer(5, lambda: os.close(os.open(fifo, os.O_RDWR)))
    guard.start()
    yield paths
    guard.cancel()


@pytest.mark.parametrize("kind, reason", [("device", "not a regular file"), ("fifo", "not a regular file"),
                                          ("directory", "Is a directory"), ("large", "larger than 1048576 bytes")])
def test_key_file_that_is_no_small_regular_file_is_refused_unread(kernel, sea, machine, open_machine,
                                                                 unreadable_key, kind, reason):
    path = unreadable_key[kind]
    started = time.monotonic()
    with pytest.raises(kernel.KernelError) as caught:
        open_machine(auth_type="oauth-m2m-jwt", client_id=CLIENT, jwt_key_file=path, jwt_kid="rsa")
    assert time.monotonic() - started < 30  # reading a fifo would never end
    assert caught.value.code == "InvalidArgument"
    assert caught.value.message == f"Failed to parse private key: {reason} ({path})"
    assert sea.journal() == []


def test_assertion_signed_with_another_key_is_refused(kernel, sea, machine, open_machine, keys):
    # The service checks the signature with the key registered under "rsa".
    with pytest.raises(kernel.KernelError) as caught:
        open_machine(auth_type="oauth-m2m-jwt", client_id=CLIENT, jwt_key_file=keys["ec256"][0], jwt_kid="rsa",
                     jwt_algorithm="ES256")
    assert caught.value.code == "Unauthenticated"
    assert api_requests(sea) == []


# -------------------------------------------------------- service principal


@pytest.mark.parametrize("location, message", [
    (None, "Azure tenant discovery: {probe} did not return a redirect Location; pass azure_tenant_id explicitly"),
    ("/relative/path", 'Azure tenant discovery: {probe} redirect Location "/relative/path" is not a valid URL ('),
    ("https://login.example.com/tenant-1/authorize",
     'Azure tenant discovery: /aad/auth did not redirect to a Microsoft login host (got "login.example.com"); '
     "pass azure_tenant_id explicitly"),
    ("https://login.microsoftonline.com/",
     "Azure tenant discovery: could not parse a tenant id from https://login.microsoftonline.com/; "
     "pass azure_tenant_id explicitly"),
])
def test_service_principal_tenant_discovery_failures(kernel, sea, open_machine, location, message):
    sea.tenant_probe(location)
    with pytest.raises(kernel.KernelError) as caught:
        open_machine(auth_type="azure-sp-m2m", azure_client_id="sp", azure_client_secret="sp-s3cret",
                     azure_workspace_resource_id="/subscriptions/x/workspaces/w")
    assert caught.value.code == "Unauthenticated"
    assert caught.value.message.startswith(message.format(probe=f"{sea.base_url}/aad/auth"))
    assert [e.path for e in sea.journal()] == ["/aad/auth"]
