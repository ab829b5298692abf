#!/usr/bin/env bash
# The tests that race the machine, run many times over while every CPU spins in a busy loop:
# too long for CI, which runs each of them a few times only.
#   tests/stress.sh BUILD_DIR [REPEAT] [COPIES]
# Each test runs REPEAT times (default 200) in each of COPIES parallel copies (default 1), and
# the script fails if any run fails.
set -euo pipefail
build=${1:?usage: tests/stress.sh BUILD_DIR [REPEAT] [COPIES]}
repeat=${2:-200}
copies=${3:-1}
tests=(
  StopRequests.AnInterruptFromTheTerminalReachesEveryJobOnce
  StopRequests.TheHangUpOfTheTerminalThatTheRunsSessionLeadsReachesEveryJobOnce
  StopRequests.ASignalToTheWholeGroupEndsAnUngroupedRunByIt
  StopRequests.RunningOutOfMemoryLeavesNoChild
  RunOutcome.OutOfMemoryIsReportedOnEveryThread
)

spinners=()
trap 'kill "${spinners[@]}" 2>/dev/null || true' EXIT
for _ in $(seq "$(nproc)"); do
  sh -c 'while :; do :; done' &
  spinners+=($!)
done

failed=0
for test in "${tests[@]}"; do
  logs=$(mktemp -d)
  for copy in $(seq "$copies"); do
    "$build/fanrun_tests" --gtest_filter="$test" --gtest_repeat="$repeat" >"$logs/$copy" 2>&1 &
  done
  ok=0
  for copy in $(seq "$copies"); do
    wait -n || true
  done
  ok=$(cat "$logs"/* | grep -c '^\[       OK \]' || true)
  bad=$(cat "$logs"/* | grep -c '^\[  FAILED  \]' || true)
  echo "$test: $ok passed, $bad failed of $((repeat * copies))"
  if [ "$ok" -ne $((repeat * copies)) ]; then
    failed=1
    grep -h -B2 -A8 'Failure' "$logs"/* | head -40
  fi
  rm -rf "$logs"
done
exit "$failed"
