#!/usr/bin/env bash
# End to end with the real desktop library: a session English → Catalan whose apertium pair is not
# installed. tavik-app opens the translation-language window and asks the package service for
# apertium-eng-cat: the scripted PackageKit service on a message bus of the test's own, given to
# tavik-app as its system bus. The service declines: the window closes, the start ends with the
# refusal's sentence, and the application keeps running until it is asked to quit.
#   translation_preparation_test.sh SOURCE_DIR BUILD_DIR [SCREENSHOT_DIR]
set -euo pipefail
source_dir=$1 build_dir=$2 keep=${3:-}
if [ -e /usr/share/apertium/modes/eng-cat.mode ]; then
  echo "translation preparation e2e: apertium-eng-cat is installed, so there is nothing to prepare"
  exit 0
fi
source "$source_dir/app/tests/e2e/desktop_session.sh"
fail() { echo "translation preparation e2e: $*" >&2; cat "$work/log" 2>/dev/null || true; exit 1; }

espeak-ng -v en-us -s 150 -w "$work/speech.wav" "Good morning. This is a short test of live captions."
TAVIK_TEST_LANGUAGE=en store_session ca # the sentence below is English

# The system bus of this test, and the package service on it.
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" 2>/dev/null &
pids+=($!)
until_true 10 test -s "$work/bus" || fail "no message bus"
bus=$(head -n 1 "$work/bus")
"$build_dir/platform/tavik-test-package-service" --bus "$bus" --log "$work/calls" --package apertium-eng-cat \
  --install hold --ready-fd 4 4>"$work/ready" &
service=$!
pids+=($service)
until_true 10 grep -q ready "$work/ready" || fail "the package service did not start"

start_display || fail "Xvfb did not start"
export DBUS_SYSTEM_BUS_ADDRESS="$bus"
unset DBUS_SESSION_BUS_ADDRESS

"$build_dir/app/tavik-app" --test-file "$work/speech.wav" >"$work/log" 2>&1 &
app=$!
pids+=($app)
window_shown() { xdotool search --onlyvisible --name '^Preparing translation' >/dev/null 2>&1; }
until_true 10 window_shown || fail "no translation-language window"
until_true 10 grep -q '^InstallPackages ' "$work/calls" || fail "the package service was not asked to install"
grep -q '^Resolve /1 .* apertium-eng-cat$' "$work/calls" || fail "apertium-eng-cat was not asked for"
grep -q '^SetHints /2 interactive=true$' "$work/calls" || fail "the install does not let the service ask the user"
window_shown || fail "the window closed before the service answered"
[ -n "$keep" ] && mkdir -p "$keep" && "$build_dir/app/tavik_screen_capture" "$keep/translation-window.png" 2>/dev/null

kill -USR1 "$service" # the user declines
until_true 10 bash -c '! xdotool search --onlyvisible --name "^Preparing translation" >/dev/null 2>&1' ||
  fail "the window stayed after the refusal"
sentence="The translation languages were not installed: the installation was not approved"
until_true 10 grep -q "^Tavik: .*: $sentence" "$work/log" || fail "the start did not end with the refusal's sentence"
sleep 1
kill -0 "$app" 2>/dev/null || fail "tavik-app did not keep running"
kill -TERM "$app"
status=0
wait "$app" || status=$?
cat "$work/calls"
grep "^Tavik: " "$work/log"
((status == 0)) || fail "tavik-app exited with status $status"
echo "translation preparation e2e: the window asked for apertium-eng-cat and closed at the refusal"
