"""Browser login through the C interface, with the stand-in browser first on
PATH: a session opens through the login, a second one from the token cache,
a dead refresh token fails the open, and no token, code, code verifier or
pass phrase reaches a trace log or an error text; without a cache, forged
callbacks do not end the login and its refresh token renews the token; a
refused renewal is not sent again by every call; a cache that another user
could have written is neither read nor written."""
import concurrent.futures
import hashlib
import json
import os
import socket
import stat
import time
from ctypes import byref, c_void_p
from urllib.parse import parse_qs

import pytest

from kernel_c import last_error, new_config

from local_sea.testing import (install_standin_browser, kill_and_see_reaped, local_sea_server,  # noqa: F401
                               read_token_cache, sea, standin_browser_visits, unused_loopback_port, write_token_cache)

PASSPHRASE = "c cache pass phrase"
# Another user's files: only root can give a file away.
OTHER_USER = 65534
AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")


@pytest.fixture
def browser_log(tmp_path, monkeypatch):
    """The stand-in browser on PATH and a private configuration folder for the
    process's own sessions; gives the browser's log file."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = install_standin_browser(bin_dir)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("STANDIN_BROWSER_LOG", log)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return log

def open_cached_login_session(kernel, sea, port):
    """A session of a browser login on `port` with the token cache under PASSPHRASE."""
    config = new_config(kernel)
    assert kernel.kernel_session_config_set_http_path(config, sea.base_url.encode(), sea.http_path.encode()) == 0
    assert kernel.kernel_session_config_set_auth_u2m(config, None, port, None) == 0
    assert kernel.kernel_session_config_set_u2m_token_cache_config(config, True, PASSPHRASE.encode()) == 0
    session = c_void_p()
    status = kernel.kernel_session_open(config, byref(session))
    kernel.kernel_session_config_free(config)
    assert status == 0, last_error(kernel)
    return session

def test_login_cache_and_dead_refresh_token_without_secrets_in_a_trace_log(child, sea, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    browser_log = install_standin_browser(bin_dir)
    port = unused_loopback_port()
    log = tmp_path / "trace.log"
    sea.settings(token_ttl_s=40)  # every request after the login refreshes
    env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "STANDIN_BROWSER_LOG": browser_log,
           "XDG_CONFIG_HOME": str(tmp_path / "config")}
    reported, _ = child("""
        from ctypes import byref, c_void_p
        def open_and_query():
            config = new_config(lib)
            assert lib.kernel_session_config_set_http_path(config, BASE.encode(), PATH.encode()) == 0
            assert lib.kernel_session_config_set_auth_u2m(config, None, PORT, None) == 0
            assert lib.kernel_session_config_set_u2m_token_cache_config(config, True, PASSPHRASE.encode()) == 0
            session = c_void_p()
            status = lib.kernel_session_open(config, byref(session))
            error = last_error(lib)
            if status == 0:
                stmt = c_void_p()
                assert lib.kernel_session_new_statement(session, byref(stmt)) == 0
                assert lib.kernel_statement_set_sql(stmt, b"SELECT 1") == 0
                executed = c_void_p()
                assert lib.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(lib)
                lib.kernel_executed_statement_close(executed)
                lib.kernel_statement_close(stmt)
                lib.kernel_session_close(session)
            return [status, error and error["message"].decode()]
    """.replace("BASE", repr(sea.base_url)).replace("PATH", repr(sea.http_path))
       .replace("PORT", str(port)).replace("PASSPHRASE", repr(PASSPHRASE)), f"""
        import urllib.request
        assert lib.kernel_init_logging(b"trace", {str(log)!r}.encode()) == 0
        first = open_and_query()
        second = open_and_query()
        request = urllib.request.Request({sea.base_url!r} + "/_control/refresh_tokens", method="POST",
                                         data=b'{{"end": "revoked"}}', headers={{"Content-Type": "application/json"}})
        urllib.request.urlopen(request).read()
        report([first, second, open_and_query()])
    """, env=env)
    outcomes = reported[0]
    assert [status for status, _ in outcomes] == [0, 0, 2], outcomes
    assert "refresh token expired or revoked" in outcomes[2][1]
    assert len(standin_browser_visits(browser_log)) == 1
    forms = [parse_qs(e.body) for e in sea.journal() if e.path == "/oidc/v1/token"]
    assert forms[0]["client_id"] == ["selvandrix-sql-connector"]
    assert {f["grant_type"][0] for f in forms[1:]} == {"refresh_token"}

    text = log.read_text()
    assert "Opening browser for OAuth authorization" in text and "Token refresh successful" in text
    secrets = {PASSPHRASE}
    for entry in sea.journal():
        secrets.update(v[len("Bearer "):] for n, v in entry.headers if n.lower() == "authorization")
    for form in forms:
        for name in ("code", "code_verifier", "refresh_token"):
            secrets.update(form.get(name, []))
    assert len(secrets) > 4
    for secret in secrets:
        assert secret not in text, secret
        assert all(secret not in (message or "") for _, message in outcomes)


def test_an_opener_that_runs_on_holds_up_no_open_and_holds_no_descriptor_of_the_process(kernel, sea, browser_log,
                                                                                          monkeypatch):
    """The opener follows the redirect and runs on for 30 s, as one that runs
    the browser in the foreground: the open ends with the redirect; the opener
    got /dev/null on 0-2 and no other descriptor, not even one the host leaves
    for its own children; killed, it is reaped, by nobody but the kernel."""
    monkeypatch.setenv("STANDIN_BROWSER_STAY", "30")
    with socket.socket() as host_socket:
        os.set_inheritable(host_socket.fileno(), True)
        started = time.monotonic()
        session = open_cached_login_session(kernel, sea, unused_loopback_port())
        took = time.monotonic() - started
    kernel.kernel_session_close(session)
    [visit] = standin_browser_visits(browser_log, 1)
    try:
        assert took < 15, f"the open took {took:.1f} s"
        assert visit["status"] == 200
        assert visit["fds"] == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}
    finally:
        assert kill_and_see_reaped(visit["pid"]), "the opener was left a zombie"


def test_without_a_cache_forged_callbacks_are_ignored_and_the_refresh_token_renews(kernel, sea, browser_log,
                                                                                    monkeypatch):
    monkeypatch.setenv("STANDIN_BROWSER_MODE", "forge")  # another local process calls the listener first
    port = unused_loopback_port()
    sea.settings(token_ttl_s=40)  # expired on arrival: every request needs a new token

    config = new_config(kernel)
    assert kernel.kernel_session_config_set_http_path(config, sea.base_url.encode(), sea.http_path.encode()) == 0
    assert kernel.kernel_session_config_set_auth_u2m(config, None, port, None) == 0
    assert kernel.kernel_session_config_set_u2m_token_cache_config(config, False, None) == 0
    session = c_void_p()
    status = kernel.kernel_session_open(config, byref(session))
    kernel.kernel_session_config_free(config)
    assert status == 0, last_error(kernel)
    try:
        for _ in range(3):
            stmt, executed = c_void_p(), c_void_p()
            assert kernel.kernel_session_new_statement(session, byref(stmt)) == 0
            assert kernel.kernel_statement_set_sql(stmt, b"SELECT 1") == 0
            assert kernel.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(kernel)
            kernel.kernel_executed_statement_close(executed)
            kernel.kernel_statement_close(stmt)
    finally:
        kernel.kernel_session_close(session)

    [visit] = standin_browser_visits(browser_log)
    assert visit["forged"] == [400, 400, 400] and visit["status"] == 200
    grants = [parse_qs(e.body)["grant_type"][0] for e in sea.journal() if e.path == "/oidc/v1/token"]
    assert grants[0] == "authorization_code" and set(grants[1:]) == {"refresh_token"} and len(grants) >= 4


@pytest.mark.parametrize("spoil", [
    "directory writable by all",
    pytest.param("directory of another user", marks=AS_ROOT),
    pytest.param("file of another user", marks=AS_ROOT),
])
def test_a_cache_that_another_user_could_have_written_is_not_used(kernel, sea, tmp_path, browser_log, spoil):
    directory = tmp_path / "config" / "selvandrix-sql-kernel" / "oauth"
    port = unused_loopback_port()

    def open_and_close():
        kernel.kernel_session_close(open_cached_login_session(kernel, sea, port))

    if spoil == "file of another user":
        open_and_close()
        [cached] = directory.iterdir()
        os.chown(cached, OTHER_USER, OTHER_USER)
        open_and_close()  # logs in again and replaces the file with one of its own
        assert len(standin_browser_visits(browser_log)) == 2
        assert cached.stat().st_uid == os.geteuid() and stat.S_IMODE(cached.stat().st_mode) == 0o600
        return
    directory.mkdir(parents=True, mode=0o700)
    if spoil == "directory writable by all":
        directory.chmod(0o777)
    else:
        os.chown(directory, OTHER_USER, OTHER_USER)
    open_and_close()
    open_and_close()
    # Both open through the browser: a cache in a private directory would have served the second.
    assert len(standin_browser_visits(browser_log)) == 2
    assert list(directory.iterdir()) == []
    assert stat.S_IMODE(directory.stat().st_mode) == (0o777 if spoil == "directory writable by all" else 0o700)


@pytest.mark.parametrize("base", ["XDG_CONFIG_HOME", "HOME"])
def test_the_folders_a_cached_login_makes_are_private_under_umask_000(kernel, sea, tmp_path, browser_log,
                                                                      monkeypatch, base):
    home = tmp_path / "home"
    home.mkdir()
    home.chmod(0o755)
    if base == "HOME":
        monkeypatch.delenv("XDG_CONFIG_HOME")
        monkeypatch.setenv("HOME", str(home))
        made = [home / ".config"]
    else:
        monkeypatch.setenv("XDG_CONFIG_HOME", str(home / "xdg" / "config"))
        made = [home / "xdg", home / "xdg" / "config"]
    made += [made[-1] / "selvandrix-sql-kernel", made[-1] / "selvandrix-sql-kernel" / "oauth"]
    mask = os.umask(0)
    try:
        kernel.kernel_session_close(open_cached_login_session(kernel, sea, unused_loopback_port()))
    finally:
        os.umask(mask)
    assert {str(p): oct(stat.S_IMODE(p.stat().st_mode)) for p in made} == dict.fromkeys(map(str, made), "0o700")
    assert stat.S_IMODE(home.stat().st_mode) == 0o755  # there before: left as it was
    [cached] = made[-1].iterdir()
    assert stat.S_IMODE(cached.stat().st_mode) == 0o600


def test_an_oauth_folder_found_readable_by_others_is_made_private_by_a_login_that_only_reads_it(kernel, sea, tmp_path,
                                                                                               browser_log):
    directory = tmp_path / "config" / "selvandrix-sql-kernel" / "oauth"
    port = unused_loopback_port()
    kernel.kernel_session_close(open_cached_login_session(kernel, sea, port))
    [cached] = directory.iterdir()
    written = cached.stat().st_mtime_ns
    directory.chmod(0o755)
    kernel.kernel_session_close(open_cached_login_session(kernel, sea, port))
    assert len(standin_browser_visits(browser_log)) == 1 and cached.stat().st_mtime_ns == written  # read, not written
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700


def test_a_revoked_refresh_token_is_sent_once_while_the_stale_token_serves_every_thread(kernel, sea, tmp_path,
                                                                                          browser_log):
    """8 threads execute with a stale token whose refresh token the identity
    provider has revoked: one renewal is tried, not one per execution; once the
    token has expired, the next execution logs in without sending it again. The
    grants are the same whether an execution runs before or after the expiry;
    the token's 5 s of life need only cover the session's open."""
    port = unused_loopback_port()
    key = json.dumps({"host": sea.base_url, "client_id": "selvandrix-sql-connector",
                      "scopes": ["sql", "offline_access"]}, separators=(",", ":"))
    cache_file = tmp_path / "config" / "selvandrix-sql-kernel" / "oauth" / (hashlib.sha256(key.encode()).hexdigest()
                                                                              + ".json")

    sessions = []

    def open_session():
        session = open_cached_login_session(kernel, sea, port)
        sessions.append(session)
        return session

    def execute(session):
        stmt, executed = c_void_p(), c_void_p()
        assert kernel.kernel_session_new_statement(session, byref(stmt)) == 0
        assert kernel.kernel_statement_set_sql(stmt, b"SELECT 1") == 0
        assert kernel.kernel_statement_execute(stmt, byref(executed)) == 0, last_error(kernel)
        kernel.kernel_executed_statement_close(executed)
        kernel.kernel_statement_close(stmt)

    def grants():
        return [parse_qs(e.body)["grant_type"][0] for e in sea.journal() if e.path == "/oidc/v1/token"]

    try:
        open_session()  # logs in and writes the cache file
        # The cached token made stale at once, and expired (less than 40 s left) 5 to 6 s from now.
        token = json.loads(read_token_cache(cache_file, PASSPHRASE))
        valid_until = int(time.time()) + 6
        token["expires_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(valid_until + 40))
        token["stale_threshold_seconds"] = 3600
        write_token_cache(cache_file, PASSPHRASE, json.dumps(token))
        sea.end_refresh_tokens("revoked")
        sea.clear_journal()
        session = open_session()  # the planted token: its renewal starts at once
        cache_file.unlink()  # from here on the login's refresh token, held in memory, renews it

        def execute_while_valid():
            count = 0
            while count < 3 or time.time() < valid_until - 1:
                execute(session)
                count += 1
            return count

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            executions = sum(f.result() for f in [pool.submit(execute_while_valid) for _ in range(8)])

        time.sleep(max(0.0, valid_until + 0.5 - time.time()))
        execute(session)
        assert grants() == ["refresh_token", "authorization_code"], f"{executions} executions"
        assert len(standin_browser_visits(browser_log)) == 2
    finally:
        for session in sessions:
            kernel.kernel_session_close(session)
