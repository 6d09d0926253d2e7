#!/usr/bin/env python3
"""Writes the seed inputs of the native-texture and text-layout fuzz targets
(fuzz/corpus/native_texture_write/, fuzz/corpus/text_layout/) from the
descriptions below. Run from the repository root; the seeds are committed."""

import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def write(target, name, data):
    folder = os.path.join(ROOT, "fuzz", "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# native_texture_write: {lock w, h, stride, format bit, image w, h, format
# (0 RGBA8, 1 YV12, 2 YUV420), region x, y, w, h, flags}, then data.
YV12_LOCK, RGBA_LOCK = 1, 0
RGBA8, YV12, YUV420 = 0, 1, 2
PATTERN, Y8_VIEW, RGB565_VIEW = 1, 2, 4


def texture(name, lock, image, region, flags, tail=b""):
    fields = list(lock) + list(image) + [v & 0xFFFFFFFF for v in region] + [flags]
    write("native_texture_write", name, struct.pack("<12I", *fields) + tail)


def native_texture_seeds():
    texture("yv12_1920x1080_stride_1920", (1920, 1080, 1920, YV12_LOCK), (1920, 1080, YV12), (3, 5, 16, 16), PATTERN)
    texture("yv12_1920x1080_stride_2048", (1920, 1080, 2048, YV12_LOCK), (1920, 1080, YV12), (0, 0, 64, 64), PATTERN)
    texture("yv12_stride_1000", (1000, 6, 1000, YV12_LOCK), (1000, 6, YUV420), (999, 5, 2, 2), PATTERN)
    texture("yv12_odd_sizes", (33, 17, 64, YV12_LOCK), (33, 17, YUV420), (-3, -1, 7, 5), PATTERN)
    texture("yv12_height_1079", (64, 1079, 64, YV12_LOCK), (64, 1079, YV12), (16, 1070, 16, 9), PATTERN)
    texture("yv12_lock_smaller", (40, 30, 48, YV12_LOCK), (64, 48, YV12), (30, 20, 20, 20), PATTERN)
    texture("rgba_lock_smaller", (20, 7, 32, RGBA_LOCK), (37, 19, RGBA8), (0, 0, 0, 0), PATTERN)
    texture("rgba_stride_below_width", (40, 8, 24, RGBA_LOCK), (40, 8, RGBA8), (0, 0, 0, 0), PATTERN)
    texture("rgba_lock_larger_y8_view", (30, 20, 64, RGBA_LOCK), (17, 9, RGBA8), (0, 0, 0, 0), PATTERN | Y8_VIEW)
    texture("rgba_rgb565_view", (16, 16, 64, RGBA_LOCK), (16, 16, RGBA8), (0, 0, 0, 0), PATTERN | RGB565_VIEW)
    texture("rgba_short_data", (4, 4, 64, RGBA_LOCK), (4, 4, RGBA8), (0, 0, 0, 0), 0, bytes(range(60)))
    texture("yv12_input_data", (4, 4, 16, YV12_LOCK), (4, 4, YV12), (1, 1, 2, 2), 0, bytes(range(24)))
    texture("empty_lock", (0, 0, 0, RGBA_LOCK), (8, 8, RGBA8), (0, 0, 0, 0), PATTERN)


# text_layout: {u32 font size, font bytes, u32 start, u32 length, f32 scale,
# f32 rotation, u32 batch capacity}, then the text.
def font_seed(name):
    with open(os.path.join(ROOT, "fuzz", "corpus", "font_file", name), "rb") as f:
        return f.read()


def three_glyph_font():
    # Characters 32 to 34 over a 4 x 4 RGBA atlas; the last has a negative advance.
    records = [(9, 0, 0, 2, 2, 8, 3), (0, 2, 0, 2, 4, 0, 5), (0, 1, 3, 3, 1, 0, -1)]
    data = struct.pack("<3I", 24, 7, len(records))
    for r in records:
        data += struct.pack("<7h", *r)
    data += struct.pack("<3I", 4, 4, 32) + bytes((i * 3 + 1) & 0xFF for i in range(64))
    return data


def layout(name, font, text, start=0, length=0, scale=1.0, rotation=0.0, capacity=0):
    data = struct.pack("<I", len(font)) + font + struct.pack("<IIffI", start, length, scale, rotation, capacity)
    write("text_layout", name, data + text)


def text_layout_seeds():
    debug = font_seed("debug_font_1")
    three = three_glyph_font()
    layout("debug_font_hello", debug, b"Hello")
    layout("debug_font_rotated_scaled", debug, b"Hello, world!", 0, 0, 2.5, 1.5707964)
    layout("three_glyphs", three, b' !"! "')
    layout("three_glyphs_control_and_high_bytes", three, b" \x01!\x1f\x80\xc3\xff\x7f\"")
    layout("three_glyphs_start_past_end", three, b' ! ', 5, 0)
    layout("three_glyphs_length_past_end", three, b' ! ', 1, 40)
    layout("debug_font_300_characters", debug, bytes(32 + (i % 95) for i in range(300)))
    layout("debug_font_300_small_batches", debug, b"A" * 300, 0, 0, 1.0, 0.0, 7)
    layout("records_from_bytes", struct.pack("<7h", 0, 0, 0, 4, 6, 0, 5) * 3, b'  !"')
    layout("nan_scale", three, b' !"', 0, 0, float("nan"), float("inf"))


def main():
    which = sys.argv[1:] or ["native_texture_write", "text_layout"]
    if "native_texture_write" in which:
        native_texture_seeds()
    if "text_layout" in which:
        text_layout_seeds()


if __name__ == "__main__":
    main()
