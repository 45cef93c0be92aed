"""Memory refused while a Python read takes a batch from the kernel or hands it
to pyarrow: the read raises KernelError ResourceExhausted and ends its result,
so that every later read raises too and no row is skipped; the process and its
session go on. Each case runs in a child process. The first cases refuse memory
at a chosen point, so their outcome is certain; the last keeps every batch of a
large result under an address-space limit, running short wherever it does."""
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap

import pytest

from preload import ALLOCATION_FUNCTIONS, abnormal_end, ended, preload_environment, refusals_environment

# Its own process: the readers under a limit keep it busy serving chunks.
LOCAL_SEA_OPTIONS = {"subprocess": True}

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
# released (its import of a batch), while refuse_in_pyarrow(1) holds: Arrow's
# allocations there throw std::bad_alloc, which unwinds out through pyarrow
# without the lock, until the lock is taken back. The calls that release and
# take back the lock are sent through the shim by rewriting the libraries'
# slots for them (their GOT): pyarrow's releases, everyone's retakes. A
# preloaded definition would never be called where the interpreter's
# executable defines them itself (Debian's python3, no shared libpython).
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static __thread int refusing __attribute__((tls_model("initial-exec")));
#define REFUSE() (refusing)
""" + ALLOCATION_FUNCTIONS + r"""
typedef struct _ts PyThreadState;
static PyThreadState* (*save_thread)(void);
static void (*restore_thread)(PyThreadState*);
static int refusing_in_pyarrow;

static PyThreadState* pyarrow_saves_thread(void) {
  PyThreadState* state = save_thread();
  refusing = __atomic_load_n(&refusing_in_pyarrow, __ATOMIC_SEQ_CST);
  return state;
}
static void restores_thread(PyThreadState* state) {
  refusing = 0;
  restore_thread(state);
}

static void redirect(ElfW(Addr) base, const ElfW(Rela)* rela, size_t bytes, const ElfW(Sym)* symbols,
                     const char* names, int pyarrow) {
  long page = sysconf(_SC_PAGESIZE);
  for (size_t i = 0; rela && i < bytes / sizeof *rela; ++i) {
    const char* name = names + symbols[ELF64_R_SYM(rela[i].r_info)].st_name;
    void* to = pyarrow && !strcmp(name, "PyEval_SaveThread") ? (void*)pyarrow_saves_thread
               : !strcmp(name, "PyEval_RestoreThread")   ? (void*)restores_thread
                                                         : NULL;
    if (!to) continue;
    void** slot = (void**)(base + rela[i].r_offset);
    mprotect((void*)((ElfW(Addr))slot & -page), page, PROT_READ | PROT_WRITE);
    *slot = to;
  }
}

/* Every library loaded (named by its path: not the executable, nor the vDSO). */
static int redirect_in(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size, (void)data;
  if (!strchr(info->dlpi_name, '/')) return 0;
  int pyarrow = strstr(info->dlpi_name, "/pyarrow/") != NULL;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    const ElfW(Sym)* symbols = NULL;
    const char* names = NULL;
    const ElfW(Rela)* plt = NULL, *other = NULL;
    size_t plt_bytes = 0, other_bytes = 0;
    const ElfW(Dyn)* dynamic = (const ElfW(Dyn)*)(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
      switch (d->d_tag) { /* the loader has relocated these addresses */
        case DT_SYMTAB: symbols = (const ElfW(Sym)*)d->d_un.d_ptr; break;
        case DT_STRTAB: names = (const char*)d->d_un.d_ptr; break;
        case DT_JMPREL: plt = (const ElfW(Rela)*)d->d_un.d_ptr; break;
        case DT_PLTRELSZ: plt_bytes = d->d_un.d_val; break;
        case DT_RELA: other = (const ElfW(Rela)*)d->d_un.d_ptr; break;
        case DT_RELASZ: other_bytes = d->d_un.d_val; break;
      }
    }
    redirect(info->dlpi_addr, plt, plt_bytes, symbols, names, pyarrow);
    redirect(info->dlpi_addr, other, other_bytes, symbols, names, pyarrow);
  }
  return 0;
}

/* Called once pyarrow and the module are loaded. */
void refuse_in_pyarrow(int on) {
  if (!save_thread) {
    *(void**)&save_thread = dlsym(RTLD_DEFAULT, "PyEval_SaveThread");
    *(void**)&restore_thread = dlsym(RTLD_DEFAULT, "PyEval_RestoreThread");
    dl_iterate_phdr(redirect_in, NULL);
  }
  __atomic_store_n(&refusing_in_pyarrow, on, __ATOMIC_SEQ_CST);
}
"""


@pytest.fixture
def refusing_memory_in_pyarrow(tmp_path):
    return preload_environment(tmp_path, "refuse_in_pyarrow", SHIM)


DOORS = ("executed", "stream")
READS = ("next", "all")
HANDED_OUT = {"next": "handing a batch to pyarrow", "all": "handing the result to pyarrow"}


@pytest.mark.parametrize("how", READS)
@pytest.mark.parametrize("door", DOORS)
def test_memory_refused_inside_pyarrow_ends_the_result(sea, refusing_memory_in_pyarrow, door, how):
    reported = run_child(sea, f"""
        refuse_in_pyarrow = ctypes.CDLL(None).refuse_in_pyarrow
        res = result({door!r})
        report(read(res, "next"))
        refuse_in_pyarrow(1)
        report(read(res, {how!r}))
        refuse_in_pyarrow(0)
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


# A reader keeping every batch of a result of 3-row chunks, on two processors
# (the kernel sizes its threads by them), under an address-space limit set
# before its session opens; then, the limit lifted, a read on the same session.
READER = r"""
import json, os, resource, sys
limit_mb, url, http_path, token, rows = sys.argv[1:]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
import pyarrow
import selvandrix_sql_kernel as k

kept = [None] * int(rows)  # no allocation of the reader's own while it keeps them
count, outcome, after, s, executed = 0, None, "no result", None, None
unlimited = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (int(limit_mb) << 20, unlimited[1]))
try:
    s = k.Session(url, http_path, access_token=token)
    statement = s.statement()
    statement.set_sql(f"SELECT range AS i FROM range({rows}) /* sea: inline_limit_bytes=0 chunk_rows=3 links_per_page=100 */")
    executed = statement.execute()
    while (batch := executed.fetch_next_batch()) is not None:
        kept[count] = batch
        count += 1
except k.KernelError as error:
    outcome = [error.code, error.message]
    if executed is not None:  # the read after a failed one
        try:
            batch = executed.fetch_next_batch()
            after = None if batch is None else batch.column(0)[0].as_py()
        except k.KernelError as error:
            after = error.code
resource.setrlimit(resource.RLIMIT_AS, unlimited)
values = [value for batch in kept[:count] for value in batch.column(0).to_pylist()]
if s is None:
    s = k.Session(url, http_path, access_token=token)
statement = s.statement()
statement.set_sql("SELECT range AS i FROM range(100)")
print(json.dumps({"rows": len(values), "in_order": values == list(range(len(values))), "outcome": outcome,
                  "after": after, "later": statement.execute().fetch_all_arrow().num_rows}), flush=True)
"""

READER_ROWS = 20_000
# Limits, in MiB, from about what the session and its threads take on two
# processors to more than the read needs: each child runs short somewhere else
# (thread starts, requests, decodes, batches handed to pyarrow), or not at all.
LIMITS_MB = (1560, 1580, 1600, 1620, 1640, 1660, 1680, 1700, 1720, 1740, 1760, 1780)

def run_reader(command, env):
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"} | env
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return "hung", "", ""
    return done.returncode, done.stdout, done.stderr[-2000:]


def test_readers_keeping_every_batch_under_a_memory_limit_lose_no_row(sea, tmp_path):
    reader = tmp_path / "reader.py"
    reader.write_text(READER)
    # Each child notes the memory refused to its threads: glibc's end for one
    # of the kernel's threads is the kernel's.
    env = refusals_environment(tmp_path)
    commands = [([sys.executable, str(reader), str(mb), sea.base_url, sea.http_path, sea.token, str(READER_ROWS)],
                 env | {"REFUSALS_FILE": str(tmp_path / f"refusals-{mb}")}) for mb in LIMITS_MB]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        ends = list(pool.map(lambda command: run_reader(*command), commands))
    problems, ran_short, not_the_kernels = [], 0, collections.Counter()
    for mb, (code, out, err) in zip(LIMITS_MB, ends):
        refusals = tmp_path / f"refusals-{mb}"
        library_end = abnormal_end(code, err, refusals)
        if code == "hung":
            problems.append(f"{mb} MiB: a call did not return within {CHILD_TIMEOUT} s")
            continue
        if library_end and not library_end[1]:
            not_the_kernels[library_end[0]] += 1
            continue
        if code != 0 or not out:
            problems.append(f"{mb} MiB: {ended(code, out, err, refusals)}")
            continue
        end = json.loads(out)
        if not end["in_order"] or end["later"] != 100:
            problems.append(f"{mb} MiB: {end}")
        elif end["outcome"] is None:
            if end["rows"] != READER_ROWS:
                problems.append(f"{mb} MiB: {end}")
        elif end["outcome"][0] != "ResourceExhausted":
            problems.append(f"{mb} MiB: {end}")
        else:
            ran_short += 1
            # Then the result has ended, or (a thread refused before the read
            # took anything) goes on from the next row; it never skips one.
            goes_on = end["rows"] if end["rows"] < READER_ROWS else None
            if end["after"] not in ("ResourceExhausted", goes_on, "no result"):
                problems.append(f"{mb} MiB: {end}")
    print(f"ends shown not the kernel's: {dict(not_the_kernels)}")
    assert problems == [], f"ends shown not the kernel's: {dict(not_the_kernels)}"
    assert ran_short > 0
