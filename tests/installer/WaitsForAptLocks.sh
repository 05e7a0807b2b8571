#!/usr/bin/env bash
# The installer waits while another installation holds apt's frontend lock or its lists lock,
# instead of failing. It runs the real apt-get, pointed by APT_CONFIG at a private state (an empty
# source list, lists, package status and lock files of its own), so nothing on the machine is
# changed and nothing is downloaded; the package asked for does not exist, so after the wait the
# installer must fail on that, not on a lock. It runs with apt's messages translated (apt brings
# its own translations; C.UTF-8 lets LANGUAGE choose them), as on a developer's machine, since the
# installer tells the lists lock from other failures by apt's text.
set -euo pipefail
installer=$1
hold=1  # seconds the lock is held, from before the installer starts

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    echo "skipped: needs root and apt-get, as the installer does"
    exit 77
fi

dir=$(mktemp -d)
holder=""
cleanup() {
    if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/lists/partial" "$dir/dpkg/updates" "$dir/cache/archives/partial" "$dir/sources.list.d"
: >"$dir/dpkg/status"
: >"$dir/sources.list"
cat >"$dir/apt.conf" <<CONF
Dir::State::Lists "$dir/lists/";
Dir::State::status "$dir/dpkg/status";
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/sources.list.d/";
Dir::Cache "$dir/cache/";
CONF
export APT_CONFIG=$dir/apt.conf

# Holds apt's kind of lock (fcntl) on $1 for $hold seconds, in the background.
hold_lock() {
    rm -f "$dir/held"
    python3 -c '
import fcntl, sys, time
lock = open(sys.argv[1], "a")
fcntl.lockf(lock, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(float(sys.argv[3]))' "$1" "$dir/held" "$hold" &
    holder=$!
    while [ ! -e "$dir/held" ]; do sleep 0.05; done
}

failures=0
check() {
    local what=$1 lock=$2 status=0 output
    hold_lock "$lock"
    output=$(env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 LANGUAGE=de bash "$installer" vel-no-such-package 2>&1) ||
        status=$?
    wait "$holder" || true
    holder=""
    if [ "$status" -eq 0 ] || [[ $output == *"Could not get lock"* ]] ||
        [[ $output != *"Unable to locate package vel-no-such-package"* ]]; then
        echo "FAIL: $what: exit $status:"
        printf '%s\n' "$output" | sed 's/^/    /'
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

check "install while another holds the frontend lock" "$dir/dpkg/lock-frontend"
check "update while another holds the lists lock" "$dir/lists/lock"
exit $((failures > 0))
