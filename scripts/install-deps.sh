#!/usr/bin/env bash
# Installs the Debian packages the host build, its tools and tests need, when they are missing.
# Extra package names may be given as arguments (the CI steps for other builds add theirs).
set -euo pipefail

packages=(cmake ninja-build g++ clang libgtest-dev libgmock-dev googletest libbenchmark-dev
          nlohmann-json3-dev libcli11-dev libarchive-dev python3 binutils "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
install() { apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
# Every CI step calls this script; the package lists fetched by the first call serve the later ones,
# and lists that are missing or too old to have the packages are fetched once, then used.
if ! install 2>/dev/null; then
    apt-get update -qq
    install
fi
