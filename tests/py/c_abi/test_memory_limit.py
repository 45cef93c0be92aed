"""Threads reading results while the process runs short of address space,
through either front door: memory the system refuses to the kernel's own work
ends the calls it concerns with an error; no call hangs, no exception leaves a
kernel thread, and once the limit is lifted the next session reads its
result. The C caller is tests/c/memory_limit.c."""
import collections
import concurrent.futures
import functools
import os
import resource
import signal
import subprocess
import sys

import pytest

from kernel_c import ROOT
from local_sea.testing import LocalSea, local_sea_server, sea  # noqa: F401

sys.path.insert(0, str(ROOT / "tests" / "py" / "module"))
from preload import (ALLOCATION_FUNCTIONS, abnormal_end, ended, noted, preload_environment,  # noqa: E402
                     refusals_environment)

THREADS, ROUNDS, ROWS = 4, 2, 1_000_000
CHILD_TIMEOUT = 60

# A Python caller doing what tests/c/memory_limit.c does, with the same
# output; over HTTPS when a CA file follows the token.
PYTHON_CALLER = r"""
import _thread, json, os, resource, sys, threading, time
limit_mb, threads, rounds, rows, url, http_path, token, *ca = sys.argv[1:]
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))
if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):
    sys.path.insert(0, os.environ["SELVANDRIX_KERNEL_MODULE_DIR"])
if os.environ.get("MEMORY_LIMIT_PYTHON_HANDLER") == "1":
    # The kernel's records, debug ones included, go to a handler of Python's own.
    import logging
    kernel_logger = logging.getLogger("selvandrix.sql")
    kernel_logger.addHandler(logging.StreamHandler(open(os.devnull, "w")))
    kernel_logger.setLevel(logging.DEBUG)
import selvandrix_sql_kernel as k
tls = {"tls_ca_cert": open(ca[0], "rb").read()} if ca else {}

def read_all(sql):
    s = k.Session(url, http_path, access_token=token, **tls)
    try:
        statement = s.statement()
        statement.set_sql(sql)
        executed = statement.execute()
        read = 0
        while (batch := executed.fetch_next_batch()) is not None:
            read += batch.num_rows
        return read
    finally:
        s.close()

# With MEMORY_LIMIT_WARM_THREADS=1 each reader makes its first call into the
# kernel (and pyarrow) before the limit: a caller's thread that is refused
# its thread-local storage there ends the process in glibc, which the kernel
# cannot prevent; the kernel's own threads still start under the limit.
warm = os.environ.get("MEMORY_LIMIT_WARM_THREADS") == "1"
warmed = threading.Barrier(int(threads) + 1)
limited = threading.Barrier(int(threads) + 1)

def reader():
    if warm:
        read_all("SELECT 1 AS i")
        warmed.wait()
        limited.wait()
    for _ in range(int(rounds)):
        try:
            read_all(f"SELECT range AS i, range * 2 AS j FROM range({rows})")
        except k.KernelError as error:
            print(f"fail {error.code} {error.message}", flush=True)
        except MemoryError:
            print("fail MemoryError", flush=True)

unlimited = resource.getrlimit(resource.RLIMIT_AS)
if not warm:
    resource.setrlimit(resource.RLIMIT_AS, (int(limit_mb) << 20, unlimited[1]))
# Low-level threads that check in and out: threading.Thread.start() waits
# for the new thread's bootstrap, forever when memory is refused inside it
# (CPython's own hang). A thread that has not checked in after a few seconds
# was never started; every thread that did is waited for, however long.
entered, left = [], []

def run_reader():
    entered.append(1)
    try:
        reader()
    finally:
        left.append(1)

for _ in range(int(threads)):
    before = len(entered)
    try:
        _thread.start_new_thread(run_reader, ())
    except (RuntimeError, MemoryError):
        continue
    deadline = time.monotonic() + 5
    while len(entered) == before and time.monotonic() < deadline:
        time.sleep(0.01)
if warm:
    warmed.wait()
    resource.setrlimit(resource.RLIMIT_AS, (int(limit_mb) << 20, unlimited[1]))
    limited.wait()
while len(left) < len(entered):
    time.sleep(0.02)
resource.setrlimit(resource.RLIMIT_AS, unlimited)
print("after 0", read_all("SELECT range AS i FROM range(100000)"), flush=True)
"""

# Limits on the address space, in MiB, around what two processors' worth of
# kernel threads, the libraries and four readers take: each child runs short
# somewhere else (thread starts, sessions, requests, decodes, tasks, readers).
LIMITS_MB = {
    "c": (180, 195, 210, 225, 240, 255, 270, 285, 300, 320, 180, 210, 240, 270, 300, 330),
    "python": (280, 290, 300, 310, 320, 330, 340, 350, 360, 370, 380, 390),
}
LIMITS_MB["python-handler"] = LIMITS_MB["python"]

# CPython 3.13 (3.13.5, Debian 13's) breaks its table of interned strings when
# the memory for the table's growth is refused: the insert fails, yet the string
# counts as interned, two of its references are dropped, the failure stays
# pending, and the table counts an entry it does not hold. The next growth of
# the table reads past its entries and crashes the process in the interpreter's
# own code (a name interned by a handler's first traceback, or by setting an
# attribute, is enough). Without the kernel: interning strings made
# beforehand under a limit a little above what the process holds. Prints
# "defect" where the interpreter has it.
INTERNED_STRINGS_PROBE = r"""
import os, resource, sys
strings = [f"interned-probe-{i}" for i in range(300000)]
held_kb = int(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmSize:")))
resource.setrlimit(resource.RLIMIT_AS, ((held_kb + 1024) << 10, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    for s in strings:
        before = sys.getrefcount(s)
        sys.intern(s)
        if sys.getrefcount(s) != before:
            try:
                os.write(1, b"defect")  # written, then the pending failure is raised
            finally:
                os._exit(0)
except MemoryError:
    pass
os._exit(0)
"""


@functools.cache
def interpreter_breaks_interned_strings():
    done = subprocess.run([sys.executable, "-c", INTERNED_STRINGS_PROBE], capture_output=True, timeout=120)
    return done.stdout == b"defect"


def interpreters_own_crash(code, refusals):
    """Whether a child's SIGSEGV is the interpreter's interned strings: on an
    interpreter that the probe shows breaking them, with the crash's first
    frame (below the noting handler and the C library) in the interpreter."""
    if code != -signal.SIGSEGV or not interpreter_breaks_interned_strings():
        return False
    frames = [frame for frame in (noted(refusals)[1] or [])[1:]
              if "librefusals" not in frame and "libc.so" not in frame]
    # The executable is named as it was run (a venv's link) or as it is.
    return bool(frames) and frames[0].startswith((sys.executable + "(", os.path.realpath(sys.executable) + "("))


LOGGING_REPORT = "--- Logging error ---\n"


def without_logging_reports(err):
    """Standard error without logging's own reports of a handler that failed
    (refused memory): each runs from its heading to its "Arguments: " line, or
    to the next report where printing it failed too."""
    first, *reports = err.split(LOGGING_REPORT)
    rest = [report.split("\nArguments: ", 1)[1].partition("\n")[2] if "\nArguments: " in report else ""
            for report in reports]
    return "".join([first, *rest])


# What a kernel fault or a lost task looked like.
KERNEL_FAULTS = ("panic", "dropped", "Download cancelled", "InternalFault")


@pytest.fixture
def callers(build_c_program, tmp_path):
    python_caller = tmp_path / "memory_limit.py"
    python_caller.write_text(PYTHON_CALLER)
    return {
        "c": [str(build_c_program(ROOT / "tests" / "c" / "memory_limit.c", flags=("-pthread",)))],
        "python": [sys.executable, str(python_caller)],
        "python-handler": [sys.executable, str(python_caller)],
    }


def run_child(command, extra_env=None):
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"} | (extra_env or {})
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, errors="replace",
                              timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return "hung", "", ""
    return done.returncode, done.stdout, done.stderr[-600:]


def run_noting_refusals(commands, tmp_path, workers=4, extra_env=None):
    """Runs the children `workers` at a time, each noting the memory the system
    refused to its threads; gives (code, out, err, refusals) for each."""
    env = refusals_environment(tmp_path) | (extra_env or {})

    def run(index):
        refusals = tmp_path / f"refusals-{index}"
        return *run_child(commands[index], env | {"REFUSALS_FILE": str(refusals)}), refusals

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(run, range(len(commands))))


# "python-handler": the kernel's records, debug ones included, go to a
# logging.StreamHandler (writing to /dev/null), run on the log thread while
# memory is refused; on Debian 13 children ended by SIGSEGV.
@pytest.mark.parametrize("front_door", ["c", "python", "python-handler"])
def test_memory_refused_ends_calls_with_errors_and_the_process_goes_on(sea, callers, front_door, tmp_path):
    limits = LIMITS_MB[front_door]
    commands = [[*callers[front_door], str(mb), str(THREADS), str(ROUNDS), str(ROWS), sea.base_url, sea.http_path,
                 sea.token] for mb in limits]
    handler = {"MEMORY_LIMIT_PYTHON_HANDLER": "1" if front_door == "python-handler" else "0"}
    outcomes = run_noting_refusals(commands, tmp_path, extra_env=handler)
    problems, not_the_kernels = [], collections.Counter()
    for mb, (code, out, err, refusals) in zip(limits, outcomes):
        library_end = abnormal_end(code, err, refusals)
        if code == "hung":
            problems.append(f"{mb} MiB: a call did not return within {CHILD_TIMEOUT} s")
        elif library_end and not library_end[1]:
            not_the_kernels[library_end[0]] += 1
        elif interpreters_own_crash(code, refusals):
            not_the_kernels["SIGSEGV in the interpreter's interned strings"] += 1
        elif code != 0 or "after 0 100000" not in out.splitlines():
            problems.append(f"{mb} MiB: {ended(code, out, err, refusals)}")
        else:
            faults = [line for line in out.splitlines() if any(text in line for text in KERNEL_FAULTS)]
            if "Traceback" in without_logging_reports(err):
                faults.append(err)  # an exception no call should raise
            if faults:
                problems.append(f"{mb} MiB: {faults[:3]}")
    print(f"ends shown not the kernel's: {dict(not_the_kernels)}")
    assert problems == [], f"ends shown not the kernel's: {dict(not_the_kernels)}"
    # Memory did run short: calls ended ResourceExhausted.
    exhausted = ("fail 5 ", "fail ResourceExhausted ")
    assert any(line.startswith(exhausted) for _, out, _, _ in outcomes for line in out.splitlines())


# Ends of a child that the kernel may not cause at all: glibc's, for a thread's
# thread-local storage, and a C++ exception that reached std::terminate.
NEVER = ("thread-local data", "failed to register TLS destructor", "terminate called")
REFUSED = ("fail 5 ", "fail ResourceExhausted ")


def strict_problems(label, code, out, err, refusals=None):
    """What is wrong with a child's end, where every failed call must be
    ResourceExhausted and only Arrow's own check (and, given the refusals the
    child noted, glibc's end for a thread not the kernel's) may end the
    process."""
    if code == "hung":
        return [f"{label}: a call did not return within {CHILD_TIMEOUT} s"]
    library_end = refusals and abnormal_end(code, err, refusals)
    if library_end:
        return [f"{label}: {ended(code, out, err, refusals)}"] if library_end[1] else []
    if any(text in err for text in NEVER):
        return [f"{label}: ended {code}: {err}"]
    if code == -signal.SIGABRT and "Check failed" in err:
        return []
    if code != 0 or "after 0 100000" not in out.splitlines():
        return [f"{label}: ended {code}: {out[-300:]} {err}"]
    other = [line for line in out.splitlines() if line.startswith("fail") and not line.startswith(REFUSED)]
    return [f"{label}: {other[:3]}"] if other else []


@pytest.fixture(scope="module")
def tls_sea():
    with LocalSea(tls=True) as server:
        yield server


# A download thread's first exception made glibc set up its thread-local
# storage then, when memory had just been refused: 7 of 10 such children ended
# with "cannot allocate memory for thread-local data".
def test_tls_sessions_on_threads_under_a_limit_end_calls_only_in_resource_exhausted(tls_sea, callers, tmp_path):
    command = [*callers["python"], "4096", "4", str(ROUNDS), str(ROWS), tls_sea.base_url, tls_sea.http_path,
               tls_sea.token, tls_sea.ca_pem_path]
    outcomes = run_noting_refusals([command] * 10, tmp_path, workers=2, extra_env={"MEMORY_LIMIT_WARM_THREADS": "1"})
    # The readers made their first calls before the limit; glibc may still end
    # the process for one of the caller's threads (Python's own), never for
    # one of the kernel's.
    problems = [problem for run, outcome in enumerate(outcomes)
                for problem in strict_problems(f"run {run}", *outcome)]
    assert problems == []


# Limits above what the C caller holds before its first session: each child
# runs short somewhere else (thread starts, requests, decodes, the prefetch).
INLINE_LIMITS = tuple(f"+{mb}" for mb in range(200, 560, 20))


# An inline chain's prefetch that failed for memory left its reader waiting
# for ever (3 of 16 children hung), or ended the result as an Internal error;
# Arrow's export of a batch to C corrupted the heap ("free(): invalid pointer").
def test_inline_chains_read_on_six_threads_under_a_limit_end_only_in_resource_exhausted(sea, callers):
    commands = [[*callers["c"], limit, "6", str(ROUNDS), str(ROWS), sea.base_url, sea.http_path, sea.token, "inline"]
                for limit in INLINE_LIMITS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(run_child, commands))
    problems = [problem for limit, outcome in zip(INLINE_LIMITS, outcomes)
                for problem in strict_problems(f"{limit} MiB", *outcome)]
    assert problems == []
    assert any(line.startswith(REFUSED) for _, out, _ in outcomes for line in out.splitlines())


# Notes every thread-exit destructor the kernel's library registers with glibc,
# which ends the process when it has no memory to note one.
THREAD_EXIT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
typedef int (*Register)(void (*)(void*), void*, void*);
int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* library) {
  Dl_info info;
  if (dladdr(library, &info) && info.dli_fname && strstr(info.dli_fname, "selvandrix_sql_kernel"))
    fprintf(stderr, "thread-exit destructor registered by %s\n", info.dli_fname);
  return ((Register)dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"))(destructor, object, library);
}
"""


# A thread's first call (the C door's last error was a thread_local with a
# destructor) or a kernel thread registering one aborted when memory was refused.
@pytest.mark.parametrize("front_door", ["c", "python"])
def test_no_thread_of_a_reader_registers_a_thread_exit_destructor(sea, callers, front_door, tmp_path):
    env = preload_environment(tmp_path, "thread_exit", THREAD_EXIT_SHIM)
    limit = "+100000" if front_door == "c" else "100000"
    command = [*callers[front_door], limit, "2", "1", "10000", sea.base_url, sea.http_path, sea.token]
    code, out, err = run_child(command, env)
    assert (code, "after 0 100000" in out.splitlines()) == (0, True), err
    assert "thread-exit destructor registered" not in err


# Refuses memory (and thread starts) at random from the C caller's first
# limit until it calls memory_limit_lifted(): one request in REFUSE_ONE_IN, in
# a sequence seeded by REFUSE_SEED. No limit is applied, so each child runs
# short in many more places than under an address-space limit, each time in
# other ones. The end is the caller's own word, not the value it restores,
# which is whatever limit the test itself runs under.
RANDOM_REFUSALS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

static atomic_int refusing;
static atomic_ulong state = 88172645463325252ul;
static unsigned long one_in = 1000;

static int refuse(void) {
  if (!atomic_load_explicit(&refusing, memory_order_relaxed)) return 0;
  unsigned long x = atomic_load_explicit(&state, memory_order_relaxed), next;
  do {
    next = x ^ (x << 13);
    next ^= next >> 7;
    next ^= next << 17;
  } while (!atomic_compare_exchange_weak(&state, &x, next));
  return next % one_in == 0;
}

#define REFUSE() refuse()
""" + ALLOCATION_FUNCTIONS + r"""
void* mmap(void* at, size_t n, int protection, int flags, int fd, off_t offset) {
  NEXT(mmap);
  if (!(flags & MAP_FIXED) && refuse()) { errno = ENOMEM; return MAP_FAILED; }
  return next(at, n, protection, flags, fd, offset);
}
void* mremap(void* at, size_t old_size, size_t new_size, int flags, ...) {
  NEXT(mremap);
  if (new_size > old_size && refuse()) { errno = ENOMEM; return MAP_FAILED; }
  return next(at, old_size, new_size, flags);
}
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
  NEXT(pthread_create);
  return refuse() ? EAGAIN : next(thread, attr, run, arg);
}
static atomic_int started;
int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) {
  NEXT(setrlimit);
  if (resource != RLIMIT_AS) return next(resource, limit);
  if (!atomic_exchange(&started, 1)) {
    one_in = strtoul(getenv("REFUSE_ONE_IN"), NULL, 10);
    atomic_store(&state, strtoul(getenv("REFUSE_SEED"), NULL, 10) * 2654435761ul + 1);
    atomic_store(&refusing, 1);
  }
  return 0;
}
void memory_limit_lifted(void) { atomic_store(&refusing, 0); }
"""


def preloaded_under_a_finite_limit(command, preload):
    """The command with the library of `preload` (an environment that preloads
    it), started from a shell with a finite soft limit on the address space, as
    after `ulimit -S -v`: the limit the caller restores after its own is then
    not unlimited, and the refusals must end all the same. The shell itself
    runs without the library, so that its limit is applied."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = 16_000_000 << 10 if hard == resource.RLIM_INFINITY else min(16_000_000 << 10, hard)
    limit = limit if soft == resource.RLIM_INFINITY else soft
    return ["sh", "-c", f'ulimit -S -v {limit >> 10} && export LD_PRELOAD="$1" && shift && exec "$@"', "sh",
            preload["LD_PRELOAD"], *command]


# Refused at random moments, the kernel's work ended calls with other kinds or
# the process: a heap corrupted by Arrow's C export ("free(): invalid
# pointer"), a critical section's first use throwing in a destructor, a
# caller's first call registering a thread-exit destructor, libcurl sending
# no URL or failing to "resolve" an address, a link stored with its new URL
# and without its headers.
@pytest.mark.parametrize("results", ["inline", "links"])
def test_memory_refused_at_random_ends_calls_only_in_resource_exhausted(sea, callers, results, tmp_path):
    shim = preload_environment(tmp_path, "random_refusals", RANDOM_REFUSALS_SHIM, ("-ldl", "-lpthread"))
    runs = [(seed, rate) for seed in range(12) for rate in (30, 300, 3000)]
    command = preloaded_under_a_finite_limit([*callers["c"], "+300", "6", "2", "200000", sea.base_url, sea.http_path,
                                              sea.token] + (["inline"] if results == "inline" else []), shim)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(
            lambda run: run_child(command, {"REFUSE_SEED": str(run[0]), "REFUSE_ONE_IN": str(run[1])}), runs))
    problems = [problem for (seed, rate), outcome in zip(runs, outcomes)
                for problem in strict_problems(f"seed {seed}, one in {rate}", *outcome)]
    assert problems == []
    assert any(line.startswith(REFUSED) for _, out, _ in outcomes for line in out.splitlines())


# Refused inside the reshaping of a catalog answer (tables sorted, procedure
# columns widened), memory ended the process: "terminate called after
# throwing an instance of 'std::bad_alloc'".
def test_catalog_calls_under_random_refusals_end_only_in_resource_exhausted(sea, callers, tmp_path):
    shim = preload_environment(tmp_path, "random_refusals", RANDOM_REFUSALS_SHIM, ("-ldl", "-lpthread"))
    runs = [(seed, rate) for seed in range(6) for rate in (300, 3000)]
    command = preloaded_under_a_finite_limit([*callers["c"], "+300", "4", "3", "0", sea.base_url, sea.http_path,
                                              sea.token, "metadata"], shim)
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        outcomes = list(pool.map(
            lambda run: run_child(command, {"REFUSE_SEED": str(run[0]), "REFUSE_ONE_IN": str(run[1])}), runs))
    problems = [problem for (seed, rate), outcome in zip(runs, outcomes)
                for problem in strict_problems(f"seed {seed}, one in {rate}", *outcome)]
    assert problems == []
    assert any(line.startswith(REFUSED) for _, out, _ in outcomes for line in out.splitlines())
