"""The catalog statements: the forms the service accepts, the columns and
types of its answers, its not-found errors, and the refusal of anything else
in that syntax."""

import pytest

from sea_client import answer, fetch_table, rows, run

ROUTINES = ("SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM {}"
            ".information_schema.routines WHERE routine_type = '{}'{} ORDER BY routine_catalog, routine_schema, "
            "routine_name")
PARAMETERS = (
    "SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, p.parameter_mode, "
    "p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, p.character_octet_length, "
    "p.ordinal_position, p.comment FROM {0}.information_schema.parameters p JOIN {0}.information_schema.routines r "
    "ON p.specific_catalog = r.specific_catalog AND p.specific_schema = r.specific_schema AND p.specific_name = "
    "r.specific_name WHERE r.routine_type = 'PROCEDURE'{1} ORDER BY p.specific_catalog, p.specific_schema, "
    "p.specific_name, p.ordinal_position")


def failure(sea, sql):
    body = run(sea, sql)
    assert body["status"]["state"] == "FAILED", body["status"]
    error = body["status"]["error"]
    return error["message"].split("]")[0].lstrip("["), body["status"]["sql_state"]


@pytest.mark.parametrize("sql, columns", [
    ("SHOW CATALOGS", [("catalog", "string")]),
    ("SHOW SCHEMAS IN ALL CATALOGS", [("databaseName", "string"), ("catalog", "string")]),
    ("SHOW SCHEMAS IN `market`", [("databaseName", "string")]),
    ("SHOW TABLES IN ALL CATALOGS", [("catalogName", "string"), ("namespace", "string"), ("tableName", "string"),
                                     ("tableType", "string"), ("remarks", "string")]),
    ("SHOW COLUMNS IN CATALOG `market`",
     [("catalogName", "string"), ("namespace", "string"), ("tableName", "string"), ("col_name", "string"),
      ("columnType", "string"), ("columnSize", "int32"), ("decimalDigits", "int32"), ("radix", "int32"),
      ("isNullable", "string"), ("remarks", "string"), ("ordinalPosition", "int32"),
      ("isAutoIncrement", "string")]),
    ("SHOW KEYS IN CATALOG `market` IN SCHEMA `retail` IN TABLE `orders`",
     [("catalogName", "string"), ("namespace", "string"), ("tableName", "string"), ("col_name", "string"),
      ("keySeq", "int32"), ("constraintName", "string")]),
    ("SHOW FOREIGN KEYS IN CATALOG `market` IN SCHEMA `retail` IN TABLE `orders`",
     [("parentCatalogName", "string"), ("parentNamespace", "string"), ("parentTableName", "string"),
      ("parentColName", "string"), ("catalogName", "string"), ("namespace", "string"), ("tableName", "string"),
      ("col_name", "string"), ("keySeq", "int32"), ("constraintName", "string"), ("deferrability", "int32")]),
    (ROUTINES.format("system", "FUNCTION", ""),
     [("routine_catalog", "string"), ("routine_schema", "string"), ("routine_name", "string"),
      ("comment", "string"), ("specific_name", "string")]),
    (PARAMETERS.format("`market`", ""),
     [("specific_catalog", "string"), ("specific_schema", "string"), ("specific_name", "string"),
      ("parameter_name", "string"), ("parameter_mode", "string"), ("is_result", "string"),
      ("data_type", "string"), ("numeric_precision", "int32"), ("numeric_scale", "int32"),
      ("character_octet_length", "int32"), ("ordinal_position", "int32"), ("comment", "string")]),
])
def test_answers_carry_the_service_columns(sea, sql, columns):
    body = run(sea, sql)
    assert body["status"]["state"] == "SUCCEEDED", body["status"]
    assert [(c["name"], c["type_name"]) for c in body["manifest"]["schema"]["columns"]] == [
        (name, {"string": "STRING", "int32": "INT"}[kind]) for name, kind in columns]
    table = fetch_table(sea, body)
    assert table.num_rows > 0
    assert [(f.name, str(f.type)) for f in table.schema] == columns


@pytest.mark.parametrize("sql, names", [
    ("SHOW SCHEMAS IN `market` LIKE 'R*'", ["retail"]),
    ("SHOW SCHEMAS IN `market` LIKE 'retai.'", ["retail"]),
    ("SHOW SCHEMAS IN `market` LIKE 'ret'", []),
    ("SHOW TABLES IN CATALOG `market` SCHEMA LIKE '*' LIKE '*ORDERS'", ["big_orders", "orders"]),
    ("SHOW TABLES IN CATALOG `o'brien_%cät` LIKE 't''b\\\\l'", ["t'b\\l"]),
    ("SHOW TABLES IN CATALOG `o'brien_%cät` LIKE 't.b.l'", ["t'b\\l", "tXbXl"]),
    ("SHOW TABLES IN CATALOG `tick``cat`", ["a`b"]),
    ("SHOW TABLES IN ALL CATALOGS LIKE ''", []),
    ("SHOW COLUMNS IN CATALOG `o'brien_%cät` TABLE LIKE 't''*' LIKE '*''*'", ["it's"]),
    (ROUTINES.format("`market`", "PROCEDURE", " AND routine_name LIKE 'RE%'"), []),
    (ROUTINES.format("`market`", "PROCEDURE", " AND routine_name LIKE 're%'"), ["restock"]),
    (ROUTINES.format("system", "FUNCTION", " AND routine_schema LIKE 's.p*ce\\\\_\\\\%'"), ["f'n"]),
    (ROUTINES.format("system", "FUNCTION", " AND routine_name LIKE 'f''n'"), ["f'n"]),
    (PARAMETERS.format("system", " AND p.parameter_name LIKE 'a''%'"), ["a'rg"]),
])
def test_patterns_and_quoted_names(sea, sql, names):
    got = rows(sea, sql)
    key = next(k for k in ("col_name", "parameter_name", "routine_name", "tableName", "databaseName")
               if not got or k in got[0])
    assert [row[key] for row in got] == names


@pytest.mark.parametrize("sql, error", [
    ("SHOW SCHEMAS IN `nope`", ("NO_SUCH_CATALOG_EXCEPTION", "42704")),
    ("SHOW TABLES IN CATALOG `nope`", ("NO_SUCH_CATALOG_EXCEPTION", "42704")),
    ("SHOW COLUMNS IN CATALOG `nope`", ("NO_SUCH_CATALOG_EXCEPTION", "42704")),
    ("SHOW KEYS IN CATALOG `market` IN SCHEMA `nope` IN TABLE `orders`", ("SCHEMA_NOT_FOUND", "3F000")),
    ("SHOW FOREIGN KEYS IN CATALOG `market` IN SCHEMA `retail` IN TABLE `nope`",
     ("TABLE_OR_VIEW_NOT_FOUND", "42P01")),
    (ROUTINES.format("`nope`", "FUNCTION", ""), ("NO_SUCH_CATALOG_EXCEPTION", "42704")),
])
def test_missing_objects(sea, sql, error):
    assert failure(sea, sql) == error


@pytest.mark.parametrize("sql", [
    "show catalogs",
    "SHOW  CATALOGS",
    "SHOW CATALOGS;",
    "SHOW DATABASES",
    "SHOW SCHEMAS IN market",
    "SHOW SCHEMAS IN `market` LIKE 'x' OR 1=1",
    "SHOW TABLES IN CATALOG `market` LIKE 'x'' OR ''1'='1'",
    "SHOW TABLES IN CATALOG `mar`ket`",
    "SHOW TABLES IN CATALOG `market` LIKE 'unterminated",
    "SHOW TABLES IN `market`",
    "SHOW COLUMNS IN CATALOG `market` LIKE 'a' TABLE LIKE 'b'",
    "SHOW KEYS IN CATALOG `market` IN TABLE `orders`",
    ROUTINES.format("system", "TABLE", ""),
    ROUTINES.format("system", "FUNCTION", " AND routine_name LIKE 'a' OR 1=1"),
    ROUTINES.format("system", "FUNCTION", "").replace(" ORDER BY", "; DROP TABLE sales; -- ORDER BY"),
    "SELECT * FROM system.information_schema.routines",
    PARAMETERS.format("`market`", "").replace("JOIN `market`", "JOIN `sales`"),
])
def test_anything_else_in_that_syntax_is_refused(sea, sql):
    assert failure(sea, sql) == ("PARSE_SYNTAX_ERROR", "42601")
    assert rows(sea, "SELECT count(*) AS n FROM sales") == [{"n": 1000}]


def test_the_catalog_follows_the_database(sea):
    assert answer(sea.execute("ATTACH ':memory:' AS extra"))["status"]["state"] == "SUCCEEDED"
    assert answer(sea.execute("CREATE TABLE extra.main.t (x INTEGER)"))["status"]["state"] == "SUCCEEDED"
    assert [r["tableName"] for r in rows(sea, "SHOW TABLES IN CATALOG `extra`")] == ["t"]
    sea.reset()
    assert failure(sea, "SHOW TABLES IN CATALOG `extra`") == ("NO_SUCH_CATALOG_EXCEPTION", "42704")
