#!/usr/bin/env bash
# scripts/run-demo as `make run` uses it, with a display (the settings window
# opens and its web engine runs), in a throwaway home that holds the build
# folder as a checkout in a home does: once the demo has run and stopped, the
# home is byte for byte what it was, the build folder apart. No XDG variable
# is set, so every default (~/.config, ~/.local/share, ~/.cache, ~/.local/state)
# falls in that home.
#
#   run_demo_home_test.sh SOURCE_DIR OSTREL_DESKTOP OSTREL_TEST_SERVER
# Exits 77 (skipped) without Xvfb or dbus-daemon.
set -uo pipefail

source_dir=$1 desktop=$2 test_server=$3
xvfb=$(command -v Xvfb) || { echo "skipped: Xvfb missing"; exit 77; }
dbus=$(command -v dbus-daemon) || { echo "skipped: dbus-daemon missing"; exit 77; }

scratch=$(mktemp -d /tmp/ostrel-run-demo-home-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$scratch"
}
trap cleanup EXIT

home="$scratch/home"
build="$home/src/ostrel/build"
# A home as people have one: dot files, the XDG folders with things of their own.
mkdir -p "$home/.config/autostart" "$home/.local/share/applications" "$home/.cache/fontconfig" \
  "$home/.local/state" "$home/Documents" "$build/src" "$build/tests/server"
printf 'export EDITOR=vi\n' >"$home/.bashrc"
printf '[Default Applications]\ntext/html=firefox.desktop\n' >"$home/.config/mimeapps.list"
printf '[Desktop Entry]\nName=Autre\n' >"$home/.config/autostart/autre.desktop"
printf 'cache\n' >"$home/.cache/fontconfig/ancien"
printf 'notes\n' >"$home/Documents/notes.txt"
# What run-demo expects of a build folder.
ln -s "$desktop" "$build/src/ostrel-desktop"
ln -s "$test_server" "$build/tests/server/ostrel-test-server"

# Every entry of the home but the build folder: its type, mode, content
# (or link target).
snapshot() {
  python3 - "$home" "$build" <<'PY'
import hashlib, os, stat, sys
home, build = sys.argv[1:]
for root, dirs, files in os.walk(home):
    dirs[:] = sorted(d for d in dirs if os.path.join(root, d) != build)
    for name in sorted(dirs + files):
        path = os.path.join(root, name)
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            what = "-> " + os.readlink(path)
        elif stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                what = hashlib.sha256(f.read()).hexdigest()
        else:
            what = ""
        print(os.path.relpath(path, home), oct(st.st_mode), what)
PY
}
snapshot >"$scratch/before"

# The display and the session bus of a desktop session, the runtime folder of
# its own; the home's XDG defaults.
mkdir -m 0700 "$scratch/run"
"$xvfb" -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$scratch/display" 2>"$scratch/xvfb.log" &
pids+=("$!")
for _ in $(seq 1 300); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "ÉCHEC : Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME WAYLAND_DISPLAY
export HOME="$home" XDG_RUNTIME_DIR="$scratch/run" DISPLAY=":$(cat "$scratch/display")" NO_COLOR=1
# A bus that starts no service of its own: the desktop's services (keyring,
# accessibility) are the session's, and write into the home for their own sake,
# not for the demo.
cat >"$scratch/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
"$dbus" --config-file="$scratch/bus.conf" --nofork --print-address=5 5>"$scratch/bus" 2>"$scratch/dbus.log" &
pids+=("$!")
for _ in $(seq 1 300); do [ -s "$scratch/bus" ] && break; sleep 0.1; done
[ -s "$scratch/bus" ] || { echo "ÉCHEC : the session bus did not start"; cat "$scratch/dbus.log"; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$scratch/bus")
export DBUS_SESSION_BUS_ADDRESS

failed=0
fail() { echo "ÉCHEC : $*"; failed=1; }

demo="$build/demo/local"
bash "$source_dir/scripts/run-demo" "$build" >"$scratch/demo.log" 2>&1 &
run=$!
pids+=("$run")
# The signs that the demo ran in full: its files synced, and the settings
# window's web engine opened its cache (in a cache home: the demo's own, or
# the user's).
for _ in $(seq 1 600); do
  [ -e "$demo/Ostrel/Bienvenue.txt" ] || ! kill -0 "$run" 2>/dev/null && break
  sleep 0.1
done
[ -e "$demo/Ostrel/Bienvenue.txt" ] || fail "the demo never synced its files"
engine_started() { [ -n "$(find "$home" -path '*/WebKitCache/*/salt' -print -quit 2>/dev/null)" ]; }
for _ in $(seq 1 600); do engine_started || ! kill -0 "$run" 2>/dev/null && break; sleep 0.1; done
engine_started || fail "the settings window's web engine never started"

# Stopped as by Ctrl+C.
kill -TERM "$run"
for _ in $(seq 1 300); do kill -0 "$run" 2>/dev/null || break; sleep 0.1; done
kill -0 "$run" 2>/dev/null && fail "the demo did not stop when asked"
wait "$run" 2>/dev/null

snapshot >"$scratch/after"
if ! diff -u "$scratch/before" "$scratch/after" >"$scratch/diff"; then
  fail "the demo changed the home outside its build folder:"
  cat "$scratch/diff"
fi
[ "$failed" -eq 0 ] || { echo "--- demo"; tail -n 30 "$scratch/demo.log"; }
exit "$failed"
