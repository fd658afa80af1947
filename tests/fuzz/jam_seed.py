#!/usr/bin/env python3
"""Writes fuzz_jamload inputs made of the JAM bases found in the DIRs.

  jam_seed.py CORPUS_DIR DIR...

Every BASE.jhr with its BASE.jdx and BASE.jdt becomes one input: the two
lengths, then .jdx, .jhr and .jdt, as the fuzz target splits its input.
"""
import os
import struct
import sys

out, srcs = sys.argv[1], sys.argv[2:]
os.makedirs(out, exist_ok=True)
n = 0
for src in srcs:
    if not os.path.isdir(src):
        continue
    for name in sorted(os.listdir(src)):
        base = os.path.join(src, name[:-4])
        if not name.endswith(".jhr") or not all(
                os.path.exists(base + e) for e in (".jdx", ".jdt")):
            continue
        parts = [open(base + ext, "rb").read() for ext in (".jdx", ".jhr", ".jdt")]
        blob = struct.pack("<II", len(parts[0]), len(parts[1])) + b"".join(parts)
        with open(os.path.join(out, "seed-" + name[:-4]), "wb") as f:
            f.write(blob)
        n += 1
print("jam_seed: %d seeds in %s" % (n, out))
