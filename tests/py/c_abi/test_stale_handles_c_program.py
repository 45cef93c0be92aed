"""tests/c/stale_handles.c: a handle of every kind, freed or closed right after a
new one of its kind was made, is refused by every function that takes it, and
the new handle is untouched."""
import subprocess

from kernel_c import ROOT
from local_sea.testing import local_sea_server, sea  # noqa: F401


def test_stale_handles_are_refused_and_the_new_ones_work(sea, build_c_program):
    binary = build_c_program(ROOT / "tests" / "c" / "stale_handles.c")
    done = subprocess.run([str(binary), sea.base_url, sea.http_path, sea.token], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "session config: 28 refused, new handle works",
        "session: 18 refused, new handle works",
        "statement: 12 refused, new handle works",
        "statement canceller: 2 refused, new handle works",
        "executed statement: 4 refused, new handle works",
        "result stream: 4 refused, new handle works",
        "metadata result stream: 4 refused, new handle works",
        "result stream canceller: 2 refused, new handle works",
    ]
