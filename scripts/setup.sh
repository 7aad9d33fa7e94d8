#!/usr/bin/env bash
# Installs every Debian package the engine, its tests and its benchmarks need.
# One apt-get line on purpose: each separate install pays seconds of fixed cost.
# Idempotent; about a second when everything is present.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git lld
  libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri libepoxy-dev
  xvfb xauth x11-apps x11-utils imagemagick libx11-dev libx11-xcb-dev libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev
  libxcb-image0-dev libxcb-damage0-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-xinerama0-dev libxcb-res0-dev
  pulseaudio pulseaudio-utils libpulse-dev
  ffmpeg nginx libnginx-mod-rtmp libnginx-mod-stream srt-tools
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  chromium fonts-dejavu-core fonts-noto-core tzdata
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber dbus gstreamer1.0-pipewire gstreamer1.0-tools xdg-desktop-portal xdg-desktop-portal-gtk
  libboost1.81-dev libboost-json1.81-dev libboost-regex1.81-dev libssl-dev python3-websockets libturbojpeg0-dev linux-libc-dev libpng-dev zlib1g-dev libspng-dev libcairo2-dev libpango1.0-dev libpixman-1-dev
  libjpeg-turbo-progs netpbm
  libcli11-dev libspdlog-dev libgtest-dev libgmock-dev googletest libbenchmark-dev clang-14 libclang-rt-14-dev
)
# One query: every line it prints must read installed, and one line must come for each package.
status=$(dpkg-query -W -f='${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=$(grep -vc '^install ok installed' <<<"$status" || true)
installed=$(grep -c '^install ok installed' <<<"$status" || true)
if [ "$installed" -eq "${#PACKAGES[@]}" ] && [ "$missing" -eq 0 ]; then
  exit 0
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
