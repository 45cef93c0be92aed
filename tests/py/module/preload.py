"""Libraries that tests preload into a child process to watch or refuse what
the kernel asks of the system."""
import shutil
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
# static buffer.
ALLOCATION_FUNCTIONS = r"""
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
  return next(n);
}
void* calloc(size_t count, size_t size) {
  if (looking_up) {
    void* p = from_boot(count * size);
    return p ? memset(p, 0, count * size) : NULL;
  }
  NEXT(calloc);
  if (REFUSE()) { errno = ENOMEM; return NULL; }
  return next(count, size);
}
void free(void* p) {
  if ((char*)p >= boot && (char*)p < boot + sizeof boot) return;
  NEXT(free);
  next(p);
}
void* realloc(void* p, size_t n) {
  NEXT(realloc);
  if (n && REFUSE()) { errno = ENOMEM; return NULL; }
  return next(p, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  NEXT(posix_memalign);
  return REFUSE() ? ENOMEM : next(out, alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  NEXT(aligned_alloc);
  if (REFUSE()) { errno = ENOMEM; return NULL; }
  return next(alignment, n);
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
