#!/usr/bin/env bash
# End to end with the real desktop library on an X server without a system tray or a
# StatusNotifierItem host: tavik-app shows its status window; a click on its first row stops the
# session "--test-file" started, and a second one starts it again: the audio file is captioned,
# with translations, from the start.
#   status_window_test.sh SOURCE_DIR BUILD_DIR [SCREENSHOT_DIR]
set -euo pipefail
source_dir=$1 build_dir=$2 keep=${3:-}
source "$source_dir/app/tests/e2e/desktop_session.sh"
fail() { echo "status window e2e: $*" >&2; exit 1; }

espeak-ng -v en-us -s 150 -w "$work/speech.wav" \
  "Good morning. This is a short test of live captions. Every sentence is recognised as it is spoken."
store_session es
start_display || fail "Xvfb did not start"
unset DBUS_SESSION_BUS_ADDRESS # no StatusNotifierItem host
shot() { "$build_dir/app/tavik_screen_capture" "$1" 2>/dev/null; }

"$build_dir/app/tavik-app" --test-file "$work/speech.wav" >"$work/log" 2>&1 &
app=$!
pids+=($app)
window=""
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --name '^Tavik$' 2>/dev/null | head -n 1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { cat "$work/log"; fail "no status window"; }
eval "$(xdotool getwindowgeometry --shell "$window")" # X, Y, WIDTH, HEIGHT
# The first row, the start and stop item: 6 pixels of margin, then 28 per row.
click_first_row() { xdotool mousemove "$((X + WIDTH / 2))" "$((Y + 20))" click 1; }

sleep 0.5
click_first_row # stops the session the option started
lines=1
for n in $(seq 10); do
  sleep 2
  shot "$work/stopped-$n.png"
  lines=$(python3 "$source_dir/app/tests/e2e/text_lines.py" "$work/stopped-$n.png" 0.6)
  ((lines == 0)) && break
done
((lines == 0)) || { cat "$work/log"; fail "captions still shown after the session stopped"; }

click_first_row # starts it again
best=0
for n in $(seq 12); do
  sleep 2
  shot "$work/screen-$n.png"
  lines=$(python3 "$source_dir/app/tests/e2e/text_lines.py" "$work/screen-$n.png" 0.6)
  ((lines > best)) && best=$lines
  ((best >= 2)) && break # a caption with its translation
done
[ -n "$keep" ] && mkdir -p "$keep" && cp "$work"/*.png "$keep/"
kill -TERM "$app"
status=0
wait "$app" || status=$?
cat "$work/log"
echo "status window e2e: at most $best lines of text under the status window"
((status == 0)) || fail "tavik-app exited with status $status"
((best >= 2)) || fail "no screenshot shows a caption with its translation"
