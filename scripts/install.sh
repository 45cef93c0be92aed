#!/usr/bin/env bash
# Builds the whole project into build/ (C library, unit tests, benchmarks, the
# Python module) and installs the module into .venv, in one CMake build:
# `pip install --no-build-isolation .` runs scikit-build-core (pyproject.toml)
# on the persistent folder build/. A second run rebuilds only what changed.
# Needs scripts/setup.sh first (the build dependencies live in .venv).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
"$root/.venv/bin/python" -m pip install --disable-pip-version-check --no-build-isolation -v "$root"
