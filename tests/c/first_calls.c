/* A process that ends during its first calls of the library.
 * Usage: first_calls MODE MS BASE_URL HTTP_PATH TOKEN [CA_PEM]
 *
 * threads: 8 threads make their first calls (a session opened, then catalog
 *          listings in a loop) while main returns MS milliseconds after
 *          starting them.
 * log:     main installs a debug log callback, then main and one thread make
 *          their first calls; the callback calls exit(0) at the first record
 *          it gets on a thread of the library's own (MS is not used), and
 *          main waits for that exit.
 * The process must end with status 0 either way. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "selvandrix_sql_kernel.h"

static char** args;
static const uint8_t* pem;
static size_t pem_size;
/* Set on every thread of this program: a record on any other thread comes
 * from one of the library's. */
static _Thread_local int ours;
static atomic_flag exiting = ATOMIC_FLAG_INIT;

static void* first_calls(void* unused) {
  (void)unused;
  ours = 1;
  KernelSessionConfig* config = NULL;
  KernelSession* session = NULL;
  if (kernel_session_config_new(&config) != KERNEL_STATUS_OK) return NULL;
  if (kernel_session_config_set_http_path(config, args[3], args[4]) != KERNEL_STATUS_OK ||
      kernel_session_config_set_auth_pat(config, args[5]) != KERNEL_STATUS_OK ||
      (pem && kernel_session_config_set_tls_trusted_certs(config, pem, pem_size) != KERNEL_STATUS_OK)) {
    kernel_session_config_free(config);
    return NULL;
  }
  if (kernel_session_open(config, &session) != KERNEL_STATUS_OK) return NULL;
  for (;;) {
    KernelResultStream* stream = NULL;
    if (kernel_metadata_list_catalogs(session, &stream) != KERNEL_STATUS_OK) return NULL;
    kernel_result_stream_close(stream);
  }
}

/* exit() from two threads at once is the program's own undefined behaviour:
 * one thread only ever calls it. */
static void exit_on_kernel_record(const char* level, const char* target, const char* message, void* user_data) {
  (void)level, (void)target, (void)message, (void)user_data;
  if (!ours && !atomic_flag_test_and_set(&exiting)) exit(0);
}

static void read_pem(const char* path) {
  static uint8_t buffer[1 << 16];
  FILE* file = fopen(path, "rb");
  if (!file) exit(4);
  pem_size = fread(buffer, 1, sizeof buffer, file);
  fclose(file);
  pem = buffer;
}

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  args = argv;
  ours = 1;
  if (argc > 6) read_pem(argv[6]);
  if (strcmp(argv[1], "log") == 0) {
    if (kernel_init_logging_callback("debug", exit_on_kernel_record, NULL) != KERNEL_STATUS_OK) return 3;
    pthread_t other;
    if (pthread_create(&other, NULL, first_calls, NULL) != 0) return 5;
    first_calls(NULL);
    for (;;) pause(); /* the callback's exit ends the process */
  }
  pthread_t threads[8];
  for (int i = 0; i < 8; i++)
    if (pthread_create(&threads[i], NULL, first_calls, NULL) != 0) return 5;
  long ms = atol(argv[2]);
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
  return 0;
}
