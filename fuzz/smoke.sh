#!/bin/sh
# smoke.sh TARGET SEEDS WORK SECONDS: fuzzes TARGET for SECONDS from its seeds.
# New inputs go to WORK (the build tree), never back into the seeds; a finding
# fails the run and stays in WORK/findings/.
target=$1
seeds=$2
work=$3
seconds=$4
mkdir -p "$work/corpus" "$work/findings" || exit 1
exec "$target" -max_total_time="$seconds" -timeout=20 -print_final_stats=0 \
  -artifact_prefix="$work/findings/" "$work/corpus" "$seeds"
