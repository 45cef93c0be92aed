"""Per-statement directives: scripted behaviour of one statement.

A directive rides in a SQL comment that starts with "sea:", so that tests
driving the server through a client they do not control can still script it:

    SELECT 1 /* sea: delay=0.5 fail sql_state=42000 message="no luck" */
    SELECT 1 -- sea: stay_running

Items are separated by white space; each is a name or name=value, and a value
may be double-quoted. The control endpoint takes the same names as JSON.
"""

import re
import shlex

from . import settings as settings_mod

# name -> (kind, value when given without "=")
DIRECTIVES = {
    "pending": ("seconds", None),        # time spent PENDING
    "delay": ("seconds", None),          # time spent RUNNING after the SQL ran
    "stay_running": ("flag", True),      # RUNNING until canceled or closed
    "ignore_cancel": ("flag", True),     # a cancel request is accepted but changes nothing
    "fail": ("flag", True),              # FAILED instead of running the SQL
    "error_code": ("text", None),        # of the failure ("fail" implied)
    "sql_state": ("text", None),
    "message": ("text", None),
    "display_message": ("text", None),   # extended fields of the failed status
    "diagnostic_info": ("text", None),
    "error_details_json": ("text", None),
    "corrupt_lz4": ("count", 0),         # chunk whose bytes are corrupted
    "expired_links": ("flag", True),     # links in statement answers are already expired
    "missing_links": ("count", 1),       # chunk-link requests answered without links
    "end_closed": ("flag", True),        # ends CLOSED (result already released) instead of SUCCEEDED
}

# Directives that describe a failure and so imply "fail".
FAILURE_FIELDS = ("error_code", "sql_state", "message", "display_message", "diagnostic_info", "error_details_json")

_COMMENT = re.compile(r"/\*\s*sea:(.*?)\*/|--\s*sea:([^\n]*)", re.S)


class DirectiveError(ValueError):
    pass


def _value(name, kind, raw):
    if kind == "seconds":
        try:
            value = float(raw)
        except (TypeError, ValueError):
            raise DirectiveError(f"directive {name} takes seconds, got {raw!r}") from None
        if value < 0:
            raise DirectiveError(f"directive {name} cannot be negative")
        return value
    if kind == "count":
        if isinstance(raw, bool) or not str(raw).isdigit():
            raise DirectiveError(f"directive {name} takes a whole number, got {raw!r}")
        return int(raw)
    if kind == "flag":
        if isinstance(raw, bool):
            return raw
        if str(raw).lower() in ("true", "1", "yes"):
            return True
        if str(raw).lower() in ("false", "0", "no"):
            return False
        raise DirectiveError(f"directive {name} takes true or false, got {raw!r}")
    return str(raw)


def check(items):
    """Validated directives from a mapping of name to raw value (None: given bare)."""
    result = {}
    for name, raw in items.items():
        if name in DIRECTIVES:
            kind, bare = DIRECTIVES[name]
            if raw is None:
                if bare is None:
                    raise DirectiveError(f"directive {name} needs a value")
                raw = bare
            result[name] = _value(name, kind, raw)
        elif name in settings_mod.DEFAULTS:
            try:
                result[name] = settings_mod.coerce(name, raw)
            except ValueError as exc:
                raise DirectiveError(str(exc)) from None
        else:
            raise DirectiveError(f"unknown directive {name!r}")
    if any(k in result for k in FAILURE_FIELDS):
        result.setdefault("fail", True)
    return result


def from_sql(sql):
    """The directives written in the comments of a SQL text."""
    items = {}
    for match in _COMMENT.finditer(sql):
        text = match.group(1) if match.group(1) is not None else match.group(2)
        try:
            words = shlex.split(text)
        except ValueError as exc:
            raise DirectiveError(f"bad directive comment: {exc}") from None
        for word in words:
            name, eq, value = word.partition("=")
            items[name] = value if eq else None
    return check(items)
