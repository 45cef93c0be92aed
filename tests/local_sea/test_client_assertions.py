"""The token endpoint's own verifier of signed client assertions, driven
with assertions made by PyJWT, independent of the kernel."""
import time
import uuid
from urllib.parse import urlencode

import jwt
import pytest

from local_sea.testing import write_key_files

ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    files = write_key_files(tmp_path_factory.mktemp("keys"))
    return {name: (open(path).read(), public) for name, (path, public) in files.items()}


@pytest.fixture
def client(sea, keys):
    sea.register_client("robot", keys={"rsa": keys["rsa"][1], "ec256": keys["ec256"][1]})


def request(sea, assertion, **extra):
    fields = {"grant_type": "client_credentials", "client_assertion_type": ASSERTION_TYPE,
              "client_assertion": assertion, **extra}
    return sea.request("POST", "/oidc/v1/token", body=urlencode(fields).encode(), auth=False,
                       headers=[("Content-Type", "application/x-www-form-urlencoded")])


def claims(sea, **changes):
    now = int(time.time())
    base = {"iss": "robot", "sub": "robot", "aud": f"{sea.base_url}/oidc/v1/token", "jti": uuid.uuid4().hex,
            "iat": now, "exp": now + 300}
    base.update(changes)
    return {k: v for k, v in base.items() if v is not None}


def test_accepted_assertion_gives_a_token_once_per_jti(sea, client, keys):
    assertion = jwt.encode(claims(sea), keys["ec256"][0], algorithm="ES256", headers={"kid": "ec256"})
    first = request(sea, assertion, scope="all-apis")
    assert first.status == 200, first.body
    assert first.json()["scope"] == "all-apis"
    token = first.json()["access_token"]
    assert sea.request("POST", "/api/2.0/sql/sessions", json_body={"warehouse_id": sea.warehouse_id},
                       headers=[("Authorization", f"Bearer {token}")], auth=False).status == 200
    replay = request(sea, assertion)
    assert replay.status == 401 and "jti" in replay.json()["error_description"]


@pytest.mark.parametrize("changes, key, kid, algorithm, extra, reason", [
    ({"aud": "https://elsewhere/token"}, "rsa", "rsa", "RS256", {}, "audience"),
    ({"iss": "intruder"}, "rsa", "rsa", "RS256", {}, "issuer"),
    ({"sub": "somebody"}, "rsa", "rsa", "RS256", {}, "unknown client"),
    ({"exp": int(time.time()) - 10}, "rsa", "rsa", "RS256", {}, "expired"),
    ({"jti": None}, "rsa", "rsa", "RS256", {}, "jti"),
    ({}, "ec256", "rsa", "ES256", {}, "rejected"),      # signed with another key than the kid's
    ({}, "rsa", "nope", "RS256", {}, "no key"),
    ({}, "rsa", "rsa", "RS256", {"client_secret": "x"}, "more than one"),
])
def test_refused_assertions(sea, client, keys, changes, key, kid, algorithm, extra, reason):
    assertion = jwt.encode(claims(sea, **changes), keys[key][0], algorithm=algorithm, headers={"kid": kid})
    response = request(sea, assertion, **extra)
    assert response.status in (400, 401)
    assert reason in response.json()["error_description"].lower()


def test_symmetric_algorithms_are_refused(sea, client):
    assertion = jwt.encode(claims(sea), "k" * 32, algorithm="HS256", headers={"kid": "rsa"})
    assert request(sea, assertion).status == 401
