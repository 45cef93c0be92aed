/* A host whose process settings must stay its own.
 * Usage: host_process signals|exec BASE_URL HTTP_PATH TOKEN
 *
 * signals: installs a SIGPIPE handler, then, 10 times over, 16 threads open a
 * session each, run two queries on it, read them and close everything, each
 * step at once on all threads. A watching thread reads the setting all through
 * the queries. Prints "handler kept" when the handler stayed installed
 * throughout, else "changed during the queries of round N" or "changed after
 * round N".
 * exec: runs a query with its session left open, then starts a child (this
 * program with the single argument "fds") that prints each of its descriptors
 * as "FD TARGET", with "tcp" after the target of a TCP socket. */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_steps.h"

#define THREADS 16
#define ROUNDS 10

static char** target; /* BASE_URL HTTP_PATH TOKEN */
/* The threads and the main thread meet between the steps: sessions open,
 * queries, closes. */
static pthread_barrier_t step;
static atomic_int watching, changed, stopped;

static void on_sigpipe(int signal) { (void)signal; }

/* A session on the target. */
static KernelSession* open_target(void) { return open_session(target[0], target[1], target[2]); }

/* Runs a query on `session` and reads it to its end; 0 when it gave its one row. */
static int query(KernelSession* session) {
  long long rows = 0;
  if (read_query(session, "SELECT 1 AS one", &rows)) return 1;
  return rows == 1 ? 0 : 1;
}

static void* one_session(void* unused) {
  (void)unused;
  KernelSession* session = open_target();
  int failed = session == NULL && fail("open");
  pthread_barrier_wait(&step);
  if (!failed) failed = query(session) || query(session);
  pthread_barrier_wait(&step);
  pthread_barrier_wait(&step);
  if (session != NULL && kernel_session_close(session)) failed = fail("close session");
  return (void*)(long)failed;
}

static int is_mine(void) {
  struct sigaction now;
  return sigaction(SIGPIPE, NULL, &now) == 0 && now.sa_handler == on_sigpipe;
}

static void* watch(void* unused) {
  (void)unused;
  while (!atomic_load(&stopped))
    if (atomic_load(&watching) && !is_mine()) atomic_store(&changed, 1);
  return NULL;
}

static int signals(void) {
  struct sigaction mine;
  memset(&mine, 0, sizeof mine);
  mine.sa_handler = on_sigpipe;
  sigemptyset(&mine.sa_mask);
  pthread_t watcher;
  if (sigaction(SIGPIPE, &mine, NULL) != 0 || pthread_barrier_init(&step, NULL, THREADS + 1) != 0 ||
      pthread_create(&watcher, NULL, watch, NULL) != 0)
    return 2;
  const char* verdict = NULL;
  for (int round = 1; round <= ROUNDS && verdict == NULL; round++) {
    pthread_t threads[THREADS];
    for (int i = 0; i < THREADS; i++)
      if (pthread_create(&threads[i], NULL, one_session, NULL) != 0) return 2;
    pthread_barrier_wait(&step); /* sessions open */
    atomic_store(&watching, 1);
    pthread_barrier_wait(&step); /* queries done */
    atomic_store(&watching, 0);
    pthread_barrier_wait(&step);
    int failed = 0;
    for (int i = 0; i < THREADS; i++) {
      void* result = NULL;
      pthread_join(threads[i], &result);
      failed |= result != NULL;
    }
    if (failed) return 1;
    if (atomic_load(&changed))
      verdict = "changed during the queries of round";
    else if (!is_mine())
      verdict = "changed after round";
    if (verdict) printf("%s %d\n", verdict, round);
  }
  atomic_store(&stopped, 1);
  pthread_join(watcher, NULL);
  if (verdict == NULL) printf("handler kept\n");
  return 0;
}

/* Whether `inode` is a TCP socket's, by the system's tables of them. */
static int tcp_inode(const char* inode) {
  const char* tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  for (int t = 0; t < 2; t++) {
    FILE* table = fopen(tables[t], "r");
    if (table == NULL) continue;
    char line[512];
    int found = 0;
    while (!found && fgets(line, sizeof line, table)) {
      /* The inode is the tenth field. */
      char* field = strtok(line, " \t\n");
      for (int i = 1; field != NULL && i < 10; i++) field = strtok(NULL, " \t\n");
      found = field != NULL && strcmp(field, inode) == 0;
    }
    fclose(table);
    if (found) return 1;
  }
  return 0;
}

static int list_descriptors(void) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) return 2;
  struct dirent* entry;
  while ((entry = readdir(fds)) != NULL) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(fds)) continue;
    char link[256] = {0}, inode[32] = {0};
    if (readlinkat(dirfd(fds), entry->d_name, link, sizeof link - 1) < 0) continue;
    int tcp = sscanf(link, "socket:[%31[0-9]]", inode) == 1 && tcp_inode(inode);
    printf("%s %s%s\n", entry->d_name, link, tcp ? " tcp" : "");
  }
  closedir(fds);
  return 0;
}

static int exec_child(void) {
  KernelSession* session = open_target();
  if (session == NULL) return fail("open");
  if (query(session)) return 1;
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execl("/proc/self/exe", "host_process", "fds", (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  return kernel_session_close(session) ? fail("close session") : 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "fds") == 0) return list_descriptors();
  if (argc != 5) return 2;
  target = argv + 2;
  if (strcmp(argv[1], "signals") == 0) return signals();
  if (strcmp(argv[1], "exec") == 0) return exec_child();
  return 2;
}
