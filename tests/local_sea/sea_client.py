"""A plain client of the SEA API for the server's own tests: poll a statement,
follow its chunks and links, decode what they hold."""

import base64
import time

import pyarrow as pa

from local_sea.testing import decode_ipc

API = "/api/2.0/sql"


def answer(response):
    assert response.status == 200, response
    return response.json()


def poll(sea, statement_id, until=("SUCCEEDED", "FAILED", "CANCELED", "CLOSED"), timeout=10):
    """GET the statement until its state is one of `until`; the states seen, and the last answer."""
    seen, deadline = [], time.monotonic() + timeout
    while True:
        body = answer(sea.request("GET", f"{API}/statements/{statement_id}"))
        state = body["status"]["state"]
        if not seen or seen[-1] != state:
            seen.append(state)
        if state in until:
            return seen, body
        assert time.monotonic() < deadline, f"statement stuck in {state}"
        time.sleep(0.02)


def chunk_request(sea, statement_id, index, row_offset):
    return answer(sea.request("GET", f"{API}/statements/{statement_id}/result/chunks/{index}"
                                     f"?row_offset={row_offset}"))


def download(sea, link):
    response = sea.request("GET", link["external_link"], headers=link.get("http_headers", {}).items(),
                           auth=False)
    assert response.status == 200, response
    return response.body


def chunk_bodies(sea, body):
    """The bytes of every chunk of a succeeded statement's result, in order,
    fetched the way a client does: next_chunk_index and row offsets."""
    result = body.get("result")
    if not result:
        return []
    statement_id, bodies = body["statement_id"], []
    if "external_links" in result:
        links = list(result["external_links"])
        while links:
            link = links.pop(0)
            bodies.append(download(sea, link))
            if not links and "next_chunk_index" in link:
                page = chunk_request(sea, statement_id, link["next_chunk_index"],
                                     link["row_offset"] + link["row_count"])
                links = page["external_links"]
        return bodies
    bodies.append(base64.b64decode(result["attachment"]))
    while "next_chunk_index" in result:
        result = chunk_request(sea, statement_id, result["next_chunk_index"],
                               result["row_offset"] + result["row_count"])
        bodies.append(base64.b64decode(result["attachment"]))
    return bodies


def fetch_table(sea, body):
    """The whole result of a succeeded statement as one table (see decode_ipc)."""
    lz4 = body["manifest"]["result_compression"] == "LZ4_FRAME"
    tables = [decode_ipc(data, lz4)[1] for data in chunk_bodies(sea, body)]
    return pa.concat_tables(tables) if tables else None


def run(sea, sql, **fields):
    """Execute and wait for the terminal answer."""
    body = answer(sea.execute(sql, **fields))
    if body["status"]["state"] in ("PENDING", "RUNNING"):
        _, body = poll(sea, body["statement_id"])
    return body


def rows(sea, sql, **fields):
    body = run(sea, sql, **fields)
    assert body["status"]["state"] == "SUCCEEDED", body["status"]
    table = fetch_table(sea, body)
    return [] if table is None else table.to_pylist()
