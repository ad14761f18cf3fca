#!/usr/bin/env bash
# How long the network lab takes to build and to remove, per client NAT (root only). Prints
# one JSON line per NAT and the goal (a lab builds in a few seconds, so tests can each make
# their own). Usage: bench/lab/lab_build.sh [build] [rounds]   (default build, 3 rounds)
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
[ "$(id -u)" -eq 0 ] || { echo "lab_build: needs root" >&2; exit 2; }
lab=$(cd "$(dirname "$0")/../../tools/lab" && pwd)/kx-lab.sh
names=()
trap 'for n in "${names[@]}"; do bash "$lab" down "$n" >/dev/null 2>&1 || true; done' EXIT

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }

for nat in masq random bydest kxnat:+4 upnp; do
    ups=() downs=()
    for ((r = 1; r <= rounds; r++)); do
        opts=(--client-nat "$nat")
        [ "$nat" = upnp ] && opts=(--client-nat masq --upnp)
        t0=$EPOCHREALTIME
        name=$(bash "$lab" up --owner $$ --kx-nat "$build/bin/kx-nat" "${opts[@]}" | sed -n 's/^KX_LAB=//p')
        t1=$EPOCHREALTIME
        names+=("$name")
        bash "$lab" down "$name"
        t2=$EPOCHREALTIME
        ups+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.2f", b - a}')")
        downs+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN{printf "%.2f", b - a}')")
    done
    printf '{"nat":"%s","rounds":%d,"up_s_median":%s,"down_s_median":%s,"goal":"up in a few seconds","load":"%s"}\n' \
        "$nat" "$rounds" "$(median "${ups[@]}")" "$(median "${downs[@]}")" "$(cut -d' ' -f1-3 /proc/loadavg)"
done
