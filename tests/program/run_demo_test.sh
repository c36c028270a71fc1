#!/usr/bin/env bash
# scripts/run-demo as `make run` uses it, on a scratch build folder that points
# at the real programs, without a display:
# - a second run while a demo runs stops with a message and leaves the first
#   demo's files alone;
# - a run whose program hands over to an Ostrel already running in the session
#   fails instead of reporting success;
# - with SERVER, a refused sign-in shows the server's own message, and a server
#   that cannot be reached says so;
# - the program writes its desktop entries into the demo's own XDG homes,
#   never into the user's;
# - a later run finds the demo folder and the server's files again; FRESH=1
#   starts afresh.
#
#   run_demo_test.sh SOURCE_DIR OSTREL_DESKTOP OSTREL_TEST_SERVER
set -uo pipefail

source_dir=$1 desktop=$2 test_server=$3
scratch=$(mktemp -d /tmp/ostrel-run-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# What run-demo expects of a build folder.
mkdir -p "$scratch/build/src" "$scratch/build/tests/server"
ln -s "$desktop" "$scratch/build/src/ostrel-desktop"
ln -s "$test_server" "$scratch/build/tests/server/ostrel-test-server"
# A session of its own: its runtime folder (single instance), home and desktop folders.
for d in run home config data; do mkdir -m 0700 "$scratch/$d"; done
unset DISPLAY WAYLAND_DISPLAY
export XDG_RUNTIME_DIR="$scratch/run" HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" \
  XDG_DATA_HOME="$scratch/data" NO_COLOR=1

failed=0
fail() { echo "ÉCHEC : $*"; failed=1; }
run_demo() { bash "$source_dir/scripts/run-demo" "$scratch/build" "$@"; }
wait_for() {  # wait_for FILE: up to 30 s
  for _ in $(seq 1 300); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}

# 1. Two runs at once.
demo="$scratch/build/demo/local"
bash "$source_dir/scripts/run-demo" "$scratch/build" >"$scratch/first.log" 2>&1 &
first=$!  # the script itself, so that the signal below reaches its trap
pids+=("$first")
if ! wait_for "$demo/Ostrel/Bienvenue.txt"; then
  fail "the first demo never synced its files"; cat "$scratch/first.log"
fi
second_out=$(run_demo 2>&1)
second_rc=$?
[ "$second_rc" -ne 0 ] || fail "a second run while a demo runs reported success"
grep -q "une démo tourne déjà" <<<"$second_out" || fail "no clear message for the second run: $second_out"
[ -e "$demo/Ostrel/Bienvenue.txt" ] || fail "the second run deleted the running demo's files"
[ -e "$demo/config/client.json" ] || fail "the second run deleted the running demo's configuration"
kill -0 "$first" 2>/dev/null || fail "the first demo ended"

# The desktop entries written at every start are the demo's own.
wait_for "$demo/xdg/data/applications/ostrel-handler-ostrel.desktop" ||
  fail "the URL-scheme handler was not written into the demo's data home"
written=$(find "$scratch/config" "$scratch/data" "$scratch/home" -mindepth 1 2>/dev/null)
[ -z "$written" ] || fail "the demo wrote into the user's desktop folders: $written"

# 2. A run whose program hands over: the first demo's program is the running
# instance of this session; a demo on another server slot starts a program
# that hands over to it.
server_log="$scratch/server.log"
mkdir -p "$scratch/server-data"
"$test_server" --port 0 --data "$scratch/server-data" --user demo:demo >"$server_log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for "$server_log"
for _ in $(seq 1 100); do grep -q '^listening on ' "$server_log" && break; sleep 0.1; done
server=$(sed -n 's/^listening on //p' "$server_log" | head -n1)
handover_out=$(OSTREL_LOGIN=demo OSTREL_PASSWORD=demo run_demo "$server" 2>&1)
handover_rc=$?
[ "$handover_rc" -ne 0 ] || fail "a run that handed over reported success"
grep -q "a passé la main" <<<"$handover_out" || fail "no clear message for the hand-over: $handover_out"

# 3. Sign-in refused, and a server out of reach.
refused_out=$(OSTREL_LOGIN=demo OSTREL_PASSWORD=faux run_demo "$server" 2>&1)
[ $? -ne 0 ] || fail "a refused sign-in reported success"
grep -q "identifiant ou mot de passe incorrect" <<<"$refused_out" || fail "the server's message is not shown: $refused_out"
grep -q "curl: (22)" <<<"$refused_out" && fail "curl's own line is shown: $refused_out"
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
unreachable_out=$(OSTREL_LOGIN=demo OSTREL_PASSWORD=demo run_demo "http://127.0.0.1:$closed_port" 2>&1)
[ $? -ne 0 ] || fail "an unreachable server reported success"
grep -q "serveur injoignable" <<<"$unreachable_out" || fail "no clear line for an unreachable server: $unreachable_out"

# The first demo still stops cleanly when asked (as on Ctrl+C; a background job ignores SIGINT).
kill -TERM "$first"
for _ in $(seq 1 300); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
kill -0 "$first" 2>/dev/null && fail "the first demo did not stop when asked"
grep -q "arrêt propre signalé au serveur" "$scratch/first.log" || fail "the first demo did not stop cleanly"

# 4. The next run keeps the demo: a file of the user's, the server's files;
# FRESH=1 starts afresh.
stop_demo() {  # stop_demo PID
  kill -TERM "$1"
  for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
}
echo "à garder" >"$demo/Ostrel/mien.txt"
bash "$source_dir/scripts/run-demo" "$scratch/build" >"$scratch/again.log" 2>&1 &
again=$!
pids+=("$again")
# The user's file reaches the server: the second run's program synced the kept folder.
for _ in $(seq 1 300); do
  [ -e "$demo/server-data/journal.jsonl" ] && grep -q 'mien.txt' "$demo/server-data/journal.jsonl" && break
  sleep 0.1
done
grep -q 'mien.txt' "$demo/server-data/journal.jsonl" 2>/dev/null ||
  { fail "the second run did not sync the kept folder"; cat "$scratch/again.log"; }
stop_demo "$again"
[ -e "$demo/Ostrel/mien.txt" ] || fail "a second run deleted a file of the demo folder"
[ -e "$demo/Ostrel/Bienvenue.txt" ] || fail "a second run lost the server's files"
grep -q "a passé la main\|refuse" "$scratch/again.log" && fail "the second run failed: $(cat "$scratch/again.log")"
FRESH=1 bash "$source_dir/scripts/run-demo" "$scratch/build" >"$scratch/fresh.log" 2>&1 &
fresh=$!
pids+=("$fresh")
# Its program has started once the script named the folder; then its files arrive.
for _ in $(seq 1 300); do grep -q "dossier synchronisé" "$scratch/fresh.log" && break; sleep 0.1; done
wait_for "$demo/Ostrel/Bienvenue.txt" || { fail "the fresh run never synced its files"; cat "$scratch/fresh.log"; }
stop_demo "$fresh"
[ -e "$demo/Ostrel/mien.txt" ] && fail "FRESH=1 kept the earlier demo folder"
grep -q 'mien.txt' "$demo/server-data/journal.jsonl" 2>/dev/null && fail "FRESH=1 kept the server's earlier data"

[ "$failed" -eq 0 ] || { echo "--- first demo"; tail -n 40 "$scratch/first.log"; echo "--- fresh demo"; tail -n 20 "$scratch/fresh.log"; }
exit "$failed"
