"""Libraries that tests preload into a child process to watch or refuse what
the kernel asks of the system."""
import shutil
import signal
import subprocess

import pytest


def preload_environment(tmp_path, name, source, libraries=("-ldl",)):
    """Compiles the C `source` into lib{name}.so (skipped without a C compiler)
    and gives the environment that preloads it."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    source_file = tmp_path / f"{name}.c"
    source_file.write_text(source)
    library = tmp_path / f"lib{name}.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(source_file), "-o", str(library), *libraries], check=True)
    return {"LD_PRELOAD": str(library)}


# The malloc family, each refusing (ENOMEM) when the shim's REFUSE() says so:
# C text for a shim to put after its own definition of REFUSE(). dlsym may
# allocate before the real functions are known: those allocations come from a
# static buffer. A shim may define SYSTEM_REFUSED(function, size, caller) to
# see each allocation the system itself refused.
ALLOCATION_FUNCTIONS = r"""
#ifndef SYSTEM_REFUSED
#define SYSTEM_REFUSED(function, size, caller) ((void)0)
#endif
static void* seen(void* p, const char* function, size_t n, void* caller) {
  if (!p && n) SYSTEM_REFUSED(function, n, caller);
  return p;
}
#define SEEN(p, function, n) seen(p, function, n, __builtin_return_address(0))
/* dlsym may allocate before the real functions are known. */
static __thread int looking_up __attribute__((tls_model("initial-exec")));
static char boot[1 << 16];
static size_t boot_used;
static void* from_boot(size_t n) {
  size_t at = __atomic_fetch_add(&boot_used, (n + 15) & ~(size_t)15, __ATOMIC_RELAXED);
  return at + n <= sizeof boot ? boot + at : NULL;
}
static void* next_of(const char* name) {
  looking_up = 1;
  void* next = dlsym(RTLD_NEXT, name);
  looking_up = 0;
  return next;
}
#define NEXT(name) static __typeof__(&name) next; if (!next) next = (__typeof__(&name))next_of(#name)

void* malloc(size_t n) {
  if (looking_up) return from_boot(n);
  NEXT(malloc);
  if (REFUSE()) { errno = ENOMEM; return NULL; }
  return SEEN(next(n), "malloc", n);
}
void* calloc(size_t count, size_t size) {
  if (looking_up) {
    void* p = from_boot(count * size);
    return p ? memset(p, 0, count * size) : NULL;
  }
  NEXT(calloc);
  if (REFUSE()) { errno = ENOMEM; return NULL; }
  return SEEN(next(count, size), "calloc", count * size);
}
void free(void* p) {
  if ((char*)p >= boot && (char*)p < boot + sizeof boot) return;
  NEXT(free);
  next(p);
}
void* realloc(void* p, size_t n) {
  NEXT(realloc);
  if (n && REFUSE()) { errno = ENOMEM; return NULL; }
  return SEEN(next(p, n), "realloc", n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  NEXT(posix_memalign);
  if (REFUSE()) return ENOMEM;
  int error = next(out, alignment, n);
  if (error == ENOMEM) SEEN(NULL, "posix_memalign", n);
  return error;
}
void* aligned_alloc(size_t alignment, size_t n) {
  NEXT(aligned_alloc);
  if (REFUSE()) { errno = ENOMEM; return NULL; }
  return SEEN(next(alignment, n), "aligned_alloc", n);
}
"""


# Refuses every allocation in a child that fork() makes, from the first child
# handler registered after this library loaded until fork returns there: what
# the kernel's fork handlers ask for is refused.
REFUSED_IN_FORK_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

static __thread int forking __attribute__((tls_model("initial-exec")));
static __thread int refusing __attribute__((tls_model("initial-exec")));
static void start_refusing(void) { refusing = forking; }
__attribute__((constructor)) static void refuse_in_children(void) { pthread_atfork(NULL, NULL, start_refusing); }

#define REFUSE() (refusing)
""" + ALLOCATION_FUNCTIONS + r"""
pid_t fork(void) {
  NEXT(fork);
  forking = 1;
  pid_t pid = next();
  forking = refusing = 0;
  return pid;
}
"""


# REFUSE() for a shim: true on every thread whose name the environment's
# REFUSED_THREAD gives. The count of refusals goes to standard error at the exit,
# as "refused N allocations".
REFUSED_ON_NAMED_THREAD = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static char refused_thread[16];
static long refused;
__attribute__((constructor)) static void read_refused_thread(void) {
  const char* name = getenv("REFUSED_THREAD");
  if (name) strncpy(refused_thread, name, sizeof refused_thread - 1);
}
__attribute__((destructor)) static void report_refused(void) {
  char line[64];
  int n = snprintf(line, sizeof line, "refused %ld allocations\n", __atomic_load_n(&refused, __ATOMIC_RELAXED));
  (void)!write(2, line, (size_t)n);
}
static int on_refused_thread(void) {
  char name[16] = {0};
  if (!refused_thread[0] || prctl(PR_GET_NAME, name) != 0 || strcmp(name, refused_thread) != 0) return 0;
  __atomic_fetch_add(&refused, 1, __ATOMIC_RELAXED);
  return 1;
}
#define REFUSE() (on_refused_thread())
""" + ALLOCATION_FUNCTIONS


# Notes, as it happens, each allocation the system refuses (under an
# address-space limit) with the refused thread's name, and each crash with its
# thread and stack: one line per event, written with write(2) to the file that
# REFUSALS_FILE names, so that it survives however the process ends. What asked:
# "tls" for the dynamic loader's malloc or realloc (a thread's thread-local
# storage: glibc ends the process with exit 127 when it is refused), "atexit"
# for glibc's note of a thread-exit destructor (refused, an abort), "other" for
# the rest.
REFUSALS_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

extern void* __tls_get_addr(void*);
static int out = -1;
static ElfW(Addr) loader_from, loader_to;
static __thread int registering __attribute__((tls_model("initial-exec")));

static void put(char* line, size_t* at, const char* text) {
  while (*text && *at < 95) line[(*at)++] = *text++;
}
static void put_number(char* line, size_t* at, size_t n) {
  char digits[24];
  int i = sizeof digits;
  digits[--i] = 0;
  do digits[--i] = '0' + n % 10; while ((n /= 10) && i);
  put(line, at, digits + i);
}
/* "<what> <function or signal> <size> <thread name>": allocates nothing. */
static void note(const char* what, const char* function, size_t n) {
  if (out < 0) return;
  char line[96], name[17] = {0};
  size_t at = 0;
  prctl(PR_GET_NAME, name);
  put(line, &at, what), put(line, &at, " "), put(line, &at, function), put(line, &at, " ");
  put_number(line, &at, n), put(line, &at, " "), put(line, &at, name), put(line, &at, "\n");
  (void)!write(out, line, at);
}
static const char* asked_by(const char* function, void* caller) {
  ElfW(Addr) at = (ElfW(Addr))caller;
  int loader = at >= loader_from && at < loader_to;
  if (loader && (!strcmp(function, "malloc") || !strcmp(function, "realloc"))) return "tls";
  return registering ? "atexit" : "other";
}
#define SYSTEM_REFUSED(function, n, caller) note(asked_by(function, caller), function, n)
#define REFUSE() 0
""" + ALLOCATION_FUNCTIONS + r"""
typedef int (*Register)(void (*)(void*), void*, void*);
int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* library) {
  static Register next;
  if (!next) next = (Register)next_of("__cxa_thread_atexit_impl");
  registering = 1;
  int rc = next(destructor, object, library);
  registering = 0;
  return rc;
}

/* Noted, then the fault happens again with the default action. */
static void crashed(int signal, siginfo_t* info, void* context) {
  (void)context;
  void* frames[64];
  note("crash", signal == SIGSEGV ? "SIGSEGV" : signal == SIGBUS ? "SIGBUS" : "SIGABRT", (size_t)info->si_addr);
  if (out >= 0) backtrace_symbols_fd(frames, backtrace(frames, 64), out);
  if (info->si_code <= 0) raise(signal);
}

static int find_loader(struct dl_phdr_info* info, size_t size, void* base) {
  (void)size;
  if (info->dlpi_addr != (ElfW(Addr))base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    if (segment->p_type != PT_LOAD) continue;
    ElfW(Addr) from = info->dlpi_addr + segment->p_vaddr, to = from + segment->p_memsz;
    if (!loader_from || from < loader_from) loader_from = from;
    if (to > loader_to) loader_to = to;
  }
  return 1;
}

__attribute__((constructor)) static void start_noting(void) {
  const char* path = getenv("REFUSALS_FILE");
  if (!path) return;
  out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Dl_info loader;
  if (dladdr((void*)&__tls_get_addr, &loader)) dl_iterate_phdr(find_loader, loader.dli_fbase);
  void* frames[4];
  backtrace(frames, 4);  /* loads the unwinder now, not in the handler */
  static char alternate[1 << 16];
  stack_t stack = {.ss_sp = alternate, .ss_size = sizeof alternate};
  sigaltstack(&stack, NULL);
  struct sigaction action = {.sa_sigaction = crashed, .sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND};
  sigaction(SIGSEGV, &action, NULL);
  sigaction(SIGBUS, &action, NULL);
  sigaction(SIGABRT, &action, NULL);
}
"""

# Names of the kernel's threads: the runtime's and the log bridge's
# ("qvx-sql-..."), the C interface's and the reaper ("kernel-...").
KERNEL_THREADS = ("qvx-sql-", "kernel-")
# A kernel thread's name while it makes the libraries' thread-local storage at
# its start, before it counts as started: glibc may still end the process
# there when another thread takes the memory in that moment (the documented
# start race), and nowhere else on a kernel thread.
STARTING_THREAD = "kernel-starting"


def refusals_environment(tmp_path):
    """The environment that preloads REFUSALS_SHIM; give each child its own
    REFUSALS_FILE."""
    return preload_environment(tmp_path, "refusals", REFUSALS_SHIM)


def noted(path):
    """The refusals (what, function, size, thread) noted in `path`, and the
    crash's lines (the stack included) or None."""
    try:
        lines = path.read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return [], None
    refusals = [tuple(line.split(" ", 3)) for line in lines if line.split(" ", 1)[0] in ("tls", "atexit", "other")]
    crash = next((lines[i:] for i, line in enumerate(lines) if line.startswith("crash ")), None)
    return refusals, crash


def abnormal_end(code, err, path):
    """The cause of a child's end where a library ends the process: glibc,
    refused a thread's thread-local storage (exit 127) or its note of a
    thread-exit destructor (an abort), or Arrow's own check of an allocation;
    and whether the end is the kernel's. glibc's end is the kernel's unless
    every such refusal noted (in `path`) was on a thread not the kernel's.
    None for other ends."""
    if code == -signal.SIGABRT and "Check failed" in err:
        # Arrow's own: the abort's stack names Arrow's library first, below
        # the handler that noted it and the C library's abort.
        crash = noted(path)[1] or []
        frames = [line for line in crash[1:] if line.split(" ", 1)[0] not in ("tls", "atexit", "other")]
        caller = next((frame for frame in frames
                       if "librefusals" not in frame and "libc.so" not in frame and not frame.startswith("[0x")), "")
        if "libarrow" in caller:
            return "Arrow's own check failed", False
        return f"an abort with Arrow's text but not from Arrow ({caller or 'no stack noted'})", True
    glibc_ends = {127: ("cannot allocate memory for thread-local data", "tls"),
                  -signal.SIGABRT: ("failed to register TLS destructor", "atexit")}
    text, what = glibc_ends.get(code, (None, None))
    if text is None or text not in err:
        return None
    threads = sorted({thread for kind, _, _, thread in noted(path)[0] if kind == what})
    kernels = [thread for thread in threads if thread.startswith(KERNEL_THREADS) and thread != STARTING_THREAD]
    if kernels:
        return f"exit {code} on the kernel's thread {', '.join(kernels)}", True
    if STARTING_THREAD in threads and what == "tls":
        return f"exit {code} on a kernel thread at its start (the start race)", False
    if threads:
        return f"exit {code} on a caller's thread {', '.join(threads)}", False
    return f"exit {code} with no refusal ({what}) noted", True


def ended(code, out, err, refusals):
    """A child's abnormal end as a test reports it: its code, its last output,
    the thread whose thread-local storage was refused, the crash's stack."""
    library_end = abnormal_end(code, err, refusals)
    crash = noted(refusals)[1]
    return (f"{library_end[0] if library_end else f'ended {code}'}: {out[-300:]} {err}"
            + ("\n" + "\n".join(crash[:40]) if crash else ""))
