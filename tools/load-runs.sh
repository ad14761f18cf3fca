#!/usr/bin/env bash
# Whole-suite runs under load, to find the tests that fail only when the machine is busy.
#
# Usage: tools/load-runs.sh [-n RUNS] [-m MODE] [-b BUILD_DIR] [-j JOBS] [-R REGEX] [-E REGEX]
#                           [-o OUT_DIR] [-T RUN_SECONDS] [-x]
#   -n RUNS         runs one after the other (default 1)
#   -m MODE         stress:   `stress-ng --cpu N` (one busy worker per core) beside ctest
#                   two-core: as `make test` runs on a two-core machine: `taskset -c 0,1` and
#                             ctest at the Makefile's TEST_JOBS for two cores, -j 8 (the tests'
#                             children keep the affinity)
#                   plain:    ctest alone
#                   (default stress)
#   -b BUILD_DIR    a built tree (default build)
#   -j JOBS         ctest's jobs and stress-ng's workers (default: stress-ng one per core, ctest as
#                   the Makefile's TEST_JOBS, the cores but at least 8; two-core: 8)
#   -R / -E REGEX   passed to ctest (only / except the tests whose names match)
#   -o OUT_DIR      where the logs go (default BUILD_DIR/load-runs/<date-time>)
#   -T RUN_SECONDS  a run still going after this long is stopped and counted red (default 1800)
#   -x              stop at the first red run
# Each run keeps in OUT_DIR: run-N.log (ctest --output-on-failure: every failed test's output),
# run-N-LastTest.log (Testing/Temporary/LastTest.log: every test's output), run-N-failed.txt
# and run-N-left.txt (what the run left behind).
# After each run nothing of the suite may be left: no process it started (found through a cgroup
# made for the run, and through a variable in the environment of everything it started) and no
# file in /tmp (as root the run has a /tmp of its own, a folder under OUT_DIR mounted over /tmp
# in a mount namespace of its own; otherwise new /tmp entries of the suite's names are looked
# for). What is left is named in the table, then ended or removed, and the run counts red.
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
    stress | plain) cores=$(nproc) ;;
    two-core) cores=2 ;;
    *) say "unknown mode '$mode' (stress, two-core or plain)"; exit 2 ;;
esac
[[ -z $jobs || $jobs =~ ^[1-9][0-9]*$ ]] || { say "-j wants a positive number"; exit 2; }
# Without -j, the Makefile's TEST_JOBS: ctest runs at least 8 tests at once (they mostly wait).
test_jobs=${jobs:-$((cores < 8 ? 8 : cores))}
jobs=${jobs:-$cores}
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

# ---- What a run leaves behind.
# A cgroup per run holds every process the run starts, also those that detach from their parent
# (a daemon's double fork): cgroup v2 where it is mounted, else a v1 hierarchy. Root only.
cgroup_base=""
if [[ $(id -u) == 0 ]]; then
    for dir in $(findmnt -n -t cgroup2 -o TARGET 2>/dev/null) /sys/fs/cgroup/pids /sys/fs/cgroup/freezer; do
        probe=$dir/kx-load-runs-probe-$$
        if mkdir "$probe" 2>/dev/null; then
            rmdir "$probe"
            cgroup_base=$dir
            break
        fi
    done
fi
# As root each run gets a /tmp of its own (a mount namespace whose /tmp is a folder of the run).
private_tmp=0
[[ $(id -u) == 0 ]] && command -v unshare >/dev/null && unshare --mount true 2>/dev/null && private_tmp=1
# ctest writes into the build tree by its absolute path, which must not lie under the private /tmp.
[[ $build == /tmp || $build == /tmp/* ]] && private_tmp=0
# Names the suite gives its files in /tmp (for a run without a /tmp of its own).
suite_tmp_names='^(kx|velnor)'
run_token=""  # KX_LOAD_RUN in the environment of everything a run starts

# "PID ARGS" of every process of the run still there: in its cgroup or with its token.
run_processes() {
    local cg=$1 pid
    {
        [[ -n $cg && -f $cg/cgroup.procs ]] && cat "$cg/cgroup.procs"
        for pid in $(grep -lsazx -- "KX_LOAD_RUN=$run_token" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
            echo "$pid"
        done
    } | sort -un | while read -r pid; do
        [[ $pid == "$$" || $pid == "$BASHPID" ]] && continue
        local args
        args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || continue
        [[ -n $args ]] || args="[$(cat "/proc/$pid/comm" 2>/dev/null)]"
        echo "$pid ${args% }"
    done
}

# The /tmp entries of the suite's names, one a line (a run without a /tmp of its own).
suite_tmp_entries() {
    find /tmp -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | grep -E "$suite_tmp_names" | sort
}

# Writes what the run left to $1 (one line each) and ends or removes it.
check_left() {
    local left=$1 cg=$2 tmp=$3 before=$4
    : >"$left"
    # Processes: a moment for those the suite's end is still ending, then whatever remains.
    local procs=""
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        procs=$(run_processes "$cg")
        [[ -z $procs ]] && break
        sleep 0.5
    done
    if [[ -n $procs ]]; then
        while read -r line; do echo "process $line" >>"$left"; done <<<"$procs"
        for _ in 1 2 3 4 5; do
            procs=$(run_processes "$cg")
            [[ -z $procs ]] && break
            while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done <<<"$procs"
            sleep 0.2
        done
    fi
    [[ -n $cg ]] && rmdir "$cg" 2>/dev/null
    # Files.
    if [[ -n $tmp ]]; then
        # Folders that X and its kin make once and leave, empty; and the runtime folder Qt makes for
        # itself, the same one for every program of the user, where XDG_RUNTIME_DIR is not set.
        find "$tmp" -mindepth 1 -maxdepth 1 -type d -empty \
            \( -name .X11-unix -o -name .ICE-unix -o -name .XIM-unix -o -name .font-unix -o -name .Test-unix \) \
            -delete 2>/dev/null
        rm -rf "$tmp/runtime-$(id -un)"
        find "$tmp" -mindepth 1 -maxdepth 1 -printf 'file /tmp/%f\n' 2>/dev/null | sort >>"$left"
        rm -rf "$tmp"
    else
        comm -13 "$before" <(suite_tmp_entries) | sed 's|^|file /tmp/|' >>"$left"
    fi
}

# Everything this script starts, by process id; ended on any exit.
stress_pid="" sampler_pid="" ctest_pid="" run_cgroup=""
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
on_exit() {
    stop_children
    # An interrupted run: whatever of it is still running ends too.
    if [[ -n $run_token ]]; then
        run_processes "$run_cgroup" | while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done
        [[ -n $run_cgroup ]] && rmdir "$run_cgroup" 2>/dev/null
    fi
}
trap 'on_exit' EXIT
trap 'say "interrupted"; exit 130' INT TERM HUP

ctest_args=(--output-on-failure --timeout 600 -j "$test_jobs")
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
    run_token=$$-$i-$RANDOM
    run_cgroup="" run_tmp=""
    wrap=()
    if [[ -n $cgroup_base ]] && mkdir "$cgroup_base/kx-load-run-$run_token" 2>/dev/null; then
        run_cgroup=$cgroup_base/kx-load-run-$run_token
        wrap+=(bash -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$run_cgroup")
    fi
    if ((private_tmp)); then
        run_tmp=$out/run-$i-tmp
        rm -rf "$run_tmp"
        mkdir -p "$run_tmp" && chmod 1777 "$run_tmp"
        wrap+=(unshare --mount --propagation private bash -c 'mount --bind "$0" /tmp && exec "$@"' "$run_tmp")
    else
        suite_tmp_entries >"$out/run-$i-tmp-before.txt"
    fi
    (cd "$build" && exec setsid "${wrap[@]}" env KX_LOAD_RUN="$run_token" \
        timeout --kill-after=30 "$run_limit" "${runner[@]}" ctest "${ctest_args[@]}") >"$log" 2>&1 &
    ctest_pid=$!
    wait "$ctest_pid"
    rc=$?
    ctest_pid=""
    stop_children
    check_left "$out/run-$i-left.txt" "$run_cgroup" "$run_tmp" "$out/run-$i-tmp-before.txt"
    rm -f "$out/run-$i-tmp-before.txt"
    run_token="" run_cgroup=""
    left=$(cut -d' ' -f1-3 "$out/run-$i-left.txt" | paste -sd ';' | sed 's/;/; /g')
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
    [[ -n $left ]] && failed="${failed:+$failed; }left: $left"
    green=0
    [[ $rc -eq 0 && $fail == 0 && -z $left ]] && green=1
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
echo "load-runs: $((done_runs - red_runs)) of $done_runs runs green (mode $mode, ctest -j $test_jobs); logs in $out"
[[ $red_runs -eq 0 ]]
