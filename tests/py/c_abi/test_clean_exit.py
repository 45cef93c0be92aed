"""A C program that reads its result to the end and exits leaves no statement
open: the close its end started gets its grace when the library goes."""
import os
import sys

from local_sea.testing import local_sea_server, sea  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "module"))
from hostile_proxy import HostileProxy  # noqa: E402
from test_clean_ends import held_then_forwarded_if_still_wanted  # noqa: E402


def test_close_under_way_at_exit_is_finished(child, sea):
    with HostileProxy(sea) as proxy:
        proxy.take = held_then_forwarded_if_still_wanted(0.5)
        reported, _ = child(
            f"""
            from test_session_exports import ArrowArray, ArrowSchema, declare, open_session, new_statement

            class Target:
                base_url, http_path, token = {proxy.base_url!r}, {sea.http_path!r}, {sea.token!r}
            """,
            """
            declare(lib)
            session = open_session(lib, Target)
            stmt = new_statement(lib, session, "SELECT 1 AS one")
            executed, stream = ctypes.c_void_p(), ctypes.c_void_p()
            assert lib.kernel_statement_execute(stmt, ctypes.byref(executed)) == 0
            assert lib.kernel_executed_statement_get_result_stream(executed, ctypes.byref(stream)) == 0
            rows = 0
            while True:
                array, schema = ArrowArray(), ArrowSchema()
                assert lib.kernel_result_stream_next_batch(stream, ctypes.byref(array), ctypes.byref(schema)) == 0
                if not array.release:
                    break
                rows += array.length
            report(rows)  # the end started the close; the process exits now
            """,
            env={"PYTHONPATH": os.pathsep.join([HERE, ROOT])},
        )
    assert reported == [1]
    deletes = [(e.path.split("/")[-2], e.status) for e in sea.journal() if e.method == "DELETE"]
    assert ("statements", 200) in deletes
