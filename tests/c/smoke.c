/* Opens a session, runs a query with bound parameters, reads the schema and
 * every batch, frees everything. Usage: smoke HOST HTTP_PATH TOKEN.
 * Prints the column count, then the batch count and the row count. */
#include <stdio.h>
#include <string.h>

#include "selvandrix_sql_kernel.h"

/* Prints the step with the kernel's last error when one is recorded, or just the step's name
   otherwise. It gives 1 so that main can return it as the exit status. */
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
  struct ArrowSchema schema;
  long long batches = 0, rows = 0;

  if (argc != 4) return 2;
  if (kernel_session_config_new(&config) != KERNEL_STATUS_OK) return fail("config");
  if (kernel_session_config_set_http_path(config, argv[1], argv[2]) != KERNEL_STATUS_OK ||
      kernel_session_config_set_auth_pat(config, argv[3]) != KERNEL_STATUS_OK) {
    kernel_session_config_free(config);
    return fail("config setters");
  }
  if (kernel_session_open(config, &session) != KERNEL_STATUS_OK) return fail("open"); /* config consumed */
  if (kernel_session_new_statement(session, &stmt) != KERNEL_STATUS_OK) return fail("new statement");
  /* Each call is checked as nonzero rather than against KERNEL_STATUS_OK. The placeholders are
     bound by position from 1, in the order of the question marks: 10 for id, then "north" for
     region. */
  if (kernel_statement_set_sql(stmt, "SELECT id, region, amount FROM sales WHERE id >= ? AND region = ?") ||
      kernel_statement_bind_int64(stmt, 1, 10) || kernel_statement_bind_string(stmt, 2, "north"))
    return fail("bind");
  if (kernel_statement_execute(stmt, &executed) != KERNEL_STATUS_OK) return fail("execute");
  if (kernel_executed_statement_get_result_stream(executed, &stream) != KERNEL_STATUS_OK) return fail("stream");

  /* The schema comes from the stream before any batch is read. n_children is its column count, so
     the three selected columns print 3. */
  if (kernel_result_stream_get_schema(stream, &schema) != KERNEL_STATUS_OK) return fail("schema");
  printf("%lld\n", (long long)schema.n_children);
  /* The caller owns the schema it received and must release it. Each batch below brings its own
     schema, which is released separately. */
  schema.release(&schema);

  for (;;) {
    struct ArrowArray array;
    struct ArrowSchema batch_schema;
    if (kernel_result_stream_next_batch(stream, &array, &batch_schema) != KERNEL_STATUS_OK) return fail("next");
    if (array.release == NULL) break; /* the end: both structures are zeroed */
    batches++;
    rows += array.length;
    array.release(&array);
    batch_schema.release(&batch_schema);
  }
  printf("%lld %lld\n", batches, rows);

  /* The handles close in the reverse order of their making: stream, executed statement, statement,
     session. || stops at the first nonzero status, so the handles after a failed close are left
     open. */
  if (kernel_result_stream_close(stream) || kernel_executed_statement_close(executed) ||
      kernel_statement_close(stmt) || kernel_session_close(session))
    return fail("close");
  return 0;
}
