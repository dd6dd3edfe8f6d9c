#!/usr/bin/env bash
# End to end with the real desktop library: scripts/run stopped from outside while tavik-app
# captions. The application quits as any quit request makes it quit (with status 0, its X server
# still there), and nothing the run started is left running.
#   run_stop_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build_dir=$2
source "$source_dir/app/tests/e2e/desktop_session.sh"
fail() { echo "run stop e2e: $*" >&2; exit 1; }

espeak-ng -v en-us -s 150 -w "$work/speech.wav" "Good morning. This is a short test of live captions."
# Every process the run starts inherits this mark, whatever session it runs in.
processes_marked() {
  grep -lsz "^TAVIK_RUN_STOP_TEST=$1\$" /proc/[0-9]*/environ | sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}

# how the run is stopped | where the application shows
cases=(
  "kill -TERM the run|its own X server"
  "Control-C, to the run's process group|its own X server"
  "kill -TERM the run|the user's display"
)
failed=0
n=0
for entry in "${cases[@]}"; do
  stop=${entry%%|*} display=${entry#*|}
  n=$((n + 1))
  mark="$work/$n"
  echo "case: $stop, on $display"
  log="$work/log"
  (
    trap 'processes_marked "$mark" | xargs -r kill -KILL 2>/dev/null; for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
    if [ "$display" = "the user's display" ]; then
      start_display || fail "Xvfb did not start"
      arguments=(--test-file "$work/speech.wav")
    else
      unset DISPLAY
      arguments=()
    fi
    mkdir -p "$work/config"
    export XDG_CONFIG_HOME="$work/config"
    # No session bus to start on the X server: it would outlive the run by design.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
    # With job control, as a terminal starts a command: a process group of its own to send a
    # Control-C to (a command started in the background without it ignores Control-C for good).
    set -m
    TAVIK_RUN_STOP_TEST="$mark" TAVIK_RUN_BUILD="$build_dir" TAVIK_RUN_SECONDS=120 \
      "$source_dir/scripts/run" "${arguments[@]}" >"$log" 2>&1 &
    run=$!
    started() { grep -qs "Models warmed" "$log"; }
    until_true 60 started || { cat "$log"; fail "$stop: the application did not start"; }
    if [ "$stop" = "kill -TERM the run" ]; then kill -TERM "$run"; else kill -INT -- "-$run"; fi
    ended() { ! kill -0 "$run" 2>/dev/null; }
    until_true 20 ended || { cat "$log"; fail "$stop, on $display: the run did not end"; }
    gone() { [ -z "$(processes_marked "$mark")" ]; }
    if ! until_true 5 gone; then
      processes_marked "$mark" | xargs -r ps -o pid=,args= -p
      fail "$stop, on $display: the run left processes running"
    fi
    cat "$log"
    ! grep -q "X11 connection broke" "$log" || fail "$stop, on $display: the X server went away under the application"
    grep -q "^run: stopped; tavik-app quit with status 0$" "$log" \
      || fail "$stop, on $display: the application did not quit as asked"
  ) || failed=1
  rm -rf "$work/config" "$log"
done
exit "$failed"
