"""The service's catalog statements on the DuckDB catalog.

The SHOW statements and the information-schema routine queries are read
strictly, word for word in the forms the service accepts; any other text in
that syntax is refused with a syntax error, so a malformed query shows up in
tests. Answers carry the service's own column names and types and are made
from DuckDB's catalog functions with bound values: no part of the caller's
text is ever pasted into SQL. Missing catalogs, schemas and tables fail with
the service's not-found errors.

Names: exact names are backtick-quoted identifiers (a doubled backtick stands
for one). SHOW patterns are string literals in which '*' matches any run and
'.' one character, ignoring case. Routine filters are SQL LIKE values ('%',
'_', backslash escapes), matched with case. String literals double a quote
and escape with a backslash.
"""

import re

import pyarrow as pa

from . import arrow_results, database

# --------------------------------------------------------------- the seed

SEED_SQL = [
    "ATTACH ':memory:' AS market",
    "ATTACH ':memory:' AS sales",
    """ATTACH ':memory:' AS "o'brien_%cät" """,
    """ATTACH ':memory:' AS "tick`cat" """,
    "USE market",
    "CREATE SCHEMA retail",
    "CREATE TABLE retail.customers (id INTEGER PRIMARY KEY, name VARCHAR NOT NULL, note VARCHAR)",
    """CREATE TABLE retail.orders (
        id INTEGER, line INTEGER, customer_id INTEGER REFERENCES retail.customers (id),
        amount DECIMAL(10,2), PRIMARY KEY (id, line))""",
    "CREATE VIEW retail.big_orders AS SELECT * FROM retail.orders WHERE amount > 100",
    "COMMENT ON TABLE retail.orders IS 'one row per order line'",
    "COMMENT ON VIEW retail.big_orders IS 'orders above 100'",
    "COMMENT ON COLUMN retail.orders.amount IS 'in euro'",
    "CREATE MACRO retail.add_tax(amount, rate := 0.2) AS amount * (1 + rate)",
    "COMMENT ON MACRO retail.add_tax IS 'gross from net'",
    "CREATE MACRO retail.order_total(o) AS o",
    "USE sales",
    "CREATE SCHEMA q1",
    "CREATE TABLE q1.targets (region VARCHAR, target BIGINT)",
    """USE "o'brien_%cät" """,
    """CREATE SCHEMA "s.p*ce_%" """,
    'CREATE TABLE "s.p*ce_%"."t\'b\\l" ("it\'s" INTEGER PRIMARY KEY, "naïve ""col""" VARCHAR, "back`tick" DOUBLE)',
    """CREATE TABLE "s.p*ce_%"."tXbXl" (id INTEGER)""",
    """CREATE MACRO "s.p*ce_%"."f'n"(x) AS x""",
    """USE "tick`cat" """,
    """CREATE TABLE main."a`b" (x INTEGER)""",
    "USE memory",
    "COMMENT ON TABLE main.all_types IS 'a column of every service type'",
]

# Procedures have no DuckDB counterpart: the service's own list.
# (catalog, schema, name, comment, [(name, mode, is_result, data_type, precision, scale, octets, comment)])
SEED_PROCEDURES = [
    ("market", "retail", "restock", "refills the shelves", [
        ("item", "IN", "NO", "STRING", None, None, 2147483647, "what to refill"),
        ("quantity", "INOUT", "NO", "INT", 10, 0, None, None),
        ("price", "IN", "NO", "DECIMAL(10,2)", 10, 2, None, None),
        ("ok", "OUT", "NO", "BOOLEAN", None, None, None, None),
        ("result", "OUT", "YES", "DOUBLE", 15, None, None, "the new stock"),
    ]),
    ("market", "retail", "purge", None, []),
    ("o'brien_%cät", "s.p*ce_%", "p'roc", "odd names", [
        ("a'rg", "IN", "NO", "BIGINT", 19, 0, None, None),
    ]),
]

# ------------------------------------------------------------- the syntax

_IDENT = r"`(?:[^`]|``)*`"
_LIT = r"'(?:[^'\\]|''|\\.)*'"


def _name(token):
    return token[1:-1].replace("``", "`")


def _literal(token):
    body, out, i = token[1:-1], [], 0
    while i < len(body):
        ch = body[i]
        if ch == "\\":
            out.append(body[i + 1])
            i += 2
        elif ch == "'":
            out.append("'")
            i += 2
        else:
            out.append(ch)
            i += 1
    return "".join(out)


def _opt(group):
    return None if group is None else _literal(group)


_ROUTINE_SELECT = "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
_PARAMETER_SELECT = (
    "SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, p.parameter_mode, "
    "p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, p.character_octet_length, "
    "p.ordinal_position, p.comment FROM ")
_PREFIX = rf"(system|{_IDENT})"

FORMS = {
    "catalogs": re.compile(r"SHOW CATALOGS"),
    "schemas": re.compile(rf"SHOW SCHEMAS IN (?:ALL CATALOGS|(?P<catalog>{_IDENT}))(?: LIKE (?P<schema>{_LIT}))?"),
    "tables": re.compile(
        rf"SHOW TABLES IN (?:ALL CATALOGS|CATALOG (?P<catalog>{_IDENT}))"
        rf"(?: SCHEMA LIKE (?P<schema>{_LIT}))?(?: LIKE (?P<table>{_LIT}))?"),
    "columns": re.compile(
        rf"SHOW COLUMNS IN (?:ALL CATALOGS|CATALOG (?P<catalog>{_IDENT}))(?: SCHEMA LIKE (?P<schema>{_LIT}))?"
        rf"(?: TABLE LIKE (?P<table>{_LIT}))?(?: LIKE (?P<column>{_LIT}))?"),
    "keys": re.compile(
        rf"SHOW KEYS IN CATALOG (?P<catalog>{_IDENT}) IN SCHEMA (?P<schema>{_IDENT}) IN TABLE (?P<table>{_IDENT})"),
    "foreign_keys": re.compile(
        rf"SHOW FOREIGN KEYS IN CATALOG (?P<catalog>{_IDENT}) IN SCHEMA (?P<schema>{_IDENT})"
        rf" IN TABLE (?P<table>{_IDENT})"),
    "routines": re.compile(
        re.escape(_ROUTINE_SELECT) + _PREFIX.replace("(", "(?P<prefix>", 1)
        + r"\.information_schema\.routines WHERE routine_type = '(?P<kind>FUNCTION|PROCEDURE)'"
        rf"(?: AND routine_schema LIKE (?P<schema>{_LIT}))?(?: AND routine_name LIKE (?P<name>{_LIT}))?"
        r" ORDER BY routine_catalog, routine_schema, routine_name"),
    "parameters": re.compile(
        re.escape(_PARAMETER_SELECT) + _PREFIX.replace("(", "(?P<prefix>", 1)
        + r"\.information_schema\.parameters p JOIN (?P=prefix)\.information_schema\.routines r ON "
        r"p\.specific_catalog = r\.specific_catalog AND p\.specific_schema = r\.specific_schema AND "
        r"p\.specific_name = r\.specific_name WHERE r\.routine_type = 'PROCEDURE'"
        rf"(?: AND p\.specific_schema LIKE (?P<schema>{_LIT}))?(?: AND p\.specific_name LIKE (?P<name>{_LIT}))?"
        rf"(?: AND p\.parameter_name LIKE (?P<column>{_LIT}))?"
        r" ORDER BY p\.specific_catalog, p\.specific_schema, p\.specific_name, p\.ordinal_position"),
}

_CATALOG_SYNTAX = re.compile(r"^\s*SHOW\b|information_schema\s*\.\s*(routines|parameters)\b", re.I)


def is_catalog_statement(sql):
    """True for a text in the syntax of the catalog statements."""
    return bool(_CATALOG_SYNTAX.search(sql))


# ----------------------------------------------------------- the matching

def _show_matcher(pattern):
    """'*' any run, '.' one character, everything else itself; ignoring case."""
    if pattern is None:
        return lambda name: True
    parts = [".*" if ch == "*" else "." if ch == "." else re.escape(ch) for ch in pattern]
    regex = re.compile("".join(parts), re.S | re.I)
    return lambda name: regex.fullmatch(name) is not None


def _like_matcher(pattern):
    """SQL LIKE: '%' any run, '_' one character, backslash escapes; with case."""
    if pattern is None:
        return lambda name: True
    parts, i = [], 0
    while i < len(pattern):
        ch = pattern[i]
        if ch == "\\" and i + 1 < len(pattern):
            parts.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        parts.append(".*" if ch == "%" else "." if ch == "_" else re.escape(ch))
        i += 1
    regex = re.compile("".join(parts), re.S)
    return lambda name: name is not None and regex.fullmatch(name) is not None


# ---------------------------------------------------------- the answers

_HIDDEN_SCHEMAS = ("information_schema", "pg_catalog")


def _not_found(error_class, sql_state, what):
    return database.StatementError(error_class, sql_state, what)


class Catalog:
    """Answers the catalog statements of one database."""

    def __init__(self, connection):
        for sql in SEED_SQL:
            connection.execute(sql)
        self.procedures = list(SEED_PROCEDURES)

    def answer(self, cursor, sql):
        """The answer to a catalog statement as an Arrow table; StatementError otherwise."""
        for kind, form in FORMS.items():
            match = form.fullmatch(sql)
            if match:
                return getattr(self, "_" + kind)(cursor, match)
        raise database.StatementError("PARSE_SYNTAX_ERROR", "42601",
                             "Syntax error: not a catalog statement this service understands.")

    # ---- catalog objects

    @staticmethod
    def _catalogs_of(cursor, catalog=None):
        names = [row[0] for row in cursor.execute(
            "SELECT database_name FROM duckdb_databases() WHERE NOT internal ORDER BY database_name").fetchall()]
        if catalog is None:
            return names
        if catalog not in names:
            raise _not_found("NO_SUCH_CATALOG_EXCEPTION", "42704", f"Catalog '{catalog}' was not found.")
        return [catalog]

    @staticmethod
    def _schemas_of(cursor, catalog):
        rows = cursor.execute(
            "SELECT schema_name FROM duckdb_schemas() WHERE database_name = ? ORDER BY schema_name",
            [catalog]).fetchall()
        return [row[0] for row in rows if row[0] not in _HIDDEN_SCHEMAS]

    @staticmethod
    def _tables_of(cursor, catalog, schema):
        """(name, type, comment) of the tables and views of one schema, by name."""
        rows = cursor.execute(
            "SELECT table_name, 'TABLE', comment FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? "
            "UNION ALL SELECT view_name, 'VIEW', comment FROM duckdb_views() "
            "WHERE NOT internal AND database_name = ? AND schema_name = ? ORDER BY 1",
            [catalog, schema, catalog, schema]).fetchall()
        return rows

    def _table(self, cursor, catalog, schema, table):
        self._catalogs_of(cursor, catalog)
        if schema not in self._schemas_of(cursor, catalog):
            raise _not_found("SCHEMA_NOT_FOUND", "3F000", f"Schema '{catalog}.{schema}' was not found.")
        if table not in [row[0] for row in self._tables_of(cursor, catalog, schema)]:
            raise _not_found("TABLE_OR_VIEW_NOT_FOUND", "42P01", f"Table '{catalog}.{schema}.{table}' was not found.")

    # ---- the statements

    def _catalogs(self, cursor, match):
        return pa.table({"catalog": pa.array(self._catalogs_of(cursor), pa.string())})

    def _schemas(self, cursor, match):
        catalog = match["catalog"] and _name(match["catalog"])
        wanted = _show_matcher(_opt(match["schema"]))
        names, catalogs = [], []
        for each in self._catalogs_of(cursor, catalog):
            for schema in self._schemas_of(cursor, each):
                if wanted(schema):
                    names.append(schema)
                    catalogs.append(each)
        columns = {"databaseName": pa.array(names, pa.string())}
        if catalog is None:
            columns["catalog"] = pa.array(catalogs, pa.string())
        return pa.table(columns)

    def _tables(self, cursor, match):
        catalog = match["catalog"] and _name(match["catalog"])
        schema_ok, table_ok = _show_matcher(_opt(match["schema"])), _show_matcher(_opt(match["table"]))
        rows = []
        for each in self._catalogs_of(cursor, catalog):
            for schema in filter(schema_ok, self._schemas_of(cursor, each)):
                for name, kind, comment in self._tables_of(cursor, each, schema):
                    if table_ok(name):
                        rows.append((each, schema, name, kind, comment))
        return _table_of(rows, [("catalogName", pa.string()), ("namespace", pa.string()),
                                ("tableName", pa.string()), ("tableType", pa.string()),
                                ("remarks", pa.string())])

    def _columns(self, cursor, match):
        catalog = match["catalog"] and _name(match["catalog"])
        schema_ok, table_ok = _show_matcher(_opt(match["schema"])), _show_matcher(_opt(match["table"]))
        column_ok = _show_matcher(_opt(match["column"]))
        rows = []
        for each in self._catalogs_of(cursor, catalog):
            for schema in filter(schema_ok, self._schemas_of(cursor, each)):
                for table, _, _ in self._tables_of(cursor, each, schema):
                    if not table_ok(table):
                        continue
                    rows.extend(row for row in self._column_rows(cursor, each, schema, table) if column_ok(row[3]))
        return _table_of(rows, [
            ("catalogName", pa.string()), ("namespace", pa.string()), ("tableName", pa.string()),
            ("col_name", pa.string()), ("columnType", pa.string()), ("columnSize", pa.int32()),
            ("decimalDigits", pa.int32()), ("radix", pa.int32()), ("isNullable", pa.string()),
            ("remarks", pa.string()), ("ordinalPosition", pa.int32()), ("isAutoIncrement", pa.string())])

    @staticmethod
    def _column_rows(cursor, catalog, schema, table):
        described = cursor.execute(
            "SELECT column_name, column_index, is_nullable, comment FROM duckdb_columns() "
            "WHERE database_name = ? AND schema_name = ? AND table_name = ? ORDER BY column_index",
            [catalog, schema, table]).fetchall()
        # The service's type of each column, as a result of it would carry.
        types = cursor.execute(f"SELECT * FROM {_quoted(catalog, schema, table)} LIMIT 0").to_arrow_table().schema
        rows = []
        for (name, index, nullable, comment), field in zip(described, types):
            type_text = arrow_results.plan_type(field.type).type_text
            size, digits, radix = _numeric_facts(type_text)
            rows.append((catalog, schema, table, name, type_text, size, digits, radix,
                         "true" if nullable else "false", comment, index, "false"))
        return rows

    def _keys(self, cursor, match):
        catalog, schema, table = (_name(match[k]) for k in ("catalog", "schema", "table"))
        self._table(cursor, catalog, schema, table)
        rows = []
        for columns, constraint in cursor.execute(
                "SELECT constraint_column_names, constraint_name FROM duckdb_constraints() "
                "WHERE database_name = ? AND schema_name = ? AND table_name = ? AND constraint_type = 'PRIMARY KEY'",
                [catalog, schema, table]).fetchall():
            for seq, column in enumerate(columns, start=1):
                rows.append((catalog, schema, table, column, seq, constraint))
        return _table_of(rows, [("catalogName", pa.string()), ("namespace", pa.string()),
                                ("tableName", pa.string()), ("col_name", pa.string()), ("keySeq", pa.int32()),
                                ("constraintName", pa.string())])

    def _foreign_keys(self, cursor, match):
        catalog, schema, table = (_name(match[k]) for k in ("catalog", "schema", "table"))
        self._table(cursor, catalog, schema, table)
        rows = []
        for columns, constraint, parent, parent_columns in cursor.execute(
                "SELECT constraint_column_names, constraint_name, referenced_table, referenced_column_names "
                "FROM duckdb_constraints() WHERE database_name = ? AND schema_name = ? AND table_name = ? "
                "AND constraint_type = 'FOREIGN KEY' ORDER BY constraint_index",
                [catalog, schema, table]).fetchall():
            for seq, (column, parent_column) in enumerate(zip(columns, parent_columns), start=1):
                rows.append((catalog, schema, parent, parent_column, catalog, schema, table, column, seq,
                             constraint, 7))
        return _table_of(rows, [
            ("parentCatalogName", pa.string()), ("parentNamespace", pa.string()), ("parentTableName", pa.string()),
            ("parentColName", pa.string()), ("catalogName", pa.string()), ("namespace", pa.string()),
            ("tableName", pa.string()), ("col_name", pa.string()), ("keySeq", pa.int32()),
            ("constraintName", pa.string()), ("deferrability", pa.int32())])

    def _routine_rows(self, cursor, prefix, kind):
        """(catalog, schema, name, comment) of the routines of one kind."""
        catalog = None if prefix == "system" else _name(prefix)
        catalogs = self._catalogs_of(cursor, catalog)
        if kind == "PROCEDURE":
            return [(c, s, n, comment) for c, s, n, comment, _ in self.procedures if c in catalogs]
        rows = cursor.execute(
            "SELECT database_name, schema_name, function_name, comment FROM duckdb_functions() "
            "WHERE NOT internal AND function_type IN ('macro', 'table_macro')").fetchall()
        return [row for row in rows if row[0] in catalogs]

    def _routines(self, cursor, match):
        schema_ok, name_ok = _like_matcher(_opt(match["schema"])), _like_matcher(_opt(match["name"]))
        rows = sorted(((c, s, n, comment, n) for c, s, n, comment in
                       self._routine_rows(cursor, match["prefix"], match["kind"]) if schema_ok(s) and name_ok(n)),
                      key=lambda row: row[:3])
        return _table_of(rows, [("routine_catalog", pa.string()), ("routine_schema", pa.string()),
                                ("routine_name", pa.string()), ("comment", pa.string()),
                                ("specific_name", pa.string())])

    def _parameters(self, cursor, match):
        catalog = None if match["prefix"] == "system" else _name(match["prefix"])
        catalogs = self._catalogs_of(cursor, catalog)
        schema_ok, name_ok = _like_matcher(_opt(match["schema"])), _like_matcher(_opt(match["name"]))
        column_ok = _like_matcher(_opt(match["column"]))
        rows = []
        for c, s, n, _, parameters in sorted(self.procedures, key=lambda p: p[:3]):
            if c not in catalogs or not schema_ok(s) or not name_ok(n):
                continue
            for position, (name, mode, is_result, data_type, precision, scale, octets, comment) in enumerate(
                    parameters, start=1):
                if column_ok(name):
                    rows.append((c, s, n, name, mode, is_result, data_type, precision, scale, octets, position,
                                 comment))
        return _table_of(rows, [
            ("specific_catalog", pa.string()), ("specific_schema", pa.string()), ("specific_name", pa.string()),
            ("parameter_name", pa.string()), ("parameter_mode", pa.string()), ("is_result", pa.string()),
            ("data_type", pa.string()), ("numeric_precision", pa.int32()), ("numeric_scale", pa.int32()),
            ("character_octet_length", pa.int32()), ("ordinal_position", pa.int32()), ("comment", pa.string())])


def _quoted(*names):
    return ".".join('"' + name.replace('"', '""') + '"' for name in names)


def _table_of(rows, columns):
    return pa.table({name: pa.array([row[i] for row in rows], type_)
                     for i, (name, type_) in enumerate(columns)})


_PRECISION = {"TINYINT": 3, "SMALLINT": 5, "INT": 10, "BIGINT": 19, "FLOAT": 7, "DOUBLE": 15}
_DECIMAL = re.compile(r"DECIMAL\((\d+),(\d+)\)")


def _numeric_facts(type_text):
    """(size, decimal digits, radix) of a service type; None where they do not apply."""
    decimal = _DECIMAL.fullmatch(type_text)
    if decimal:
        return int(decimal.group(1)), int(decimal.group(2)), 10
    if type_text in _PRECISION:
        return _PRECISION[type_text], 0, 10
    return None, None, None
