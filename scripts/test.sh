#!/usr/bin/env bash
# Sets up, builds, and runs every test (CTest, then pytest). Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build
jobs="$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
cd "$root"
"$root/.venv/bin/python" -m pytest -q
