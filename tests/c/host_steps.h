/* Steps that the C host programs of the tests share: a failure's report, a
 * session opened with a personal access token, a query read to its end. */
#ifndef HOST_STEPS_H
#define HOST_STEPS_H

#include <stdio.h>

#include "selvandrix_sql_kernel.h"

/* Prints the step and the kernel's last error; gives 1, a program's failure. */
static inline int fail(const char* step) {
  KernelErrorInfo info;
  if (kernel_get_last_error(&info))
    fprintf(stderr, "%s: status %d: %s\n", step, info.code, info.message);
  else
    fprintf(stderr, "%s failed\n", step);
  return 1;
}

/* A session on BASE_URL HTTP_PATH with TOKEN; NULL when a step failed. */
static inline KernelSession* open_session(const char* base_url, const char* http_path, const char* token) {
  KernelSessionConfig* config = NULL;
  KernelSession* session = NULL;
  if (kernel_session_config_new(&config) != KERNEL_STATUS_OK) return NULL;
  if (kernel_session_config_set_http_path(config, base_url, http_path) != KERNEL_STATUS_OK ||
      kernel_session_config_set_auth_pat(config, token) != KERNEL_STATUS_OK) {
    kernel_session_config_free(config);
    return NULL;
  }
  if (kernel_session_open(config, &session) != KERNEL_STATUS_OK) return NULL; /* config consumed */
  return session;
}

/* Runs `sql` on `session`, reads every batch and closes the statement; adds
 * the rows to *rows. 0, or fail()'s 1 naming the step. */
static inline int read_query(KernelSession* session, const char* sql, long long* rows) {
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* executed = NULL;
  KernelResultStream* stream = NULL;
  if (kernel_session_new_statement(session, &stmt) != KERNEL_STATUS_OK ||
      kernel_statement_set_sql(stmt, sql) != KERNEL_STATUS_OK ||
      kernel_statement_execute(stmt, &executed) != KERNEL_STATUS_OK ||
      kernel_executed_statement_get_result_stream(executed, &stream) != KERNEL_STATUS_OK)
    return fail("query");
  for (;;) {
    struct ArrowArray array;
    struct ArrowSchema schema;
    if (kernel_result_stream_next_batch(stream, &array, &schema) != KERNEL_STATUS_OK) return fail("next batch");
    if (array.release == NULL) break;
    *rows += array.length;
    array.release(&array);
    schema.release(&schema);
  }
  if (kernel_result_stream_close(stream) || kernel_executed_statement_close(executed) || kernel_statement_close(stmt))
    return fail("close statement");
  return 0;
}

#endif
