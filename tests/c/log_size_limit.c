/* Logs at debug into LOG_FILE while the process may not make the file longer
 * than one byte past its size after kernel_init_logging; opens a session,
 * reads every row of a query and closes all but the session under that
 * limit, lifts it, then closes the session.
 * Usage: log_size_limit BASE_URL HTTP_PATH TOKEN LOG_FILE
 *
 * SIGXFSZ keeps its default action, which ends the process. Prints the row
 * count, then whether SIGXFSZ still has its default action and is not blocked
 * on the main thread. Exits 0 unless a step fails. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "selvandrix_sql_kernel.h"

static int fail(const char* step) {
  KernelErrorInfo info;
  if (kernel_get_last_error(&info))
    fprintf(stderr, "%s: status %d: %s\n", step, info.code, info.message);
  else
    fprintf(stderr, "%s failed\n", step);
  return 1;
}

int main(int argc, char** argv) {
  KernelSessionConfig* config = NULL;
  KernelSession* session = NULL;
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* executed = NULL;
  KernelResultStream* stream = NULL;
  long long rows = 0;
  struct stat file;
  struct rlimit unlimited, limited;

  if (argc != 5) return 2;
  signal(SIGXFSZ, SIG_DFL);
  if (kernel_init_logging("debug", argv[4]) != KERNEL_STATUS_OK) return fail("init logging");
  if (stat(argv[4], &file) != 0 || getrlimit(RLIMIT_FSIZE, &unlimited) != 0) return fail("stat");
  limited = unlimited;
  limited.rlim_cur = (rlim_t)file.st_size + 1;
  if (setrlimit(RLIMIT_FSIZE, &limited) != 0) return fail("setrlimit");

  if (kernel_session_config_new(&config) != KERNEL_STATUS_OK) return fail("config");
  if (kernel_session_config_set_http_path(config, argv[1], argv[2]) != KERNEL_STATUS_OK ||
      kernel_session_config_set_auth_pat(config, argv[3]) != KERNEL_STATUS_OK) {
    kernel_session_config_free(config);
    return fail("config setters");
  }
  if (kernel_session_open(config, &session) != KERNEL_STATUS_OK) return fail("open"); /* config consumed */
  if (kernel_session_new_statement(session, &stmt) != KERNEL_STATUS_OK ||
      kernel_statement_set_sql(stmt, "SELECT range AS i FROM range(1000)") != KERNEL_STATUS_OK ||
      kernel_statement_execute(stmt, &executed) != KERNEL_STATUS_OK ||
      kernel_executed_statement_get_result_stream(executed, &stream) != KERNEL_STATUS_OK)
    return fail("execute");
  for (;;) {
    struct ArrowArray array;
    struct ArrowSchema schema;
    if (kernel_result_stream_next_batch(stream, &array, &schema) != KERNEL_STATUS_OK) return fail("next");
    if (array.release == NULL) break;
    rows += array.length;
    array.release(&array);
    schema.release(&schema);
  }
  if (kernel_result_stream_close(stream) || kernel_executed_statement_close(executed) || kernel_statement_close(stmt))
    return fail("close");

  if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return fail("setrlimit");
  if (kernel_session_close(session) != KERNEL_STATUS_OK) return fail("close session");

  struct sigaction action;
  sigset_t blocked;
  if (sigaction(SIGXFSZ, NULL, &action) != 0 || sigprocmask(SIG_BLOCK, NULL, &blocked) != 0) return fail("signals");
  printf("%lld\n%s %s\n", rows, action.sa_handler == SIG_DFL ? "default" : "changed",
         sigismember(&blocked, SIGXFSZ) ? "blocked" : "unblocked");
  return 0;
}
