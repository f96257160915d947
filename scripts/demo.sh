#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the reference service on 127.0.0.1 with
# the demo data (kept between runs) and the client signed in to it with the demo account, its
# drive mounted at ~/Quorvia. Runs in the foreground until Ctrl-C or SIGTERM, then stops the
# client (which unmounts the drive) and the service.
#
# Settings (environment):
#   QUORVIA_MOUNT_DIR   where the drive is mounted (default: $HOME/Quorvia); absent or empty
#   QUORVIA_BUILD_DIR   the build folder (default: build)
#   QUORVIA_SKIP_BUILD  1: use the programs already built, install and build nothing
#   QUORVIA_DEMO_PORT   the service's port (default: a free one)
#   QUORVIA_DEMO_SCRIPTED_SIGNIN  1: sign in through the form here and start the client with the
#                       code, also with a display (runs without a display always do)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

: "${HOME:?demo: HOME is not set}"
# What the demo writes (state, logs, preferences) is the user's alone.
umask 077
state_dir="${XDG_STATE_HOME:-$HOME/.local/state}/quorvia-demo"
mkdir -p "$state_dir"
chmod 700 "$state_dir"
# One demo at a time, whatever its mount folder: a second run would rewrite the first's
# preferences, port file, resources and log. The lock goes with this shell; the programs started
# below do not inherit it (9>&-), so a bus or service left behind never blocks a later run.
exec 9>>"$state_dir/demo.lock"
if ! flock -n 9; then
  holder=$(head -n 1 "$state_dir/demo.lock" 2>/dev/null || true)
  echo "demo: another demo is running${holder:+ (process $holder)}; stop it first (Ctrl-C there, or kill -TERM ${holder:-its process})" >&2
  exit 1
fi
printf '%s\n' "$$" > "$state_dir/demo.lock"

build=${QUORVIA_BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$source_dir/$build" ;; esac
if [ "${QUORVIA_SKIP_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quorvia quorvia-refserver quorvia-sign-in
fi
client_bin="$build/src/quorvia"
service_bin="$build/tools/refserver/quorvia-refserver"
sign_in_bin="$build/tools/signin/quorvia-sign-in"
for program in "$client_bin" "$service_bin" "$sign_in_bin"; do
  [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done

config_dir="${XDG_CONFIG_HOME:-$HOME/.config}"
mount_dir=${QUORVIA_MOUNT_DIR:-$HOME/Quorvia}
case "$mount_dir" in /*) ;; *) mount_dir="$PWD/$mount_dir" ;; esac
mount_dir=${mount_dir%/}
mkdir -p "$config_dir"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$state_dir/run"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
fi

# Escaped for a property list: the path is the user's.
xml_escaped() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'; }

is_mounted() {
  local escaped
  escaped=$(printf '%s' "$1" | sed -e 's/\\/\\134/g' -e 's/ /\\040/g' -e 's/\t/\\011/g')
  awk -v point="$escaped" '$5 == point && / - fuse/ { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# The folder must be absent, empty, or a drive left behind by a killed run (the client
# detaches that itself); anything else is the user's and stays untouched.
if is_mounted "$mount_dir" && ls "$mount_dir" >/dev/null 2>&1; then
  echo "demo: a drive is mounted at $mount_dir already (is the client running?)" >&2
  exit 1
fi
if [ -e "$mount_dir" ] && ! is_mounted "$mount_dir"; then
  if [ ! -d "$mount_dir" ] || [ -n "$(ls -A "$mount_dir" 2>/dev/null)" ]; then
    echo "demo: $mount_dir is not empty; choose another folder with QUORVIA_MOUNT_DIR" >&2
    exit 1
  fi
fi

# The client mounts where its "MountPath" preference says; the demo lists every document
# ("EnableCloudView"): those not downloaded yet show as placeholders.
preferences="$config_dir/com.quorvia.Quorvia.plist"
entry=$(printf '\t<key>MountPath</key>\n\t<string>%s</string>\n\t<key>EnableCloudView</key>\n\t<true/>' \
  "$(printf '%s' "$mount_dir" | xml_escaped)")
if [ -s "$preferences" ]; then
  awk -v entry="$entry" '
    skip { skip = 0; next }
    /^\t<key>(MountPath|EnableCloudView)<\/key>$/ { skip = 1; next }
    /^<dict\/>$/ { print "<dict>"; print entry; print "</dict>"; next }
    /^<\/dict>$/ { print entry }
    { print }' "$preferences" > "$preferences.new"
else
  cat > "$preferences.new" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
$entry
</dict>
</plist>
EOF
fi
mv "$preferences.new" "$preferences"

service_pid="" client_pid="" bus_pid="" mounted=""
cleanup() {
  trap - INT TERM EXIT
  local status=${1:-0}
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    echo "demo: stopping the client (it unmounts the drive)"
    kill -TERM "$client_pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$client_pid" 2>/dev/null; then
      echo "demo: the client did not stop in time; killing it" >&2
      kill -KILL "$client_pid" 2>/dev/null || true
      status=1
    fi
    wait "$client_pid" 2>/dev/null || true
  fi
  if [ -n "$mounted" ] && is_mounted "$mount_dir"; then
    echo "demo: $mount_dir was left mounted; detaching it" >&2
    fusermount3 -uz "$mount_dir" 2>/dev/null || umount -l "$mount_dir" 2>/dev/null || true
    status=1
  fi
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$bus_pid" ]; then
    kill -TERM "$bus_pid" 2>/dev/null || true
  fi
  echo "demo: stopped; the service's state stays in $state_dir"
  exit "$status"
}
trap 'cleanup 0' INT TERM
trap 'cleanup $?' EXIT

# Without a display the client runs offscreen; with one it shows its tray icon.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
fi
# The client talks to the desktop over the session bus; a session of its own when there is none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-daemon >/dev/null; then
  bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 9>&-)
  export DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$bus_info" | sed -n 1p)
  bus_pid=$(printf '%s\n' "$bus_info" | sed -n 2p)
fi

# The service: the demo seed on first start, then the state it saved.
: > "$state_dir/service-port"
"$service_bin" --port "${QUORVIA_DEMO_PORT:-0}" --seed tools/refserver/seeds/demo.json \
  --state "$state_dir/service-state.json" > "$state_dir/service-port" 2> "$state_dir/service.log" 9>&- &
service_pid=$!
for _ in $(seq 100); do
  [ -s "$state_dir/service-port" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
port=$(head -n 1 "$state_dir/service-port")
if [ -z "$port" ]; then
  echo "demo: the reference service did not start:" >&2
  cat "$state_dir/service.log" >&2
  exit 1
fi

# The client's configurations point at this service.
resources="$state_dir/resources"
rm -rf "$resources"
cp -r resources "$resources"
for name in WebServiceConfig-PROD.plist WebServiceConfig-Mantest.plist; do
  cat > "$resources/$name" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>protocol</key>
	<string>http</string>
	<key>host</key>
	<string>127.0.0.1</string>
	<key>port</key>
	<string>$port</string>
	<key>serviceurl</key>
	<string>/api</string>
	<key>oauth2-protocol</key>
	<string>http</string>
	<key>oauth2-host</key>
	<string>127.0.0.1</string>
	<key>oauth2-port</key>
	<string>$port</string>
	<key>oauth2-auth-url</key>
	<string>/auth</string>
	<key>download-host</key>
	<string>http://127.0.0.1:$port/updates</string>
</dict>
</plist>
EOF
done
export QUORVIA_RESOURCES_DIR="$resources"

# With a display, the user signs in through the client's own sign-in view. Offscreen (or when
# asked), the demo signs in through the service's sign-in form and the client takes the code with
# "-code" (a client that is signed in already keeps its session and ignores it).
# The client's output file keeps earlier runs: a failure shows only this run's part.
client_output_start=$(stat -c %s "$state_dir/client-output.log" 2>/dev/null || echo 0)
scripted_sign_in=${QUORVIA_DEMO_SCRIPTED_SIGNIN:-}
[ "${QT_QPA_PLATFORM:-}" = offscreen ] && scripted_sign_in=1
if [ "$scripted_sign_in" = 1 ]; then
  code=$(printf '%s\n' demo | "$sign_in_bin" demo@example.com 9>&-) || {
    echo "demo: signing in to the reference service failed" >&2
    exit 1
  }
  "$client_bin" -code "$code" >> "$state_dir/client-output.log" 2>&1 9>&- &
  client_pid=$!
  for _ in $(seq 600); do
    is_mounted "$mount_dir" && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
else
  "$client_bin" >> "$state_dir/client-output.log" 2>&1 9>&- &
  client_pid=$!
  # A client signed in before keeps its sign-in (its general store holds the demo account):
  # no hint then. A start that never signed in leaves a store without it.
  if grep -qa 'demo@example.com' "${XDG_DATA_HOME:-$HOME/.local/share}/com.quorvia.Quorvia/DBGeneral.sqlite" 2>/dev/null; then
    echo "Quorvia is starting, signed in as before. Waiting for the drive at $mount_dir ..."
  else
    cat <<EOF
Quorvia is starting. Sign in from its icon in the status area (or its window):
  E-mail:     demo@example.com
  Password:   demo
Waiting for the drive at $mount_dir ...
EOF
  fi
  # People take their time: no deadline, only the client's end stops the wait.
  while ! is_mounted "$mount_dir" && kill -0 "$client_pid" 2>/dev/null; do
    sleep 0.2
  done
fi
if ! is_mounted "$mount_dir" || ! kill -0 "$client_pid" 2>/dev/null; then
  echo "demo: the drive did not mount at $mount_dir; the client's output:" >&2
  tail -c +"$((client_output_start + 1))" "$state_dir/client-output.log" | tail -n 40 >&2
  exit 1
fi
mounted=1

cat <<EOF
Quorvia demo is running.
  Drive:      $mount_dir   (tenants, then collections, folders and documents)
  Service:    http://127.0.0.1:$port/ (state in $state_dir)
  Sign-in:    demo@example.com / demo
  Logs:       ${XDG_DATA_HOME:-$HOME/.local/share}/com.quorvia.Quorvia/logs/
  Command:    $client_bin
              (not installed; in another terminal: alias quorvia='$client_bin')
Stop with Ctrl-C, or: kill -TERM $$
EOF

# Foreground until the client ends or a signal arrives (the trap cleans up).
set +e
wait "$client_pid"
status=$?
client_pid=""
echo "demo: the client ended (status $status)" >&2
cleanup "$status"
