"""Strict reading of the JSON request bodies, and the error answers.

A request that breaks its record (a key it does not list, a repeated key, a
wrong JSON type, a null, an empty list, a value outside its enumeration) is
refused with 400 and an error body, so that a client bug shows up at once.
"""

import json
import re

from .database import parameter_type


class ApiError(Exception):
    """An HTTP error answer: status and the error body {"error_code", "message"}."""

    def __init__(self, status, error_code, message, body=None):
        super().__init__(message)
        self.status = status
        self.error_code = error_code
        self.message = message
        self._body = body

    def body(self):
        return self._body or {"error_code": self.error_code, "message": self.message}


def bad(message):
    return ApiError(400, "INVALID_PARAMETER_VALUE", message)


def _no_duplicates(pairs):
    result = {}
    for key, value in pairs:
        if key in result:
            raise bad(f"duplicate field `{key}`")
        result[key] = value
    return result


def parse_json(body):
    try:
        value = json.loads(body.decode("utf-8"), object_pairs_hook=_no_duplicates)
    except ApiError:
        raise
    except (UnicodeDecodeError, ValueError) as exc:
        raise ApiError(400, "MALFORMED_REQUEST", f"Malformed JSON request body: {exc}") from None
    if not isinstance(value, dict):
        raise ApiError(400, "MALFORMED_REQUEST", "The request body must be a JSON object")
    return value


def _record(obj, name, fields, where=""):
    """Check obj against fields {key: (check, required)}; returns obj."""
    if not isinstance(obj, dict):
        raise bad(f"{where or name} must be an object")
    for key in obj:
        if key not in fields:
            raise bad(f"unknown field `{key}` in {name}")
    for key, (check, required) in fields.items():
        if key not in obj:
            if required:
                raise bad(f"missing field `{key}` in {name}")
            continue
        problem = check(obj[key])
        if problem:
            raise bad(f"invalid value for `{key}` in {name}: {problem}")
    return obj


def _text(value):
    return None if isinstance(value, str) else f"expected a string, got {json.dumps(value)}"


def _integer(value):
    if isinstance(value, bool) or not isinstance(value, int):
        return f"expected an integer, got {json.dumps(value)}"
    if not -2**63 <= value < 2**63:
        return "out of range"
    return None


def _one_of(*choices):
    def check(value):
        if value not in choices:
            return f"{json.dumps(value)} is not one of {', '.join(choices)}"
        return None
    return check


def _non_negative(value):
    return _integer(value) or (None if value >= 0 else "must not be negative")


_WAIT = re.compile(r"(\d+)s")


def _wait_timeout(value):
    problem = _text(value)
    if problem:
        return problem
    match = _WAIT.fullmatch(value)
    if not match or not (match.group(1) == "0" or 5 <= int(match.group(1)) <= 50):
        return f"{value!r} must be \"0s\" or between \"5s\" and \"50s\""
    return None


def _session_version(value):
    try:
        _record(value, "SessionVersion", {"version_id": (_integer, True)})
    except ApiError as exc:
        return exc.message
    return None


def _string_map(value):
    if not isinstance(value, dict):
        return "expected an object"
    if not value:
        return "an empty object is never sent"
    for key, item in value.items():
        if not isinstance(item, str):
            return f"value of {key!r} must be a string"
    return None


def _list_of(check_item):
    def check(value):
        if not isinstance(value, list):
            return "expected an array"
        if not value:
            return "an empty array is never sent"
        for i, item in enumerate(value):
            try:
                check_item(item, i)
            except ApiError as exc:
                return exc.message
        return None
    return check


def _parameter(item, i):
    _record(item, "StatementParameter", {
        "name": (_text, False),
        "ordinal": (lambda v: _integer(v) or (None if v >= 1 else "counts from 1"), False),
        "type": (_text, True),
        "value": (lambda v: None if v is None or isinstance(v, str) else "expected a string or null", True),
    }, f"parameters[{i}]")
    if parameter_type(item["type"]) is None:
        raise bad(f"parameters[{i}]: unsupported parameter type {item['type']!r}")


def _query_tag(item, i):
    _record(item, "QueryTag", {"key": (_text, True), "value": (_text, False)}, f"query_tags[{i}]")


def read_create_session(body):
    return _record(parse_json(body), "CreateSessionRequest", {
        "warehouse_id": (_text, True),
        "catalog": (_text, False),
        "schema": (_text, False),
        "session_confs": (_string_map, False),
        "execution_mode": (_one_of("FAST"), False),
    })


def read_execute_statement(body):
    request = _record(parse_json(body), "ExecuteStatementRequest", {
        "warehouse_id": (_text, True),
        "statement": (_text, True),
        "session_id": (_text, False),
        "session_version": (_session_version, False),
        "catalog": (_text, False),
        "schema": (_text, False),
        "disposition": (_one_of("INLINE", "INLINE_OR_EXTERNAL_LINKS"), True),
        "format": (_one_of("ARROW_STREAM"), True),
        "wait_timeout": (_wait_timeout, False),
        "on_wait_timeout": (_one_of("CONTINUE", "CANCEL"), False),
        "row_limit": (_non_negative, False),
        "result_compression": (_one_of("LZ4_FRAME", "NONE"), False),
        "parameters": (_list_of(_parameter), False),
        "query_tags": (_list_of(_query_tag), False),
    })
    named = ["name" in p for p in request.get("parameters", [])]
    if any(named) and not all(named):
        raise bad("parameters must be either all named or all positional")
    return request
