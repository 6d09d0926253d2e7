#!/usr/bin/env bash
# Makes the sound files the audio tests and benchmarks read: tones from sox,
# encoded with oggenc under a fixed serial so that every run gives the same
# bytes. Given the companion writer, kls/ holds copies of the Ogg files with
# their ".kls" companions. Usage: make_sound_fixtures.sh OUT_DIR [KLS_INDEX]
set -eu
out=$1
kls_index=${2:-}
mkdir -p "$out"
cd "$out"
tone() { # file rate channels seconds [sox output options]
  local f=$1 r=$2 c=$3 s=$4
  shift 4
  sox -n -r "$r" -c "$c" "$@" "$f.tmp.wav" synth "$s" sine 440 sine 660 sine 330 sine 550 vol 0.5
  mv "$f.tmp.wav" "$f"
}
tone stereo48.wav 48000 2 1 -b 16
tone stereo44.wav 44100 2 2 -b 16
tone mono48.wav 48000 1 0.5 -b 16
tone short48.wav 48000 2 0.25 -b 16
tone quad48.wav 48000 4 0.5 -b 16
tone u8.wav 48000 2 0.25 -b 8
tone s24.wav 48000 2 0.25 -b 24
tone f32.wav 48000 2 0.25 -e floating-point -b 32
tone ulaw.wav 8000 1 0.25 -e u-law
tone stereo48-long.wav 48000 2 10 -b 16
# A plain 200 Hz tone and white noise (sox's fixed random seed, -R) for the
# spatial checks.
sox -R -n -r 48000 -c 1 -b 16 tone200.tmp.wav synth 4 sine 200 vol 0.5
mv tone200.tmp.wav tone200.wav
sox -R -n -r 48000 -c 1 -b 16 noise48.tmp.wav synth 4 whitenoise vol 0.5
mv noise48.tmp.wav noise48.wav
for f in stereo48 stereo44 mono48 quad48 stereo48-long; do
  oggenc -Q -s 1 -o "$f.ogg.tmp" "$f.wav"
  mv "$f.ogg.tmp" "$f.ogg"
done
if [ -n "$kls_index" ]; then
  mkdir -p kls
  for f in stereo48 stereo44 mono48 stereo48-long; do
    cp "$f.ogg" "kls/$f.ogg"
    "$kls_index" "kls/$f.ogg"
  done
  "$kls_index" --all stereo48.ogg kls/stereo48-all.kls
fi
touch made
