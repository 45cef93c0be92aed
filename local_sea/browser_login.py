"""The browser login of the local service: the authorization endpoint that a
browser is sent to (it answers at once with a redirect to the client's
loopback callback, as if the user had approved), and the token endpoint's
authorization-code and refresh-token grants. Codes are one-time and bound to
the client, the redirect URI and the PKCE challenge (S256 only); refresh
tokens are issued when "offline_access" is requested and can be revoked or
expired by a control call; with rotation on, each works once."""

import base64
import hashlib
import re
import secrets
import threading
import time
from urllib.parse import parse_qs, urlencode

from .wire import ApiError

PUBLIC_CLIENTS = ("selvandrix-sql-connector", "selvandrix-sql-python")
CODE_TTL_S = 60
LOOPBACK_REDIRECT = re.compile(r"http://(localhost|127\.0\.0\.1)(:[0-9]{1,5})?(/[^?#]*)?")
# Unpadded base64url of 32 bytes.
CHALLENGE = re.compile(r"[A-Za-z0-9_-]{43}")
VERIFIER = re.compile(r"[A-Za-z0-9._~-]{43,128}")
DIRECTIVE_KEYS = {"error", "error_description", "state", "refresh_token", "times"}


def _grant_error(error, description):
    return ApiError(400, error, description, body={"error": error, "error_description": description})


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def _page(status, text):
    return status, [("Content-Type", "text/plain; charset=utf-8")], text.encode()


def _redirect(redirect_uri, params):
    return 302, [("Location", f"{redirect_uri}?{urlencode(params)}")], b""


class BrowserLogin:
    def __init__(self, issue_access_token, rotate_refresh_tokens=lambda: False):
        self.issue_access_token = issue_access_token  # () -> (token, lifetime in seconds)
        self.rotate_refresh_tokens = rotate_refresh_tokens  # () -> whether a refresh spends its token
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with getattr(self, "lock", threading.Lock()):
            self.codes = {}            # code -> what it was issued for
            self.refresh_tokens = {}   # refresh token -> {"client_id", "scope", "dead"}
            self.directives = []       # how the next authorizations answer
            self.grant_refusal = None  # {"status", "error"} answering every refresh-token grant

    # ------------------------------------------------------------ control

    def add_directive(self, spec):
        """How the next authorizations answer (each directive serves `times`,
        1 by default): with {"error", "error_description"} an error redirect,
        with "state" that state instead of the client's, with "refresh_token":
        false no refresh token for the code."""
        unknown = set(spec) - DIRECTIVE_KEYS
        if unknown:
            raise ValueError(f"unknown browser login keys: {', '.join(sorted(unknown))}")
        spec = dict(spec)
        times = int(spec.pop("times", 1))
        with self.lock:
            self.directives.extend([spec] * times)

    def end_refresh_tokens(self, how):
        """Make every refresh token issued so far fail: "revoked" or "expired"."""
        if how not in ("revoked", "expired"):
            raise ValueError("refresh tokens end as 'revoked' or 'expired'")
        with self.lock:
            for entry in self.refresh_tokens.values():
                entry["dead"] = how

    def refuse_refresh_grants(self, spec):
        """Answer every later refresh-token grant with {"status", "error"} (an
        OAuth error answer; the refresh tokens stay valid); {} answers them again."""
        unknown = set(spec) - {"status", "error"}
        if unknown:
            raise ValueError(f"unknown refresh grant keys: {', '.join(sorted(unknown))}")
        refusal = {"status": int(spec["status"]), "error": str(spec["error"])} if spec else None
        with self.lock:
            self.grant_refusal = refusal

    # --------------------------------------------------------- endpoints

    def authorize(self, query):
        """The authorization endpoint: (status, headers, body)."""
        params = parse_qs(query, keep_blank_values=True)
        repeated = [name for name, values in params.items() if len(values) != 1]
        if repeated:
            return _page(400, f"parameter {repeated[0]} given more than once")
        params = {name: values[0] for name, values in params.items()}
        client_id = params.get("client_id")
        redirect_uri = params.get("redirect_uri", "")
        # Without a known client and a loopback redirect there is nobody to redirect to.
        if client_id not in PUBLIC_CLIENTS:
            return _page(400, f"unknown client {client_id!r}")
        if not LOOPBACK_REDIRECT.fullmatch(redirect_uri):
            return _page(400, f"redirect_uri must be a loopback http URI, got {redirect_uri!r}")
        state = params.get("state")
        with self.lock:
            directive = self.directives.pop(0) if self.directives else {}
        answer_state = directive.get("state", state)

        def refuse(error, description):
            out = {"error": error, "error_description": description}
            if answer_state is not None:
                out["state"] = answer_state
            return _redirect(redirect_uri, out)

        if params.get("response_type") != "code":
            return refuse("unsupported_response_type", "response_type must be code")
        if params.get("code_challenge_method") != "S256":
            return refuse("invalid_request", "code_challenge_method must be S256")
        if not CHALLENGE.fullmatch(params.get("code_challenge", "")):
            return refuse("invalid_request", "code_challenge must be the unpadded base64url of a SHA-256 digest")
        if not state:
            return refuse("invalid_request", "state is required")
        if "error" in directive:
            out = {"error": directive["error"]}
            if "error_description" in directive:
                out["error_description"] = directive["error_description"]
            out["state"] = answer_state
            return _redirect(redirect_uri, out)
        code = "code-" + secrets.token_urlsafe(24)
        scope = params.get("scope", "")
        with self.lock:
            self.codes[code] = {"client_id": client_id, "redirect_uri": redirect_uri,
                                "challenge": params["code_challenge"], "scope": scope,
                                "refresh": directive.get("refresh_token", True) and
                                "offline_access" in scope.split(" "),
                                "expiry": time.time() + CODE_TTL_S}
        return _redirect(redirect_uri, {"code": code, "state": answer_state})

    def token(self, form):
        """The authorization-code and refresh-token grants of the token endpoint."""
        grant = form.get("grant_type")
        client_id = form.get("client_id")
        if client_id not in PUBLIC_CLIENTS:
            raise ApiError(401, "invalid_client", f"unknown client {client_id!r}",
                           body={"error": "invalid_client", "error_description": "unknown client"})
        if grant == "authorization_code":
            return self._code_grant(form, client_id)
        return self._refresh_grant(form, client_id)

    def _code_grant(self, form, client_id):
        with self.lock:
            issued = self.codes.pop(form.get("code", ""), None)  # one use, whatever the outcome
        if issued is None or issued["expiry"] < time.time():
            raise _grant_error("invalid_grant", "authorization code is unknown, used or expired")
        if issued["client_id"] != client_id:
            raise _grant_error("invalid_grant", "authorization code was issued to another client")
        if form.get("redirect_uri") != issued["redirect_uri"]:
            raise _grant_error("invalid_grant", "redirect_uri does not match the authorization request")
        verifier = form.get("code_verifier", "")
        if not VERIFIER.fullmatch(verifier) or not secrets.compare_digest(s256(verifier), issued["challenge"]):
            raise _grant_error("invalid_grant", "code_verifier does not match the code challenge")
        answer = self._access(issued["scope"])
        if issued["refresh"]:
            answer["refresh_token"] = self._new_refresh_token(client_id, issued["scope"])
        return answer

    def _new_refresh_token(self, client_id, scope):
        refresh = "refresh-" + secrets.token_urlsafe(24)
        with self.lock:
            self.refresh_tokens[refresh] = {"client_id": client_id, "scope": scope, "dead": None}
        return refresh

    def _refresh_grant(self, form, client_id):
        rotate = self.rotate_refresh_tokens()
        with self.lock:
            entry = self.refresh_tokens.get(form.get("refresh_token", ""))
            refusal = self.grant_refusal
            # Checked and spent under one lock: of two grants with one token, exactly one wins.
            usable = entry is not None and entry["client_id"] == client_id and not entry["dead"]
            if usable and not refusal and rotate:
                entry["dead"] = "revoked"
        if refusal:
            description = "refresh grants are refused"
            raise ApiError(refusal["status"], refusal["error"], description,
                           body={"error": refusal["error"], "error_description": description})
        if entry is None or entry["client_id"] != client_id:
            raise _grant_error("invalid_grant", "refresh token is unknown")
        if not usable:
            raise _grant_error("invalid_grant", f"refresh token has been {entry['dead']}")
        answer = self._access(entry["scope"])
        if rotate:
            answer["refresh_token"] = self._new_refresh_token(client_id, entry["scope"])
        return answer

    def _access(self, scope):
        token, lifetime = self.issue_access_token()
        answer = {"access_token": token, "token_type": "Bearer", "expires_in": lifetime}
        if scope:
            answer["scope"] = scope
        return answer
