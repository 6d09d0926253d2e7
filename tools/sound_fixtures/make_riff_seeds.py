#!/usr/bin/env python3
"""Writes the riff_probe fuzz seeds: small WAV layouts and each cut short.
Usage: make_riff_seeds.py OUT_DIR"""
import struct
import sys


def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body


def fmt(tag, channels, rate, bits, extensible=False):
    align = channels * bits // 8
    body = struct.pack("<HHIIHH", 0xFFFE if extensible else tag, channels, rate, rate * align, align, bits)
    if extensible:
        tail = bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
        body += struct.pack("<HHIH", 22, bits, 0x33 if channels == 4 else 3, tag) + tail
    return chunk(b"fmt ", body)


def riff(body, delta=0):
    body = b"WAVE" + body
    return b"RIFF" + struct.pack("<I", len(body) + delta) + body


def ramp(samples):
    return b"".join(struct.pack("<h", (i * 97) % 30000 - 15000) for i in range(samples))


seeds = {
    "canonical": riff(fmt(1, 2, 48000, 16) + chunk(b"data", ramp(64))),
    "list_first": riff(chunk(b"LIST", b"INFOISFT" + b"\x04\x00\x00\x00kls\x00") + fmt(1, 2, 44100, 16) + chunk(b"data", ramp(64))),
    "quad_extensible": riff(fmt(1, 4, 48000, 16, True) + chunk(b"data", ramp(64))),
    "chunk_after_data": riff(fmt(1, 1, 48000, 16) + chunk(b"data", ramp(32)) + chunk(b"junk", b"j" * 20)),
    "odd_sizes": riff(chunk(b"odd ", b"xyz") + fmt(1, 1, 22050, 16) + chunk(b"data", ramp(9)[:17])),
    "riff_size_off": riff(fmt(1, 2, 48000, 16) + chunk(b"data", ramp(16)), 1),
    # "data" claims one byte more than the file holds (the RIFF size is right).
    "data_past_the_end": riff(fmt(1, 2, 48000, 16) + b"data" + struct.pack("<I", 129) + ramp(64)),
    "form": b"FORM" + struct.pack(">I", 30) + b"AIFF" + chunk(b"COMM", b"\x00" * 18),
}
out = sys.argv[1]
for name, data in seeds.items():
    open(f"{out}/{name}.wav", "wb").write(data)
    open(f"{out}/{name}_cut.wav", "wb").write(data[: len(data) * 2 // 3])
