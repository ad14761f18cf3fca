#!/usr/bin/env bash
# The whole-stream goals, measured with kx-stream against the console simulator. Prints one
# JSON summary per run and a verdict line per goal. Usage: bench/stream/stream_goals.sh [build]
# (KX_GOAL_SECONDS shortens the 60-second runs).
set -euo pipefail
build=${1:-build}
bin=$build/bin
secs=${KX_GOAL_SECONDS:-60}
key=1112131415161718191a1b1c1d1e1f20
morning=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin/kx-gen-constants" --seed 2026 --out "$dir/c.json"
common=(--constants "$dir/c.json" --regist-key "$key" --morning "$morning" --quiet)

run() {  # name, then kx-stream options
    local name=$1
    shift
    echo "== $name" >&2
    "$bin/kx-stream" "${common[@]}" "$@" --json "$dir/$name.json" > /dev/null
    cat "$dir/$name.json"
}

# In-process console: frame counts on both ends and input-to-console time.
run clean --embedded-console --host 127.0.12.70 --seconds "$secs" --no-generation
run generation30 --embedded-console --host 127.0.12.71 --seconds 20 --fps 30
run loss2 --embedded-console --host 127.0.12.72 --seconds "$secs" --no-generation --impair loss=0.02 --impair-seed 7
run outage --embedded-console --host 127.0.12.73 --seconds 20 --no-generation --outage 8000:300

# CPU of receiving and decoding alone: the console runs in its own process.
"$bin/kx-console-sim" --address 127.0.12.74 --constants "$dir/c.json" --regist-key "$key" --morning "$morning" \
    --quiet &
sim=$!
sleep 0.5
run cpu --host 127.0.12.74 --seconds 20 --no-generation --no-input || true
kill "$sim"
wait "$sim" 2>/dev/null || true

python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
r = {n: json.load(open(f"{d}/{n}.json")) for n in ["clean", "generation30", "loss2", "outage", "cpu"]}
def verdict(ok, text): print(("PASS " if ok else "FAIL ") + text)
c = r["clean"]
verdict(c["framesReceived"] >= c["consoleFramesSent"] - 2 and c["framesMissingFromPictures"] == 0 and c["decodeErrors"] == 0,
        f"no loss: received {c['framesReceived']} of {c['consoleFramesSent']} sent, decoded {c['framesDecoded']}, queued {c['framesQueued']}")
g = r["generation30"]
print(f"INFO generation 30->60: generated {g['framesGenerated']}, presented {g['framesPresented']} "
      f"({g['framesPresentedGenerated']} generated) in {g['streamedSeconds']:.0f} s; interpolation p50 "
      f"{g['interpolationMs']['p50']:.1f} ms, p95 {g['interpolationMs']['p95']:.1f} ms ({g['framePath']} path)")
l = r["loss2"]
share = l["framesDecoded"] / max(1, l["consoleFramesSent"])
verdict(share >= 0.99 and l["maxStallMs"] <= 1000, f"2% loss: {share*100:.2f}% of frames decoded, longest stall {l['maxStallMs']:.0f} ms")
o = r["outage"]
verdict(o["maxStallMs"] <= 300 + 1000 + 100, f"300 ms outage: longest stall {o['maxStallMs']:.0f} ms (IDR frames {o['consoleIdrFrames']})")
verdict(c["inputStatesReachedConsole"] == c["inputStatesSent"] and c["inputToConsoleMs"]["p95"] <= 20,
        f"input: {c['inputStatesReachedConsole']} of {c['inputStatesSent']} states reached the console, p95 {c['inputToConsoleMs']['p95']:.1f} ms")
print(f"INFO CPU per second of {r['cpu']['width']}x{r['cpu']['height']}@{r['cpu']['fps']} stream, receive and decode: "
      f"{r['cpu']['cpuSecondsPerStreamSecond']:.3f} s")
PY
