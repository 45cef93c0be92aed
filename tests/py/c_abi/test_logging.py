"""The logging exports. The logging slot is set once per process, so each case runs in a child process."""
import re
import subprocess

import pytest

from kernel_c import ROOT
from local_sea.testing import local_sea_server, sea  # noqa: F401

KERNEL = "selvandrix::sql::kernel"
RAISED = (
    "retry max_wait_ms is below min_wait_ms; raising max_wait_ms to min_wait_ms "
    "(a backoff bound is a tuning hint, not a hard failure)"
)

# Child-side helpers: a collecting callback and a call that logs one WARN.
HELPERS = """
events = []
@LOG_CALLBACK
def collect(level, target, message, user_data):
    events.append([level.decode(), target.decode(), message.decode(), user_data])
@LOG_CALLBACK
def other(level, target, message, user_data):
    pass
def warn_once():
    handle = new_config(lib)
    status = lib.kernel_session_config_set_retry_config(handle, 2000, 1000, 3, 0)
    lib.kernel_session_config_free(handle)
    return status
def outcome(status):
    e = last_error(lib)
    assert e is None or e["code"] == status
    return [status, e and e["message"].decode()]
"""


def test_callback_gets_lower_case_level_target_and_fields(child):
    (reported,), _ = child(HELPERS, """
        report([outcome(lib.kernel_init_logging_callback(b"warn", collect, 1234)), outcome(warn_once()), events])
    """)
    assert reported == [
        [0, None], [0, None],
        [["warn", KERNEL, RAISED + " min_wait_ms=2000 max_wait_ms=1000", 1234]],
    ]


def test_callback_gets_text_fields_quoted(child, sea):
    # An invalid client-side knob in the session configuration is warned about
    # with the key, the value and the error text as text fields.
    value = 'say "lots"\\\n'
    (reported,), _ = child(HELPERS, f"""
        lib.kernel_init_logging_callback(b"warn", collect, None)
        lib.kernel_session_open.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.kernel_session_close.argtypes = [ctypes.c_void_p]
        config = new_config(lib)
        lib.kernel_session_config_set_http_path(config, {sea.base_url.encode()!r}, {sea.http_path.encode()!r})
        lib.kernel_session_config_set_auth_pat(config, {sea.token.encode()!r})
        lib.kernel_session_config_set_session_conf(config, b"morvelkast_max_chunks_in_memory", {value.encode()!r})
        session = ctypes.c_void_p()
        opened = lib.kernel_session_open(config, ctypes.byref(session))
        lib.kernel_session_close(session)
        report([opened, events])
    """)
    # Text values in double quotes with '"', '\\' and line feeds escaped; the
    # error text quotes the value once more.
    assert reported == [0, [[
        "warn", KERNEL,
        "ignoring invalid client-side result knob in session_conf; keeping current value "
        r'key="morvelkast_max_chunks_in_memory" value="say \"lots\"\\\n" '
        "error=\"InvalidArgument: client conf 'morvelkast_max_chunks_in_memory' expects a positive integer, "
        r'got \"say \\\"lots\\\"\\\\\\n\""',
        None,
    ]]]


def test_callback_gets_only_the_events_own_fields(child, sea):
    # The catalog query is logged inside the session's span; the span's fields
    # are not the event's and stay out of the callback's message.
    (reported,), _ = child(HELPERS, f"""
        lib.kernel_init_logging_callback(b"debug", collect, None)
        lib.kernel_session_open.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.kernel_session_close.argtypes = [ctypes.c_void_p]
        lib.kernel_metadata_list_catalogs.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.kernel_result_stream_close.argtypes = [ctypes.c_void_p]
        config = new_config(lib)
        lib.kernel_session_config_set_http_path(config, {sea.base_url.encode()!r}, {sea.http_path.encode()!r})
        lib.kernel_session_config_set_auth_pat(config, {sea.token.encode()!r})
        session, stream = ctypes.c_void_p(), ctypes.c_void_p()
        opened = lib.kernel_session_open(config, ctypes.byref(session))
        listed = lib.kernel_metadata_list_catalogs(session, ctypes.byref(stream))
        lib.kernel_result_stream_close(stream)
        lib.kernel_session_close(session)
        report([opened, listed, [m for _, _, m, _ in events if m.startswith("list_catalogs")]])
    """)
    assert reported == [0, 0, ["list_catalogs: SHOW CATALOGS"]]


@pytest.mark.parametrize(
    "level,env,delivered",
    [
        ("b'Info'", None, True),
        ("b'WARN'", None, True),
        ("b'error'", None, False),
        ("None", None, True),  # the default filter passes kernel warnings
        ("None", f"{KERNEL}=error", False),
        ("b'\\xff'", f"{KERNEL}=error", False),  # invalid text means the default
    ],
)
def test_level_resolution(child, level, env, delivered):
    (reported,), _ = child(HELPERS, f"""
        report([lib.kernel_init_logging_callback({level}, collect, None), warn_once(), len(events)])
    """, env={"SELVANDRIX_SQL_KERNEL_LOG": env} if env else None)
    assert reported == [0, 0, 1 if delivered else 0]


def test_off_installs_nothing(child):
    (reported,), _ = child(HELPERS, """
        off = lib.kernel_init_logging(b"OFF", b"/nonexistent/dir/kernel.log")
        off_callback = lib.kernel_init_logging_callback(b"oFf", collect, None)
        later = lib.kernel_init_logging_callback(b"debug", collect, None)
        report([off, off_callback, later, warn_once(), len(events)])
    """)
    assert reported == [0, 0, 0, 0, 1]


def test_null_callback_is_refused_even_when_off(child):
    (reported,), _ = child(HELPERS, """
        report([outcome(lib.kernel_init_logging_callback(b"off", LOG_CALLBACK(), None)),
                lib.kernel_init_logging_callback(b"warn", collect, None)])
    """)
    assert reported == [[1, "kernel log callback must not be NULL"], 0]


def test_first_callback_wins(child):
    (reported,), _ = child(HELPERS, """
        first = lib.kernel_init_logging_callback(b"warn", collect, 7)
        same = lib.kernel_init_logging_callback(b"trace", collect, 7)
        other_data = outcome(lib.kernel_init_logging_callback(b"warn", collect, 8))
        other_function = outcome(lib.kernel_init_logging_callback(b"warn", other, 7))
        file = outcome(lib.kernel_init_logging(b"warn", None))
        report([first, same, other_data, other_function, file, warn_once(), len(events)])
    """)
    different = (
        "kernel_init_logging_callback: a different callback sink was already installed by an earlier "
        "kernel_init_logging_callback; this callback was NOT installed and will receive no records "
        "(first initializer wins)"
    )
    assert reported == [
        0, 0, [10, different], [10, different],
        [10, "kernel_init_logging: a callback log sink was already installed by an earlier "
             "kernel_init_logging_callback; this file/stderr request had no effect (first initializer wins)"],
        0, 1,
    ]


def test_first_file_wins(child, tmp_path):
    log_dir = tmp_path / "logs"
    log_dir.mkdir()
    (reported,), _ = child(HELPERS, f"""
        first = lib.kernel_init_logging(b"warn", b"{log_dir}/")
        again = lib.kernel_init_logging(b"trace", b"{tmp_path}/other.log")
        callback = outcome(lib.kernel_init_logging_callback(b"warn", collect, None))
        report([first, again, callback, warn_once(), len(events)])
    """)
    assert reported == [
        0, 0,
        [10, "kernel_init_logging_callback: a file/stderr log sink was already installed by an earlier "
             "kernel_init_logging; the callback was NOT installed and will receive no records "
             "(first initializer wins)"],
        0, 0,
    ]
    log_file = log_dir / "selvandrix-sql-kernel.log"
    assert RAISED in log_file.read_text()
    assert log_file.stat().st_mode & 0o777 == 0o600
    assert not (tmp_path / "other.log").exists()


def test_log_file_that_cannot_be_opened_falls_back_to_stderr(child):
    (reported,), stderr = child(HELPERS, """
        first = outcome(lib.kernel_init_logging(b"warn", b"/nonexistent/dir/kernel.log"))
        second = outcome(lib.kernel_init_logging(b"warn", None))
        report([first, second, warn_once()])
    """)
    fell_back = [10, "kernel_init_logging: the requested log file could not be opened; kernel logs fell back to stderr"]
    assert reported == [fell_back, fell_back, 0]
    assert RAISED in stderr


def test_a_full_log_file_cuts_no_later_record_and_says_how_many_were_lost(child, tmp_path):
    # Past a file size limit a write fails (EFBIG) as on a full disk; SIGXFSZ would end the process.
    (line,), _ = child(HELPERS, """
        import os, resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        lib.kernel_init_logging(b"warn", b"kernel.log")
        warn_once()
        line = os.path.getsize("kernel.log")
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2 * line + line // 2, hard))
        for _ in range(4):
            warn_once()  # one fits, one is cut in half, two find no room
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        warn_once()
        warn_once()
        report(line)
    """)
    stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN selvandrix::sql::kernel: "
    record = re.compile(stamp + re.escape(RAISED + " min_wait_ms=2000 max_wait_ms=1000"))
    lines = (tmp_path / "kernel.log").read_text().split("\n")
    assert len(lines) == 7 and lines[-1] == "", lines
    assert all(record.fullmatch(lines[i]) for i in (0, 1, 4, 5)), lines
    # The cut record ends with a line feed, the next line says how many were lost, once.
    assert len(lines[2]) == line // 2 and lines[2][28:] == lines[1][28:line // 2], lines[2]
    assert re.fullmatch(stamp + r"3 log records lost: the log could not be written \(File too large\)", lines[3])


def test_log_file_path_must_be_utf8(child):
    (reported,), _ = child(HELPERS, """
        bad = outcome(lib.kernel_init_logging(b"warn", b"\\xffkernel.log"))
        report([bad, lib.kernel_init_logging_callback(b"warn", collect, None)])
    """)
    assert reported == [[1, "log file path is not valid UTF-8"], 0]


# SIGXFSZ at its default action ended a C host (status 153) at its first log
# write past the file size limit; the records that do not fit must be lost instead.
def test_a_c_host_logging_past_its_file_size_limit_lives_and_reads_its_rows(sea, build_c_program, tmp_path):
    binary = build_c_program(ROOT / "tests" / "c" / "log_size_limit.c")
    log_file = tmp_path / "kernel.log"
    done = subprocess.run([str(binary), sea.base_url, sea.http_path, sea.token, str(log_file)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["1000", "default unblocked"]
    # One byte of the first record fits; it is ended with a line feed, and the
    # first record written once the limit is lifted follows the count.
    record = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) .*")
    text = log_file.read_text()
    lines = text.split("\n")
    assert lines[-1] == "", text
    cut = next(i for i, line in enumerate(lines) if not record.fullmatch(line))
    assert len(lines[cut]) == 1, text
    lost = re.fullmatch(r"\S+  WARN selvandrix::sql::kernel: (\d+) log records lost: the log could not be written "
                        r"\(File too large\)", lines[cut + 1])
    assert lost and int(lost[1]) > 1, text
    assert all(record.fullmatch(line) for line in lines[cut + 2:-1]) and len(lines) > cut + 3, text
