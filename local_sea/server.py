"""The HTTP front: the SEA API and token exchange on one port, the link
storage on another, the control endpoint, the journal and the faults."""

import json
import re
import socket
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

from . import directives as directives_mod
from . import settings as settings_mod
from . import auth as auth_mod
from .auth import Tokens
from .database import Database, map_error
from .faults import Faults, Journal
from .statements import API_BASE, TERMINAL, Session, Statement
from .storage import Links
from .telemetry import read_telemetry_request
from .wire import ApiError, bad, read_create_session, read_execute_statement

JSON = [("Content-Type", "application/json")]


def _json(status, value, headers=JSON):
    """An answer with this JSON value, or with these bytes when they are already JSON text."""
    text = value if isinstance(value, bytes) else json.dumps(value, separators=(",", ":")).encode()
    return status, list(headers), text


class App:
    """One local service: its state, its two listening servers and its database."""

    def __init__(self, *, host="127.0.0.1", port=0, storage_port=0, token="local-sea-token",
                 warehouse_id="local-warehouse", tls=False, tls_dir=None, wrong_host_cert=False,
                 require_client_cert=False, settings=None, verbose=False):
        self.start_settings = settings_mod.merged(settings_mod.DEFAULTS, settings or {})
        self.settings = dict(self.start_settings)
        self.token = token
        self.warehouse_id = warehouse_id
        self.verbose = verbose
        self.ca = None
        context = None
        if tls:
            from .tls import TestCA
            self.ca = TestCA(tls_dir)
            context = self.ca.server_context(wrong_host_cert, require_client_cert)
        self.api = _Server((host, port), self, "api", context)
        self.storage = _Server((host, storage_port), self, "storage", context)
        scheme = "https" if tls else "http"
        self.base_url = f"{scheme}://{host}:{self.api.server_address[1]}"
        self.storage_url = f"{scheme}://{host}:{self.storage.server_address[1]}"
        self.tokens = Tokens(token, lambda: self.settings, self.base_url)
        self.links = Links(self.storage_url, lambda: self.settings)
        self.faults = Faults()
        self.journal = Journal()
        self.lock = threading.Lock()
        self.db = Database()
        self.sessions = {}
        self.statements = {}
        self.succeeded_answer = None  # the latest answer reporting a statement SUCCEEDED, as sent
        self.strays_written = 0       # stray writes of faults done

    # ------------------------------------------------------------ lifecycle

    def start(self):
        for server in (self.api, self.storage):
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                      name=f"local-sea-{server.kind}", daemon=True)
            thread.start()
        return self

    def stop(self):
        self.faults.release()
        for server in (self.api, self.storage):
            server.shutdown()
            server.server_close()
        self._end_all()
        self.db.close()
        if self.ca:
            self.ca.remove()

    def _end_all(self):
        with self.lock:
            statements, sessions = list(self.statements.values()), list(self.sessions.values())
            self.statements, self.sessions = {}, {}
        for statement in statements:
            statement.close()
        for session in sessions:
            session.close()

    def reset(self):
        """Back to the state at start: a fresh database, no sessions, statements,
        faults, scripts, issued tokens or journal entries, the start settings."""
        self._end_all()
        old, self.db = self.db, Database()
        old.close()
        self.faults.reset()
        self.journal.reset()
        self.tokens.reset()
        self.settings = dict(self.start_settings)
        self.succeeded_answer = None
        with self.lock:
            self.strays_written = 0

    def info(self):
        info = {"base_url": self.base_url, "storage_url": self.storage_url, "token": self.token,
                "warehouse_id": self.warehouse_id,
                "http_path": f"/sql/1.0/warehouses/{self.warehouse_id}"}
        if self.ca:
            info.update(ca_pem=self.ca.ca_pem, client_cert=self.ca.client_cert,
                        client_key=self.ca.client_key)
        return info

    # ------------------------------------------------------------- requests

    def dispatch(self, kind, method, path, query, headers, body):
        """(status, headers, body) of one request to the API or the storage."""
        try:
            if kind == "storage":
                return self._download(path, query, headers)
            identity = self._identity(method, path, query, headers, body)
            if identity is not None:
                return identity
            if path == "/telemetry-ext":
                if method != "POST":
                    raise ApiError(405, "METHOD_NOT_ALLOWED", f"{method} is not allowed here")
                self.tokens.check(headers)
                if not any(k.lower() == "content-type" and v == "application/json" for k, v in headers):
                    raise bad("Content-Type must be application/json")
                if self.settings["check_telemetry"]:
                    read_telemetry_request(body)
                return _json(200, {})
            if path.startswith(API_BASE + "/"):
                self.tokens.check(headers)
                return self._api(method, path[len(API_BASE):], query, body)
            raise ApiError(404, "ENDPOINT_NOT_FOUND", f"No API found for '{method} {path}'")
        except ApiError as exc:
            return _json(exc.status, exc.body())
        except Exception as exc:
            if self.verbose:
                traceback.print_exc()
            return _json(500, {"error_code": "INTERNAL_ERROR", "message": f"local server fault: {exc!r}"})

    def _identity(self, method, path, query, headers, body):
        """The answer of an authorization or identity endpoint, or None for other paths."""
        def only(allowed):
            if method != allowed:
                raise ApiError(405, "METHOD_NOT_ALLOWED", f"{method} is not allowed here")

        if path == auth_mod.DISCOVERY_PATH:
            only("GET")
            return _json(200, self.tokens.discovery())
        if path == auth_mod.AUTHORIZE_PATH:
            only("GET")
            return self.tokens.browser.authorize(query)
        if path == auth_mod.TOKEN_PATH:
            only("POST")
            return _json(200, self.tokens.token(body, headers))
        if path == auth_mod.TENANT_PROBE_PATH:
            only("GET")
            status, probe_headers = self.tokens.probe()
            return status, probe_headers, b""
        match = auth_mod.AZURE_V2_TOKEN.fullmatch(path)
        if match:
            only("POST")
            return _json(200, self.tokens.azure_token(match.group(1), body, headers))
        match = auth_mod.AZURE_V1_TOKEN.fullmatch(path)
        if match:
            only("POST")
            return _json(200, self.tokens.azure_resource_token(match.group(1), body, headers))
        return None

    def _api(self, method, path, query, body):
        matches = [(m, re.fullmatch(p, path), h) for m, p, h in _ROUTES]
        matches = [(m, match, h) for m, match, h in matches if match]
        for route_method, match, handler in matches:
            if route_method == method:
                return handler(self, *match.groups(), query=query, body=body)
        if matches:
            raise ApiError(405, "METHOD_NOT_ALLOWED", f"{method} is not allowed on {API_BASE}{path}")
        raise ApiError(404, "ENDPOINT_NOT_FOUND", f"No API found for '{method} {API_BASE}{path}'")

    def _check_warehouse(self, warehouse_id):
        if warehouse_id != self.warehouse_id:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", f"Warehouse {warehouse_id} does not exist.")

    def _statement(self, statement_id):
        with self.lock:
            statement = self.statements.get(statement_id)
        if statement is None:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", f"Statement {statement_id} not found.")
        return statement

    def create_session(self, query, body):
        _query(query)
        request = read_create_session(body)
        self._check_warehouse(request["warehouse_id"])
        try:
            session = Session(self.db, request["warehouse_id"], request)
        except Exception as exc:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", map_error(exc).message) from None
        with self.lock:
            self.sessions[session.id] = session
        return _json(200, {"session_id": session.id,
                           "session_version": {"version_id": session.version}})

    def delete_session(self, session_id, query, body):
        params = _query(query, "warehouse_id")
        self._check_warehouse(params["warehouse_id"])
        with self.lock:
            session = self.sessions.pop(session_id, None)
            owned = [s for s in self.statements.values() if s.session is session]
        if session is None:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", f"Session {session_id} not found.")
        for statement in owned:
            statement.cancel()
        session.close()
        return _json(200, {})

    def execute(self, query, body):
        _query(query)
        request = read_execute_statement(body)
        self._check_warehouse(request["warehouse_id"])
        session = None
        if "session_id" in request:
            with self.lock:
                session = self.sessions.get(request["session_id"])
            if session is None:
                raise ApiError(404, "RESOURCE_DOES_NOT_EXIST",
                               f"Session {request['session_id']} not found.")
        sql = request["statement"]
        try:
            directives = self.faults.script_for(sql)
            directives.update(directives_mod.from_sql(sql))
        except directives_mod.DirectiveError as exc:
            raise bad(str(exc)) from None
        settings = settings_mod.merged(
            self.settings, {k: v for k, v in directives.items() if k in settings_mod.DEFAULTS})
        statement = Statement(self.db, session, request, directives, settings)
        with self.lock:
            self.statements[statement.id] = statement
        wait = request.get("wait_timeout")
        wait = settings["default_wait_s"] if wait is None else float(wait[:-1])
        if wait == 0:
            answer = statement.answer(self.links)
            statement.start()
            return _json(200, answer)
        statement.start()
        if statement.wait_terminal(wait) not in TERMINAL and request.get("on_wait_timeout") == "CANCEL":
            statement.cancel()
        return _json(200, statement.answer(self.links))

    def get_statement(self, statement_id, query, body):
        _query(query)
        return _json(200, self._statement(statement_id).answer(self.links))

    def close_statement(self, statement_id, query, body):
        _query(query)
        self._statement(statement_id).close()
        return _json(200, {})

    def cancel_statement(self, statement_id, query, body):
        _query(query)
        statement = self._statement(statement_id)
        if not statement.directives.get("ignore_cancel"):
            statement.cancel()
        return _json(200, {})

    def get_chunk(self, statement_id, index, query, body):
        params = _query(query, optional=("row_offset",))
        statement = self._statement(statement_id)
        with statement.cond:
            state, result = statement.state, statement.result
        if state == "CLOSED" or (state == "SUCCEEDED" and result is None):
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", f"Statement {statement_id} is closed.")
        if state != "SUCCEEDED":
            raise ApiError(400, "BAD_REQUEST", f"Statement {statement_id} is {state}, not SUCCEEDED.")
        index = int(index)
        if index >= len(result.chunks):
            raise bad(f"chunk_index {index} is out of range: the result has {len(result.chunks)} chunks")
        if "row_offset" in params:
            offset = params["row_offset"]
            if not offset.isdigit() or int(offset) != result.chunks[index].row_offset:
                raise bad(f"row_offset {offset} does not start chunk {index} "
                          f"(it starts at row {result.chunks[index].row_offset})")
        if not result.external:
            return _json(200, statement.inline_chunk(index, result))
        with statement.cond:
            missing = statement.missing_links_left > 0
            statement.missing_links_left -= missing
        if missing:
            page = {"external_links": []}
            if index + 1 < len(result.chunks):
                page["next_chunk_index"] = index + 1
            return _json(200, page)
        return _json(200, statement.links_page(self.links, index, False, result))

    def _download(self, path, query, headers):
        statement_id, index = self.links.check(path, query, headers)
        with self.lock:
            statement = self.statements.get(statement_id)
        result = statement.result if statement else None
        if result is None or index >= len(result.chunks):
            raise ApiError(404, "NOT_FOUND", "No such object")
        return 200, [("Content-Type", "application/octet-stream")], result.chunks[index].data

    # -------------------------------------------------------------- control

    def control(self, method, path, body):
        """The test-control endpoint: needs no token and is not journaled."""
        try:
            payload = json.loads(body) if body.strip() else {}
            name = path[len("/_control/"):]
            if (method, name) == ("POST", "reset"):
                self.reset()
                return _json(200, {})
            if (method, name) == ("GET", "info"):
                return _json(200, self.info())
            if name == "journal" and method in ("GET", "DELETE"):
                if method == "DELETE":
                    self.journal.reset()
                return _json(200, {"entries": self.journal.to_json()})
            if name == "faults" and method in ("GET", "POST", "DELETE"):
                if method == "POST":
                    for spec in payload["faults"] if "faults" in payload else [payload]:
                        self.faults.add(spec)
                elif method == "DELETE":
                    self.faults.reset()
                return _json(200, {"faults": self.faults.pending()})
            if (method, name) == ("GET", "strays"):
                with self.lock:
                    return _json(200, {"written": self.strays_written})
            if (method, name) == ("POST", "release"):
                self.faults.release()
                return _json(200, {})
            if (method, name) == ("POST", "statements"):
                self.faults.add_script(payload)
                return _json(200, {})
            if (method, name) == ("GET", "statements"):
                with self.lock:
                    statements = list(self.statements.values())
                return _json(200, {"statements": {s.id: s.status()["state"] for s in statements}})
            if (method, name) == ("POST", "clients"):
                self.tokens.register_client(payload)
                return _json(200, {})
            if (method, name) == ("POST", "browser_login"):
                self.tokens.browser.add_directive(payload)
                return _json(200, {})
            if (method, name) == ("POST", "refresh_tokens"):
                self.tokens.browser.end_refresh_tokens(payload.get("end"))
                return _json(200, {})
            if (method, name) == ("POST", "refresh_grants"):
                self.tokens.browser.refuse_refresh_grants(payload)
                return _json(200, {})
            if (method, name) == ("POST", "token_echo"):
                self.tokens.echo_token_requests(payload)
                return _json(200, {})
            if (method, name) == ("POST", "tenant_probe"):
                self.tokens.set_tenant_probe(payload)
                return _json(200, {})
            if name == "settings" and method in ("GET", "POST"):
                if method == "POST":
                    self.settings = settings_mod.merged(self.settings, payload)
                return _json(200, self.settings)
            return _json(404, {"error": f"no control endpoint {method} {path}"})
        except (ValueError, TypeError) as exc:
            return _json(400, {"error": str(exc)})


def _query(query, *required, optional=()):
    """The query parameters of a request that takes exactly these."""
    params = parse_qs(query, keep_blank_values=True)
    for name, values in params.items():
        if name not in required and name not in optional:
            raise bad(f"unexpected query parameter `{name}`")
        if len(values) != 1:
            raise bad(f"query parameter `{name}` given {len(values)} times")
    for name in required:
        if name not in params:
            raise bad(f"missing query parameter `{name}`")
    return {name: values[0] for name, values in params.items()}


_ROUTES = [
    ("POST", r"/sessions", App.create_session),
    ("DELETE", r"/sessions/([^/]+)", App.delete_session),
    ("POST", r"/statements", App.execute),
    ("GET", r"/statements/([^/]+)", App.get_statement),
    ("DELETE", r"/statements/([^/]+)", App.close_statement),
    ("POST", r"/statements/([^/]+)/cancel", App.cancel_statement),
    ("GET", r"/statements/([^/]+)/result/chunks/(\d+)", App.get_chunk),
]


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, app, kind, ssl_context):
        self.app = app
        self.kind = kind
        self.ssl_context = ssl_context
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so that a
        # client that fails it never holds up the accepting thread.
        if self.ssl_context is not None:
            request.settimeout(10)
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            request.settimeout(None)
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.ssl_context is not None:
                request.close()

    def handle_error(self, request, client_address):
        if self.app.verbose:
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "local-sea"
    sys_version = ""
    # A small answer leaves in one write, its headers and body buffered together
    # (the request's end flushes them), and nothing holds a segment back for
    # the client's delayed ACK (about 40 ms on loopback).
    wbufsize = 256 * 1024
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        if self.server.app.verbose:
            sys.stderr.write(f"[{self.server.kind}] {format % args}\n")

    def do_GET(self):
        self._serve()

    do_POST = do_DELETE = do_PUT = do_PATCH = do_GET

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return b"".join(parts)
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        app, kind = self.server.app, self.server.kind
        path, _, query = self.path.partition("?")
        try:
            body = self._read_body()
        except ValueError:
            self.close_connection = True
            self._send(*_json(400, {"error_code": "MALFORMED_REQUEST", "message": "bad body framing"}))
            return
        if kind == "api" and path.startswith("/_control/"):
            self._send(*app.control(self.command, path, body))
            return
        entry = app.journal.record(kind, self.command, path, query, self.headers.items(), body)
        fault = app.faults.take(kind, self.command, path)
        if fault and fault.delay:
            time.sleep(fault.delay)
        if fault and fault.hold:
            app.faults.hold()
        if fault and fault.drop:
            self._drop()
            entry.answered = time.time()
        else:
            if fault and fault.status is not None:
                status, headers, payload = self._fault_answer(fault, self._echo() if fault.echo else None)
            else:
                status, headers, payload = app.dispatch(kind, self.command, path, query,
                                                        self.headers.items(), body)
            entry.status = status
            # Noted before the answer goes out: a request sent in reply to it is received later.
            entry.answered = time.time()
            if fault and fault.drop_after:
                self._drop()
            elif fault and fault.truncate:
                self._send(status, headers, payload, cut=len(payload) // 2)
            elif fault and fault.cut_head is not None:
                self._send(status, headers, payload, cut_head=int(fault.cut_head))
            elif fault and fault.malformed_json:
                self._send(status, headers, payload[:max(1, len(payload) // 2)])
            else:
                stray = None
                if fault and fault.strays():
                    stray = (app.succeeded_answer or b"") if fault.stray_copy else fault.stray.encode()
                head = self._send(status, headers, payload, stray=None if stray is None else (stray, fault))
                if kind == "api" and status == 200 and b'"state":"SUCCEEDED"' in payload:
                    app.succeeded_answer = head + payload

    def _echo(self):
        """The request line and every header, as a refusal that quotes them."""
        return "; ".join([self.requestline, *(f"{name}: {value}" for name, value in self.headers.items())])

    @staticmethod
    def _fault_answer(fault, echo=None):
        headers = list(JSON)
        retry_after = fault.retry_after_value()
        if retry_after is not None:
            headers.append(("Retry-After", retry_after))
        if fault.location is not None:
            headers.append(("Location", fault.location))
        if fault.body is not None:
            return fault.status, headers, fault.body.encode()
        message = f"Scripted HTTP {fault.status}" + (f" for {echo}" if echo is not None else "")
        return _json(fault.status, {"error_code": "TEMPORARILY_UNAVAILABLE" if fault.status >= 500
                                    else "SCRIPTED_FAULT", "message": message}, headers)

    def _send(self, status, headers, payload, cut=None, stray=None, cut_head=None):
        """Sends one answer; gives its head as sent. `stray`, (bytes, fault),
        follows the answer on the connection as the fault says; `cut_head`
        sends only that many bytes of the head (never its final blank line)
        and closes."""
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self._headers_buffer.append(b"\r\n")
        head = b"".join(self._headers_buffer)
        self._headers_buffer = []
        if cut_head is not None:
            self.wfile.write(head[:min(cut_head, len(head) - 2)])
            self.wfile.flush()
            self._drop()
        elif stray is not None:
            self._send_with_stray(head + payload, *stray)
        elif cut is None:
            self.wfile.write(head)
            self.wfile.write(payload)
        else:
            self.wfile.write(head)
            self.wfile.write(payload[:cut])
            self.wfile.flush()
            self._drop()
        return head

    def _send_with_stray(self, message, stray, fault):
        """The answer, then `stray_after` seconds later the stray bytes (with
        `stray_tail`, the answer's last byte waits with them, so that the
        client sees the stray bytes no later than the end of the answer)."""
        held = 1 if fault.stray_tail else 0
        self.wfile.write(message[:len(message) - held])
        self.wfile.flush()
        time.sleep(float(fault.stray_after))
        self.wfile.write(message[len(message) - held:] + stray)
        self.wfile.flush()
        app = self.server.app
        with app.lock:
            app.strays_written += 1
        if fault.stray_close:
            self._drop()

    def _drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
