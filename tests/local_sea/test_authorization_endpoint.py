"""The local service's browser login, driven by hand: the authorization
endpoint's checks and redirect, and the token endpoint's authorization-code
and refresh-token grants."""
import base64
import hashlib
import secrets
from urllib.parse import parse_qs, urlencode, urlsplit

import pytest

API = "/api/2.0/sql"
CLIENT = "selvandrix-sql-connector"
REDIRECT = "http://localhost:8030"
VERIFIER = secrets.token_urlsafe(32)
CHALLENGE = base64.urlsafe_b64encode(hashlib.sha256(VERIFIER.encode()).digest()).rstrip(b"=").decode()


def authorize(sea, **changes):
    params = {"response_type": "code", "client_id": CLIENT, "state": "st", "code_challenge": CHALLENGE,
              "code_challenge_method": "S256", "redirect_uri": REDIRECT, "scope": "sql offline_access"}
    params.update(changes)
    query = urlencode({k: v for k, v in params.items() if v is not None})
    return sea.request("GET", f"/oidc/v1/authorize?{query}", auth=False)


def redirect_params(response):
    assert response.status == 302, response
    location = urlsplit(response.header("Location"))
    assert f"{location.scheme}://{location.netloc}" == REDIRECT
    return {k: v[0] for k, v in parse_qs(location.query).items()}


def token(sea, **fields):
    return sea.request("POST", "/oidc/v1/token", body=urlencode(fields).encode(), auth=False,
                       headers=[("Content-Type", "application/x-www-form-urlencoded")])


def code_grant(sea, code, **changes):
    fields = {"grant_type": "authorization_code", "code": code, "code_verifier": VERIFIER, "client_id": CLIENT,
              "redirect_uri": REDIRECT}
    fields.update(changes)
    return token(sea, **{k: v for k, v in fields.items() if v is not None})


def test_code_for_the_verifier_gives_tokens_accepted_by_the_api_and_refreshable(sea):
    params = redirect_params(authorize(sea))
    assert params["state"] == "st"
    answer = code_grant(sea, params["code"])
    assert answer.status == 200, answer
    body = answer.json()
    assert body["token_type"] == "Bearer" and body["scope"] == "sql offline_access"
    bearer = [("Authorization", f"Bearer {body['access_token']}")]
    assert sea.request("GET", f"{API}/sessions/none", headers=bearer, auth=False).status != 401

    # One use only.
    assert code_grant(sea, params["code"]).json()["error"] == "invalid_grant"

    refreshed = token(sea, grant_type="refresh_token", refresh_token=body["refresh_token"], client_id=CLIENT)
    assert refreshed.status == 200 and "refresh_token" not in refreshed.json()
    sea.end_refresh_tokens("revoked")
    refused = token(sea, grant_type="refresh_token", refresh_token=body["refresh_token"], client_id=CLIENT)
    assert refused.status == 400 and refused.json()["error"] == "invalid_grant"
    assert "revoked" in refused.json()["error_description"]


def test_refresh_grants_refused_by_control_until_it_ends(sea):
    refresh_token = code_grant(sea, redirect_params(authorize(sea))["code"]).json()["refresh_token"]

    def refresh():
        return token(sea, grant_type="refresh_token", refresh_token=refresh_token, client_id=CLIENT)

    for status, error in [(500, "server_error"), (400, "invalid_request")]:
        sea.refuse_refresh_grants(status, error)
        refused = refresh()
        assert refused.status == status and refused.json()["error"] == error, refused
    sea.refuse_refresh_grants(None)
    assert refresh().status == 200
    sea.refuse_refresh_grants()
    sea.reset()
    refresh_token = code_grant(sea, redirect_params(authorize(sea))["code"]).json()["refresh_token"]
    assert refresh().status == 200


def test_rotated_refresh_tokens_work_once_and_exactly_one_of_two_racing_grants_wins(sea):
    import concurrent.futures
    sea.settings(rotate_refresh_tokens=1)
    first = code_grant(sea, redirect_params(authorize(sea))["code"]).json()["refresh_token"]

    def refresh(refresh_token):
        return token(sea, grant_type="refresh_token", refresh_token=refresh_token, client_id=CLIENT)

    answer = refresh(first)
    assert answer.status == 200, answer
    second = answer.json()["refresh_token"]
    assert second != first and answer.json()["scope"] == "sql offline_access"
    spent = refresh(first)
    assert spent.status == 400 and spent.json() == {"error": "invalid_grant",
                                                    "error_description": "refresh token has been revoked"}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        statuses = sorted(a.status for a in pool.map(refresh, [second] * 8))
    assert statuses == [200] + [400] * 7


@pytest.mark.parametrize("changes", [
    {"code_verifier": "x" * 43},
    {"code_verifier": None},
    {"redirect_uri": "http://localhost:8031"},
    {"client_id": "selvandrix-sql-python"},
])
def test_code_grant_checks_verifier_redirect_and_client(sea, changes):
    code = redirect_params(authorize(sea))["code"]
    answer = code_grant(sea, code, **changes)
    assert answer.status == 400 and answer.json()["error"] == "invalid_grant", answer


def test_no_refresh_token_without_offline_access_or_by_directive(sea):
    plain = code_grant(sea, redirect_params(authorize(sea, scope="sql"))["code"]).json()
    assert "refresh_token" not in plain
    sea.browser_login(refresh_token=False)
    assert "refresh_token" not in code_grant(sea, redirect_params(authorize(sea))["code"]).json()


@pytest.mark.parametrize("changes, status", [
    ({"client_id": "someone-else"}, 400),
    ({"redirect_uri": "https://attacker.example/cb"}, 400),
    ({"redirect_uri": None}, 400),
])
def test_authorization_without_a_known_client_and_loopback_redirect_is_not_redirected(sea, changes, status):
    assert authorize(sea, **changes).status == status


@pytest.mark.parametrize("changes, error", [
    ({"response_type": "token"}, "unsupported_response_type"),
    ({"code_challenge_method": "plain"}, "invalid_request"),
    ({"code_challenge": "short"}, "invalid_request"),
    ({"state": None}, "invalid_request"),
])
def test_bad_authorization_requests_are_redirected_with_an_error(sea, changes, error):
    assert redirect_params(authorize(sea, **changes))["error"] == error


def test_directives_answer_errors_and_other_states(sea):
    sea.browser_login(error="access_denied", error_description="User denied")
    params = redirect_params(authorize(sea))
    assert params == {"error": "access_denied", "error_description": "User denied", "state": "st"}
    sea.browser_login(state="forged")
    params = redirect_params(authorize(sea))
    assert params["state"] == "forged" and "code" in params
    assert "error" not in redirect_params(authorize(sea))
