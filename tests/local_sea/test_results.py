"""SQL in, the right rows out: result shapes, types, dispositions and LZ4 frames."""

import base64
import datetime
from decimal import Decimal

import lz4.frame
import pyarrow as pa
import pytest

from local_sea.testing import day_time, decode_ipc
from sea_client import answer, chunk_bodies, chunk_request, fetch_table, rows, run

SALES = "SELECT id, region, amount FROM sales ORDER BY id"


def expected_sales(n=1000):
    regions = ["north", "south", "east", "west"]
    return [{"id": i, "region": regions[i % 4], "amount": Decimal(i * 37 % 10000) / 100}
            for i in range(n)]


@pytest.mark.parametrize("compression", ["NONE", "LZ4_FRAME"])
def test_small_result_is_one_inline_chunk(sea, compression):
    body = run(sea, SALES + " LIMIT 5", result_compression=compression)
    manifest, result = body["manifest"], body["result"]
    assert manifest["format"] == "ARROW_STREAM"
    assert manifest["result_compression"] == compression
    assert (manifest["total_chunk_count"], manifest["total_row_count"], manifest["truncated"]) == (1, 5, False)
    assert manifest["chunks"] == [{"chunk_index": 0, "row_offset": 0, "row_count": 5,
                                   "byte_count": len(base64.b64decode(result["attachment"]))}]
    assert manifest["total_byte_count"] == manifest["chunks"][0]["byte_count"]
    assert "next_chunk_index" not in result and "external_links" not in result
    assert fetch_table(sea, body).to_pylist() == expected_sales(5)


@pytest.mark.parametrize("compression", ["NONE", "LZ4_FRAME"])
def test_large_inline_result_comes_in_linked_chunks(sea, compression):
    sea.settings(inline_limit_bytes=0, chunk_rows=300)
    body = run(sea, SALES, result_compression=compression)
    manifest = body["manifest"]
    assert manifest["total_chunk_count"] == 4
    assert [(c["chunk_index"], c["row_offset"], c["row_count"]) for c in manifest["chunks"]] == [
        (0, 0, 300), (1, 300, 300), (2, 600, 300), (3, 900, 100)]
    first = body["result"]
    assert (first["next_chunk_index"], first["next_chunk_internal_link"]) == (
        1, f"/api/2.0/sql/statements/{body['statement_id']}/result/chunks/1?row_offset=300")
    bodies = chunk_bodies(sea, body)
    assert [len(b) for b in bodies] == [c["byte_count"] for c in manifest["chunks"]]
    last = chunk_request(sea, body["statement_id"], 3, 900)
    assert (last["chunk_index"], last["row_offset"], last["row_count"]) == (3, 900, 100)
    assert "next_chunk_index" not in last
    assert fetch_table(sea, body).to_pylist() == expected_sales()


@pytest.mark.parametrize("links_per_page", [1, 3])
def test_large_result_with_links_allowed_comes_as_external_links(sea, links_per_page):
    sea.settings(inline_limit_bytes=0, chunk_rows=150, links_per_page=links_per_page)
    body = run(sea, SALES, disposition="INLINE_OR_EXTERNAL_LINKS", result_compression="LZ4_FRAME")
    result, manifest = body["result"], body["manifest"]
    assert "attachment" not in result
    assert len(result["external_links"]) == links_per_page
    assert result["next_chunk_index"] == links_per_page
    link = result["external_links"][0]
    assert link["external_link"].startswith(sea.storage_url + "/")
    assert (link["chunk_index"], link["row_offset"], link["row_count"], link["next_chunk_index"]) == (0, 0, 150, 1)
    assert link["byte_count"] == manifest["chunks"][0]["byte_count"]
    assert datetime.datetime.fromisoformat(link["expiration"].replace("Z", "+00:00")) > \
        datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=10)
    assert set(link["http_headers"]) == {"x-local-storage-key"}
    assert fetch_table(sea, body).to_pylist() == expected_sales()
    pages = [e for e in sea.journal("api") if "/result/chunks/" in e.path]
    assert len(pages) == -(-7 // links_per_page) - 1


def test_small_result_stays_inline_even_when_links_are_allowed(sea):
    body = run(sea, SALES + " LIMIT 3", disposition="INLINE_OR_EXTERNAL_LINKS")
    assert "attachment" in body["result"]


def lz4_frame_contents(data):
    contents = []
    while data:
        decompressor = lz4.frame.LZ4FrameDecompressor()
        contents.append(decompressor.decompress(data))
        data = decompressor.unused_data
    return contents


def ipc_message_ends(stream):
    reader = pa.ipc.MessageReader.open_stream(stream)
    ends, position = [], 0
    while True:
        try:
            message = reader.read_next_message()
        except StopIteration:
            return ends
        position += message.serialize().size
        ends.append(position)


@pytest.mark.parametrize("frames", [1, 2, 4])
def test_lz4_result_is_several_frames_cut_inside_ipc_messages(sea, frames):
    sea.settings(lz4_frames=frames)
    plain = base64.b64decode(run(sea, SALES)["result"]["attachment"])
    framed = base64.b64decode(run(sea, SALES, result_compression="LZ4_FRAME")["result"]["attachment"])
    contents = lz4_frame_contents(framed)
    assert b"".join(contents) == plain
    if frames == 1:
        assert len(contents) == 1
        return
    assert len(contents) == frames + 1 and contents[1] == b""
    message_ends = ipc_message_ends(plain)
    assert message_ends[-1] == len(plain) - 8  # all but the end-of-stream marker
    cuts, position = set(), 0
    for content in contents[:-1]:
        position += len(content)
        cuts.add(position)
    assert not cuts & set(message_ends + [0])


@pytest.mark.parametrize("compression", ["NONE", "LZ4_FRAME"])
def test_streams_may_end_without_the_end_of_stream_marker(sea, compression):
    with_marker = base64.b64decode(run(sea, SALES, result_compression="NONE")["result"]["attachment"])
    sea.settings(ipc_end_marker=0)
    body = run(sea, SALES, result_compression=compression)
    data = base64.b64decode(body["result"]["attachment"])
    if compression == "LZ4_FRAME":
        data = b"".join(lz4_frame_contents(data))
    assert data + b"\xff\xff\xff\xff\x00\x00\x00\x00" == with_marker
    assert fetch_table(sea, body).to_pylist() == expected_sales()


def test_settings_given_as_directives_hold_for_that_statement_only(sea):
    body = run(sea, SALES + " /* sea: inline_limit_bytes=0 chunk_rows=250 batch_rows=100 */")
    assert body["manifest"]["total_chunk_count"] == 4
    first = pa.ipc.open_stream(base64.b64decode(body["result"]["attachment"]))
    assert [batch.num_rows for batch in first] == [100, 100, 50]
    assert run(sea, SALES)["manifest"]["total_chunk_count"] == 1


# Every column of the seeded all_types table: manifest type, Arrow type in the
# stream and the value of row 1 (intervals as decode_ipc shows them).
ALL_TYPES = [
    ("id", "INT", "INT", "int32", 1),
    ("tiny_col", "TINYINT", "TINYINT", "int8", -8),
    ("small_col", "SMALLINT", "SMALLINT", "int16", -16),
    ("int_col", "INT", "INT", "int32", -32),
    ("big_col", "BIGINT", "BIGINT", "int64", -64),
    ("bool_col", "BOOLEAN", "BOOLEAN", "bool", True),
    ("dec_col", "DECIMAL", "DECIMAL(10,2)", "decimal128(10, 2)", Decimal("12.34")),
    ("wide_dec_col", "DECIMAL", "DECIMAL(38,6)", "decimal128(38, 6)", Decimal("123456789.123456")),
    ("float_col", "FLOAT", "FLOAT", "float", 1.5),
    ("double_col", "DOUBLE", "DOUBLE", "double", 2.25),
    ("str_col", "STRING", "STRING", "string", "alpha"),
    ("bin_col", "BINARY", "BINARY", "binary", b"\x00\xff"),
    ("date_col", "DATE", "DATE", "date32[day]", datetime.date(2024, 1, 2)),
    ("ts_col", "TIMESTAMP", "TIMESTAMP", "timestamp[us, tz=Etc/UTC]",
     datetime.datetime(2024, 1, 2, 3, 4, 5, 123456, tzinfo=datetime.timezone.utc)),
    ("ts_ntz_col", "TIMESTAMP_NTZ", "TIMESTAMP_NTZ", "timestamp[us]",
     datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)),
    ("ym_col", "INTERVAL", "INTERVAL YEAR TO MONTH", "month_interval", 14),
    ("dt_col", "INTERVAL", "INTERVAL DAY TO SECOND", "day_time_interval", (1, 1500)),
    ("arr_col", "ARRAY", "ARRAY<INT>", "list<item: int32>", [1, 2, 3]),
    ("map_col", "MAP", "MAP<STRING, INT>", "map<string, int32>", [("a", 1), ("b", 2)]),
    ("struct_col", "STRUCT", "STRUCT<a: INT, b: STRING>", "struct<a: int32, b: string>", {"a": 1, "b": "x"}),
]


@pytest.fixture
def all_types(sea):
    body = run(sea, "SELECT * FROM all_types ORDER BY id", result_compression="LZ4_FRAME")
    wire, table = decode_ipc(base64.b64decode(body["result"]["attachment"]), lz4=True)
    return body["manifest"], wire, table.to_pylist()


@pytest.mark.parametrize("position, name, type_name, type_text, arrow_type, value",
                         [(i, *row) for i, row in enumerate(ALL_TYPES)], ids=[r[0] for r in ALL_TYPES])
def test_column_types_values_and_nulls(all_types, position, name, type_name, type_text, arrow_type, value):
    manifest, wire, rows_ = all_types
    column = manifest["schema"]["columns"][position]
    assert (column["name"], column["type_name"], column["type_text"], column["position"]) == (
        name, type_name, type_text, position)
    assert str(wire.field(position).type) == arrow_type
    got = rows_[0][name]
    assert (day_time(got) if type_text == "INTERVAL DAY TO SECOND" else got) == value
    assert rows_[2][name] is None or name == "id"


def test_manifest_qualifiers_only_where_they_belong(all_types):
    manifest = all_types[0]
    assert manifest["schema"]["column_count"] == len(ALL_TYPES)
    columns = {c["name"]: c for c in manifest["schema"]["columns"]}
    assert (columns["dec_col"]["type_precision"], columns["dec_col"]["type_scale"]) == (10, 2)
    assert columns["ym_col"]["type_interval_type"] == "YEAR TO MONTH"
    assert columns["dt_col"]["type_interval_type"] == "DAY TO SECOND"
    extras = {"type_precision", "type_scale", "type_interval_type"}
    assert not extras & set(columns["big_col"]) and not extras & set(columns["arr_col"])


@pytest.mark.parametrize("expression, type_text, arrow_type, value", [
    ("200::UTINYINT", "SMALLINT", "int16", 200),
    ("70000::UINTEGER", "BIGINT", "int64", 70000),
    ("18446744073709551615::UBIGINT", "DECIMAL(20,0)", "decimal128(20, 0)", Decimal(18446744073709551615)),
    ("3::HUGEINT", "DECIMAL(38,0)", "decimal128(38, 0)", Decimal(3)),
    ("TIME '01:02:03'", "STRING", "string", "01:02:03.000000"),
    ("[1, 2]::INTEGER[2]", "ARRAY<INT>", "list<item: int32>", [1, 2]),
    ("[[1, 2], [3]]", "ARRAY<ARRAY<INT>>", "list<item: list<item: int32>>", [[1, 2], [3]]),
    ("MAP {1: 'x'}", "MAP<INT, STRING>", "map<int32, string>", [(1, "x")]),
    ("{'k': [INTERVAL 2 MONTH]}", "STRUCT<k: ARRAY<INTERVAL YEAR TO MONTH>>",
     "struct<k: list<item: month_interval>>", {"k": [2]}),
])
def test_duckdb_types_map_to_service_types(sea, expression, type_text, arrow_type, value):
    body = run(sea, f"SELECT {expression} AS v")
    assert body["manifest"]["schema"]["columns"][0]["type_text"] == type_text
    wire, table = decode_ipc(base64.b64decode(body["result"]["attachment"]))
    assert str(wire.field(0).type) == arrow_type
    assert table.to_pylist() == [{"v": value}]


def test_interval_column_with_days_is_day_time_and_counts_a_month_as_30_days(sea):
    body = run(sea, "SELECT * FROM (VALUES (INTERVAL 1 MONTH), (INTERVAL '1 day 00:00:00.25')) t(v)")
    assert body["manifest"]["schema"]["columns"][0]["type_text"] == "INTERVAL DAY TO SECOND"
    table = fetch_table(sea, body)
    assert [day_time(r["v"]) for r in table.to_pylist()] == [(30, 0), (1, 250)]


def test_empty_result_has_schema_and_no_chunks(sea):
    body = run(sea, "SELECT id, region FROM sales WHERE id < 0")
    manifest = body["manifest"]
    assert (manifest["total_chunk_count"], manifest["total_row_count"], manifest["chunks"]) == (0, 0, [])
    assert [c["name"] for c in manifest["schema"]["columns"]] == ["id", "region"]
    assert "result" not in body


def test_row_limit_truncates(sea):
    body = run(sea, SALES, row_limit=7)
    assert (body["manifest"]["total_row_count"], body["manifest"]["truncated"]) == (7, True)
    assert fetch_table(sea, body).num_rows == 7
    assert run(sea, SALES + " LIMIT 3", row_limit=7)["manifest"]["truncated"] is False


@pytest.mark.parametrize("sql, columns, count", [
    ("INSERT INTO sales SELECT id + 1000, region, amount, sold_at FROM sales WHERE id < 4",
     ["num_affected_rows", "num_inserted_rows"], 4),
    ("UPDATE sales SET amount = 0 WHERE id < 10", ["num_affected_rows"], 10),
    ("DELETE FROM sales WHERE id >= 990", ["num_affected_rows"], 10),
])
def test_data_changes_answer_counts(sea, sql, columns, count):
    body = run(sea, sql)
    assert [(c["name"], c["type_name"]) for c in body["manifest"]["schema"]["columns"]] == [
        (c, "BIGINT") for c in columns]
    assert fetch_table(sea, body).to_pylist() == [dict.fromkeys(columns, count)]


def test_ddl_answers_no_columns_and_takes_effect(sea):
    body = run(sea, "CREATE TABLE t (a INTEGER)")
    assert body["status"]["state"] == "SUCCEEDED"
    assert body["manifest"]["schema"] == {"column_count": 0, "columns": []}
    run(sea, "INSERT INTO t VALUES (41), (1)")
    assert rows(sea, "SELECT sum(a) AS s FROM t") == [{"s": 42}]


def test_reset_restores_the_seeded_database(sea):
    run(sea, "DELETE FROM sales")
    sea.reset()
    assert rows(sea, "SELECT count(*) AS n FROM sales") == [{"n": 1000}]


# ------------------------------------------------------------------ parameters

def param(type_, value, **key):
    return dict(key, type=type_, value=value)


@pytest.mark.parametrize("type_, value, arrow_type, expected", [
    ("INT", "5", "int32", 5),
    ("BIGINT", "-9223372036854775808", "int64", -9223372036854775808),
    ("SMALLINT", "200", "int16", 200),
    ("TINYINT", "-1", "int8", -1),
    ("BOOLEAN", "true", "bool", True),
    ("DOUBLE", "-inf", "double", float("-inf")),
    ("FLOAT", "0.1", "float", pytest.approx(0.1)),
    ("DECIMAL(5,4)", "1.2345", "decimal128(5, 4)", Decimal("1.2345")),
    ("STRING", "it's", "string", "it's"),
    ("STRING", None, "string", None),
    ("DATE", "2024-01-02", "date32[day]", datetime.date(2024, 1, 2)),
    ("TIMESTAMP", "2024-01-02 03:04:05.120", "timestamp[us, tz=Etc/UTC]",
     datetime.datetime(2024, 1, 2, 3, 4, 5, 120000, tzinfo=datetime.timezone.utc)),
    ("TIMESTAMP_LTZ", "2024-01-02T03:04:05.120Z", "timestamp[us, tz=Etc/UTC]",
     datetime.datetime(2024, 1, 2, 3, 4, 5, 120000, tzinfo=datetime.timezone.utc)),
    ("TIMESTAMP_NTZ", "2024-01-02 03:04:05", "timestamp[us]", datetime.datetime(2024, 1, 2, 3, 4, 5)),
])
def test_parameters_are_bound_with_their_type(sea, type_, value, arrow_type, expected):
    body = run(sea, "SELECT ? AS v", parameters=[param(type_, value, ordinal=1)])
    wire, table = decode_ipc(base64.b64decode(body["result"]["attachment"]))
    assert str(wire.field(0).type) == arrow_type
    assert table.to_pylist() == [{"v": expected}]


def test_positional_and_named_markers(sea):
    got = rows(sea, "SELECT ? - ? AS d, '?' AS q", parameters=[
        param("INT", "10", ordinal=1), param("INT", "3", ordinal=2)])
    assert got == [{"d": 7, "q": "?"}]
    got = rows(sea, "SELECT :a * :a + :b AS v, ':a' AS q, 2::INT AS c", parameters=[
        param("INT", "4", name="a"), param("INT", "1", name="b")])
    assert got == [{"v": 17, "q": ":a", "c": 2}]
    unordered = rows(sea, "SELECT ? AS x, ? AS y", parameters=[param("STRING", "b"), param("STRING", "a")])
    assert unordered == [{"x": "b", "y": "a"}]


@pytest.mark.parametrize("sql, parameters", [
    ("SELECT ? AS a, ? AS b", [param("INT", "1", ordinal=1)]),
    ("SELECT :a + :b", [param("INT", "1", name="a")]),
])
def test_unbound_marker_fails_the_statement(sea, sql, parameters):
    status = run(sea, sql, parameters=parameters)["status"]
    assert status["state"] == "FAILED" and status["sql_state"] == "42P02"
    assert status["error"]["message"].startswith("[UNBOUND_SQL_PARAMETER]")


# -------------------------------------------------------------------- sessions

def open_session(sea, **fields):
    body = answer(sea.request("POST", "/api/2.0/sql/sessions", json_body=dict(
        warehouse_id=sea.warehouse_id, execution_mode="FAST", **fields)))
    return body["session_id"]


def test_session_keeps_its_state_and_reports_its_version(sea):
    session = open_session(sea)
    first = run(sea, "CREATE TEMP TABLE scratch AS SELECT 1 AS a", session_id=session)
    version = first["status"]["session_version"]["version_id"]
    run(sea, "SET VARIABLE answer = 42", session_id=session)
    later = run(sea, "SELECT getvariable('answer') AS v, (SELECT a FROM scratch) AS a", session_id=session)
    assert later["status"]["session_version"]["version_id"] > version
    assert fetch_table(sea, later).to_pylist() == [{"v": 42, "a": 1}]
    other = run(sea, "SELECT * FROM scratch")
    assert other["status"]["state"] == "FAILED" and "session_version" not in other["status"]


def test_session_and_statement_catalog_and_schema(sea):
    run(sea, "CREATE SCHEMA side")
    run(sea, "CREATE TABLE side.things AS SELECT 'side' AS w")
    session = open_session(sea, catalog="memory", schema="side")
    assert rows(sea, "SELECT w FROM things", session_id=session) == [{"w": "side"}]
    assert rows(sea, "SELECT count(*) AS n FROM sales", session_id=session, schema="main") == [{"n": 1000}]
    assert rows(sea, "SELECT w FROM things", session_id=session) == [{"w": "side"}]


@pytest.mark.parametrize("end, kept", [("COMMIT", 1), ("ROLLBACK", 0)])
def test_transaction_statements(sea, end, kept):
    session = open_session(sea)
    for sql in ["SET AUTOCOMMIT = FALSE", "INSERT INTO sales VALUES (5000, 'x', 1, NULL)", end,
                "SET AUTOCOMMIT = TRUE"]:
        assert run(sea, sql, session_id=session)["status"]["state"] == "SUCCEEDED", sql
    assert rows(sea, "SELECT count(*) AS n FROM sales WHERE id = 5000") == [{"n": kept}]


@pytest.mark.parametrize("sql", ["COMMIT", "ROLLBACK", "SET AUTOCOMMIT = TRUE", "set autocommit=false;"])
def test_transaction_statements_succeed_outside_transactions(sea, sql):
    body = run(sea, sql, session_id=open_session(sea))
    assert body["status"]["state"] == "SUCCEEDED"
    assert body["manifest"]["schema"]["column_count"] == 0
