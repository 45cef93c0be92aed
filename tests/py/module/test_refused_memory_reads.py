"""Memory refused while a Python read takes a batch from the kernel or hands it
to pyarrow: the read raises KernelError ResourceExhausted and ends its result,
so that every later read raises too and no row is skipped; the process and its
session go on. Each case runs in a child process. The first cases refuse memory
at a chosen point, so their outcome is certain; the last keeps every batch of a
large result under an address-space limit, running short wherever it does."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

CHILD_TIMEOUT = 120

# Five chunks of ten rows, every link in the first answer.
SQL = "SELECT range AS i FROM range(50) /* sea: inline_limit_bytes=0 chunk_rows=10 links_per_page=100 */"

PROLOGUE = """
import ctypes, json, os, sys
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
import selvandrix_sql_kernel as k

s = k.Session(URL, HTTP_PATH, access_token=TOKEN)
kept = []  # statements and handles: releasing them would end their results

def report(value):
    print(json.dumps(value), flush=True)

# The result of SQL as an ExecutedStatement or a ResultStream.
def result(door):
    statement = s.statement()
    statement.set_sql(SQL)
    if door == "executed":
        executed = statement.execute()
        kept.append(statement)
        return executed
    handle = statement.submit()
    kept.append((statement, handle))
    return handle.await_result()

# The values of the next batch (None at the end) or of every batch left; or the error.
def read(result, how):
    try:
        if how == "next":
            batch = result.fetch_next_batch()
            return None if batch is None else batch.column(0).to_pylist()
        return result.fetch_all_arrow().column(0).to_pylist()
    except k.KernelError as error:
        return [error.code, error.message]
"""


def run_child(sea, body, env):
    script = f"URL, HTTP_PATH, TOKEN, SQL = {sea.base_url!r}, {sea.http_path!r}, {sea.token!r}, {SQL!r}\n"
    script += PROLOGUE + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT, env={**os.environ, **env})
    except subprocess.TimeoutExpired:
        pytest.fail(f"a call did not return within {CHILD_TIMEOUT} s")
    assert done.returncode == 0, done.stderr[-3000:]
    return [json.loads(line) for line in done.stdout.splitlines()]


# Refuses memory to the code that pyarrow runs with the interpreter lock
# released (its import of a batch), while `refuse_in_pyarrow` is set: Arrow's
# allocations there throw std::bad_alloc, which unwinds out through pyarrow
# without the lock.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

typedef struct _ts PyThreadState;

int refuse_in_pyarrow = 0;
static __thread int refusing = 0;

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  if (refusing) { errno = ENOMEM; return NULL; }
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  if (refusing) { errno = ENOMEM; return NULL; }
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  if (refusing && n) { errno = ENOMEM; return NULL; }
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = refusing ? NULL : __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  if (refusing) { errno = ENOMEM; return NULL; }
  return __libc_memalign(align, n);
}

static int from_pyarrow(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "/pyarrow/");
}

PyThreadState* PyEval_SaveThread(void) {
  static PyThreadState* (*real)(void);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "PyEval_SaveThread");
  PyThreadState* state = real();
  if (__atomic_load_n(&refuse_in_pyarrow, __ATOMIC_SEQ_CST) && from_pyarrow(__builtin_return_address(0))) refusing = 1;
  return state;
}

void PyEval_RestoreThread(PyThreadState* state) {
  static void (*real)(PyThreadState*);
  refusing = 0;
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "PyEval_RestoreThread");
  real(state);
}
"""


@pytest.fixture
def refusing_memory_in_pyarrow(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    source = tmp_path / "refuse_in_pyarrow.c"
    source.write_text(SHIM)
    library = tmp_path / "librefuse_in_pyarrow.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(source), "-o", str(library), "-ldl"], check=True)
    return {"LD_PRELOAD": str(library)}


DOORS = ("executed", "stream")
READS = ("next", "all")
HANDED_OUT = {"next": "handing a batch to pyarrow", "all": "handing the result to pyarrow"}


@pytest.mark.parametrize("how", READS)
@pytest.mark.parametrize("door", DOORS)
def test_memory_refused_inside_pyarrow_ends_the_result(sea, refusing_memory_in_pyarrow, door, how):
    reported = run_child(sea, f"""
        switch = ctypes.c_int.in_dll(ctypes.CDLL(None), "refuse_in_pyarrow")
        res = result({door!r})
        report(read(res, "next"))
        switch.value = 1
        report(read(res, {how!r}))
        switch.value = 0
        report([read(res, "next"), read(res, "all")])
        report(len(read(result({door!r}), "all")))
    """, refusing_memory_in_pyarrow)
    refused = ["ResourceExhausted", f"out of memory while {HANDED_OUT[how]}"]
    assert reported == [list(range(10)), refused, [refused, refused], 50]


@pytest.mark.parametrize("how", READS)
@pytest.mark.parametrize("door", DOORS)
def test_a_batch_lost_to_refused_memory_ends_the_result(sea, door, how):
    # The first batch taken from the kernel is lost on its way to the caller.
    reported = run_child(sea, f"""
        res = result({door!r})
        report(read(res, {how!r}))
        report([read(res, "next"), read(res, "all")])
        report(len(read(result({door!r}), "all")))
    """, {"SELVANDRIX_SQL_KERNEL_FAULT_POINTS": "batch_kept=1"})
    refused = ["ResourceExhausted", "out of memory while reading the result"]
    assert reported == [refused, [refused, refused], 50]
