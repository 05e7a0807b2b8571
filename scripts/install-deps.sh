#!/usr/bin/env bash
# Installs the Debian packages the host build, its tools and tests need, when they are missing.
# Extra package names may be given as arguments (the CI steps for other builds add theirs).
set -euo pipefail
prog=scripts/install-deps.sh
source "$(dirname "$0")/common.sh"

base=(cmake ninja-build g++ clang libgtest-dev libgmock-dev googletest libbenchmark-dev
      nlohmann-json3-dev libcli11-dev libarchive-dev protobuf-compiler libprotobuf-dev libprotozero-dev libdeflate-dev zlib1g-dev libelf-dev python3
      python3-matplotlib python3-ijson python3-protobuf binutils groff-base gzip xz-utils bzip2 zip unzip
      universal-ctags)
usage() {
    say "Usage: $prog [PACKAGE...]" \
        "Installs with apt-get the Debian packages the host build, its tools and tests need, and the" \
        "PACKAGEs named (the CI steps name their own), when any is missing; installs nothing when all" \
        "are there. Installing needs root." \
        "" \
        "Always: ${base[*]}" \
        "" \
        "  -h, --help  print this text and exit" \
        "" \
        "Environment:" \
        "  VEL_APT_LOCK_TIMEOUT=SECONDS  how long to wait while another installation holds apt's locks" \
        "                                (default: 600; whole seconds, 0 to 999999999)" \
        "" \
        "Exit status: 0 everything installed, 2 packages missing and not root (they are named), or" \
        "apt-get's own status when it fails."
}
named=()
dashes=""
for word in "$@"; do
    case "$dashes:$word" in
        :--) dashes=1 ;;
        :-h|:--help) usage; exit 0 ;;
        :-*) usage_error "unknown option '$word'" ;;
        1:-*) usage_error "'$word' is no package name" ;;
        *:) usage_error "an empty package name" ;;
        *) named+=("$word") ;;
    esac
done

# Checked before anything is looked up, so that a mistaken value is said at once, not after a wait.
lock_timeout=${VEL_APT_LOCK_TIMEOUT:-600}
if ! [[ $lock_timeout =~ ^[0-9]+$ ]]; then
    echo "$prog: error: VEL_APT_LOCK_TIMEOUT: $(printable "$lock_timeout") is not a whole number (decimal digits only)" >&2
    exit 2
fi
lock_timeout=${lock_timeout#"${lock_timeout%%[1-9]*}"}  # 0600 is 600 seconds, not octal
if [ ${#lock_timeout} -gt 9 ]; then
    echo "$prog: error: VEL_APT_LOCK_TIMEOUT: $lock_timeout is out of range (0 to 999999999)" >&2
    exit 2
fi
lock_timeout=${lock_timeout:-0}

packages=("${base[@]}" ${named[@]+"${named[@]}"})
missing=()
for package in "${packages[@]}"; do
    # Captured, not piped into grep -q: under pipefail a reader that stops early can fail the writer.
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=""
    [[ $status == *"install ok installed"* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "$prog: error: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 2
fi
say "$prog: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another installation may hold apt's locks: wait for it rather than fail, up to
# VEL_APT_LOCK_TIMEOUT seconds. apt-get waits for the package manager's locks itself; the lists
# lock that update takes is not covered by that timeout, so update is retried while it is held.
# Untranslated messages, since the lists lock is told from other failures by its text.
apt_get() { LC_ALL=C apt-get -o "DPkg::Lock::Timeout=$lock_timeout" "$@"; }
install() { apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
update() {
    local deadline=$((SECONDS + lock_timeout)) output
    until output=$(apt_get update -qq 2>&1); do
        if [[ $output != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
            printf '%s\n' "$output" >&2
            return 1
        fi
        sleep 1
    done
    if [ -n "$output" ]; then printf '%s\n' "$output" >&2; fi
}
# Every CI step calls this script; the package lists fetched by the first call serve the later ones,
# and lists that are missing or too old to have the packages are fetched once, then used.
if ! install 2>/dev/null; then
    update
    install
fi
