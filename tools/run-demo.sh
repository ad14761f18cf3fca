#!/usr/bin/env bash
# `make run`: the player Lumra in its window, connected to the console simulator on loopback.
# Everything lives in a demo folder under the build directory (HOME, XDG folders, credentials
# pairing the simulated console, the control socket), and the player runs on a private session
# bus, so nothing reaches the user's own keyring or folders. Without DISPLAY the player runs
# under Xvfb and a screenshot of its window is saved. Ctrl-C (or SIGTERM) runs the player's quit
# sequence, then stops the simulator. Killed outright (SIGKILL), the script leaves a watcher that
# does the same within about 3 s.
#
# Usage: tools/run-demo.sh [BUILD_DIR]
#   KX_DEMO_ADDRESS  loopback address of the simulator (default 127.0.0.2)
#   KX_DEMO_SECONDS  quit by itself after this many seconds of streaming (default: until Ctrl-C)
#   KX_DEMO_DIR      the demo folder (default BUILD_DIR/demo)
#   KX_DEMO_PICTURE  the simulator's picture: moving (default) or still
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
address=${KX_DEMO_ADDRESS:-127.0.0.2}
seconds=${KX_DEMO_SECONDS:-0}
regist_key=1112131415161718191a1b1c1d1e1f20
morning=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf
nickname="Demo PS5"
mac=0a1b2c3d4e5f
demo=${KX_DEMO_DIR:-$build/demo}
picture=${KX_DEMO_PICTURE:-moving}
quit_limit=3  # seconds the player has for its quit sequence

say() { echo "run-demo: $*" >&2; }
started=$(date +%s.%N)
for program in Lumra kxctl kx-console-sim kx-gen-constants; do
    [[ -x $bin/$program ]] || { say "$bin/$program is missing; build first (make build)"; exit 1; }
done

# A fresh demo folder; the screenshot of the last run is replaced too.
# Only what this script makes is removed: KX_DEMO_DIR may name a folder that holds more.
rm -rf "$demo"/{home,data,config,cache,run,constants.json,control.sock,lumra.log,lumra.pid,display,screenshot.png}
mkdir -p "$demo"/{home,data/Lumra,config/Lumra,cache,run}
chmod 700 "$demo"/{run,data,data/Lumra}
constants=$demo/constants.json
# The privacy page has no loopback stand-in: the demo's file leaves it out, and the player then
# shows no privacy link.
"$bin/kx-gen-constants" --seed 2026 --leave-out privacy_url --out "$constants"
b64() { printf "$(sed 's/../\\x&/g' <<<"$1")" | base64; }  # hex digits to Base64
key_b64=$(b64 "$regist_key")
morning_b64=$(b64 "$morning")
mac_text=$(sed 's/../&:/g; s/:$//' <<<"$mac")
# Paired with the simulated console; the account's tokens are placeholders that are never sent,
# since the console is found on the LAN.
cat >"$demo/data/Lumra/credentials.json" <<EOF
{"accountID": "ZGVtby1hY2M=",
 "console": {"nickname": "$nickname", "address": "$address", "isPS5": true, "mac": "$mac_text",
             "registKey": "$key_b64", "morning": "$morning_b64"},
 "psn": {"access": "demo-placeholder", "refresh": "demo-placeholder", "expires": 2000000000}}
EOF
chmod 600 "$demo/data/Lumra/credentials.json"
# The picture fits the software decoder and presenter of a machine without a GPU.
cat >"$demo/config/Lumra/settings.json" <<EOF
{"profile": {"width": 1280, "height": 720, "fps": 60, "bitrateKbps": 8000, "codec": "h264"}}
EOF
chmod 600 "$demo/config/Lumra/settings.json"

export HOME=$demo/home XDG_DATA_HOME=$demo/data XDG_CONFIG_HOME=$demo/config XDG_CACHE_HOME=$demo/cache
export XDG_RUNTIME_DIR=$demo/run VANTO_SOCKET=$demo/control.sock KX_PROTOCOL_CONSTANTS=$constants
unset DBUS_SESSION_BUS_ADDRESS
# The sign-in web view's sandbox cannot run as root.
[[ $(id -u) -ne 0 ]] || export QTWEBENGINE_DISABLE_SANDBOX=1

sim= xvfb= session= player= napper= hurry=
# Every process this demo starts carries this tag in its environment, also the ones that leave
# their process group (the keyring daemon): the last step of the cleanup ends whatever holds it.
tag=$$-$RANDOM$RANDOM
tagged() { env KX_DEMO_RUN="$tag" "$@"; }
# Pids of the processes that hold the tag, read without starting any process.
tagged_pids() {
    local dir var
    for dir in /proc/[0-9]*; do
        while IFS= read -r -d '' var; do
            if [[ $var == "KX_DEMO_RUN=$tag" ]]; then echo "${dir#/proc/}"; break; fi
        done 2>/dev/null <"$dir/environ" || true
    done
}
# SIGKILL runs no trap, so a watcher in a session of its own outlives this script: once the
# script is gone it asks the player to quit (3 s), then ends whatever else carries the tag.
watch_over() {
    local script=$1 pid i left
    while kill -0 "$script" 2>/dev/null; do sleep 0.2; done
    for pid in $(tagged_pids); do
        [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *bin/Lumra* ]] && kill -TERM "$pid" 2>/dev/null
    done
    for ((i = 0; i < 30; i++)); do
        left=$(for pid in $(tagged_pids); do tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null; echo; done | grep -c 'bin/Lumra')
        [[ $left -eq 0 ]] && break
        sleep 0.1
    done
    for ((i = 0; i < 20; i++)); do
        left=$(tagged_pids)
        [[ -z $left ]] && break
        kill -TERM $left 2>/dev/null
        [[ $i -lt 10 ]] || kill -KILL $left 2>/dev/null
        sleep 0.1
    done
}
env -u VANTO_SOCKET tag="$tag" setsid bash -c "$(declare -f tagged_pids watch_over); watch_over $$" \
    </dev/null >/dev/null 2>&1 &
alive() { [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; }
# Waits up to $2 seconds for pid $1 to end; a second Ctrl-C or SIGTERM cuts the wait short.
await() {
    local i
    for ((i = 0; i < $2 * 20; i++)); do
        alive "$1" || return 0
        [[ -z $hurry ]] || break
        sleep 0.05
    done
    ! alive "$1"
}
# SIGTERM to the process group that pid $1 leads, SIGKILL after $2 seconds.
stop_group() {
    alive "$1" || return 0
    kill -TERM -- "-$1" 2>/dev/null || kill -TERM "$1" 2>/dev/null || true
    await "$1" "$2" || kill -KILL -- "-$1" 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
finish() {
    # The cleanup runs to its end: a second signal only shortens its waits.
    trap 'hurry=1' INT TERM HUP
    trap - EXIT
    local i pid left
    if alive "$player"; then
        say "quitting the player"
        kill -INT "$player" 2>/dev/null || true
        if ! await "$player" "$quit_limit"; then
            say "the player did not quit within ${quit_limit} s; ending it"
            kill -KILL "$player" 2>/dev/null || true
        fi
    fi
    stop_group "$session" 2  # the private bus with its keyring
    stop_group "$sim" 2
    stop_group "$xvfb" 2
    if alive "$napper"; then kill "$napper" 2>/dev/null || true; fi
    # Whatever is left of this demo, wherever it went.
    for ((i = 0; i < 20; i++)); do
        left=$(tagged_pids)
        [[ -z $left ]] && break
        for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
        sleep 0.05
    done
    rm -f "$demo/lumra.pid" "$demo/display"
    trap - INT TERM HUP
}
# A wait that a signal interrupts at once (bash runs a trap only after a foreground command).
nap() {
    sleep "$1" &
    napper=$!
    wait "$napper" || true
    napper=
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Each child runs in a session of its own, so a Ctrl-C reaches only this script, which ends
# them in order.
tagged setsid "$bin/kx-console-sim" --address "$address" --constants "$constants" --nickname "$nickname" --mac "$mac" \
    --regist-key "$regist_key" --morning "$morning" --picture "$picture" --quiet &
sim=$!
sleep 0.3
kill -0 "$sim" 2>/dev/null || { say "the console simulator did not start (is $address:9295 in use?)"; exit 1; }
say "console simulator \"$nickname\" on $address"

if [[ -z ${DISPLAY:-} ]]; then
    exec 3>"$demo/display"
    tagged setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null &
    xvfb=$!
    exec 3>&-
    for ((i = 0; i < 100; i++)); do [[ -s $demo/display ]] && break; sleep 0.05; done
    [[ -s $demo/display ]] || { say "Xvfb did not start"; exit 1; }
    export DISPLAY=:$(head -n1 "$demo/display")
    export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
    say "no DISPLAY: the player runs under Xvfb on $DISPLAY"
fi

# The player on a private session bus with an unlocked keyring of the demo folder's own.
tagged setsid dbus-run-session -- sh -c '
    printf demo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
    echo $$ >"$1/lumra.pid"
    exec "$2" --connect' sh "$demo" "$bin/Lumra" 2>"$demo/lumra.log" &
session=$!
for ((i = 0; i < 100; i++)); do [[ -s $demo/lumra.pid ]] && break; sleep 0.05; done
player=$(cat "$demo/lumra.pid" 2>/dev/null || true)
[[ -n $player ]] || { say "the player did not start (see $demo/lumra.log)"; exit 1; }

# Bounded, so that a player that stopped answering never holds up the script or its signals.
kxctl() { timeout 10 "$bin/kxctl" "$@"; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
presented() { kxctl stats 2>/dev/null | sed -n 's/^    "framesPresentedConfirmed": \([0-9]*\),*$/\1/p'; }
phase=
for ((i = 0; i < 300; i++)); do
    kill -0 "$player" 2>/dev/null || { say "the player ended (see $demo/lumra.log)"; exit 1; }
    phase=$(kxctl status 2>/dev/null | sed -n 's/^  "phase": "\(.*\)",$/\1/p' || true)
    [[ $phase == streaming || $phase == failed ]] && break
    sleep 0.1
done
if [[ $phase != streaming ]]; then
    say "the player did not reach streaming (phase: ${phase:-unknown}); see $demo/lumra.log"
    kxctl status >&2 || true
    exit 1
fi
streaming_after=$(elapsed "$started")
say "streaming after $streaming_after s"
say "control it with: VANTO_SOCKET=$VANTO_SOCKET $bin/kxctl status   (or stats, press cross, ...)"

# The window's presentation rate over three seconds.
sleep 1
p0=$(presented) t0=$(now)
sleep 3
p1=$(presented)
fps=$(awk -v a="$p0" -v b="$p1" -v t="$t0" -v n="$(now)" 'BEGIN { if (a == "" || b == "") print "?"; else printf "%.1f", (b - a) / (n - t) }')
say "the window presents $fps frames per second"
if [[ -n $xvfb ]] && ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1280x800 -i "$DISPLAY" -frames:v 1 "$demo/screenshot.png"; then
    say "screenshot of the window: $demo/screenshot.png"
fi

if [[ $seconds -gt 0 ]]; then
    nap "$seconds"
    # Measured: the quit sequence, and what it leaves behind.
    quit_started=$(now)
    finish
    quit_took=$(elapsed "$quit_started")
    left=0
    for pid in $sim $xvfb $session $player $(tagged_pids); do kill -0 "$pid" 2>/dev/null && left=$((left + 1)); done
    [[ -e $VANTO_SOCKET ]] && left=$((left + 1))
    echo "{\"streaming_after_s\": $streaming_after, \"presented_fps\": \"$fps\", \"quit_s\": $quit_took, \"left_behind\": $left," \
         "\"goal\": \"streaming within 5 s, >= 58 fps at 60 Hz, quit within 3 s leaving nothing\"}"
    exit 0
fi
say "Ctrl-C ends the demo"
while kill -0 "$player" 2>/dev/null; do sleep 0.2; done
say "the player ended"
