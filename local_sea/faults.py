"""Scripted misbehaviour and the request journal.

A fault matches requests by server, method and path (a regular expression
searched in the path) and acts on the next `times` of them: an HTTP status
(with Retry-After in seconds or as an HTTP date), a delay, a hold until the
test releases it, a dropped connection, an answer cut inside its head or its body, malformed JSON, and stray bytes on the
connection after a complete answer. Statement scripts attach
directives to the next statements whose SQL contains a given text.
"""

import base64
import re
import threading
import time
from dataclasses import dataclass, field
from email.utils import formatdate

from . import directives as directives_mod

ACTIONS = ("status", "drop", "drop_after", "truncate", "cut_head", "malformed_json")


@dataclass
class Fault:
    server: str = None            # "api", "storage" or None for both
    method: str = None
    path: str = None              # regular expression searched in the path
    times: int = 1
    delay: float = 0.0            # seconds to wait before acting
    hold: bool = False            # then wait until the held requests are released
    status: int = None            # answer with this status instead of serving
    retry_after: str = None       # Retry-After sent as given (with "status")
    retry_after_date: float = None  # Retry-After as an HTTP date this many seconds ahead
    body: str = None              # body of the "status" answer (default: an error document)
    location: str = None          # Location header of the "status" answer
    echo: bool = False            # the "status" answer's error document quotes the request line and headers
    drop: bool = False            # close the connection without answering
    drop_after: bool = False      # serve the request, then close without answering
    truncate: bool = False        # announce the full body, send half of it, close
    cut_head: int = None          # send this many bytes of the answer's head (status line and headers), close
    malformed_json: bool = False  # serve a JSON body cut short (complete HTTP message)
    stray: str = None             # bytes written on the connection after the answer
    stray_copy: bool = False      # ... a copy of the latest answer that reported a statement SUCCEEDED
    stray_after: float = 0.05     # seconds from the answer to the stray bytes
    stray_tail: bool = False      # the answer's last byte waits too and goes out with the stray bytes
    stray_close: bool = False     # close the connection after the stray bytes

    @classmethod
    def from_dict(cls, spec):
        unknown = set(spec) - set(cls.__dataclass_fields__)
        if unknown:
            raise ValueError(f"unknown fault keys: {', '.join(sorted(unknown))}")
        fault = cls(**spec)
        if fault.server not in (None, "api", "storage"):
            raise ValueError("server must be \"api\" or \"storage\"")
        if sum(1 for a in ACTIONS if getattr(fault, a) not in (None, False)) > 1:
            raise ValueError(f"a fault takes at most one of {', '.join(ACTIONS)}")
        if fault.echo and (fault.status is None or fault.body is not None):
            raise ValueError("echo needs a status and no body")
        if fault.status is not None and not 100 <= int(fault.status) <= 599:
            raise ValueError("status must be an HTTP status")
        if fault.location is not None and fault.status is None:
            raise ValueError("location goes with a status")
        if int(fault.times) < 1:
            raise ValueError("times must be at least 1")
        if fault.path is not None:
            re.compile(fault.path)
        if fault.stray is not None and fault.stray_copy:
            raise ValueError("a fault takes at most one of stray, stray_copy")
        if fault.cut_head is not None and int(fault.cut_head) < 0:
            raise ValueError("cut_head must not be negative")
        if fault.strays() and (fault.drop or fault.drop_after or fault.truncate or fault.cut_head is not None):
            raise ValueError("stray bytes need an answer on a connection kept open")
        if not fault.strays() and (fault.stray_tail or fault.stray_close):
            raise ValueError("stray_tail and stray_close go with stray or stray_copy")
        if float(fault.stray_after) < 0:
            raise ValueError("stray_after must not be negative")
        return fault

    def strays(self):
        return self.stray is not None or self.stray_copy

    def matches(self, server, method, path):
        return ((self.server is None or self.server == server)
                and (self.method is None or self.method.upper() == method)
                and (self.path is None or re.search(self.path, path) is not None))

    def retry_after_value(self):
        if self.retry_after_date is not None:
            return formatdate(time.time() + self.retry_after_date, usegmt=True)
        return None if self.retry_after is None else str(self.retry_after)


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.faults = []           # [Fault, uses left]
        self.scripts = []          # [sql text or None, uses left, directives]
        self.gate = threading.Event()  # set when the requests held so far are released

    def reset(self):
        with self.lock:
            self.faults.clear()
            self.scripts.clear()
        self.release()  # nothing stays held across a reset

    def hold(self):
        """Waits until `release` is called (for a fault with `hold`)."""
        with self.lock:
            gate = self.gate
        gate.wait()

    def release(self):
        """Lets every request held so far go on; later ones are held anew."""
        with self.lock:
            gate, self.gate = self.gate, threading.Event()
        gate.set()

    def add(self, spec):
        fault = Fault.from_dict(spec)
        with self.lock:
            self.faults.append([fault, int(fault.times)])

    def take(self, server, method, path):
        """The first fault matching a request, one use of it spent; None when none."""
        with self.lock:
            entry = _spend(self.faults, lambda e: e[0].matches(server, method, path))
        return entry[0] if entry else None

    def pending(self):
        with self.lock:
            return [dict(vars(f), times=left) for f, left in self.faults]

    def add_script(self, spec):
        unknown = set(spec) - {"sql_contains", "times", "directives"}
        if unknown:
            raise ValueError(f"unknown script keys: {', '.join(sorted(unknown))}")
        checked = directives_mod.check(spec.get("directives", {}))
        times = int(spec.get("times", 1))
        if times < 1:
            raise ValueError("times must be at least 1")
        with self.lock:
            self.scripts.append([spec.get("sql_contains"), times, checked])

    def script_for(self, sql):
        """Directives scripted for a statement with this SQL (one use spent)."""
        with self.lock:
            entry = _spend(self.scripts, lambda e: e[0] is None or e[0] in sql)
        return dict(entry[2]) if entry else {}


def _spend(entries, matches):
    """The first of `entries` ([item, uses left, ...]) that matches, one use of
    it spent (removed with its last use); None when none matches."""
    for entry in entries:
        if matches(entry):
            entry[1] -= 1
            if entry[1] == 0:
                entries.remove(entry)
            return entry
    return None


@dataclass
class JournalEntry:
    seq: int
    server: str
    method: str
    path: str
    query: str
    headers: list
    body: bytes
    received: float
    answered: float = None
    status: int = None

    def to_json(self):
        try:
            body, body_base64 = self.body.decode("utf-8"), None
        except UnicodeDecodeError:
            body, body_base64 = None, base64.b64encode(self.body).decode("ascii")
        return {"seq": self.seq, "server": self.server, "method": self.method, "path": self.path,
                "query": self.query, "headers": [list(h) for h in self.headers], "body": body,
                "body_base64": body_base64, "received": self.received,
                "answered": self.answered, "status": self.status}


@dataclass
class Journal:
    entries: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def record(self, server, method, path, query, headers, body):
        with self.lock:
            entry = JournalEntry(len(self.entries), server, method, path, query,
                                 list(headers), body, time.time())
            self.entries.append(entry)
            return entry

    def reset(self):
        with self.lock:
            self.entries = []

    def to_json(self):
        with self.lock:
            return [e.to_json() for e in self.entries]
