#!/usr/bin/env bash
# run-in-prefix.sh [--timeout SECONDS] PROGRAM.exe [ARGS]
#
# Runs a Windows program on a machine of its own: a throw-away Wine prefix with a virtual display, the stand-in system
# files and the DLL. Output and exit code are the program's, and nothing is left running. ./dev sets the environment:
#   USEAL_PREFIX   the prefix to copy        USEAL_SYSTEM32   the folder of the stand-ins        USEAL_DLL   the DLL
#   USEAL_TOKENS   if set, the smart-card service runs with so many simulated tokens before the program starts,
#                  personalised with the default PINs, or factory blank when USEAL_BLANK is 1
#   USEAL_BEFORE   if set, a program that prepares the tokens: it runs once they are there, before PROGRAM, and
#                  must succeed; its output is shown only when it fails
#   USEAL_DESKTOP  if set (as WIDTHxHEIGHT), the programs' windows live in a Wine desktop of that size, which draws
#                  their frames and captions itself as Windows would: for pictures of them
set -eu
# A step of this script that fails says which, so that a test that failed before its program ran can be told apart.
set -E
trap 'echo "run-in-prefix.sh: line $LINENO failed with $?" >&2' ERR

arguments=("$@")
caller_tmpdir=${TMPDIR-}
limit=0
if [ "$1" = --timeout ]; then
    limit=$2
    shift 2
fi

scratch=$(mktemp -d "$USEAL_PREFIX.run.XXXXXX")
export WINEPREFIX=$scratch/prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="winscard,wtsapi32=n,b;mscoree,mshtml,winedbg.exe,winemenubuilder.exe="
# Wine keeps its server's socket under TMPDIR and never removes the folder.
TMPDIR=$(mktemp -d)
export TMPDIR

display_server=
# Runs this script again, once, on a fresh prefix: for a failure of the prefix rather than of the program.
again_in_fresh_prefix() {
    [ -z "${USEAL_PREFIX_RETRIED:-}" ] || return 0
    echo "run-in-prefix.sh: $1; running again in a fresh prefix" >&2
    trap - EXIT
    clean_up
    if [ -n "$caller_tmpdir" ]; then export TMPDIR=$caller_tmpdir; else unset TMPDIR; fi
    USEAL_PREFIX_RETRIED=1 exec "$0" "${arguments[@]}"
}
clean_up() {
    wineserver -k 2>/dev/null && wineserver -w || true
    [ -z "$display_server" ] || { kill "$display_server" && wait "$display_server"; } 2>/dev/null || true
    rm -rf "$scratch" "$TMPDIR"
}
trap clean_up EXIT
trap 'exit 130' INT TERM

mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$scratch/display" >/dev/null 2>&1 &
display_server=$!

# Hard links make the copy cheap. The registry is rewritten in place, so it needs files of its own.
cp -al "$USEAL_PREFIX" "$WINEPREFIX"
cp --remove-destination "$USEAL_PREFIX"/*.reg "$WINEPREFIX"
shopt -s nullglob
cp --remove-destination "$USEAL_DLL" "$USEAL_SYSTEM32"/* "$WINEPREFIX/drive_c/windows/system32"

read -r display <"$scratch/display" || { echo "The virtual display (Xvfb) did not start." >&2; exit 1; }
export DISPLAY=:$display

# Wine ends its server, and with it the smart-card service and its cards, a few seconds after the last program of
# the prefix exits. On a busy machine the gap between the preparing program and the program itself can be that
# long; the server stays until clean_up ends it.
wineserver -p

if [ -n "${USEAL_DESKTOP:-}" ]; then
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null &&
        wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$USEAL_DESKTOP" /f >/dev/null
fi

if [ -n "${USEAL_TOKENS:-}" ]; then
    start=(start --tokens "$USEAL_TOKENS")
    [ "${USEAL_BLANK:-0}" != 1 ] || start+=(--blank)
    # Now and then Wine fails to start a program at all ("could not be started"): that is the prefix's failure.
    if ! timeout --foreground --kill-after=5 60 wine simctl.exe "${start[@]}"; then
        again_in_fresh_prefix "the smart-card service did not start"
        echo "The smart-card service did not start." >&2
        exit 1
    fi
fi

if [ -n "${USEAL_BEFORE:-}" ]; then
    if ! timeout --foreground --kill-after=5 120 wine "$USEAL_BEFORE" >"$scratch/before.log" 2>&1; then
        cat "$scratch/before.log" >&2
        ! grep -q "could not be started" "$scratch/before.log" || again_in_fresh_prefix "Wine did not start $USEAL_BEFORE"
        echo "$USEAL_BEFORE did not prepare the tokens." >&2
        exit 1
    fi
fi

status=0
# The program's output is passed on as it comes; a copy tells whether it printed anything at all.
mkfifo "$scratch/copy" "$scratch/errors-copy"
tee "$scratch/output" <"$scratch/copy" &
copy=$!
tee "$scratch/errors" <"$scratch/errors-copy" >&2 &
errors_copy=$!
started=$SECONDS
timeout --foreground --kill-after=5 "$limit" wine "$@" >"$scratch/copy" 2>"$scratch/errors-copy" || status=$?
# The prefix's own programs hold the copies' pipes open until its server ends, and nothing of the prefix is needed now.
wineserver -k 2>/dev/null && wineserver -w || true
wait $copy $errors_copy || true
[ "$limit" = 0 ] || [ $status != 124 ] || echo "Stopped after $limit seconds." >&2
# A program that Wine could not start says nothing itself: its status tells it apart from a failed test.
[ $status = 0 ] || echo "run-in-prefix.sh: the program ended with status $status" >&2
# Once, the program runs again on a fresh prefix when the prefix failed it rather than the program itself: status
# 75 is the prefix's service manager failing it (the simulator's control says so), and a failure without a byte of
# output is Wine giving up before the program ran (every program run here prints before it can fail), and 139 is
# Wine's own process killed by a segmentation fault, now and then as it tears down a program that showed windows (an
# access violation of the program itself comes back to it as an exception, which the test bed reports with its
# stack), and 137 before the time limit is Wine's own process killed outright, as once seen after a test had passed,
# and "wine client error" is a thread of the program that lost its line to Wine's server (every call of the platform
# fails from then on). A second failure is reported as it is.
killed_early=false
[ $status != 137 ] || { [ "$limit" != 0 ] && [ $((SECONDS - started)) -ge "$limit" ]; } || killed_early=true
if [ $status != 0 ] && [ $status != 124 ] &&
    { [ $status = 75 ] || [ $status = 139 ] || $killed_early || [ ! -s "$scratch/output" ] ||
        grep -q "wine client error:" "$scratch/errors"; }; then
    again_in_fresh_prefix "the prefix failed the program"
fi
exit $status
