"""The tables of docs/types.md against the system. Each row is run on the
local service: result types through the module and the C interface, the
module's parameter types and the C binders by the type and value text the
service received, and the metadata calls' schemas through both doors."""
import ast
import ctypes
import inspect
import re
from ctypes import POINTER, byref, c_void_p

import pyarrow as pa
import pytest
import selvandrix_sql_kernel as kernel

from kernel_c import ROOT, last_error
from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_metadata_exports import ARGUMENTS, md, read  # noqa: F401
from test_result_exports import take_stream
from test_session_exports import ArrowSchema, lib, new_statement, open_session, session  # noqa: F401

PAGE = ROOT / "docs" / "types.md"
CELL_CODE = re.compile(r"`([^`]*)`")


def page_tables():
    """{heading: [table, ...]} of the page; a table is a list of rows, each a
    dict from the header's cells to the row's."""
    found, heading, header, rows = {}, None, None, None
    for line in PAGE.read_text(encoding="utf-8").splitlines() + [""]:
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if header is None:
                header, rows = cells, []
            elif not set("".join(cells)) <= set("-: "):
                rows.append(dict(zip(header, cells)))
            continue
        if header is not None:
            found.setdefault(heading, []).append(rows)
            header = None
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
    return found


TABLES = page_tables()


def table(heading, index=0):
    return TABLES[heading][index]


def codes(cell):
    return CELL_CODE.findall(cell)


def row_id(row):
    return next(found[0] for found in map(codes, row.values()) if found)


# ------------------------------------------------------------------ results

# A column of each documented SQL type, in the local service's SQL; its
# first row holds the value the page shows as text.
COLUMNS = {
    "BOOLEAN": "bool_col", "TINYINT": "tiny_col", "SMALLINT": "small_col", "INT": "int_col",
    "BIGINT": "big_col", "FLOAT": "float_col", "DOUBLE": "double_col", "DECIMAL(10,2)": "dec_col",
    "STRING": "str_col", "BINARY": "bin_col", "DATE": "date_col", "TIMESTAMP": "ts_col",
    "TIMESTAMP_NTZ": "ts_ntz_col", "INTERVAL YEAR TO MONTH": "ym_col", "INTERVAL DAY TO SECOND": "dt_col",
    "ARRAY<INT>": "arr_col", "MAP<STRING, INT>": "map_col", "STRUCT<a: INT, b: STRING>": "struct_col",
}
RESULT_ROWS = table("Results")


def result_query(sql_type):
    return f"SELECT {COLUMNS[sql_type]} AS c FROM all_types ORDER BY id"


def expectations(row, rewritten):
    """(SQL type, Arrow type, C format, first value as text or None) of a row,
    with its rewrite applied when `rewritten`."""
    sql_type, arrow_type, c_format = (codes(row[k])[0] for k in ("SQL type", "Arrow type", "C format"))
    if not rewritten:
        return sql_type, arrow_type, c_format, None
    assert codes(row["rewritten as"])[0] == "string"
    return sql_type, "string", "u", codes(row["e.g."])[0]


def setting_of(row):
    """The setting that rewrites the row's type, or None."""
    names = codes(row["rewritten as"])
    return names[1] if names else None


def test_every_documented_result_type_has_a_column():
    assert [codes(row["SQL type"])[0] for row in RESULT_ROWS] == list(COLUMNS)


def result_cases():
    cases = []
    for row in RESULT_ROWS:
        cases.append(pytest.param(row, False, id=row_id(row)))
        if setting_of(row):
            cases.append(pytest.param(row, True, id=f"{row_id(row)}-{setting_of(row)}"))
    return cases


@pytest.mark.parametrize("row, rewritten", result_cases())
def test_result_type_in_the_module(sea, row, rewritten):
    sql_type, arrow_type, _, first = expectations(row, rewritten)
    settings = {setting_of(row): True} if rewritten else {}
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token, **settings)
    try:
        statement = session.statement()
        statement.set_sql(result_query(sql_type))
        result = statement.execute().fetch_all_arrow()
    finally:
        session.close()
    field = result.schema.field("c")
    assert str(field.type) == arrow_type
    assert field.metadata[b"selvandrix.type_text"].decode() == sql_type
    if first is not None:
        assert result.column("c")[0].as_py() == first
        assert result.column("c")[2].as_py() is None  # the row of NULLs


@pytest.mark.parametrize("row, rewritten", result_cases())
def test_result_type_in_c(lib, sea, row, rewritten):
    sql_type, arrow_type, c_format, first = expectations(row, rewritten)
    setters = {"client_conf": (setting_of(row).encode(), b"true")} if rewritten else {}
    session = open_session(lib, sea, **setters)
    try:
        stmt = new_statement(lib, session, result_query(sql_type))
        executed = c_void_p()
        assert lib.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(lib)
        stream = take_stream(lib, executed)
        schema = ArrowSchema()
        assert lib.kernel_result_stream_get_schema(stream, byref(schema)) == 0, last_error(lib)
        column = ctypes.cast(schema.children, POINTER(POINTER(ArrowSchema)))[0].contents
        assert column.format.decode() == c_format
        imported = pa.Schema._import_from_c(ctypes.addressof(schema))  # releases it
        assert str(imported.field("c").type) == arrow_type
        table_read = read(lib, stream)
        if first is not None:
            assert table_read.column("c")[0].as_py() == first
        for close, handle in ((lib.kernel_executed_statement_close, executed), (lib.kernel_statement_close, stmt)):
            assert close(handle) == 0
    finally:
        lib.kernel_session_close(session)


# --------------------------------------------------------------- parameters

def sent_parameters(sea):
    posts = [e for e in sea.journal() if e.method == "POST" and e.path.endswith("/statements")]
    return posts[-1].json()["parameters"]


def sent_value(cell):
    """The value text of an "e.g." or "value sent" cell's right side; None for null."""
    found = codes(cell)
    return found[-1] if found and not cell.rstrip().endswith("null") else None


PYTHON_ROWS = table("Python: `bind_param` and `bind_named_param`")
PYTHON_CASES = [
    pytest.param(name, row, id=name)
    for row in PYTHON_ROWS
    for name in codes(row["`sql_type`"])
]


# The page's type names with placeholders, filled in; and the type each sends.
FILLED = {"DECIMAL(p,s)": ("DECIMAL(5,2)", "DECIMAL(5,2)"), "DECIMAL(p)": ("DECIMAL(5)", "DECIMAL(5,0)"),
          "GEOGRAPHY(srid)": ("GEOGRAPHY(4326)", None), "GEOMETRY(srid)": ("GEOMETRY(4326)", None)}


@pytest.mark.parametrize("name, row", PYTHON_CASES)
def test_python_parameter_types(sea, name, row):
    value_in = codes(row["e.g."])[0]
    type_name, sent_type = FILLED.get(name, (name, None))
    sent_type = sent_type or codes(row["sent as"])[0]
    expected = sent_value(row["e.g."])
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    try:
        statement = session.statement()
        for sql, bind in (("SELECT ? AS v", lambda t: statement.bind_param(1, value_in, t)),
                          ("SELECT :v AS v", lambda t: statement.bind_named_param("v", value_in, t))):
            for spelling in (type_name, type_name.lower()):
                statement.set_sql(sql)
                bind(spelling)
                statement.execute().close()
                (parameter,) = sent_parameters(sea)
                assert parameter["type"] == sent_type
                assert parameter.get("value") == expected
    finally:
        session.close()


def test_a_python_null_is_a_string_null_whatever_the_type(sea):
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    try:
        statement = session.statement()
        statement.set_sql("SELECT ? AS v")
        statement.bind_param(1, None, "NO_SUCH_TYPE")
        assert statement.execute().fetch_all_arrow().column("v").to_pylist() == [None]
        assert [(p["type"], p.get("value")) for p in sent_parameters(sea)] == [("STRING", None)]
    finally:
        session.close()


@pytest.mark.parametrize("row", table("Python: `bind_param` and `bind_named_param`", 1), ids=row_id)
def test_python_refused_parameter_types(sea, row):
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    try:
        statement = session.statement()
        statement.set_sql("SELECT ? AS v")
        sea.clear_journal()
        with pytest.raises(kernel.KernelError) as error:
            statement.bind_param(1, "1", codes(row["`sql_type`"])[0])
        assert (error.value.code, error.value.message) == ("InvalidArgument", codes(row["message"])[0])
        assert sea.journal() == []
    finally:
        session.close()


C_CALL = re.compile(r"(kernel_statement_\w+)\(stmt, (.*)\)")


def c_arguments(call):
    """The arguments after `stmt` of a documented C call, as Python values."""
    text = call.replace("NULL", "None").replace("true", "True").replace("false", "False")
    return [value.encode() if isinstance(value, str) else value for value in ast.literal_eval(f"({text},)")]


@pytest.mark.parametrize("row", table("C: `kernel_statement_bind_*`"), ids=lambda row: codes(row["call"])[0])
def test_c_parameter_calls(lib, sea, row):
    function, arguments = C_CALL.fullmatch(codes(row["call"])[0]).groups()
    arguments = c_arguments(arguments)
    named = function == "kernel_statement_bind_parameter" and arguments[0] is not None
    session = open_session(lib, sea)
    try:
        stmt = new_statement(lib, session, "SELECT :d AS v" if named else "SELECT ? AS v")
        assert getattr(lib, function)(stmt, *arguments) == 0, last_error(lib)
        executed = c_void_p()
        assert lib.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(lib)
        (parameter,) = sent_parameters(sea)
        assert parameter["type"] == codes(row["sent as"])[0]
        assert parameter.get("value") == sent_value(row["value sent"])
        assert lib.kernel_executed_statement_close(executed) == 0
        assert lib.kernel_statement_close(stmt) == 0
    finally:
        lib.kernel_session_close(session)


@pytest.mark.parametrize("sql_type, value, sent", [
    ("DECIMAL(5,2)", "1.125", "DECIMAL(4,3)"),    # more fraction digits than the scale
    ("DECIMAL(5,2)", "1.1", "DECIMAL(5,2)"),      # fewer: the type as given
    ("DECIMAL(5)", "-0.5", "DECIMAL(1,1)"),
])
def test_a_decimal_is_sent_in_a_type_that_holds_its_digits(sea, sql_type, value, sent):
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    try:
        statement = session.statement()
        statement.set_sql("SELECT ? AS v")
        statement.bind_param(1, value, sql_type)
        statement.execute().close()
        assert [(p["type"], p["value"]) for p in sent_parameters(sea)] == [(sent, value)]
    finally:
        session.close()


# ----------------------------------------------------------------- metadata

METADATA_ROWS = table("Metadata results")
# Arguments that find something where a call needs some; every other is left out.
METADATA_ARGUMENTS = {
    "primary_keys": {"catalog": "market", "schema": "retail", "table": "customers"},
    "foreign_keys": {"foreign_catalog": "market", "foreign_schema": "retail", "foreign_table": "orders"},
    "procedure_columns": {},
}
C_ORDER = {  # the C functions' text arguments, by the module's keyword names
    "primary_keys": ["catalog", "schema", "table"],
    "foreign_keys": ["parent_catalog", "parent_schema", "parent_table", "foreign_catalog", "foreign_schema",
                     "foreign_table"],
}


def documented_schema(row):
    return [(codes(r["column"])[0], codes(r["Arrow type"])[0]) for r in table(f"`{row_id(row)}`")]


def schema_pairs(schema):
    return [(field.name, str(field.type)) for field in schema]


@pytest.mark.parametrize("row", METADATA_ROWS, ids=row_id)
def test_metadata_keywords(lib, row):
    python, keywords, c_name = (codes(row[k]) for k in ("Python", "keywords", "C"))
    if python:
        parameters = list(inspect.signature(getattr(kernel.Metadata, python[0])).parameters.values())[1:]
        assert [str(p) for p in parameters] == (keywords[0].split(", ") if keywords else [])
    if c_name:
        assert c_name[0].removeprefix("kernel_metadata_") in ARGUMENTS
        getattr(lib, c_name[0])


@pytest.mark.parametrize("row", [row for row in METADATA_ROWS if codes(row["Python"])], ids=row_id)
def test_metadata_schema_in_the_module(sea, row):
    name = codes(row["Python"])[0]
    session = kernel.Session(sea.base_url, sea.http_path, access_token=sea.token)
    try:
        result = getattr(session.metadata(), name)(**METADATA_ARGUMENTS.get(name, {}))
        assert schema_pairs(result.arrow_schema()) == documented_schema(row)
        assert schema_pairs(result.fetch_all_arrow().schema) == documented_schema(row)
    finally:
        session.close()


@pytest.mark.parametrize("row", [row for row in METADATA_ROWS if codes(row["C"])], ids=lambda row: codes(row["C"])[0])
def test_metadata_schema_in_c(md, session, row):
    name = codes(row["C"])[0].removeprefix("kernel_metadata_")
    given = METADATA_ARGUMENTS.get(name, {})
    texts = [given.get(keyword) for keyword in C_ORDER.get(name, [None] * ARGUMENTS[name])]
    out = c_void_p()
    assert getattr(md, f"kernel_metadata_{name}")(session, *[t and t.encode() for t in texts], byref(out)) == 0, \
        last_error(md)
    assert schema_pairs(read(md, out).schema) == documented_schema(row)
