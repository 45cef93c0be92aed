"""Executed-statement, result-stream and result-stream-canceller exports
against the local service; batches are imported into pyarrow."""
import ctypes
import threading
import time
from ctypes import byref, c_void_p

import pyarrow as pa
import pytest

from kernel_c import last_error
from local_sea.database import Database
from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_session_exports import ArrowArray, ArrowSchema, error_of, lib, new_statement, session  # noqa: F401

QUERY = "SELECT id, region, amount FROM sales WHERE id >= ? AND region = ? ORDER BY id"


def execute(lib, session, sql, *binds):
    stmt = new_statement(lib, session, sql)
    for ordinal, value in enumerate(binds, start=1):
        if isinstance(value, str):
            assert lib.kernel_statement_bind_string(stmt, ordinal, value.encode()) == 0
        else:
            assert lib.kernel_statement_bind_int64(stmt, ordinal, value) == 0
    executed = c_void_p()
    assert lib.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(lib)
    return stmt, executed


def take_stream(lib, executed):
    stream = c_void_p()
    assert lib.kernel_executed_statement_get_result_stream(executed, byref(stream)) == 0
    return stream


def schema_of(lib, stream):
    schema = ArrowSchema()
    assert lib.kernel_result_stream_get_schema(stream, byref(schema)) == 0, last_error(lib)
    return pa.Schema._import_from_c(ctypes.addressof(schema))


def next_batch(lib, stream):
    """A pyarrow batch, None at the end, or the failed status."""
    array, schema = ArrowArray(), ArrowSchema()
    status = lib.kernel_result_stream_next_batch(stream, byref(array), byref(schema))
    if status != 0:
        return status
    if not array.release:
        assert bytes(array) == bytes(len(bytes(array))) and bytes(schema) == bytes(len(bytes(schema)))
        return None
    return pa.RecordBatch._import_from_c(ctypes.addressof(array), ctypes.addressof(schema))


@pytest.fixture
def chunked(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=100)


def test_batches_equal_duckdb_rows(lib, sea, session, chunked):
    stmt, executed = execute(lib, session, QUERY, 10, "north")
    assert lib.kernel_executed_statement_num_modified_rows(executed) == -1 and last_error(lib) is None
    assert lib.kernel_executed_statement_query_id(executed)
    stream = take_stream(lib, executed)
    schema = schema_of(lib, stream)
    assert schema.names == ["id", "region", "amount"]
    batches = []
    while (batch := next_batch(lib, stream)) is not None:
        assert not isinstance(batch, int), last_error(lib)
        batches.append(batch)
    assert len(batches) > 1
    table = pa.Table.from_batches(batches)
    assert table.schema.names == schema.names
    expected = Database().cursor().execute(QUERY, [10, "north"]).fetchall()
    assert list(zip(*table.to_pydict().values())) == expected
    for _ in range(2):  # past the end: zeroed again and again
        assert next_batch(lib, stream) is None
    assert schema_of(lib, stream) == schema
    for call in (lambda: lib.kernel_result_stream_close(stream), lambda: lib.kernel_executed_statement_close(executed),
                 lambda: lib.kernel_statement_close(stmt)):
        assert call() == 0


def test_modified_rows_and_single_stream(lib, session):
    stmt, executed = execute(lib, session, "INSERT INTO sales (id) VALUES (5000), (5001)")
    assert lib.kernel_executed_statement_num_modified_rows(executed) == 2
    stream = take_stream(lib, executed)
    assert lib.kernel_result_stream_close(stream) == 0
    assert lib.kernel_executed_statement_get_result_stream(executed, byref(c_void_p())) == 1
    assert error_of(lib) == (1, "a result stream has already been taken from this executed statement; "
                                "only one is allowed")
    assert lib.kernel_executed_statement_close(executed) == 0
    assert lib.kernel_statement_close(stmt) == 0


def test_stream_of_closed_executed_handle(lib, session):
    stmt, executed = execute(lib, session, "SELECT 1 AS one")
    stream = take_stream(lib, executed)
    assert lib.kernel_executed_statement_close(executed) == 0
    assert next_batch(lib, stream) == 11
    assert error_of(lib) == (11, "result stream used after its executed statement was closed")
    assert lib.kernel_result_stream_get_schema(stream, byref(ArrowSchema())) == 11
    assert lib.kernel_result_stream_close(stream) == 0
    assert lib.kernel_statement_close(stmt) == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda l: l.kernel_executed_statement_get_result_stream(None, byref(c_void_p())),
         "get_result_stream: exec must not be null"),
        (lambda l: l.kernel_executed_statement_close(None), "kernel_executed_statement_close: exec must not be null"),
        (lambda l: l.kernel_result_stream_get_schema(None, None),
         "kernel_result_stream_get_schema: stream must not be null"),
        (lambda l: l.kernel_result_stream_next_batch(None, None, None),
         "kernel_result_stream_next_batch: stream must not be null"),
        (lambda l: l.kernel_result_stream_close(None), "kernel_result_stream_close: stream must not be null"),
        (lambda l: l.kernel_result_stream_canceller_new(None, None),
         "kernel_result_stream_canceller_new: stream must not be null"),
        (lambda l: l.kernel_result_stream_canceller_cancel(None),
         "kernel_result_stream_canceller_cancel: handle must not be null"),
        (lambda l: l.kernel_result_stream_canceller_free(None),
         "kernel_result_stream_canceller_free: handle must not be null"),
    ],
)
def test_null_arguments(lib, call, message):
    assert call(lib) == 1
    assert error_of(lib) == (1, message)
    assert lib.kernel_executed_statement_query_id(None) is None
    assert lib.kernel_executed_statement_num_modified_rows(None) == -1


def new_canceller(lib, stream):
    canceller = c_void_p()
    assert lib.kernel_result_stream_canceller_new(stream, byref(canceller)) == 0
    return canceller


def test_cancel_before_reading_and_free_without_cancel(lib, session):
    stmt, executed = execute(lib, session, "SELECT 1 AS one")
    stream = take_stream(lib, executed)
    assert lib.kernel_result_stream_canceller_free(new_canceller(lib, stream)) == 0
    canceller = new_canceller(lib, stream)
    assert lib.kernel_result_stream_canceller_cancel(canceller) == 0
    assert next_batch(lib, stream) == 8
    err = last_error(lib)
    assert (err["message"], err["retryable"]) == (b"result stream was cancelled", False)
    for release in (lambda: lib.kernel_result_stream_close(stream),
                    lambda: lib.kernel_result_stream_canceller_cancel(canceller),
                    lambda: lib.kernel_result_stream_canceller_free(canceller),
                    lambda: lib.kernel_executed_statement_close(executed), lambda: lib.kernel_statement_close(stmt)):
        assert release() == 0


def test_cancel_while_waiting_on_slow_chunk(lib, sea, session, chunked):
    for server, path in (("api", r"/result/chunks/1$"), ("storage", r"/results/[^/]+/1$")):
        sea.script_fault(server=server, method="GET", path=path, delay=60)
    stmt, executed = execute(lib, session, "SELECT id FROM sales ORDER BY id")
    stream = take_stream(lib, executed)
    canceller = new_canceller(lib, stream)
    assert isinstance(next_batch(lib, stream), pa.RecordBatch)
    timer = threading.Timer(0.3, lib.kernel_result_stream_canceller_cancel, args=(canceller,))
    timer.start()
    started = time.monotonic()
    assert next_batch(lib, stream) == 8
    assert time.monotonic() - started < 30  # the chunk would take 60 s
    assert error_of(lib) == (8, "result stream cancelled during next_batch")
    timer.join()
    assert next_batch(lib, stream) == 8
    assert error_of(lib) == (8, "result stream was cancelled")
    assert schema_of(lib, stream).names == ["id"]
    for release in (lambda: lib.kernel_result_stream_canceller_free(canceller),
                    lambda: lib.kernel_executed_statement_close(executed),
                    lambda: lib.kernel_result_stream_close(stream), lambda: lib.kernel_statement_close(stmt)):
        assert release() == 0
