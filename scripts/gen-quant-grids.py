#!/usr/bin/env python3
"""Generate the lattice grids of the i-quant types into nabla/src/quant/nabla-quant-grid-tables.cpp
and their device copies into nabla/src/cuda/ops/convert/cuda-quant-grids.h.

Usage: scripts/gen-quant-grids.py [--check] [output path [device header path]]
  --check  compare the generated texts with the existing files and exit 1 when one differs.

nvcc cannot read the host arrays from device code, so the CUDA kernels get the same rows as
initializer macros. The iq2 and iq3 rows are copied as they are; the four iq1 grids are packed
for the kernels into one 32-bit word per row: coordinate e (0..3) in the low nibble of byte e and
coordinate e + 4 in its high nibble, each stored as value + 1 (0, 1, 2 for -1, 0, +1).

The grids are fixed data of the stored format: a model file quantized with one set of
grids is only read as intended by a program using the same set. This script is the single
source of them; nothing else in the tree writes or edits the generated file.

Selection rule (one rule for every grid)
----------------------------------------
A grid of N rows is an ascending list of N packed 16-bit codes. A code holds one field per
coordinate: 2-bit fields c = 0..2 for the 8-coordinate grids (iq2xxs, iq2xs, iq2s, iq1s),
3-bit fields c = 0..7 for the 4-coordinate grids (iq3xxs, iq3s). Field c of a row decodes to

    iq2xxs, iq2xs, iq2s : 8, 25, 43            (c = 0, 1, 2)
    iq1s                : c - 1                 (-1, 0, +1)
    iq3xxs              : 4, 12, 20, 28, 36, 44, 52, 62
    iq3s                : 2c + 1

Every grid has a fixed head (its first entries) and, for some, a fixed tail (the all-top
row). The remaining rows are chosen among the valid codes that lie strictly between the last
head entry and the tail (so the list stays strictly ascending and the head stays the head):
candidates are ranked by the squared Euclidean length of their decoded row, smallest first,
and ties go to the smaller code. The first (N - head - tail) candidates are taken and the
whole list is sorted ascending.

Why the length: a row is multiplied by a free positive scale before it is compared with the
data, and the data of a weight group is close to an isotropic Gaussian vector (signs are
stored apart for the iq2/iq3 families, and the iq1 rows are signed and symmetric). The
Gaussian density at a scaled row falls with the row's length, so the shortest rows are the
ones that the data hits most often.

The three iq1 sub-grids iq1_xs (1024 rows), iq1_xxs (512) and iq1_xxxs (256) are rows of
iq1s in its order. Each keeps iq1s row 0 (eight -1), then the row 0,0,0,-1,-1,-1,-1,-1
(code 21) and the last iq1s row (eight +1); the other rows are the iq1s rows with a code
above 21, ranked by the same length rule. Because all three take leading runs of one
ranking, iq1_xxxs is a subset of iq1_xxs, which is a subset of iq1_xs, which is a subset
of iq1s.
"""
import sys
from pathlib import Path

GRIDS = [
    # name, rows, bits per field, fields, value table, head, tail
    ("iq2xxs", 256, 2, 8, [8, 25, 43], [0, 2, 5, 8, 10, 17, 20, 32], [43690]),
    ("iq2xs", 512, 2, 8, [8, 25, 43], [0, 2, 5, 8, 10, 17, 20, 22], [43690]),
    ("iq2s", 1024, 2, 8, [8, 25, 43], [0, 2, 5, 8, 10, 17, 20, 22], [43690]),
    ("iq1s", 2048, 2, 8, [-1, 0, 1], [0, 2, 5, 8, 10, 17, 21, 32], [43690]),
    ("iq3xxs", 256, 3, 4, [4, 12, 20, 28, 36, 44, 52, 62], [0, 2, 4, 9, 11, 15, 16, 18], []),
    ("iq3s", 512, 3, 4, [1, 3, 5, 7, 9, 11, 13, 15], [0, 1, 2, 5, 7, 8, 9, 10], []),
]

IQ1_SUBGRIDS = [("iq1_xs", 1024), ("iq1_xxs", 512), ("iq1_xxxs", 256)]
IQ1_SUB_HEAD = [0, 21]
IQ1_SUB_TAIL = [43690]


def fields(code, bits, nfields):
    mask = (1 << bits) - 1
    return [(code >> (bits * j)) & mask for j in range(nfields)]


def valid(code, bits, nfields, nvalues):
    return code >> (bits * nfields) == 0 and all(c < nvalues for c in fields(code, bits, nfields))


def length2(code, bits, nfields, values):
    return sum(values[c] * values[c] for c in fields(code, bits, nfields))


def select(rows, bits, nfields, values, head, tail, candidates):
    """Head + tail + the best-ranked candidates between them, ascending."""
    lo, hi = head[-1], (tail[0] if tail else 1 << 16)
    pool = [c for c in candidates if lo < c < hi]
    pool.sort(key=lambda c: (length2(c, bits, nfields, values), c))
    need = rows - len(head) - len(tail)
    assert need <= len(pool)
    codes = sorted(head + pool[:need] + tail)
    assert len(codes) == rows and all(a < b for a, b in zip(codes, codes[1:]))
    assert codes[:len(head)] == head
    return codes


def row_word(code, bits, nfields, values):
    word = 0
    for j, c in enumerate(fields(code, bits, nfields)):
        word |= (values[c] & 0xFF) << (8 * j)
    return word


def build():
    out = {}
    for name, rows, bits, nfields, values, head, tail in GRIDS:
        all_codes = [c for c in range(1 << (bits * nfields)) if valid(c, bits, nfields, len(values))]
        codes = select(rows, bits, nfields, values, head, tail, all_codes)
        out[name] = (codes, [row_word(c, bits, nfields, values) for c in codes], nfields)
    iq1s_codes = out["iq1s"][0]
    subs = {}
    prev = None
    for name, rows in IQ1_SUBGRIDS:
        codes = select(rows, 2, 8, [-1, 0, 1], IQ1_SUB_HEAD, IQ1_SUB_TAIL, iq1s_codes)
        assert set(codes) <= set(iq1s_codes)
        if prev is not None:
            assert set(codes) <= set(prev)
        prev = codes
        subs[name] = [row_word(c, 2, 8, [-1, 0, 1]) for c in codes]
    return out, subs


def emit_array(ctype, name, items, width, per_line):
    lines = [f"const {ctype} {name}[{len(items)}] = {{"]
    for i in range(0, len(items), per_line):
        chunk = items[i:i + per_line]
        lines.append("    " + ", ".join(f"0x{v:0{width}x}" for v in chunk) + ",")
    lines.append("};")
    return "\n".join(lines)


def render():
    grids, subs = build()
    parts = [
        "// Generated by scripts/gen-quant-grids.py -- do not edit; change the script and regenerate.",
        "//",
        "// Lattice grids of the i-quant types: the ascending code lists and their decoded rows",
        "// (byte j of a row is the value of field j of its code). The selection rule is documented",
        "// in the script. These are the only copies: dequantizers, quantizers, the lattice search",
        "// and the backend kernels all read these arrays.",
        "",
        '#include "base/nabla-quant-blocks.h"',
        "",
    ]
    for name, (codes, rows, nfields) in grids.items():
        parts.append(emit_array("uint16_t", f"{name}_grid_codes", codes, 4, 12))
        parts.append("")
        if nfields == 8:
            parts.append(emit_array("uint64_t", f"{name}_grid", rows, 16, 4))
        else:
            parts.append(emit_array("uint32_t", f"{name}_grid", rows, 8, 8))
        parts.append("")
    for name, rows in subs.items():
        parts.append(emit_array("uint64_t", f"{name}_grid", rows, 16, 4))
        parts.append("")
    return "\n".join(parts)


def pack_iq1_row(word):
    values = [((word >> (8 * j)) & 0xFF) for j in range(8)]
    values = [v - 256 if v > 127 else v for v in values]
    packed = 0
    for e in range(4):
        packed |= ((values[e] + 1) | (values[e + 4] + 1) << 4) << (8 * e)
    return packed


def emit_macro(name, items, width, per_line):
    lines = [f"#define {name} {{ \\"]
    for i in range(0, len(items), per_line):
        chunk = items[i:i + per_line]
        lines.append("    " + ", ".join(f"0x{v:0{width}x}" for v in chunk) + ", \\")
    lines.append("}")
    return "\n".join(lines)


def render_cuda():
    grids, subs = build()
    parts = [
        "// Generated by scripts/gen-quant-grids.py -- do not edit; change the script and regenerate.",
        "//",
        "// The i-quant grids of nabla/src/quant/nabla-quant-grid-tables.cpp as initializers for the",
        "// CUDA kernels' constant tables: iq2 and iq3 rows as on the host, the iq1 grids packed one",
        "// word per row (coordinate e in the low nibble of byte e, e + 4 in its high nibble, value + 1).",
        "#pragma once",
        "",
    ]
    for name, (codes, rows, nfields) in grids.items():
        macro = f"NABLA_CUDA_{name.upper()}_GRID"
        if name == "iq1s":
            parts.append(emit_macro(macro, [pack_iq1_row(r) for r in rows], 8, 8))
        elif nfields == 8:
            parts.append(emit_macro(macro, rows, 16, 4))
        else:
            parts.append(emit_macro(macro, rows, 8, 8))
        parts.append("")
    for name, rows in subs.items():
        macro = f"NABLA_CUDA_{name.replace('_', '').upper()}_GRID"
        parts.append(emit_macro(macro, [pack_iq1_row(r) for r in rows], 8, 8))
        parts.append("")
    return "\n".join(parts)


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    root = Path(__file__).resolve().parent.parent
    path = Path(args[0]) if args else root / "nabla" / "src" / "quant" / "nabla-quant-grid-tables.cpp"
    cuda_default = root / "nabla" / "src" / "cuda" / "ops" / "convert" / "cuda-quant-grids.h"
    cuda_path = Path(args[1]) if len(args) > 1 else cuda_default
    outputs = [(path, render())]
    if len(args) != 1:
        outputs.append((cuda_path, render_cuda()))
    status = 0
    for out, text in outputs:
        if check:
            ok = out.exists() and out.read_text() == text
            print(f"{out}: {'up to date' if ok else 'differs from the generator output'}")
            status |= 0 if ok else 1
        else:
            out.write_text(text)
            print(f"wrote {out}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
