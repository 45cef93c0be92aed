"""Who may call the service: the configured personal access token, and the
tokens this server issued at its token-exchange endpoint."""

import base64
import json
import secrets
import threading
import time
from urllib.parse import parse_qs

from .wire import ApiError

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"


def _oauth_error(status, error, description):
    return ApiError(status, error, description, body={"error": error, "error_description": description})


def jwt_claims(token):
    """The unverified claims of a JWT, or None when the text is not one."""
    parts = token.split(".")
    if len(parts) != 3:
        return None
    payload = parts[1] + "=" * (-len(parts[1]) % 4)
    try:
        claims = json.loads(base64.urlsafe_b64decode(payload))
    except (ValueError, UnicodeDecodeError):
        return None
    return claims if isinstance(claims, dict) else None


class Tokens:
    def __init__(self, personal_token, settings):
        self.personal_token = personal_token
        self.settings = settings          # callable giving the current settings
        self.issued = {}                  # token -> expiry (epoch seconds)
        self.lock = threading.Lock()

    def reset(self):
        with self.lock:
            self.issued.clear()

    def accepts(self, token):
        if token == self.personal_token:
            return True
        with self.lock:
            expiry = self.issued.get(token)
        return expiry is not None and expiry > time.time()

    def check(self, headers):
        """Raise 401 unless the request carries one accepted bearer token."""
        values = [value for name, value in headers if name.lower() == "authorization"]
        if len(values) != 1 or not values[0].startswith("Bearer "):
            raise ApiError(401, "UNAUTHENTICATED",
                           "Credential was not sent or was of an unsupported type for this API.")
        if not self.accepts(values[0][len("Bearer "):]):
            raise ApiError(401, "UNAUTHENTICATED", "Invalid access token.")

    def exchange(self, body):
        """Answer a jwt-bearer token exchange: a token of this server for a foreign JWT."""
        form = parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        if form.get("grant_type") != [JWT_BEARER]:
            raise _oauth_error(400, "unsupported_grant_type",
                               f"grant_type must be {JWT_BEARER}")
        assertion = form.get("assertion", [""])
        claims = jwt_claims(assertion[0]) if len(assertion) == 1 else None
        if not claims or not isinstance(claims.get("iss"), str) or not claims["iss"]:
            raise _oauth_error(400, "invalid_request", "assertion must be a JWT with an issuer")
        if isinstance(claims.get("exp"), (int, float)) and claims["exp"] < time.time():
            raise _oauth_error(400, "invalid_grant", "assertion has expired")
        lifetime = int(self.settings()["token_ttl_s"])
        if form.get("return_original_token_if_authenticated") == ["true"] and self.accepts(assertion[0]):
            token = assertion[0]
        else:
            token = "sea-" + secrets.token_urlsafe(24)
            with self.lock:
                self.issued[token] = time.time() + lifetime
        return {"access_token": token, "token_type": "Bearer", "expires_in": lifetime}
