#!/usr/bin/env python3
"""Checks that the libraries made of rooms stay so: every source file lives in a room (a folder
below the library's top), and docs/map.md names every room.

    python3 scripts/check-rooms.py [--verbose] [--root DIR]

A library's top holds only the files LIBRARIES allows there (its public headers, a program's
main.cpp, the model library's entry). A room is any folder of the library that holds source files;
the map names it in the room table of its library (the section whose heading ends with
"rooms (`<library>/`)"), either as a row of its own (`cpu/ops/`) or, for a folder inside another
room, in backticks in the row of the room above it (`models/` names `gemma`). Prints every loose
file and unnamed room and exits with 1 if there is one. --root checks another tree laid out like
this one.
"""
import os
import re
import sys

# The libraries with rooms, and the files each may keep at its top.
LIBRARIES = {
    "nabla/src": [],
    "src": ["tarn.cpp"],
    "common": [],
    "tools/mtmd": ["mtmd.h", "mtmd-helper-gen.h"],
    "tools/server": ["main.cpp"],
}

MAP = "docs/map.md"
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".cu", ".cuh")
SECTION = re.compile(r"^#+ .*rooms \(`([^`]+?)/?`\)\s*$")
ROW = re.compile(r"^\|\s*([^|]*?)\s*\|(.*)\|\s*$")
TICKED = re.compile(r"`([^`]+)`")


def rooms_and_loose(root, lib):
    rooms = set()
    loose = []
    allowed = set(LIBRARIES[lib])
    top = os.path.join(root, lib)
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        rel = os.path.relpath(folder, top)
        sources = sorted(f for f in files if f.endswith(SOURCE_SUFFIXES))
        if rel == ".":
            loose += [f"{lib}/{f}" for f in sources if f not in allowed]
        elif sources:
            rooms.add(rel.replace(os.sep, "/"))
    return rooms, loose


def map_rows(root):
    """The room tables of the map: library -> {first column's names -> the row's text}."""
    tables = {}
    lib = None
    path = os.path.join(root, MAP)
    if not os.path.isfile(path):
        return tables
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = SECTION.match(line)
            if m:
                lib = m.group(1).rstrip("/")
                tables.setdefault(lib, {})
                continue
            if line.startswith("#"):
                lib = None
                continue
            r = ROW.match(line)
            if lib is None or not r:
                continue
            for name in TICKED.findall(r.group(1)):
                tables[lib][name.rstrip("/")] = r.group(2)
    return tables


def named(room, rows):
    if room in rows:
        return True
    # a folder inside a room may be named in that room's row
    parts = room.split("/")
    for cut in range(len(parts) - 1, 0, -1):
        above = "/".join(parts[:cut])
        rest = "/".join(parts[cut:])
        if above in rows and any(t.rstrip("/") == rest for t in TICKED.findall(rows[above])):
            return True
    return False


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if "--root" in argv:
        root = os.path.abspath(argv[argv.index("--root") + 1])
    tables = map_rows(root)
    offenders = []
    n_rooms = 0
    for lib in LIBRARIES:
        if not os.path.isdir(os.path.join(root, lib)):
            continue
        rooms, loose = rooms_and_loose(root, lib)
        n_rooms += len(rooms)
        offenders += [f"{f}: a source file outside every room" for f in loose]
        rows = tables.get(lib, {})
        offenders += [f"{lib}/{r}/: a room {MAP} does not name" for r in sorted(rooms) if not named(r, rows)]
    for o in offenders:
        print(o)
    if "--verbose" in argv or offenders:
        print(f"{n_rooms} rooms in {len(LIBRARIES)} libraries checked: {len(offenders)} offenders")
    if offenders:
        return 1
    print(f"check-rooms: {n_rooms} rooms checked, every source file in a room and every room on the map")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
