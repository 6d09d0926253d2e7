#!/usr/bin/env python3
"""Writes the seeds of the script value fuzz target: each one builds a value
the reader tests use, in the target's byte code, then runs every reader and
the call-pattern bindings."""
import math
import os
import struct
import sys

KEYS = ["x", "y", "z", "w", "position", "rotation", "scale", "n",
        "r", "g", "b", "a", "m00", "m03", "m13", "m23",
        "m33", "min", "max", "points", "planes", "__object"]
RUN = b"\x07"

# The target's classes of script objects, in its order.
CLASSES = ["Object", "Stat", "StatLogger", "ResourceGroup", "StoryFSM", "Scene",
           "Transform", "Actor", "Camera"]
LIVE, STALE, FORGED, COPIED = range(4)


def num(d):
    return b"\x00" + struct.pack("<d", d)


def text(s):
    data = s.encode()
    return b"\x01" + bytes([len(data)]) + data


def table():
    return b"\x02"


def field(key):
    return b"\x03" + bytes([KEYS.index(key)])


def nil():
    return b"\x04"


def boolean(value):
    return bytes([0x0C | (0x10 if value else 0)])


def raising_meta():
    return b"\x0D"


def obj(kind, cls, forged=0):
    return b"\x80" + bytes([kind, CLASSES.index(cls)]) + struct.pack(">I", forged)


def vec(**parts):
    out = table()
    for key, value in parts.items():
        out += value + field(key)
    return out


SEEDS = {
    "number_7": num(7) + RUN,
    "numeric_string": text("12.5") + RUN,
    "word": text("abc") + RUN,
    "booleans": boolean(True) + RUN + boolean(False) + RUN + nil() + RUN,
    "integer_edges": b"".join(num(d) + RUN for d in
                              (3.9, -3.9, 2.0 ** 32 + 5, math.nan, 1e300, -1e300, math.inf)),
    "vector_x": vec(x=num(1)) + RUN,
    "vector_bad_x": vec(x=text("a")) + RUN,
    "srt_empty": table() + RUN,
    "srt_rotation_number": vec(rotation=num(5)) + RUN,
    "srt_position_number": vec(position=num(5)) + RUN,
    "srt_full": vec(position=vec(x=num(1), y=num(2), z=num(3)),
                    rotation=vec(y=num(1), w=num(0)), scale=vec(z=num(4))) + RUN,
    "raising_index": table() + raising_meta() + RUN,
    "self_index": table() + b"\x05" + RUN,
    "empty_stack": b"\x0F",
    "color_clamped": vec(r=num(2), g=num(-1), b=num(0.5)) + RUN,
    "color_nan": vec(r=num(math.nan)) + RUN,
    "color_strings": vec(r=text("0.25"), a=text("x")) + RUN,
    "matrix_translation": vec(m03=num(5), m13=num(6), m23=num(7), m33=num(1e300)) + RUN,
    "matrix_bad": vec(m00=table()) + RUN,
    "quaternion_number": num(5) + RUN,
    "nil_value": nil() + RUN,
    "vector4_w": vec(w=num(-math.inf)) + RUN,
    "live_actor": obj(LIVE, "Actor") + RUN,
    "stale_transform": obj(STALE, "Transform") + RUN,
    "forged_scene": obj(FORGED, "Scene", 0x00010000) + RUN,
    "forged_wide": obj(FORGED, "Camera", 0xFFFFFFFF) + RUN,
    "copied_object": obj(COPIED, "Actor") + RUN,
    "object_field_number": vec(__object=num(1)) + RUN,
    "binding_arguments": obj(LIVE, "Transform") + num(1) + vec(z=num(2)) + vec(r=num(1)) + RUN,
    "binding_shifted": obj(LIVE, "Actor") + obj(LIVE, "Actor") + vec(w=num(1)) + table() + RUN,
    "binding_function": obj(LIVE, "Scene") + text("name") + boolean(True) + num(3) + vec(x=num(1)) + RUN,
}


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "fuzz", "corpus", "script_values")
    os.makedirs(out_dir, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out_dir, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
