#!/usr/bin/env python3
"""Writes fuzz_jamload inputs made of the JAM sample bases into a corpus directory.

  jam_seed.py FIXTURE_MSGBASE_DIR CORPUS_DIR
"""
import os
import struct
import sys

src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
for name in sorted(os.listdir(src)):
    if not name.endswith(".jhr"):
        continue
    base = os.path.join(src, name[:-4])
    parts = [open(base + ext, "rb").read() for ext in (".jdx", ".jhr", ".jdt")]
    blob = struct.pack("<II", len(parts[0]), len(parts[1])) + b"".join(parts)
    with open(os.path.join(out, "seed-" + name[:-4]), "wb") as f:
        f.write(blob)
