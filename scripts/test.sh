#!/usr/bin/env bash
# Sets up (scripts/setup.sh), checks the layers (scripts/check_layers.py),
# builds and installs the Python module (scripts/install.sh), and runs every
# test (CTest, then pytest against the installed module). Exits non-zero on any
# failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/.venv/bin/python" "$root/scripts/check_layers.py" "$root"
"$root/scripts/install.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
cd "$root"
"$root/.venv/bin/python" -m pytest -q
