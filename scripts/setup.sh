#!/usr/bin/env bash
# Installs what a fresh Debian 12/13 machine lacks (every tool the tests use)
# and makes .venv from Debian's own python3; builds nothing.
# Idempotent: a second run installs nothing and returns in seconds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debian_packages=(
  g++ make cmake ninja-build pkg-config python3 python3-venv python3-dev
  libcurl4-openssl-dev libssl-dev liblz4-dev nlohmann-json3-dev libfmt-dev
  libhowardhinnant-date-dev libgtest-dev libgmock-dev tinyproxy
)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's python3, not whichever comes first on PATH: its executable holds the
# C API itself (no shared libpython), as on a user's Debian machine. A .venv
# made from another Python is made again.
python=/usr/bin/python3
venv="$root/.venv"
if [[ -x "$venv/bin/python" ]] && ! grep -qx "home = $(dirname "$python")" "$venv/pyvenv.cfg" 2>/dev/null; then
  echo "setup: $venv comes from another Python; making it again from $python"
  rm -rf "$venv"
fi
if [[ ! -x "$venv/bin/python" ]]; then
  echo "setup: creating $venv"
  "$python" -m venv "$venv"
fi
stamp="$venv/.requirements.sha256"
want="$(sha256sum "$root/requirements.txt" | cut -d' ' -f1)"
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  echo "setup: installing pinned Python packages"
  "$venv/bin/pip" install -q --disable-pip-version-check -r "$root/requirements.txt"
  "$venv/bin/python" -c "import pyarrow; pyarrow.create_library_symlinks()"
  echo "$want" > "$stamp"
fi
