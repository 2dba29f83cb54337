#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(clang lld llvm g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 mingw-w64-tools
          libwine-dev wine wine64 googletest cmake ninja-build nlohmann-json3-dev zip
          doxygen   # only the API reference (the docs target) needs it
          xvfb x11-apps netpbm)  # the desktop sample's test: a virtual display, xwd, xwd to PNG
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
