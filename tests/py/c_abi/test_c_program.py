"""The public header compiles as plain C and links against the library."""
import subprocess

PROGRAM = r"""
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include "selvandrix_sql_kernel.h"

int main(void) {
  KernelSessionConfig* config = NULL;
  KernelErrorInfo info;
  memset(&info, 0, sizeof info);
  if (kernel_session_config_new(&config) != KERNEL_STATUS_OK) return 2;
  if (kernel_session_config_set_max_connections(config, 0) != KERNEL_STATUS_INVALID_ARGUMENT) return 3;
  if (!kernel_get_last_error(&info) || info.code != 1) return 4;
  printf("%s\n", info.message);
  printf("%zu %zu %zu %zu %zu %zu %zu\n", offsetof(KernelErrorInfo, message), offsetof(KernelErrorInfo, sql_state),
         offsetof(KernelErrorInfo, vendor_code), offsetof(KernelErrorInfo, http_status),
         offsetof(KernelErrorInfo, retryable), offsetof(KernelErrorInfo, query_id), sizeof(KernelErrorInfo));
  kernel_session_config_free(config);
  return 0;
}
"""


def test_c_program(kernel, build_c_program, tmp_path):
    source = tmp_path / "probe.c"
    source.write_text(PROGRAM)
    binary = build_c_program(source)
    done = subprocess.run([str(binary)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["max_connections must be greater than 0", "8 16 24 28 30 32 40"]
