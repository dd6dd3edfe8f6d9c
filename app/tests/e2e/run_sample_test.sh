#!/usr/bin/env bash
# End to end with the real desktop library: scripts/run on its own Xvfb captions spoken English with
# Spanish translations, and the application exits with status 0 when asked to quit.
#   run_sample_test.sh SOURCE_DIR BUILD_DIR             the sample, with throw-away settings
#   run_sample_test.sh SOURCE_DIR BUILD_DIR first-run   --test-file on espeak-ng speech, with an empty
#                                                       settings folder (a new user's first start)
#   run_sample_test.sh SOURCE_DIR BUILD_DIR on-device   --test-file on espeak-ng speech, with stored
#                                                       settings choosing the on-device recogniser over
#                                                       a small random model in the model folder
set -euo pipefail
source_dir=$1 build_dir=$2 mode=${3:-sample}
source "$source_dir/app/tests/e2e/desktop_session.sh"
log="$work/log"

arguments=()
if [ "$mode" = first-run ]; then
  espeak-ng -v en-us -s 150 -w "$work/speech.wav" \
    "Good morning. This is my own recording. I would like to read captions of what I say."
  mkdir -p "$work/config"
  export XDG_CONFIG_HOME="$work/config"
  arguments=(--test-file "$work/speech.wav")
fi
if [ "$mode" = on-device ]; then
  espeak-ng -v en-us -s 150 -w "$work/speech.wav" "Good morning. This is a short test of live captions."
  "$build_dir/on-device/tavik_tiny_recognizer" "$work/models" >/dev/null
  store_session es nemotron-0.6b
  export XDG_DATA_HOME="$work/data" # no model installed for this user counts
  arguments=(--test-file "$work/speech.wav")
fi

status=0
env -u DISPLAY TAVIK_RUN_BUILD="$build_dir" TAVIK_RUN_SECONDS="${TAVIK_RUN_SECONDS:-20}" \
  "$source_dir/scripts/run" "${arguments[@]}" >"$log" 2>&1 || status=$?
cat "$log"
if [ "$status" -ne 0 ]; then
  echo "e2e: tavik-app exited with status $status" >&2
  exit 1
fi
if [ "$mode" = on-device ]; then
  grep -q "Tavik: Models warmed: .*models=asr" "$log" || { echo "e2e: the on-device recogniser was not warmed" >&2; exit 1; }
  ! grep -q "session stopped" "$log" || { echo "e2e: the session failed" >&2; exit 1; }
fi
shots=$(sed -n 's/^run: screenshots in //p' "$log")
[ -d "$shots" ] || { echo "e2e: no screenshot folder reported" >&2; exit 1; }

# A caption with its translation is two separate lines of bright text on the otherwise dark screen,
# in its lower part: the status window (no tray here) stands in the top right corner.
best=0
shopt -s nullglob
for shot in "$shots"/*.png; do
  lines=$(python3 "$source_dir/app/tests/e2e/text_lines.py" "$shot" 0.6)
  ((lines > best)) && best=$lines
done
echo "e2e: at most $best lines of text in $shots"
if ((best < 2)); then
  echo "e2e: no screenshot shows a caption with its translation" >&2
  exit 1
fi
