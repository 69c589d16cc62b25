#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need
# (only those that are missing), non-interactively.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libpqxx-dev libpq-dev postgresql
  rpm rpm2cpio librpm-dev cpio rpmlint gnupg patch
  clamav dpkg-dev tar git
  libcairo2-dev libfreetype-dev libfontconfig-dev fonts-arphic-gbsn00lp fonts-liberation poppler-utils
  libgit2-dev openssh-server
  libcpp-httplib-dev libcurl4-openssl-dev curl
  libspdlog-dev libfmt-dev libyaml-cpp-dev nlohmann-json3-dev libpugixml-dev libgumbo-dev libre2-dev
  libssl-dev libarchive-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev wrk
  bubblewrap util-linux
  # The web page's browser test: headless Chromium driven through chromedriver.
  chromium chromium-driver
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi
