"""The storage side of external links: presigned URLs and their checks.

A link is a URL on the storage port carrying its expiry and a signature in
the query, plus one header the download must send back ("http_headers" of the
link). The storage answers 400 to a request with an Authorization header
(presigned requests must not carry the service token), 403 to a stale or
forged signature or a missing header, and 404 to a chunk it does not hold.
"""

import hashlib
import hmac
import os
import time
from datetime import datetime, timezone
from urllib.parse import parse_qs

from .wire import ApiError

KEY_HEADER = "x-local-storage-key"


def rfc3339(epoch):
    return datetime.fromtimestamp(epoch, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Links:
    def __init__(self, storage_url, settings):
        self.storage_url = storage_url
        self.settings = settings          # callable giving the current settings
        self.secret = os.urandom(32)

    def _sign(self, text):
        return hmac.new(self.secret, text.encode(), hashlib.sha256).hexdigest()[:32]

    def link(self, statement_id, chunk, expired=False):
        """One "external_links" entry for a chunk (without the continuation keys)."""
        now = time.time()
        expires = int(now - 60) if expired else int(now + self.settings()["link_ttl_s"])
        path = f"/results/{statement_id}/{chunk.index}"
        signature = self._sign(f"{path}|{expires}")
        return {
            "external_link": f"{self.storage_url}{path}?expires={expires}&signature={signature}",
            "expiration": rfc3339(expires),
            "chunk_index": chunk.index,
            "row_offset": chunk.row_offset,
            "row_count": chunk.row_count,
            "byte_count": len(chunk.data),
            "http_headers": {KEY_HEADER: self._sign(f"key|{path}")},
        }

    def check(self, path, query, headers):
        """(statement id, chunk index) of a valid download request, else ApiError."""
        if any(name.lower() == "authorization" for name, _ in headers):
            raise ApiError(400, "AUTHORIZATION_NOT_ALLOWED",
                           "Presigned requests must not carry an Authorization header")
        parts = path.split("/")
        if len(parts) != 4 or parts[1] != "results" or not parts[3].isdigit():
            raise ApiError(404, "NOT_FOUND", "No such object")
        params = parse_qs(query)
        expires = params.get("expires", [""])[0]
        signature = params.get("signature", [""])[0]
        if not expires.lstrip("-").isdigit() or not hmac.compare_digest(
                signature, self._sign(f"{path}|{int(expires)}")):
            raise ApiError(403, "INVALID_SIGNATURE", "The request signature does not match")
        if int(expires) < time.time():
            raise ApiError(403, "LINK_EXPIRED", "Request has expired")
        sent = [value for name, value in headers if name.lower() == KEY_HEADER]
        if sent != [self._sign(f"key|{path}")]:
            raise ApiError(403, "MISSING_HEADER", f"Missing or wrong header {KEY_HEADER}")
        return parts[2], int(parts[3])
