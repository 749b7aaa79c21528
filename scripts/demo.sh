#!/usr/bin/env bash
# Builds the updater and runs a demonstration upgrade in the appliance sandbox: the real updater
# installs a patch on a throwaway appliance with emulated flash, then what it left is shown.
#   bash scripts/demo.sh            (BUILD_JOBS=N builds with N jobs, default: one per processor)
# The build shows as one line that counts its steps; its whole output goes to build/demo-build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${BUILD_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "demo: BUILD_JOBS must be a positive number, not [$jobs]" >&2; exit 2; }
mkdir -p build
log=$PWD/build/demo-build.log
: >"$log"

# Processor time of one build step on average: a clean build of all 358 steps took 4.5 minutes of
# processor time on an idle machine (1 min 32 s with 3 jobs).
step_seconds=0.75

# fail WHAT STATUS: the step's output went to the log; its end says why.
fail() {
    local status=$2
    printf '\ndemo: %s failed (exit status %d); the last lines of its output:\n' "$1" "$status" >&2
    tail -n 25 "$log" >&2
    printf 'demo: the whole output is in %s\n' "$log" >&2
    exit "$status"
}

echo "demo: checking the Debian packages the build needs (installing any that are missing)"
bash scripts/install-deps.sh >>"$log" 2>&1 || fail "installing the packages" $?
cmake --preset default >>"$log" 2>&1 || fail "configuring the build" $?

# What is left to build: ninja's dry run lists one "[n/m]" line per step.
steps=$(cmake --build --preset default -- -n 2>>"$log" | grep -c '^\[' || true)
if ((steps == 0)); then
    echo "demo: build/default is up to date"
else
    # More jobs than processors build no faster.
    parallel=$((jobs < $(nproc) ? jobs : $(nproc)))
    minutes=$(awk -v s="$steps" -v t="$step_seconds" -v j="$parallel" 'BEGIN {m = s * t / j / 60; printf "%d", m == int(m) ? m : int(m) + 1}')
    echo "demo: building the normal configuration in build/default (the updater, its libraries, the test"
    echo "      programs and the test support): $steps steps with $jobs jobs, about $minutes min on an idle"
    echo "      machine, several times that on a busy one; later runs rebuild only what changed."
    echo "      Full build output: $log"
    # One line rewritten in place on a terminal; elsewhere a line every quarter.
    tty=false
    [[ -t 1 ]] && tty=true
    start=$SECONDS
    quarter=0
    set +e
    NINJA_STATUS='[%f/%t] ' cmake --build --preset default -j "$jobs" 2>&1 | {
        while IFS= read -r line; do
            printf '%s\n' "$line" >>"$log"
            [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
            done_=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
            percent=$((100 * done_ / total))
            elapsed=$((SECONDS - start))
            if $tty; then
                bar=$(printf '%*s' $((percent / 4)) '' | tr ' ' '#')
                printf '\r      [%-25s] %3d%%  %d/%d steps  %d:%02d ' "$bar" "$percent" "$done_" "$total" \
                    $((elapsed / 60)) $((elapsed % 60))
            elif ((percent >= 25 * (quarter + 1))); then
                quarter=$((percent / 25))
                printf '      %3d%%  %d/%d steps  %d:%02d\n' "$percent" "$done_" "$total" $((elapsed / 60)) $((elapsed % 60))
            fi
        done
    }
    status=${PIPESTATUS[0]}
    set -e
    if $tty; then echo; fi
    ((status == 0)) || fail "the build" "$status"
    elapsed=$((SECONDS - start))
    printf 'demo: built in %d:%02d\n' $((elapsed / 60)) $((elapsed % 60))
fi

# The usage text, from a throwaway appliance too: every run writes the update log and the system log.
printf '\n== usage text (updater -h) ==\n'
./build/default/testing/appliance-run --temp-root -- "$PWD/build/default/updater/updater" -h || true
./build/default/testing/demo-upgrade
