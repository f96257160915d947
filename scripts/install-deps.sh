#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent; quiet when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libfuse3-dev fuse3
  libcurl4-openssl-dev libssl-dev openssl
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libplist-dev libcpp-httplib-dev libstb-dev
  qt6-base-dev libsecret-1-dev libicu-dev
  dbus dbus-x11 xvfb xauth attr curl procps
  # the desktop of the end-to-end tests: a window manager on the virtual display, and the tool
  # that types into the client's windows there
  openbox xdotool
  # the older XEmbed tray the desktop tests stand up beside a status area
  libxcb1-dev
  # the desktop opener the client calls, and the tools that register its MIME type and entries
  xdg-utils shared-mime-info desktop-file-utils
  # programs whose saves the drive tests replay
  rsync vim python3 libglib2.0-bin libreoffice-writer-nogui libreoffice-calc-nogui
  # the office suite's scripting bridge, for the system's own Python
  python3-uno
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
