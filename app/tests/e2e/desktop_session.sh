# Shared by the end-to-end tests that run tavik-app on an X server of their own; sourced after
# `set -euo pipefail`. Gives $work, a folder removed at the end, when every process in $pids is
# stopped; `store_session TARGET [ENGINE]`, the stored preferences of a session over the audio file
# $work/speech.wav in English on PocketSphinx (or the recognition engine ENGINE, its models in
# $work/models), translated by apertium to TARGET (interface language $TAVIK_TEST_LANGUAGE, else
# English), its captions lingering $linger seconds; `start_display`, Xvfb with a 1280 × 720 screen, exported
# as DISPLAY for Qt's X11 platform; and `until_true SECONDS COMMAND...`, which waits at most that
# long for the command to succeed.

work=$(mktemp -d)
pids=()
linger=8
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

until_true() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

store_session() {
  mkdir -p "$work/config/tavik"
  cat >"$work/config/tavik/preferences.v1" <<JSON
{"configuration":{"source":"file","backend":"${2:-apple-speech}","locale":"en-US",
"candidates":[],"translation":"apple","target":"$1","diarization":false,"lidDebug":false,"chunkMilliseconds":560,
"twoPass":true,"contextSentences":3,"historySeconds":30,"commitDelaySeconds":6.0,"lidProbability":0.85,
"lidConfirmations":2,"allowAppleAssetDownload":false},
"appearance":{"mode":"bilingual","lingerSeconds":$linger},"appLanguage":"${TAVIK_TEST_LANGUAGE:-en}","cachePath":"$work/models"}
JSON
  export XDG_CONFIG_HOME="$work/config"
}

start_display() {
  mkfifo "$work/display"
  exec {display_fd}<>"$work/display"
  Xvfb -displayfd "$display_fd" -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  local number
  read -r -t 10 number <&"$display_fd" || return 1
  export DISPLAY=":$number" QT_QPA_PLATFORM=xcb
}
