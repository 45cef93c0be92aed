"""Who may call the service and how tokens are obtained: the configured
personal access token, the authorization-server metadata document, the token
endpoint (client credentials with a secret or a signed client assertion, and
the jwt-bearer token exchange), and the identity platform's endpoints for
service principals (a tenant's token endpoints and the workspace's tenant
probe). Issued tokens are accepted by the API until they expire."""

import base64
import json
import re
import secrets
import threading
import time
from urllib.parse import parse_qs, parse_qsl, quote, quote_plus, unquote_plus

import jwt
from cryptography.hazmat.primitives.asymmetric.ec import EllipticCurvePublicKey
from cryptography.hazmat.primitives.serialization import load_pem_public_key

from .browser_login import BrowserLogin
from .wire import ApiError

JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
CLIENT_ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
ASSERTION_ALGORITHMS = ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384"]
DISCOVERY_PATH = "/oidc/.well-known/oauth-authorization-server"
TOKEN_PATH = "/oidc/v1/token"
AUTHORIZE_PATH = "/oidc/v1/authorize"
AZURE_V2_TOKEN = re.compile(r"/([^/]+)/oauth2/v2\.0/token")
AZURE_V1_TOKEN = re.compile(r"/([^/]+)/oauth2/token")
TENANT_PROBE_PATH = "/aad/auth"
MANAGEMENT_TOKEN_HEADER = "X-Selvandrix-Azure-SP-Management-Token"
WORKSPACE_RESOURCE_HEADER = "X-Selvandrix-Azure-Workspace-Resource-Id"


def _lower_hex(text):
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group().lower(), text)


def _json_unicode(text):
    units = text.encode("utf-16-be")
    return "".join(f"\\u{int.from_bytes(units[i:i + 2], 'big'):04x}" for i in range(0, len(units), 2))


# How an echoing token endpoint can quote each value it echoes. "json_unicode"
# gives the JSON text of the value with every character as a \u escape;
# "json_text" has the description quote the value's JSON text ('/' written
# as "\/"), as a description holding a JSON document does.
ECHO_ENCODINGS = {
    "percent_lower": lambda v: _lower_hex(quote_plus(v, safe="")),
    "percent_space": lambda v: quote(v, safe=""),
    "every_byte_upper": lambda v: "".join(f"%{b:02X}" for b in v.encode()),
    "every_byte_lower": lambda v: "".join(f"%{b:02x}" for b in v.encode()),
    "double_form": lambda v: quote_plus(quote_plus(v, safe=""), safe=""),
    "cut_short": lambda v: v[:-2],
    "two_lines": lambda v: v[:len(v) // 2] + "\n" + v[len(v) // 2:],
    "json_unicode": _json_unicode,
    "json_text": lambda v: json.dumps(v)[1:-1].replace("/", "\\/"),
}


def _encoded_echo(form, headers, encoding):
    """The JSON text of an echo that quotes every form and header value in
    `encoding`, and the client id and secret of Basic credentials."""
    quote_value = ECHO_ENCODINGS[encoding]

    def value(text):
        quoted = quote_value(text)
        return quoted if encoding == "json_unicode" else json.dumps(quoted)[1:-1]

    def literal(text):
        return json.dumps(text)[1:-1]

    fields = literal("&").join(f"{literal(name)}={value(v)}" for name, v in parse_qsl(form, keep_blank_values=True))
    lines = literal("; ").join(f"{literal(name)}: {value(v)}" for name, v in headers)
    described = f"bad request {fields} with headers {lines}"
    basic = _basic_credentials(headers)
    if basic:
        described += f" from client {value(basic[0])} with secret {value(basic[1])}"
    return f'{{"error":"invalid_request","error_description":"{described}"}}'.encode()


def _oauth_error(status, error, description):
    return ApiError(status, error, description, body={"error": error, "error_description": description})


def _invalid_client(description):
    return _oauth_error(401, "invalid_client", description)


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


def _form(body):
    """The form fields of a token request; a field given twice is refused."""
    form = parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
    for name, values in form.items():
        if len(values) != 1:
            raise _oauth_error(400, "invalid_request", f"{name} given {len(values)} times")
    return {name: values[0] for name, values in form.items()}


def _basic_credentials(headers):
    """(client id, secret) of an HTTP Basic Authorization header, form-decoded, or None."""
    values = [value for name, value in headers if name.lower() == "authorization"]
    if not values:
        return None
    if len(values) != 1 or not values[0].startswith("Basic "):
        raise _invalid_client("client authentication must use HTTP Basic")
    try:
        decoded = base64.b64decode(values[0][len("Basic "):], validate=True).decode("utf-8")
    except ValueError:
        raise _invalid_client("malformed Basic credentials") from None
    client_id, sep, secret = decoded.partition(":")
    if not sep:
        raise _invalid_client("malformed Basic credentials")
    client_id, secret = unquote_plus(client_id), unquote_plus(secret)
    # Both parts are form-URL-encoded, written as the form encoding writes them.
    if decoded != f"{quote_plus(client_id, safe='')}:{quote_plus(secret, safe='')}":
        raise _invalid_client("Basic credentials are not form-URL-encoded")
    return client_id, secret


class Client:
    """A registered OAuth client: a secret, public keys by key id, a tenant."""

    def __init__(self, client_id, secret=None, keys=None, tenant=None):
        self.client_id = client_id
        self.secret = secret
        self.keys = {kid: load_pem_public_key(pem.encode()) for kid, pem in (keys or {}).items()}
        self.tenant = tenant


class Tokens:
    def __init__(self, personal_token, settings, base_url):
        self.personal_token = personal_token
        self.settings = settings          # callable giving the current settings
        self.base_url = base_url
        self.issued = {}                  # token -> expiry (epoch seconds)
        self.management = {}              # management-plane token -> expiry
        self.clients = {}                 # client id -> Client
        self.used_jtis = set()            # (client id, jti) of accepted assertions
        self.tenant_probe = {"status": 302, "location": None}
        self.echo = None                  # {"status", "times"} while token requests are echoed
        self.lock = threading.Lock()
        self.browser = BrowserLogin(lambda: self._issue(self.issued, "sea-u2m-"),
                                    lambda: bool(self.settings()["rotate_refresh_tokens"]))

    def reset(self):
        self.browser.reset()
        with self.lock:
            self.issued.clear()
            self.management.clear()
            self.clients.clear()
            self.used_jtis.clear()
            self.tenant_probe = {"status": 302, "location": None}
            self.echo = None

    # ------------------------------------------------------------ control

    def register_client(self, spec):
        """Register (or replace) a client: {"client_id", "client_secret", "keys": {kid: PEM}, "tenant"}."""
        unknown = set(spec) - {"client_id", "client_secret", "keys", "tenant"}
        if unknown:
            raise ValueError(f"unknown client keys: {', '.join(sorted(unknown))}")
        if not isinstance(spec.get("client_id"), str) or not spec["client_id"]:
            raise ValueError("client_id must be a non-empty text")
        client = Client(spec["client_id"], spec.get("client_secret"), spec.get("keys"), spec.get("tenant"))
        with self.lock:
            self.clients[client.client_id] = client

    def set_tenant_probe(self, spec):
        """How /aad/auth answers: {"status": N, "location": text or None}."""
        unknown = set(spec) - {"status", "location"}
        if unknown:
            raise ValueError(f"unknown tenant probe keys: {', '.join(sorted(unknown))}")
        probe = {"status": int(spec.get("status", 302)), "location": spec.get("location")}
        with self.lock:
            self.tenant_probe = probe

    def echo_token_requests(self, spec):
        """Refuse the next `times` requests to any token endpoint with `status`,
        echoing the request's form and headers in the error body:
        {"status": 400 or 401, "times": N, "encoding": name or absent}. With an
        encoding (a key of ECHO_ENCODINGS) the body is only the error and its
        description, which quotes every value (and the client id and secret of
        Basic credentials) in that encoding."""
        unknown = set(spec) - {"status", "times", "encoding"}
        if unknown:
            raise ValueError(f"unknown echo keys: {', '.join(sorted(unknown))}")
        encoding = spec.get("encoding")
        if encoding is not None and encoding not in ECHO_ENCODINGS:
            raise ValueError(f"unknown echo encoding {encoding!r}")
        echo = {"status": int(spec.get("status", 400)), "times": int(spec.get("times", 1)), "encoding": encoding}
        with self.lock:
            self.echo = echo

    def _echo(self, body, headers):
        """Raise the echoing refusal while one is armed (see echo_token_requests)."""
        with self.lock:
            if not self.echo or self.echo["times"] <= 0:
                return
            self.echo["times"] -= 1
            status, encoding = self.echo["status"], self.echo["encoding"]
        text = body.decode("utf-8", "replace")
        if encoding is not None:
            raise ApiError(status, "invalid_request", "", body=_encoded_echo(text, headers, encoding))
        lines = "; ".join(f"{name}: {value}" for name, value in headers)
        described = f"bad request {text} with headers {lines}"
        raise ApiError(status, "invalid_request", described, body={
            "error": "invalid_request", "error_description": described,
            "request": {"form": parse_qs(text, keep_blank_values=True), "headers": [list(h) for h in headers]}})

    # ------------------------------------------------------ API requests

    def accepts(self, token):
        if token == self.personal_token:
            return True
        with self.lock:
            expiry = self.issued.get(token)
        return expiry is not None and expiry > time.time()

    def check(self, headers):
        """Raise 401 unless the request carries one accepted bearer token and,
        when it carries the management headers, a live management token."""
        values = [value for name, value in headers if name.lower() == "authorization"]
        if len(values) != 1 or not values[0].startswith("Bearer "):
            raise ApiError(401, "UNAUTHENTICATED",
                           "Credential was not sent or was of an unsupported type for this API.")
        if not self.accepts(values[0][len("Bearer "):]):
            raise ApiError(401, "UNAUTHENTICATED", "Invalid access token.")
        management = [v for n, v in headers if n.lower() == MANAGEMENT_TOKEN_HEADER.lower()]
        resource = [v for n, v in headers if n.lower() == WORKSPACE_RESOURCE_HEADER.lower()]
        if management or resource:
            if len(management) != 1 or len(resource) != 1 or not resource[0]:
                raise ApiError(401, "UNAUTHENTICATED", "Management headers must come together, once each.")
            with self.lock:
                expiry = self.management.get(management[0])
            if expiry is None or expiry <= time.time():
                raise ApiError(401, "UNAUTHENTICATED", "Invalid management token.")

    def _issue(self, table, prefix):
        lifetime = int(self.settings()["token_ttl_s"])
        token = prefix + secrets.token_urlsafe(24)
        with self.lock:
            table[token] = time.time() + lifetime
        return token, lifetime

    def _client(self, client_id):
        with self.lock:
            client = self.clients.get(client_id)
        if client is None:
            raise _invalid_client(f"unknown client {client_id!r}")
        return client

    def _secret_client(self, form, headers):
        """The client authenticated by its secret (HTTP Basic, or id and secret in the form)."""
        basic = _basic_credentials(headers)
        if basic is not None and ("client_secret" in form or "client_id" in form):
            raise _oauth_error(400, "invalid_request", "more than one client authentication method")
        client_id, secret = basic if basic is not None else (form.get("client_id"), form.get("client_secret"))
        if not client_id or secret is None:
            raise _invalid_client("client authentication is missing")
        client = self._client(client_id)
        if client.secret is None or not secrets.compare_digest(client.secret.encode(), secret.encode()):
            raise _invalid_client("client authentication failed")
        return client

    def _assertion_client(self, form, headers, audience):
        """The client authenticated by a signed assertion (RFC 7523)."""
        if form.get("client_assertion_type") != CLIENT_ASSERTION_TYPE:
            raise _invalid_client(f"client_assertion_type must be {CLIENT_ASSERTION_TYPE}")
        if "client_secret" in form or _basic_credentials(headers) is not None:
            raise _oauth_error(400, "invalid_request", "more than one client authentication method")
        assertion = form.get("client_assertion", "")
        try:
            header = jwt.get_unverified_header(assertion)
        except jwt.PyJWTError as exc:
            raise _invalid_client(f"client_assertion is not a JWT: {exc}") from None
        claims = jwt_claims(assertion) or {}
        client = self._client(claims.get("sub") if isinstance(claims.get("sub"), str) else "")
        key = client.keys.get(header.get("kid"))
        if key is None:
            raise _invalid_client(f"no key {header.get('kid')!r} registered for the client")
        # Only the algorithms of the registered key's family are allowed.
        allowed = [a for a in ASSERTION_ALGORITHMS if a.startswith("ES") == isinstance(key, EllipticCurvePublicKey)]
        try:
            verified = jwt.decode(assertion, key, algorithms=allowed, audience=audience,
                                  issuer=client.client_id,
                                  options={"require": ["iss", "sub", "aud", "exp", "iat", "jti"]})
        except (jwt.PyJWTError, TypeError, ValueError) as exc:
            raise _invalid_client(f"client_assertion rejected: {exc}") from None
        if verified["sub"] != client.client_id:
            raise _invalid_client("client_assertion sub must be the client id")
        with self.lock:
            if (client.client_id, verified["jti"]) in self.used_jtis:
                raise _invalid_client("client_assertion jti was used before")
            self.used_jtis.add((client.client_id, verified["jti"]))
        return client

    # --------------------------------------------------------- endpoints

    def discovery(self):
        return {"issuer": f"{self.base_url}/oidc",
                "authorization_endpoint": f"{self.base_url}{AUTHORIZE_PATH}",
                "token_endpoint": f"{self.base_url}{TOKEN_PATH}",
                "grant_types_supported": ["client_credentials", "authorization_code", "refresh_token",
                                          JWT_BEARER],
                "token_endpoint_auth_methods_supported": ["client_secret_basic", "client_secret_post",
                                                          "private_key_jwt"],
                "token_endpoint_auth_signing_alg_values_supported": ASSERTION_ALGORITHMS}

    def token(self, body, headers):
        """The workspace token endpoint: client credentials, token exchange, and the
        browser login's authorization-code and refresh-token grants."""
        self._echo(body, headers)
        form = _form(body)
        grant = form.get("grant_type")
        if grant == JWT_BEARER:
            return self.exchange(form)
        if grant in ("authorization_code", "refresh_token"):
            return self.browser.token(form)
        if grant != "client_credentials":
            raise _oauth_error(400, "unsupported_grant_type", f"unsupported grant_type {grant!r}")
        if "client_assertion" in form or "client_assertion_type" in form:
            self._assertion_client(form, headers, f"{self.base_url}{TOKEN_PATH}")
        else:
            self._secret_client(form, headers)
        token, lifetime = self._issue(self.issued, "sea-m2m-")
        answer = {"access_token": token, "token_type": "Bearer", "expires_in": lifetime}
        if form.get("scope"):
            answer["scope"] = form["scope"]
        return answer

    def exchange(self, form):
        """Answer a jwt-bearer token exchange: a token of this server for a foreign JWT."""
        assertion = form.get("assertion", "")
        claims = jwt_claims(assertion)
        if not claims or not isinstance(claims.get("iss"), str) or not claims["iss"]:
            raise _oauth_error(400, "invalid_request", "assertion must be a JWT with an issuer")
        if isinstance(claims.get("exp"), (int, float)) and claims["exp"] < time.time():
            raise _oauth_error(400, "invalid_grant", "assertion has expired")
        lifetime = int(self.settings()["token_ttl_s"])
        if form.get("return_original_token_if_authenticated") == "true" and self.accepts(assertion):
            token = assertion
        else:
            token, lifetime = self._issue(self.issued, "sea-")
        return {"access_token": token, "token_type": "Bearer", "expires_in": lifetime}

    def azure_token(self, tenant, body, headers):
        """A tenant's version 2.0 token endpoint: client credentials for one ".default" scope."""
        self._echo(body, headers)
        form = _form(body)
        if form.get("grant_type") != "client_credentials":
            raise _oauth_error(400, "unsupported_grant_type", "grant_type must be client_credentials")
        client = self._secret_client(form, headers)
        if client.tenant is not None and client.tenant != tenant:
            raise _oauth_error(400, "invalid_request", f"client is not registered in tenant {tenant!r}")
        scope = form.get("scope", "")
        if not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/\.default", scope):
            raise _oauth_error(400, "invalid_scope", f"scope must be an application id and /.default, got {scope!r}")
        token, lifetime = self._issue(self.issued, "sea-sp-")
        return {"token_type": "Bearer", "expires_in": lifetime, "access_token": token}

    def azure_resource_token(self, tenant, body, headers):
        """A tenant's version 1 token endpoint: a token for one resource, the secret in the form."""
        self._echo(body, headers)
        form = _form(body)
        if list(form) != ["grant_type", "client_id", "client_secret", "resource"]:
            raise _oauth_error(400, "invalid_request",
                               "expected exactly grant_type, client_id, client_secret, resource")
        if form["grant_type"] != "client_credentials":
            raise _oauth_error(400, "unsupported_grant_type", "grant_type must be client_credentials")
        client = self._secret_client({"client_id": form["client_id"], "client_secret": form["client_secret"]}, [])
        if client.tenant is not None and client.tenant != tenant:
            raise _oauth_error(400, "invalid_request", f"client is not registered in tenant {tenant!r}")
        token, lifetime = self._issue(self.management, "sea-mgmt-")
        # This endpoint writes its numbers as texts.
        return {"token_type": "Bearer", "expires_in": str(lifetime), "resource": form["resource"],
                "access_token": token}

    def probe(self):
        """(status, headers) of the workspace's tenant probe."""
        with self.lock:
            probe = dict(self.tenant_probe)
        headers = [] if probe["location"] is None else [("Location", probe["location"])]
        return probe["status"], headers
