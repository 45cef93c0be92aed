"""Server settings: the knobs that tests turn (sizes, thresholds, timings).

Every setting can be changed at run time through the control endpoint, and
any setting can also be given as a directive of a single statement.
"""

DEFAULTS = {
    # A result whose Arrow IPC bytes (before compression) fit in this many
    # bytes is answered inline as one chunk, whatever the disposition.
    "inline_limit_bytes": 1024 * 1024,
    # Rows per result chunk once a result is too large for one inline chunk.
    "chunk_rows": 20_000,
    # Rows per record batch inside one chunk's IPC stream.
    "batch_rows": 8_192,
    # External links handed out per statement answer or chunk request.
    "links_per_page": 3,
    # Lifetime of a presigned link, in seconds.
    "link_ttl_s": 900.0,
    # Number of LZ4 frames each compressed chunk is cut into (an empty frame
    # is added when this is more than 1).
    "lz4_frames": 3,
    # 0: each chunk's Arrow IPC stream ends where its last batch ends, without
    # the end-of-stream marker, as the format allows a writer that closes it.
    "ipc_end_marker": 1,
    # How long a POST without "wait_timeout" is held while the statement runs.
    "default_wait_s": 10.0,
    # Least time every statement spends PENDING, then RUNNING.
    "pending_s": 0.0,
    "running_s": 0.0,
    # Lifetime of the tokens issued by the token-exchange endpoint.
    "token_ttl_s": 3600.0,
    # 1: each refresh token of the browser login works once; a refresh-token
    # grant revokes the one it used and answers a new one.
    "rotate_refresh_tokens": 0,
    # 0: telemetry batches are taken unread, to be checked later from the
    # journal (telemetry.read_telemetry_request). The check costs the service
    # milliseconds of processor time per batch, which a timed run would
    # otherwise charge to the client.
    "check_telemetry": 1,
}

_TYPES = {name: type(value) for name, value in DEFAULTS.items()}


def coerce(name, value):
    """Return value converted to the type of setting `name`; ValueError if it cannot be."""
    if name not in _TYPES:
        raise ValueError(f"unknown setting {name!r}")
    kind = _TYPES[name]
    if isinstance(value, bool):
        raise ValueError(f"setting {name!r} takes a number")
    try:
        converted = kind(value)
    except (TypeError, ValueError):
        raise ValueError(f"setting {name!r} takes a number, got {value!r}") from None
    if kind is int and isinstance(value, float) and value != converted:
        raise ValueError(f"setting {name!r} takes a whole number, got {value!r}")
    if converted < 0:
        raise ValueError(f"setting {name!r} cannot be negative")
    if name in ("chunk_rows", "batch_rows", "links_per_page", "lz4_frames") and converted < 1:
        raise ValueError(f"setting {name!r} must be at least 1")
    return converted


def merged(base, changes):
    """A copy of `base` with `changes` applied and checked."""
    result = dict(base)
    for name, value in changes.items():
        result[name] = coerce(name, value)
    return result
