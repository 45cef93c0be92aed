"""Session.metadata() and the Metadata class against the local service's
catalog: fixed result shapes, rows, the SQL sent (read from the journal),
short cuts that send nothing, the catalog fan-out, and argument errors."""
import pyarrow as pa
import pytest

S, I8, I16, I32, B = pa.string(), pa.int8(), pa.int16(), pa.int32(), pa.bool_()


def fields(*spec):
    """A schema from (name, type) pairs; a name ending in '!' is not nullable."""
    return pa.schema([pa.field(name.rstrip("!"), type_, nullable=not name.endswith("!")) for name, type_ in spec])


CATALOGS = fields(("TABLE_CAT", S))
SCHEMAS = fields(("TABLE_SCHEM!", S), ("TABLE_CATALOG", S))
TABLES = fields(("TABLE_CAT", S), ("TABLE_SCHEM", S), ("TABLE_NAME!", S), ("TABLE_TYPE!", S), ("REMARKS", S),
                ("TYPE_CAT", S), ("TYPE_SCHEM", S), ("TYPE_NAME", S), ("SELF_REFERENCING_COL_NAME", S),
                ("REF_GENERATION", S))
COLUMNS = fields(("TABLE_CAT", S), ("TABLE_SCHEM", S), ("TABLE_NAME!", S), ("COLUMN_NAME!", S), ("DATA_TYPE!", I32),
                 ("TYPE_NAME!", S), ("COLUMN_SIZE", I32), ("BUFFER_LENGTH", I8), ("DECIMAL_DIGITS", I32),
                 ("NUM_PREC_RADIX", I32), ("NULLABLE!", I32), ("REMARKS", S), ("COLUMN_DEF", S),
                 ("SQL_DATA_TYPE", I32), ("SQL_DATETIME_SUB", I32), ("CHAR_OCTET_LENGTH", I32),
                 ("ORDINAL_POSITION", I32), ("IS_NULLABLE!", S), ("SCOPE_CATALOG", S), ("SCOPE_SCHEMA", S),
                 ("SCOPE_TABLE", S), ("SOURCE_DATA_TYPE", I16), ("IS_AUTO_INCREMENT!", S))
PRIMARY_KEYS = fields(("TABLE_CAT", S), ("TABLE_SCHEM", S), ("TABLE_NAME!", S), ("COLUMN_NAME!", S),
                      ("KEY_SEQ", I32), ("PK_NAME", S))
FOREIGN_KEYS = fields(("PKTABLE_CAT", S), ("PKTABLE_SCHEM", S), ("PKTABLE_NAME!", S), ("PKCOLUMN_NAME!", S),
                      ("FKTABLE_CAT", S), ("FKTABLE_SCHEM", S), ("FKTABLE_NAME!", S), ("FKCOLUMN_NAME!", S),
                      ("KEY_SEQ", I32), ("UPDATE_RULE", I16), ("DELETE_RULE", I16), ("FK_NAME", S), ("PK_NAME", S),
                      ("DEFERRABILITY", I16))
FUNCTIONS = fields(("FUNCTION_CAT", S), ("FUNCTION_SCHEM", S), ("FUNCTION_NAME!", S), ("REMARKS", S),
                   ("FUNCTION_TYPE", I16), ("SPECIFIC_NAME", S))
PROCEDURES = fields(("PROCEDURE_CAT", S), ("PROCEDURE_SCHEM", S), ("PROCEDURE_NAME!", S), ("RESERVED1", S),
                    ("RESERVED2", S), ("RESERVED3", S), ("REMARKS", S), ("PROCEDURE_TYPE", I16),
                    ("SPECIFIC_NAME", S))
TYPE_INFO = fields(("TYPE_NAME", S), ("DATA_TYPE", I32), ("PRECISION", I32), ("LITERAL_PREFIX", S),
                   ("LITERAL_SUFFIX", S), ("CREATE_PARAMS", S), ("NULLABLE", I16), ("CASE_SENSITIVE", B),
                   ("SEARCHABLE", I16), ("UNSIGNED_ATTRIBUTE", B), ("FIXED_PREC_SCALE", B), ("AUTO_INCREMENT", B),
                   ("LOCAL_TYPE_NAME", S), ("MINIMUM_SCALE", I16), ("MAXIMUM_SCALE", I16), ("SQL_DATA_TYPE", I32),
                   ("SQL_DATETIME_SUB", I32), ("NUM_PREC_RADIX", I32))
TABLE_TYPES = fields(("TABLE_TYPE!", S))


@pytest.fixture
def metadata(open_session):
    return open_session().metadata()


def statements(sea):
    """The SQL texts the service received, in order."""
    return [e.json()["statement"] for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]


def table_of(stream):
    table = stream.fetch_all_arrow()
    assert table.schema == stream.arrow_schema()
    return table


def rows(stream, *names):
    table = table_of(stream)
    return [tuple(row[name] for name in names) for row in table.to_pylist()]


@pytest.mark.parametrize("call, schema, sql, count", [
    (lambda m: m.list_catalogs(), CATALOGS, "SHOW CATALOGS", 5),
    (lambda m: m.list_schemas(catalog="market"), SCHEMAS, "SHOW SCHEMAS IN `market`", 2),
    (lambda m: m.list_tables(catalog="market"), TABLES, "SHOW TABLES IN CATALOG `market`", 3),
    (lambda m: m.list_columns(catalog="market", table_pattern="orders"), COLUMNS,
     "SHOW COLUMNS IN CATALOG `market` TABLE LIKE 'orders'", 4),
    (lambda m: m.primary_keys(catalog="market", schema="retail", table="orders"), PRIMARY_KEYS,
     "SHOW KEYS IN CATALOG `market` IN SCHEMA `retail` IN TABLE `orders`", 2),
    (lambda m: m.foreign_keys(foreign_catalog="market", foreign_schema="retail", foreign_table="orders"),
     FOREIGN_KEYS, "SHOW FOREIGN KEYS IN CATALOG `market` IN SCHEMA `retail` IN TABLE `orders`", 1),
    (lambda m: m.functions(catalog="market"), FUNCTIONS,
     "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
     "`market`.information_schema.routines WHERE routine_type = 'FUNCTION' "
     "ORDER BY routine_catalog, routine_schema, routine_name", 2),
    (lambda m: m.procedures(), PROCEDURES,
     "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
     "system.information_schema.routines WHERE routine_type = 'PROCEDURE' "
     "ORDER BY routine_catalog, routine_schema, routine_name", 3),
    (lambda m: m.type_info(), TYPE_INFO, None, 20),
    (lambda m: m.table_types(), TABLE_TYPES, None, 4),
])
def test_each_call_has_its_fixed_schema_and_sql(sea, metadata, call, schema, sql, count):
    sea.clear_journal()
    stream = call(metadata)
    assert stream.arrow_schema() == schema
    assert table_of(stream).num_rows == count
    assert statements(sea) == ([sql] if sql else [])


def test_rows_of_the_catalog(metadata):
    assert rows(metadata.list_catalogs(), "TABLE_CAT") == [
        ("market",), ("memory",), ("o'brien_%cät",), ("sales",), ("tick`cat",)]
    assert rows(metadata.list_schemas(), "TABLE_CATALOG", "TABLE_SCHEM")[:3] == [
        ("market", "main"), ("market", "retail"), ("memory", "main")]
    # Sorted by type, then catalog, schema and name; comments as remarks, none as "".
    assert rows(metadata.list_tables(catalog="market"), "TABLE_TYPE", "TABLE_NAME", "REMARKS") == [
        ("TABLE", "customers", ""), ("TABLE", "orders", "one row per order line"),
        ("VIEW", "big_orders", "orders above 100")]
    assert rows(metadata.list_tables(catalog="market", table_types=["view"]), "TABLE_NAME") == [("big_orders",)]
    assert rows(metadata.list_tables(catalog="market", table_types=[]), "TABLE_NAME") == []
    assert rows(metadata.primary_keys(catalog="market", schema="retail", table="orders"),
                "COLUMN_NAME", "KEY_SEQ", "PK_NAME") == [("id", 1, "orders_id_line_pkey"),
                                                         ("line", 2, "orders_id_line_pkey")]
    assert rows(metadata.foreign_keys(parent_table="anything", foreign_catalog="market", foreign_schema="retail",
                                      foreign_table="orders"),
                "PKTABLE_NAME", "PKCOLUMN_NAME", "FKTABLE_NAME", "FKCOLUMN_NAME", "KEY_SEQ") == [
        ("customers", "id", "orders", "customer_id", 1)]
    assert rows(metadata.functions(), "FUNCTION_CAT", "FUNCTION_NAME", "REMARKS", "FUNCTION_TYPE") == [
        ("market", "add_tax", "gross from net", 1), ("market", "order_total", None, 1),
        ("o'brien_%cät", "f'n", None, 1)]
    assert rows(metadata.procedures(catalog="market"), "PROCEDURE_NAME", "REMARKS", "PROCEDURE_TYPE") == [
        ("purge", None, 1), ("restock", "refills the shelves", 1)]
    assert rows(metadata.table_types(), "TABLE_TYPE") == [("SYSTEM TABLE",), ("TABLE",), ("VIEW",), ("METRIC_VIEW",)]


def test_columns_of_every_service_type(metadata):
    table = table_of(metadata.list_columns(catalog="memory", table_pattern="all\\_types"))
    by_name = {row["COLUMN_NAME"]: row for row in table.to_pylist()}
    expected = {  # TYPE_NAME, DATA_TYPE, COLUMN_SIZE, DECIMAL_DIGITS
        "id": ("INT", 4, 10, 0), "tiny_col": ("TINYINT", -6, 3, 0), "small_col": ("SMALLINT", 5, 5, 0),
        "big_col": ("BIGINT", -5, 19, 0), "bool_col": ("BOOLEAN", 16, None, None),
        "dec_col": ("DECIMAL(10,2)", 3, 10, 2), "float_col": ("FLOAT", 6, 7, 0), "double_col": ("DOUBLE", 8, 15, 0),
        "str_col": ("STRING", 12, None, None), "bin_col": ("BINARY", -2, None, None),
        "date_col": ("DATE", 91, None, None), "ts_col": ("TIMESTAMP", 93, None, None),
        "arr_col": ("ARRAY<INT>", 2003, None, None), "map_col": ("MAP<STRING, INT>", 2000, None, None),
        "struct_col": ("STRUCT<a: INT, b: STRING>", 2002, None, None),
    }
    for name, (type_name, code, size, digits) in expected.items():
        row = by_name[name]
        assert (row["TYPE_NAME"], row["DATA_TYPE"], row["COLUMN_SIZE"], row["DECIMAL_DIGITS"]) == (
            type_name, code, size, digits), name
    assert [row["ORDINAL_POSITION"] for row in table.to_pylist()] == list(range(1, 21))
    orders = {row["COLUMN_NAME"]: row for row in table_of(
        metadata.list_columns(catalog="market", schema_pattern="retail", table_pattern="orders")).to_pylist()}
    assert (orders["id"]["NULLABLE"], orders["id"]["IS_NULLABLE"]) == (0, "NO")
    assert (orders["amount"]["NULLABLE"], orders["amount"]["IS_NULLABLE"]) == (1, "YES")
    assert (orders["amount"]["REMARKS"], orders["id"]["REMARKS"]) == ("in euro", "")
    assert {row["IS_AUTO_INCREMENT"] for row in orders.values()} == {"NO"}


@pytest.mark.parametrize("call, schema", [
    (lambda m: m.list_schemas(catalog=""), SCHEMAS),
    (lambda m: m.list_schemas(schema_pattern=""), SCHEMAS),
    (lambda m: m.list_tables(catalog=""), TABLES),
    (lambda m: m.list_columns(catalog=""), COLUMNS),
    (lambda m: m.list_columns(column_pattern=""), COLUMNS),
    (lambda m: m.list_columns(catalog="market", table_pattern=""), COLUMNS),
])
def test_match_nothing_sends_nothing(sea, metadata, call, schema):
    sea.clear_journal()
    stream = call(metadata)
    assert stream.arrow_schema() == schema
    assert table_of(stream).num_rows == 0
    assert statements(sea) == []


@pytest.mark.parametrize("call, schema, sql", [
    (lambda m: m.list_schemas(catalog="nope"), SCHEMAS, "SHOW SCHEMAS IN `nope`"),
    (lambda m: m.list_tables(catalog="nope"), TABLES, "SHOW TABLES IN CATALOG `nope`"),
    (lambda m: m.primary_keys(catalog="market", schema="retail", table="nope"), PRIMARY_KEYS,
     "SHOW KEYS IN CATALOG `market` IN SCHEMA `retail` IN TABLE `nope`"),
    (lambda m: m.foreign_keys(foreign_catalog="market", foreign_schema="nope", foreign_table="orders"),
     FOREIGN_KEYS, "SHOW FOREIGN KEYS IN CATALOG `market` IN SCHEMA `nope` IN TABLE `orders`"),
])
def test_objects_that_do_not_exist_give_empty_results(sea, metadata, call, schema, sql):
    sea.clear_journal()
    stream = call(metadata)
    assert stream.arrow_schema() == schema
    assert table_of(stream).num_rows == 0
    assert statements(sea) == [sql]


def test_empty_patterns_the_service_sees(sea, metadata):
    sea.clear_journal()
    assert table_of(metadata.list_tables(schema_pattern="")).num_rows == 0
    assert table_of(metadata.functions(name_pattern="")).num_rows == 0
    assert statements(sea) == [
        "SHOW TABLES IN ALL CATALOGS SCHEMA LIKE ''",
        "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
        "system.information_schema.routines WHERE routine_type = 'FUNCTION' AND routine_name LIKE '' "
        "ORDER BY routine_catalog, routine_schema, routine_name"]


def test_the_catalog_listing_reports_every_error(kernel, sea, metadata):
    sea.script_statement(sql_contains="SHOW CATALOGS", sql_state="42704", message="[NO_SUCH_CATALOG_EXCEPTION] x")
    with pytest.raises(kernel.KernelError) as caught:
        metadata.list_catalogs()
    assert (caught.value.code, caught.value.sql_state) == ("SqlError", "42704")


def test_names_that_need_quoting_match_exactly(sea, metadata):
    sea.clear_journal()
    found = rows(metadata.list_tables(catalog="o'brien\\_\\%cät", schema_pattern="s.p*ce\\_\\%",
                                      table_pattern="t'b\\\\l"), "TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME")
    assert found == [("o'brien_%cät", "s.p*ce_%", "t'b\\l")]
    ticks = rows(metadata.list_tables(catalog="tick`cat"), "TABLE_CAT", "TABLE_NAME")
    assert ticks == [("tick`cat", "a`b")]
    columns = rows(metadata.list_columns(catalog="o'brien_%cät", table_pattern="t'b%"), "COLUMN_NAME")
    assert columns == [("it's",), ('naïve "col"',), ("back`tick",)]
    keys = rows(metadata.primary_keys(catalog="o'brien_%cät", schema="s.p*ce_%", table="t'b\\l"), "COLUMN_NAME")
    assert keys == [("it's",)]
    assert rows(metadata.functions(catalog="o'brien_%cät", name_pattern="f'n"), "FUNCTION_NAME") == [("f'n",)]
    assert statements(sea) == [
        "SHOW TABLES IN CATALOG `o'brien_%cät` SCHEMA LIKE 's.p*ce_%' LIKE 't''b\\\\l'",
        "SHOW TABLES IN CATALOG `tick``cat`",
        "SHOW COLUMNS IN CATALOG `o'brien_%cät` TABLE LIKE 't''b*'",
        "SHOW KEYS IN CATALOG `o'brien_%cät` IN SCHEMA `s.p*ce_%` IN TABLE `t'b\\l`",
        "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
        "`o'brien_%cät`.information_schema.routines WHERE routine_type = 'FUNCTION' AND routine_name LIKE 'f''n' "
        "ORDER BY routine_catalog, routine_schema, routine_name",
    ]


# The SHOW syntax reads '*' and '.' as wildcards it cannot escape: the service
# answers more than the caller's LIKE pattern asks for, and those rows go.
CATALOG = "o'brien_%cät"
PATTERN_CASES = [
    (lambda m: m.list_tables(catalog=CATALOG, table_pattern="t.b%"), "TABLE_NAME", []),
    (lambda m: m.list_tables(catalog=CATALOG, table_pattern="t*"), "TABLE_NAME", []),
    (lambda m: m.list_tables(catalog=CATALOG, table_pattern="t_b%"), "TABLE_NAME", ["t'b\\l", "tXbXl"]),
    (lambda m: m.list_tables(catalog="o'brien%", table_pattern="tXb.l"), "TABLE_NAME", []),
    (lambda m: m.list_tables(catalog=CATALOG, schema_pattern="s*", table_pattern="tXbXl"), "TABLE_NAME", []),
    (lambda m: m.list_tables(catalog="tick`cat", table_pattern="a.b"), "TABLE_NAME", []),
    (lambda m: m.list_tables(catalog="tick`cat", table_pattern="a_b"), "TABLE_NAME", ["a`b"]),
    (lambda m: m.list_schemas(catalog=CATALOG, schema_pattern="s*"), "TABLE_SCHEM", []),
    (lambda m: m.list_schemas(catalog=CATALOG, schema_pattern="S.P*CE\\_\\%"), "TABLE_SCHEM", ["s.p*ce_%"]),
    (lambda m: m.list_columns(catalog=CATALOG, table_pattern="t.b%"), "COLUMN_NAME", []),
    (lambda m: m.list_columns(catalog=CATALOG, column_pattern="it.s"), "COLUMN_NAME", []),
    (lambda m: m.list_columns(catalog=CATALOG, column_pattern="it_s"), "COLUMN_NAME", ["it's"]),
]


@pytest.mark.parametrize("call, column, expected", PATTERN_CASES)
def test_patterns_match_by_their_own_rules(metadata, call, column, expected):
    assert sorted(name for (name,) in rows(call(metadata), column)) == expected


@pytest.fixture
def trail_names(sea):
    """In catalog memory: tables `trail\\` and `trail`, and schemas of the same
    names holding one table each."""
    for name in ("trail\\", "trail"):
        assert sea.execute(f'CREATE TABLE memory.main."{name}" (x INTEGER)').status == 200
        assert sea.execute(f'CREATE SCHEMA memory."{name}"').status == 200
        assert sea.execute(f'CREATE TABLE memory."{name}".inner_t (y INTEGER)').status == 200
    sea.clear_journal()


# A backslash that ends a pattern escapes nothing: both the SQL sent and the
# filter over the answer read it as a literal backslash.
@pytest.mark.parametrize("call, column, expected, sent", [
    (lambda m: m.list_tables(catalog="memory", table_pattern="trail\\"), "TABLE_NAME", ["trail\\"],
     "SHOW TABLES IN CATALOG `memory` LIKE 'trail\\\\'"),
    (lambda m: m.list_tables(catalog="memory", table_pattern="trail"), "TABLE_NAME", ["trail"],
     "SHOW TABLES IN CATALOG `memory` LIKE 'trail'"),
    (lambda m: m.list_tables(catalog="memory", schema_pattern="trail\\"), "TABLE_SCHEM", ["trail\\"],
     "SHOW TABLES IN CATALOG `memory` SCHEMA LIKE 'trail\\\\'"),
    (lambda m: m.list_schemas(catalog="memory", schema_pattern="trail\\"), "TABLE_SCHEM", ["trail\\"],
     "SHOW SCHEMAS IN `memory` LIKE 'trail\\\\'"),
    (lambda m: m.list_columns(catalog="memory", table_pattern="trail\\"), "TABLE_NAME", ["trail\\"],
     "SHOW COLUMNS IN CATALOG `memory` TABLE LIKE 'trail\\\\'"),
    (lambda m: m.list_columns(catalog="memory", schema_pattern="trail\\"), "TABLE_SCHEM", ["trail\\"],
     "SHOW COLUMNS IN CATALOG `memory` SCHEMA LIKE 'trail\\\\'"),
])
def test_a_trailing_backslash_is_literal(sea, metadata, trail_names, call, column, expected, sent):
    assert sorted(name for (name,) in rows(call(metadata), column)) == expected
    assert statements(sea) == [sent]


@pytest.mark.parametrize("hostile", [
    "x' OR '1'='1", "x\\' OR 1=1 --", "'; DROP TABLE sales; --", "\\", "zz\\", "%' UNION SELECT 1 --",
])
def test_patterns_cannot_end_the_sql_text(sea, metadata, hostile):
    """Every hostile text reaches the service inside its literal (the service
    parses the statements strictly and would refuse anything else) and
    matches only names equal to it: none here."""
    sea.clear_journal()
    assert table_of(metadata.list_tables(schema_pattern=hostile, table_pattern=hostile)).num_rows == 0
    assert table_of(metadata.list_columns(column_pattern=hostile)).num_rows == 0
    assert table_of(metadata.procedures(schema_pattern=hostile, name_pattern=hostile)).num_rows == 0
    assert len(statements(sea)) == 3
    assert table_of(metadata.list_tables(catalog="market")).num_rows == 3  # the catalog is intact


def test_catalog_wildcard_fans_out_to_matching_catalogs(sea, metadata):
    sea.clear_journal()
    found = rows(metadata.list_tables(catalog="%A%", table_types=["TABLE"]), "TABLE_CAT", "TABLE_NAME")
    assert found == [("market", "customers"), ("market", "orders"), ("sales", "targets"), ("tick`cat", "a`b")]
    sent = statements(sea)
    assert sent[0] == "SHOW CATALOGS"
    assert sorted(sent[1:]) == ["SHOW TABLES IN CATALOG `market`", "SHOW TABLES IN CATALOG `sales`",
                                "SHOW TABLES IN CATALOG `tick``cat`"]
    # Every per-catalog statement is closed.
    closed = [e for e in sea.journal() if e.method == "DELETE" and "/statements/" in e.path]
    assert len(closed) >= 3


@pytest.mark.parametrize("pattern, sent", [
    (None, ["SHOW TABLES IN ALL CATALOGS"]),
    ("%%", ["SHOW TABLES IN ALL CATALOGS"]),
    ("sales", ["SHOW TABLES IN CATALOG `sales`"]),
    ("my\\_cat", ["SHOW TABLES IN CATALOG `my_cat`"]),
    ("zz%", ["SHOW CATALOGS"]),
])
def test_catalog_pattern_dispatch(sea, metadata, pattern, sent):
    sea.clear_journal()
    table_of(metadata.list_tables(catalog=pattern))
    assert statements(sea) == sent


@pytest.fixture
def twenty_catalogs(sea):
    for i in range(20):
        assert sea.execute(f"ATTACH ':memory:' AS fan{i:02d}").status == 200
        assert sea.execute(f"CREATE TABLE fan{i:02d}.main.t{19 - i:02d} (x INTEGER)").status == 200
    sea.settings(running_s=0.2)
    sea.clear_journal()


def test_fan_out_keeps_at_most_eight_requests_in_flight(sea, metadata, twenty_catalogs):
    table = table_of(metadata.list_tables(catalog="FAN%"))
    assert [row["TABLE_CAT"] for row in table.to_pylist()] == [f"fan{i:02d}" for i in range(20)]
    posts = [e for e in sea.journal()
             if e.method == "POST" and e.path.endswith("/statements") and "IN CATALOG" in e.json()["statement"]]
    assert len(posts) == 20
    # The service notes a request's answer time before sending the answer: a
    # request sent in its place arrives later.
    events = sorted([(e.received, 1) for e in posts] + [(e.answered, -1) for e in posts])
    in_flight = peak = 0
    for _, change in events:
        in_flight += change
        peak = max(peak, in_flight)
    assert 2 <= peak <= 8


def test_a_failing_catalog_fails_the_fan_out(kernel, sea, metadata, twenty_catalogs):
    sea.settings(running_s=0)
    sea.script_statement(sql_contains="IN CATALOG `fan03`", sql_state="42501", error_code="PERMISSION_DENIED",
                         message="[PERMISSION_DENIED] no access")
    with pytest.raises(kernel.KernelError) as caught:
        metadata.list_tables(catalog="fan%")
    assert caught.value.sql_state == "42501"


def test_a_vanished_catalog_only_drops_its_tables(sea, metadata, twenty_catalogs):
    sea.settings(running_s=0)
    sea.script_statement(sql_contains="IN CATALOG `fan05`", sql_state="42704",
                         message="[NO_SUCH_CATALOG_EXCEPTION] gone")
    names = [row["TABLE_CAT"] for row in table_of(metadata.list_tables(catalog="fan%")).to_pylist()]
    assert "fan05" not in names and len(names) == 19


@pytest.mark.parametrize("call, error", [
    (lambda m: m.list_catalogs(1), TypeError),
    (lambda m: m.list_schemas("market"), TypeError),
    (lambda m: m.list_tables(table_types="TABLE"), TypeError),
    (lambda m: m.list_tables(catalog=1), TypeError),
    (lambda m: m.foreign_keys(foreign_catalog="a", foreign_schema="b"), TypeError),
    (lambda m: m.primary_keys(catalog="a", schema="b"), TypeError),
])
def test_python_argument_errors(metadata, call, error):
    with pytest.raises(error):
        call(metadata)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.primary_keys(catalog="", schema="s", table="t"), "identifier must not be empty"),
    (lambda m: m.foreign_keys(foreign_catalog="a", foreign_schema="b", foreign_table=""),
     "identifier must not be empty"),
    (lambda m: m.functions(catalog=""), "identifier must not be empty"),
    (lambda m: m.procedures(catalog=" "), "identifier must not be all whitespace"),
    (lambda m: m.list_schemas(catalog=" "), "identifier must not be all whitespace"),
    (lambda m: m.list_schemas(catalog="a`b"), "identifier must not contain a backtick character"),
    (lambda m: m.list_tables(schema_pattern="\t"),
     'LIKE pattern must not be all whitespace (pass None for "match all")'),
    (lambda m: m.list_columns(column_pattern="x" * 256), "LIKE pattern exceeds 255-byte limit (256 bytes)"),
    (lambda m: m.functions(name_pattern="a\0b"), "LIKE pattern must not contain a NUL byte"),
])
def test_kernel_argument_errors_send_nothing(kernel, sea, metadata, call, message):
    sea.clear_journal()
    with pytest.raises(kernel.KernelError) as caught:
        call(metadata)
    assert (caught.value.code, caught.value.message) == ("InvalidArgument", message)
    assert statements(sea) == []


def test_metadata_handles(kernel, open_session):
    session = open_session()
    assert session.metadata() is not session.metadata()
    with pytest.raises(TypeError):
        kernel.Metadata()
    assert session.metadata.__doc__.startswith("Metadata operations bound to this session (flat per-method,")
    session.close()
    with pytest.raises(kernel.KernelError, match="Session is closed"):
        session.metadata()


def test_each_call_reports_its_operation_code(kernel, sea):
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, telemetry_enabled=True,
                             telemetry_batch_size=1000, telemetry_flush_interval_ms=3_600_000)
    m = session.metadata()
    calls = [
        (lambda: m.list_catalogs(), "LIST_CATALOGS"),
        (lambda: m.list_schemas(catalog="nope"), "LIST_SCHEMAS"),
        (lambda: m.list_tables(catalog="%a%"), "LIST_TABLES"),  # the fan-out's inner listing reports nothing
        (lambda: m.list_columns(column_pattern=""), "LIST_COLUMNS"),
        (lambda: m.primary_keys(catalog="market", schema="retail", table="orders"), "LIST_PRIMARY_KEYS"),
        (lambda: m.foreign_keys(foreign_catalog="market", foreign_schema="retail", foreign_table="orders"),
         "LIST_CROSS_REFERENCES"),
        (lambda: m.functions(), "LIST_FUNCTIONS"),
        (lambda: m.procedures(), "TYPE_UNSPECIFIED"),
        (lambda: m.type_info(), "LIST_TYPE_INFO"),
        (lambda: m.table_types(), "LIST_TABLE_TYPES"),
    ]
    for call, _ in calls:
        call().fetch_all_arrow()
    session.close()  # flushes the session's events
    operations = [event["entry"]["sql_driver_log"]["sql_operation"]
                  for batch in sea.telemetry_batches() for event in batch
                  if event["entry"]["sql_driver_log"].get("sql_operation", {}).get("statement_type") == "METADATA"]
    assert [op["operation_detail"]["operation_type"] for op in operations] == [name for _, name in calls]
    assert {op["execution_result"] for op in operations} == {"INLINE_ARROW"}
