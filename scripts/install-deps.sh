#!/usr/bin/env bash
# Installs the Debian packages QVREncoder needs to build, run and test.
# Idempotent: when every package is already present it returns at once.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev libglx-dev
  libglfw3-dev libepoxy-dev libcurl4-openssl-dev libssl-dev libarchive-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev
  ffmpeg mpv xvfb xauth libgl1-mesa-dri mesa-utils openssl python3 time
  fonts-noto-color-emoji xdotool openbox wmctrl strace fuse3 libfuse3-dev libicu-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  exfat-fuse exfatprogs
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
