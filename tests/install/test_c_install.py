"""The C library as a driver author gets it: `cmake --install` of the build
folder, moved to another directory, then tests/c/smoke.c built against it with
pkg-config and with a CMake project using find_package, and run against the
local service."""
import os
import re
import shutil
import subprocess

import pytest

from install_support import BUILD, ROOT, project_version, sales_rows

pytestmark = pytest.mark.packaging

LIBRARY_NAME = "libselvandrix_sql_kernel.so"

VERSION_PROBE = r"""
#include <stdio.h>
#include <selvandrix_sql_kernel.h>
int main(void) {
  printf("%d.%d.%d\n", KERNEL_VERSION_MAJOR, KERNEL_VERSION_MINOR, KERNEL_VERSION_PATCH);
  return 0;
}
"""

CMAKE_PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(smoke C)
find_package(selvandrix_sql_kernel {major} REQUIRED)
message(STATUS "found selvandrix_sql_kernel ${{selvandrix_sql_kernel_VERSION}}")
add_executable(smoke "{source}")
target_link_libraries(smoke PRIVATE selvandrix_sql_kernel::selvandrix_sql_kernel)
"""


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    assert done.returncode == 0, f"{command}:\n{done.stdout}\n{done.stderr}"
    return done.stdout


def clean_env(**extra):
    """The environment without library or package search paths of this project."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "PYTHONPATH")}
    env.update(extra)
    return env


def elf_files(directory):
    return sorted(p for p in directory.rglob("*.so*") if p.is_file() and not p.is_symlink())


def dynamic_section(path):
    return run(["readelf", "-d", str(path)])


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The installed tree, moved away from where it was installed."""
    if not (BUILD / LIBRARY_NAME).exists():
        pytest.skip(f"{BUILD / LIBRARY_NAME} is missing: build the project first (scripts/install.sh)")
    first = tmp_path_factory.mktemp("install") / "prefix"
    run(["cmake", "--install", str(BUILD), "--prefix", str(first)])
    moved = tmp_path_factory.mktemp("moved") / "kernel"
    shutil.copytree(first, moved, symlinks=True)
    shutil.rmtree(first)
    return moved


def test_installed_tree_holds_header_library_and_package_files(installed):
    version = project_version()
    major = version.split(".")[0]
    files = {str(p.relative_to(installed)) for p in installed.rglob("*") if not p.is_dir()}
    assert {
        "include/selvandrix_sql_kernel.h",
        f"lib/{LIBRARY_NAME}",
        f"lib/{LIBRARY_NAME}.{major}",
        f"lib/{LIBRARY_NAME}.{version}",
        "lib/pkgconfig/selvandrix_sql_kernel.pc",
        "lib/cmake/selvandrix_sql_kernel/selvandrix_sql_kernelConfig.cmake",
        "lib/cmake/selvandrix_sql_kernel/selvandrix_sql_kernelConfigVersion.cmake",
    } <= files
    # No Python module: a plain install is the C library's.
    assert not [f for f in files if "abi3" in f]
    assert os.readlink(installed / "lib" / LIBRARY_NAME) == f"{LIBRARY_NAME}.{major}"
    assert f"Library soname: [{LIBRARY_NAME}.{major}]" in dynamic_section(installed / "lib" / LIBRARY_NAME)


def test_library_finds_its_arrow_beside_it_through_origin(installed):
    lib = installed / "lib"
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic_section(lib / LIBRARY_NAME))
    arrow = [name for name in needed if name.startswith("libarrow")]
    assert {name.split(".so")[0] for name in arrow} == {"libarrow", "libarrow_compute"}
    assert all((lib / name).is_file() for name in arrow)
    for path in elf_files(installed):
        section = dynamic_section(path)
        assert "(RPATH)" not in section, path
        assert re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.*?)\]", section) == ["$ORIGIN"], path
    # Resolved without any search path: Arrow from beside the library, nothing missing.
    resolved = run(["ldd", str(lib / LIBRARY_NAME)], env=clean_env())
    assert "not found" not in resolved
    for name in arrow:
        assert f"{name} => {lib / name} " in resolved
    # Neither the loader's view of a library nor a package file points back at
    # the build machine's folders (debug information may name sources).
    elf = set(elf_files(installed))
    for path in (p for p in installed.rglob("*") if p.is_file() and not p.is_symlink()):
        text = dynamic_section(path) if path in elf else path.read_text()
        for folder in (ROOT, BUILD, ROOT / ".venv"):
            assert str(folder) not in text, (path, folder)


def test_installed_library_exports_the_installed_headers_functions(installed):
    header = (installed / "include" / "selvandrix_sql_kernel.h").read_text()
    declared = set(re.findall(r"\bKERNEL_API\b[^;]*?\b(kernel_\w+)\s*\(", header))
    out = run(["nm", "-D", "--defined-only", str(installed / "lib" / LIBRARY_NAME)])
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert "kernel_get_last_error" in declared
    assert exported == declared


def pkg_config_build(installed, source, out_dir):
    env = clean_env(PKG_CONFIG_PATH=str(installed / "lib" / "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "selvandrix_sql_kernel"], env=env).split()
    binary = out_dir / source.stem
    run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", str(source), *flags,
         f"-Wl,-rpath,{installed / 'lib'}", "-o", str(binary)], env=env)
    return binary


def cmake_build(installed, source, out_dir):
    project = out_dir / "project"
    project.mkdir()
    major = project_version().split(".")[0]
    (project / "CMakeLists.txt").write_text(CMAKE_PROJECT.format(major=major, source=source.as_posix()))
    env = clean_env()
    configured = run(["cmake", "-S", str(project), "-B", str(project / "build"),
                      f"-DCMAKE_PREFIX_PATH={installed}"], env=env)
    assert f"found selvandrix_sql_kernel {project_version()}" in configured
    run(["cmake", "--build", str(project / "build")], env=env)
    return project / "build" / "smoke"


BUILDS = {"pkg-config": pkg_config_build, "find_package": cmake_build}


@pytest.mark.parametrize("way", BUILDS)
def test_smoke_program_built_against_the_installed_tree_reads_a_query(installed, way, sea, tmp_path):
    sea.settings(inline_limit_bytes=0, chunk_rows=50)
    source = tmp_path / "smoke.c"
    shutil.copy(ROOT / "tests" / "c" / "smoke.c", source)
    binary = BUILDS[way](installed, source, tmp_path)
    out = run([str(binary), sea.base_url, sea.http_path, sea.token], env=clean_env())
    columns, counts = out.splitlines()
    batches, rows = map(int, counts.split())
    assert (columns, rows) == ("3", sales_rows())
    assert batches > 1


def test_header_version_matches_the_library_and_the_project(installed, tmp_path):
    source = tmp_path / "version.c"
    source.write_text(VERSION_PROBE)
    out = run([str(pkg_config_build(installed, source, tmp_path))], env=clean_env())
    version = project_version()
    assert out.strip() == version
    assert (installed / "lib" / f"{LIBRARY_NAME}.{version}").is_file()
    env = clean_env(PKG_CONFIG_PATH=str(installed / "lib" / "pkgconfig"))
    assert run(["pkg-config", "--modversion", "selvandrix_sql_kernel"], env=env).strip() == version
