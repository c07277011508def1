#!/usr/bin/env python3
"""Writes tests/server/data/decision-json-dump.json: seeded JSON documents with the text Python's
json.dumps gives each of them under every combination of indent (None, 1), separators and
ensure_ascii. The decision JSON writer's test compares its own output against these texts.

Run once from the repository root; the file is checked in:
    python3 scripts/gen-decision-json-dump.py
"""
import json
import os
import random

CHARS = (list("abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789") + ['"', "\\", "/", "\b", "\f", "\n", "\r", "\t"] +
         [chr(c) for c in (0x00, 0x01, 0x1F, 0x7F, 0x80, 0xE9, 0xDF, 0x7FF, 0x800, 0x4E2D, 0x2028, 0xD7FF, 0xE000,
                           0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF)])

FIXED_FLOATS = [0.0, -0.0, 1.0, 100.0, 0.5, 0.1, 123456.789, 1e-4, 1e-5, 1.5e-7, 2.5e15, 1e16, 1e100, -2.75,
                5e-324, 1.7976931348623157e308, 1e15, 9999999999999998.0, 0.30000000000000004, 1 / 3]


def rand_float(rng):
    if rng.random() < 0.4:
        return rng.choice(FIXED_FLOATS)
    return rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30)


def rand_int(rng):
    kind = rng.randint(0, 3)
    if kind == 0:
        return rng.randint(-1000, 1000)
    if kind == 1:
        return rng.randint(-2 ** 63, 2 ** 63 - 1)
    if kind == 2:
        return rng.choice([0, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 64 - 1])
    return rng.randint(2 ** 63, 2 ** 64 - 1)


def rand_str(rng):
    return "".join(rng.choice(CHARS) for _ in range(rng.randint(0, 12)))


def rand_value(rng, depth):
    kinds = ["null", "bool", "int", "float", "str"]
    if depth < 4:
        kinds += ["arr", "obj", "arr", "obj"]
    kind = rng.choice(kinds)
    if kind == "null":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rand_int(rng)
    if kind == "float":
        return rand_float(rng)
    if kind == "str":
        return rand_str(rng)
    n = rng.randint(0, 4)
    if kind == "arr":
        return [rand_value(rng, depth + 1) for _ in range(n)]
    return {rand_str(rng): rand_value(rng, depth + 1) for _ in range(n)}


def main():
    rng = random.Random(20261230)
    docs = [rand_value(rng, 0) for _ in range(40)]
    docs += [{"a": [1, 2]}, [], {}, [[], {}, [{}]], {"k": {}}, "\U0001F600", "\xe9\x7f\x1f", 10, 10.0,
             [float(x) for x in FIXED_FLOATS]]
    cases = []
    for doc in docs:
        for indent in (None, 1):
            for seps in ((", ", ": "), (",", ":")):
                for ensure_ascii in (True, False):
                    text = json.dumps(doc, indent=indent, separators=seps, ensure_ascii=ensure_ascii)
                    cases.append({"doc": doc, "indent": indent, "item_sep": seps[0], "key_sep": seps[1],
                                  "ensure_ascii": ensure_ascii, "text": text})
    path = os.path.join("tests", "server", "data", "decision-json-dump.json")
    with open(path, "w", encoding="ascii") as f:
        f.write("[\n")
        f.write(",\n".join(json.dumps(c, ensure_ascii=True, allow_nan=False) for c in cases))
        f.write("\n]\n")


if __name__ == "__main__":
    main()
