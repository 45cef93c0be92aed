"""Scripted faults: statuses with Retry-After, delays, holds, dropped connections,
truncated and malformed bodies, stray bytes after an answer, corrupt LZ4 frames,
expired and missing links."""

import base64
import email.utils
import http.client
import json
import select
import socket
import threading
import time

import pytest

from local_sea.testing import decode_ipc
from sea_client import API, answer, chunk_request, download, fetch_table, poll, run


def test_503_with_retry_after_for_the_next_n_requests(sea):
    sea.script_fault(method="POST", path="/statements$", status=503, retry_after=3, times=2)
    first, second, third = (sea.execute("SELECT 1 AS v") for _ in range(3))
    for response in (first, second):
        assert response.status == 503
        assert response.header("Retry-After") == "3"
        assert response.json()["error_code"] == "TEMPORARILY_UNAVAILABLE"
    assert third.status == 200
    statuses = [e.status for e in sea.journal() if e.path.endswith("/statements")]
    assert statuses == [503, 503, 200]
    assert sea.request("GET", "/_control/faults", auth=False).json()["faults"] == []


def test_retry_after_as_an_http_date(sea):
    sea.script_fault(path="/statements/", status=429, retry_after_date=30)
    response = sea.request("GET", f"{API}/statements/anything")
    assert response.status == 429
    when = email.utils.parsedate_to_datetime(response.header("Retry-After"))
    assert response.header("Retry-After").endswith(" GMT")
    assert 25 <= when.timestamp() - time.time() <= 31


def test_faults_match_server_method_and_path_in_order(sea):
    sea.script_fault(method="GET", path="/statements/", status=500)
    sea.script_fault(path="/statements", status=502)
    sea.script_fault(server="storage", status=504)
    assert sea.execute("SELECT 1").status == 502                # the GET fault does not match
    assert sea.request("GET", f"{API}/statements/x").status == 500
    assert sea.request("GET", f"{API}/statements/x").status == 404
    pending = sea.request("GET", "/_control/faults", auth=False).json()["faults"]
    assert [(f["server"], f["status"]) for f in pending] == [("storage", 504)]


def test_scripted_body_and_bad_fault_specs(sea):
    sea.script_fault(path="/sessions", status=400, body="<html>nope</html>")
    response = sea.request("POST", f"{API}/sessions", json_body={"warehouse_id": sea.warehouse_id})
    assert (response.status, response.body) == (400, b"<html>nope</html>")
    sea.script_fault(path="/sessions", status=307, location="http://127.0.0.2:1/elsewhere")
    response = sea.request("POST", f"{API}/sessions", json_body={"warehouse_id": sea.warehouse_id})
    assert (response.status, response.header("Location")) == (307, "http://127.0.0.2:1/elsewhere")
    for spec in ({"status": 503, "drop": True}, {"times": 0}, {"colour": "red"}, {"server": "db"},
                 {"location": "/no/status"}, {"echo": True}, {"status": 403, "echo": True, "body": "x"}):
        assert sea.request("POST", "/_control/faults", json_body=spec, auth=False).status == 400


def test_an_echoing_refusal_quotes_the_request_line_and_headers(sea):
    sea.script_fault(path="/sessions", status=403, echo=True)
    response = sea.request("POST", f"{API}/sessions?x=1", json_body={"warehouse_id": sea.warehouse_id},
                           headers=[("X-Key", "k-value")])
    assert response.status == 403
    message = response.json()["message"]
    assert message.startswith(f"Scripted HTTP 403 for POST {API}/sessions?x=1 HTTP/1.1; ")
    assert "; X-Key: k-value" in message and f"; Authorization: Bearer {sea.token}" in message


def test_delay_holds_the_answer(sea):
    sea.script_fault(path="/statements$", delay=0.3)
    started = time.monotonic()
    assert sea.execute("SELECT 1").status == 200
    assert time.monotonic() - started >= 0.3


def test_hold_keeps_the_request_unserved_until_released(sea):
    sea.script_fault(method="POST", path="/statements$", hold=True, times=2)
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(sea.execute("SELECT 1 AS v"))) for _ in range(2)]
    for thread in threads:
        thread.start()
    sea.wait_for(lambda e: e.path.endswith("/statements"), count=2)
    # Journaled on arrival, but not served: no statement exists yet.
    assert sea.statement_states() == {} and answers == []
    sea.release_held()
    for thread in threads:
        thread.join(10)
    assert [a.status for a in answers] == [200, 200]
    assert sorted(sea.statement_states().values()) == ["SUCCEEDED", "SUCCEEDED"]
    # The fault is spent: the next request is served at once.
    assert sea.execute("SELECT 1").status == 200


def test_a_reset_releases_held_requests(sea):
    sea.script_fault(method="POST", path="/statements$", hold=True)
    thread = threading.Thread(target=lambda: sea.execute("SELECT 1"))
    thread.start()
    sea.wait_for(lambda e: e.path.endswith("/statements"))
    sea.reset()
    thread.join(10)
    assert not thread.is_alive()


def test_dropped_connection_before_serving(sea):
    sea.script_fault(path="/statements$", drop=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        sea.execute("SELECT 1")
    assert sea.journal()[0].status is None
    assert sea.execute("SELECT 1").status == 200


def test_dropped_connection_after_serving_leaves_the_statement_behind(sea):
    sea.script_fault(path="/statements$", drop_after=True)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        sea.execute("CREATE TABLE made_anyway (a INTEGER)")
    assert run(sea, "SELECT count(*) AS n FROM made_anyway")["status"]["state"] == "SUCCEEDED"


def test_truncated_body(sea):
    sea.script_fault(path="/statements$", truncate=True)
    with pytest.raises(http.client.IncompleteRead):
        sea.execute("SELECT * FROM sales")


def test_malformed_json_is_a_complete_answer_that_does_not_parse(sea):
    sea.script_fault(path="/statements/", method="GET", malformed_json=True)
    statement_id = answer(sea.execute("SELECT 1"))["statement_id"]
    response = sea.request("GET", f"{API}/statements/{statement_id}")
    assert response.status == 200 and response.body
    with pytest.raises(json.JSONDecodeError):
        response.json()


def test_statement_scripted_to_stay_running(sea):
    sea.script_statement(sql_contains="SELECT 7", stay_running=True)
    body = answer(sea.execute("SELECT 7", wait_timeout="0s"))
    time.sleep(0.2)
    assert poll(sea, body["statement_id"], until=("RUNNING",))[1]["status"]["state"] == "RUNNING"


def test_corrupt_lz4_chunk_fails_to_decode(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    body = run(sea, "SELECT * FROM sales /* sea: corrupt_lz4=1 */", result_compression="LZ4_FRAME")
    decode_ipc(base64.b64decode(body["result"]["attachment"]), lz4=True)
    second = base64.b64decode(chunk_request(sea, body["statement_id"], 1, 500)["attachment"])
    assert len(second) == body["manifest"]["chunks"][1]["byte_count"]
    with pytest.raises(RuntimeError):
        decode_ipc(second, lz4=True)


@pytest.fixture
def links_result(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=250, links_per_page=2)
    return dict(disposition="INLINE_OR_EXTERNAL_LINKS", result_compression="LZ4_FRAME")


def test_expired_links_are_refreshed_by_chunk_requests(sea, links_result):
    body = run(sea, "SELECT id FROM sales /* sea: expired_links */", **links_result)
    stale = body["result"]["external_links"][0]
    assert stale["expiration"] < time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    response = sea.request("GET", stale["external_link"], headers=stale["http_headers"].items(), auth=False)
    assert (response.status, response.json()["error_code"]) == (403, "LINK_EXPIRED")
    fresh = chunk_request(sea, body["statement_id"], 0, 0)["external_links"][0]
    assert fresh["external_link"] != stale["external_link"]
    assert decode_ipc(download(sea, fresh), lz4=True)[1].num_rows == 250


def test_missing_links_answer_a_page_without_links(sea, links_result):
    body = run(sea, "SELECT id FROM sales -- sea: missing_links=1", **links_result)
    assert len(body["result"]["external_links"]) == 2       # the statement answer is complete
    assert chunk_request(sea, body["statement_id"], 2, 500) == {"external_links": [], "next_chunk_index": 3}
    page = chunk_request(sea, body["statement_id"], 2, 500)
    assert [link["chunk_index"] for link in page["external_links"]] == [2, 3]
    assert fetch_table(sea, body).num_rows == 1000


def test_storage_faults(sea, links_result):
    body = run(sea, "SELECT id FROM sales", **links_result)
    link = body["result"]["external_links"][0]
    sea.script_fault(server="storage", status=500)
    sea.script_fault(server="storage", truncate=True)
    assert sea.request("GET", link["external_link"], headers=link["http_headers"].items(), auth=False).status == 500
    with pytest.raises(http.client.IncompleteRead):
        download(sea, link)
    assert decode_ipc(download(sea, link), lz4=True)[1].num_rows == 250


def _address(sea):
    host, port = sea.host.rsplit(":", 1)
    return host, int(port)


def _request_bytes(sea, method, path):
    return (f"{method} {path} HTTP/1.1\r\nHost: {sea.host}\r\nAuthorization: Bearer {sea.token}\r\n"
            f"Content-Length: 0\r\n\r\n").encode()


def _read_answer(connection, pending=b""):
    """One answer (framed by Content-Length) from a raw connection: (head, body, bytes read past it)."""
    data = pending
    while b"\r\n\r\n" not in data:
        data += connection.recv(65536)
    head, _, rest = data.partition(b"\r\n\r\n")
    length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")))
    while len(rest) < length:
        rest += connection.recv(65536)
    return head, rest[:length], rest[length:]


@pytest.mark.parametrize("spec, stray", [
    (dict(stray="HTTP/1.1 408 Request Timeout\r\n\r\n"), b"HTTP/1.1 408 Request Timeout\r\n\r\n"),
    (dict(stray="junk", stray_tail=True), b"junk"),
    (dict(stray_copy=True, stray_tail=True, stray_after=0.01), None),
])
def test_stray_bytes_follow_a_complete_answer_on_the_kept_alive_connection(sea, spec, stray):
    first = answer(sea.execute("SELECT 42 AS answer"))
    assert first["status"]["state"] == "SUCCEEDED"
    sea.script_fault(method="GET", path="/statements/", **spec)
    with socket.create_connection(_address(sea)) as connection:
        connection.sendall(_request_bytes(sea, "GET", f"{API}/statements/{first['statement_id']}"))
        head, body, extra = _read_answer(connection)
        assert head.startswith(b"HTTP/1.1 200 ") and json.loads(body)["statement_id"] == first["statement_id"]
        if spec.get("stray_tail"):
            # The answer's last byte came with the stray bytes: they are there already.
            assert extra or select.select([connection], [], [], 0)[0]
        sea.wait_for_strays(1)
        assert sea.strays_written() == 1
        if stray is None:  # a copy, head and body, of the latest answer that reported SUCCEEDED
            copy_head, copy_body, extra = _read_answer(connection, extra)
            assert copy_head.startswith(b"HTTP/1.1 200 ") and json.loads(copy_body) == first
        else:
            while len(extra) < len(stray):
                extra += connection.recv(65536)
            assert extra == stray
        # The connection stays open and serves the next request.
        connection.sendall(_request_bytes(sea, "GET", f"{API}/statements/{first['statement_id']}"))
        assert json.loads(_read_answer(connection)[1])["statement_id"] == first["statement_id"]


def test_stray_close_and_bad_stray_specs(sea):
    sea.script_fault(method="GET", path="/statements/", stray="x", stray_close=True, stray_after=0)
    with socket.create_connection(_address(sea)) as connection:
        connection.sendall(_request_bytes(sea, "GET", f"{API}/statements/none"))
        head, _, extra = _read_answer(connection)
        assert head.startswith(b"HTTP/1.1 404 ")
        while (more := connection.recv(65536)):
            extra += more
        assert extra == b"x"  # then the end of the connection
    for spec in ({"stray": "x", "stray_copy": True}, {"stray": "x", "drop_after": True},
                 {"stray_tail": True}, {"stray_close": True}, {"stray": "x", "stray_after": -1}):
        assert sea.request("POST", "/_control/faults", json_body=spec, auth=False).status == 400
    sea.reset()
    assert sea.strays_written() == 0


@pytest.mark.parametrize("cut", [0, 17, 40, 10**6])
def test_an_answer_cut_inside_its_head_ends_before_the_blank_line(sea, cut):
    sea.script_fault(method="GET", path="/statements/", cut_head=cut)
    with socket.create_connection(_address(sea)) as connection:
        connection.sendall(_request_bytes(sea, "GET", f"{API}/statements/none"))
        received = b""
        while (more := connection.recv(65536)):
            received += more
    assert b"\r\n\r\n" not in received
    if cut < 10**6:
        assert len(received) == cut and b"HTTP/1.1 404 Not Found\r\n".startswith(received[:17])
    else:  # every header, never the blank line after them
        assert received.startswith(b"HTTP/1.1 404 ") and received.endswith(b"\r\n")
        assert b"\r\nContent-Length: " in received
    assert sea.request("POST", "/_control/faults", json_body={"cut_head": -1}, auth=False).status == 400
