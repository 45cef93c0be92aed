"""Telemetry switched on through the C setters, and processes that end with
telemetry pending, against the local SEA service."""
import json
import subprocess
import time

import pytest

from local_sea.testing import local_sea_server, sea  # noqa: F401
from test_session_exports import declare, open_session, new_statement


@pytest.fixture
def lib(kernel):
    return declare(kernel)


def telemetry_operations(sea):
    return [json.loads(log)["entry"]["sql_driver_log"]["sql_operation"]["operation_detail"]["operation_type"]
            for batch in sea.journal("api") if batch.path == "/telemetry-ext" and batch.status == 200
            for log in batch.json()["protoLogs"]]


def test_telemetry_follows_the_c_setters(lib, sea):
    on = open_session(lib, sea, telemetry_config=(True, 1000, 3_600_000, 0, 10, 2000),
                      driver_system_configuration=[None] * 8 + [b"c-app"] + [None] * 3)
    statement = new_statement(lib, on, "SELECT 1 AS a")
    assert lib.kernel_session_test(on, 0) == 0
    assert lib.kernel_statement_close(statement) == 0
    assert lib.kernel_session_close(on) == 0
    assert telemetry_operations(sea)[0] == "CREATE_SESSION"
    assert telemetry_operations(sea)[-1] == "DELETE_SESSION"
    [batch] = [e for e in sea.journal("api") if e.path == "/telemetry-ext"]
    first = json.loads(batch.json()["protoLogs"][0])["entry"]["sql_driver_log"]
    assert first["system_configuration"]["client_app_name"] == "c-app"
    assert first["system_configuration"]["driver_name"] == "Selvandrix SQL Kernel"

    sea.clear_journal()
    off = open_session(lib, sea, telemetry_config=(False, 1, 1, 0, 10, 2000))
    assert lib.kernel_session_test(off, 0) == 0
    assert lib.kernel_session_close(off) == 0
    assert [e for e in sea.journal("api") if e.path == "/telemetry-ext"] == []



def test_close_with_an_export_in_flight_takes_one_close_flush_timeout(lib, sea):
    sea.script_fault(path="/telemetry-ext$", delay=30, times=100)
    # A close flush timeout of 4 s: one of them and the call's own time stay below two.
    session = open_session(lib, sea, telemetry_config=(True, 1, 3_600_000, 0, 10, 4000),
                           telemetry_circuit_breaker_config=(False, 0, 0))
    sea.wait_for(lambda e: e.path == "/telemetry-ext")  # the first export hangs
    started = time.monotonic()
    assert lib.kernel_session_close(session) == 0
    assert time.monotonic() - started < 7.9  # two timeouts would take 8 s


PROGRAM = r"""
#include <stdio.h>
#include <string.h>
#include "selvandrix_sql_kernel.h"

/* argv: base URL, HTTP path, token, "close" or "open" */
int main(int argc, char** argv) {
  KernelSessionConfig* config = NULL;
  KernelSession* session = NULL;
  if (argc != 5) return 2;
  if (kernel_session_config_new(&config) != KERNEL_STATUS_OK) return 3;
  if (kernel_session_config_set_http_path(config, argv[1], argv[2]) != KERNEL_STATUS_OK) return 4;
  if (kernel_session_config_set_auth_pat(config, argv[3]) != KERNEL_STATUS_OK) return 5;
  if (kernel_session_config_set_telemetry_config(config, true, 1, 50, 3, 100, 500) != KERNEL_STATUS_OK) return 6;
  if (kernel_session_open(config, &session) != KERNEL_STATUS_OK) return 7;
  if (kernel_session_test(session, 0) != KERNEL_STATUS_OK) return 8;
  if (strcmp(argv[4], "close") == 0 && kernel_session_close(session) != KERNEL_STATUS_OK) return 9;
  puts("done");
  return 0;
}
"""


@pytest.mark.parametrize("ending", ["open", "close"])
def test_a_c_program_exits_cleanly_with_telemetry_pending(build_c_program, tmp_path, sea, ending):
    sea.script_fault(path="/telemetry-ext$", delay=30, times=100)
    source = tmp_path / "telemetry_exit.c"
    source.write_text(PROGRAM)
    binary = build_c_program(source)
    started = time.monotonic()
    done = subprocess.run([str(binary), sea.base_url, sea.http_path, sea.token, ending], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
    # The endpoint hangs for 30 s; nothing waits for it at exit.
    assert time.monotonic() - started < 20
    assert [e for e in sea.journal("api") if e.path == "/telemetry-ext"]
