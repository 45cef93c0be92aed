/* A host whose standard error is gone logs at debug to standard error, with
 * SIGPIPE at its default action, and reads a query three times on a session.
 * Usage: gone_stderr closed|dead-pipe BASE_URL HTTP_PATH TOKEN LATER_STDERR
 *
 * closed: descriptors 0-2 are closed before anything else (the report goes to
 * a copy of standard output made first); after the session's open and after
 * each query, a TCP socket on 0, 1 or 2 is reported as "tcp on N".
 * dead-pipe: standard error is a pipe whose reader has gone; after the three
 * queries standard error is moved to the file LATER_STDERR and one more query
 * is read (a host with 0-2 closed cannot do that: a library may hold 2 by then).
 * Reports the rows read, then whether SIGPIPE still has its default action and
 * is not blocked. Exits 0 unless a step fails. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_steps.h"

static FILE* report;

/* Reports each TCP socket (a connection, never the host's) on 0-2. */
static void check_standard_descriptors(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    int domain = 0;
    socklen_t size = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && (domain == AF_INET || domain == AF_INET6))
      fprintf(report, "tcp on %d\n", fd);
  }
}

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int closed = argv[1][0] == 'c';
  report = fdopen(dup(STDOUT_FILENO), "w");
  if (report == NULL) return 2;
  setvbuf(report, NULL, _IOLBF, 0);
  signal(SIGPIPE, SIG_DFL);
  if (closed) {
    close(0);
    close(1);
    close(2);
  } else {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], STDERR_FILENO) < 0) return 2;
    close(ends[0]);
    close(ends[1]);
  }
  if (kernel_init_logging("debug", NULL) != KERNEL_STATUS_OK) return fail("init logging");

  long long rows = 0;
  KernelSession* session = open_session(argv[2], argv[3], argv[4]);
  if (session == NULL) return fail("open");
  if (closed) check_standard_descriptors();
  for (int i = 0; i < 3; ++i) {
    if (read_query(session, "SELECT range AS i FROM range(1000)", &rows)) return 1;
    if (closed) check_standard_descriptors();
  }

  if (!closed) {
    /* The host's own standard error from now on: records follow it there. */
    int later = open(argv[5], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (later < 0 || dup2(later, STDERR_FILENO) < 0 || close(later) != 0) return 2;
    if (read_query(session, "SELECT range AS i FROM range(1000)", &rows)) return 1;
  }
  if (kernel_session_close(session) != KERNEL_STATUS_OK) return fail("close session");

  struct sigaction action;
  sigset_t blocked;
  if (sigaction(SIGPIPE, NULL, &action) != 0 || sigprocmask(SIG_BLOCK, NULL, &blocked) != 0) return fail("signals");
  fprintf(report, "%lld\n%s %s\n", rows, action.sa_handler == SIG_DFL ? "default" : "changed",
          sigismember(&blocked, SIGPIPE) ? "blocked" : "unblocked");
  return 0;
}
