#!/usr/bin/env python3
"""Checks that the libraries made of rooms stay so: every source file lives in a room (a folder
below the library's top), and docs/map.md names every room.

    python3 scripts/check-rooms.py [--verbose] [--root DIR]

A library's top holds only the files LIBRARIES allows there (its public headers, a program's
main.cpp, the model library's entry). A room is any folder of the library that holds source files;
the map names it in the room table of its library (the section whose heading ends with
"rooms (`<library>/`)"), either as a row of its own (`cpu/ops/`) or, for a folder inside another
room, in backticks in the row of the room above it (`models/` names `gemma`). Anywhere in the tree (tests and benchmarks too), a folder
holds at most FOLDER_LIMIT source files, folders of generated instance units (INSTANCE_FOLDERS)
aside; build trees (a folder holding CMakeCache.txt) and hidden folders are not looked at. Prints
every loose file, unnamed room and crowded folder and exits with 1 if there is one. --root checks
another tree laid out like this one.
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

# Past this many source files a folder is no longer one hop from the map: it wants rooms.
FOLDER_LIMIT = 60
FOLDER_SUFFIXES = SOURCE_SUFFIXES + (".cc", ".inc")
# Folders of generated instance units, exempt from the limit, with the reason.
INSTANCE_FOLDERS = {
    # one unit per kernel instance, written by its generator script; nobody browses them by hand
    "nabla/src/cuda/template-instances": "generated kernel instance units",
}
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


def crowded_folders(root):
    """Folders of the tree with more than FOLDER_LIMIT source files: (folder, count), and how many
    source folders were looked at."""
    crowded = []
    n_folders = 0
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".")
                         and not os.path.isfile(os.path.join(folder, d, "CMakeCache.txt")))
        n = sum(1 for f in files if f.endswith(FOLDER_SUFFIXES))
        if n == 0:
            continue
        n_folders += 1
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        if n > FOLDER_LIMIT and rel not in INSTANCE_FOLDERS:
            crowded.append((rel, n))
    return crowded, n_folders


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
    crowded, n_folders = crowded_folders(root)
    offenders += [f"{folder}/: {n} source files, over the {FOLDER_LIMIT} a folder may hold" for folder, n in crowded]
    for o in offenders:
        print(o)
    if "--verbose" in argv or offenders:
        print(f"{n_rooms} rooms in {len(LIBRARIES)} libraries and {n_folders} source folders checked: "
              f"{len(offenders)} offenders")
    if offenders:
        return 1
    print(f"check-rooms: {n_rooms} rooms checked, every source file in a room and every room on the map, "
          f"no folder of {n_folders} over {FOLDER_LIMIT} source files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
