#!/usr/bin/env bash
# Installs the Debian 12 packages that Velmora, its tools and its tests need.
# Only what is missing is installed; apt-get update runs first.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ make pkg-config clang libclang-rt-14-dev
  # the layout check and the function lengths (scripts/check-format.sh, scripts/function-lengths.sh)
  clang-format universal-ctags
  # toolkit
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # database: ODBC driver manager, FreeTDS driver and its tools, SQLite and TLS for the test server
  unixodbc unixodbc-dev tdsodbc freetds-bin libsqlite3-dev libssl-dev
  # spreadsheet server and its C++ API
  libreoffice-calc libreoffice-dev libreoffice-dev-common
  # tests
  libgtest-dev xvfb xauth xdotool x11-utils imagemagick openssl procps python3
  # end-to-end runs in a real window: a window manager, the clipboard
  openbox xclip
)

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
