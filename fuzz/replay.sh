#!/bin/sh
# replay.sh TARGET CORPUS_DIR: runs TARGET once over every seed file; no seeds is a failure.
# It runs from inside the corpus folder and names the seeds relative to it, so a
# target that changes the working directory loses its inputs and fails.
target=$1
corpus=$2
cd "$corpus" || exit 1
set -- *
if [ ! -f "$1" ]; then
  echo "no seeds in $corpus" >&2
  exit 1
fi
exec "$target" "$@"
