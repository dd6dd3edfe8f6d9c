#!/bin/sh
# Runs tavik-translate with the given arguments (job files named relative to this folder) and
# compares its standard output, then its standard error, with expected/NAME.txt.
#   run-case.sh TOOL NAME ARGUMENTS...
set -u
tool=$1
name=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
cd "$here" && "$tool" "$@" >"$out" 2>"$err"
cat "$err" >>"$out"
diff -u "$here/expected/$name.txt" "$out"
