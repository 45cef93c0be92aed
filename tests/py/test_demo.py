"""The README's main job (scripts/demo.py) against the installed module."""
import os
import pathlib
import subprocess
import sys

import pyarrow as pa

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_demo_prints_the_query_result_as_a_table():
    env = dict(os.environ)
    if os.environ.get("SELVANDRIX_KERNEL_MODULE_DIR"):  # a build folder's module stands in
        env["PYTHONPATH"] = os.environ["SELVANDRIX_KERNEL_MODULE_DIR"]
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "demo.py")], capture_output=True, text=True,
                          env=env, cwd="/", timeout=120)
    assert done.returncode == 0, done.stderr
    nested_type = pa.struct([("a", pa.int32()), ("b", pa.list_(pa.int32()))])
    expected = pa.table({
        "n": pa.array([42], pa.int32()),
        "greeting": pa.array(["hello"]),
        "nested": pa.array([{"a": 42, "b": [1, 2]}], nested_type),
    })
    assert done.stdout == f"{expected}\n"
