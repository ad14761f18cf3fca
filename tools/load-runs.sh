#!/usr/bin/env bash
# Whole-suite runs under load, to find the tests that fail only when the machine is busy.
#
# Usage: tools/load-runs.sh [-n RUNS] [-m MODE] [-b BUILD_DIR] [-j JOBS] [-R REGEX] [-E REGEX]
#                           [-o OUT_DIR] [-T RUN_SECONDS] [-x]
#   -n RUNS         runs one after the other (default 1)
#   -m MODE         stress:   `stress-ng --cpu JOBS` (one busy worker per core) beside `ctest -j JOBS`
#                   two-core: `taskset -c 0,1 ctest -j 2` (the tests' children keep the affinity)
#                   plain:    `ctest -j JOBS` alone
#                   (default stress)
#   -b BUILD_DIR    a built tree (default build)
#   -j JOBS         ctest's jobs and stress-ng's workers (default nproc; two-core: 2)
#   -R / -E REGEX   passed to ctest (only / except the tests whose names match)
#   -o OUT_DIR      where the logs go (default BUILD_DIR/load-runs/<date-time>)
#   -T RUN_SECONDS  a run still going after this long is stopped and counted red (default 1800)
#   -x              stop at the first red run
# Each run keeps in OUT_DIR: run-N.log (ctest --output-on-failure: every failed test's output),
# run-N-LastTest.log (Testing/Temporary/LastTest.log: every test's output) and run-N-failed.txt.
# One line per run is printed as it ends, then a table of all runs; the exit status is 0 when
# every run was green. Both stress-ng and ctest run under `nice -n 5`, so that other work on a
# shared machine is not starved; the tests still find every core busy.
set -uo pipefail

runs=1 mode=stress build=build jobs="" only="" except="" out="" run_limit=1800 stop_at_red=0
while getopts "n:m:b:j:R:E:o:T:xh" opt; do
    case $opt in
        n) runs=$OPTARG ;;
        m) mode=$OPTARG ;;
        b) build=$OPTARG ;;
        j) jobs=$OPTARG ;;
        R) only=$OPTARG ;;
        E) except=$OPTARG ;;
        o) out=$OPTARG ;;
        T) run_limit=$OPTARG ;;
        x) stop_at_red=1 ;;
        *) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2 ;;
    esac
done
say() { echo "load-runs: $*" >&2; }
case $mode in
    stress) [[ -n $jobs ]] || jobs=$(nproc) ;;
    two-core) [[ -n $jobs ]] || jobs=2 ;;
    plain) [[ -n $jobs ]] || jobs=$(nproc) ;;
    *) say "unknown mode '$mode' (stress, two-core or plain)"; exit 2 ;;
esac
[[ $runs =~ ^[1-9][0-9]*$ ]] || { say "-n wants a positive number"; exit 2; }
build=$(cd "$build" 2>/dev/null && pwd) || { say "no build directory '$build'"; exit 2; }
[[ -f $build/CTestTestfile.cmake ]] || { say "$build is not a configured build (no CTestTestfile.cmake)"; exit 2; }
if [[ $mode == stress ]] && ! command -v stress-ng >/dev/null; then
    say "stress-ng is missing (apt-get install stress-ng, or .ci/deps.sh)"; exit 2
fi
if [[ $mode == two-core ]]; then
    command -v taskset >/dev/null || { say "taskset is missing (util-linux)"; exit 2; }
    [[ $(nproc --all) -ge 2 ]] || { say "two-core mode needs two cores"; exit 2; }
fi
[[ -n $out ]] || out=$build/load-runs/$(date +%Y%m%d-%H%M%S)-$mode
mkdir -p "$out"
out=$(cd "$out" && pwd)
table=$out/summary.txt

# Everything this script starts, by process id; ended on any exit.
stress_pid="" sampler_pid="" ctest_pid=""
stop_children() {
    local p
    for p in $ctest_pid $stress_pid $sampler_pid; do
        # Each was started in its own process group: end the group, then the leader.
        kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null
    done
    for p in $ctest_pid $stress_pid $sampler_pid; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.5; done
        kill -KILL -- "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    ctest_pid="" stress_pid="" sampler_pid=""
}
trap 'stop_children' EXIT
trap 'say "interrupted"; exit 130' INT TERM HUP

ctest_args=(--output-on-failure --timeout 600 -j "$jobs")
[[ -n $only ]] && ctest_args+=(-R "$only")
[[ -n $except ]] && ctest_args+=(-E "$except")
runner=(nice -n 5)
[[ $mode == two-core ]] && runner+=(taskset -c 0,1)

printf '%-4s %-19s %-8s %5s %5s %5s %7s %14s  %s\n' run start mode pass fail total wall "load avg/max" failed | tee "$table"
red_runs=0 done_runs=0
for ((i = 1; i <= runs; i++)); do
    log=$out/run-$i.log
    start_human=$(date '+%Y-%m-%d %H:%M:%S')
    start=$(date +%s)
    if [[ $mode == stress ]]; then
        # Bounded by its own timeout as well as by the trap.
        setsid nice -n 5 stress-ng --cpu "$jobs" --timeout "$((run_limit + 60))s" --quiet >"$out/run-$i-stress.log" 2>&1 &
        stress_pid=$!
        sleep 2  # every worker running before the first test starts
    fi
    # The one-minute load average every 5 s while the suite runs.
    setsid bash -c "for ((k = 0; k < $((run_limit / 5 + 20)); k++)); do cut -d' ' -f1 /proc/loadavg; sleep 5; done" \
        >"$out/run-$i-load.txt" 2>/dev/null &
    sampler_pid=$!
    (cd "$build" && exec setsid timeout --kill-after=30 "$run_limit" "${runner[@]}" ctest "${ctest_args[@]}") >"$log" 2>&1 &
    ctest_pid=$!
    wait "$ctest_pid"
    rc=$?
    ctest_pid=""
    stop_children
    wall=$(($(date +%s) - start))
    cp -f "$build/Testing/Temporary/LastTest.log" "$out/run-$i-LastTest.log" 2>/dev/null
    # "NN% tests passed, F tests failed out of T"
    counts=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [[ -n $counts ]]; then
        fail=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$counts")
        total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$counts")
        pass=$((total - fail))
    else
        fail="?" total="?" pass="?"
    fi
    # The names under "The following tests FAILED:", e.g. "	 12 - Suite.Name (Failed)".
    sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
        sed -E 's/^[[:space:]]+[0-9]+ - //' >"$out/run-$i-failed.txt"
    failed=$(paste -sd ';' "$out/run-$i-failed.txt" | sed 's/;/; /g')
    [[ $rc -eq 124 || $rc -eq 137 ]] && failed="(run stopped after ${run_limit}s) $failed"
    load=$(awk '{ s += $1; if ($1 > m) m = $1; n++ } END { if (n) printf "%.1f/%.1f", s / n, m; else print "-" }' \
        "$out/run-$i-load.txt")
    green=0
    [[ $rc -eq 0 && $fail == 0 ]] && green=1
    ((green)) || red_runs=$((red_runs + 1))
    done_runs=$i
    line=$(printf '%-4s %-19s %-8s %5s %5s %5s %6ss %14s  %s' "$i" "$start_human" "$mode" "$pass" "$fail" "$total" \
        "$wall" "$load" "${failed:-"-"}")
    echo "$line" >>"$table"
    say "$line"
    ((green == 0 && stop_at_red)) && break
done
echo
cat "$table"
echo "load-runs: $((done_runs - red_runs)) of $done_runs runs green (mode $mode, -j $jobs); logs in $out"
[[ $red_runs -eq 0 ]]
