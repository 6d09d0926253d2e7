#!/usr/bin/env python3
"""Writes the seed inputs of the debug-draw fuzz target (fuzz/corpus/debug_draw/):
one call per primitive and the bad-input cases (tessellation counts, plane
divisions, curve segments, text scales, label positions). Each call is an op
byte, a packed 0xRRGGBBAA colour (for the solids and labels: a selector word),
then its arguments. Run from the repository root; the seeds are committed."""

import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAN = float("nan")
INF = float("inf")

(LINE, CIRCLE, AABB, AXES, PLANE, SPHERE, POINT, CURVE, FRUSTUM, SOLID, TEXT,
 LABEL) = range(12)
WHITE = 0xFFFFFFFF


def f(*values):
    return struct.pack("<%df" % len(values), *values)


def u(*values):
    return struct.pack("<%dI" % len(values), *[v & 0xFFFFFFFF for v in values])


def call(op, colour, payload):
    return bytes([op]) + u(colour) + payload


def write(name, *calls):
    folder = os.path.join(ROOT, "fuzz", "corpus", "debug_draw")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(b"".join(calls))


def solid(kind, a, b=0, small=True):
    # The selector: the kind in its low bits, bit 8 for i16 counts.
    selector = kind | (0x100 if small else 0)
    return call(SOLID, selector, u((a & 0xFFFF) | ((b & 0xFFFF) << 16)) if small else u(a))


def text(align, scale, x, y, body, font=True):
    data = body.encode("latin-1")
    return call(TEXT, 0x000000FF if font else 0x000000FE,
                u(align) + f(scale, 0.0) + u(x, y) + bytes([len(data)]) + data)


write("line", call(LINE, 0xFF0000FF, f(0, 0, 0, 1, 2, 3)))
write("circle", call(CIRCLE, WHITE, f(0, 0, 0, 0, 1, 0, 2.0)),
      call(CIRCLE, WHITE, f(0, 0, 0, 0, 0, 0, 1.0)))
write("aabb", call(AABB, WHITE, f(1, 2, 3, 1, 1, 1)))
write("axes", call(AXES, WHITE, f(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1) + f(1, 1, 1)))
write("plane", call(PLANE, 0xFF80407F, f(0, 0, 0, 0, 1, 0, -1, 10, 10, 1)))
write("plane_divisions",
      call(PLANE, WHITE, f(0, 0, 0, 0, 0, 1, 0, 1, 0, 1)),
      call(PLANE, WHITE, f(0, 0, 0, 0, 0, 1, 0, 1, NAN, 1)),
      call(PLANE, WHITE, f(0, 0, 0, 0, 0, 1, 0, 1, -3, 1)),
      call(PLANE, WHITE, f(0, 0, 0, 0, 0, 1, 0, 1, 1e9, 0)))
write("sphere", call(SPHERE, WHITE, f(5, 0, 0, 2)))
write("point", call(POINT, WHITE, f(1, 2, 3, 0.5)))
write("curve", call(CURVE, 0x00FF00FF, f(0, 0, 0, 1, 2, 0, 3, 2, 0, 4, 0.5, -2) + u(10)))
write("curve_segments", call(CURVE, WHITE, f(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3) + u(0xFFFFFFFF)))
write("frustum", call(FRUSTUM, WHITE, f(*([-1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1,
                                           -9, -9, -9, 9, -9, -9, 9, 9, -9, -9, 9, -9]))))
write("solids", *[solid(kind, 8, 6) for kind in range(7)])
write("solid_counts", *[solid(kind, a, b) for kind in range(7)
                        for a, b in ((-5, -5), (0, 0), (1, 1), (2, 2), (65535, 65535))])
write("solid_counts_u32", *[solid(kind, a, small=False) for kind in (2, 3, 6)
                            for a in (0, 1, 3, 65535, 0xFFFFFFFF)])
write("text", text(0, 1.0, 10, 20, "a\nb"), text(4, 2.0, 100, 200, "ABC\r\nD\n\nE"))
write("text_scales", text(0, NAN, 0, 0x7FFFFFF0, "a\nb"), text(0, -2.0, 0, 0, "a\nb"),
      text(0, 1e30, 0, 0x7FFFFFF0, "a\nb\nc"), text(8, INF, -0x80000000, -0x80000000, "x"),
      text(5, 1.0, 0, 0, "%d%s%n", font=False))
write("label", call(LABEL, (480 << 16) | 640, f(0, 0, -2)),
      call(LABEL, (480 << 16) | 640, f(1, 1, 0)),
      call(LABEL, (480 << 16) | 640, f(0, 0, 2)),
      call(LABEL, (480 << 16) | 640, f(NAN, 0, -2)),
      call(LABEL, (480 << 16) | 640, f(1e30, 0, -1.5)),
      call(LABEL, 0xFFFFFFFF, f(3e38, -3e38, -0.2)))
write("disabled_colours", call(LINE, 0, f(NAN, INF, -INF, 0, 0, 0)),
      call(SPHERE, 0x12345678, f(NAN, 0, 0, INF)), call(POINT, 0, f(0, 0, 0, NAN)))
