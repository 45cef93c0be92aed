"""tests/c/gone_stderr.c: a C host whose standard error is closed or a pipe
without a reader logs to it and reads its rows."""
import os
import re
import subprocess

from kernel_c import ROOT
from local_sea.testing import local_sea_server, sea  # noqa: F401


def run(build_c_program, sea, mode, later):
    binary = build_c_program(ROOT / "tests" / "c" / "gone_stderr.c")
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"} | {"NO_COLOR": "1"}
    done = subprocess.run([str(binary), mode, sea.base_url, sea.http_path, sea.token, str(later)],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return done.stdout.splitlines()


# Closed 0-2 gave the kernel's first connection number 2, and every record
# went into it (the host was ended by SIGPIPE once the service hung up).
def test_a_host_with_its_standard_descriptors_closed_reads_its_rows(sea, build_c_program, tmp_path):
    assert run(build_c_program, sea, "closed", tmp_path / "unused") == ["3000", "default unblocked"]


# A reader gone from standard error ended the host at its first record
# (SIGPIPE); the records are lost and counted once standard error works again.
def test_a_host_whose_standard_error_lost_its_reader_reads_its_rows(sea, build_c_program, tmp_path):
    later = tmp_path / "stderr"
    assert run(build_c_program, sea, "dead-pipe", later) == ["4000", "default unblocked"]
    lines = later.read_text().splitlines()
    lost = re.fullmatch(r"\S+Z  WARN selvandrix::sql::kernel: (\d+) log records lost: the log could not be written "
                        r"\(Broken pipe\)", lines[0])
    assert lost and int(lost[1]) > 1, lines[:2]
    assert any(" DEBUG " in line for line in lines[1:]), lines
