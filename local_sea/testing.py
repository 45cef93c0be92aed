"""The local service for tests of any suite: a class that runs it (in this
process or as a child process) and talks to its control endpoint, pytest
fixtures, and helpers to decode result bytes.

    from local_sea.testing import local_sea_server, sea   # in a conftest.py

A test module may set LOCAL_SEA_OPTIONS = {"tls": True, ...} (keyword
arguments of LocalSea) for the server of that module.
"""

import base64
import errno
import fcntl
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlsplit

import pytest

from .auth import ECHO_ENCODINGS

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers          # list of (name, value) in order
        self.body = body

    def header(self, name):
        return next((v for n, v in self.headers if n.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {self.body[:200]!r}>"


class Entry(dict):
    """One journal entry: seq, server, method, path, query, headers (pairs in
    the order received, repeats kept), body, received, answered, status."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def header(self, name):
        values = self.header_values(name)
        return values[0] if values else None

    def header_values(self, name):
        return [v for n, v in self["headers"] if n.lower() == name.lower()]

    def json(self):
        return json.loads(self["body"])


class LocalSea:
    """One local service. `subprocess=True` runs it as `python -m local_sea`
    (its own interpreter, as a benchmark wants); otherwise it runs on threads
    of this process."""

    def __init__(self, *, subprocess=False, tls=False, wrong_host_cert=False,
                 require_client_cert=False, token="local-sea-token",
                 warehouse_id="local-warehouse", settings=None):
        self.options = dict(tls=tls, wrong_host_cert=wrong_host_cert,
                            require_client_cert=require_client_cert, token=token,
                            warehouse_id=warehouse_id, settings=dict(settings or {}))
        self.use_subprocess = subprocess
        self._app = None
        self._process = None
        self.info = {}

    # ------------------------------------------------------------ lifecycle

    def start(self):
        if self.use_subprocess:
            self._start_process()
        else:
            from .server import App
            self._app = App(**self.options).start()
            self.info = self._app.info()
        return self

    def _start_process(self):
        o = self.options
        command = [sys.executable, "-m", "local_sea", "--port", "0",
                   "--token", o["token"], "--warehouse-id", o["warehouse_id"]]
        for flag in ("tls", "wrong_host_cert", "require_client_cert"):
            if o[flag]:
                command.append("--" + flag.replace("_", "-"))
        for name, value in o["settings"].items():
            command += ["--setting", f"{name}={value}"]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_PARENT, env.get("PYTHONPATH")]))
        self._process = subprocess.Popen(command, stdout=subprocess.PIPE, env=env, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(
            [self._process.stdout.readline(), self._process.stdout.readline()]), daemon=True)
        reader.start()
        reader.join(30)
        if len(lines) < 2 or not lines[1].strip():
            self._process.kill()
            raise RuntimeError("local_sea did not start")
        self.info = json.loads(lines[1])

    def stop(self):
        if self._app is not None:
            self._app.stop()
            self._app = None
        if self._process is not None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process.stdout.close()
            self._process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ----------------------------------------------------------- addresses

    base_url = property(lambda self: self.info["base_url"])
    storage_url = property(lambda self: self.info["storage_url"])
    token = property(lambda self: self.info["token"])
    warehouse_id = property(lambda self: self.info["warehouse_id"])
    http_path = property(lambda self: self.info["http_path"])
    host = property(lambda self: urlsplit(self.info["base_url"]).netloc)
    ca_pem_path = property(lambda self: self.info.get("ca_pem"))
    client_cert_path = property(lambda self: self.info.get("client_cert"))
    client_key_path = property(lambda self: self.info.get("client_key"))

    # -------------------------------------------------------------- control

    def _control(self, method, name, payload=None):
        response = self.request(method, f"/_control/{name}", json_body=payload, auth=False)
        if response.status != 200:
            raise ValueError(f"control {method} {name}: {response.body.decode()}")
        return response.json()

    def reset(self):
        """Fresh database, no sessions, statements, faults, scripts, issued
        tokens or journal entries; the settings the server started with."""
        self._control("POST", "reset")

    def journal(self, server=None):
        """The requests received so far (without control requests), oldest
        first; server "api" or "storage" keeps only that side's."""
        entries = [Entry(e) for e in self._control("GET", "journal")["entries"]]
        return [e for e in entries if server is None or e.server == server]

    def telemetry_batches(self):
        """The telemetry batches the endpoint accepted, oldest first: each a
        list of its events (parsed JSON objects, keys in the order sent)."""
        return [[json.loads(log) for log in e.json()["protoLogs"]] for e in self.journal("api")
                if e.path == "/telemetry-ext" and e.status == 200]

    def clear_journal(self):
        self._control("DELETE", "journal")

    def wait_for(self, match, count=1, timeout=20):
        """The journal's entries that `match` accepts, once there are at least
        `count`: for waiting on requests sent in the background. Entries are
        journaled on arrival, before any scripted delay. Raises AssertionError
        when `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        while True:
            found = [e for e in self.journal() if match(e)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"the journal has {len(found)} of {count} awaited entries")
            time.sleep(0.02)

    def closed_statement_ids(self, count, timeout=20):
        """The ids of the statements closed (sorted), once `count` closes arrived."""
        closes = self.wait_for(lambda e: e.method == "DELETE" and "/statements/" in e.path, count, timeout)
        return sorted(e.path.rsplit("/", 1)[1] for e in closes)

    def script_fault(self, **spec):
        """Misbehave on the next matching requests; keys as in README.md
        (server, method, path, times, delay, hold, status, retry_after,
        retry_after_date, body, drop, drop_after, truncate, cut_head, malformed_json,
        stray, stray_copy, stray_after, stray_tail, stray_close)."""
        return self._control("POST", "faults", spec)["faults"]

    def strays_written(self):
        """How many stray writes of faults are done."""
        return self._control("GET", "strays")["written"]

    def wait_for_strays(self, count, timeout=20):
        """Returns once `count` stray writes are done (each written before it
        is counted): a request sent after this finds them on its connection.
        Raises AssertionError when `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        while self.strays_written() < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.strays_written()} of {count} stray writes done")
            time.sleep(0.01)

    def clear_faults(self):
        self._control("DELETE", "faults")

    def release_held(self):
        """Let the requests held so far by a fault with `hold` go on."""
        self._control("POST", "release")

    def script_statement(self, sql_contains=None, times=1, **directives):
        """Give the next `times` statements whose SQL contains the text these directives."""
        self._control("POST", "statements", {"sql_contains": sql_contains, "times": times,
                                             "directives": directives})

    def statement_states(self):
        """{statement id: state} of every statement the service received."""
        return self._control("GET", "statements")["statements"]

    def wait_for_statement(self, state, timeout=20):
        """The id of the one statement in `state`, once there is one: for
        acting on a statement that a client under test is waiting for. Raises
        AssertionError when `timeout` seconds pass first or when several are."""
        deadline = time.monotonic() + timeout
        while True:
            found = [id_ for id_, current in self.statement_states().items() if current == state]
            assert len(found) <= 1, f"several statements are {state}: {found}"
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"no statement became {state}")
            time.sleep(0.02)

    def close_statement(self, statement_id):
        """DELETE the statement as another client of the service would."""
        response = self.request("DELETE", f"/api/2.0/sql/statements/{statement_id}")
        assert response.status == 200, response

    def settings(self, **changes):
        """Change settings (none: just read them); returns all settings."""
        if changes:
            return self._control("POST", "settings", changes)
        return self._control("GET", "settings")

    def register_client(self, client_id, client_secret=None, keys=None, tenant=None):
        """Let an OAuth client obtain tokens: by its secret, by assertions signed
        with one of `keys` ({key id: public key PEM}), within `tenant` when given."""
        spec = {"client_id": client_id, "client_secret": client_secret, "keys": keys or {},
                "tenant": tenant}
        self._control("POST", "clients", {k: v for k, v in spec.items() if v is not None})

    def tenant_probe(self, location=None, status=302):
        """How the workspace's tenant probe (/aad/auth) answers: `status`, with
        this Location header (none when None)."""
        self._control("POST", "tenant_probe", {"status": status, "location": location})

    def echo_token_requests(self, status=400, times=1, encoding=None):
        """Refuse the next `times` requests to any token endpoint with `status`,
        echoing the request's form and headers in the error body and its
        error_description; with an `encoding` (a key of
        local_sea.auth.ECHO_ENCODINGS) only in the description, every value
        quoted in that encoding."""
        spec = {"status": status, "times": times}
        if encoding is not None:
            spec["encoding"] = encoding
        self._control("POST", "token_echo", spec)

    def browser_login(self, times=1, **directive):
        """How the next `times` authorizations answer: error=..., error_description=...
        for an error redirect, state=... for another state than the client's,
        refresh_token=False for a code without refresh token."""
        self._control("POST", "browser_login", dict(directive, times=times))

    def end_refresh_tokens(self, how="revoked"):
        """Make every refresh token issued so far fail: "revoked" or "expired"."""
        self._control("POST", "refresh_tokens", {"end": how})

    def refuse_refresh_grants(self, status=500, error="server_error"):
        """Answer every later refresh-token grant with this status and OAuth
        error (the refresh tokens stay valid); status=None answers them again."""
        self._control("POST", "refresh_grants", {} if status is None else {"status": status, "error": error})

    def break_discovery(self, kind, times=10):
        """Answer the authorization-server metadata document broken: "404",
        "not_json", "missing_key" (no authorization_endpoint) or "repeated_key"."""
        token = f"{self.base_url}/oidc/v1/token"
        bodies = {
            "not_json": "<html>no metadata here</html>",
            "missing_key": json.dumps({"token_endpoint": token}),
            "repeated_key": ('{"authorization_endpoint":"%s/oidc/v1/authorize","token_endpoint":"%s",'
                             '"token_endpoint":"%s"}' % (self.base_url, token, token)),
        }
        if kind == "404":
            return self.script_fault(path="^/oidc/\\.well-known/", status=404, times=times)
        return self.script_fault(path="^/oidc/\\.well-known/", status=200, body=bodies[kind], times=times)

    # --------------------------------------------------------- plain client

    def ssl_context(self, with_client_cert=None):
        if not self.ca_pem_path:
            return None
        import ssl
        context = ssl.create_default_context(cafile=self.ca_pem_path)
        if with_client_cert is None:
            with_client_cert = self.options["require_client_cert"]
        if with_client_cert:
            context.load_cert_chain(self.client_cert_path, self.client_key_path)
        return context

    def request(self, method, url, *, json_body=None, body=None, headers=(), auth=True,
                timeout=30):
        """One HTTP request; url is a path on the API port or a full URL."""
        if url.startswith("/"):
            url = self.base_url + url
        parts = urlsplit(url)
        if parts.scheme == "https":
            connection = http.client.HTTPSConnection(parts.netloc, timeout=timeout,
                                                     context=self.ssl_context())
        else:
            connection = http.client.HTTPConnection(parts.netloc, timeout=timeout)
        all_headers = list(headers)
        if auth:
            all_headers.append(("Authorization", f"Bearer {self.token}"))
        if json_body is not None:
            body = json.dumps(json_body).encode()
            all_headers.append(("Content-Type", "application/json"))
        try:
            connection.putrequest(method, url[len(f"{parts.scheme}://{parts.netloc}"):] or "/",
                                  skip_accept_encoding=True)
            for name, value in all_headers:
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            answer = connection.getresponse()
            return Response(answer.status, answer.getheaders(), answer.read())
        finally:
            connection.close()

    def execute(self, sql, **fields):
        """POST a statement (warehouse, "INLINE" and "ARROW_STREAM" unless given); the Response."""
        request = {"warehouse_id": self.warehouse_id, "statement": sql,
                   "disposition": "INLINE", "format": "ARROW_STREAM"}
        request.update(fields)
        return self.request("POST", "/api/2.0/sql/statements", json_body=request)


# ---------------------------------------------------------------- decoding

KEY_PASSPHRASE = "key pass phrase"


def echo_quotes(credential, encoding=None):
    """What of a credential must reach no error or log record when the token
    echo (LocalSea.echo_token_requests) quotes it in `encoding`: the credential
    itself and each line of its quote."""
    quoted = ECHO_ENCODINGS[encoding](credential).splitlines() if encoding else []
    return {credential, *quoted}


def write_key_files(directory):
    """Private keys for signed client assertions, written as PEM files into
    `directory`. Gives {name: (path, public key PEM)} for "rsa" (PKCS#8),
    "rsa_pkcs1", "rsa_encrypted" (PKCS#8 encrypted with KEY_PASSPHRASE),
    "ec256", "ec384", "ec256_encrypted" and "ec521"."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa

    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    keys = {"rsa": rsa_key, "ec256": ec.generate_private_key(ec.SECP256R1()),
            "ec384": ec.generate_private_key(ec.SECP384R1()), "ec521": ec.generate_private_key(ec.SECP521R1())}
    pkcs8, pem = serialization.PrivateFormat.PKCS8, serialization.Encoding.PEM
    plain = serialization.NoEncryption()
    locked = serialization.BestAvailableEncryption(KEY_PASSPHRASE.encode())
    files = {
        "rsa": (keys["rsa"], pkcs8, plain),
        "rsa_pkcs1": (keys["rsa"], serialization.PrivateFormat.TraditionalOpenSSL, plain),
        "rsa_encrypted": (keys["rsa"], pkcs8, locked),
        "ec256": (keys["ec256"], pkcs8, plain),
        "ec256_encrypted": (keys["ec256"], pkcs8, locked),
        "ec384": (keys["ec384"], pkcs8, plain),
        "ec521": (keys["ec521"], pkcs8, plain),
    }
    out = {}
    for name, (key, form, encryption) in files.items():
        path = os.path.join(str(directory), f"{name}.pem")
        with open(path, "wb") as f:
            f.write(key.private_bytes(pem, form, encryption))
        public = key.public_key().public_bytes(pem, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        out[name] = (path, public)
    return out


def key_text_forms(pem):
    """The forms in which a user may paste a key where its file's path belongs,
    as bytes: {form: text}. DER is the key's bytes themselves."""
    lines = [line for line in pem.splitlines() if line and not line.startswith("-----")]
    body = "".join(lines)
    return {"pem": pem.encode(), "pem joined": pem.replace("\n", "").encode(), "body joined": body.encode(),
            "body with line breaks": "\n".join(lines).encode() + b"\n", "der": base64.b64decode(body)}


def quoted_pieces(secret, texts, size=16):
    """The pieces of `secret` (str or bytes) of `size` characters that some text quotes."""
    if isinstance(secret, bytes):
        secret = secret.decode("latin-1")
    pieces = {secret[i:i + size] for i in range(max(len(secret) - size + 1, 0))}
    return sorted(piece for piece in pieces if any(piece in text for text in texts))


STANDIN_BROWSER = """#!{python}
# A stand-in for the desktop's URL opener: fetches the URL it is given and
# follows the redirect to the loopback listener, as a browser would. It
# appends {{"url", "status", "page", "pid", "fds"}} as a JSON line to
# $STANDIN_BROWSER_LOG, "fds" mapping each descriptor it inherited to what it
# points at; $STANDIN_BROWSER_MODE "ignore" only records the URL, "fail" also
# exits 3; "forge" first plays another local process that sends the listener
# callbacks without the login's state (their statuses in "forged"), then
# follows. With $STANDIN_BROWSER_STAY it then runs on for that many seconds,
# as an opener does that runs the browser in the foreground. While it has not
# written its line, the file "$STANDIN_BROWSER_LOG.<pid>.running" exists.
import json, os, sys, time, urllib.error, urllib.parse, urllib.request
fds = {{}}
for fd in os.listdir("/proc/self/fd"):
    try:
        fds[fd] = os.readlink(f"/proc/self/fd/{{fd}}")
    except OSError:
        pass  # the listing's own, closed by now
running = f"{{os.environ['STANDIN_BROWSER_LOG']}}.{{os.getpid()}}.running"
open(running, "w").close()
url = sys.argv[1]
mode = os.environ.get("STANDIN_BROWSER_MODE", "follow")
record = {{"url": url, "argv": sys.argv[1:], "status": None, "page": None, "pid": os.getpid(), "fds": fds}}
opener = urllib.request.build_opener(urllib.request.ProxyHandler({{}}))


def fetch(target):
    try:
        with opener.open(target, timeout=30) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.read().decode()
    except OSError as failed:  # e.g. the listener has closed
        return str(failed), None


if mode == "forge":
    redirect = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["redirect_uri"][0]
    record["forged"] = [fetch(f"{{redirect}}/?{{query}}")[0] for query in
                        ("error=access_denied", "error=access_denied&state=forged", "code=forged&state=forged")]
if mode in ("follow", "forge"):
    record["status"], record["page"] = fetch(url)
with open(os.environ["STANDIN_BROWSER_LOG"], "a") as log:
    log.write(json.dumps(record) + "\\n")
os.remove(running)
time.sleep(float(os.environ.get("STANDIN_BROWSER_STAY", "0")))
sys.exit(3 if mode == "fail" else 0)
"""


def _lines(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def install_standin_browser(directory):
    """Write the stand-in URL opener as `xdg-open` into `directory` (put it
    first on PATH); gives its log file's path."""
    path = os.path.join(str(directory), "xdg-open")
    with open(path, "w") as f:
        f.write(STANDIN_BROWSER.format(python=sys.executable))
    os.chmod(path, 0o755)
    return os.path.join(str(directory), "browser.log")


def standin_browser_visits(log_path, launches=0):
    """What the stand-in opener did, one dict per launch. Nobody waits for the
    opener, so this waits (up to a minute) until the openers that have started
    have written their lines, and at least `launches` lines are there."""
    give_up = time.monotonic() + 60
    while time.monotonic() < give_up:
        pending = [n for n in os.listdir(os.path.dirname(log_path) or ".")
                   if n.startswith(os.path.basename(log_path) + ".") and n.endswith(".running")]
        if not pending and _lines(log_path) >= launches:
            break
        time.sleep(0.01)
    if not os.path.exists(log_path):
        return []
    with open(log_path) as f:
        return [json.loads(line) for line in f]


def _start_time(pid):
    """The start time of the process with this pid, which tells a later process
    of the same pid apart; None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except FileNotFoundError:
        return None


def kill_and_see_reaped(pid, timeout=10):
    """Kills a child of this process that nobody here waits for; true once it
    is gone (reaped, not left a zombie) within `timeout` seconds."""
    started = _start_time(pid)
    if started is None:
        return True
    os.kill(pid, signal.SIGKILL)
    give_up = time.monotonic() + timeout
    while time.monotonic() < give_up:
        if _start_time(pid) != started:
            return True
        time.sleep(0.05)
    return False


def _token_cache_key(pass_phrase, salt):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=65536).derive(pass_phrase.encode())


def read_token_cache(path, pass_phrase):
    """The token JSON of a client's token-cache file: Base64 of a 16-byte salt,
    a 16-byte IV and AES-256-CBC (PKCS#7) under PBKDF2-HMAC-SHA-256 of the pass phrase."""
    import base64
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    with open(path) as f:
        raw = base64.b64decode(f.read(), validate=True)
    salt, iv, body = raw[:16], raw[16:32], raw[32:]
    decryptor = Cipher(algorithms.AES(_token_cache_key(pass_phrase, salt)), modes.CBC(iv)).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(decryptor.update(body) + decryptor.finalize()) + unpadder.finalize()).decode()


def write_token_cache(path, pass_phrase, text):
    """Replace the contents of a token-cache file (its mode stays) with `text`, encrypted as the client does."""
    import base64
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    salt, iv = os.urandom(16), os.urandom(16)
    padder = padding.PKCS7(128).padder()
    plain = padder.update(text.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(_token_cache_key(pass_phrase, salt)), modes.CBC(iv)).encryptor()
    with open(path, "w") as f:
        f.write(base64.b64encode(salt + iv + encryptor.update(plain) + encryptor.finalize()).decode())


class Together:
    """Child processes that pass a barrier at once: each script calls
    `together()` after its slow start (imports), and none goes on before all
    have come there. Each prints what it reports as JSON lines."""

    def __init__(self, directory, env=None):
        self.directory = str(directory)
        self.env = env
        self.rounds = 0

    def start(self, scripts):
        """Starts one child per script; gives their processes once all of
        them wait at the barrier (they go on when `go` is called)."""
        self.rounds += 1
        gate = os.path.join(self.directory, f"gate-{self.rounds}")
        os.mkdir(gate)
        self.gate = gate
        children = []
        for index, script in enumerate(scripts):
            prologue = (
                "import os as _os, time as _time\n"
                "def together():\n"
                f"    open({os.path.join(gate, f'ready-{index}')!r}, 'w').close()\n"
                f"    while not _os.path.exists({os.path.join(gate, 'go')!r}):\n"
                "        _time.sleep(0.002)\n")
            children.append(subprocess.Popen([sys.executable, "-c", prologue + script], env=self.env,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        deadline = time.monotonic() + 60
        while len([n for n in os.listdir(gate) if n.startswith("ready-")]) < len(scripts):
            if time.monotonic() > deadline or any(c.poll() is not None for c in children):
                for child in children:
                    child.kill()
                raise AssertionError("a child ended or hung before the barrier: " +
                                     " | ".join(c.communicate()[1][-2000:] for c in children))
            time.sleep(0.005)
        return children

    def go(self):
        open(os.path.join(self.gate, "go"), "w").close()

    @staticmethod
    def reports(children, timeout=60):
        """Each child's reported values, once it ended with status 0."""
        out = []
        for child in children:
            stdout, stderr = child.communicate(timeout=timeout)
            assert child.returncode == 0, stderr
            out.append([json.loads(line) for line in stdout.splitlines()])
        return out

    def run(self, scripts, timeout=60):
        children = self.start(scripts)
        self.go()
        return self.reports(children, timeout)


def lz4_decompress_frames(data):
    """Every LZ4 frame laid end to end in data, decompressed and joined."""
    import lz4.frame
    out = []
    while data:
        decompressor = lz4.frame.LZ4FrameDecompressor()
        out.append(decompressor.decompress(data))
        if not decompressor.eof:
            raise ValueError("truncated LZ4 frame")
        data = decompressor.unused_data
    return b"".join(out)


def _readable_type(t):
    import pyarrow as pa
    from .arrow_results import DAY_TIME_INTERVAL, MONTH_INTERVAL
    if t == MONTH_INTERVAL:
        return pa.int32()
    if t == DAY_TIME_INTERVAL:
        return pa.int64()
    if pa.types.is_list(t):
        return pa.list_(pa.field(t.value_field.name, _readable_type(t.value_type)))
    if pa.types.is_struct(t):
        return pa.struct([pa.field(t.field(i).name, _readable_type(t.field(i).type))
                          for i in range(t.num_fields)])
    if pa.types.is_map(t):
        return pa.map_(_readable_type(t.key_type), _readable_type(t.item_type))
    return t


def decode_ipc(data, lz4=False):
    """(wire schema, table) of one result chunk's bytes. pyarrow cannot show
    year-month and day-time interval values, so in the table they appear as
    int32 months and int64 day-time pairs (see day_time)."""
    import pyarrow as pa
    from .arrow_results import relabel
    if lz4:
        data = lz4_decompress_frames(data)
    reader = pa.ipc.open_stream(data)
    wire = reader.schema
    readable = pa.schema([pa.field(f.name, _readable_type(f.type)) for f in wire])
    batches = [relabel(batch, readable) for batch in reader]
    return wire, pa.Table.from_batches(batches, schema=readable)


def day_time(value):
    """(days, milliseconds) of a day-time interval shown as int64 by decode_ipc."""
    import struct
    return struct.unpack("<ii", struct.pack("<q", value))


# ---------------------------------------------------------------- loopback ports

_reserved_ports = []  # lock files held open, so their ports stay this process's until it exits


def unused_loopback_port():
    """A loopback port that nothing listens on and that no other test process
    will hand out: free on 127.0.0.1 and, where the machine has it, on ::1, as
    the browser login's listener needs it.

    A port drawn by binding port 0 comes from the ephemeral range, which every
    outgoing connection of every process also draws from, so one could take it
    before the test binds it. Ports below that range are never given to outgoing
    connections. Other test processes (Python or C++) are kept off it by an
    exclusive lock on a per-port file in the temp directory, named alike in both
    languages and held until this process exits."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    # The wider of the gaps below and above the range, or every unprivileged port when it leaves no gap.
    first, end = 1024, max(low, 1024)
    if 65535 - high > end - first:
        first, end = high + 1, 65536
    if end - first < 64:
        first, end = 1024, 65536
    # Each process starts in its own block of 64 so parallel tests rarely meet.
    size = end - first
    start = os.getpid() * 64 % size
    for i in range(size):
        port = first + (start + i) % size
        path = os.path.join(tempfile.gettempdir(), f"selvandrix-test-port-{port}.lock")
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o666)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if _loopback_port_is_free(port):
                _reserved_ports.append(fd)
                return port
        except BlockingIOError:
            pass
        os.close(fd)
    raise RuntimeError("no unused loopback port outside the ephemeral range")


def _loopback_port_is_free(port):
    """Nothing bound to the port on 127.0.0.1, nor on ::1 where the machine has it; both bound at once."""
    with socket.socket() as v4:
        try:
            v4.bind(("127.0.0.1", port))
        except OSError:
            return False
        try:
            with socket.socket(socket.AF_INET6) as v6:
                v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                v6.bind(("::1", port))
        except OSError as e:
            # Any failure but "in use" means the machine has no ::1 to take.
            return e.errno != errno.EADDRINUSE
        return True


# ---------------------------------------------------------------- another host

class LoopbackHttpServer:
    """A threaded HTTP server of a test's own on a loopback `host`, serving
    with `handler` (a BaseHTTPRequestHandler class) on a daemon thread once
    a `with` block starts it; `base_url` names it."""

    def _listen(self, handler, host):
        import http.server
        self._server = http.server.ThreadingHTTPServer((host, 0), handler)
        self._server.daemon_threads = True
        self.base_url = f"http://{host}:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()


class RecordingServer(LoopbackHttpServer):
    """A plain HTTP server on another loopback address (127.0.0.2: another
    origin than the local service) that records every request it gets, as
    journal-like `Entry` records in `requests`, and answers it: the metadata
    document, naming this server's own endpoints, at the discovery path, and
    a token answer anywhere else. A `with` block runs it."""

    DISCOVERY_PATH = "/oidc/.well-known/oauth-authorization-server"

    def __init__(self, host="127.0.0.2"):
        import http.server
        recorder = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _any(self):
                path, _, query = self.path.partition("?")
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                recorder.requests.append(Entry(method=self.command, path=path, query=query,
                                               headers=list(self.headers.items()), body=body))
                if path == recorder.DISCOVERY_PATH:
                    answer = {"authorization_endpoint": recorder.base_url + "/oidc/v1/authorize",
                              "token_endpoint": recorder.base_url + "/oidc/v1/token"}
                else:
                    answer = {"access_token": "recorder-token", "token_type": "Bearer", "expires_in": 3600,
                              "refresh_token": "recorder-refresh"}
                payload = json.dumps(answer).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = _any

        self._listen(Handler, host)


# ---------------------------------------------------------------- fixtures

@pytest.fixture(scope="module")
def local_sea_server(request):
    """One server per test module; LOCAL_SEA_OPTIONS of the module configure it."""
    server = LocalSea(**getattr(request.module, "LOCAL_SEA_OPTIONS", {})).start()
    yield server
    server.stop()


@pytest.fixture
def sea(local_sea_server):
    """The module's server, reset before the test."""
    local_sea_server.reset()
    return local_sea_server


@pytest.fixture(scope="module", params=["http", "https"])
def local_sea_each_scheme(request):
    """One server per test module and scheme, plain HTTP and TLS."""
    server = LocalSea(tls=request.param == "https").start()
    yield server
    server.stop()


@pytest.fixture
def sea_each_scheme(local_sea_each_scheme):
    """A server reset before the test, which runs once over plain HTTP and once over TLS."""
    local_sea_each_scheme.reset()
    return local_sea_each_scheme


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """The key files of write_key_files, written once per test module."""
    return write_key_files(tmp_path_factory.mktemp("keys"))
