/* The library opened with dlopen, used or not, and closed with dlclose.
 * Usage: dlclose LIBRARY_PATH none|call
 * Prints "still loaded" or "unloaded" after the close, then returns from
 * main: the process must end with status 0. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  if (strcmp(argv[2], "call") == 0) {
    int (*config_new)(void**) = NULL;
    void (*config_free)(void*) = NULL;
    *(void**)&config_new = dlsym(library, "kernel_session_config_new");
    *(void**)&config_free = dlsym(library, "kernel_session_config_free");
    void* config = NULL;
    if (!config_new || !config_free || config_new(&config) != 0) return 4;
    config_free(config);
  }
  if (dlclose(library) != 0) return 5;
  puts(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) ? "still loaded" : "unloaded");
  fflush(stdout);
  return 0;
}
