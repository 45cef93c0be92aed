"""The public header compiles as plain C and links against the library."""
import shutil
import subprocess

import pytest

from kernel_c import LIBRARY, ROOT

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


def test_c_program(kernel, tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    source = tmp_path / "probe.c"
    source.write_text(PROGRAM)
    binary = tmp_path / "probe"
    subprocess.run(
        [cc, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", f"-I{ROOT / 'include'}", str(source),
         str(LIBRARY), f"-Wl,-rpath,{LIBRARY.parent}", "-o", str(binary)],
        check=True, capture_output=True, text=True,
    )
    done = subprocess.run([str(binary)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["max_connections must be greater than 0", "8 16 24 28 30 32 40"]
