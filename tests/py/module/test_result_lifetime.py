"""A result the caller holds reads every row, whatever became of the Statement
or the handle that made it; its server statement is closed once nothing needs
it. (An explicit close or a new execution ending a result is tested with the
results themselves.)"""
import gc

import pytest

from test_async import wait_for_state
from test_statement_results import CHUNKS, INLINE_ONLY, LINKS, ROWS_SQL, duckdb_rows, requests_for, rows_of

# Each shape delays the first follow-up fetch, so that a close sent when the
# maker was released would reach the service before the rows it ends.
SHAPES = {
    "external links": (ROWS_SQL.format(n=5000) + LINKS, {}, dict(server="storage", method="GET")),
    "inline chunk chain": (ROWS_SQL.format(n=5000) + CHUNKS, INLINE_ONLY,
                           dict(method="GET", path=r"/result/chunks/")),
}


def await_result_of_a_released_handle(session, sql, keep):
    statement = session.statement()
    statement.set_sql(sql)
    keep.append(statement)
    handle = statement.submit()
    return handle.statement_id, handle.await_result()  # the handle goes with this frame


def fetch_result_of_a_released_handle(session, sql, keep):
    statement = session.statement()
    statement.set_sql(sql)
    keep.append(statement)
    handle = statement.submit()
    assert wait_for_state(handle, "Succeeded")[0] == "Succeeded"
    return handle.statement_id, handle.fetch_result()


def execute_of_a_released_statement(session, sql, keep):
    statement = session.statement()
    statement.set_sql(sql)
    executed = statement.execute()
    return executed.statement_id, executed


def submit_of_a_released_statement(session, sql, keep):
    statement = session.statement()
    statement.set_sql(sql)
    handle = statement.submit()
    return handle.statement_id, handle.await_result()


MAKERS = [await_result_of_a_released_handle, fetch_result_of_a_released_handle, execute_of_a_released_statement,
          submit_of_a_released_statement]


@pytest.mark.parametrize("make", MAKERS, ids=[m.__name__ for m in MAKERS])
@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
def test_a_held_result_reads_every_row_after_its_maker_is_released(sea, open_session, shape, make):
    sql, session_kwargs, first_fetch = SHAPES[shape]
    session = open_session(**session_kwargs)
    kept = []
    statement_id, result = make(session, sql, kept)
    gc.collect()
    sea.script_fault(delay=0.5, **first_fetch)
    table = result.fetch_all_arrow()
    assert table.num_rows == 5000
    assert rows_of(table) == duckdb_rows(sql)
    # Closed once nothing needs it: the reader, then its last holder, let go.
    del result
    gc.collect()
    sea.wait_for(lambda e: e.method == "DELETE" and e.path.endswith("/statements/" + statement_id))
    assert len(requests_for(sea, statement_id, "DELETE")) == 1
