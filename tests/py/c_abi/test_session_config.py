"""Statuses and messages of the session configuration exports."""
import pytest

from kernel_c import SIGNATURES, last_error

BAD = b"\xff\xfe"

# A valid argument list for each setter (after the handle).
VALID = {
    "warehouse": (b"https://host", b"wh"),
    "http_path": (b"host", b"/sql/1.0/warehouses/wh"),
    "auth_pat": (b"token",),
    "auth_m2m": (b"id", b"secret"),
    "auth_m2m_jwt": (b"id", b"key.pem", b"kid", None, None, None, None),
    "auth_u2m": (None, 0, None),
    "auth_azure_sp": (b"id", b"secret", None, None),
    "identity_federation_client_id": (b"fed",),
    "oauth_scopes": (b"a, b",),
    "oauth_token_endpoint": (b"",),
    "u2m_token_cache_config": (True, None),
    "proxy": (b"http://proxy:3128", None, None, None),
    "tls_trusted_certs": (b"", 0),
    "tls_client_certificate": (b"CERT", 4, b"KEY", 3),
    "tls_allow_self_signed": (True,),
    "tls_skip_hostname_verification": (False,),
    "request_timeout": (0,),
    "max_connections": (1,),
    "retry_config": (1000, 5000, 3, 0),
    "custom_header": (b"X-A", b""),
    "session_conf": (b"ANSI_MODE", b"true"),
    "client_conf": (b"morvelkast_enabled", b" FALSE "),
    "ignore_transactions": (False,),
    "driver_system_configuration": (None,) * 12,
    "telemetry_config": (False, 1, 1, 0, 0, 1),
    "telemetry_circuit_breaker_config": (False, 0, 0),
}


def setter(kernel, name):
    return getattr(kernel, "kernel_session_config_set_" + name)


def test_every_setter_is_covered():
    names = {n[len("kernel_session_config_set_"):] for n in SIGNATURES if n.startswith("kernel_session_config_set_")}
    assert names == set(VALID) and len(names) == 26


@pytest.mark.parametrize("name", sorted(VALID))
def test_setter_accepts_valid_arguments(kernel, config, name):
    assert setter(kernel, name)(config, *VALID[name]) == 0
    assert last_error(kernel) is None


@pytest.mark.parametrize("name", sorted(VALID))
def test_null_handle_is_checked_before_the_arguments(kernel, name):
    args = tuple(None if isinstance(a, bytes) else a for a in VALID[name])
    assert setter(kernel, name)(None, *args) == 1
    assert last_error(kernel)["message"] == b"config handle must not be null"


def test_new_with_null_out(kernel):
    assert kernel.kernel_session_config_new(None) == 1
    assert last_error(kernel)["message"] == b"kernel_session_config_new: out must not be null"


FAILURES = [
    ("warehouse", (None, b"wh"), b"host must not be null"),
    ("warehouse", (b"h", None), b"warehouse_id must not be null"),
    ("warehouse", (BAD, None), b"host is not valid UTF-8"),
    ("http_path", (b"h", None), b"http_path must not be null"),
    ("auth_pat", (None,), b"token must not be null"),
    ("auth_m2m", (b"id", None), b"client_secret must not be null"),
    ("auth_m2m", (None, None), b"client_id must not be null"),
    ("auth_m2m_jwt", (b"id", None, b"kid", None, None, None, None), b"jwt_key_file must not be null"),
    ("auth_m2m_jwt", (b"id", b"k", None, BAD, None, None, None), b"jwt_kid must not be null"),
    ("auth_m2m_jwt", (b"id", b"k", b"kid", BAD, None, None, None), b"jwt_passphrase is not valid UTF-8"),
    ("auth_m2m_jwt", (b"id", b"k", b"kid", None, None, None, BAD), b"token_url is not valid UTF-8"),
    ("auth_u2m", (BAD, 0, BAD), b"client_id is not valid UTF-8"),
    ("auth_u2m", (None, 8050, BAD), b"scopes is not valid UTF-8"),
    ("auth_azure_sp", (b"id", None, None, None), b"azure_client_secret must not be null"),
    ("auth_azure_sp", (b"id", b"s", None, BAD), b"azure_workspace_resource_id is not valid UTF-8"),
    ("identity_federation_client_id", (None,), b"client_id must not be null"),
    ("oauth_scopes", (None,), b"scopes must not be null"),
    ("oauth_token_endpoint", (None,), b"token_endpoint must not be null"),
    ("u2m_token_cache_config", (True, BAD), b"passphrase is not valid UTF-8"),
    ("proxy", (None, None, None, None), b"proxy url must not be null"),
    ("proxy", (b"u", b"user", BAD, None), b"proxy password is not valid UTF-8"),
    ("proxy", (b"u", None, None, BAD), b"proxy bypass_hosts is not valid UTF-8"),
    ("tls_trusted_certs", (None, 5), b"trusted certs pem must not be null"),
    ("tls_client_certificate", (None, 4, b"KEY", 3), b"mTLS client cert must be a non-empty PEM buffer"),
    ("tls_client_certificate", (b"CERT", 0, None, 0), b"mTLS client cert must be a non-empty PEM buffer"),
    ("tls_client_certificate", (b"CERT", 4, None, 3), b"mTLS client key must be a non-empty PEM buffer"),
    ("max_connections", (0,), b"max_connections must be greater than 0"),
    ("retry_config", (0, 5000, 3, 0), b"retry min_wait_ms must be > 0"),
    ("custom_header", (None, None), b"header name must not be null"),
    ("custom_header", (b"X-A", None), b"header value must not be null"),
    ("custom_header", (b"X-A", b"1\r\nX-Evil: 2"), b'invalid custom HTTP header value for "X-A": failed to parse header value'),
    ("custom_header", (b"X-A", b"1\n"), b'invalid custom HTTP header value for "X-A": failed to parse header value'),
    ("custom_header", (b"X-A", b"\r"), b'invalid custom HTTP header value for "X-A": failed to parse header value'),
    ("custom_header", (b"X-A\r\nX-Evil", b"1"), b'invalid custom HTTP header name "X-A\\r\\nX-Evil": invalid HTTP header name'),
    ("session_conf", (None, b"v"), b"session_conf key must not be null"),
    ("session_conf", (b"k", None), b"session_conf value must not be null"),
    ("client_conf", (None, b"v"), b"client_conf key must not be null"),
    ("client_conf", (b"k", BAD), b"client_conf value is not valid UTF-8"),
    ("client_conf", (b"ANSI_MODE", b"true"),
     b'unknown client conf key "ANSI_MODE"; recognised client-side result knobs are ["morvelkast_enabled", '
     b'"morvelkast_link_prefetch_window", "morvelkast_max_chunks_in_memory", "inline_max_chunks_in_memory", '
     b'"complex_types_as_json", "intervals_as_string"]. (Server session confs like ANSI_MODE / TIMEZONE go '
     b'through session_conf, not here.)'),
    ("driver_system_configuration", (BAD, BAD) + (None,) * 10, b"driver_version is not valid UTF-8"),
    ("driver_system_configuration", (BAD,) + (None,) * 11, b"driver_name is not valid UTF-8"),
    ("driver_system_configuration", (None,) * 11 + (BAD,), b"process_name is not valid UTF-8"),
    ("telemetry_config", (False, 0, 1, 0, 0, 1), b"telemetry batch_size must be > 0"),
    ("telemetry_config", (True, 1, 0, 0, 0, 0), b"telemetry flush_interval_ms must be > 0"),
    ("telemetry_config", (True, 1, 1, 0, 0, 0), b"telemetry close_flush_timeout_ms must be > 0"),
    ("telemetry_circuit_breaker_config", (True, 0, 0), b"telemetry circuit breaker threshold must be > 0 when enabled"),
    ("telemetry_circuit_breaker_config", (True, 1, 0), b"telemetry circuit breaker timeout_ms must be > 0 when enabled"),
]


@pytest.mark.parametrize("name,args,message", FAILURES, ids=[f"{f[0]}-{i}" for i, f in enumerate(FAILURES)])
def test_argument_failures(kernel, config, name, args, message):
    assert setter(kernel, name)(config, *args) == 1
    error = last_error(kernel)
    assert error["code"] == 1
    assert error["message"] == message


def test_counts_and_durations_at_their_limits(kernel, config):
    max_u64 = 2**64 - 1
    assert kernel.kernel_session_config_set_retry_config(config, max_u64, max_u64, 2**32 - 1, max_u64) == 0
    assert kernel.kernel_session_config_set_request_timeout(config, max_u64) == 0
    assert kernel.kernel_session_config_set_telemetry_config(config, True, 2**64 - 1, max_u64, 0, max_u64, max_u64) == 0
    assert kernel.kernel_session_config_set_client_conf(config, b"Morvelkast_Max_Chunks_In_Memory", b" 1000 ") == 0


