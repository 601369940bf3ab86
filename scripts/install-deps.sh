#!/usr/bin/env bash
# Installs, with apt, every Debian 12 package that building, running and testing quorvel needs
# and that is not yet on the machine. Safe to run again: it installs only what is missing.
#   scripts/install-deps.sh            the Linux build, tests and tools
#   scripts/install-deps.sh --windows  the Windows cross-build and its tests under Wine
#                                      (scripts/test-windows.sh)
set -euo pipefail

linux_packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev
  libssl-dev openssl
  libboost1.81-dev
  libtomlplusplus-dev
  libspdlog-dev
  libp11-kit-dev
  libgtest-dev libgmock-dev
  softhsm2 opensc gnutls-bin
  clang clang-format libclang-rt-14-dev
  xvfb xdotool x11-utils x11-xkb-utils imagemagick
  fonts-dejavu-core
  qt6-translations-l10n
  fonts-noto-color-emoji
  chromium firefox-esr
  python3-jsonschema python3-yaml
  dpkg-dev curl desktop-file-utils appstream lintian
  ccache
  qpdf libqpdf-dev
  poppler-utils mupdf-tools ghostscript
  default-jdk-headless libpdfbox2-java libbcprov-java libbcpkix-java libbcutil-java
)
# The JavaScript client's tests and the browser tests run on Node.js with npm; Debian's are
# installed only where no node is on the PATH (a newer one may be there already).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  linux_packages+=(nodejs npm)
fi

# mingw-w64 with the posix thread model, 64-bit Wine (wine32 is not needed), the headers used
# header-only, GoogleTest's sources, and the host tools of the OpenSSL build (perl, make), of the
# downloads of Debian's sources (apt's source indexes are checked with the Debian archive keyring;
# the tarballs are .gz, .bz2 and .xz; Debian's patches applied with patch), of the test data
# (openssl) and of the checks of what the Windows build wrote (certtool; pdfsig, mutool and qpdf
# for the PDFs it signed); Qt's cross build takes Debian's host tools (moc, rcc, uic) and host
# CMake packages of the same Qt, and Ninja; the installer's build (nsis) and its test's reading of
# shortcuts and registry exports (python3); the installed agent's dialog answered on a virtual
# display (Xvfb, xdotool, xdpyinfo, setxkbmap).
windows_packages=(
  cmake make perl ccache
  g++-mingw-w64-x86-64-posix
  wine wine64
  googletest
  libboost1.81-dev libfmt-dev libspdlog-dev libtomlplusplus-dev
  openssl debian-archive-keyring bzip2 xz-utils patch
  gnutls-bin poppler-utils mupdf-tools qpdf
  ninja-build qt6-base-dev qt6-base-dev-tools
  nsis python3
  xvfb xdotool x11-utils x11-xkb-utils
  fonts-dejavu-core
)

case "${1:-}" in
  "") packages=("${linux_packages[@]}") ;;
  --windows) packages=("${windows_packages[@]}") ;;
  *) echo "usage: $0 [--windows]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
