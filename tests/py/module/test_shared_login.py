"""One browser login shared through its token cache by several programs and
Sessions, behind a token endpoint that rotates refresh tokens (each works
once): renewals take turns, a renewal that another won is taken up, and no
call fails for a race it lost. Access tokens live 40 s, so that every open
and every call renews (the kernel counts a token with less than 40 s left as
expired). Each program is a child process; a barrier starts them together."""
import json
import os
import signal
import sys
import textwrap
import time

import pytest

from local_sea.testing import Together, install_standin_browser, standin_browser_visits, unused_loopback_port

PASSPHRASE = "shared cache pass phrase"
CLIENT = "selvandrix-sql-python"

# Opens a Session from the cache, runs one query and reports its rows or the error.
OPEN_AND_QUERY = """
import json
import selvandrix_sql_kernel as k
together()
try:
    s = k.Session(BASE, HTTP_PATH, auth_type="oauth-u2m", redirect_ports=[PORT], token_cache_passphrase=PASS,
                  request_timeout_secs=TIMEOUT)
    st = s.statement(); st.set_sql("SELECT 42 AS answer")
    print(json.dumps(st.execute().fetch_all_arrow().to_pylist()), flush=True)
    s.close()
except k.KernelError as failed:
    print(json.dumps(failed.message), flush=True)
"""


class Login:
    """The stand-in browser and a cache folder shared by the children."""

    def __init__(self, sea, tmp_path):
        self.sea = sea
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        self.browser_log = install_standin_browser(bin_dir)
        self.config_home = tmp_path / "config"
        self.port = unused_loopback_port()
        module_dir = os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR")
        self.env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
                        STANDIN_BROWSER_LOG=self.browser_log, XDG_CONFIG_HOME=str(self.config_home),
                        PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
        self.env.pop("SELVANDRIX_SQL_KERNEL_LOG", None)
        self.together = Together(tmp_path, self.env)
        sea.settings(token_ttl_s=40, rotate_refresh_tokens=1)

    def script(self, body=OPEN_AND_QUERY, timeout=30, **values):
        values = dict(BASE=self.sea.base_url, HTTP_PATH=self.sea.http_path, PORT=self.port, PASS=PASSPHRASE,
                      TIMEOUT=timeout, **values)
        return "".join(f"{name} = {value!r}\n" for name, value in values.items()) + textwrap.dedent(body)

    def first_login(self):
        [[rows]] = self.together.run([self.script()])
        assert rows == [{"answer": 42}]
        assert len(self.visits()) == 1
        self.sea.clear_journal()

    def visits(self):
        return standin_browser_visits(self.browser_log)

    def cache_dir(self):
        return self.config_home / "selvandrix-sql-kernel" / "oauth"

    def cache_file(self):
        [path] = [p for p in self.cache_dir().iterdir() if p.suffix == ".json"]
        return path

    def lock_file(self):
        return self.cache_file().with_suffix(".lock")

    def token_requests(self):
        return [e for e in self.sea.journal() if e.path == "/oidc/v1/token"]


@pytest.fixture
def login(sea, tmp_path):
    return Login(sea, tmp_path)


def test_processes_opening_from_one_cache_at_once_take_turns_and_none_fails(login):
    login.first_login()
    for _ in range(3):
        outcomes = login.together.run([login.script()] * 4)
        assert outcomes == [[[{"answer": 42}]]] * 4
    assert len(login.visits()) == 1
    # Every renewal used the refresh token its predecessor wrote.
    assert {e.status for e in login.token_requests()} == {200}
    assert sorted(os.listdir(login.cache_dir())) == sorted([login.cache_file().name, login.lock_file().name])


# Three Sessions of one login on three threads, each querying for a few seconds.
SESSIONS_FOR_A_WHILE = """
import json, threading, time
import selvandrix_sql_kernel as k
together()
sessions = [k.Session(BASE, HTTP_PATH, auth_type="oauth-u2m", redirect_ports=[PORT], token_cache_passphrase=PASS)
            for _ in range(3)]
failures, calls = [], [0]
start = threading.Barrier(3)
def query(session):
    start.wait()
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        try:
            st = session.statement(); st.set_sql("SELECT 42 AS answer")
            assert st.execute().fetch_all_arrow().to_pylist() == [{"answer": 42}]
        except k.KernelError as failed:
            failures.append(failed.message)
        calls[0] += 1
threads = [threading.Thread(target=query, args=(s,)) for s in sessions]
for t in threads: t.start()
for t in threads: t.join()
for s in sessions: s.close()
print(json.dumps({"calls": calls[0], "failures": failures[:3], "failed": len(failures)}), flush=True)
"""


@pytest.mark.parametrize("lock", ["lock", "no lock file can be made"])
def test_sessions_of_one_login_in_one_process_renew_single_flight_and_no_call_fails(login, lock):
    login.first_login()
    if lock != "lock":
        login.lock_file().unlink(missing_ok=True)
        login.lock_file().mkdir()  # where the lock file would go: the lock cannot be made
    [[report]] = login.together.run([login.script(SESSIONS_FOR_A_WHILE, SECONDS=4)])
    assert report["failed"] == 0, report
    assert report["calls"] >= 3
    assert len(login.visits()) == 1
    assert all(e.status == 200 for e in login.token_requests())


@pytest.mark.parametrize("planted", ["directory", "symbolic link"])
def test_without_the_lock_a_refresh_token_spent_by_another_program_is_followed_through_the_cache(
        login, tmp_path, planted):
    """The lock file cannot be made, so nothing orders the renewals: the first
    program's refresh is held at the token endpoint while a second program
    renews with the same refresh token and writes the new pair; once released,
    the first one's refusal (invalid_grant) sends it to the cache, where it
    finds the newer refresh token."""
    login.first_login()
    target = tmp_path / "lock target"
    login.lock_file().unlink(missing_ok=True)
    if planted == "directory":
        login.lock_file().mkdir()
    else:
        login.lock_file().symlink_to(target)
    login.sea.script_fault(path="/oidc/v1/token", hold=True)
    watch = "\nimport logging, sys\nlogging.basicConfig(stream=sys.stderr, level=logging.WARNING)\n"
    first = login.together.start([login.script(watch + OPEN_AND_QUERY)])
    login.together.go()
    login.sea.wait_for(lambda e: e.path == "/oidc/v1/token")
    second = login.together.run([login.script(watch + OPEN_AND_QUERY)])
    assert second == [[[{"answer": 42}]]]
    login.sea.release_held()
    stdout, stderr = first[0].communicate(timeout=60)
    assert json.loads(stdout) == [{"answer": 42}], stderr
    statuses = [e.status for e in login.token_requests()]
    assert statuses[0] == 400 and set(statuses[1:]) == {200}, statuses
    assert len(login.visits()) == 1
    warnings = [line for line in stderr.splitlines() if "Token cache lock" in line]
    assert len(warnings) == 1 and "cannot be used" in warnings[0] and "renewing without it" in warnings[0], stderr
    assert not target.exists()
    names = sorted(os.listdir(login.cache_dir()))
    assert names == sorted([login.cache_file().name, login.lock_file().name])  # no temporary file left


def test_a_program_killed_while_it_holds_the_lock_holds_up_no_other(login):
    """The first program's refresh is held at the token endpoint (and later
    dropped unanswered) while it holds the lock; two more programs start and
    wait. Killed, it lets them go on: they renew in turn, long before the
    request timeout that bounds their wait."""
    login.first_login()
    login.sea.script_fault(path="/oidc/v1/token", hold=True, drop=True)
    holder = login.together.start([login.script()])
    login.together.go()
    login.sea.wait_for(lambda e: e.path == "/oidc/v1/token")
    # The next refresh is held too, so that two programs that did not wait for the lock would both spend
    # the same refresh token.
    login.sea.script_fault(path="/oidc/v1/token", hold=True)
    started = time.monotonic()
    waiting = login.together.start([login.script(timeout=30)] * 2)
    login.together.go()
    holder[0].send_signal(signal.SIGKILL)
    holder[0].communicate(timeout=60)
    login.sea.wait_for(lambda e: e.path == "/oidc/v1/token", count=2)
    login.sea.release_held()
    assert Together.reports(waiting) == [[[{"answer": 42}]]] * 2
    assert time.monotonic() - started < 30
    assert len(login.visits()) == 1
