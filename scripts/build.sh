#!/usr/bin/env bash
# Configures and builds the project with CMake alone into the given folder
# (relative to the current directory; default: the checkout's build/), for
# developers' own folders and the sanitizer builds, with the unit tests and
# benchmarks. Runs scripts/setup.sh first when .venv is missing.
# scripts/install.sh builds build/ and installs the Python module.
# Extra arguments are passed to CMake's configure step (which then runs again
# on an existing folder). KERNEL_BUILD_TARGETS, when set, names the targets to
# build (space-separated) instead of all.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"; shift || true
[[ -x "$root/.venv/bin/python" ]] || "$root/scripts/setup.sh"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [[ ! -f "$dir/CMakeCache.txt" ]] || (($#)); then
  cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKERNEL_BUILD_TESTS=ON \
    -DPython3_EXECUTABLE="$root/.venv/bin/python" "$@"
fi
targets=()
[[ -n "${KERNEL_BUILD_TARGETS:-}" ]] && targets=(--target ${KERNEL_BUILD_TARGETS})
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
