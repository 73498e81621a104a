#!/bin/sh
# Installs the Debian 12 packages the project needs, when they are missing.
#   scripts/install-deps.sh          what building and the demo need
#   scripts/install-deps.sh test     also what the tests need, the interop peers included
set -eu

packages="build-essential cmake pkg-config libssl-dev openssl"
if [ "${1:-}" = "test" ]; then
  packages="$packages libgtest-dev libbenchmark-dev"
  # Other DKIM implementations, the oracles of tests/interop.
  packages="$packages python3-dkim libmail-dkim-perl opendkim-tools libopendkim-dev"
fi

missing=""
for package in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  case $status in *"install ok installed"*) ;; *) missing="$missing $package" ;; esac
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
