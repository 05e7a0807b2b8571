# Shared by the project's scripts (sourced, not run): the command-line conventions every program of
# the project follows. The sourcing script sets `prog` to the name it is run by.

# A standard output closed before the script started (>&-) is a failed write like any other: said
# once, status 2, before anything is built or run that would write into it.
if ! { : 3>&1; } 2>/dev/null; then
    # A closed standard error too leaves only the status to tell.
    echo "$prog: error: cannot write standard output: Bad file descriptor" >&2 2>/dev/null || :
    exit 2
fi

# Writes its arguments, one per line, to standard output; a write that fails (a full disk, a closed
# file) is reported as every program reports it and ends the script with status 2. A pipe closed by
# its reader ends the script silently through SIGPIPE, whose default action is kept.
say() {
    local err status=0
    err=$({ printf '%s\n' "$@" >&3; } 2>&1) || status=$?
    # The writing subshell killed by SIGPIPE: end this script the same way, silently.
    if [ "$status" -gt 128 ] && [ "$(kill -l "$status")" = PIPE ]; then kill -s PIPE $$; fi
    if [ "$status" -ne 0 ]; then
        echo "$prog: error: cannot write standard output: ${err##*write error: }" >&2 2>/dev/null || :
        exit 2
    fi
} 3>&1

# A name from the input as every program prints it (tools/plot/printable.py): unprintable bytes as
# \xHH, so that a file name cannot move the cursor or forge a line of the script's output.
printable() {
    python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); from printable import printable
sys.stdout.buffer.write(printable(sys.argv[2].encode("utf-8", "surrogateescape")).encode("utf-8", "surrogateescape"))' \
        "$(dirname "${BASH_SOURCE[0]}")/../tools/plot" "$1"
}

# A mistake on the command line: the reason, a pointer to --help, status 2.
usage_error() {
    printf '%s: error: %s\nRun '"'"'%s --help'"'"' for usage.\n' "$prog" "$1" "$prog" >&2 2>/dev/null || :
    exit 2
}

# Runs a build command with its output in LOG; on failure prints the log's tail, so that a build
# that fails shows why without every successful build filling the output.
quietly() {
    local log=$1; shift
    if ! "$@" >"$log" 2>&1; then
        echo "$prog: failed: $*; the last lines of $log:" >&2
        tail -n 40 "$log" >&2
        exit 2
    fi
}

# Configures a build folder with its output in LOG, as quietly does, then lists the suites the
# configuration left out (the test folders say so with "left out:"), which would otherwise pass
# unseen in a build that runs fewer tests.
configure() {
    local log=$1; shift
    quietly "$log" "$@"
    local left
    left=$(grep -F "left out" "$log" | sed 's/^-- /  /') || true
    if [ -n "$left" ]; then
        echo "$prog: suites left out of this build:"
        printf '%s\n' "$left"
    fi
}

# What identifies a file's contents as of now (empty when there is none): after a run, a different
# answer means the run wrote it. Timestamps alone cannot tell, since a fast run writes within the
# file system clock's tick.
signature() {
    stat -c '%i %s %y %z' -- "$1" 2>/dev/null || true
}
