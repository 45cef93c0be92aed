/*
 * selvandrix_sql_kernel.h: the C interface of the SQL kernel.
 *
 * Conventions shared by every function below:
 *  - Almost every function returns a KernelStatus: 0 on success, otherwise the
 *    kind of the failure (KERNEL_STATUS_*). A failed call also records the error
 *    as the calling thread's last error; kernel_get_last_error reads it. Every
 *    call except kernel_get_last_error and kernel_session_config_free starts by
 *    clearing that record, so a successful call leaves no last error behind.
 *  - Handles are opaque values typed as pointers; they point at nothing the
 *    caller may read. Each is owned by the caller from the call that creates
 *    it until the call that releases or consumes it.
 *  - Strings passed in are NUL-terminated UTF-8 and are copied: the caller may
 *    free them as soon as the call returns. Strings handed out stay owned by
 *    the kernel; each function says how long they live.
 *  - Out-pointers are written only when the call succeeds, except that
 *    kernel_statement_execute_with_timeout_ms sets *out to NULL on failure.
 *  - Calls that talk to the service block the calling thread. They must not be
 *    made from a thread of an asynchronous run time (for example from inside a
 *    log callback running on a kernel worker); such calls fail with
 *    KERNEL_STATUS_INTERNAL without starting any work.
 *  - No C++ exception or other fault ever unwinds into the caller; internal
 *    faults are reported as KERNEL_STATUS_INTERNAL, and memory or a thread
 *    that the system refuses as KERNEL_STATUS_RESOURCE_EXHAUSTED.
 *  - Threads. Handles are not locked. The calls on one session may run on
 *    several threads at once (new statements, metadata calls, transactions),
 *    except kernel_session_close, which releases it. Any other handle is used
 *    by one thread at a time. A handle must never be closed or freed while
 *    another thread is in a call on it, or on a handle derived from it (a
 *    session's statements and results, a statement's results): that is
 *    undefined behaviour, and may crash the process. The exception made for
 *    this: the two cancellers (kernel_statement_canceller_cancel,
 *    kernel_result_stream_canceller_cancel) are meant to be called from
 *    another thread while a call on their statement or stream is in progress.
 */
#ifndef SELVANDRIX_SQL_KERNEL_H
#define SELVANDRIX_SQL_KERNEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* KERNEL_VERSION_MAJOR, _MINOR and _PATCH: the version of this interface,
 * the same as the library's. */
#include "selvandrix_sql_kernel_version.h"

#if defined(__GNUC__) || defined(__clang__)
#define KERNEL_API __attribute__((visibility("default")))
#else
#define KERNEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Arrow C data interface (the standard definitions) ------------------ */

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

/* ---- Status and last error ---------------------------------------------- */

/* Every handle is checked at entry: one of another kind, or one already freed
 * or closed, is refused with KERNEL_STATUS_INVALID_ARGUMENT and a message that
 * starts with the function's name; it is never used. A handle value is never
 * handed out twice in a process, so a freed or closed handle stays refused
 * after new handles are made and never reaches one of them. */
typedef int32_t KernelStatus;

enum {
  KERNEL_STATUS_OK = 0,
  KERNEL_STATUS_INVALID_ARGUMENT = 1,
  KERNEL_STATUS_UNAUTHENTICATED = 2,
  KERNEL_STATUS_PERMISSION_DENIED = 3,
  KERNEL_STATUS_NOT_FOUND = 4,
  KERNEL_STATUS_RESOURCE_EXHAUSTED = 5,
  KERNEL_STATUS_UNAVAILABLE = 6,
  KERNEL_STATUS_TIMEOUT = 7,
  KERNEL_STATUS_CANCELLED = 8,
  KERNEL_STATUS_DATA_LOSS = 9,
  KERNEL_STATUS_INTERNAL = 10,
  KERNEL_STATUS_INVALID_STATEMENT_HANDLE = 11,
  KERNEL_STATUS_NETWORK_ERROR = 12,
  KERNEL_STATUS_SQL_ERROR = 13
};

/* The calling thread's last error, filled by kernel_get_last_error. The
 * strings belong to the kernel: they stay valid until the same thread makes
 * another call (other than kernel_get_last_error or kernel_session_config_free)
 * or ends. Copy them to keep them. */
typedef struct KernelErrorInfo {
  int32_t code;          /* status of the failed call, never 0 */
  const char* message;   /* never NULL when filled */
  const char* sql_state; /* five characters, or NULL */
  int32_t vendor_code;   /* 0 when the error has none */
  uint16_t http_status;  /* 0 when the error has none */
  /* Whether the same call may succeed when made again later; the kernel has
   * made its own retries. It does not say whether a statement ran: an execute
   * whose post was sent but whose answer was lost (the connection closed
   * before the answer, an answer cut short, the request timeout) fails with
   * KERNEL_STATUS_NETWORK_ERROR and retryable true, and the statement may
   * have run. The kernel never sends such a post again; executing again a
   * statement that changes data may apply it twice. */
  bool retryable;
  const char* query_id;  /* statement id, or NULL */
} KernelErrorInfo;

/* Fills *out from the calling thread's last error and returns true. Returns
 * false, leaving *out untouched, when the thread has no last error or out is
 * NULL. Changes nothing: two calls give the same answer. */
KERNEL_API bool kernel_get_last_error(KernelErrorInfo* out);

/* ---- Logging ------------------------------------------------------------- */

/* Receives one log event: level in lower case ("error", "warn", "info",
 * "debug", "trace"), target, the message followed by its fields as
 * name=value pairs, and the user_data given at installation. The strings are
 * freed when the callback returns. Called from any thread, concurrently. */
typedef void (*KernelLogCallback)(const char* level, const char* target, const char* message,
                                  void* user_data);

/* Sends the kernel's log events to log_file (appended; created with mode
 * 0600; a directory gets "selvandrix-sql-kernel.log" inside it) or, when
 * log_file is NULL, to standard error. level: NULL for the default filter, a
 * level name such as "info", or "off" to install nothing. The first
 * installation of the process wins; later calls report against it. A log file
 * that cannot be opened falls back to standard error and gives
 * KERNEL_STATUS_INTERNAL. */
KERNEL_API KernelStatus kernel_init_logging(const char* level, const char* log_file);

/* Sends the kernel's log events to callback (must not be NULL), passing
 * user_data through untouched; level as for kernel_init_logging. The callback
 * and user_data must stay valid for the life of the process. */
KERNEL_API KernelStatus kernel_init_logging_callback(const char* level, KernelLogCallback callback,
                                                     void* user_data);

/* ---- Session configuration ----------------------------------------------- */

/* The settings of a session to open. Created by kernel_session_config_new;
 * released by kernel_session_config_free. Not thread-safe: use one handle
 * from one thread at a time. Setters copy what they keep; a failed setter
 * leaves the handle as it was. Durations are in milliseconds, up to UINT64_MAX:
 * one beyond the kernel's clock (9223372036855 ms and more, some 292 years)
 * never runs out, so a timer with it never fires and a wait for it ends only
 * with its work or a cancel. A retry wait longer than the retry budget ends
 * the call after its first attempt. */
typedef struct KernelSessionConfig KernelSessionConfig;

/* Writes a new handle with default settings to *out. */
KERNEL_API KernelStatus kernel_session_config_new(KernelSessionConfig** out);

/* Releases the handle and everything it holds. NULL does nothing. Leaves the
 * thread's last error as it is. */
KERNEL_API void kernel_session_config_free(KernelSessionConfig* config);

/* Connection target: host and warehouse id, or host and HTTP path. Each
 * replaces a target set earlier by either call. */
KERNEL_API KernelStatus kernel_session_config_set_warehouse(KernelSessionConfig* config, const char* host,
                                                            const char* warehouse_id);
KERNEL_API KernelStatus kernel_session_config_set_http_path(KernelSessionConfig* config, const char* host,
                                                            const char* http_path);

/* Authentication. The last successful call of these five decides the choice.
 * Secrets are copied into the handle and never logged. Optional arguments may
 * be NULL. */
KERNEL_API KernelStatus kernel_session_config_set_auth_pat(KernelSessionConfig* config, const char* token);
KERNEL_API KernelStatus kernel_session_config_set_auth_m2m(KernelSessionConfig* config, const char* client_id,
                                                           const char* client_secret);
KERNEL_API KernelStatus kernel_session_config_set_auth_m2m_jwt(KernelSessionConfig* config,
                                                               const char* client_id,
                                                               const char* jwt_key_file,
                                                               const char* jwt_kid,
                                                               const char* jwt_passphrase,
                                                               const char* jwt_algorithm,
                                                               const char* scopes,
                                                               const char* token_url);
/* redirect_port 0: the default ports. */
KERNEL_API KernelStatus kernel_session_config_set_auth_u2m(KernelSessionConfig* config, const char* client_id,
                                                           uint16_t redirect_port, const char* scopes);
KERNEL_API KernelStatus kernel_session_config_set_auth_azure_sp(KernelSessionConfig* config,
                                                                const char* azure_client_id,
                                                                const char* azure_client_secret,
                                                                const char* azure_tenant_id,
                                                                const char* azure_workspace_resource_id);

/* OAuth details kept apart from the authentication choice. scopes is a
 * comma-separated list. */
KERNEL_API KernelStatus kernel_session_config_set_identity_federation_client_id(KernelSessionConfig* config,
                                                                                const char* client_id);
KERNEL_API KernelStatus kernel_session_config_set_oauth_scopes(KernelSessionConfig* config, const char* scopes);
KERNEL_API KernelStatus kernel_session_config_set_oauth_token_endpoint(KernelSessionConfig* config,
                                                                       const char* token_endpoint);
/* Token cache of the browser login; passphrase may be NULL. */
KERNEL_API KernelStatus kernel_session_config_set_u2m_token_cache_config(KernelSessionConfig* config, bool enabled,
                                                                         const char* passphrase);

/* Proxy: url required; username, password and bypass_hosts (one
 * comma-separated text) may be NULL. */
KERNEL_API KernelStatus kernel_session_config_set_proxy(KernelSessionConfig* config, const char* url,
                                                        const char* username, const char* password,
                                                        const char* bypass_hosts);

/* TLS. Buffers are PEM bytes, copied. */
KERNEL_API KernelStatus kernel_session_config_set_tls_trusted_certs(KernelSessionConfig* config,
                                                                    const uint8_t* pem, size_t len);
KERNEL_API KernelStatus kernel_session_config_set_tls_client_certificate(KernelSessionConfig* config,
                                                                         const uint8_t* cert_pem, size_t cert_len,
                                                                         const uint8_t* key_pem, size_t key_len);
KERNEL_API KernelStatus kernel_session_config_set_tls_allow_self_signed(KernelSessionConfig* config, bool allow);
KERNEL_API KernelStatus kernel_session_config_set_tls_skip_hostname_verification(KernelSessionConfig* config,
                                                                                 bool skip);

/* HTTP. timeout_ms 0: the default request timeout. */
KERNEL_API KernelStatus kernel_session_config_set_request_timeout(KernelSessionConfig* config, uint64_t timeout_ms);
KERNEL_API KernelStatus kernel_session_config_set_max_connections(KernelSessionConfig* config,
                                                                  size_t max_connections);
/* max_retries counts the retries after the first attempt. A max_wait_ms
 * below min_wait_ms is raised to it (with a warning); overall_timeout_ms 0:
 * the default overall budget. */
KERNEL_API KernelStatus kernel_session_config_set_retry_config(KernelSessionConfig* config, uint64_t min_wait_ms,
                                                               uint64_t max_wait_ms, uint32_t max_retries,
                                                               uint64_t overall_timeout_ms);
/* Appends a header sent with every request; earlier ones stay. */
KERNEL_API KernelStatus kernel_session_config_set_custom_header(KernelSessionConfig* config, const char* name,
                                                                const char* value);

/* A server session setting; a later value for the same key replaces it. */
KERNEL_API KernelStatus kernel_session_config_set_session_conf(KernelSessionConfig* config, const char* key,
                                                               const char* value);
/* A client-side result setting, checked and applied at once. */
KERNEL_API KernelStatus kernel_session_config_set_client_conf(KernelSessionConfig* config, const char* key,
                                                              const char* value);
KERNEL_API KernelStatus kernel_session_config_set_ignore_transactions(KernelSessionConfig* config, bool ignore);

/* Description of the client for telemetry; every member may be NULL
 * (absent). Replaces an earlier description as a whole. */
KERNEL_API KernelStatus kernel_session_config_set_driver_system_configuration(
    KernelSessionConfig* config, const char* driver_name, const char* driver_version, const char* runtime_name,
    const char* runtime_version, const char* runtime_vendor, const char* os_name, const char* os_version,
    const char* os_arch, const char* client_app_name, const char* locale_name, const char* char_set_encoding,
    const char* process_name);

/* Telemetry settings. batch_size, flush_interval_ms and close_flush_timeout_ms
 * must be above 0; the circuit breaker's threshold and timeout_ms only when it
 * is enabled. */
KERNEL_API KernelStatus kernel_session_config_set_telemetry_config(KernelSessionConfig* config, bool enabled,
                                                                   size_t batch_size, uint64_t flush_interval_ms,
                                                                   uint32_t max_retries, uint64_t retry_delay_ms,
                                                                   uint64_t close_flush_timeout_ms);
KERNEL_API KernelStatus kernel_session_config_set_telemetry_circuit_breaker_config(KernelSessionConfig* config,
                                                                                   bool enabled, uint32_t threshold,
                                                                                   uint64_t timeout_ms);

/* ---- Sessions ------------------------------------------------------------- */

/* An open session. Created by kernel_session_open; released by
 * kernel_session_close. Statements made from it keep the session state alive
 * after its handle is closed. */
typedef struct KernelSession KernelSession;

/* Opens a session from config, which is consumed in every case (also on
 * failure and when out is NULL): do not free it afterwards. Blocks. */
KERNEL_API KernelStatus kernel_session_open(KernelSessionConfig* config, KernelSession** out);

/* Frees the handle whatever the outcome, then closes the session on the
 * service. Blocks. A session never closed is not deleted on the service: the
 * kernel's exit at the process's end sends no delete, and the service ends
 * the session once it has been idle for the service's own time limit. */
KERNEL_API KernelStatus kernel_session_close(KernelSession* session);

/* Transactions. Without effect (and without traffic) while the session
 * ignores transactions, the default. Block. */
KERNEL_API KernelStatus kernel_session_commit(KernelSession* session);
KERNEL_API KernelStatus kernel_session_rollback(KernelSession* session);
KERNEL_API KernelStatus kernel_session_set_autocommit(KernelSession* session, bool autocommit);
/* True at open. While the session ignores transactions (the default)
 * kernel_session_set_autocommit succeeds without effect and this stays true;
 * otherwise it is the value of the last successful
 * kernel_session_set_autocommit. A SET AUTOCOMMIT run as a statement's SQL
 * is not seen here. */
KERNEL_API KernelStatus kernel_session_get_autocommit(KernelSession* session, bool* out);
/* True until the session is closed. */
KERNEL_API KernelStatus kernel_session_is_open(KernelSession* session, bool* out);

/* Runs "SELECT 1". timeout_secs 0: no limit; any other value up to UINT64_MAX
 * is waited for in full (9223372036 s and more never run out). Blocks. */
KERNEL_API KernelStatus kernel_session_test(KernelSession* session, uint64_t timeout_secs);

/* Writes a new statement on the session to *out; released by
 * kernel_statement_close. */
typedef struct KernelStatement KernelStatement;
KERNEL_API KernelStatus kernel_session_new_statement(KernelSession* session, KernelStatement** out);

/* ---- Statements ----------------------------------------------------------- */

/* The result of one execution: released by kernel_executed_statement_close,
 * also after it was invalidated by a later execute or close of its statement. */
typedef struct KernelExecutedStatement KernelExecutedStatement;

/* Replaces the SQL text and clears every bound parameter. */
KERNEL_API KernelStatus kernel_statement_set_sql(KernelStatement* stmt, const char* sql);
/* "k1:v1,k2" query tags; the empty text removes them. */
KERNEL_API KernelStatus kernel_statement_set_query_tags(KernelStatement* stmt, const char* query_tags);

/* Positional parameters: ordinals are 1-based, at most 65536; a gap below a
 * bound ordinal is bound as NULL. The SQL type each sends: bind_null STRING
 * (a NULL), bind_bool BOOLEAN, bind_int64 BIGINT, bind_double DOUBLE (the
 * shortest digits that read back as the value, never an exponent),
 * bind_string STRING (docs/types.md). */
KERNEL_API KernelStatus kernel_statement_bind_null(KernelStatement* stmt, uint64_t ordinal);
KERNEL_API KernelStatus kernel_statement_bind_bool(KernelStatement* stmt, uint64_t ordinal, bool value);
KERNEL_API KernelStatus kernel_statement_bind_int64(KernelStatement* stmt, uint64_t ordinal, int64_t value);
KERNEL_API KernelStatus kernel_statement_bind_double(KernelStatement* stmt, uint64_t ordinal, double value);
KERNEL_API KernelStatus kernel_statement_bind_string(KernelStatement* stmt, uint64_t ordinal, const char* value);
/* A parameter sent as given: name NULL or empty for none, value NULL for SQL
 * NULL. Cannot be mixed with positional parameters. sql_type must not be
 * empty and is not checked here: the service refuses a type it does not
 * know, or a value that does not read as that type, when the statement is
 * executed. */
KERNEL_API KernelStatus kernel_statement_bind_parameter(KernelStatement* stmt, const char* name,
                                                        const char* sql_type, const char* value);

/* Executes and waits for the result; writes a new handle to *out. The
 * previous executed handle of this statement is invalidated. Blocks. A
 * statement closed on the service before its result was read fails with
 * KERNEL_STATUS_INVALID_STATEMENT_HANDLE: whether it ran is unknown. A cancel
 * from a canceller ends it as kernel_statement_canceller_cancel says. */
KERNEL_API KernelStatus kernel_statement_execute(KernelStatement* stmt, KernelExecutedStatement** out);
/* As kernel_statement_execute with a client timeout counted from the call
 * (0: no limit at all; at most 9223372036854). *out is NULL after a failure. */
KERNEL_API KernelStatus kernel_statement_execute_with_timeout_ms(KernelStatement* stmt, uint64_t timeout_ms,
                                                                 KernelExecutedStatement** out);
/* Not offered: always fails with KERNEL_STATUS_INVALID_ARGUMENT. */
KERNEL_API KernelStatus kernel_statement_submit(void);
/* Releases the statement and invalidates its last executed handle (which
 * must still be closed). Sends nothing. */
KERNEL_API KernelStatus kernel_statement_close(KernelStatement* stmt);

/* Cancels the running execution of a statement from another thread. Lives
 * independently of its statement; released by kernel_statement_canceller_free. */
typedef struct KernelStatementCanceller KernelStatementCanceller;
KERNEL_API KernelStatus kernel_statement_canceller_new(KernelStatement* stmt, KernelStatementCanceller** out);
/* *cancelled (may be NULL): whether a cancel request was sent now. While the
 * service has not yet named the statement it is false: the cancel is kept,
 * and sent when the service's answer names the statement if that answer
 * reports it still running. The execution ends within about 5 s of this call:
 * with the outcome the service reports by then for a statement that had
 * already finished (its result, every row of it, or its failure; a data
 * change it made stays made), else with KERNEL_STATUS_CANCELLED. Blocks. */
KERNEL_API KernelStatus kernel_statement_canceller_cancel(KernelStatementCanceller* canceller, bool* cancelled);
KERNEL_API KernelStatus kernel_statement_canceller_free(KernelStatementCanceller* canceller);

/* ---- Executed statements and result streams ------------------------------- */

/* A result stream: taken once from an executed statement (readable while
 * that handle is open and valid) or handed out by a metadata call. Released
 * by kernel_result_stream_close. */
typedef struct KernelResultStream KernelResultStream;

KERNEL_API KernelStatus kernel_executed_statement_get_result_stream(KernelExecutedStatement* exec,
                                                                    KernelResultStream** out);
/* The count of modified rows, or -1 (with no last error when there is none). */
KERNEL_API int64_t kernel_executed_statement_num_modified_rows(KernelExecutedStatement* exec);
/* The statement id, owned by the handle until it is closed; NULL on failure. */
KERNEL_API const char* kernel_executed_statement_query_id(KernelExecutedStatement* exec);
KERNEL_API KernelStatus kernel_executed_statement_close(KernelExecutedStatement* exec);

/* Writes the result schema (a struct of the columns); the caller releases it
 * (out->release(out)), and may keep it after the stream is closed.
 * Works also after the end and after cancellation, but fails with
 * KERNEL_STATUS_INVALID_STATEMENT_HANDLE once its executed statement was
 * invalidated by a later execute or a close of its statement. */
KERNEL_API KernelStatus kernel_result_stream_get_schema(KernelResultStream* stream, struct ArrowSchema* out);
/* Writes the next batch as a struct array and its schema, both owned by the
 * caller; at the end both are zeroed (release NULL). Blocks. Each holds its
 * own memory: both stay valid after the stream, its executed statement, its
 * statement and its session are closed, until the caller calls each one's
 * release once (the Arrow C data interface's rule; a consumer such as
 * pyarrow that imports them takes that over). Column types:
 * docs/types.md. */
KERNEL_API KernelStatus kernel_result_stream_next_batch(KernelResultStream* stream, struct ArrowArray* out_array,
                                                        struct ArrowSchema* out_schema);
KERNEL_API KernelStatus kernel_result_stream_close(KernelResultStream* stream);

/* Cuts a waiting kernel_result_stream_next_batch short from another thread;
 * later reads of the stream fail with KERNEL_STATUS_CANCELLED. Sends nothing.
 * Lives independently of its stream; released by
 * kernel_result_stream_canceller_free (which does not cancel). */
typedef struct KernelResultStreamCanceller KernelResultStreamCanceller;
KERNEL_API KernelStatus kernel_result_stream_canceller_new(KernelResultStream* stream,
                                                           KernelResultStreamCanceller** out);
KERNEL_API KernelStatus kernel_result_stream_canceller_cancel(KernelResultStreamCanceller* canceller);
KERNEL_API KernelStatus kernel_result_stream_canceller_free(KernelResultStreamCanceller* canceller);

/* ---- Catalog metadata ----------------------------------------------------- */

/* ODBC/JDBC-style catalog calls on an open session. Each blocks until the
 * answer is ready and stores a new result stream in out, owned by the caller
 * and released by kernel_result_stream_close; every stream of one call has
 * one fixed schema. Text arguments may be NULL; NULL and blank texts (empty
 * or only white space) filter nothing. Exact names (catalog, schema, table)
 * must not hold a backtick; names and patterns are at most 255 bytes.
 * Patterns are LIKE patterns: '%' any run, '_' one character, backslash
 * escapes the next character (a backslash at the end stands for itself).
 * Arguments are read only during the call. */
KERNEL_API KernelStatus kernel_metadata_list_catalogs(KernelSession* session, KernelResultStream** out);
KERNEL_API KernelStatus kernel_metadata_list_schemas(KernelSession* session, const char* catalog,
                                                     const char* schema_pattern, KernelResultStream** out);
/* Here the catalog is a pattern too: one with wildcards lists the tables of
 * every matching catalog. table_types is a comma-separated list of the types
 * to keep ("TABLE,VIEW"). */
KERNEL_API KernelStatus kernel_metadata_list_tables(KernelSession* session, const char* catalog,
                                                    const char* schema_pattern, const char* table_pattern,
                                                    const char* table_types, KernelResultStream** out);
KERNEL_API KernelStatus kernel_metadata_list_columns(KernelSession* session, const char* catalog,
                                                     const char* schema_pattern, const char* table_pattern,
                                                     const char* column_pattern, KernelResultStream** out);
/* catalog and schema are required (an error names the missing one); table must not be NULL. */
KERNEL_API KernelStatus kernel_metadata_primary_keys(KernelSession* session, const char* catalog, const char* schema,
                                                     const char* table, KernelResultStream** out);
/* The foreign keys of the foreign table, whatever they reference; without a
 * foreign table the result is empty and nothing is sent. */
KERNEL_API KernelStatus kernel_metadata_foreign_keys(KernelSession* session, const char* parent_catalog,
                                                     const char* parent_schema, const char* parent_table,
                                                     const char* foreign_catalog, const char* foreign_schema,
                                                     const char* foreign_table, KernelResultStream** out);
KERNEL_API KernelStatus kernel_metadata_functions(KernelSession* session, const char* catalog,
                                                  const char* schema_pattern, const char* function_pattern,
                                                  KernelResultStream** out);
KERNEL_API KernelStatus kernel_metadata_procedures(KernelSession* session, const char* catalog,
                                                   const char* schema_pattern, const char* procedure_pattern,
                                                   KernelResultStream** out);
KERNEL_API KernelStatus kernel_metadata_procedure_columns(KernelSession* session, const char* catalog,
                                                          const char* schema_pattern, const char* procedure_pattern,
                                                          const char* column_pattern, KernelResultStream** out);
/* A fixed list; sends nothing. */
KERNEL_API KernelStatus kernel_metadata_list_table_types(KernelSession* session, KernelResultStream** out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SELVANDRIX_SQL_KERNEL_H */
