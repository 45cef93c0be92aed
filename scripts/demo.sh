#!/usr/bin/env bash
# The main job: sets up, builds and installs the Python module like
# scripts/test.sh, then runs scripts/demo.py (a query against the local
# service, printed as a table).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/install.sh"
exec "$root/.venv/bin/python" "$root/scripts/demo.py"
