"""Hostile and lying answers: memory stays bounded and no row is lost without
an error. A proxy of the test's own (hostile_proxy) commits the faults the
local service cannot."""
import base64
import os
import re
import subprocess
import sys
import textwrap
import zlib

import lz4.frame
import pyarrow as pa
import pytest

from hostile_proxy import (STORAGE, HostileProxy, answer_chunk_with_another, change_manifest, lie_about_links,
                           lz4_bomb, place_link_on_other_object, send_endless)

ROWS_SQL = "SELECT i AS id, 'v' || i AS label FROM range(3000) t(i) ORDER BY id"
LIMIT = 256 << 20  # the service answer limit


@pytest.fixture
def proxy(sea):
    with HostileProxy(sea) as hostile:
        yield hostile


def gzip_bomb(unpacked):
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [packer.compress(block) for _ in range(unpacked >> 20)]
    parts.append(packer.flush())
    return b"".join(parts)


def run_under_memory_limit(base_url, sea, body, margin=1536 << 20):
    """Runs `body` (indented code using `session_args`) in a child process whose
    address space may grow by `margin` beyond what it uses after the import;
    returns its standard output."""
    script = textwrap.dedent("""
        import resource
        import selvandrix_sql_kernel as kernel

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        limit = address_space() + {margin}
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        session_args = ({base_url!r}, {http_path!r})
        token = {token!r}
        try:
        {body}
            print("no error")
        except kernel.KernelError as error:
            print(error.code, str(error))
    """).format(margin=margin, base_url=base_url, http_path=sea.http_path, token=sea.token,
                body=textwrap.indent(textwrap.dedent(body), "    "))
    env = dict(os.environ, MALLOC_ARENA_MAX="2")
    if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):  # the module the tests import, not the installed one
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.environ["SELVANDRIX_KERNEL_MODULE_DIR"],
                                                          os.environ.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


OPEN_SESSION = "kernel.Session(*session_args, access_token=token, retry_max_attempts=1)"
READ_RESULT = """
    session = kernel.Session(*session_args, access_token=token, retry_max_attempts=1)
    statement = session.statement()
    statement.set_sql({sql!r})
    statement.execute().fetch_all_arrow()
""".format(sql=ROWS_SQL)


def test_packed_service_answer_is_refused_beyond_the_limit(proxy, sea):
    bomb = gzip_bomb(1 << 30)

    def take(handler, method, path):
        if method != "POST" or not path.endswith("/sessions"):
            return False
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Encoding", "gzip")
        handler.send_header("Content-Length", str(len(bomb)))
        handler.end_headers()
        handler.wfile.write(bomb)
        return True

    proxy.take = take
    out = run_under_memory_limit(proxy.base_url, sea, OPEN_SESSION)
    assert f"exceeds the limit of {LIMIT} bytes" in out, out


@pytest.mark.parametrize("where", ["api", "storage"])
def test_endless_body_is_refused(proxy, sea, where):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)

    def take(handler, method, path):
        if where == "api" and method == "POST" and path.endswith("/sessions"):
            send_endless(handler, [("Content-Type", "application/json")])
            return True
        if where == "storage" and path.startswith(STORAGE):
            send_endless(handler)
            return True
        return False

    proxy.take = take
    out = run_under_memory_limit(proxy.base_url, sea, OPEN_SESSION if where == "api" else READ_RESULT)
    assert "exceeds the limit of" in out, out


@pytest.mark.parametrize("byte_count, size", [(1000, 1 << 20), (0, LIMIT + (1 << 20)), (-1, LIMIT + (1 << 20))],
                         ids=["longer than announced", "announced 0", "announced negative"])
def test_storage_body_longer_than_its_link_is_refused_once(proxy, sea, kernel, byte_count, size):
    """A link that announces no length may bring a service answer's worth."""
    sea.settings(inline_limit_bytes=0)
    proxy.serve_storage_body(0, bytes(size), byte_count=byte_count)
    served = proxy.rewrite

    def uncompressed(method, path, answer):  # the body is taken as it is, not as LZ4 frames
        if answer.get("manifest"):
            answer["manifest"]["result_compression"] = "NONE"
        return served(method, path, answer)

    proxy.rewrite = uncompressed
    session = kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql(ROWS_SQL)
    limit = byte_count if byte_count > 0 else LIMIT
    with pytest.raises(kernel.KernelError, match=f"^could not read chunk 0: The body exceeds the limit of {limit} "
                                                 f"bytes for a link that announces {byte_count} bytes") as raised:
        statement.execute().fetch_all_arrow()
    assert raised.value.code == "ResourceExhausted"
    session.close()
    assert proxy.downloads(0) == 1


def add_rows_to_last_chunk(method, path, answer, extra=7):
    manifest = answer.get("manifest")
    last = None
    if manifest:
        last = manifest["total_chunk_count"] - 1
        manifest["total_row_count"] += extra
        for chunk in manifest.get("chunks", []):
            if chunk["chunk_index"] == last:
                chunk["row_count"] += extra

    def change(link):
        if link["chunk_index"] == 5:
            link["row_count"] += extra

    return lie_about_links(answer, change)


def more_rows_in_manifest(method, path, answer):
    if answer.get("manifest"):
        answer["manifest"]["total_row_count"] += 5
    return answer


def no_links(method, path, answer):
    if answer.get("manifest"):
        answer["result"]["external_links"] = []
    return answer


def no_result(method, path, answer):
    if answer.get("manifest"):
        answer.pop("result", None)
    return answer


@pytest.mark.parametrize("rewrite,disposition,message", [
    (add_rows_to_last_chunk, "links", r"Chunk 5 holds 500 rows, fewer than the 507 rows its link announces"),
    (more_rows_in_manifest, "links", r"ended after 3000 rows .*fewer than the 3005 rows its manifest announces"),
    (more_rows_in_manifest, "inline", r"ended after 3000 rows .*fewer than the 3005 rows its manifest announces"),
    (no_links, "links", r"ended after 0 rows .*fewer than the 3000 rows its manifest announces"),
    (no_result, "inline", r"ended after 0 rows .*fewer than the 3000 rows its manifest announces"),
], ids=["short object", "manifest links", "manifest inline", "empty link list", "no result data"])
def test_rows_short_of_an_announced_count_end_with_data_loss(proxy, sea, kernel, rewrite, disposition, message):
    if disposition == "links":
        sea.settings(inline_limit_bytes=0, chunk_rows=500)
    proxy.rewrite = rewrite
    session = kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql(ROWS_SQL)
    with pytest.raises(kernel.KernelError, match=message) as raised:
        statement.execute().fetch_all_arrow()
    assert raised.value.code == "DataLoss"
    session.close()


DECODED_LIMIT = 1 << 30  # the most one chunk may decode to


def test_lz4_bomb_in_a_storage_body_ends_the_result_within_the_decoded_limit(proxy, sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    proxy.serve_storage_body(0, lz4_bomb(4 << 30))  # 17 MB that decode to 4 GiB
    out = run_under_memory_limit(proxy.base_url, sea, READ_RESULT, margin=1792 << 20)
    assert out.startswith("ResourceExhausted could not read chunk 0: The chunk decodes to more than "
                          f"{DECODED_LIMIT} bytes"), out
    assert proxy.downloads(0) == 1


# The kernel's errors go to a log file.
LOG_ERRORS = """
    import logging
    logging.getLogger("selvandrix").addHandler(logging.FileHandler({log!r}))
    logging.getLogger("selvandrix").setLevel(logging.ERROR)
    kernel.init_logging()
"""


def test_bomb_chunks_decoding_at_once_stay_within_one_budget(proxy, sea, tmp_path):
    """Eight chunks, each 6 MB that decode to 1.5 GiB, decode in parallel
    (one per processor): together they stay within one chunk's cap and the
    shared part of the budget, the first to pass the cap ends the others'
    decodes with its error, and no chunk is fetched twice."""
    sea.settings(inline_limit_bytes=0, chunk_rows=375)  # 8 chunks
    proxy.serve_storage_body(None, lz4_bomb(3 << 29))
    log = tmp_path / "kernel.log"
    body = textwrap.dedent(LOG_ERRORS.format(log=str(log))) + textwrap.dedent(READ_RESULT)
    out = run_under_memory_limit(proxy.base_url, sea, body, margin=1792 << 20)
    first = re.match(r"ResourceExhausted could not read chunk (\d): The chunk decodes to more than "
                     f"{DECODED_LIMIT} bytes", out)
    assert first, out
    # Every other chunk's download ended with that chunk's error, not one of its own.
    failures = re.findall(r"Failed to download chunk (\d+): .*", log.read_text())
    assert failures, log.read_text()
    named = set(re.findall(r"could not read chunk (\d+)", log.read_text()))
    assert named == {first.group(1)}, log.read_text()
    assert all(proxy.downloads(chunk) <= 1 for chunk in range(8))


# An Arrow stream of one int64 column of zeros, `rows` long, wrapped in LZ4
# frames: either its bytes as a whole ("lz4") or only its buffers, by Arrow's
# own IPC compression ("ipc"). Made in a child process: the zeros are an
# untouched mapping there.
INLINE_BOMB = r"""
import mmap, sys
import lz4.frame
import pyarrow as pa
rows, how = int(sys.argv[1]), sys.argv[2]
zeros = pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(mmap.mmap(-1, rows * 8))])
sink = pa.BufferOutputStream()
out = pa.CompressedOutputStream(sink, "lz4") if how == "lz4" else sink
options = pa.ipc.IpcWriteOptions(compression="zstd" if how == "ipc" else None)
with pa.ipc.new_stream(out, pa.schema([("id", pa.int64())]), options=options) as writer:
    writer.write_batch(pa.record_batch([zeros], names=["id"]))
if how == "lz4":
    out.close()
data = sink.getvalue().to_pybytes()
sys.stdout.buffer.write(data if how == "lz4" else lz4.frame.compress(data))
"""


@pytest.mark.parametrize("how", ["lz4", "ipc"], ids=["LZ4 frames", "Arrow-compressed buffers"])
def test_inline_bomb_fails_within_the_decoded_limit(proxy, sea, how):
    rows = 5 << 25  # 1.25 GiB of int64
    bomb = subprocess.run([sys.executable, "-c", INLINE_BOMB, str(rows), how], capture_output=True, check=True).stdout

    def rewrite(method, path, answer):
        result = answer.get("result") or {}
        if result.get("attachment"):
            result["attachment"] = base64.b64encode(bomb).decode()
        return answer

    proxy.rewrite = rewrite
    out = run_under_memory_limit(proxy.base_url, sea, READ_RESULT.replace(ROWS_SQL, "SELECT 1::BIGINT AS id"),
                                 margin=1792 << 20)
    assert f"The chunk decodes to more than {DECODED_LIMIT} bytes" in out, out


# Links of six chunks; chunk 1's body is the one that fails. (Transfer
# failures are downloaded again: the unit tests of the download count them.)
UNDECODABLE = {
    "corrupt LZ4 frame": (None, ROWS_SQL + " /* sea: corrupt_lz4=1 */",
                          r"Failed to read Arrow batches: .*LZ4 decompression failed"),
    "LZ4 frame that is not Arrow": (lz4.frame.compress(b"\xff" * 4096), ROWS_SQL,
                                    r"Failed to (create Arrow IPC reader|read Arrow batches): "),
    "Arrow short of its link's rows": (None, None, r"Chunk 1 holds 500 rows, fewer than the 600 rows its link"),
}


@pytest.mark.parametrize("body, sql, message", UNDECODABLE.values(), ids=UNDECODABLE.keys())
def test_a_body_that_cannot_be_used_is_downloaded_once(proxy, sea, kernel, body, sql, message):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    if body is not None:
        proxy.serve_storage_body(1, body)
    if sql is None:  # the link of chunk 1 announces 100 rows more than its body holds
        sql = ROWS_SQL
        proxy.rewrite = lambda method, path, answer: lie_about_links(
            answer, lambda link: link.update(row_count=600) if link["chunk_index"] == 1 else None)
    session = kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql(sql)
    with pytest.raises(kernel.KernelError, match=message):
        statement.execute().fetch_all_arrow()
    session.close()
    assert proxy.downloads(1) == 1


def announce_first_inline_chunk_rows(rows, in_result=True):
    """A rewrite giving the first inline chunk `rows` rows in its manifest entry and (`in_result`) its result data."""
    def rewrite(method, path, answer):
        result = answer.get("result") or {}
        if result.get("attachment") and result.get("chunk_index", 0) == 0:
            if in_result:
                result["row_count"] = rows
            for chunk in answer["manifest"].get("chunks", []):
                if chunk["chunk_index"] == 0:
                    chunk["row_count"] = rows
        return answer

    return rewrite


INLINE_SHORT = {
    "single inline chunk": ("SELECT i AS id FROM range(30) t(i)", {}, True),
    "single inline chunk, manifest entry only": ("SELECT i AS id FROM range(30) t(i)", {}, False),
    "first of an inline chain": ("SELECT i AS id FROM range(90) t(i) /* sea: inline_limit_bytes=0 chunk_rows=30 */",
                                 {"session_conf": {"morvelkast_enabled": "false"}}, True),
    "first of an inline chain, manifest entry only": (
        "SELECT i AS id FROM range(90) t(i) /* sea: inline_limit_bytes=0 chunk_rows=30 */",
        {"session_conf": {"morvelkast_enabled": "false"}}, False),
}


@pytest.mark.parametrize("sql, session_kwargs, in_result", INLINE_SHORT.values(), ids=INLINE_SHORT.keys())
def test_inline_chunk_short_of_its_own_count_ends_with_data_loss(proxy, sea, kernel, sql, session_kwargs, in_result):
    proxy.rewrite = announce_first_inline_chunk_rows(100, in_result)
    session = kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token, **session_kwargs)
    statement = session.statement()
    statement.set_sql(sql)
    with pytest.raises(kernel.KernelError, match="Chunk 0 holds 30 rows, fewer than the 100 rows it announces") as raised:
        statement.execute().fetch_all_arrow()
    assert raised.value.code == "DataLoss"
    session.close()


# 300 rows in chunks of 100: one inline chunk, a chain of inline chunks, or links.
CHUNKED_SQL = "SELECT i AS id FROM range(300) t(i) ORDER BY id"
CHUNKED = {
    "single inline": ({}, {}),
    "inline chain": ({"inline_limit_bytes": 0, "chunk_rows": 100}, {"session_conf": {"morvelkast_enabled": "false"}}),
    "links": ({"inline_limit_bytes": 0, "chunk_rows": 100, "links_per_page": 10}, {}),
}


def link_of_chunk(index, change):
    return lambda method, path, answer: lie_about_links(
        answer, lambda link: change(link) if link["chunk_index"] == index else None)


def drop_total(manifest):
    del manifest["total_row_count"]


# (disposition, rewrite, chunk requests or None, rows handed out before the
# error, DataLoss message or None for every row once).
CHUNK_ANSWERS = {
    "stale answer, asked once more": ("inline chain", lambda: answer_chunk_with_another(2, 1, times=1), 2, 300, None),
    "answer for another chunk": ("inline chain", lambda: answer_chunk_with_another(2, 1, times=2), 2, 200,
                                 "Chunk 2 should start at row 200, but its answer announces chunk 1 at row 100"),
    "link leaps ahead": ("links", lambda: place_link_on_other_object(1, 2), None, 100,
                         "Chunk 1 should start at row 100, but its link announces chunk 1 at row 200"),
    "link falls back": ("links", lambda: place_link_on_other_object(2, 1), None, 200,
                        "Chunk 2 should start at row 200, but its link announces chunk 2 at row 100"),
    **{f"{disposition} beyond the total": (
        disposition, lambda: change_manifest(lambda manifest: manifest.update(total_row_count=150)), None, None,
        "The result holds more than the 150 rows its manifest announces")
       for disposition in CHUNKED},
    "link short of its manifest entry, no total": (
        "links", lambda: change_manifest(lambda manifest: (drop_total(manifest), manifest["chunks"][1].update(
            row_count=120))), None, 100, "Chunk 1 holds 100 rows, fewer than the 120 rows its manifest entry announces"),
    "link short of its object, no total": (
        "links", lambda: lambda method, path, answer: link_of_chunk(1, lambda link: link.update(row_count=50))(
            method, path, change_manifest(drop_total)(method, path, answer)), None, 100,
        "Chunk 1 holds 100 rows, more than the 50 rows its link announces"),
}


@pytest.mark.parametrize("disposition, rewrite, chunk_2_requests, rows_before, message", CHUNK_ANSWERS.values(),
                         ids=CHUNK_ANSWERS.keys())
def test_chunk_answers_must_match_what_was_asked_and_announced(proxy, sea, kernel, disposition, rewrite,
                                                               chunk_2_requests, rows_before, message):
    settings, session_kwargs = CHUNKED[disposition]
    if settings:
        sea.settings(**settings)
    proxy.rewrite = rewrite()
    session = kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token, **session_kwargs)
    statement = session.statement()
    statement.set_sql(CHUNKED_SQL)
    result = statement.execute()
    ids, error = [], None
    try:
        while (batch := result.fetch_next_batch()) is not None:
            ids += batch.column("id").to_pylist()
    except kernel.KernelError as raised:
        error = raised
    session.close()
    if message is None:
        assert error is None and ids == list(range(300))
    else:
        assert error is not None and error.code == "DataLoss" and str(error).startswith(message), (error, len(ids))
    if rows_before is not None:
        assert ids == list(range(rows_before))  # every row before the faulty chunk, once
    else:
        assert ids == sorted(set(ids)) and len(ids) <= 150
    if chunk_2_requests is not None:
        assert sum(1 for _, path in proxy.requests if re.search(r"/result/chunks/2\?", path)) == chunk_2_requests


def test_a_chunk_of_no_rows_does_not_end_the_result(proxy, sea, kernel):
    """Chunk 1 of three is an Arrow stream without batches, and every count
    and offset says so: the rows of chunks 0 and 2 come, once each."""
    sea.settings(inline_limit_bytes=0, chunk_rows=100, links_per_page=10)
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, pa.schema([("id", pa.int64())])):
        pass
    proxy.serve_storage_body(1, lz4.frame.compress(sink.getvalue().to_pybytes()))
    served = proxy.rewrite

    def no_rows_in_chunk_1(method, path, answer):
        manifest = answer.get("manifest")
        if manifest:
            manifest["total_row_count"] -= 100
            for entry in manifest["chunks"]:
                entry["row_count"] = 0 if entry["chunk_index"] == 1 else entry["row_count"]
                entry["row_offset"] -= 100 if entry["chunk_index"] > 1 else 0
        lie_about_links(answer, lambda link: link.update(row_count=0) if link["chunk_index"] == 1 else
                        link.update(row_offset=link["row_offset"] - 100) if link["chunk_index"] > 1 else None)
        return served(method, path, answer)

    proxy.rewrite = no_rows_in_chunk_1
    session = kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql(CHUNKED_SQL)
    ids = statement.execute().fetch_all_arrow().column("id").to_pylist()
    session.close()
    assert ids == list(range(100)) + list(range(200, 300))
    assert proxy.downloads(1) == 1
