"""Handles of the wrong kind, or already freed or closed, are refused with
InvalidArgument naming the export, never used."""
from ctypes import POINTER, byref, c_bool, c_int32, c_void_p

import pytest

from kernel_c import new_config
from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_session_exports import ArrowArray, ArrowSchema, error_of, lib, new_statement, open_session  # noqa: F401

NOT_LIVE = "is not live: it was freed or closed, or never handed out"
OTHER_KIND = "is a handle of another kind"


def make(lib, sea, kind):
    """A live handle of `kind`, and the handles it depends on (to close after)."""
    session = open_session(lib, sea)
    if kind == "session":
        return session, [session]
    if kind == "config":
        return new_config(lib), [session]
    stmt = new_statement(lib, session, "SELECT 1")
    if kind == "statement":
        return stmt, [stmt, session]
    if kind == "statement canceller":
        canceller = c_void_p()
        assert lib.kernel_statement_canceller_new(stmt, byref(canceller)) == 0
        return canceller, [stmt, session]
    executed = c_void_p()
    assert lib.kernel_statement_execute(stmt, byref(executed)) == 0
    if kind == "executed statement":
        return executed, [stmt, session]
    stream = c_void_p()
    assert lib.kernel_executed_statement_get_result_stream(executed, byref(stream)) == 0
    if kind == "result stream":
        return stream, [executed, stmt, session]
    canceller = c_void_p()
    assert lib.kernel_result_stream_canceller_new(stream, byref(canceller)) == 0
    return canceller, [stream, executed, stmt, session]


FREE = {
    "session": "kernel_session_close",
    "config": "kernel_session_config_free",
    "statement": "kernel_statement_close",
    "statement canceller": "kernel_statement_canceller_free",
    "executed statement": "kernel_executed_statement_close",
    "result stream": "kernel_result_stream_close",
    "result stream canceller": "kernel_result_stream_canceller_free",
}
CLOSERS = {"kernel_session_close", "kernel_statement_close", "kernel_executed_statement_close",
           "kernel_result_stream_close"}

out = c_void_p()
flag = c_bool()
CALLS = {
    "kernel_session_commit": ("session", lambda l, h: l.kernel_session_commit(h)),
    "kernel_session_is_open": ("session", lambda l, h: l.kernel_session_is_open(h, byref(flag))),
    "kernel_session_new_statement": ("session", lambda l, h: l.kernel_session_new_statement(h, byref(out))),
    "kernel_session_close": ("session", lambda l, h: l.kernel_session_close(h)),
    "kernel_metadata_list_catalogs": ("session", lambda l, h: l.kernel_metadata_list_catalogs(h, byref(out))),
    "kernel_session_config_set_auth_pat": ("session config", lambda l, h: l.kernel_session_config_set_auth_pat(h, b"t")),
    "kernel_session_open": ("session config", lambda l, h: l.kernel_session_open(h, byref(out))),
    "kernel_statement_set_sql": ("statement", lambda l, h: l.kernel_statement_set_sql(h, b"SELECT 2")),
    "kernel_statement_bind_int64": ("statement", lambda l, h: l.kernel_statement_bind_int64(h, 1, 7)),
    "kernel_statement_execute": ("statement", lambda l, h: l.kernel_statement_execute(h, byref(out))),
    "kernel_statement_close": ("statement", lambda l, h: l.kernel_statement_close(h)),
    "kernel_statement_canceller_cancel": ("statement canceller",
                                          lambda l, h: l.kernel_statement_canceller_cancel(h, byref(flag))),
    "kernel_executed_statement_get_result_stream": (
        "executed statement", lambda l, h: l.kernel_executed_statement_get_result_stream(h, byref(out))),
    "kernel_executed_statement_num_modified_rows": (
        "executed statement", lambda l, h: l.kernel_executed_statement_num_modified_rows(h)),
    "kernel_executed_statement_close": ("executed statement", lambda l, h: l.kernel_executed_statement_close(h)),
    "kernel_result_stream_next_batch": (
        "result stream", lambda l, h: l.kernel_result_stream_next_batch(h, byref(ArrowArray()), byref(ArrowSchema()))),
    "kernel_result_stream_close": ("result stream", lambda l, h: l.kernel_result_stream_close(h)),
    "kernel_result_stream_canceller_cancel": ("result stream canceller",
                                              lambda l, h: l.kernel_result_stream_canceller_cancel(h)),
}
# A handle of another kind for each expected kind.
WRONG = {"session": "statement", "session config": "session", "statement": "result stream",
         "statement canceller": "result stream canceller", "executed statement": "statement",
         "result stream": "executed statement", "result stream canceller": "statement canceller"}
REFUSED = {"kernel_executed_statement_num_modified_rows": -1}


@pytest.fixture
def declared(lib):
    lib.kernel_metadata_list_catalogs.restype = c_int32
    lib.kernel_metadata_list_catalogs.argtypes = [c_void_p, POINTER(c_void_p)]
    return lib


@pytest.mark.parametrize("misuse", ["other kind", "freed"])
@pytest.mark.parametrize("function", sorted(CALLS))
def test_misused_handle_is_refused_naming_the_export(declared, sea, function, misuse):
    lib = declared
    kind, call = CALLS[function]
    made_kind = WRONG[kind] if misuse == "other kind" else ("config" if kind == "session config" else kind)
    handle, keep = make(lib, sea, made_kind)
    if misuse == "freed":
        status = getattr(lib, FREE[made_kind])(handle)
        assert status in (0, None)
        keep = [h for h in keep if h is not handle]
    try:
        assert call(lib, handle) == REFUSED.get(function, 1)
        why = OTHER_KIND if misuse == "other kind" else NOT_LIVE
        assert error_of(lib) == (1, f"{function}: the {kind} handle {why}")
    finally:
        if misuse == "other kind":
            getattr(lib, FREE[made_kind])(handle)
        for held in keep:
            for name in ("kernel_result_stream_close", "kernel_executed_statement_close", "kernel_statement_close",
                         "kernel_session_close"):
                if getattr(lib, name)(held) == 0:
                    break


def test_freeing_twice_is_refused_and_the_config_is_not_consumed_by_a_refused_open(lib, sea):
    config = new_config(lib)
    lib.kernel_session_config_free(config)
    lib.kernel_session_config_free(config)
    assert error_of(lib) == (1, f"kernel_session_config_free: the session config handle {NOT_LIVE}")

    session = open_session(lib, sea)
    assert lib.kernel_session_open(session, byref(out)) == 1  # not consumed: still a live session
    flag.value = False
    assert lib.kernel_session_is_open(session, byref(flag)) == 0 and flag.value
    assert lib.kernel_session_close(session) == 0
    assert lib.kernel_session_close(session) == 1
    assert error_of(lib) == (1, f"kernel_session_close: the session handle {NOT_LIVE}")
