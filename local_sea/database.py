"""The SQL engine behind the service: an in-memory DuckDB database per server.

It binds the service's typed parameters, answers the service's transaction
statements, maps DuckDB failures to the service's error classes and SQLSTATEs,
and shapes data-changing statements' counts like the service does.
"""

import re

import duckdb
import pyarrow as pa

from . import catalog

SEED_SQL = [
    """CREATE TABLE all_types (
        id INTEGER, tiny_col TINYINT, small_col SMALLINT, int_col INTEGER, big_col BIGINT,
        bool_col BOOLEAN, dec_col DECIMAL(10,2), wide_dec_col DECIMAL(38,6), float_col FLOAT,
        double_col DOUBLE, str_col VARCHAR, bin_col BLOB, date_col DATE, ts_col TIMESTAMPTZ,
        ts_ntz_col TIMESTAMP, ym_col INTERVAL, dt_col INTERVAL, arr_col INTEGER[],
        map_col MAP(VARCHAR, INTEGER), struct_col STRUCT(a INTEGER, b VARCHAR))""",
    """INSERT INTO all_types VALUES
        (1, -8, -16, -32, -64, true, 12.34, 123456789.123456, 1.5, 2.25, 'alpha', '\\x00\\xFF'::BLOB,
         DATE '2024-01-02', TIMESTAMPTZ '2024-01-02 03:04:05.123456+00', TIMESTAMP '2024-01-02 03:04:05.123456',
         INTERVAL 14 MONTH, INTERVAL '1 day 00:00:01.5', [1, 2, 3], MAP {'a': 1, 'b': 2}, {'a': 1, 'b': 'x'}),
        (2, 127, 32767, 2147483647, 9223372036854775807, false, -0.01, -1.000001, -0.0, 1e300, 'β "quoted"\tname', ''::BLOB,
         DATE '1970-01-01', TIMESTAMPTZ '1999-12-31 23:59:59+00', TIMESTAMP '1900-01-01 00:00:00',
         INTERVAL '-3 months', INTERVAL '-2 hours', [], MAP {}, {'a': NULL, 'b': NULL}),
        (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL)""",
    """CREATE TABLE sales AS
        SELECT i::INTEGER AS id, ['north', 'south', 'east', 'west'][i % 4 + 1] AS region,
               ((i * 37 % 10000) / 100)::DECIMAL(12,2) AS amount,
               TIMESTAMP '2024-01-01' + i * INTERVAL 1 HOUR AS sold_at
        FROM range(1000) t(i)""",
]

# Service parameter type names and the DuckDB types their values are cast to.
PARAMETER_TYPES = {
    "STRING": "VARCHAR", "VARCHAR": "VARCHAR", "CHAR": "VARCHAR",
    "BOOLEAN": "BOOLEAN", "TINYINT": "TINYINT", "SMALLINT": "SMALLINT",
    "INT": "INTEGER", "INTEGER": "INTEGER", "BIGINT": "BIGINT",
    "FLOAT": "FLOAT", "DOUBLE": "DOUBLE", "DECIMAL": "DECIMAL(10,0)",
    "DATE": "DATE", "TIMESTAMP": "TIMESTAMPTZ", "TIMESTAMP_LTZ": "TIMESTAMPTZ",
    "TIMESTAMP_NTZ": "TIMESTAMP", "INTERVAL": "INTERVAL", "BINARY": "BLOB", "VOID": "VARCHAR",
}
_DECIMAL = re.compile(r"(?:DECIMAL|DEC|NUMERIC)\s*\(\s*(\d+)\s*,\s*(\d+)\s*\)")


def parameter_type(type_name):
    """The DuckDB type for a service parameter type name, or None when unknown."""
    text = type_name.strip().upper()
    match = _DECIMAL.fullmatch(text)
    if match:
        precision, scale = int(match.group(1)), int(match.group(2))
        if 1 <= precision <= 38 and scale <= precision:
            return f"DECIMAL({precision},{scale})"
        return None
    if text.startswith("INTERVAL"):
        return "INTERVAL"
    return PARAMETER_TYPES.get(text)


class StatementError(Exception):
    """A statement failure as the service reports it."""

    def __init__(self, error_class, sql_state, detail, error_code="BAD_REQUEST"):
        super().__init__(detail)
        self.error_code = error_code
        self.sql_state = sql_state
        self.message = f"[{error_class}] {detail} SQLSTATE: {sql_state}"


_ENGINE_PREFIX = re.compile(r"^[A-Za-z ]+ Error: ")


def _first_line(exc):
    """The first line of a DuckDB message, without its "... Error: " prefix."""
    text = str(exc).strip()
    if not text:
        return type(exc).__name__
    return _ENGINE_PREFIX.sub("", text.splitlines()[0])


def map_error(exc):
    """The service's error class and SQLSTATE for a DuckDB exception."""
    text = str(exc)
    if isinstance(exc, duckdb.ParserException):
        return StatementError("PARSE_SYNTAX_ERROR", "42601", _first_line(exc))
    if isinstance(exc, duckdb.CatalogException):
        if "Table with name" in text or "View with name" in text:
            return StatementError("TABLE_OR_VIEW_NOT_FOUND", "42P01", _first_line(exc))
        if "schema" in text.lower():
            return StatementError("SCHEMA_NOT_FOUND", "3F000", _first_line(exc))
        return StatementError("NO_SUCH_CATALOG_EXCEPTION", "42704", _first_line(exc))
    if isinstance(exc, duckdb.BinderException):
        return StatementError("UNRESOLVED_COLUMN", "42703", _first_line(exc))
    if isinstance(exc, duckdb.ConversionException):
        return StatementError("CAST_INVALID_INPUT", "22018", _first_line(exc))
    if isinstance(exc, duckdb.OutOfRangeException):
        return StatementError("NUMERIC_VALUE_OUT_OF_RANGE", "22003", _first_line(exc))
    if isinstance(exc, duckdb.ConstraintException):
        return StatementError("CONSTRAINT_VIOLATION", "23000", _first_line(exc))
    if isinstance(exc, duckdb.TransactionException):
        return StatementError("INVALID_TRANSACTION_STATE", "25000", _first_line(exc))
    return StatementError("INTERNAL_ERROR", "XX000", _first_line(exc), error_code="INTERNAL_ERROR")


# ------------------------------------------------------------------ markers

_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def _markers(sql):
    """(start, end, name) of each "?" (name None) and ":name" marker outside
    string literals, quoted identifiers and comments."""
    i, n = 0, len(sql)
    while i < n:
        ch = sql[i]
        if ch in "'\"`":
            j = i + 1
            while j < n:
                if sql[j] == ch:
                    if j + 1 < n and sql[j + 1] == ch:
                        j += 2
                        continue
                    break
                j += 1
            i = j + 1
        elif sql.startswith("--", i):
            end = sql.find("\n", i)
            i = n if end < 0 else end
        elif sql.startswith("/*", i):
            end = sql.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif ch == "?":
            yield i, i + 1, None
            i += 1
        elif ch == ":" and (i == 0 or sql[i - 1] != ":") and not sql.startswith("::", i):
            match = _IDENT.match(sql, i + 1)
            if match:
                yield i, match.end(), match.group(0)
                i = match.end()
            else:
                i += 1
        else:
            i += 1


def bind_parameters(sql, parameters):
    """The SQL with every marker replaced by a typed cast of a bound text value,
    and the values to bind; parameters are records with "name" or "ordinal"."""
    if not parameters:
        return sql, []
    by_ordinal, by_name, next_ordinal = {}, {}, 1
    for parameter in parameters:
        if "name" in parameter:
            by_name[parameter["name"]] = parameter
        else:
            ordinal = parameter.get("ordinal", next_ordinal)
            by_ordinal[ordinal] = parameter
            next_ordinal = ordinal + 1
    pieces, values, last, position = [], [], 0, 0
    for start, end, name in _markers(sql):
        if name is None:
            position += 1
            parameter = by_ordinal.get(position)
            label = f"?{position}"
        else:
            parameter = by_name.get(name)
            label = f":{name}"
        if parameter is None:
            if not (by_name if name else by_ordinal):
                continue  # this request binds no parameters of that kind
            raise StatementError("UNBOUND_SQL_PARAMETER", "42P02",
                                 f"Found the unbound parameter: {label}.")
        pieces.append(sql[last:start])
        pieces.append(f"CAST(CAST(? AS VARCHAR) AS {parameter_type(parameter['type'])})")
        values.append(parameter["value"])
        last = end
    pieces.append(sql[last:])
    return "".join(pieces), values


# -------------------------------------------------------------- statements

_COMMENTS = re.compile(r"/\*.*?\*/|--[^\n]*", re.S)
_TRANSACTION = re.compile(r"(SET\s+AUTOCOMMIT\s*=\s*(TRUE|FALSE)|COMMIT|ROLLBACK)\s*;?", re.I)


def transaction_statement(sql):
    """"autocommit_on", "autocommit_off", "commit", "rollback" or None."""
    match = _TRANSACTION.fullmatch(_COMMENTS.sub(" ", sql).strip())
    if not match:
        return None
    if match.group(2):
        return "autocommit_on" if match.group(2).upper() == "TRUE" else "autocommit_off"
    return match.group(1).lower()


_ROWS = {"SELECT", "EXPLAIN", "PRAGMA", "CALL", "RELATION", "EXECUTE", "LOGICAL_PLAN"}
_DML = {"INSERT": "num_inserted_rows", "UPDATE": None, "DELETE": None, "MERGE_INTO": None}
SESSION_CHANGING = {"SET", "VARIABLE_SET", "TRANSACTION"}


class Database:
    def __init__(self):
        self.connection = duckdb.connect(":memory:", config={"threads": 2})
        self.connection.execute("SET GLOBAL TimeZone = 'UTC'")
        for sql in SEED_SQL:
            self.connection.execute(sql)
        self.catalog = catalog.Catalog(self.connection)

    def cursor(self):
        return self.connection.cursor()

    def close(self):
        self.connection.close()


def statement_type(cursor, sql):
    """DuckDB's name for the type of the one statement in sql."""
    try:
        statements = cursor.extract_statements(sql)
    except duckdb.Error as exc:
        raise map_error(exc) from None
    if len(statements) != 1:
        raise StatementError("PARSE_SYNTAX_ERROR", "42601",
                             f"Expected exactly one statement, found {len(statements)}.")
    return statements[0].type.name


def run(cursor, sql, values):
    """Execute one statement and give its result as a DuckDB-typed Arrow table."""
    kind = statement_type(cursor, sql)
    try:
        cursor.execute(sql, values or None)
        table = cursor.to_arrow_table()
    except duckdb.Error as exc:
        raise map_error(exc) from None
    if kind in _DML and table.column_names == ["Count"]:
        count = table.column(0)[0].as_py() if table.num_rows else 0
        columns = {"num_affected_rows": pa.array([count], pa.int64())}
        if _DML[kind]:
            columns[_DML[kind]] = pa.array([count], pa.int64())
        return kind, pa.table(columns)
    if kind not in _ROWS:
        return kind, pa.table({})
    return kind, table
