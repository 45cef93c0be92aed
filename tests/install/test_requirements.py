"""The pyarrow the module is built against and the pyarrow it runs with: the
build pins the developers' pyarrow, and users may have any pyarrow with the
Arrow ABI the module links (libarrow.so.MMmm is pyarrow MM.mm.*)."""
import importlib.machinery
import pathlib
import re
import subprocess

import pytest

from install_support import ROOT, pyproject


def pins(requirements):
    return dict(re.findall(r"^([A-Za-z0-9_.-]+)==(\S+)$", requirements, re.M))


def test_build_pins_the_pyarrow_of_the_requirements_file():
    pinned = pins((ROOT / "requirements.txt").read_text())["pyarrow"]
    assert pins("\n".join(pyproject()["build-system"]["requires"]))["pyarrow"] == pinned


def test_runtime_requirement_allows_exactly_the_linked_arrow_abi():
    spec = importlib.machinery.PathFinder.find_spec("selvandrix_sql_kernel")
    if spec is None:
        pytest.fail("the module selvandrix_sql_kernel is not installed: run scripts/install.sh")
    module_file = pathlib.Path(spec.origin).with_name("selvandrix_sql_kernel.abi3.so")
    dynamic = subprocess.run(["readelf", "-d", module_file], check=True, capture_output=True, text=True).stdout
    (abi,) = re.findall(r"\[libarrow\.so\.(\d+)\]", dynamic)
    major, minor = divmod(int(abi), 100)
    pinned = pins((ROOT / "requirements.txt").read_text())["pyarrow"]
    assert pinned.startswith(f"{major}.{minor}.")
    assert pyproject()["project"]["dependencies"] == [f"pyarrow=={major}.{minor}.*"]
