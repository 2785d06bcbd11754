#!/usr/bin/env bash
# Tries tavod by hand: an emulated modem serves a handset root in a temporary directory,
# tavod runs against it, and one tavo-client session registers, obtains a client id for
# service 3 on port 0, has a service message echoed by the modem and sees the modem reset
# and come back, while a second tavo-client monitors what the daemon sends it; during the
# reset the daemon's state dump (SIGUSR2) is shown. Everything is stopped and removed at the
# end.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
EMU=$BUILD/tools/emu_modem/tavo-emu-modem
CLIENT=$BUILD/tools/tavo_client_cli/tavo-client
TAVOD=$BUILD/tavod
WAIT_S=10

if [[ ! -x $TAVOD || ! -x $EMU || ! -x $CLIENT ]]; then
  make build
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavod-demo.XXXXXX")
ROOT=$WORK/root
EMU_PID=
TAVOD_PID=
CLIENT_PID=
MONITOR_PID=

cleanup() {
  set +e
  [[ -n $CLIENT_PID ]] && kill "$CLIENT_PID" 2>/dev/null && wait "$CLIENT_PID" 2>/dev/null
  [[ -n $MONITOR_PID ]] && kill "$MONITOR_PID" 2>/dev/null && wait "$MONITOR_PID" 2>/dev/null
  # The daemon goes first, while the modem's device files still answer; the modem unmounts.
  [[ -n $TAVOD_PID ]] && kill "$TAVOD_PID" 2>/dev/null && wait "$TAVOD_PID" 2>/dev/null
  [[ -n $EMU_PID ]] && kill "$EMU_PID" 2>/dev/null && wait "$EMU_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits until NEEDLE has appeared COUNT times in FILE, which process PID writes; fails when
# the deadline passes or the process ends first.
wait_line() {
  local file=$1 pid=$2 needle=$3 count=${4:-1}
  local seen
  seen=$(timeout "$WAIT_S" grep -F -m "$count" -c -- "$needle" \
    < <(tail -n +1 -F --pid="$pid" "$file" 2>/dev/null)) || true
  [[ ${seen:-0} -ge $count ]] || {
    echo "demo: \"$needle\" did not show up in $file" >&2
    cat "$file" >&2
    return 1
  }
}

step() { printf '\n== %s\n' "$*"; }

step "emulated modem with ports 0 and 1 under $ROOT"
"$EMU" root "$ROOT" --ports 0,1 >"$WORK/emu.out" 2>&1 &
EMU_PID=$!
wait_line "$WORK/emu.out" "$EMU_PID" "ready $ROOT"
cat "$WORK/emu.out"

step "tavod with TAVOD_ROOT=$ROOT"
(cd "$ROOT" && exec env TAVOD_ROOT="$ROOT" "$OLDPWD/$TAVOD") >"$WORK/tavod.out" 2>"$WORK/tavod.log" &
TAVOD_PID=$!
wait_line "$WORK/tavod.log" "$TAVOD_PID" "tavod: Added listener=" 4
grep "tavod: Added listener=" "$WORK/tavod.log"

step "tavo-client monitor: registers for system and raw indications, prints 3 frames"
"$CLIENT" --root "$ROOT" --count 3 monitor >"$WORK/monitor.out" 2>&1 &
MONITOR_PID=$!
wait_line "$WORK/monitor.out" "$MONITOR_PID" "rx msg_id=4 "
cat "$WORK/monitor.out"

step "the modem echoes service 3"
"$EMU" ctl "$ROOT" echo 3 on

step "tavo-client: register, get-id 0 3, send 0 3 last 01020304, listen 1, listen 2"
"$CLIENT" --root "$ROOT" --timeout $((WAIT_S * 1000)) \
  "register" "get-id 0 3" "send 0 3 last 01020304" "listen 1" "listen 2" \
  >"$WORK/client.out" 2>&1 &
CLIENT_PID=$!
wait_line "$WORK/client.out" "$CLIENT_PID" "payload: 01 02 03 04"
cat "$WORK/client.out"

step "the modem resets port 0"
"$EMU" ctl "$ROOT" reset 0
wait_line "$WORK/client.out" "$CLIENT_PID" "rx ind=14"
grep "rx ind=14" "$WORK/client.out"

step "the daemon's state during the reset: kill -USR2 (its log, tavod state lines)"
kill -USR2 "$TAVOD_PID"
wait_line "$WORK/tavod.log" "$TAVOD_PID" "tavod state dump end seq=1"
grep "tavod state " "$WORK/tavod.log"

step "port 0 comes out of reset"
"$EMU" ctl "$ROOT" clear 0
status=0
wait "$CLIENT_PID" || status=$?
CLIENT_PID=
grep "rx ind=15" "$WORK/client.out" || true
echo "tavo-client exited with $status"

step "what the monitor printed: its registration, indication 14, the raw SYNC indication, 15"
monitor_status=0
wait "$MONITOR_PID" || monitor_status=$?
MONITOR_PID=
cat "$WORK/monitor.out"
echo "tavo-client monitor exited with $monitor_status"
[[ $status -ne 0 ]] || status=$monitor_status

step "stopping"
exit "$status"
