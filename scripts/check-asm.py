#!/usr/bin/env python3
"""Checks that the CUDA backend's inline PTX stays in its instruction room: every `asm` statement
under nabla/src/cuda sits in nabla/src/cuda/ptx/, where each wrapper holds one instruction with
the host emulator's branch beside it, and the kernel families call the wrappers.

    python3 scripts/check-asm.py [--root DIR]

Comments are not read. Prints every statement found outside the room and exits with 1 if there is
one. --root checks another tree laid out like this one.
"""
import os
import re
import sys

BACKEND = "nabla/src/cuda"
ROOM = "nabla/src/cuda/ptx"
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".cu", ".cuh")
# asm, __asm or __asm__, optionally volatile, then the opening parenthesis
STATEMENT = re.compile(r"\b(?:asm|__asm|__asm__)\s*(?:(?:volatile|__volatile__)\s*)?\(")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def without_comments(text):
    # a comment keeps its line breaks, so that line numbers stay those of the file
    return COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if "--root" in argv:
        root = os.path.abspath(argv[argv.index("--root") + 1])
    found = []
    checked = 0
    for folder, dirs, files in os.walk(os.path.join(root, BACKEND)):
        dirs.sort()
        for f in sorted(files):
            if not f.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")
            if path.startswith(ROOM + "/"):
                continue
            checked += 1
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as fh:
                text = without_comments(fh.read())
            for m in STATEMENT.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                found.append(f"{path}:{line}: inline PTX outside {ROOM}/ (wrap the instruction there)")
    for x in found:
        print(x)
    if found:
        return 1
    print(f"check-asm: {checked} files checked, inline PTX only in {ROOM}/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
