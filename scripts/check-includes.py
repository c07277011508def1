#!/usr/bin/env python3
"""Checks that every include of the tree points down: no library includes a header of one above it,
and within a library no room (folder) includes a header of a room above it.

    python3 scripts/check-includes.py [--verbose] [--root DIR]

Each quoted include is resolved as the compiler resolves it (the including file's folder, then the
libraries' include roots); includes of system and third-party headers do not resolve and are not
checked. A file belongs to the longest folder of LAYERS that holds it (an entry may also name one
file: a public header every room may include). Prints every upward include
and exits with 1 if there is one. --root checks another tree laid out like this one.
"""
import os
import re
import sys

# The layers, bottom first. Folders on one line form one layer: they may include one another.
LAYERS = """
nabla/include
nabla/src/base
nabla/src/quant
nabla/src/core
nabla/src/backend
nabla/src/cpu/vec
nabla/src/cpu/quant-dot
nabla/src/cpu/gemm
nabla/src/cpu/ops
nabla/src/cpu
nabla/src/cuda/core
nabla/src/cuda/ptx
nabla/src/cuda/ops
nabla/src/cuda/mmv
nabla/src/cuda/mmq nabla/src/cuda/mmf
nabla/src/cuda/fattn
nabla/src/cuda/template-instances
nabla/src/cuda/allreduce
nabla/src/cuda/fusion nabla/src/cuda/backend
include
src/vocab/text
src/base
src/loader src/vocab
src/sampling
src/memory src/graph
src/context
src/models
src
common/base
common/params
common/grammar
common/template-engine
common/sampling
common/chat
common/speculative
common/runtime
common/hub
common/options
tools/mtmd/mtmd.h tools/mtmd/mtmd-helper-gen.h
tools/mtmd/base
tools/mtmd/loader tools/mtmd/image
tools/mtmd/audio
tools/mtmd/encoders/blocks
tools/mtmd/encoders/vision tools/mtmd/encoders/audio tools/mtmd/speech/models
tools/mtmd/encoders
tools/mtmd/context tools/mtmd/speech
tools/mtmd/audio/stream
tools/mtmd/video
tools/mtmd/speech/pipelines
tools/mtmd/helper
tools/mtmd
tools/server/base
tools/server/http
tools/server/engine/tasks tools/server/engine/decision tools/server/engine/prompt-cache tools/server/engine/slots tools/server/engine/speech tools/server/engine
tools/server/api
tools/server/realtime
tools/server/router
tools/server/services
tools/server/entry
tools/server
"""

# Where a quoted include is looked for after the including file's folder: the include roots.
INCLUDE_ROOTS = ["nabla/include", "nabla/src", "nabla/src/cuda", "include", "src", "src/vocab/text", "common", "tools/mtmd",
                 "tools/server"]

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp", ".cu", ".cuh")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_table():
    rank = {}
    for level, line in enumerate(l for l in LAYERS.strip().splitlines() if l.strip()):
        for folder in line.split():
            rank[folder] = level
    return rank


def layer_of(path, rank):
    best = None
    for folder in rank:
        if (path == folder or path.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def checked_files(root, rank):
    top = {folder.split("/")[0] for folder in rank}
    for name in sorted(top):
        for folder, _, files in os.walk(os.path.join(root, name)):
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, f), root)


def resolve(root, including, spelled):
    for base in [os.path.dirname(including)] + INCLUDE_ROOTS:
        candidate = os.path.normpath(os.path.join(base, spelled))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if "--root" in argv:
        root = os.path.abspath(argv[argv.index("--root") + 1])
    rank = layer_table()
    checked = 0
    upward = []
    for path in checked_files(root, rank):
        here = layer_of(path, rank)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE_LINE.match(line)
                if not m:
                    continue
                target = resolve(root, path, m.group(1))
                if target is None:
                    continue
                there = layer_of(target, rank)
                if here is None or there is None:
                    continue
                checked += 1
                if rank[there] > rank[here]:
                    upward.append(f"{path}:{number}: includes {target} ({there} is above {here})")
    for u in upward:
        print(u)
    if "--verbose" in argv or upward:
        print(f"{checked} includes checked across {len(set(rank.values()))} layers: "
              f"{len(upward)} point upward")
    if upward:
        return 1
    print(f"check-includes: {checked} includes checked, none points upward")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
