#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, starting from its corpus.
#
#   tests/fuzz/run.sh SECONDS [RUNS]
#
# Each target runs for SECONDS (0: no time limit) or RUNS executions,
# whichever ends first, from the seeds and regression inputs of
# tests/fuzz/corpus/<target>. The inputs it finds along the way go to a
# scratch directory, so the committed corpus is left as it is. An input that
# breaks a target is saved in $FUZZ_BUILD/fuzz-artifacts/ and ends the script
# with status 1; keep it in the corpus as regression-<what> once fixed.
#
# FUZZ_BUILD names the build directory (default build-fuzz), configured with
# clang and -DKORTEL_FUZZ=ON (see tests/fuzz/CMakeLists.txt).
set -euo pipefail

seconds=${1:?usage: tests/fuzz/run.sh SECONDS [RUNS]}
runs=${2:--1}
here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD:-build-fuzz}
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d /tmp/kortel-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The longest input worth trying: five bytes of request and delivery before
# an echo, strays and two receive buffers' worth; more than the 256 bytes
# the listener keeps; argument
# vectors with a -p value past its 1024-byte copy; for ASCII, more
# characters than the splitter holds, past a buffer's worth of frames.
declare -A max_len=([reply]=600 [identify]=600 [classify]=300 [command_line]=8192 [ascii]=3000)

passed=0
failed=0
for target in reply identify classify command_line ascii; do
    binary=$build/fuzz/${target}_fuzz
    log=$scratch/$target.log
    mkdir -p "$scratch/$target"
    status=0
    "$binary" -max_total_time="$seconds" -runs="$runs" -max_len="${max_len[$target]}" \
        -print_final_stats=1 -artifact_prefix="$artifacts/${target}-" \
        "$scratch/$target" "$here/corpus/$target" >"$log" 2>&1 || status=$?
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    if [ "$status" -eq 0 ]; then
        passed=$((passed + 1))
        echo "fuzz ${target}: ${executed:-?} runs (${rate:-?}/s), no finding"
    else
        failed=$((failed + 1))
        echo "fuzz ${target}: FINDING (status $status); the input is in $artifacts"
        tail -n 60 "$log"
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
