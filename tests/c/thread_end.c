/* A program with a library of its own of OpenSSL's kind: it keeps state for
 * each thread that uses it, frees that state at the thread's end (a key's
 * destructor), and is torn down at exit by a handler registered before the
 * kernel was loaded, which so runs after the kernel's exit handler. Every
 * kernel thread that logs gets such state, whose clean-up takes 0.5 s.
 * Usage: thread_end LIBRARY_PATH closed|left-open BASE_URL HTTP_PATH TOKEN
 * Opens a session, executes a query, takes its result stream, closes all of
 * it or nothing, and returns from main. Ends with status 70 when a kernel
 * thread's clean-up was still under way as the teardown began. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "selvandrix_sql_kernel.h"

static pthread_key_t key;
static pthread_t main_thread;
static atomic_int marked, ended, late, torn_down;

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, NULL);
}

static void thread_end(void* state) {
  (void)state;
  sleep_ms(500);
  if (atomic_load(&torn_down)) atomic_fetch_add(&late, 1);
  atomic_fetch_add(&ended, 1);
}

static void on_log(const char* level, const char* target, const char* message, void* user_data) {
  (void)level, (void)target, (void)message, (void)user_data;
  if (pthread_equal(pthread_self(), main_thread) || pthread_getspecific(key)) return;
  if (pthread_setspecific(key, &key) == 0) atomic_fetch_add(&marked, 1);
}

static void teardown(void) {
  atomic_store(&torn_down, 1);
  /* Time for a clean-up still under way to show itself. */
  for (int i = 0; i < 200 && atomic_load(&ended) < atomic_load(&marked); i++) sleep_ms(10);
  if (atomic_load(&late)) {
    fprintf(stderr, "%d of %d kernel threads ran their thread-exit clean-up during the teardown\n",
            atomic_load(&late), atomic_load(&marked));
    _exit(70);
  }
}

#define FUNCTIONS(X)                                                                             \
  X(kernel_init_logging_callback) X(kernel_session_config_new) X(kernel_session_config_set_http_path) \
  X(kernel_session_config_set_auth_pat) X(kernel_session_open) X(kernel_session_new_statement)   \
  X(kernel_statement_set_sql) X(kernel_statement_execute)                                        \
  X(kernel_executed_statement_get_result_stream) X(kernel_result_stream_close)                   \
  X(kernel_executed_statement_close) X(kernel_statement_close) X(kernel_session_close)
#define DECLARE(name) static __typeof__(name)* p_##name;
FUNCTIONS(DECLARE)

int main(int argc, char** argv) {
  main_thread = pthread_self();
  if (argc < 6 || pthread_key_create(&key, thread_end) != 0 || atexit(teardown) != 0) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
#define LOAD(name) \
  if (!(*(void**)&p_##name = dlsym(library, #name))) return 4;
  FUNCTIONS(LOAD)
  KernelSessionConfig* config = NULL;
  KernelSession* session = NULL;
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* executed = NULL;
  KernelResultStream* stream = NULL;
  if (p_kernel_init_logging_callback("debug", on_log, NULL) || p_kernel_session_config_new(&config) ||
      p_kernel_session_config_set_http_path(config, argv[3], argv[4]) ||
      p_kernel_session_config_set_auth_pat(config, argv[5]) || p_kernel_session_open(config, &session) ||
      p_kernel_session_new_statement(session, &stmt) || p_kernel_statement_set_sql(stmt, "SELECT 1 AS one") ||
      p_kernel_statement_execute(stmt, &executed) || p_kernel_executed_statement_get_result_stream(executed, &stream))
    return 5;
  if (strcmp(argv[2], "closed") == 0 &&
      (p_kernel_result_stream_close(stream) || p_kernel_executed_statement_close(executed) ||
       p_kernel_statement_close(stmt) || p_kernel_session_close(session)))
    return 6;
  if (atomic_load(&marked) == 0) return 7; /* no kernel thread logged: the program shows nothing */
  printf("returning\n");
  fflush(stdout);
  return 0;
}
