#!/bin/sh
# Rewrites the seeds of fuzz/corpus/dds_image and fuzz/corpus/cube_faces:
# the writers' files (image_fuzz_seeds) and ImageMagick's DDS files of small
# pictures made here, each also cut short.
#   tools/dds/make_fuzz_seeds.sh BUILD_DIR     (e.g. build/test)
set -e
build=${1:?usage: make_fuzz_seeds.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
corpus=$root/fuzz/corpus
mkdir -p "$corpus/dds_image" "$corpus/cube_faces"
"$build/tools/image_fuzz_seeds" "$corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 8x8 gradient:red-blue "$tmp/opaque.png"
convert -size 8x8 pattern:checkerboard -alpha set -channel A -fx 'i/w' +channel "$tmp/alpha.png"
convert "$tmp/opaque.png" -define dds:compression=none -define dds:mipmaps=0 "DDS:$corpus/dds_image/im_rgb24"
convert "$tmp/alpha.png" -define dds:compression=none -define dds:mipmaps=3 "DDS:$corpus/dds_image/im_rgba32_mips"
convert "$tmp/opaque.png" -define dds:compression=dxt1 -define dds:mipmaps=3 "DDS:$corpus/dds_image/im_dxt1_mips"
convert "$tmp/alpha.png" -define dds:mipmaps=1 "DDS:$corpus/dds_image/im_dxt5"
for f in im_rgb24 im_rgba32_mips im_dxt1_mips im_dxt5; do
  size=$(wc -c < "$corpus/dds_image/$f")
  head -c $((size * 2 / 3)) "$corpus/dds_image/$f" > "$corpus/dds_image/${f}_cut"
done
