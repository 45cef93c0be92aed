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

#include "host_steps.h"

int main(int argc, char** argv) {
  KernelSession* session = NULL;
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

  session = open_session(argv[1], argv[2], argv[3]);
  if (session == NULL) return fail("open");
  if (read_query(session, "SELECT range AS i FROM range(1000)", &rows)) return 1;

  if (setrlimit(RLIMIT_FSIZE, &unlimited) != 0) return fail("setrlimit");
  if (kernel_session_close(session) != KERNEL_STATUS_OK) return fail("close session");

  struct sigaction action;
  sigset_t blocked;
  if (sigaction(SIGXFSZ, NULL, &action) != 0 || sigprocmask(SIG_BLOCK, NULL, &blocked) != 0) return fail("signals");
  printf("%lld\n%s %s\n", rows, action.sa_handler == SIG_DFL ? "default" : "changed",
         sigismember(&blocked, SIGXFSZ) ? "blocked" : "unblocked");
  return 0;
}
