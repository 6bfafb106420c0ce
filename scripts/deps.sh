#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
# libgmock-dev: nothing links gmock, but the GoogleTest CMake package names its library.
# python3: scripts/check-includes. python3-websockets: the independent protocol client of the
# network tests. chromium: the operator dashboard's test in a headless browser.
pkgs=(g++ cmake ninja-build pkg-config nlohmann-json3-dev libssl-dev libboost-dev libboost-system-dev
      libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev python3 python3-websockets
      libsqlite3-dev libpq-dev postgresql-15
      libsdl2-dev libimgui-dev libgl-dev libgl1-mesa-dri xvfb xauth fonts-dejavu-core
      chromium)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
