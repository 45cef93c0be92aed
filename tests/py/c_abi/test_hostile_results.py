"""Results from a hostile service through the C interface: a storage body that
decodes past the chunk limit, an inline chunk short of its own row count, and
chunk answers that contradict what was asked and announced. The faults come
from the module tests' hostile proxy."""
import ctypes
import re
import sys
import types
from ctypes import byref, c_void_p

import pyarrow as pa
import pytest

from kernel_c import ROOT, last_error
from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_session_exports import ArrowArray, ArrowSchema, lib, new_statement, open_session  # noqa: F401

sys.path.insert(0, str(ROOT / "tests" / "py" / "module"))
from hostile_proxy import (HostileProxy, answer_chunk_with_another, change_manifest, lz4_bomb,  # noqa: E402
                           place_link_on_other_object)

DATA_LOSS, RESOURCE_EXHAUSTED = 9, 5
ROWS_SQL = "SELECT i AS id, 'v' || i AS label FROM range(3000) t(i) ORDER BY id"


@pytest.fixture
def proxy(sea):
    with HostileProxy(sea) as hostile:
        yield hostile


def read_to_the_end(lib, session, sql):
    """Executes `sql` and reads its stream to the end: None, or the failure's (code, message)."""
    stmt = new_statement(lib, session, sql)
    executed, stream = c_void_p(), c_void_p()
    try:
        if lib.kernel_statement_execute(stmt, byref(executed)) != 0:
            return last_error(lib)["code"], last_error(lib)["message"].decode()
        assert lib.kernel_executed_statement_get_result_stream(executed, byref(stream)) == 0
        while True:
            array, schema = ArrowArray(), ArrowSchema()
            if lib.kernel_result_stream_next_batch(stream, byref(array), byref(schema)) != 0:
                return last_error(lib)["code"], last_error(lib)["message"].decode()
            if not array.release:
                return None
            pa.RecordBatch._import_from_c(ctypes.addressof(array), ctypes.addressof(schema))  # released at once
    finally:
        for handle, close in ((stream, lib.kernel_result_stream_close), (executed, lib.kernel_executed_statement_close)):
            if handle:
                close(handle)
        lib.kernel_statement_close(stmt)


BOMBS = {
    "one chunk": (0, 4 << 30),  # 17 MB that decode to 4 GiB
    "every chunk at once": (None, 3 << 29),  # 6 MB each that decode to 1.5 GiB, one per processor at once
}


@pytest.mark.parametrize("chunk, unpacked", BOMBS.values(), ids=BOMBS.keys())
def test_lz4_bomb_ends_the_stream_within_the_decoded_limit(lib, sea, proxy, child, chunk, unpacked):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    proxy.serve_storage_body(chunk, lz4_bomb(unpacked))
    # A child whose address space may grow by 1.75 GiB once the library is loaded.
    reported, stderr = child(
        f"""
        import resource, types
        from test_hostile_results import read_to_the_end
        from test_session_exports import declare, open_session
        declare(lib)
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (1792 << 20),) * 2)
        service = types.SimpleNamespace(base_url={proxy.base_url!r}, http_path={sea.http_path!r}, token={sea.token!r})
        """,
        f"""
        session = open_session(lib, service)
        report(read_to_the_end(lib, session, {ROWS_SQL!r}))
        lib.kernel_session_close(session)
        """,
        env={"PYTHONPATH": f"{ROOT / 'tests' / 'py' / 'c_abi'}:{ROOT}", "MALLOC_ARENA_MAX": "2"},
    )
    code, message = reported[0]
    assert code == RESOURCE_EXHAUSTED, (message, stderr[-2000:])
    assert re.match(f"could not read chunk {chunk if chunk is not None else '[0-5]'}: The chunk decodes to more "
                    f"than {1 << 30} bytes", message), message
    assert all(proxy.downloads(index) <= 1 for index in range(6))
    if chunk is not None:
        assert proxy.downloads(chunk) == 1


def test_inline_chunk_short_of_its_own_count_fails_with_data_loss(lib, sea, proxy):
    def announce_100_rows(method, path, answer):
        result = answer.get("result") or {}
        if result.get("attachment"):
            result["row_count"] = 100
            answer["manifest"]["chunks"][0]["row_count"] = 100
        return answer

    proxy.rewrite = announce_100_rows
    session = open_session(lib, types.SimpleNamespace(base_url=proxy.base_url, http_path=sea.http_path,
                                                      token=sea.token))
    try:
        assert read_to_the_end(lib, session, "SELECT i AS id FROM range(30) t(i)") == (
            DATA_LOSS, "Chunk 0 holds 30 rows, fewer than the 100 rows it announces")
    finally:
        lib.kernel_session_close(session)


CHUNKED_SQL = "SELECT i AS id FROM range(300) t(i) ORDER BY id"  # 3 chunks of 100 rows
CHAIN = {"inline_limit_bytes": 0, "chunk_rows": 100}
LINKS = {"inline_limit_bytes": 0, "chunk_rows": 100, "links_per_page": 10}
CHUNK_ANSWERS = {
    "inline answer for another chunk": (CHAIN, lambda: answer_chunk_with_another(2, 1, times=2),
                                        "Chunk 2 should start at row 200, but its answer announces chunk 1 at row 100"),
    "link leaps ahead": (LINKS, lambda: place_link_on_other_object(1, 2),
                         "Chunk 1 should start at row 100, but its link announces chunk 1 at row 200"),
    "single inline chunk beyond the total": (
        {}, lambda: change_manifest(lambda manifest: manifest.update(total_row_count=150)),
        "The result holds more than the 150 rows its manifest announces"),
    "link short of its manifest entry": (
        LINKS, lambda: change_manifest(lambda manifest: manifest["chunks"][1].update(row_count=120)),
        "Chunk 1 holds 100 rows, fewer than the 120 rows its manifest entry announces"),
}


@pytest.mark.parametrize("settings, rewrite, message", CHUNK_ANSWERS.values(), ids=CHUNK_ANSWERS.keys())
def test_chunk_answers_that_contradict_what_was_asked_fail_with_data_loss(lib, sea, proxy, settings, rewrite, message):
    if settings:
        sea.settings(**settings)
    proxy.rewrite = rewrite()
    session = open_session(lib, types.SimpleNamespace(base_url=proxy.base_url, http_path=sea.http_path,
                                                      token=sea.token),
                           session_conf=(b"morvelkast_enabled", b"false" if settings is CHAIN else b"true"))
    try:
        failure = read_to_the_end(lib, session, CHUNKED_SQL)
        assert failure and failure[0] == DATA_LOSS and failure[1].startswith(message), failure
    finally:
        lib.kernel_session_close(session)
