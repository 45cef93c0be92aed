"""An answer is taken only for the request it answers: bytes a peer leaves on
a kept-alive connection after a complete answer (a copy of an earlier answer,
a bare status line) never reach a caller, over plain HTTP and TLS."""
import threading

import pytest

from local_sea.testing import local_sea_each_scheme, sea_each_scheme  # noqa: F401

CLIENT, SECRET = "machine-1", "m2m-s3cret-value"
# A bare status line, as a server's idle timeout sends it before it closes.
BARE_408 = "HTTP/1.1 408 Request Timeout\r\n\r\n"
STRAY_400 = "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"


@pytest.fixture
def sea(sea_each_scheme):
    """Every test here runs over plain HTTP and over TLS."""
    return sea_each_scheme


def tagged_sql(tag, count=40):
    return f"SELECT i AS n, {tag} AS tag, 'row ' || i AS label FROM range({count}) t(i) ORDER BY n"


def expected_rows(tag, count=40):
    return [{"n": i, "tag": tag, "label": f"row {i}"} for i in range(count)]


def run(session, tag):
    """Executes the statement of `tag`, checks every row of its result, closes
    it; gives its statement id."""
    statement = session.statement()
    statement.set_sql(tagged_sql(tag))
    executed = statement.execute()
    assert executed.fetch_all_arrow().to_pylist() == expected_rows(tag)
    statement_id = executed.statement_id
    executed.close()
    return statement_id



@pytest.mark.parametrize("stray", [
    dict(stray_copy=True),
    dict(stray=BARE_408, stray_close=True),
    dict(stray=STRAY_400),
], ids=["copy of an earlier answer", "bare 408, then closed", "400"])
def test_statements_in_a_row_get_their_own_results(sea, open_session, stray):
    session = open_session()
    sea.script_fault(method="DELETE", path="/statements/", times=3, **stray)
    ids = []
    for tag in range(4):
        ids.append(run(session, tag))
        if tag < 3:
            # The stray bytes wait on the idle connection before the next statement goes out.
            sea.wait_for_strays(tag + 1)
    assert len(set(ids)) == 4
    # Each statement that the service received is the one closed.
    assert sea.closed_statement_ids(4) == sorted(ids)
    assert sorted(sea.statement_states()) == sorted(ids)


def test_an_asynchronous_statement_gets_its_own_status(sea, open_session):
    session = open_session()
    first = run(session, 1)
    # The post of the second answers PENDING; a copy of the first's final
    # answer (SUCCEEDED) follows it on the connection.
    sea.script_fault(method="POST", path="/statements$", stray_copy=True)
    statement = session.statement()
    statement.set_sql(tagged_sql(2) + " /* sea: stay_running */")
    handle = statement.submit()
    sea.wait_for_strays(1)
    assert handle.statement_id != first
    assert handle.status() in (("Pending", None), ("Running", None))
    polled = {e.path.rsplit("/", 1)[1] for e in sea.journal() if e.method == "GET" and "/statements/" in e.path}
    assert polled == {handle.statement_id}
    handle.cancel()
    assert handle.status()[0] == "Cancelled"
    handle.close()


def test_four_threads_on_one_session_get_their_own_results(sea, open_session):
    session = open_session()
    # Every answer of the API from here on is followed by a copy of the latest
    # succeeded answer, there by the time the answer is complete.
    sea.script_fault(server="api", times=100_000, stray_copy=True, stray_tail=True, stray_after=0.002)
    results, errors = {}, []

    def worker(thread):
        try:
            for k in range(5):
                tag = thread * 100 + k
                results[tag] = run(session, tag)
        except Exception as error:  # reported below with the others
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert errors == [] and len(results) == 20
    assert len(set(results.values())) == 20
    assert sea.closed_statement_ids(20) == sorted(results.values())


def test_a_stray_400_after_the_token_answer_leaves_the_session_open(sea, open_session):
    sea.register_client(CLIENT, SECRET)
    sea.script_fault(method="POST", path="^/oidc/v1/token$", stray=STRAY_400, stray_tail=True)
    session = open_session(auth_type="oauth-m2m", client_id=CLIENT, client_secret=SECRET)
    sea.wait_for_strays(1)  # the fault did act
    run(session, 7)


def test_an_answer_that_names_another_statement_is_refused(kernel, sea, open_session):
    session = open_session(request_timeout_secs=5)  # the post asks for no wait; the execution polls
    statement = session.statement()
    statement.set_sql(tagged_sql(1))
    executed = statement.execute()
    known = executed.statement_id
    copy = sea.request("GET", f"/api/2.0/sql/statements/{known}").body.decode()

    def refused(call, *needles):
        with pytest.raises(kernel.KernelError) as raised:
            call()
        assert raised.value.code == "DataLoss"
        for needle in needles:
            assert needle in raised.value.message

    # An execute answer that names a statement this session knows.
    sea.script_fault(method="POST", path="/statements$", status=200, body=copy)
    second = session.statement()
    second.set_sql(tagged_sql(2))
    refused(second.execute, f"The execute response names statement {known}, which this session already knows")

    # A status answer that names another statement than the one polled: the
    # execution fails, and its own statement is closed.
    third = session.statement()
    third.set_sql(tagged_sql(3) + " /* sea: pending=0.2 */")
    sea.script_fault(method="GET", path="/statements/[^/]+$", status=200, body=copy)
    sea.clear_journal()
    refused(third.execute, f'The status response names statement "{known}" instead of ')
    polled = {e.path.rsplit("/", 1)[1] for e in sea.journal() if e.method == "GET"}
    closes = sea.wait_for(lambda e: e.method == "DELETE" and "/statements/" in e.path)
    assert known not in polled and {e.path.rsplit("/", 1)[1] for e in closes} == polled

    # The same for an asynchronous statement's status.
    fourth = session.statement()
    fourth.set_sql(tagged_sql(4) + " /* sea: stay_running */")
    handle = fourth.submit()
    sea.script_fault(method="GET", path=f"/statements/{handle.statement_id}$", status=200, body=copy)
    refused(handle.status, f'names statement "{known}" instead of {handle.statement_id}')
    assert handle.status() in (("Pending", None), ("Running", None))
    handle.cancel()
    handle.close()
    assert executed.fetch_all_arrow().to_pylist() == expected_rows(1)
