#!/usr/bin/env bash
# Installs the Debian 12 packages that Velmora, its tools and its tests need.
# Only what is missing is installed, and nothing installed is removed or
# replaced; apt-get update runs first.
set -euo pipefail

PACKAGES=(
  # build (ninja: the dev preset)
  cmake g++ make ninja-build pkg-config clang libclang-rt-14-dev
  # the Debian package: its icons, building it, and the three validators
  librsvg2-bin dpkg-dev fakeroot file desktop-file-utils appstream lintian
  # the layout check and the function lengths (scripts/check-format.sh, scripts/function-lengths.sh)
  clang-format universal-ctags
  # toolkit
  qt6-base-dev qt6-base-dev-tools libgl-dev
  # database: ODBC driver manager, FreeTDS driver and its tools, SQLite and TLS for the test server
  unixodbc unixodbc-dev tdsodbc freetds-bin libsqlite3-dev libssl-dev
  # the spreadsheet office's C++ API (the office itself: below)
  libreoffice-dev libreoffice-dev-common
  # tests
  libgtest-dev xvfb xauth xdotool x11-utils imagemagick openssl procps python3
  # end-to-end runs in a real window: a window manager, the clipboard
  openbox xclip
  # the run under Wayland: a headless compositor, Qt's wayland platform, and
  # the session and accessibility buses through which it is driven
  weston qt6-wayland dbus-daemon at-spi2-core libglib2.0-bin
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The office: the full Calc, which shows its windows. A machine that has
# the variant without windows keeps it (apt would remove it for the full
# one): the export then runs headless there. GNOME-like desktops get the
# office's plug-in for their toolkit; Xvfb with openbox needs only the X11
# one that the office's core brings.
if installed libreoffice-calc-nogui || installed libreoffice-core-nogui; then
  echo "keeping the installed LibreOffice without windows (libreoffice-*-nogui)"
else
  PACKAGES+=(libreoffice-calc)
  case "${XDG_CURRENT_DESKTOP:-}:${DESKTOP_SESSION:-}" in
    *GNOME*|*gnome*|*Unity*|*XFCE*|*xfce*|*MATE*|*mate*|*Cinnamon*|*cinnamon*|*Budgie*|*Pantheon*)
      PACKAGES+=(libreoffice-gtk3) ;;
    *) if installed gnome-shell; then PACKAGES+=(libreoffice-gtk3); fi ;;
  esac
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update
  # Never at the cost of a package the machine has: apt stops instead.
  "${SUDO[@]}" apt-get install -y --no-install-recommends --no-remove "${missing[@]}"
fi
