/* Reads results on several threads under a limit on the address space, then
 * lifts the limit and reads once more.
 * Usage: memory_limit LIMIT_MB THREADS ROUNDS ROWS BASE_URL HTTP_PATH TOKEN [inline|metadata]
 *
 * LIMIT_MB "+N" sets the limit N MiB above the address space the process
 * holds before its first session. "inline" asks for inline results only
 * (chains of LZ4 chunks) instead of external links. "metadata" makes the
 * catalog calls of METADATA_CALLS instead of reading a ROWS-row result.
 *
 * The process keeps to two processors, so that the kernel's threads (and the
 * address space they take) are the same on any machine. Each of THREADS
 * threads, ROUNDS times: opens a session, reads every batch of a ROWS-row
 * result, closes. Every call that fails prints "fail STATUS MESSAGE" on
 * standard output. Then the limit is lifted and a last session reads a small
 * result: "after STATUS ROWS". Exits 0 unless the program itself fails.
 *
 * The lift restores the limit the process started with, which need not be
 * unlimited; right after it the program calls memory_limit_lifted() where a
 * preloaded library defines one (a shim that only pretends to limit memory
 * ends its refusals there). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "selvandrix_sql_kernel.h"

static char** args;
static int rounds;
static int inline_only;
static int metadata_only;
static char big_sql[128];
static pthread_mutex_t out = PTHREAD_MUTEX_INITIALIZER;

static int report(int status) {
  KernelErrorInfo info;
  pthread_mutex_lock(&out);
  if (status != KERNEL_STATUS_OK)
    printf("fail %d %s\n", status, kernel_get_last_error(&info) && info.message ? info.message : "(no message)");
  fflush(stdout);
  pthread_mutex_unlock(&out);
  return status;
}

static KernelSession* open_session(int* status) {
  KernelSessionConfig* config = NULL;
  KernelSession* session = NULL;
  if ((*status = report(kernel_session_config_new(&config))) != KERNEL_STATUS_OK) return NULL;
  if ((*status = report(kernel_session_config_set_http_path(config, args[5], args[6]))) != KERNEL_STATUS_OK ||
      (*status = report(kernel_session_config_set_auth_pat(config, args[7]))) != KERNEL_STATUS_OK ||
      (inline_only && (*status = report(kernel_session_config_set_client_conf(config, "morvelkast_enabled",
                                                                               "false"))) != KERNEL_STATUS_OK)) {
    kernel_session_config_free(config);
    return NULL;
  }
  *status = report(kernel_session_open(config, &session)); /* config consumed */
  return *status == KERNEL_STATUS_OK ? session : NULL;
}

/* Reads every batch of `stream` (NULL after a failed call); gives the status
 * of the first failure. */
static int read_stream(KernelResultStream* stream, int status, long long* rows) {
  while (status == KERNEL_STATUS_OK) {
    struct ArrowArray array;
    struct ArrowSchema schema;
    status = report(kernel_result_stream_next_batch(stream, &array, &schema));
    if (status != KERNEL_STATUS_OK || array.release == NULL) break;
    *rows += array.length;
    array.release(&array);
    schema.release(&schema);
  }
  if (stream) kernel_result_stream_close(stream);
  return status;
}

/* Reads every row of `sql`; gives the status of the first failure. */
static int read_all(KernelSession* session, const char* sql, long long* rows) {
  KernelStatement* stmt = NULL;
  KernelExecutedStatement* executed = NULL;
  KernelResultStream* stream = NULL;
  int status = report(kernel_session_new_statement(session, &stmt));
  if (status == KERNEL_STATUS_OK) status = report(kernel_statement_set_sql(stmt, sql));
  if (status == KERNEL_STATUS_OK) status = report(kernel_statement_execute(stmt, &executed));
  if (status == KERNEL_STATUS_OK) status = report(kernel_executed_statement_get_result_stream(executed, &stream));
  status = read_stream(stream, status, rows);
  if (executed) kernel_executed_statement_close(executed);
  if (stmt) kernel_statement_close(stmt);
  return status;
}

/* Catalog calls whose answers are reshaped: tables sorted (of one catalog,
 * and merged from every catalog), procedure columns widened. */
#define METADATA_CALLS 3
static int metadata_call(KernelSession* session, int call, KernelResultStream** stream) {
  switch (call) {
    case 0: return kernel_metadata_list_tables(session, "market", NULL, NULL, NULL, stream);
    case 1: return kernel_metadata_list_tables(session, "%", NULL, NULL, NULL, stream);
    default: return kernel_metadata_procedure_columns(session, "market", NULL, NULL, NULL, stream);
  }
}

static void* reader(void* unused) {
  (void)unused;
  for (int round = 0; round < rounds; round++) {
    int status;
    KernelSession* session = open_session(&status);
    if (!session) continue;
    long long rows = 0;
    if (!metadata_only) read_all(session, big_sql, &rows);
    for (int call = 0; metadata_only && call < METADATA_CALLS; call++) {
      KernelResultStream* stream = NULL;
      read_stream(stream, report(metadata_call(session, call, &stream)), &rows);
    }
    kernel_session_close(session);
  }
  return NULL;
}

/* The address space the process holds, in MiB; -1 when unknown. */
static long held_mb(void) {
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  while (status && fgets(line, sizeof line, status))
    if (sscanf(line, "VmSize: %ld kB", &kb) == 1) break;
  if (status) fclose(status);
  return kb < 0 ? -1 : kb >> 10;
}

int main(int argc, char** argv) {
  if (argc != 8 && !(argc == 9 && (strcmp(argv[8], "inline") == 0 || strcmp(argv[8], "metadata") == 0))) return 2;
  args = argv;
  inline_only = argc == 9 && strcmp(argv[8], "inline") == 0;
  metadata_only = argc == 9 && strcmp(argv[8], "metadata") == 0;
  long limit_mb = atol(argv[1] + (argv[1][0] == '+'));
  if (argv[1][0] == '+') {
    long held = held_mb();
    if (held < 0) return 3;
    limit_mb += held;
  }
  int threads = atoi(argv[2]);
  rounds = atoi(argv[3]);
  snprintf(big_sql, sizeof big_sql, "SELECT range AS i, range * 2 AS j FROM range(%lld)", atoll(argv[4]));

  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; cpu++)
      if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), kept++;
    sched_setaffinity(0, sizeof two, &two);
  }

  /* Looked up before the limit, while nothing is refused. */
  void (*lifted)(void) = NULL;
  void* lifted_symbol = dlsym(RTLD_DEFAULT, "memory_limit_lifted");
  memcpy(&lifted, &lifted_symbol, sizeof lifted);

  struct rlimit found, limited;
  if (getrlimit(RLIMIT_AS, &found) != 0) return 3;
  limited = found;
  limited.rlim_cur = (rlim_t)limit_mb << 20; /* the soft limit only: lifted again below */
  if (setrlimit(RLIMIT_AS, &limited) != 0) return 3;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t workers[16];
  if (threads > 16) return 2;
  int started = 0;
  while (started < threads && pthread_create(&workers[started], &attr, reader, NULL) == 0) started++;
  for (int i = 0; i < started; i++) pthread_join(workers[i], NULL);
  if (setrlimit(RLIMIT_AS, &found) != 0) return 3;
  if (lifted) lifted();

  int status;
  long long rows = 0;
  KernelSession* session = open_session(&status);
  if (session) {
    status = read_all(session, "SELECT range AS i FROM range(100000)", &rows);
    kernel_session_close(session);
  }
  printf("after %d %lld\n", status, rows);
  return 0;
}
