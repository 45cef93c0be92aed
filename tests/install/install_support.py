"""Helpers of the packaging tests: the project's folders and version, the smoke query's expected rows."""
import pathlib
import re
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"


def project_version():
    """The one version: the CMake project's."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\([^)]*VERSION\s+([0-9.]+)", text).group(1)


def sales_rows():
    """The smoke query's row count, as the local service's database has it."""
    from local_sea.database import Database
    (rows,) = Database().cursor().execute(
        "SELECT count(*) FROM sales WHERE id >= 10 AND region = 'north'").fetchone()
    return rows


def pyproject():
    return tomllib.loads((ROOT / "pyproject.toml").read_text())
