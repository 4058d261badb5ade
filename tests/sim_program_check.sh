#!/bin/sh
# varnok-sim as a program: --help names every receiver choice, and
# varnok-flash updates a varnok-sim made with all of them at once (their bad
# values are refused in sim_arguments_check.cmake).
#   sim_program_check.sh VARNOK_SIM VARNOK_FLASH
set -u
sim=$1
flash=$2
fail() {
  echo "sim_program_check: $*" >&2
  exit 1
}

help=$("$sim" --help) || fail "varnok-sim --help failed"
for option in --erase-write-names --read-header --confirm-late --reset --chatter --quiet-while-erasing; do
  printf '%s\n' "$help" | grep -q -- "^  $option" || fail "varnok-sim --help does not name $option"
done

work=$(mktemp -d) || fail "no scratch directory"
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
"$sim" --erase-write-names status --read-header 0xff,0,7 --confirm-late 1500 --reset answered-then-silent \
  --chatter --quiet-while-erasing >"$work/sim.out" 2>"$work/sim.err" &
pid=$!
tries=0
while [ ! -s "$work/sim.out" ] && [ "$tries" -lt 100 ]; do
  sleep 0.1
  tries=$((tries + 1))
done
device=$(head -n 1 "$work/sim.out")
[ -n "$device" ] || fail "varnok-sim printed no device"

VARNOK_ALLOW_STANDIN=1 XDG_STATE_HOME="$work/state" "$flash" --port "$device" >"$work/flash.out" 2>&1
status=$?
kill -INT "$pid"
wait "$pid"
pid=
[ "$status" -eq 0 ] || fail "varnok-flash exited $status: $(tail -n 5 "$work/flash.out")"
grep -q "Update successful" "$work/flash.out" || fail "varnok-flash did not say Update successful"
grep -q "flash holds the firmware image" "$work/sim.err" || fail "varnok-sim: $(cat "$work/sim.err")"
echo "sim_program_check: varnok-flash updated a receiver made with every choice"
