"""Browser login through the Python module against the local service, with a
stand-in browser (first on PATH as the desktop's URL opener) that follows the
authorization redirect to the kernel's loopback listener: PKCE and state, the
listener's choices and failures, callbacks forged by other local processes, the
encrypted token cache on disk (read back here with an independent
implementation) and what else may sit at its path, refresh tokens kept in memory,
and no browser opened behind the user's back."""
import concurrent.futures
import hashlib
import json
import logging
import os
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time
from urllib.parse import parse_qs, urlsplit

import pytest

from local_sea.testing import (install_standin_browser, kill_and_see_reaped, read_token_cache, standin_browser_visits,
                               unused_loopback_port, write_token_cache)

CLIENT = "selvandrix-sql-python"
SCOPES = ["sql", "offline_access"]
PASSPHRASE = "cache pass phrase"
SUCCESS_PAGE = ("<!DOCTYPE html>\n<html>\n<head><title>Authentication Successful</title></head>\n<body>\n"
                "<h1>Authentication Successful</h1>\n<p>You can close this tab and return to your application.</p>\n"
                "</body>\n</html>")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def hold_port(family):
    """A listening socket on a loopback port of this family, as another program would hold it."""
    held = socket.socket(family)
    held.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
    held.listen(1)
    return held


# Another user's files: only root can give a file away, and as root file modes alone keep nobody out.
OTHER_USER = 65534
AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
FOREIGN_OWNER = f"owned by uid {OTHER_USER}, not by this process's user (uid {os.geteuid()})"


# The listener must own its port on both loopbacks; ::1 where the machine has it.
LOOPBACKS = [pytest.param(socket.AF_INET, id="127.0.0.1"),
             pytest.param(socket.AF_INET6, id="::1", marks=pytest.mark.skipif(
                 not has_ipv6_loopback(), reason="no IPv6 loopback on this machine"))]


class Browser:
    def __init__(self, tmp_path, monkeypatch):
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        self.log = install_standin_browser(bin_dir)
        self.config_home = tmp_path / "config"
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        monkeypatch.setenv("STANDIN_BROWSER_LOG", self.log)
        monkeypatch.setenv("XDG_CONFIG_HOME", str(self.config_home))
        self.mode("follow")

    def mode(self, mode):
        self.monkeypatch.setenv("STANDIN_BROWSER_MODE", mode)

    def stay(self, seconds):
        """The opener runs on this long once it has done its part."""
        self.monkeypatch.setenv("STANDIN_BROWSER_STAY", str(seconds))

    def visits(self, launches=0):
        return standin_browser_visits(self.log, launches)

    def cache_dir(self):
        return self.config_home / "selvandrix-sql-kernel" / "oauth"


@pytest.fixture
def browser(tmp_path, monkeypatch):
    return Browser(tmp_path, monkeypatch)


@pytest.fixture
def port():
    return unused_loopback_port()


@pytest.fixture
def login(kernel, sea, browser, port):
    """Opens browser-login Sessions on the local service; closes them after the test."""
    opened = []

    def open_(**kwargs):
        kwargs.setdefault("redirect_ports", [port])
        kwargs.setdefault("token_cache_passphrase", PASSPHRASE)
        session = kernel.Session(sea.base_url, sea.http_path, auth_type="oauth-u2m", **kwargs)
        opened.append(session)
        return session

    yield open_
    for session in opened:
        try:
            session.close()
        except Exception:
            pass


def rows(session, sql="SELECT 41 + 1 AS answer"):
    statement = session.statement()
    statement.set_sql(sql)
    return statement.execute().fetch_all_arrow().to_pylist()


def grants(sea):
    return [parse_qs(e.body)["grant_type"][0] for e in sea.journal() if e.path == "/oidc/v1/token"]


def authorizations(sea):
    return [e for e in sea.journal() if e.path == "/oidc/v1/authorize"]


def cache_path(browser, sea, client=CLIENT, scopes=SCOPES):
    key = json.dumps({"host": sea.base_url, "client_id": client, "scopes": scopes}, separators=(",", ":"))
    return browser.cache_dir() / (hashlib.sha256(key.encode()).hexdigest() + ".json")


def decrypt(path, passphrase=PASSPHRASE):
    """The cache file's token JSON, decrypted independently of the kernel."""
    return read_token_cache(path, passphrase)


# --------------------------------------------------------------- logging in


def test_one_login_then_the_cache_and_refresh_tokens_serve_this_and_other_processes(sea, browser, login, port):
    sea.settings(token_ttl_s=40)  # expired as soon as issued: every later request refreshes
    session = login()
    assert rows(session) == [{"answer": 42}]
    assert rows(session) == [{"answer": 42}]

    [visit] = browser.visits()
    assert visit["status"] == 200 and visit["page"] == SUCCESS_PAGE
    [request] = authorizations(sea)
    params = {k: v[0] for k, v in parse_qs(request.query).items()}
    assert params["redirect_uri"] == f"http://localhost:{port}"
    assert params["scope"] == "sql offline_access" and "scope=sql+offline_access" in request.query
    assert params["client_id"] == CLIENT and params["code_challenge_method"] == "S256"
    assert len(params["state"]) == 22 and len(params["code_challenge"]) == 43
    assert grants(sea)[0] == "authorization_code"
    assert set(grants(sea)[1:]) == {"refresh_token"} and len(grants(sea)) >= 3

    # Another process with the same host, client id and scopes: no browser, no authorization.
    sea.settings(token_ttl_s=3600)
    script = textwrap.dedent(f"""
        import selvandrix_sql_kernel as k
        s = k.Session({sea.base_url!r}, {sea.http_path!r}, auth_type="oauth-u2m", redirect_ports=[{port}],
                      token_cache_passphrase={PASSPHRASE!r})
        st = s.statement(); st.set_sql("SELECT 7 AS seven")
        print(st.execute().fetch_all_arrow().to_pylist())
        s.close()
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[{'seven': 7}]"
    assert len(browser.visits()) == 1 and len(authorizations(sea)) == 1


@pytest.mark.parametrize("how", ["revoked", "expired"])
def test_a_dead_refresh_token_fails_every_call_without_a_browser(kernel, sea, browser, login, how):
    sea.settings(token_ttl_s=40)
    session = login()
    sea.end_refresh_tokens(how)
    for _ in range(2):
        with pytest.raises(kernel.KernelError) as caught:
            rows(session)
        assert caught.value.code == "Unauthenticated"
        assert ("OAuth token refresh failed (refresh token expired or revoked); re-authentication required: "
                f"HTTP 400: invalid_grant: refresh token has been {how}") in caught.value.message
    assert len(browser.visits()) == 1


@pytest.mark.parametrize("cache", ["off", "file removed"])
def test_the_logins_refresh_token_is_kept_in_memory_when_no_cache_file_has_one(sea, browser, login, cache):
    sea.settings(token_ttl_s=40)  # expired on arrival: every request needs a new token
    session = login(token_cache_enabled=cache != "off")
    if cache == "file removed":
        cache_path(browser, sea).unlink()
    for _ in range(3):
        assert rows(session) == [{"answer": 42}]
    assert len(browser.visits()) == 1
    assert grants(sea)[0] == "authorization_code"
    assert set(grants(sea)[1:]) == {"refresh_token"} and len(grants(sea)) >= 4
    if cache == "off":
        # Once no refresh token works, a call that needs a token logs in again, as at the first login.
        sea.end_refresh_tokens("revoked")
        assert rows(session) == [{"answer": 42}]
        assert len(browser.visits()) == 2 and grants(sea).count("authorization_code") == 2


def test_a_stale_token_is_renewed_in_the_background_without_ever_opening_the_browser(sea, browser, login):
    """Of two sessions without a cache, one has a refresh token and one none.
    Their tokens of 96 s turn stale with 48 s left and expire with 40 s left.
    A session without a refresh token cannot start from a planted cache file
    (a cached token without one is not loaded), and a token from a login turns
    stale only after half its life, so this test waits for it. Every check
    holds however late the calls run: the renewal is one refresh grant whenever
    it runs, and a browser opens only after the token has expired. The 8 s
    between stale and expired give a browser opened too early time to show."""
    lifetime = 96
    sea.settings(token_ttl_s=lifetime)
    sea.browser_login(refresh_token=False)
    before = time.time()
    without_refresh = login(token_cache_enabled=False, redirect_ports=[unused_loopback_port()])
    with_refresh = login(token_cache_enabled=False)
    after = time.time()
    sea.settings(token_ttl_s=3600)  # the renewed token stays fresh to the end
    assert len(browser.visits()) == 2 and grants(sea) == ["authorization_code"] * 2

    time.sleep(max(0.0, after + lifetime / 2 + 0.2 - time.time()))  # both tokens stale, valid for about 8 s
    assert rows(with_refresh) == rows(without_refresh) == [{"answer": 42}]
    sea.wait_for(lambda e: e.path == "/oidc/v1/token" and "grant_type=refresh_token" in e.body, timeout=60)
    assert rows(without_refresh) == [{"answer": 42}]  # the stale token goes on serving

    # Without a refresh token, the browser opens for the first call after the token has expired, never before.
    time.sleep(max(0.0, after + lifetime - 40 + 0.5 - time.time()))
    valid_until = before + lifetime - 40  # the last moment at which the token was surely valid
    early = [a.received for a in authorizations(sea)[2:] if a.received <= valid_until]
    assert early == [], "a browser opened behind the user's back, while the token was still valid"
    assert rows(without_refresh) == [{"answer": 42}]
    assert rows(with_refresh) == [{"answer": 42}]
    assert len(browser.visits()) == 3 and all(a.received > valid_until for a in authorizations(sea)[2:])
    assert sorted(grants(sea)) == ["authorization_code"] * 3 + ["refresh_token"]


def plant_stale_token(browser, sea, valid_for):
    """Rewrites the cached token so that it is stale at once and expires (has
    less than 40 s left) `valid_for` to `valid_for` + 1 seconds from now; gives
    the last moment at which it is still valid."""
    path = cache_path(browser, sea)
    token = json.loads(decrypt(path))
    valid_until = int(time.time()) + 1 + valid_for
    token["expires_at"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(valid_until + 40))
    token["stale_threshold_seconds"] = 3600
    write_token_cache(path, PASSPHRASE, json.dumps(token))
    return valid_until


REFUSALS = {
    "invalid_grant": lambda sea: sea.end_refresh_tokens("revoked"),
    "400": lambda sea: sea.refuse_refresh_grants(400, "invalid_request"),
    "500": lambda sea: sea.refuse_refresh_grants(500, "server_error"),
}


@pytest.mark.parametrize("refusal", list(REFUSALS))
def test_a_refused_renewal_is_not_sent_again_by_every_call_while_the_token_serves(sea, browser, login, refusal):
    """8 threads query with a stale token whose renewal the identity provider
    refuses: one renewal is tried, not one per query. Once the token has
    expired, a refresh token refused as invalid is not sent again. The grants
    are the same whether a query runs before or after the expiry; the token's
    5 s of life need only cover the session's open."""
    login()  # writes the cache file
    valid_until = plant_stale_token(browser, sea, valid_for=5)
    REFUSALS[refusal](sea)
    sea.clear_journal()
    session = login()  # the planted token: stale, so its renewal starts at once
    cache_path(browser, sea).unlink()  # from here on the login's refresh token, held in memory, renews it

    def query_while_valid():
        count = 0
        while count < 3 or time.time() < valid_until - 1:
            assert rows(session) == [{"answer": 42}]
            count += 1
        return count

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        queries = sum(f.result() for f in [pool.submit(query_while_valid) for _ in range(8)])

    time.sleep(max(0.0, valid_until + 0.5 - time.time()))  # expired: the call logs in again
    assert rows(session) == [{"answer": 42}]
    resent = [] if refusal == "invalid_grant" else ["refresh_token"]
    assert grants(sea) == ["refresh_token"] + resent + ["authorization_code"], f"{queries} queries"
    assert len(browser.visits()) == 2


# A record may hold any date: one before 1677 or after 2262 is held at the
# clock's first or last instant, and reads as long expired or as fresh.
@pytest.mark.parametrize("expires_at, renewed", [("0001-01-01T00:00:00Z", True), ("1677-09-21T00:12:43Z", True),
                                                 ("9999-12-31T23:59:59Z", False)])
def test_a_cached_token_dated_at_either_end_of_the_clock(sea, browser, login, expires_at, renewed):
    login()
    path = cache_path(browser, sea)
    token = json.loads(decrypt(path))
    token["expires_at"] = expires_at
    write_token_cache(path, PASSPHRASE, json.dumps(token))
    sea.clear_journal()
    assert rows(login()) == [{"answer": 42}]
    assert grants(sea) == (["refresh_token"] if renewed else [])
    assert len(browser.visits()) == 1


def test_a_cached_token_without_refresh_token_means_a_new_login_that_replaces_the_file(sea, browser, login):
    sea.browser_login(refresh_token=False)
    assert rows(login()) == [{"answer": 42}]
    path = cache_path(browser, sea)
    assert "refresh_token" not in json.loads(decrypt(path))

    assert rows(login()) == [{"answer": 42}]
    assert len(browser.visits()) == 2
    assert "refresh_token" in json.loads(decrypt(path))


# ------------------------------------------------------------- the listener


@pytest.mark.parametrize("family", LOOPBACKS)
def test_the_first_candidate_port_free_on_both_loopbacks_is_the_redirect(sea, browser, login, family):
    with hold_port(family) as busy:
        free = unused_loopback_port()
        login(redirect_ports=[busy.getsockname()[1], free])
    params = parse_qs(urlsplit(browser.visits()[0]["url"]).query)
    assert params["redirect_uri"] == [f"http://localhost:{free}"]


@pytest.mark.parametrize("family", LOOPBACKS)
def test_no_free_port_fails_the_open(kernel, sea, browser, login, family):
    with hold_port(family) as busy:
        taken = busy.getsockname()[1]
        with pytest.raises(kernel.KernelError) as caught:
            login(redirect_ports=[taken])
    assert caught.value.code == "Internal"
    assert caught.value.message.startswith(
        f"could not OAuth callback server: All candidate callback ports are in use: [{taken}] (last error: ")
    assert browser.visits() == []


@pytest.mark.parametrize("directive, message", [
    # A redirect with another state is not this login's: it gets the error page and the wait goes on.
    ({"state": "forged"}, "could not OAuth callback server: OAuth callback timeout after 1 seconds. "
                          "No response received from browser."),
    ({"error": "access_denied", "error_description": "User denied"},
     "could not OAuth authorization: OAuth authorization failed: access_denied - User denied"),
    ({"error": "server_error"}, "could not OAuth authorization: OAuth authorization failed: server_error"),
])
def test_a_refused_or_forged_callback_fails_the_open_without_a_code_exchange(
        kernel, sea, browser, login, directive, message):
    sea.browser_login(**directive)
    with pytest.raises(kernel.KernelError) as caught:
        login(oauth_callback_timeout_secs=1)
    assert caught.value.code == "Internal"
    assert caught.value.message == message
    assert grants(sea) == []
    assert browser.visits()[0]["status"] == 400


def test_callbacks_from_another_local_process_neither_end_nor_steer_the_login(sea, browser, login):
    # Before the browser arrives: error redirects without or with a wrong state, and a code with a wrong state.
    browser.mode("forge")
    assert rows(login()) == [{"answer": 42}]
    [visit] = browser.visits()
    assert visit["forged"] == [400, 400, 400]
    assert visit["status"] == 200 and visit["page"] == SUCCESS_PAGE
    assert grants(sea) == ["authorization_code"]


@pytest.mark.parametrize("mode", ["ignore", "fail"])
def test_without_a_callback_the_wait_ends_at_its_limit(kernel, sea, browser, login, mode, caplog):
    browser.mode(mode)
    with pytest.raises(kernel.KernelError) as caught:
        login(oauth_callback_timeout_secs=1)
    assert caught.value.code == "Internal"
    assert caught.value.message == ("could not OAuth callback server: OAuth callback timeout after 1 seconds. "
                                    "No response received from browser.")
    [visit] = browser.visits(1)  # the login's end does not wait for the opener to start
    assert visit["argv"] == [visit["url"]]


@pytest.mark.parametrize("mode, limit", [("follow", None), ("ignore", 2)])
def test_an_opener_that_runs_on_holds_up_no_login_and_holds_no_descriptor_of_the_process(
        kernel, sea, browser, login, mode, limit):
    """The opener runs on for 30 s after its part, as one that runs the browser
    in the foreground: the login ends with the redirect, or at its limit; the
    opener got /dev/null on 0-2 and no other descriptor, not even one the host
    leaves for its own children; killed, it is reaped, by nobody but the kernel."""
    browser.mode(mode)
    browser.stay(30)
    limits = {"oauth_callback_timeout_secs": limit} if limit else {}
    with socket.socket() as host_socket:
        os.set_inheritable(host_socket.fileno(), True)
        started = time.monotonic()
        if limit:
            with pytest.raises(kernel.KernelError) as caught:
                login(token_cache_enabled=False, **limits)
            assert caught.value.message == ("could not OAuth callback server: OAuth callback timeout after 2 seconds. "
                                            "No response received from browser.")
        else:
            assert rows(login(token_cache_enabled=False)) == [{"answer": 42}]
        took = time.monotonic() - started
    [visit] = browser.visits(1)
    try:
        assert took < 15, f"the login took {took:.1f} s"
        assert visit["fds"] == {"0": "/dev/null", "1": "/dev/null", "2": "/dev/null"}
    finally:
        assert kill_and_see_reaped(visit["pid"]), "the opener was left a zombie"


def test_a_redirect_that_arrives_while_descriptors_are_used_up_is_served_once_they_return(
        sea, browser, port, tmp_path, monkeypatch):
    # The URL opener waits until the child has used up its descriptors, so the listener's
    # accept fails (EMFILE) with the browser's redirect waiting; the child gives them back
    # once the kernel has logged that.
    launched, go = tmp_path / "launched", tmp_path / "go"
    held = tmp_path / "held"
    held.mkdir()
    (held / "xdg-open").write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import os, sys, time
        open({str(launched)!r}, "w").close()
        give_up = time.monotonic() + 60
        while not os.path.exists({str(go)!r}) and time.monotonic() < give_up:
            time.sleep(0.01)
        os.execv({str(tmp_path / "bin" / "xdg-open")!r}, ["xdg-open"] + sys.argv[1:])
    """))
    (held / "xdg-open").chmod(0o755)
    monkeypatch.setenv("PATH", f"{held}{os.pathsep}{os.environ['PATH']}")
    script = textwrap.dedent(f"""
        import errno, logging, os, resource, threading, time
        import selvandrix_sql_kernel as k
        refused = threading.Event()
        class Watch(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("Failed to accept connection: Too many open files"):
                    refused.set()
        logging.getLogger("selvandrix").addHandler(Watch())

        def use_up_descriptors():
            while not os.path.exists({str(launched)!r}):
                time.sleep(0.01)
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, 1024), hard))
            taken = []
            try:
                while True:
                    taken.append(os.open(os.devnull, os.O_RDONLY))
            except OSError as full:
                if full.errno != errno.EMFILE:
                    raise
            finally:
                os.mkdir({str(go)!r})  # needs no descriptor
            refused.wait(30)
            for fd in taken:
                os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        threading.Thread(target=use_up_descriptors, daemon=True).start()
        try:
            s = k.Session({sea.base_url!r}, {sea.http_path!r}, auth_type="oauth-u2m", redirect_ports=[{port}],
                          token_cache_enabled=False, oauth_callback_timeout_secs=60)
            st = s.statement(); st.set_sql("SELECT 41 + 1 AS answer")
            print(st.execute().fetch_all_arrow().to_pylist(), refused.is_set())
            s.close()
        except k.KernelError as failed:
            print(failed.message, refused.is_set())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[{'answer': 42}] True"
    [visit] = browser.visits()
    assert visit["status"] == 200 and visit["page"] == SUCCESS_PAGE
    assert grants(sea) == ["authorization_code"]


# ---------------------------------------------------------------- the cache


def test_cache_file_is_private_encrypted_and_named_by_its_key(sea, browser, login):
    login()
    path = cache_path(browser, sea)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert os.listdir(path.parent) == [path.name]
    plain = decrypt(path)
    token = json.loads(plain)
    assert list(token) == ["access_token", "token_type", "refresh_token", "expires_at", "scopes",
                           "stale_threshold_seconds", "token_endpoint"]
    assert token["token_type"] == "bearer" and token["scopes"] == SCOPES
    assert token["token_endpoint"] == f"{sea.base_url}/oidc/v1/token"
    assert token["expires_at"].endswith("Z") and token["stale_threshold_seconds"] == 1200
    assert " " not in plain
    assert token["access_token"] not in path.read_text()


@pytest.mark.parametrize("spoil", ["wrong pass phrase", "tampered", "symlink"])
def test_an_unusable_cache_means_a_new_login_never_a_crash(sea, browser, login, tmp_path, spoil):
    login()
    path = cache_path(browser, sea)
    passphrase = PASSPHRASE
    if spoil == "wrong pass phrase":
        passphrase = "another pass phrase"
    elif spoil == "tampered":
        text = path.read_text()
        path.write_text(text[:40] + ("A" if text[40] != "A" else "B") + text[41:])
    else:
        target = tmp_path / "planted"
        target.write_text("not a cache")
        path.unlink()
        path.symlink_to(target)
    assert rows(login(token_cache_passphrase=passphrase)) == [{"answer": 42}]
    assert len(browser.visits()) == 2
    assert not path.is_symlink() and json.loads(decrypt(path, passphrase))
    if spoil == "symlink":
        assert (tmp_path / "planted").read_text() == "not a cache"


@pytest.mark.parametrize("planted", ["fifo", "directory", "readable by others",
                                     pytest.param("another user's", marks=AS_ROOT)])
def test_a_cache_path_that_is_not_a_private_regular_file_is_a_miss(sea, browser, login, planted, caplog):
    caplog.set_level(logging.WARNING, logger="selvandrix")
    path = cache_path(browser, sea)
    path.parent.mkdir(parents=True, mode=0o700)
    if planted == "fifo":
        os.mkfifo(path, 0o600)
    elif planted == "directory":
        path.mkdir()
    else:
        login()
        if planted == "readable by others":
            path.chmod(0o644)
        else:
            os.chown(path, OTHER_USER, OTHER_USER)
        before = path.read_text()

    opened = []
    opener = threading.Thread(target=lambda: opened.append(rows(login())), daemon=True)
    opener.start()
    opener.join(30)
    if opener.is_alive():
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))  # lets the blocked reader go
        pytest.fail("session open blocked on the cache path")
    assert opened == [[{"answer": 42}]]
    replaced = planted in ("readable by others", "another user's")
    assert len(browser.visits()) == (2 if replaced else 1)
    if planted == "directory":
        assert path.is_dir()  # never written through; the token stays uncached
    else:
        assert stat.S_ISREG(path.lstat().st_mode) and stat.S_IMODE(path.stat().st_mode) == 0o600
        assert path.lstat().st_uid == os.geteuid()
        assert json.loads(decrypt(path))["refresh_token"]
        if replaced:
            assert path.read_text() != before
    if planted == "another user's":
        assert f'Failed to read token cache at "{path}": {FOREIGN_OWNER}' in [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize("spoil, reason", [
    pytest.param("writable by all", "mode 0777 lets other users write to it", id="writable by all"),
    pytest.param("writable by the group", "mode 0770 lets other users write to it", id="writable by the group"),
    pytest.param("owned by another user", FOREIGN_OWNER, marks=AS_ROOT, id="owned by another user"),
])
def test_a_cache_directory_that_others_could_write_into_is_neither_read_nor_written(
        sea, browser, login, caplog, spoil, reason):
    caplog.set_level(logging.WARNING, logger="selvandrix")
    login()
    path = cache_path(browser, sea)
    directory = path.parent
    before = path.read_text()
    if spoil == "owned by another user":
        os.chown(directory, OTHER_USER, OTHER_USER)
    else:
        directory.chmod(0o777 if spoil == "writable by all" else 0o770)
    mode = stat.S_IMODE(directory.stat().st_mode)

    # Each session logs in: the cached token is not read, the new ones are not written.
    assert rows(login()) == [{"answer": 42}]
    assert rows(login()) == [{"answer": 42}]
    assert len(browser.visits()) == 3
    assert os.listdir(directory) == [path.name] and path.read_text() == before
    assert stat.S_IMODE(directory.stat().st_mode) == mode  # left as it was found
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert f'Token cache directory "{directory}" is not used: {reason}' in warnings


def test_switched_off_cache_writes_nothing_and_every_session_logs_in(sea, browser, login):
    for _ in range(2):
        assert rows(login(token_cache_enabled=False)) == [{"answer": 42}]
    assert len(browser.visits()) == 2
    assert not browser.cache_dir().exists() or os.listdir(browser.cache_dir()) == []


def test_default_pass_phrase_reads_back_in_the_same_account(sea, browser, login, monkeypatch):
    monkeypatch.setenv("USER", "someone")
    login(token_cache_passphrase=None)
    login(token_cache_passphrase=None)
    assert len(browser.visits()) == 1
    monkeypatch.setenv("USER", "someone-else")
    login(token_cache_passphrase=None)
    assert len(browser.visits()) == 2
