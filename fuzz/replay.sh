#!/bin/sh
# replay.sh TARGET CORPUS_DIR: runs TARGET once over every seed file; no seeds is a failure.
target=$1
corpus=$2
set -- "$corpus"/*
if [ ! -f "$1" ]; then
  echo "no seeds in $corpus" >&2
  exit 1
fi
exec "$target" "$@"
