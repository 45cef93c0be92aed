"""The layer check (scripts/check_layers.py): it fails on every upward include
and on a folder without a layer, allows the reader headers the transport's
records name, and passes on the project's own tree."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

# Headers every case tree holds, so that includes resolve.
HEADERS = [
    "src/util/text.hpp",
    "src/logging/log.hpp",
    "src/runtime/runtime.hpp",
    "src/config/session_config.hpp",
    "src/telemetry/models.hpp",
    "src/reader/result_reader.hpp",
    "src/reader/result_reader_fwd.hpp",
    "src/reader/result_reader_factory.hpp",
    "src/reader/inline/streaming.hpp",
    "src/session/session.hpp",
    "src/c_abi/statement.hpp",
    "python/src/binding/py.hpp",
]


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


@pytest.mark.parametrize(
    "including, include, upward",
    [
        ("src/config/a.cpp", "telemetry/models.hpp", True),
        ("src/telemetry/a.cpp", "config/session_config.hpp", False),
        ("src/logging/a.cpp", "runtime/runtime.hpp", True),
        ("src/runtime/a.cpp", "logging/log.hpp", False),
        ("src/client/sea/a.cpp", "reader/result_reader.hpp", False),
        ("src/client/a.hpp", "reader/result_reader_fwd.hpp", False),
        ("src/client/a.cpp", "reader/result_reader_factory.hpp", True),
        ("src/types/a.cpp", "reader/result_reader.hpp", True),
        ("src/reader/inline/a.cpp", "streaming.hpp", False),
        ("src/util/a.cpp", "text.hpp", False),
        ("src/c_abi/a.cpp", "session/session.hpp", False),
        ("python/src/a.cpp", "c_abi/statement.hpp", True),
        ("python/src/a.cpp", "binding/py.hpp", False),
        ("python/src/a.cpp", "session/session.hpp", False),
        ("src/kernel_error/a.cpp", "util/text.hpp", False),
        ("src/kernel_error/a.cpp", "logging/log.hpp", True),
    ],
)
def test_upward_includes_fail_and_others_pass(tmp_path, including, include, upward):
    for header in HEADERS:
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text("#pragma once\n")
    source = tmp_path / including
    source.parent.mkdir(parents=True, exist_ok=True)
    source.write_text(f'#include <vector>\n#include "{include}"\n')

    result = run_check(tmp_path)
    assert result.returncode == (1 if upward else 0), result.stdout + result.stderr
    if upward:
        assert f"upward include: {including} -> {include}" in result.stdout


def test_folder_without_layer_fails(tmp_path):
    (tmp_path / "src" / "util").mkdir(parents=True)
    (tmp_path / "src" / "catalog").mkdir()
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert "catalog: folder has no layer" in result.stdout


def test_every_fault_is_printed(tmp_path):
    for header in HEADERS:
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).write_text("#pragma once\n")
    (tmp_path / "src/util/a.hpp").write_text('#include "logging/log.hpp"\n#include "session/session.hpp"\n')
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.count("upward include:") == 2


def test_project_tree_has_no_upward_include():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout
