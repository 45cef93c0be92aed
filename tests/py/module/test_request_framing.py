"""What crosses the wire keeps its framing: no caller text becomes a header
line or a request of its own, an answer cut inside its headers is a failed
transfer (tried again), and a value too long for one request is the caller's
error, against the local SEA service."""
import pytest

ROWS_SQL = "SELECT i AS id FROM range(1500) t(i) ORDER BY id"
LIMIT = "over the limit of 524288 bytes"


def open_error(kernel, sea, **kwargs):
    with pytest.raises(kernel.KernelError) as refused:
        kernel.Session(sea.base_url, sea.http_path, retry_max_attempts=1, **kwargs)
    return refused.value


@pytest.mark.parametrize("value", [
    "ua\r\nX-Injected: 1",
    "ua\nX-Injected: 1",
    "ua\0tail",
    "ua\r\nContent-Length: 0\r\n\r\nGET /api/2.0/sql/smuggled HTTP/1.1\r\nX-Pad: x",
], ids=["crlf", "lf", "nul", "second-request"])
def test_a_user_agent_that_would_leave_its_line_is_refused_as_a_custom_header_is(kernel, sea, value):
    other = open_error(kernel, sea, access_token=sea.token, http_headers=[("X-Other", value)])
    refused = open_error(kernel, sea, access_token=sea.token, http_headers=[("User-Agent", value)])
    assert refused.code == other.code
    assert str(refused) == str(other).replace('"X-Other"', '"User-Agent"')
    assert 'invalid custom HTTP header value for "User-Agent"' in str(refused)
    assert sea.journal() == []


# Offsets in the answer's head: right after the status line, inside the
# first header, inside the second; the blank line that ends it never arrives.
@pytest.mark.parametrize("server, cut", [("api", 17), ("api", 30), ("api", 60), ("storage", 17), ("storage", 60)])
def test_an_answer_cut_inside_its_headers_is_fetched_again(kernel, sea, open_session, server, cut):
    if server == "api":
        sea.script_fault(method="POST", path="/sessions$", cut_head=cut)
        open_session(retry_min_wait_secs=0, retry_max_wait_secs=0)
        assert len([e for e in sea.journal() if e.method == "POST" and e.path.endswith("/sessions")]) == 2
        return
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    sea.script_fault(server="storage", method="GET", path="/results/[^/]+/1$", cut_head=cut)
    statement = open_session().statement()
    statement.set_sql(ROWS_SQL)
    handle = statement.submit()
    table = handle.await_result().fetch_all_arrow()
    assert table.column("id").to_pylist() == list(range(1500))
    fetched = [e.path for e in sea.journal() if e.server == "storage" and e.path.endswith("/1")]
    assert len(fetched) == 2 and fetched[0] == fetched[1]


@pytest.mark.parametrize("case", ["header value", "token", "statement id"])
def test_a_value_too_long_for_one_request_is_refused_unsent(kernel, sea, open_session, case):
    if case == "header value":
        refused = open_error(kernel, sea, access_token=sea.token, http_headers=[("X-Big", "v" * 1_100_000)])
        named = 'the value of the header "X-Big"'
    elif case == "token":
        refused = open_error(kernel, sea, access_token="t" * 2_000_000)
        named = 'the value of the header "Authorization"'
        assert "t" * 64 not in str(refused)
    else:
        session = open_session()
        sea.clear_journal()
        with pytest.raises(kernel.KernelError) as raised:
            session.attach_async_statement("a" * 8_000_000)
        refused = raised.value
        named = "the statement id"
    assert refused.code == "InvalidArgument"
    assert named in str(refused) and LIMIT in str(refused)
    assert sea.journal() == []
