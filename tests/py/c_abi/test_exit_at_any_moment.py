"""The process may end at any moment: whatever the caller left open or in
flight (downloads, decodes, requests), through either front door, over HTTP
and HTTPS, no process dies at exit, and it ends within the exit's bound."""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import time

import pytest

from kernel_c import LIBRARY, module_path
from local_sea.testing import LocalSea, local_sea_server, sea  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))

BIG_SQL = "SELECT range AS i, range * 2 AS j FROM range(2000000)"
SMALL_SQL = "SELECT range AS i, range * 2 AS j FROM range(100000)"

# A C caller that returns from main while the kernel works for it.
#   left-open: one thread reads one batch of a large result and returns with
#              every handle open (downloads and decodes under way).
#   threads:   four threads loop over execute, read and catalog calls; main
#              returns after 500 ms, whatever they are doing then.
C_PROGRAM = r"""
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "selvandrix_sql_kernel.h"

static KernelSession* session;

static void read_one_batch(KernelResultStream* stream) {
  struct ArrowArray array;
  struct ArrowSchema schema;
  if (kernel_result_stream_next_batch(stream, &array, &schema) == KERNEL_STATUS_OK && array.release) {
    array.release(&array);
    schema.release(&schema);
  }
}

static void* loop(void* unused) {
  (void)unused;
  for (;;) {
    KernelStatement* stmt = NULL;
    KernelExecutedStatement* executed = NULL;
    KernelResultStream* stream = NULL;
    if (kernel_session_new_statement(session, &stmt) == KERNEL_STATUS_OK &&
        kernel_statement_set_sql(stmt, "SMALL_SQL") == KERNEL_STATUS_OK &&
        kernel_statement_execute(stmt, &executed) == KERNEL_STATUS_OK &&
        kernel_executed_statement_get_result_stream(executed, &stream) == KERNEL_STATUS_OK)
      read_one_batch(stream);
    if (stream) kernel_result_stream_close(stream);
    if (executed) kernel_executed_statement_close(executed);
    if (stmt) kernel_statement_close(stmt);
    stream = NULL;
    if (kernel_metadata_list_catalogs(session, &stream) == KERNEL_STATUS_OK) {
      read_one_batch(stream);
      kernel_result_stream_close(stream);
    }
  }
  return NULL;
}

static const uint8_t* read_file(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  if (!file) return NULL;
  static uint8_t buffer[1 << 16];
  *size = fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  return buffer;
}

int main(int argc, char** argv) {
  /* MODE BASE_URL HTTP_PATH TOKEN [CA_PEM] */
  KernelSessionConfig* config = NULL;
  if (argc < 5 || kernel_session_config_new(&config) != KERNEL_STATUS_OK) return 2;
  if (kernel_session_config_set_http_path(config, argv[2], argv[3]) || kernel_session_config_set_auth_pat(config, argv[4]))
    return 3;
  if (argc > 5) {
    size_t size = 0;
    const uint8_t* pem = read_file(argv[5], &size);
    if (!pem || kernel_session_config_set_tls_trusted_certs(config, pem, size)) return 4;
  }
  if (kernel_session_open(config, &session) != KERNEL_STATUS_OK) return 5;
  if (strcmp(argv[1], "left-open") == 0) {
    KernelStatement* stmt = NULL;
    KernelExecutedStatement* executed = NULL;
    KernelResultStream* stream = NULL;
    if (kernel_session_new_statement(session, &stmt) || kernel_statement_set_sql(stmt, "BIG_SQL") ||
        kernel_statement_execute(stmt, &executed) || kernel_executed_statement_get_result_stream(executed, &stream))
      return 6;
    read_one_batch(stream);
  } else {
    pthread_t threads[4];
    for (int i = 0; i < 4; i++)
      if (pthread_create(&threads[i], NULL, loop, NULL) != 0) return 7;
    struct timespec half_second = {0, 500 * 1000 * 1000};
    nanosleep(&half_second, NULL);
  }
  printf("returning\n");
  fflush(stdout);
  return 0;
}
""".replace("SMALL_SQL", SMALL_SQL).replace("BIG_SQL", BIG_SQL)

# A Python caller whose daemon threads loop over execute() and
# fetch_next_batch() while the main thread returns after 1 s.
MODULE_CHILD = """
import sys, threading, time
import selvandrix_sql_kernel as kernel
BASE_URL, HTTP_PATH, TOKEN, CA_PEM = sys.argv[1:5]
options = {"tls_ca_cert": open(CA_PEM, "rb").read()} if CA_PEM else {}
session = kernel.Session(BASE_URL, HTTP_PATH, access_token=TOKEN, **options)
def loop():
    while True:
        try:
            statement = session.statement()
            statement.set_sql(%r)
            result = statement.execute()
            result.fetch_next_batch()
        except kernel.KernelError:
            pass
for _ in range(6):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(1)
print("returning", flush=True)
""" % BIG_SQL

@pytest.fixture(scope="module")
def tls_sea():
    with LocalSea(tls=True) as server:
        yield server


def child_command(kind, mode, server, build_c_program, folder):
    ca = [server.ca_pem_path] if server.ca_pem_path else []
    if kind == "c":
        source = folder / "exit_program.c"
        source.write_text(C_PROGRAM)
        program = build_c_program(source, flags=("-D_POSIX_C_SOURCE=200809L", "-pthread"))
        return [str(program), mode, server.base_url, server.http_path, server.token, *ca]
    return [sys.executable, "-c", MODULE_CHILD, server.base_url, server.http_path, server.token, *(ca or [""])]


def run_child(command):
    """Runs one child; gives (return code, seconds from its "returning" to its
    end, the end of its standard error)."""
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    env["PYTHONPATH"] = os.pathsep.join([HERE, ROOT, module_path()])
    child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    returned = time.monotonic()
    _, stderr = child.communicate(timeout=120)
    return child.returncode, (time.monotonic() - returned if line else None), stderr[-400:]


# Each mode runs often enough to show the deaths seen before the kernel
# stopped its work at exit: 2 of 8 to 8 of 16 children left open, 6 to 8 of
# 12 threads over HTTPS, 1 to 5 of 12 daemon threads over HTTPS. Over plain
# HTTP the threads died less often (1 of 6 in C, 0 to 2 of 12 in Python).
@pytest.mark.parametrize("kind,mode,tls,runs", [
    pytest.param("c", "left-open", False, 10, id="c-left-open-http"),
    pytest.param("c", "left-open", True, 8, id="c-left-open-https"),
    pytest.param("c", "threads", True, 10, id="c-threads-https"),
    pytest.param("c", "threads", False, 6, id="c-threads-http"),
    pytest.param("module", None, False, 6, id="module-daemon-threads-http"),
    pytest.param("module", None, True, 12, id="module-daemon-threads-https"),
])
def test_no_death_at_exit_whatever_is_in_flight(kernel, sea, tls_sea, build_c_program, tmp_path, kind, mode, tls,
                                                 runs):
    server = tls_sea if tls else sea
    command = child_command(kind, mode, server, build_c_program, tmp_path)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(lambda _: run_child(command), range(runs)))
    deaths = [(code, stderr) for code, _, stderr in outcomes if code != 0]
    assert deaths == [], f"{len(deaths)} of {runs} children died at exit: {deaths[:2]}"
    # The exit's bound is 2 s. Four children share the machine with the
    # service here, so the margin is wide: waiting out a network timeout, or a
    # hang, still takes far longer.
    times = sorted(took for _, took, _ in outcomes)
    assert times[-1] < 15, f"exits took {times} s"



# A C program with a library of its own of OpenSSL's kind (tests/c/thread_end.c):
# state for each thread that uses it, freed at the thread's end, and a teardown
# at exit that runs after the kernel's exit handler. Every kernel thread that
# logs gets such state, whose clean-up takes 0.5 s: none may still be in it
# when the teardown begins, since the kernel's exit waits for the threads it
# lets end, their thread-exit clean-up included.
@pytest.mark.parametrize("mode", ["closed", "left-open"])
def test_no_thread_exit_clean_up_runs_into_a_library_teardown(kernel, sea, tmp_path, mode):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    program = tmp_path / "thread_end"
    subprocess.run([cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", "-D_POSIX_C_SOURCE=200809L",
                    "-pthread", f"-I{ROOT}/include", f"-I{LIBRARY.parent / 'include'}",
                    os.path.join(ROOT, "tests", "c", "thread_end.c"), "-ldl", "-o", str(program)], check=True)
    command = [str(program), str(LIBRARY), mode, sea.base_url, sea.http_path, sea.token]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(lambda _: run_child(command), range(4)))
    failed = [(code, stderr) for code, _, stderr in outcomes if code != 0]
    assert failed == [], f"{len(failed)} of 4 children failed: {failed[:2]}"
