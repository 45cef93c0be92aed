"""The telemetry endpoint's wire format, checked strictly.

The body is {"uploadTime": int64, "protoLogs": [text, ...]}; each text is one
event as compact JSON. Keys must come in their fixed order, optional members
are left out rather than null, integers fit their width, enumerations are
written by name, and empty arrays are never sent.
"""

import json

from .wire import ApiError, bad

INT64 = ("int", 64)
INT32 = ("int", 32)
STRING = ("string",)
BOOL = ("bool",)


def enum(*names):
    return ("enum", names)


def record(name, *fields):
    """fields: (key, type, required)."""
    return ("record", name, fields)


STRINGS = ("strings",)

PROXY_AUTH_TYPE = enum("AUTH_UNSPECIFIED", "NONE", "BASIC", "SPNEGO")
HOST_DETAILS = record("HostDetails", ("host_url", STRING, False), ("port", INT32, False),
                      ("proxy_auth_type", PROXY_AUTH_TYPE, False))

SYSTEM_CONFIGURATION = record("DriverSystemConfiguration", *[
    (key, STRING, False) for key in (
        "driver_version", "runtime_name", "runtime_version", "runtime_vendor", "os_name",
        "os_version", "os_arch", "driver_name", "client_app_name", "locale_name",
        "char_set_encoding", "process_name")])

CONNECTION_PARAMETERS = record("DriverConnectionParameters", *[
    (key, kind, False) for key, kind in (
        ("http_path", STRING), ("mode", enum("TYPE_UNSPECIFIED", "THRIFT", "SEA")),
        ("host_info", HOST_DETAILS), ("use_proxy", BOOL),
        ("auth_mech", enum("TYPE_UNSPECIFIED", "OTHER", "PAT", "OAUTH")),
        ("auth_flow", enum("TYPE_UNSPECIFIED", "TOKEN_PASSTHROUGH", "CLIENT_CREDENTIALS",
                           "BROWSER_BASED_AUTHENTICATION")),
        ("auth_scope", STRING), ("use_system_proxy", BOOL), ("non_proxy_hosts", STRINGS),
        ("use_mk_proxy", BOOL), ("proxy_host_info", HOST_DETAILS),
        ("mk_proxy_host_info", HOST_DETAILS), ("discovery_mode_enabled", BOOL),
        ("discovery_url", STRING), ("use_empty_metadata", BOOL),
        ("support_many_parameters", BOOL), ("ssl_trust_store_type", STRING),
        ("check_certificate_revocation", BOOL),
        ("accept_undetermined_certificate_revocation", BOOL),
        ("google_service_account", STRING), ("google_credential_file_path", STRING),
        ("http_connection_pool_size", INT64), ("enable_sea_hybrid_results", BOOL),
        ("enable_complex_datatype_support", BOOL), ("allow_self_signed_support", BOOL),
        ("use_system_trust_store", BOOL), ("rows_fetched_per_block", INT64),
        ("azure_workspace_resource_id", STRING), ("azure_tenant_id", STRING),
        ("string_column_length", INT32), ("enable_token_cache", BOOL),
        ("token_endpoint", STRING), ("auth_endpoint", STRING), ("enable_arrow", BOOL),
        ("enable_direct_results", BOOL), ("enable_jwt_assertion", BOOL),
        ("jwt_key_file", STRING), ("jwt_algorithm", STRING), ("socket_timeout", INT64),
        ("allowed_volume_ingestion_paths", STRING), ("async_poll_interval_millis", INT64),
        ("query_tags", STRING), ("enable_metric_view_metadata", BOOL), ("auto_commit", BOOL),
        ("fetch_auto_commit_from_server", BOOL), ("enable_geospatial_support", BOOL))])

OPERATION_TYPES = (
    "TYPE_UNSPECIFIED", "CREATE_SESSION", "DELETE_SESSION", "EXECUTE_STATEMENT",
    "EXECUTE_STATEMENT_ASYNC", "CLOSE_STATEMENT", "CANCEL_STATEMENT", "LIST_TYPE_INFO",
    "LIST_CATALOGS", "LIST_SCHEMAS", "LIST_TABLES", "LIST_TABLE_TYPES", "LIST_COLUMNS",
    "LIST_FUNCTIONS", "LIST_PRIMARY_KEYS", "LIST_IMPORTED_KEYS", "LIST_EXPORTED_KEYS",
    "LIST_CROSS_REFERENCES")

SQL_EXECUTION_EVENT = record(
    "SqlExecutionEvent",
    ("statement_type", enum("TYPE_UNSPECIFIED", "QUERY", "SQL", "UPDATE", "METADATA", "VOLUME"), False),
    ("is_compressed", BOOL, False),
    ("execution_result", enum("FORMAT_UNSPECIFIED", "INLINE_ARROW", "INLINE_JSON", "EXTERNAL_LINKS",
                              "COLUMNAR_INLINE"), False),
    ("chunk_id", INT64, False),
    ("retry_count", INT64, False),
    ("chunk_details", record("ChunkDetails", ("initial_chunk_latency_millis", INT64, False),
                             ("slowest_chunk_latency_millis", INT64, False),
                             ("total_chunks_present", INT32, False),
                             ("total_chunks_iterated", INT32, False),
                             ("sum_chunks_download_time_millis", INT64, False)), False),
    ("result_latency", record("ResultLatency", ("result_set_ready_latency_millis", INT64, False),
                              ("result_set_consumption_latency_millis", INT64, False)), False),
    ("operation_detail", record("OperationDetail", ("n_operation_status_calls", INT32, False),
                                ("operation_status_latency_millis", INT64, False),
                                ("operation_type", enum(*OPERATION_TYPES), False),
                                ("is_internal_call", BOOL, False)), False),
    ("java_uses_patched_arrow", BOOL, False))

SQL_DRIVER_LOG = record(
    "SqlDriverLog",
    ("session_id", STRING, False),
    ("sql_statement_id", STRING, False),
    ("system_configuration", SYSTEM_CONFIGURATION, False),
    ("driver_connection_params", CONNECTION_PARAMETERS, False),
    ("auth_type", STRING, False),
    ("vol_operation", record("VolumeOperationEvent",
                             ("volume_operation_type",
                              enum("TYPE_UNSPECIFIED", "PUT", "GET", "DELETE", "LIST", "QUERY"), False),
                             ("volume_path", STRING, False), ("local_file", STRING, False)), False),
    ("sql_operation", SQL_EXECUTION_EVENT, False),
    ("error_info", record("DriverErrorInfo", ("error_name", STRING, False),
                          ("stack_trace", STRING, False)), False),
    ("operation_latency_ms", INT64, False))

FRONTEND_LOG = record(
    "TelemetryFrontendLog",
    ("workspace_id", INT64, True),
    ("frontend_log_event_id", STRING, True),
    ("context", record("FrontendLogContext",
                       ("client_context", record("TelemetryClientContext", ("user_agent", STRING, False)),
                        False),
                       ("timestamp_millis", INT64, True)), False),
    ("entry", record("FrontendLogEntry", ("sql_driver_log", SQL_DRIVER_LOG, False)), False))

REQUEST = record("TelemetryRequest", ("uploadTime", INT64, True), ("protoLogs", ("texts",), True))


def _check(value, kind, where):
    tag = kind[0]
    if tag == "int":
        if isinstance(value, bool) or not isinstance(value, int):
            raise bad(f"{where}: expected an integer, got {json.dumps(value)}")
        bits = kind[1]
        if not -2**(bits - 1) <= value < 2**(bits - 1):
            raise bad(f"{where}: {value} does not fit int{bits}")
    elif tag == "string":
        if not isinstance(value, str):
            raise bad(f"{where}: expected a string, got {json.dumps(value)}")
    elif tag == "bool":
        if not isinstance(value, bool):
            raise bad(f"{where}: expected a boolean, got {json.dumps(value)}")
    elif tag == "enum":
        if value not in kind[1]:
            raise bad(f"{where}: {json.dumps(value)} is not one of {', '.join(kind[1])}")
    elif tag in ("strings", "texts"):
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise bad(f"{where}: expected an array of strings")
        if tag == "strings" and not value:
            raise bad(f"{where}: an empty array is never sent")
    else:
        _check_record(value, kind, where)


def _check_record(obj, kind, where):
    _, name, fields = kind
    if not isinstance(obj, dict):
        raise bad(f"{where}: {name} must be an object")
    order = [key for key, _, _ in fields]
    for key in obj:
        if key not in order:
            raise bad(f"{where}: unknown field `{key}` in {name}")
    present = [key for key in order if key in obj]
    if list(obj) != present:
        raise bad(f"{where}: fields of {name} out of order: {', '.join(obj)}")
    for key, field_kind, required in fields:
        if key not in obj:
            if required:
                raise bad(f"{where}: missing field `{key}` in {name}")
            continue
        if obj[key] is None:
            raise bad(f"{where}: `{key}` in {name} is null; absent members are left out")
        _check(obj[key], field_kind, f"{where}.{key}")


def _parse(text, where):
    def no_duplicates(pairs):
        result = {}
        for key, value in pairs:
            if key in result:
                raise bad(f"{where}: duplicate field `{key}`")
            result[key] = value
        return result
    try:
        return json.loads(text, object_pairs_hook=no_duplicates)
    except ApiError:
        raise
    except ValueError as exc:
        raise ApiError(400, "MALFORMED_REQUEST", f"{where}: malformed JSON: {exc}") from None


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def read_telemetry_request(body):
    """The events of one batch, each checked; ApiError 400 on any breach."""
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise ApiError(400, "MALFORMED_REQUEST", "body is not UTF-8") from None
    request = _parse(text, "body")
    _check_record(request, REQUEST, "body")
    if compact(request) != text:
        raise bad("body: not written compactly")
    events = []
    for i, log in enumerate(request["protoLogs"]):
        where = f"protoLogs[{i}]"
        event = _parse(log, where)
        _check_record(event, FRONTEND_LOG, where)
        if compact(event) != log:
            raise bad(f"{where}: not written compactly")
        events.append(event)
    return events
