"""Status codes and the per-thread last error, seen from a C caller."""
import ctypes
import threading

from kernel_c import KernelErrorInfo, last_error


def fail(kernel, config, connections=0):
    return kernel.kernel_session_config_set_max_connections(config, connections)


def test_failed_call_returns_its_status_and_leaves_a_last_error(kernel, config):
    assert fail(kernel, config) == 1
    assert last_error(kernel) == {
        "code": 1,
        "message": b"max_connections must be greater than 0",
        "sql_state": None,
        "vendor_code": 0,
        "http_status": 0,
        "retryable": False,
        "query_id": None,
    }


def test_reading_the_last_error_changes_nothing(kernel, config):
    assert fail(kernel, config) == 1
    first, second = KernelErrorInfo(), KernelErrorInfo()
    assert kernel.kernel_get_last_error(ctypes.byref(first))
    assert kernel.kernel_get_last_error(ctypes.byref(second))
    message_at = KernelErrorInfo.message.offset
    first_pointer = ctypes.c_void_p.from_buffer(first, message_at).value
    assert first_pointer == ctypes.c_void_p.from_buffer(second, message_at).value
    assert first.message == second.message
    assert not kernel.kernel_get_last_error(None)


def test_success_clears_the_last_error_and_leaves_the_record_untouched(kernel, config):
    assert fail(kernel, config) == 1
    assert kernel.kernel_session_config_set_max_connections(config, 3) == 0
    info = KernelErrorInfo(code=77, vendor_code=5, http_status=9, retryable=True)
    assert not kernel.kernel_get_last_error(ctypes.byref(info))
    assert (info.code, info.message, info.vendor_code, info.http_status, info.retryable) == (77, None, 5, 9, True)


def test_config_free_keeps_the_last_error(kernel, config):
    assert fail(kernel, config) == 1
    kernel.kernel_session_config_free(None)
    assert last_error(kernel)["message"] == b"max_connections must be greater than 0"


def test_each_thread_sees_only_its_own_last_error(kernel, config):
    assert kernel.kernel_session_config_set_retry_config(config, 0, 0, 0, 0) == 1
    seen = {}

    def other():
        seen["before"] = last_error(kernel)
        assert fail(kernel, config) == 1
        seen["after"] = last_error(kernel)["message"]

    thread = threading.Thread(target=other)
    thread.start()
    thread.join()
    assert seen == {"before": None, "after": b"max_connections must be greater than 0"}
    assert last_error(kernel)["message"] == b"retry min_wait_ms must be > 0"

    # A success on another thread clears only that thread's error.
    thread = threading.Thread(target=lambda: kernel.kernel_session_config_set_max_connections(config, 1))
    thread.start()
    thread.join()
    assert last_error(kernel)["message"] == b"retry min_wait_ms must be > 0"
