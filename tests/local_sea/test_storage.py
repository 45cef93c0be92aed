"""The link storage: what a presigned request must carry, and how fast bodies come."""

import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlsplit

import pytest

from local_sea.testing import decode_ipc
from sea_client import API, answer, download, run


@pytest.fixture
def link(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=400)
    body = run(sea, "SELECT id FROM sales ORDER BY id", disposition="INLINE_OR_EXTERNAL_LINKS",
               result_compression="LZ4_FRAME")
    return body["statement_id"], body["result"]["external_links"][1]


def with_query(url, **changes):
    parts = urlsplit(url)
    query = dict(p.split("=", 1) for p in parts.query.split("&"))
    query.update(changes)
    return parts._replace(query="&".join(f"{k}={v}" for k, v in query.items())).geturl()


TAMPERED = {
    "missing header": (lambda url, headers: (url, {}), 403, "MISSING_HEADER"),
    "wrong header": (lambda url, headers: (url, {k: "x" + v[1:] for k, v in headers.items()}),
                     403, "MISSING_HEADER"),
    "header twice": (lambda url, headers: (url, list(headers.items()) * 2), 403, "MISSING_HEADER"),
    "authorization": (lambda url, headers: (url, {**headers, "Authorization": "Bearer local-sea-token"}),
                      400, "AUTHORIZATION_NOT_ALLOWED"),
    "signature": (lambda url, headers: (with_query(url, signature="0" * 32), headers), 403, "INVALID_SIGNATURE"),
    "later expiry": (lambda url, headers: (with_query(url, expires=str(int(time.time()) + 10**6)), headers),
                     403, "INVALID_SIGNATURE"),
    "other chunk": (lambda url, headers: (url.replace("/1?", "/0?"), headers), 403, "INVALID_SIGNATURE"),
}


@pytest.mark.parametrize("change", TAMPERED, ids=list(TAMPERED))
def test_download_must_carry_exactly_what_the_link_says(sea, link, change):
    _, good = link
    tamper, status, error_code = TAMPERED[change]
    url, headers = tamper(good["external_link"], good["http_headers"])
    items = headers if isinstance(headers, list) else headers.items()
    response = sea.request("GET", url, headers=items, auth=False)
    assert (response.status, response.json()["error_code"]) == (status, error_code)
    table = decode_ipc(download(sea, good), lz4=True)[1]
    assert table.column("id").to_pylist() == list(range(400, 800))


def test_links_of_a_closed_statement_are_gone(sea, link):
    statement_id, good = link
    answer(sea.request("DELETE", f"{API}/statements/{statement_id}"))
    response = sea.request("GET", good["external_link"], headers=good["http_headers"].items(), auth=False)
    assert response.status == 404


def test_downloads_are_journaled_as_storage_requests(sea, link):
    _, good = link
    download(sea, good)
    entry = sea.journal("storage")[-1]
    assert (entry.method, entry.path, entry.status) == ("GET", urlsplit(good["external_link"]).path, 200)
    assert entry.header("x-local-storage-key") == good["http_headers"]["x-local-storage-key"]
    assert entry.header("authorization") is None


def test_storage_serves_large_bodies_to_parallel_downloads(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=250_000, links_per_page=100)
    body = run(sea, "SELECT i, 'row ' || i AS s FROM range(2000000) t(i)",
               disposition="INLINE_OR_EXTERNAL_LINKS", result_compression="LZ4_FRAME")
    links = body["result"]["external_links"]
    assert len(links) == 8
    # How fast is a benchmark's business (bench/), not a test's.
    with ThreadPoolExecutor(4) as pool:
        total = sum(len(data) for _ in range(4) for data in pool.map(lambda l: download(sea, l), links))
    assert total == 4 * body["manifest"]["total_byte_count"]
