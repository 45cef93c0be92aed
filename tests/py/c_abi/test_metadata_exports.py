"""The C metadata calls against the local service's catalog: result shapes
and rows read through the result-stream exports, NULL and blank arguments,
the order of argument checks, and the SQL the service received."""
import threading
import time
from ctypes import POINTER, byref, c_char_p, c_int32, c_void_p

import pyarrow as pa
import pytest

from kernel_c import last_error
from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_result_exports import next_batch, schema_of
from test_session_exports import error_of, lib, session, sql_posts  # noqa: F401

_S, _H, _O = c_char_p, c_void_p, POINTER(c_void_p)
ARGUMENTS = {  # export: number of text arguments between session and out
    "list_catalogs": 0, "list_schemas": 2, "list_tables": 4, "list_columns": 4, "primary_keys": 3,
    "foreign_keys": 6, "functions": 3, "procedures": 3, "procedure_columns": 4, "list_table_types": 0,
}


@pytest.fixture
def md(lib):
    for name, count in ARGUMENTS.items():
        fn = getattr(lib, "kernel_metadata_" + name)
        fn.restype, fn.argtypes = c_int32, [_H] + [_S] * count + [_O]
    return lib


def text(value):
    return value.encode() if isinstance(value, str) else value


def call(md, session, name, *args):
    """(status, stream handle or None)."""
    out = c_void_p()
    status = getattr(md, "kernel_metadata_" + name)(session, *[text(a) for a in args], byref(out))
    return status, (out if status == 0 else None)


def read(md, stream):
    """The whole result as a pyarrow table; releases the stream."""
    schema = schema_of(md, stream)
    batches = []
    while (batch := next_batch(md, stream)) is not None:
        assert not isinstance(batch, int), last_error(md)
        batches.append(batch)
    assert md.kernel_result_stream_close(stream) == 0
    return pa.Table.from_batches(batches, schema=pa.schema(schema))


def run(md, session, name, *args):
    status, stream = call(md, session, name, *args)
    assert status == 0, last_error(md)
    return read(md, stream)


@pytest.mark.parametrize("name, args, fields, count", [
    ("list_catalogs", (), ["TABLE_CAT"], 5),
    ("list_schemas", ("market", None), ["TABLE_SCHEM", "TABLE_CATALOG"], 2),
    ("list_tables", ("mark%", None, None, None), ["TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE"], 3),
    ("list_columns", ("market", "retail", "orders", None), ["TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME"], 4),
    ("primary_keys", ("market", "retail", "customers"), ["TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME"], 1),
    ("foreign_keys", (None, None, None, "market", "retail", "orders"), ["PKTABLE_CAT", "PKTABLE_SCHEM"], 1),
    ("functions", (None, "retail", None), ["FUNCTION_CAT", "FUNCTION_SCHEM", "FUNCTION_NAME"], 2),
    ("procedures", ("market", None, "re%"), ["PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME"], 1),
    ("procedure_columns", (None, None, None, None), ["PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME"], 6),
    ("list_table_types", (), ["TABLE_TYPE"], 4),
])
def test_every_call_answers_a_stream(md, session, name, args, fields, count):
    table = run(md, session, name, *args)
    assert table.schema.names[:len(fields)] == fields
    assert table.num_rows == count


@pytest.mark.parametrize("name, args, column, expected", [
    ("list_tables", ("o'brien_%cät", None, "t.b%", None), "TABLE_NAME", []),
    ("list_tables", ("o'brien_%cät", None, "t_b%", None), "TABLE_NAME", ["t'b\\l", "tXbXl"]),
    ("list_schemas", ("o'brien_%cät", "s*"), "TABLE_SCHEM", []),
    ("list_columns", ("o'brien_%cät", None, None, "it.s"), "COLUMN_NAME", []),
])
def test_patterns_match_by_their_own_rules(md, session, name, args, column, expected):
    """'*' and '.' are wildcards of the SHOW syntax, not of the caller's pattern."""
    assert sorted(run(md, session, name, *args).column(column).to_pylist()) == expected


@pytest.mark.parametrize("name, args, column, sent", [
    ("list_tables", ("memory", None, "trail\\", None), "TABLE_NAME", "SHOW TABLES IN CATALOG `memory` LIKE 'trail\\\\'"),
    ("list_schemas", ("memory", "trail\\"), "TABLE_SCHEM", "SHOW SCHEMAS IN `memory` LIKE 'trail\\\\'"),
    ("list_columns", ("memory", None, "trail\\", None), "TABLE_NAME",
     "SHOW COLUMNS IN CATALOG `memory` TABLE LIKE 'trail\\\\'"),
])
def test_a_trailing_backslash_is_literal(md, sea, session, name, args, column, sent):
    """The SQL sent and the filter over the answer both read it as a backslash."""
    for each in ("trail\\", "trail"):
        assert sea.execute(f'CREATE TABLE memory.main."{each}" (x INTEGER)').status == 200
        assert sea.execute(f'CREATE SCHEMA memory."{each}"').status == 200
    sea.clear_journal()
    assert run(md, session, name, *args).column(column).to_pylist() == ["trail\\"]
    assert sql_posts(sea) == [sent]


def test_procedure_columns_kinds_and_types(md, session):
    table = run(md, session, "procedure_columns", "market", "retail", "restock", None)
    assert table.schema.field("COLUMN_TYPE").type == pa.int16()
    assert not table.schema.field("ORDINAL_POSITION").nullable
    got = [(r["COLUMN_NAME"], r["COLUMN_TYPE"], r["DATA_TYPE"], r["TYPE_NAME"], r["RADIX"], r["ORDINAL_POSITION"])
           for r in table.to_pylist()]
    assert got == [("item", 1, 12, "STRING", None, 1), ("quantity", 2, 4, "INT", None, 2),
                   ("price", 1, 3, "DECIMAL(10,2)", 10, 3), ("ok", 4, 16, "BOOLEAN", None, 4),
                   ("result", 5, 8, "DOUBLE", 2, 5)]
    assert {r["NULLABLE"] for r in table.to_pylist()} == {2}
    assert table.column("REMARKS").to_pylist()[0] == "what to refill"


def test_null_and_blank_texts_are_absent(md, sea, session):
    sea.clear_journal()
    run(md, session, "list_schemas", "   ", None)
    run(md, session, "list_schemas", None, "")
    run(md, session, "list_columns", "", " ", "\t", None)
    assert run(md, session, "list_tables", "market", None, None, " VIEW , ,").column("TABLE_NAME").to_pylist() == [
        "big_orders"]
    assert run(md, session, "list_tables", "market", None, None, ", ,").num_rows == 3
    assert run(md, session, "list_tables", "market", None, None, " TABLE , ,VIEW").num_rows == 3
    assert sql_posts(sea) == ["SHOW SCHEMAS IN ALL CATALOGS", "SHOW SCHEMAS IN ALL CATALOGS",
                              "SHOW COLUMNS IN ALL CATALOGS"] + ["SHOW TABLES IN CATALOG `market`"] * 3


def test_foreign_keys_without_a_foreign_table_send_nothing(md, sea, session):
    sea.clear_journal()
    table = run(md, session, "foreign_keys", None, None, None, None, None, None)
    assert table.num_rows == 0
    assert table.schema.names[-1] == "DEFERRABILITY" and len(table.schema) == 14
    assert run(md, session, "list_table_types").num_rows == 4
    assert sql_posts(sea) == []


@pytest.mark.parametrize("name, args, status, message", [
    ("primary_keys", ("c", "s", None), 1, "table must not be null"),
    ("primary_keys", ("c", "s", ""), 1, "identifier must not be empty"),
    ("primary_keys", ("", "s", "t"), 1, "primary_keys requires a catalog identifier"),
    ("primary_keys", ("c", None, "t"), 1, "primary_keys requires a schema identifier"),
    ("foreign_keys", (None, None, None, None, "s", "t"), 1, "foreign_keys requires foreign_catalog"),
    ("foreign_keys", (None, None, None, "c", " ", "t"), 1, "foreign_keys requires foreign_schema"),
    ("functions", (b"\xff", b"\xfe", None), 1, "catalog is not valid UTF-8"),
    ("functions", ("c", b"\xfe", None), 1, "schema_pattern is not valid UTF-8"),
    ("list_tables", (None, None, None, b"\xc3"), 1, "table_types is not valid UTF-8"),
    ("list_schemas", ("a`b", None), 1, "identifier must not contain a backtick character"),
    ("list_columns", (None, None, None, "x" * 256), 1, "LIKE pattern exceeds 255-byte limit (256 bytes)"),
])
def test_argument_errors(md, sea, session, name, args, status, message):
    sea.clear_journal()
    got, stream = call(md, session, name, *args)
    assert (got, error_of(md)) == (status, (status, message))
    assert stream is None
    assert sql_posts(sea) == []


def test_null_session_and_out(md, session):
    out = c_void_p()
    assert md.kernel_metadata_list_catalogs(None, None) == 1
    assert error_of(md) == (1, "metadata: session must not be null")
    assert md.kernel_metadata_list_schemas(None, b"\xff", None, byref(out)) == 1
    assert error_of(md) == (1, "metadata: session must not be null")
    assert md.kernel_metadata_list_schemas(session, b"\xff", None, None) == 1
    assert error_of(md) == (1, "metadata: out must not be null")


def test_names_reach_the_service_quoted(md, sea, session):
    sea.clear_journal()
    table = run(md, session, "list_tables", "o'brien\\_\\%cät", "s.p*ce\\_\\%", "t'b\\\\l", None)
    assert table.column("TABLE_NAME").to_pylist() == ["t'b\\l"]
    assert run(md, session, "list_columns", None, None, "x' OR 1=1 --", None).num_rows == 0
    assert sql_posts(sea) == [
        "SHOW TABLES IN CATALOG `o'brien_%cät` SCHEMA LIKE 's.p*ce_%' LIKE 't''b\\\\l'",
        "SHOW COLUMNS IN ALL CATALOGS TABLE LIKE 'x'' OR 1=1 --'",
    ]


def test_closing_the_stream_closes_the_statement(md, sea, session):
    def deletes():
        return [e for e in sea.journal() if e.method == "DELETE" and "/statements/" in e.path]

    status, stream = call(md, session, "list_catalogs")
    assert status == 0
    assert deletes() == []
    assert md.kernel_result_stream_close(stream) == 0

    deadline = time.monotonic() + 10  # the close runs in the background
    while not deletes() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(deletes()) == 1


def test_calls_from_two_threads(md, session):
    results = [None, None]

    def work(i):
        results[i] = run(md, session, "list_columns", "market", None, "orders", None).num_rows

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [4, 4]
