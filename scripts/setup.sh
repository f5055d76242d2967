#!/usr/bin/env bash
# Installs everything Halvora needs to build and test on Debian 12.
# Idempotent: packages already present are skipped, and apt-get runs only
# when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git tzdata
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev
  libpcre2-dev libvips-dev libsqlite3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool xclip imagemagick x11-utils xterm libnotify-bin libxcb1-dev
  libpulse-dev pulseaudio pulseaudio-utils espeak-ng ffmpeg sox
)
# Node and npm usually come with the machine image; Debian's packages serve
# where they do not (the test tools bring the Node version they need).
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

"$(dirname "$0")/setup-tools.sh"
