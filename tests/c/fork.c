/* A session open across fork. Usage: fork HOST HTTP_PATH TOKEN.
 *
 * The parent opens a session, executes a query and reads one batch, then
 * forks. The child tries each inherited handle (refused as the parent's),
 * closes them all (which sends nothing), then opens a session of its own and
 * runs a query. Meanwhile the parent reads the rest of its result; once the
 * child has ended it runs another query on its session and closes everything.
 * Prints, in order: the child's refusals ("refused CODE MESSAGE" each), its
 * own query's answer ("child 42"), and the parent's rows ("parent ROWS 7").
 * Any other outcome exits with a status other than 0. */
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_steps.h"

/* Executes `sql` on `session`; gives its executed statement and result stream. */
static int execute(KernelSession* session, const char* sql, KernelStatement** stmt, KernelExecutedStatement** executed,
                   KernelResultStream** stream) {
  if (kernel_session_new_statement(session, stmt) != KERNEL_STATUS_OK) return fail("new statement");
  if (kernel_statement_set_sql(*stmt, sql) != KERNEL_STATUS_OK) return fail("set sql");
  if (kernel_statement_execute(*stmt, executed) != KERNEL_STATUS_OK) return fail("execute");
  if (kernel_executed_statement_get_result_stream(*executed, stream) != KERNEL_STATUS_OK) return fail("stream");
  return 0;
}

/* Reads the rest of `stream`; gives the rows read or -1. */
static long long read_rows(KernelResultStream* stream) {
  long long rows = 0;
  for (;;) {
    struct ArrowArray array;
    struct ArrowSchema schema;
    if (kernel_result_stream_next_batch(stream, &array, &schema) != KERNEL_STATUS_OK) return fail("next"), -1;
    if (array.release == NULL) return rows;
    rows += array.length;
    array.release(&array);
    schema.release(&schema);
  }
}

static int close_all(KernelResultStream* stream, KernelExecutedStatement* executed, KernelStatement* stmt,
                     KernelSession* session) {
  if (kernel_result_stream_close(stream) || kernel_executed_statement_close(executed) ||
      kernel_statement_close(stmt) || kernel_session_close(session))
    return fail("close");
  return 0;
}

/* Prints the refusal of the last call, which must have failed. */
static void print_refusal(KernelStatus status) {
  KernelErrorInfo info;
  if (status == KERNEL_STATUS_OK || !kernel_get_last_error(&info)) {
    printf("accepted\n");
    return;
  }
  printf("refused %d %s\n", info.code, info.message);
}

static int child(char** argv, KernelSession* session, KernelStatement* stmt, KernelExecutedStatement* executed,
                 KernelResultStream* stream) {
  KernelStatement* other = NULL;
  KernelExecutedStatement* again = NULL;
  KernelResultStream* borrowed = NULL;
  struct ArrowArray array;
  struct ArrowSchema schema;
  print_refusal(kernel_session_new_statement(session, &other));
  print_refusal(kernel_statement_execute(stmt, &again));
  print_refusal(kernel_executed_statement_get_result_stream(executed, &borrowed));
  print_refusal(kernel_result_stream_next_batch(stream, &array, &schema));
  if (close_all(stream, executed, stmt, session)) return 1;

  KernelSession* own = open_session(argv[1], argv[2], argv[3]);
  if (own == NULL) return fail("child open");
  KernelStatement* own_stmt = NULL;
  KernelExecutedStatement* own_executed = NULL;
  KernelResultStream* own_stream = NULL;
  if (execute(own, "SELECT 42 AS answer", &own_stmt, &own_executed, &own_stream)) return 1;
  if (kernel_result_stream_next_batch(own_stream, &array, &schema) != KERNEL_STATUS_OK || array.release == NULL)
    return fail("child read");
  printf("child %lld\n", (long long)((const int*)array.children[0]->buffers[1])[0]);
  array.release(&array);
  schema.release(&schema);
  return close_all(own_stream, own_executed, own_stmt, own);
}

int main(int argc, char** argv) {
  KernelSession* session = NULL;
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* executed = NULL;
  KernelResultStream* stream = NULL;
  struct ArrowArray array;
  struct ArrowSchema schema;

  if (argc != 4) return 2;
  session = open_session(argv[1], argv[2], argv[3]);
  if (session == NULL) return fail("open");
  if (execute(session, "SELECT i FROM range(3000) t(i)", &stmt, &executed, &stream)) return 1;
  if (kernel_result_stream_next_batch(stream, &array, &schema) != KERNEL_STATUS_OK || array.release == NULL)
    return fail("first batch");
  long long rows = array.length;
  array.release(&array);
  schema.release(&schema);

  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) return child(argv, session, stmt, executed, stream); /* ends through exit, as main returns */

  long long rest = read_rows(stream);
  int status = 0;
  if (rest < 0 || waitpid(pid, &status, 0) != pid) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "child ended with status %d\n", status);
    return 1;
  }
  if (kernel_result_stream_close(stream) || kernel_executed_statement_close(executed) || kernel_statement_close(stmt))
    return fail("parent close");
  KernelStatement* next = NULL;
  KernelExecutedStatement* next_executed = NULL;
  KernelResultStream* next_stream = NULL;
  if (execute(session, "SELECT i FROM range(7) t(i)", &next, &next_executed, &next_stream)) return 1;
  long long after = read_rows(next_stream);
  printf("parent %lld %lld\n", rows + rest, after);
  return close_all(next_stream, next_executed, next, session);
}
