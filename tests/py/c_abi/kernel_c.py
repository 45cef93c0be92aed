"""ctypes declarations of the kernel's C interface, shared by the tests and their child processes."""
import ctypes
import importlib.machinery
import os
import pathlib
from ctypes import POINTER, c_bool, c_char_p, c_int32, c_size_t, c_uint16, c_uint32, c_uint64, c_void_p

ROOT = pathlib.Path(__file__).resolve().parents[3]
# The C library, which programs outside Python link. KERNEL_C_LIBRARY names
# another build of the same interface (a sanitizer build) to stand in for it,
# and for the module file below.
LIBRARY = pathlib.Path(os.environ.get("KERNEL_C_LIBRARY", ROOT / "build" / "libselvandrix_sql_kernel.so"))


def module_file():
    """The Python module's file, found without importing it: the one in the
    package folder under the build folder SELVANDRIX_KERNEL_MODULE_DIR names,
    else the installed one (None when there is none)."""
    module_dir = os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR")
    spec = importlib.machinery.PathFinder.find_spec("selvandrix_sql_kernel", [module_dir] if module_dir else None)
    return pathlib.Path(spec.origin).with_name("selvandrix_sql_kernel.abi3.so") if spec else None


def module_path():
    """The folder that holds the module's package: a child with it on its
    PYTHONPATH imports this same module."""
    return str(module_file().parents[1])


# What a Python process loads: the module file itself, so that the C interface
# and the module share one kernel (one logging slot, one C run time).
IN_PROCESS_LIBRARY = LIBRARY if "KERNEL_C_LIBRARY" in os.environ else module_file()


class KernelErrorInfo(ctypes.Structure):
    _fields_ = [
        ("code", c_int32),
        ("message", c_char_p),
        ("sql_state", c_char_p),
        ("vendor_code", c_int32),
        ("http_status", c_uint16),
        ("retryable", c_bool),
        ("query_id", c_char_p),
    ]


LOG_CALLBACK = ctypes.CFUNCTYPE(None, c_char_p, c_char_p, c_char_p, c_void_p)

_S, _H = c_char_p, c_void_p
SIGNATURES = {
    "kernel_get_last_error": (c_bool, [POINTER(KernelErrorInfo)]),
    "kernel_init_logging": (c_int32, [_S, _S]),
    "kernel_init_logging_callback": (c_int32, [_S, LOG_CALLBACK, c_void_p]),
    "kernel_session_config_new": (c_int32, [POINTER(c_void_p)]),
    "kernel_session_config_free": (None, [_H]),
    "kernel_session_config_set_warehouse": (c_int32, [_H, _S, _S]),
    "kernel_session_config_set_http_path": (c_int32, [_H, _S, _S]),
    "kernel_session_config_set_auth_pat": (c_int32, [_H, _S]),
    "kernel_session_config_set_auth_m2m": (c_int32, [_H, _S, _S]),
    "kernel_session_config_set_auth_m2m_jwt": (c_int32, [_H, _S, _S, _S, _S, _S, _S, _S]),
    "kernel_session_config_set_auth_u2m": (c_int32, [_H, _S, c_uint16, _S]),
    "kernel_session_config_set_auth_azure_sp": (c_int32, [_H, _S, _S, _S, _S]),
    "kernel_session_config_set_identity_federation_client_id": (c_int32, [_H, _S]),
    "kernel_session_config_set_oauth_scopes": (c_int32, [_H, _S]),
    "kernel_session_config_set_oauth_token_endpoint": (c_int32, [_H, _S]),
    "kernel_session_config_set_u2m_token_cache_config": (c_int32, [_H, c_bool, _S]),
    "kernel_session_config_set_proxy": (c_int32, [_H, _S, _S, _S, _S]),
    "kernel_session_config_set_tls_trusted_certs": (c_int32, [_H, c_char_p, c_size_t]),
    "kernel_session_config_set_tls_client_certificate": (c_int32, [_H, c_char_p, c_size_t, c_char_p, c_size_t]),
    "kernel_session_config_set_tls_allow_self_signed": (c_int32, [_H, c_bool]),
    "kernel_session_config_set_tls_skip_hostname_verification": (c_int32, [_H, c_bool]),
    "kernel_session_config_set_request_timeout": (c_int32, [_H, c_uint64]),
    "kernel_session_config_set_max_connections": (c_int32, [_H, c_size_t]),
    "kernel_session_config_set_retry_config": (c_int32, [_H, c_uint64, c_uint64, c_uint32, c_uint64]),
    "kernel_session_config_set_custom_header": (c_int32, [_H, _S, _S]),
    "kernel_session_config_set_session_conf": (c_int32, [_H, _S, _S]),
    "kernel_session_config_set_client_conf": (c_int32, [_H, _S, _S]),
    "kernel_session_config_set_ignore_transactions": (c_int32, [_H, c_bool]),
    "kernel_session_config_set_driver_system_configuration": (c_int32, [_H] + [_S] * 12),
    "kernel_session_config_set_telemetry_config": (
        c_int32, [_H, c_bool, c_size_t, c_uint64, c_uint32, c_uint64, c_uint64]),
    "kernel_session_config_set_telemetry_circuit_breaker_config": (c_int32, [_H, c_bool, c_uint32, c_uint64]),
}


def load(path=None):
    lib = ctypes.CDLL(str(path or IN_PROCESS_LIBRARY))
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


def last_error(lib):
    """The calling thread's last error as a dict, or None."""
    info = KernelErrorInfo()
    if not lib.kernel_get_last_error(ctypes.byref(info)):
        return None
    return {name: getattr(info, name) for name, _ in KernelErrorInfo._fields_}


def new_config(lib):
    handle = c_void_p()
    assert lib.kernel_session_config_new(ctypes.byref(handle)) == 0
    return handle


def open_result(lib, base_url, http_path, token, sql):
    """Opens a session with a token, executes `sql` and gives the handles
    (session, statement, executed statement, result stream)."""
    config = new_config(lib)
    assert lib.kernel_session_config_set_http_path(config, base_url.encode(), http_path.encode()) == 0
    assert lib.kernel_session_config_set_auth_pat(config, token.encode()) == 0
    session, statement, executed, stream = (c_void_p() for _ in range(4))
    assert lib.kernel_session_open(config, ctypes.byref(session)) == 0
    assert lib.kernel_session_new_statement(session, ctypes.byref(statement)) == 0
    assert lib.kernel_statement_set_sql(statement, sql.encode()) == 0
    assert lib.kernel_statement_execute(statement, ctypes.byref(executed)) == 0
    assert lib.kernel_executed_statement_get_result_stream(executed, ctypes.byref(stream)) == 0
    return session, statement, executed, stream
