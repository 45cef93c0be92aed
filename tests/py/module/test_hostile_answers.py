"""Hostile and lying answers: memory stays bounded and no row is lost without
an error. A proxy of the test's own (hostile_proxy) commits the faults the
local service cannot."""
import os
import subprocess
import sys
import textwrap
import zlib

import pytest

from hostile_proxy import STORAGE, HostileProxy, send_endless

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


def test_storage_body_longer_than_its_link_is_refused(proxy, sea, open_session, kernel):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)

    def take(handler, method, path):
        if not path.startswith(STORAGE):
            return False
        handler.send_response(200)
        handler.send_header("Content-Length", str(1 << 20))
        handler.end_headers()
        handler.wfile.write(bytes(1 << 20))
        return True

    proxy.take = take
    session = kernel.Session(proxy.base_url, sea.http_path, access_token=sea.token)
    statement = session.statement()
    statement.set_sql(ROWS_SQL)
    with pytest.raises(kernel.KernelError, match="exceeds the limit of [0-9]+ bytes"):
        statement.execute().fetch_all_arrow()
    session.close()


def lie_about_links(answer, change):
    """Applies `change` to every link of an API answer (statement or chunk page)."""
    links = (answer.get("result") or {}).get("external_links") or answer.get("external_links") or []
    for link in links:
        change(link)
    return answer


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
