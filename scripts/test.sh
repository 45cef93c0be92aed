#!/usr/bin/env bash
# Checks the layers (scripts/check_layers.py), sets up, builds and installs the
# Python module (scripts/install.sh), and runs every test (CTest, then pytest
# against the installed module). Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
python3 "$root/scripts/check_layers.py" "$root"
"$root/scripts/setup.sh"
"$root/scripts/install.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
cd "$root"
"$root/.venv/bin/python" -m pytest -q
