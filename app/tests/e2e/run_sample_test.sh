#!/usr/bin/env bash
# End to end with the real desktop library: scripts/run on its own Xvfb captions spoken English with
# Spanish translations, and the application exits with status 0 when asked to quit.
#   run_sample_test.sh SOURCE_DIR BUILD_DIR             the sample, with throw-away settings; beside
#                                                       the run, a session over the same sample with
#                                                       the same recogniser reads its final captions
#                                                       against what the reader says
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

if [ "$mode" = sample ]; then
  "$source_dir/scripts/sample" "$work/sample"
  cat >"$work/sample/session.json" <<JSON
{"source":"file","backend":"apple-speech","locale":"en-US","candidates":[],"translation":"apple","target":"es",
"diarization":false,"lidDebug":false,"chunkMilliseconds":560,"twoPass":true,"contextSentences":3,"historySeconds":30,
"commitDelaySeconds":6.0,"lidProbability":0.85,"lidConfirmations":2,"allowAppleAssetDownload":false}
JSON
  "$build_dir/desktop/tavik-desktop-tool" session --config "$work/sample/session.json" --file "$work/sample/sample.wav" \
    >"$work/sample/session.log" 2>&1 &
  session_pid=$!
  pids+=($session_pid)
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
if [ "$mode" = sample ]; then
  wait "$session_pid" || { cat "$work/sample/session.log"; echo "e2e: the session over the sample failed" >&2; exit 1; }
  sed -n 's/^caption //p' "$work/sample/session.log" >"$work/sample/captions.txt"
  cat "$work/sample/captions.txt"
  errors=$(python3 "$source_dir/app/tests/e2e/word_errors.py" "$work/sample/sample.txt" "$work/sample/captions.txt")
  echo "e2e: word error rate $errors of the sample's captions"
  # Read speech comes out near 0.3; speech this recogniser cannot follow near 0.9.
  if awk -v e="$errors" 'BEGIN { exit !(e > 0.5) }'; then
    echo "e2e: the sample's captions are not what the reader says" >&2
    exit 1
  fi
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
