"""What a Python logging handler of the kernel's records may do: call the
kernel, or block, without hanging the kernel or the interpreter's exit.

Each case runs in a fresh interpreter (see test_logging_bridge); one that hangs
fails on its time limit.
"""
import pytest

from test_logging_bridge import child  # noqa: F401

CALLS_FROM_A_HANDLER = {
    "a statement on the Session at work": "run_on(session)",
    "a statement on another Session": "run_on(other)",
    "opening and closing a Session": "open_and_close()",
}


@pytest.mark.parametrize("call", CALLS_FROM_A_HANDLER.values(), ids=CALLS_FROM_A_HANDLER.keys())
def test_a_handler_may_call_the_kernel(child, call):
    [rows, outcomes] = child(f"""
        import selvandrix_sql_kernel as kernel
        session, other = open_session(), open_session()

        def run_on(session):
            statement = session.statement()
            statement.set_sql("SELECT 42 AS answer")
            return statement.execute().fetch_all_arrow().num_rows

        def open_and_close():
            open_session().close()
            return 1

        outcomes = []
        class CallsKernel(logging.Handler):
            def emit(self, record):
                # Once, on a record raised by the kernel's own threads (the
                # handler's own call raises records too).
                if not outcomes and threading.current_thread() is not threading.main_thread():
                    outcomes.append("running")
                    try:
                        outcomes[0] = {call}
                    except kernel.KernelError as error:
                        outcomes[0] = "KernelError: " + str(error)

        logging.getLogger("selvandrix.sql.kernel").addHandler(CallsKernel())
        top.setLevel(logging.DEBUG)
        kernel.reset_logging()
        report(run_on(session))
        report(outcomes)
    """, timeout=30)
    assert (rows, outcomes) == (1, [1])


def test_exit_does_not_wait_for_a_handler_that_sleeps(child):
    # The handler emits without its lock: logging's own exit (logging.shutdown)
    # takes every handler's lock, so a handler that sleeps under its lock holds
    # up the exit of any Python program, kernel or not. (Its handle() says so:
    # from 3.13, Handler.handle() takes the lock with a `with`, which a lock of
    # None fails.)
    [blocked] = child("""
        import time
        import selvandrix_sql_kernel as kernel
        session = open_session()
        blocked = threading.Event()

        class Sleeps(logging.Handler):
            armed = False
            def handle(self, record):
                self.emit(record)
                return True
            def emit(self, record):
                if Sleeps.armed:
                    blocked.set()
                    time.sleep(120)

        logging.getLogger("selvandrix.sql.kernel").addHandler(Sleeps())
        top.setLevel(logging.DEBUG)
        kernel.reset_logging()
        Sleeps.armed = True
        session.close()
        report(blocked.wait(30))
    """, timeout=30)
    assert blocked


def test_a_handler_woken_while_the_interpreter_finalises_ends_quietly(child):
    # A filter of the kernel's logger blocks on a record until an exit
    # function that runs after the module's wakes it: it then asks for the
    # interpreter lock while the interpreter finalises, which ends or parks
    # its thread. The process ends normally either way.
    [blocked] = child("""
        import atexit
        woken = threading.Event()
        atexit.register(woken.set)  # runs after the exit hook the module registers at its import
        import selvandrix_sql_kernel as kernel
        session = open_session()
        blocked = threading.Event()
        armed = False

        def waits(record):
            if armed:
                blocked.set()
                woken.wait()
            return True

        logging.getLogger("selvandrix.sql.kernel").addFilter(waits)
        top.setLevel(logging.DEBUG)
        kernel.reset_logging()
        armed = True
        session.close()
        report(blocked.wait(30))
    """, timeout=30)
    assert blocked


# A signal handler that raises while a failed call waits at its end for the
# records before it: what it raised is the call's error, the call's own error
# its __context__. The process crashed where the call's own error was not yet
# an instance (a TypeError, a MemoryError). Each try fails a call while
# records wait behind a slow handler, with an alarm due during that wait; a
# try whose alarm came outside the call is tried again (about a third of them:
# 40 tries all missing is beyond chance).
def test_a_signal_handler_raising_while_a_failed_call_waits_for_records_keeps_both_errors(child):
    [contexts] = child("""
        import signal, time
        import selvandrix_sql_kernel as kernel
        statement = open_session().statement()
        handling, done = threading.Event(), threading.Event()

        class Slow(logging.Handler):
            def handle(self, record):
                self.emit(record)
                return True
            def emit(self, record):
                if not done.is_set():
                    handling.set()
                    time.sleep(0.3)  # within the bridge's limit: callers wait for it

        class Interrupted(Exception):
            pass

        def interrupt(*_):
            raise Interrupted()

        def log_on():
            while not done.is_set():
                run("SELECT 1")

        top.addHandler(Slow())
        top.setLevel(logging.DEBUG)
        kernel.reset_logging()
        signal.signal(signal.SIGALRM, interrupt)
        worker = threading.Thread(target=log_on)
        worker.start()
        handling.wait(30)
        contexts = []
        while len(contexts) < 40 and "TypeError" not in contexts:
            try:
                try:
                    signal.setitimer(signal.ITIMER_REAL, 0.1)
                    statement.set_sql(42)
                except Interrupted as error:
                    contexts.append(type(error.__context__).__name__)
                except TypeError:
                    contexts.append("no interrupt")
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            except Interrupted:
                contexts.append("interrupted outside")
        done.set()
        worker.join()
        report(contexts)
    """, timeout=60)
    assert contexts[-1] == "TypeError", contexts
