"""Sessions and statements: their life on the service and their answers.

A statement is PENDING, then RUNNING, then terminal, driven by time: its SQL
runs on a worker thread, and the statement stays in each state at least as
long as the settings and its directives ask. The result is encoded once, when
the statement finishes: each chunk's bytes (Arrow IPC, LZ4 frames when asked)
are kept in memory and served as they are, inline or through links.
"""

import base64
import threading
import time
import uuid
from dataclasses import dataclass

import pyarrow as pa

from . import arrow_results, catalog, database

TERMINAL = ("SUCCEEDED", "FAILED", "CANCELED", "CLOSED")
API_BASE = "/api/2.0/sql"


def quoted(names):
    """A dotted name of quoted identifiers."""
    return ".".join('"' + name.replace('"', '""') + '"' for name in names)


@dataclass
class Chunk:
    index: int
    row_offset: int
    row_count: int
    data: bytes
    _attachment: str = None

    def attachment(self):
        if self._attachment is None:
            self._attachment = base64.b64encode(self.data).decode("ascii")
        return self._attachment


class EncodedResult:
    """A finished result: manifest facts and the bytes of every chunk."""

    def __init__(self, duck_table, settings, compressed, row_limit, links_allowed):
        service = arrow_results.to_service_table(duck_table)
        table = service.table
        self.truncated = row_limit is not None and table.num_rows > row_limit
        if self.truncated:
            table = table.slice(0, row_limit)
        self.columns = service.columns
        self.total_row_count = table.num_rows
        self.compression = "LZ4_FRAME" if compressed else "NONE"
        single = table.nbytes <= settings["inline_limit_bytes"]
        self.external = links_allowed and not single
        chunk_rows = table.num_rows if single else settings["chunk_rows"]
        self.chunks = []
        for offset in range(0, table.num_rows, max(chunk_rows, 1)):
            part = table.slice(offset, chunk_rows)
            data = arrow_results.ipc_stream(part, service.wire_schema, settings["batch_rows"],
                                           bool(settings["ipc_end_marker"]))
            if compressed:
                data = arrow_results.lz4_frames(data, settings["lz4_frames"])
            self.chunks.append(Chunk(len(self.chunks), offset, part.num_rows, data))

    def corrupt_chunk(self, index):
        if index < len(self.chunks):
            chunk = self.chunks[index]
            chunk.data = arrow_results.corrupt(chunk.data)

    def manifest(self):
        return {
            "format": "ARROW_STREAM",
            "schema": {"column_count": len(self.columns), "columns": self.columns},
            "total_chunk_count": len(self.chunks),
            "chunks": [{"chunk_index": c.index, "row_offset": c.row_offset,
                        "row_count": c.row_count, "byte_count": len(c.data)} for c in self.chunks],
            "total_row_count": self.total_row_count,
            "total_byte_count": sum(len(c.data) for c in self.chunks),
            "truncated": self.truncated,
            "result_compression": self.compression,
        }


class Session:
    def __init__(self, db, warehouse_id, request):
        self.id = str(uuid.uuid4())
        self.warehouse_id = warehouse_id
        self.cursor = db.cursor()
        self.lock = threading.Lock()
        self.version = 1
        self.autocommit = True
        self.in_transaction = False
        use = [request[k] for k in ("catalog", "schema") if k in request]
        if use:
            self.cursor.execute(f"USE {quoted(use)}")

    def bump_version(self):
        self.version += 1

    def close(self):
        with self.lock:
            try:
                self.cursor.close()
            except Exception:
                pass


class Statement:
    def __init__(self, db, session, request, directives, settings):
        self.id = str(uuid.uuid4())
        self.db = db
        self.session = session
        self.request = request
        self.sql = request["statement"]
        self.directives = directives
        self.settings = settings
        self.state = "PENDING"
        self.failure = None          # database.StatementError
        self.result = None           # EncodedResult
        self.session_version = session.version if session else None
        self.missing_links_left = directives.get("missing_links", 0)
        self.cond = threading.Condition()
        self._cursor = None
        self.worker = threading.Thread(target=self._run, name=f"statement-{self.id[:8]}", daemon=True)

    # ---------------------------------------------------------------- life

    def start(self):
        self.worker.start()

    def _wait_unless_ended(self, seconds):
        """Sleep up to `seconds` (None: for ever); False when the statement ended meanwhile."""
        deadline = None if seconds is None else time.monotonic() + seconds
        with self.cond:
            while self.state not in TERMINAL:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return True
                self.cond.wait(left)
            return False

    def _set_state(self, state, result=None, failure=None):
        with self.cond:
            if self.state in TERMINAL:
                return False
            self.state, self.result, self.failure = state, result, failure
            if self.session:
                self.session_version = self.session.version
            self.cond.notify_all()
            return True

    def _run(self):
        pending = self.directives.get("pending", self.settings["pending_s"])
        if not self._wait_unless_ended(pending) or not self._set_state("RUNNING"):
            return
        started = time.monotonic()
        result = failure = None
        try:
            if self.directives.get("fail"):
                raise database.StatementError(
                    "SCRIPTED_FAILURE", self.directives.get("sql_state", "42000"),
                    "The statement failed as scripted.",
                    error_code=self.directives.get("error_code", "BAD_REQUEST"))
            result = self._execute()
        except database.StatementError as exc:
            failure = exc
        except Exception as exc:  # DuckDB interrupted by a cancel, or a bug of ours
            failure = database.map_error(exc)
        if self.directives.get("stay_running"):
            self._wait_unless_ended(None)
            return
        running = self.directives.get("delay", self.settings["running_s"])
        if self._wait_unless_ended(max(0.0, started + running - time.monotonic())):
            ended = "CLOSED" if self.directives.get("end_closed") else "SUCCEEDED"
            self._set_state("FAILED" if failure else ended, result, failure)

    def _execute(self):
        if self.session is None:
            cursor = self.db.cursor()
            try:
                return self._execute_on(cursor)
            finally:
                cursor.close()
        with self.session.lock:
            return self._execute_on(self.session.cursor)

    def _execute_on(self, cursor):
        self._cursor = cursor
        try:
            txn = database.transaction_statement(self.sql)
            if catalog.is_catalog_statement(self.sql):
                table = self.db.catalog.answer(cursor, self.sql)
            elif txn:
                self._transaction(cursor, txn)
                table = None
            else:
                table = self._run_sql(cursor)
        finally:
            self._cursor = None
        if table is None:
            table = pa.table({})
        links = self.request["disposition"] == "INLINE_OR_EXTERNAL_LINKS"
        compressed = self.request.get("result_compression") == "LZ4_FRAME"
        result = EncodedResult(table, self.settings, compressed, self.request.get("row_limit"), links)
        if "corrupt_lz4" in self.directives:
            result.corrupt_chunk(self.directives["corrupt_lz4"])
        return result

    def _run_sql(self, cursor):
        sql, values = database.bind_parameters(self.sql, self.request.get("parameters"))
        scoped = [self.request[k] for k in ("catalog", "schema") if k in self.request]
        previous = None
        if scoped:
            previous = cursor.execute("SELECT current_database(), current_schema()").fetchone()
            self._use(cursor, scoped)
        try:
            kind, table = database.run(cursor, sql, values)
        finally:
            if previous:
                self._use(cursor, previous)
        if self.session and kind in database.SESSION_CHANGING:
            self.session.bump_version()
        return table

    @staticmethod
    def _use(cursor, names):
        try:
            cursor.execute(f"USE {quoted(names)}")
        except Exception as exc:
            raise database.map_error(exc) from None

    def _transaction(self, cursor, txn):
        session = self.session
        if session is None:
            return  # a statement outside a session has nothing to commit
        try:
            if txn in ("commit", "rollback", "autocommit_on") and session.in_transaction:
                cursor.execute("ROLLBACK" if txn == "rollback" else "COMMIT")
                session.in_transaction = False
            if txn == "autocommit_on":
                session.autocommit = True
            elif txn == "autocommit_off":
                session.autocommit = False
            if not session.autocommit and not session.in_transaction:
                cursor.execute("BEGIN TRANSACTION")
                session.in_transaction = True
        except Exception as exc:
            raise database.map_error(exc) from None
        session.bump_version()

    def cancel(self):
        if self._set_state("CANCELED"):
            self._interrupt()

    def _interrupt(self):
        cursor = self._cursor
        if cursor is not None:
            try:
                cursor.interrupt()
            except Exception:
                pass

    def close(self):
        # Straight to CLOSED, under one hold of the lock: a client waiting on
        # the statement never sees a CANCELED on the way.
        with self.cond:
            stopped = self.state not in TERMINAL
            if stopped and self.session:
                self.session_version = self.session.version
            self.state = "CLOSED"
            self.result = None
            self.cond.notify_all()
        if stopped:
            self._interrupt()

    def wait_terminal(self, seconds):
        """Hold until the statement is terminal or `seconds` passed."""
        with self.cond:
            self.cond.wait_for(lambda: self.state in TERMINAL, seconds)
            return self.state

    # -------------------------------------------------------------- answers

    def status(self):
        with self.cond:
            return self._status()

    def _status(self):
        status = {"state": self.state}
        if self.state == "FAILED":
            status["error"] = {"error_code": self.failure.error_code,
                               "message": self.directives.get("message", self.failure.message)}
            status["sql_state"] = self.failure.sql_state
            for name in ("display_message", "diagnostic_info", "error_details_json"):
                if name in self.directives:
                    status[name] = self.directives[name]
        if self.session_version is not None:
            status["session_version"] = {"version_id": self.session_version}
        return status

    def answer(self, links):
        """The statement response: status, and manifest and first chunk once succeeded."""
        with self.cond:
            status, result = self._status(), self.result
        answer = {"statement_id": self.id, "status": status}
        if status["state"] == "SUCCEEDED" or (status["state"] == "CLOSED" and result is not None):
            answer["manifest"] = result.manifest()
            if result.chunks:
                if result.external:
                    expired = self.directives.get("expired_links", False)
                    answer["result"] = self.links_page(links, 0, expired, result)
                else:
                    answer["result"] = self.inline_chunk(0, result)
        return answer

    def _internal_link(self, chunk):
        return (f"{API_BASE}/statements/{self.id}/result/chunks/{chunk.index}"
                f"?row_offset={chunk.row_offset}")

    def inline_chunk(self, index, result):
        chunks = result.chunks
        chunk = chunks[index]
        data = {"chunk_index": chunk.index, "row_offset": chunk.row_offset,
                "row_count": chunk.row_count, "byte_count": len(chunk.data)}
        if index + 1 < len(chunks):
            data["next_chunk_index"] = index + 1
            data["next_chunk_internal_link"] = self._internal_link(chunks[index + 1])
        data["attachment"] = chunk.attachment()
        return data

    def links_page(self, links, start, expired, result):
        chunks = result.chunks
        end = min(start + self.settings["links_per_page"], len(chunks))
        page = []
        for chunk in chunks[start:end]:
            link = links.link(self.id, chunk, expired)
            if chunk.index + 1 < len(chunks):
                link["next_chunk_index"] = chunk.index + 1
                link["next_chunk_internal_link"] = self._internal_link(chunks[chunk.index + 1])
            page.append(link)
        data = {"external_links": page}
        if end < len(chunks):
            data["next_chunk_index"] = end
        return data
