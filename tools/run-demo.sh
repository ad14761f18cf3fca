#!/usr/bin/env bash
# `make run`: the console simulator with a demo protocol-constants file, and the headless
# stream (kx-stream) against it, until the player app takes its place. Arguments after the
# build directory go to kx-stream (e.g. --seconds 0 streams until Ctrl-C); KX_DEMO_ADDRESS
# picks the loopback address.
set -euo pipefail
build=${1:-build}
shift || true
bin=$build/bin
address=${KX_DEMO_ADDRESS:-127.0.0.2}
regist_key=1112131415161718191a1b1c1d1e1f20
morning=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf

dir=$(mktemp -d)
sim=
cleanup() {
    if [[ -n $sim ]]; then
        kill "$sim" 2>/dev/null || true
        wait "$sim" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT

"$bin/kx-gen-constants" --seed 2026 --out "$dir/constants.json"
"$bin/kx-console-sim" --address "$address" --constants "$dir/constants.json" \
    --regist-key "$regist_key" --morning "$morning" --quiet &
sim=$!
sleep 0.5
if ! kill -0 "$sim" 2>/dev/null; then
    echo "run-demo: the console simulator did not start (is $address:9295 in use?)" >&2
    exit 1
fi
echo "run-demo: console simulator on $address; streaming (Ctrl-C ends it)" >&2
"$bin/kx-stream" --host "$address" --constants "$dir/constants.json" \
    --regist-key "$regist_key" --morning "$morning" --seconds 30 "$@"
