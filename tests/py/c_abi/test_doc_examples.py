"""Every fenced ```python and ```c example of README.md and docs/*.md runs
against the local service, so that an example that stops working fails here.

The examples read where to connect from the environment: WAREHOUSE_HOST,
WAREHOUSE_HTTP_PATH and WAREHOUSE_TOKEN, which this test sets to the local
service's. An example passes when it exits with status 0. A block that is not
meant to run (a shell command, a fragment) takes another info string (sh,
text, cmake).
"""
import os
import re
import subprocess
import sys

import pytest

from kernel_c import ROOT
from local_sea.testing import local_sea_server, sea  # noqa: F401

RUNNABLE = {"python", "c"}
FENCE = re.compile(r"^```(\S*)\s*$")


def fenced_blocks(path):
    """(info string, first line number, text) of each fenced block of a Markdown file."""
    blocks, info, start, body = [], None, 0, []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fence = FENCE.match(line)
        if info is None and fence:
            info, start, body = fence.group(1), number + 1, []
        elif info is not None and line.rstrip() == "```":
            blocks.append((info, start, "\n".join(body) + "\n"))
            info = None
        elif info is not None:
            body.append(line)
    assert info is None, f"{path}: a fenced block opened at line {start - 1} is never closed"
    return blocks


def doc_files():
    return [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]


EXAMPLES = [
    pytest.param(info, text, id=f"{path.relative_to(ROOT)}:{line}")
    for path in doc_files()
    for info, line, text in fenced_blocks(path)
    if info in RUNNABLE
]


def test_the_readme_has_a_runnable_example_of_each_door():
    assert {info for info, _, _ in fenced_blocks(ROOT / "README.md")} >= RUNNABLE


@pytest.mark.parametrize("language,source", EXAMPLES)
def test_example_runs(language, source, sea, tmp_path, request):
    env = {k: v for k, v in os.environ.items() if k != "SELVANDRIX_SQL_KERNEL_LOG"}
    env.update(WAREHOUSE_HOST=sea.base_url, WAREHOUSE_HTTP_PATH=sea.http_path, WAREHOUSE_TOKEN=sea.token)
    if language == "python":
        module_dir = os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR")
        if module_dir:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
        command = [sys.executable, "-c", source]
    else:
        (tmp_path / "example.c").write_text(source)
        build_c_program = request.getfixturevalue("build_c_program")  # only C examples need a compiler
        command = [str(build_c_program(tmp_path / "example.c"))]
    done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"
