#!/usr/bin/env bash
# Builds the whole project into build/ (C library, unit tests, benchmarks, the
# Python module) and installs the module into .venv, in one CMake build:
# `pip install --no-build-isolation .` runs scikit-build-core (pyproject.toml),
# here with the persistent folder build/ and the tests switched on (a user's
# `pip install .` builds the module alone in a temporary folder). A second run
# rebuilds only what changed.
# Needs scripts/setup.sh first (the build dependencies live in .venv).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
"$root/.venv/bin/python" -m pip install --disable-pip-version-check --no-build-isolation -v \
  --config-settings=build-dir="$root/build" \
  --config-settings=cmake.define.KERNEL_BUILD_C_LIBRARY=ON \
  --config-settings=cmake.define.KERNEL_BUILD_TESTS=ON "$root"
