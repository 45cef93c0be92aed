/* Stale handles of every kind. Usage: stale_handles HOST HTTP_PATH TOKEN.
 *
 * For each kind, a handle is freed or closed and a new one of the same kind is
 * made at once (where the allocator would hand the old address out again).
 * Then every function that takes that kind is called with the stale handle:
 * each must be refused with KERNEL_STATUS_INVALID_ARGUMENT as not live, and
 * the new handle must work as if no stale call had been made. Prints
 * "KIND: N refused, new handle works" for each kind; any other outcome is
 * reported on standard error and ends with a status other than 0. */
#include <stdio.h>
#include <string.h>

#include "selvandrix_sql_kernel.h"

/* Set once from argv in main. new_config reads them, so every config and session in the program
   targets the same server. */
static const char* host;
static const char* http_path;
static const char* token;
/* Reset by report after each kind, so each printed count covers one kind only. */
static int refused;  /* stale calls refused as they should be, for the current kind */
/* Counts every failed expectation across all kinds, and main's exit status rests on it. Each
   stale_* function saves its value first so that report can tell whether that kind added any. */
static int failures;

/* Unlike the fail of the other programs, it gives nothing and only counts. Callers that return a
   handle pair it with NULL through the comma operator. */
static void fail(const char* step) {
  KernelErrorInfo info;
  if (kernel_get_last_error(&info))
    fprintf(stderr, "%s: status %d: %s\n", step, info.code, info.message);
  else
    fprintf(stderr, "%s failed\n", step);
  failures++;
}

/* The call just made with a stale `kind` handle was refused as not live. */
static void expect_refused(int status, const char* function, const char* kind) {
  /* The expected refusal names both the function and the kind. A refusal with any other wording,
     or with a different code in the last error, counts as a failure, not a refusal. */
  char expected[256];
  KernelErrorInfo info;
  snprintf(expected, sizeof expected, "%s: the %s handle is not live: it was freed or closed, or never handed out",
           function, kind);
  /* The status comes first. Only when it is INVALID_ARGUMENT is the last error checked for the
     same code and the exact message. */
  if (status != KERNEL_STATUS_INVALID_ARGUMENT) {
    fprintf(stderr, "%s with a stale %s handle: status %d\n", function, kind, status);
    failures++;
  } else if (!kernel_get_last_error(&info) || info.code != KERNEL_STATUS_INVALID_ARGUMENT ||
             strcmp(info.message, expected) != 0) {
    /* The last error is read again here only to show what was recorded, or "(none)". */
    fprintf(stderr, "%s with a stale %s handle: last error \"%s\"\n", function, kind,
            kernel_get_last_error(&info) ? info.message : "(none)");
    failures++;
  } else {
    refused++;
  }
}

/* #function turns the called name into the text that the message must carry. For example,
   STALE("session", kernel_session_commit, stale) calls kernel_session_commit(stale) and expects
   "kernel_session_commit: the session handle is not live: ...". */
#define STALE(kind, function, ...) expect_refused(function(__VA_ARGS__), #function, kind)

/* A handle made right after one of its kind was freed never has its value. */
static void expect_new_value(const void* fresh, const void* stale, const char* kind) {
  /* Only the two pointer values are compared. A failure is counted, but the stale calls still
     follow. */
  if (fresh == stale) fprintf(stderr, "%s: the new handle has the stale one's value\n", kind), failures++;
}

/* A call that returns no status: the refusal shows in the last error. */
static int last_error_code(void) {
  /* Used after calls that give a pointer, a count or nothing. When no error is recorded it gives
     KERNEL_STATUS_OK, which expect_refused then counts as a failure. */
  KernelErrorInfo info;
  return kernel_get_last_error(&info) ? info.code : KERNEL_STATUS_OK;
}

/* The line prints only when no failure was added since failures_before. The refused count is reset
   either way for the next kind. */
static void report(const char* kind, int failures_before) {
  if (failures == failures_before) printf("%s: %d refused, new handle works\n", kind, refused);
  refused = 0;
}

/* A config set with the shared target and token. When a setter fails, the config is freed and NULL
   is given. */
static KernelSessionConfig* new_config(void) {
  KernelSessionConfig* config = NULL;
  if (kernel_session_config_new(&config) != KERNEL_STATUS_OK) return fail("config new"), NULL;
  if (kernel_session_config_set_http_path(config, host, http_path) != KERNEL_STATUS_OK ||
      kernel_session_config_set_auth_pat(config, token) != KERNEL_STATUS_OK) {
    fail("config set");
    kernel_session_config_free(config);
    return NULL;
  }
  return config;
}

static KernelSession* open_session(void) {
  KernelSession* session = NULL;
  KernelSessionConfig* config = new_config();
  if (config == NULL) return NULL;
  if (kernel_session_open(config, &session) != KERNEL_STATUS_OK) return fail("session open"), NULL;
  return session;
}

static KernelStatement* new_statement(KernelSession* session, const char* sql) {
  KernelStatement* stmt = NULL;
  if (kernel_session_new_statement(session, &stmt) != KERNEL_STATUS_OK) return fail("new statement"), NULL;
  if (kernel_statement_set_sql(stmt, sql) != KERNEL_STATUS_OK) return fail("set sql"), NULL;
  return stmt;
}

static KernelExecutedStatement* execute(KernelStatement* stmt) {
  KernelExecutedStatement* executed = NULL;
  if (kernel_statement_execute(stmt, &executed) != KERNEL_STATUS_OK) return fail("execute"), NULL;
  return executed;
}

static KernelResultStream* result_of(KernelExecutedStatement* executed) {
  KernelResultStream* stream = NULL;
  if (kernel_executed_statement_get_result_stream(executed, &stream) != KERNEL_STATUS_OK)
    return fail("get result stream"), NULL;
  return stream;
}

/* Reads `stream` to its end; gives the rows and, in *first, the first row's
 * first column (when it is an int32 or int64 column); -1 on failure. */
static long long read_rows(KernelResultStream* stream, long long* first) {
  long long rows = 0;
  for (;;) {
    struct ArrowArray array;
    struct ArrowSchema schema;
    if (kernel_result_stream_next_batch(stream, &array, &schema) != KERNEL_STATUS_OK) return fail("next batch"), -1;
    if (array.release == NULL) return rows;
    if (first != NULL && rows == 0 && array.length > 0) {
      const struct ArrowArray* column = array.children[0];
      if (strcmp(schema.children[0]->format, "l") == 0) *first = ((const int64_t*)column->buffers[1])[column->offset];
      if (strcmp(schema.children[0]->format, "i") == 0) *first = ((const int32_t*)column->buffers[1])[column->offset];
    }
    rows += array.length;
    array.release(&array);
    schema.release(&schema);
  }
}

/* Executes `stmt` and gives the one value of its one row, or -1. */
static long long run_value(KernelStatement* stmt) {
  /* -1 when execute or result_of fails, or when the row count is not exactly 1. For "SELECT 41 + 1
     AS a" this gives 1 row and the value 42. The stream and executed statement are closed here;
     the statement is left to the caller. */
  long long value = -1;
  KernelExecutedStatement* executed = execute(stmt);
  KernelResultStream* stream = executed ? result_of(executed) : NULL;
  if (stream != NULL && read_rows(stream, &value) != 1) value = -1;
  if (stream != NULL) kernel_result_stream_close(stream);
  if (executed != NULL) kernel_executed_statement_close(executed);
  return value;
}

/* Frees one config, makes another at once, then calls every config function with the freed one.
   Freeing it again is the last stale call. Last, the new config must still open a working session. */
static void stale_config(void) {
  const char* kind = "session config";
  int before = failures;
  KernelSessionConfig* stale = new_config();
  KernelSessionConfig* fresh;
  KernelSession* session = NULL;
  KernelStatement* stmt;
  /* Only a certificate's header line. Each call that takes it must still answer with the not-live
     message, so its content does not matter here. */
  static const uint8_t pem[] = "-----BEGIN CERTIFICATE-----\n";
  if (stale == NULL) return;
  kernel_session_config_free(stale);
  /* Made right after the free, so the allocator may hand out the freed address again. */
  if ((fresh = new_config()) == NULL) return;
  expect_new_value(fresh, stale, kind);

  /* If any stale setter reached the new config, its session below would point at port 9 or carry
     other settings, and the query that checks for 42 would fail. */
  STALE(kind, kernel_session_config_set_warehouse, stale, "127.0.0.1:9", "w");
  STALE(kind, kernel_session_config_set_http_path, stale, "127.0.0.1:9", "/stale");
  STALE(kind, kernel_session_config_set_auth_pat, stale, "stale-token");
  STALE(kind, kernel_session_config_set_auth_m2m, stale, "id", "secret");
  STALE(kind, kernel_session_config_set_auth_m2m_jwt, stale, "id", "/nonexistent.pem", NULL, NULL, NULL, NULL, NULL);
  STALE(kind, kernel_session_config_set_auth_u2m, stale, "id", 0, NULL);
  STALE(kind, kernel_session_config_set_auth_azure_sp, stale, "id", "secret", "tenant", NULL);
  STALE(kind, kernel_session_config_set_identity_federation_client_id, stale, "id");
  STALE(kind, kernel_session_config_set_oauth_scopes, stale, "a,b");
  STALE(kind, kernel_session_config_set_oauth_token_endpoint, stale, "https://127.0.0.1:9/token");
  STALE(kind, kernel_session_config_set_u2m_token_cache_config, stale, false, NULL);
  STALE(kind, kernel_session_config_set_proxy, stale, "http://127.0.0.1:9", NULL, NULL, NULL);
  STALE(kind, kernel_session_config_set_tls_trusted_certs, stale, pem, sizeof pem - 1);
  STALE(kind, kernel_session_config_set_tls_client_certificate, stale, pem, sizeof pem - 1, pem, sizeof pem - 1);
  STALE(kind, kernel_session_config_set_tls_allow_self_signed, stale, true);
  STALE(kind, kernel_session_config_set_tls_skip_hostname_verification, stale, true);
  STALE(kind, kernel_session_config_set_request_timeout, stale, 1);
  STALE(kind, kernel_session_config_set_max_connections, stale, 1);
  STALE(kind, kernel_session_config_set_retry_config, stale, 1, 1, 0, 1);
  STALE(kind, kernel_session_config_set_custom_header, stale, "x-stale", "1");
  STALE(kind, kernel_session_config_set_session_conf, stale, "stale", "1");
  STALE(kind, kernel_session_config_set_client_conf, stale, "stale", "1");
  STALE(kind, kernel_session_config_set_ignore_transactions, stale, false);
  STALE(kind, kernel_session_config_set_driver_system_configuration, stale, "stale", NULL, NULL, NULL, NULL, NULL,
        NULL, NULL, NULL, NULL, NULL, NULL);
  STALE(kind, kernel_session_config_set_telemetry_config, stale, true, 1, 1, 0, 1, 1);
  STALE(kind, kernel_session_config_set_telemetry_circuit_breaker_config, stale, false, 0, 0);
  STALE(kind, kernel_session_open, stale, &session);
  kernel_session_config_free(stale);
  /* kernel_session_config_free gives no status, so its refusal is read from the last error. */
  expect_refused(last_error_code(), "kernel_session_config_free", kind);

  /* The new config still holds its own target and token: its session works. */
  if (kernel_session_open(fresh, &session) != KERNEL_STATUS_OK) {
    fail("session open with the new config");
    return;
  }
  if ((stmt = new_statement(session, "SELECT 41 + 1 AS a")) == NULL) return;
  if (run_value(stmt) != 42) fail("query on the new config's session");
  kernel_statement_close(stmt);
  if (kernel_session_close(session) != KERNEL_STATUS_OK) fail("session close");
  report(kind, before);
}

/* Closes one session, opens another, then calls each session and metadata function with the closed
   one, closing it a second time last. The new session must report itself open and answer a query. */
static void stale_session(void) {
  const char* kind = "session";
  int before = failures;
  KernelSession* stale = open_session();
  KernelSession* fresh;
  KernelStatement* stmt = NULL;
  KernelResultStream* stream = NULL;
  bool flag = false;
  if (stale == NULL) return;
  if (kernel_session_close(stale) != KERNEL_STATUS_OK) { fail("session close"); return; }
  if ((fresh = open_session()) == NULL) return;
  expect_new_value(fresh, stale, kind);

  STALE(kind, kernel_session_commit, stale);
  STALE(kind, kernel_session_rollback, stale);
  STALE(kind, kernel_session_set_autocommit, stale, false);
  STALE(kind, kernel_session_get_autocommit, stale, &flag);
  STALE(kind, kernel_session_is_open, stale, &flag);
  STALE(kind, kernel_session_test, stale, 0);
  STALE(kind, kernel_session_new_statement, stale, &stmt);
  STALE(kind, kernel_metadata_list_catalogs, stale, &stream);
  STALE(kind, kernel_metadata_list_schemas, stale, NULL, NULL, &stream);
  STALE(kind, kernel_metadata_list_tables, stale, NULL, NULL, NULL, NULL, &stream);
  STALE(kind, kernel_metadata_list_columns, stale, NULL, NULL, NULL, NULL, &stream);
  STALE(kind, kernel_metadata_primary_keys, stale, "c", "s", "t", &stream);
  STALE(kind, kernel_metadata_foreign_keys, stale, NULL, NULL, NULL, "c", "s", "t", &stream);
  STALE(kind, kernel_metadata_functions, stale, NULL, NULL, NULL, &stream);
  STALE(kind, kernel_metadata_procedures, stale, NULL, NULL, NULL, &stream);
  STALE(kind, kernel_metadata_procedure_columns, stale, NULL, NULL, NULL, NULL, &stream);
  STALE(kind, kernel_metadata_list_table_types, stale, &stream);
  STALE(kind, kernel_session_close, stale);

  /* Reset so that a true left in flag by the stale is_open call cannot pass the check on the new
     session. */
  flag = false;
  if (kernel_session_is_open(fresh, &flag) != KERNEL_STATUS_OK || !flag) fail("the new session is open");
  if ((stmt = new_statement(fresh, "SELECT 7 AS a")) == NULL) return;
  if (run_value(stmt) != 7) fail("query on the new session");
  kernel_statement_close(stmt);
  if (kernel_session_close(fresh) != KERNEL_STATUS_OK) fail("new session close");
  report(kind, before);
}

/* The stale statement held "SELECT 1" and the new one "SELECT 42". A stale set_sql or bind that
   reached the new statement would change its answer from 42, which run_value checks. */
static void stale_statement(KernelSession* session) {
  const char* kind = "statement";
  int before = failures;
  KernelStatement* stale = new_statement(session, "SELECT 1 AS a");
  KernelStatement* fresh;
  KernelExecutedStatement* executed = NULL;
  KernelStatementCanceller* canceller = NULL;
  if (stale == NULL) return;
  if (kernel_statement_close(stale) != KERNEL_STATUS_OK) { fail("statement close"); return; }
  if ((fresh = new_statement(session, "SELECT 42 AS a")) == NULL) return;
  expect_new_value(fresh, stale, kind);

  STALE(kind, kernel_statement_set_sql, stale, "SELECT 'stale' AS a");
  STALE(kind, kernel_statement_set_query_tags, stale, "stale:1");
  STALE(kind, kernel_statement_bind_null, stale, 1);
  STALE(kind, kernel_statement_bind_bool, stale, 1, true);
  STALE(kind, kernel_statement_bind_int64, stale, 1, 5);
  STALE(kind, kernel_statement_bind_double, stale, 1, 0.5);
  STALE(kind, kernel_statement_bind_string, stale, 1, "x");
  STALE(kind, kernel_statement_bind_parameter, stale, "p", "INT", "1");
  STALE(kind, kernel_statement_execute, stale, &executed);
  STALE(kind, kernel_statement_execute_with_timeout_ms, stale, 1000, &executed);
  STALE(kind, kernel_statement_canceller_new, stale, &canceller);
  STALE(kind, kernel_statement_close, stale);

  if (run_value(fresh) != 42) fail("query on the new statement");
  if (kernel_statement_close(fresh) != KERNEL_STATUS_OK) fail("new statement close");
  report(kind, before);
}

/* Both cancellers come from the same statement. The stale cancel must be refused, so the statement
   still runs to 42 afterwards. */
static void stale_statement_canceller(KernelSession* session) {
  const char* kind = "statement canceller";
  int before = failures;
  KernelStatement* stmt = new_statement(session, "SELECT 42 AS a");
  KernelStatementCanceller* stale = NULL;
  KernelStatementCanceller* fresh = NULL;
  bool cancelled = true;
  if (stmt == NULL) return;
  if (kernel_statement_canceller_new(stmt, &stale) != KERNEL_STATUS_OK) { fail("canceller new"); return; }
  if (kernel_statement_canceller_free(stale) != KERNEL_STATUS_OK) { fail("canceller free"); return; }
  if (kernel_statement_canceller_new(stmt, &fresh) != KERNEL_STATUS_OK) { fail("canceller new"); return; }
  expect_new_value(fresh, stale, kind);

  STALE(kind, kernel_statement_canceller_cancel, stale, &cancelled);
  STALE(kind, kernel_statement_canceller_free, stale);

  /* Nothing was cancelled: the statement runs; the new canceller works. */
  if (run_value(stmt) != 42) fail("query after the stale cancel");
  /* This cancel comes after the statement has run, so only its status is checked. */
  if (kernel_statement_canceller_cancel(fresh, &cancelled) != KERNEL_STATUS_OK) fail("new canceller cancel");
  if (kernel_statement_canceller_free(fresh) != KERNEL_STATUS_OK) fail("new canceller free");
  kernel_statement_close(stmt);
  report(kind, before);
}

/* The stale executed statement comes from the plain execute and the new one from the timed
   execute, so both ways of executing are used. */
static void stale_executed(KernelSession* session) {
  const char* kind = "executed statement";
  int before = failures;
  KernelStatement* stmt = new_statement(session, "SELECT 42 AS a");
  KernelExecutedStatement* stale;
  KernelExecutedStatement* fresh = NULL;
  KernelResultStream* stream = NULL;
  long long value = -1;
  if (stmt == NULL || (stale = execute(stmt)) == NULL) return;
  if (kernel_executed_statement_close(stale) != KERNEL_STATUS_OK) { fail("executed close"); return; }
  /* The new one through the timed execute. */
  if (kernel_statement_execute_with_timeout_ms(stmt, 60000, &fresh) != KERNEL_STATUS_OK) { fail("execute"); return; }
  expect_new_value(fresh, stale, kind);

  STALE(kind, kernel_executed_statement_get_result_stream, stale, &stream);
  /* A stale handle must give -1 here, and the refusal is then read from the last error. */
  if (kernel_executed_statement_num_modified_rows(stale) != -1) fprintf(stderr, "num_modified_rows\n"), failures++;
  expect_refused(last_error_code(), "kernel_executed_statement_num_modified_rows", kind);
  /* A stale handle must give NULL here, and the refusal is then read from the last error. */
  if (kernel_executed_statement_query_id(stale) != NULL) fprintf(stderr, "query_id\n"), failures++;
  expect_refused(last_error_code(), "kernel_executed_statement_query_id", kind);
  STALE(kind, kernel_executed_statement_close, stale);

  /* The new executed statement must still give a query id and a one-row result holding 42. */
  if (kernel_executed_statement_query_id(fresh) == NULL) fail("new executed query_id");
  if ((stream = result_of(fresh)) == NULL) return;
  if (read_rows(stream, &value) != 1 || value != 42) fail("rows of the new executed statement");
  kernel_result_stream_close(stream);
  if (kernel_executed_statement_close(fresh) != KERNEL_STATUS_OK) fail("new executed close");
  kernel_statement_close(stmt);
  report(kind, before);
}

/* Both kinds of result stream: `metadata` 0 takes them from executed statements. */
static void stale_stream(KernelSession* session, int metadata) {
  const char* kind = "result stream";
  int before = failures;
  /* Made in both modes. It is used only when metadata is 0, but it is closed at the end either
     way. */
  KernelStatement* stmt = new_statement(session, "SELECT i AS a FROM range(1000) t(i)");
  KernelExecutedStatement* first = NULL;
  KernelExecutedStatement* second = NULL;
  KernelResultStream* stale = NULL;
  KernelResultStream* fresh = NULL;
  KernelResultStreamCanceller* canceller = NULL;
  struct ArrowArray array;
  struct ArrowSchema schema;
  long long rows;
  if (stmt == NULL) return;
  if (metadata) {
    if (kernel_metadata_list_table_types(session, &stale) != KERNEL_STATUS_OK) { fail("metadata stream"); return; }
    if (kernel_result_stream_close(stale) != KERNEL_STATUS_OK) { fail("stream close"); return; }
    if (kernel_metadata_list_table_types(session, &fresh) != KERNEL_STATUS_OK) { fail("metadata stream"); return; }
  } else {
    if ((first = execute(stmt)) == NULL || (stale = result_of(first)) == NULL) return;
    if (kernel_result_stream_close(stale) != KERNEL_STATUS_OK) { fail("stream close"); return; }
    /* The first executed statement is closed before the second execute, so the new stream's handle
       is made after both frees. */
    if (kernel_executed_statement_close(first) != KERNEL_STATUS_OK) { fail("executed close"); return; }
    if ((second = execute(stmt)) == NULL || (fresh = result_of(second)) == NULL) return;
  }
  expect_new_value(fresh, stale, kind);

  STALE(kind, kernel_result_stream_get_schema, stale, &schema);
  STALE(kind, kernel_result_stream_next_batch, stale, &array, &schema);
  STALE(kind, kernel_result_stream_canceller_new, stale, &canceller);
  STALE(kind, kernel_result_stream_close, stale);

  rows = read_rows(fresh, NULL);
  /* The expected counts are 4 rows for the table types and 1000 for range(1000). A full count also
     shows that the stale next_batch took no rows from the new stream. */
  if (rows != (metadata ? 4 : 1000)) fprintf(stderr, "%s: the new stream gave %lld rows\n", kind, rows), failures++;
  if (kernel_result_stream_close(fresh) != KERNEL_STATUS_OK) fail("new stream close");
  if (second != NULL) kernel_executed_statement_close(second);
  kernel_statement_close(stmt);
  /* The metadata run reports under its own name, so the two calls print separate lines. */
  report(metadata ? "metadata result stream" : kind, before);
}

/* Frees one canceller and makes another on the same metadata stream. A stale cancel must leave the
   stream readable, while the new canceller must make the next read give KERNEL_STATUS_CANCELLED. */
static void stale_stream_canceller(KernelSession* session) {
  const char* kind = "result stream canceller";
  int before = failures;
  KernelResultStream* stream = NULL;
  KernelResultStreamCanceller* stale = NULL;
  KernelResultStreamCanceller* fresh = NULL;
  struct ArrowArray array;
  struct ArrowSchema schema;
  if (kernel_metadata_list_table_types(session, &stream) != KERNEL_STATUS_OK) { fail("metadata stream"); return; }
  if (kernel_result_stream_canceller_new(stream, &stale) != KERNEL_STATUS_OK) { fail("canceller new"); return; }
  if (kernel_result_stream_canceller_free(stale) != KERNEL_STATUS_OK) { fail("canceller free"); return; }
  if (kernel_result_stream_canceller_new(stream, &fresh) != KERNEL_STATUS_OK) { fail("canceller new"); return; }
  expect_new_value(fresh, stale, kind);

  STALE(kind, kernel_result_stream_canceller_cancel, stale);
  STALE(kind, kernel_result_stream_canceller_free, stale);

  /* Nothing was cancelled: the stream reads; the new canceller cancels it. */
  if (kernel_result_stream_next_batch(stream, &array, &schema) != KERNEL_STATUS_OK || array.release == NULL) {
    fail("read after the stale cancel");
  } else {
    array.release(&array);
    schema.release(&schema);
  }
  if (kernel_result_stream_canceller_cancel(fresh) != KERNEL_STATUS_OK) fail("new canceller cancel");
  /* The array and schema are not released after this call, since it is expected to fail as
     cancelled. */
  if (kernel_result_stream_next_batch(stream, &array, &schema) != KERNEL_STATUS_CANCELLED)
    fprintf(stderr, "%s: the new canceller did not cancel its stream\n", kind), failures++;
  if (kernel_result_stream_canceller_free(fresh) != KERNEL_STATUS_OK) fail("new canceller free");
  kernel_result_stream_close(stream);
  report(kind, before);
}

/* The config and session kinds make their own handles. The other kinds share one session opened
   here, in a fixed order. The exit status is 1 when any expectation failed. */
int main(int argc, char** argv) {
  KernelSession* session;
  if (argc != 4) return fprintf(stderr, "usage: stale_handles HOST HTTP_PATH TOKEN\n"), 2;
  host = argv[1];
  http_path = argv[2];
  token = argv[3];
  stale_config();
  stale_session();
  /* Without the shared session the remaining kinds cannot run, so the program ends with 1 and
     prints no further lines. */
  if ((session = open_session()) == NULL) return 1;
  stale_statement(session);
  stale_statement_canceller(session);
  stale_executed(session);
  stale_stream(session, 0);
  stale_stream(session, 1);
  stale_stream_canceller(session);
  if (kernel_session_close(session) != KERNEL_STATUS_OK) fail("session close");
  return failures == 0 ? 0 : 1;
}
