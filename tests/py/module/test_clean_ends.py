"""Clean ends: a result closed early sends nothing after its close and logs its
own cancellations quietly; closes and deletes under way when the interpreter
exits are finished."""
import json
import logging
import os
import re
import select
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from hostile_proxy import HostileProxy
from preload import preload_environment

ROWS_SQL = "SELECT i AS id, 'v' || i AS label FROM range(3000) t(i) ORDER BY id"


# Preloaded into the child: notes the start of every write on a socket, in
# the order the writes begin, and a mark the child sets once close() returned.
SEND_LOG_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char notes[1 << 20];
static size_t used;

static void append(const char* text, size_t len) {
  if (len > sizeof notes - used - 2) len = sizeof notes - used - 2;
  memcpy(notes + used, text, len);
  used += len;
  notes[used++] = '\n';
}

/* The first line of what a socket write begins with. */
static void note(int fd, const void* data, size_t len) {
  struct stat st;
  const char* text = data;
  size_t line = 0;
  if (len == 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  while (line < len && line < 200 && text[line] != '\r' && text[line] != '\n' && text[line] != 0) line++;
  pthread_mutex_lock(&lock);
  append(text, line);
  pthread_mutex_unlock(&lock);
}

void send_log_mark(const char* text) {
  pthread_mutex_lock(&lock);
  append(text, strlen(text));
  pthread_mutex_unlock(&lock);
}

const char* send_log_notes(void) {
  pthread_mutex_lock(&lock);
  notes[used] = 0;
  pthread_mutex_unlock(&lock);
  return notes;
}

#define REAL(name) static __typeof__(name)* real; if (!real) *(void**)&real = dlsym(RTLD_NEXT, #name)

ssize_t send(int fd, const void* data, size_t len, int flags) {
  REAL(send);
  note(fd, data, len);
  return real(fd, data, len, flags);
}

ssize_t sendto(int fd, const void* data, size_t len, int flags, const struct sockaddr* to, socklen_t to_len) {
  REAL(sendto);
  note(fd, data, len);
  return real(fd, data, len, flags, to, to_len);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  REAL(sendmsg);
  if (message->msg_iovlen > 0) note(fd, message->msg_iov[0].iov_base, message->msg_iov[0].iov_len);
  return real(fd, message, flags);
}

ssize_t write(int fd, const void* data, size_t len) {
  REAL(write);
  note(fd, data, len);
  return real(fd, data, len);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  REAL(writev);
  if (count > 0) note(fd, iov[0].iov_base, iov[0].iov_len);
  return real(fd, iov, count);
}
"""

CLOSED_EARLY = """
import ctypes, json, logging, os, sys, time
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
import selvandrix_sql_kernel as kernel

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.levelno, record.getMessage()))
logger = logging.getLogger("selvandrix")
logger.setLevel(logging.DEBUG)
logger.addHandler(Keep())
kernel.reset_logging()

shim = ctypes.CDLL(None)
shim.send_log_notes.restype = ctypes.c_char_p
session = kernel.Session(URL, HTTP_PATH, access_token=TOKEN)
statement = session.statement()
statement.set_sql(SQL)
executed = statement.execute()
assert executed.fetch_next_batch().num_rows == 100
executed.close()
shim.send_log_mark(b"== closed")
# The downloads it cut short log their cancellation; then a while for a late request to show.
deadline = time.monotonic() + 60
while not any("cancelled" in message.lower() for _, message in records) and time.monotonic() < deadline:
    time.sleep(0.05)
time.sleep(1.5)
print(json.dumps({"sent": shim.send_log_notes().decode(errors="replace").splitlines(), "records": records}))
"""


@pytest.fixture
def send_log_shim(tmp_path):
    """Environment that preloads a library noting the start of every socket write."""
    return preload_environment(tmp_path, "send_log", SEND_LOG_SHIM, ("-ldl", "-lpthread"))


def test_result_closed_early_sends_nothing_after_its_close(sea, send_log_shim):
    # 30 chunks, two links a page, storage slow enough that downloads and link
    # pages are in flight when the result is closed.
    sea.settings(inline_limit_bytes=0, chunk_rows=100, batch_rows=100, links_per_page=2)
    sea.script_fault(server="storage", method="GET", path="/results/", delay=0.3, times=100)
    script = f"URL, HTTP_PATH, TOKEN, SQL = {sea.base_url!r}, {sea.http_path!r}, {sea.token!r}, {ROWS_SQL!r}\n"
    # Seen where the requests are written: the service's journal orders requests
    # of several connections as its threads get to them, not as they were sent.
    done = subprocess.run([sys.executable, "-c", script + CLOSED_EARLY], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, **send_log_shim))
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout)
    requests = [line for line in outcome["sent"]
                if line == "== closed" or re.match(r"(GET|POST|DELETE|PUT|PATCH) \S+ HTTP/", line)]
    close = requests.index("== closed")
    assert any(re.match(r"DELETE \S*/statements/\S+ HTTP/", line) for line in requests[:close])
    assert any(re.match(r"GET /results/", line) for line in requests[:close]), "the shim saw no download"
    assert requests[close + 1:] == []
    cancellations = [(level, message) for level, message in outcome["records"] if "cancelled" in message.lower()]
    assert cancellations, "the close cancelled nothing: the test no longer shows what it should"
    assert [message for level, message in cancellations if level > logging.DEBUG] == []


def held_then_forwarded_if_still_wanted(delay):
    """A proxy hook: statement and session deletes wait `delay`, then go to the
    service only if the client still waits for the answer."""
    def take(handler, method, path):
        if method != "DELETE":
            return False
        time.sleep(delay)
        readable, _, _ = select.select([handler.connection], [], [], 0)
        gone = bool(readable) and not handler.connection.recv(1, socket.MSG_PEEK)
        return gone  # True: answered nothing

    return take


def test_closes_under_way_at_interpreter_exit_are_finished(sea):
    sea.settings(inline_limit_bytes=0, chunk_rows=500)
    with HostileProxy(sea) as proxy:
        proxy.take = held_then_forwarded_if_still_wanted(0.5)
        script = textwrap.dedent(f"""
            import selvandrix_sql_kernel as kernel
            session = kernel.Session({proxy.base_url!r}, {sea.http_path!r}, access_token={sea.token!r})
            statement = session.statement()
            statement.set_sql({ROWS_SQL!r})
            assert statement.execute().fetch_all_arrow().num_rows == 3000  # its end closes the statement
            del statement, session  # deletes the session in the background
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]
    deletes = [(e.path.split("/")[-2], e.status) for e in sea.journal() if e.method == "DELETE"]
    assert ("statements", 200) in deletes
    assert ("sessions", 200) in deletes


# Calls from an atexit callback that runs after the module's own (registered
# before the module was imported), once the kernel's exit began: each is
# refused as the process exiting, whichever way it reaches the kernel.
LATE_CALLS = """
import atexit, json, sys
BASE_URL, HTTP_PATH, TOKEN = sys.argv[1:4]
def late():
    calls = [("Session", lambda: kernel.Session(BASE_URL, HTTP_PATH, access_token=TOKEN)),
             ("execute", lambda: statement.execute()),
             ("submit", lambda: statement.submit()),
             ("fetch", lambda: executed.fetch_all_arrow()),
             ("status", lambda: submitted.status()),
             ("cancel", lambda: executed.cancel())]
    for name, call in calls:
        try:
            call()
            print(json.dumps([name, "no error"]), flush=True)
        except kernel.KernelError as error:
            print(json.dumps([name, error.code, "the process is exiting" in str(error)]), flush=True)
atexit.register(late)
import selvandrix_sql_kernel as kernel
session = kernel.Session(BASE_URL, HTTP_PATH, access_token=TOKEN)
statement = session.statement()
statement.set_sql("SELECT 1 AS one")
statements = [session.statement() for _ in range(2)]
for each in statements:
    each.set_sql("SELECT 1 AS one")
executed, submitted = statements[0].execute(), statements[1].submit()
"""


def test_calls_after_the_exit_began_are_cancelled_as_the_process_exiting(sea):
    done = subprocess.run([sys.executable, "-c", LATE_CALLS, sea.base_url, sea.http_path, sea.token],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = [json.loads(line) for line in done.stdout.splitlines()]
    assert outcomes == [[name, "Cancelled", True] for name in ("Session", "execute", "submit", "fetch", "status", "cancel")]
