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
status_window() { window=$(xdotool search --onlyvisible --name '^Tavik$' 2>/dev/null | head -n 1) && [ -n "$window" ]; }
until_true 10 status_window || { cat "$work/log"; fail "no status window"; }
eval "$(xdotool getwindowgeometry --shell "$window")" # X, Y, WIDTH, HEIGHT
# The first row, the start and stop item, is the first band of the window that shows anything drawn:
# clicked in its middle, where a person sees it.
first_row() {
  shot "$work/window.png"
  row=$(python3 "$source_dir/app/tests/e2e/text_lines.py" "$work/window.png" "$X" "$Y" "$WIDTH" "$HEIGHT")
  [ -n "$row" ]
}
until_true 10 first_row || { cat "$work/log"; fail "the status window shows no rows"; }
click_first_row() { xdotool mousemove "$((X + WIDTH / 2))" "$row" click 1; }

# Captions on the lower part of the screen, counted in a screenshot.
shown_lines() {
  shot "$work/$1.png"
  lines=$(python3 "$source_dir/app/tests/e2e/text_lines.py" "$work/$1.png" 0.6)
}
no_captions() { shown_lines stopped && ((lines == 0)); }
best=0
caption_and_translation() {
  shown_lines screen && ((lines > best)) && best=$lines
  ((best >= 2))
}

some_captions() { shown_lines screen && ((lines > 0)); }
until_true 30 some_captions || { cat "$work/log"; fail "the session the option started shows no captions"; }
click_first_row # stops it
# A stop leaves the captions to linger out: they go $linger s after the last change of their text,
# or up to 2 x $linger + 2 s after it while a translation still changes, and the session's last
# snapshot may still change them. A loaded machine paints the screen seconds late on top of that.
until_true $((2 * linger + 2 + 6)) no_captions || { cat "$work/log"; fail "captions still shown after the session stopped"; }

click_first_row # starts it again
until_true 24 caption_and_translation || true
[ -n "$keep" ] && mkdir -p "$keep" && cp "$work"/*.png "$keep/"
kill -TERM "$app"
status=0
wait "$app" || status=$?
cat "$work/log"
echo "status window e2e: at most $best lines of text under the status window"
((status == 0)) || fail "tavik-app exited with status $status"
((best >= 2)) || fail "no screenshot shows a caption with its translation"
