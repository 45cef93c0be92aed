"""tests/c/host_process.c: a C host's process settings stay its own while it
works with the kernel."""
import subprocess

from kernel_c import ROOT
from local_sea.testing import local_sea_server, sea  # noqa: F401


def run(build_c_program, sea, mode):
    binary = build_c_program(ROOT / "tests" / "c" / "host_process.c", flags=("-pthread",))
    done = subprocess.run([str(binary), mode, sea.base_url, sea.http_path, sea.token], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# Sessions opened, used and closed on many threads at once leave the host's
# SIGPIPE handler installed (each round gives the settings a chance to race).
def test_concurrent_sessions_leave_the_hosts_sigpipe_handler(sea, build_c_program):
    assert run(build_c_program, sea, "signals") == ["handler kept"]


# A child the host starts while its session is open inherits none of the
# session's connections.
def test_a_child_started_with_a_session_open_holds_no_connection(sea, build_c_program):
    descriptors = run(build_c_program, sea, "exec")
    assert [line for line in descriptors if line.endswith(" tcp")] == []
    assert {line.split()[0] for line in descriptors} >= {"0", "1", "2"}
