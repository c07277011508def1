#!/usr/bin/env python3
"""Which CUDA kernels the emulated tests run.

Lists every __global__ function (a template once, by name) defined under nabla/src/cuda, runs the
emulated tests (ctest label cuda-emu) of a build with the emulator's launch log on
(NABLA_EMU_LAUNCH_LOG: one line "<kernel>\t<program>\t<test>" a launch), or reads such a log, and
prints a markdown table: kernel, source file, the tests that launched it (or "none").

    scripts/cuda-kernel-inventory.py --build build            runs ctest -L cuda-emu -j 4 there
    scripts/cuda-kernel-inventory.py --log launches.tsv       reads a log an earlier run wrote
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(ROOT, "nabla", "src", "cuda")
SHOWN_TESTS = 3


# Step 1: the kernels the backend defines.
def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def skip_balanced(text, i):
    """text[i] is '('; the index after its matching ')'."""
    depth = 0
    while i < len(text):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def kernel_name_after(text, i):
    """The name of the function whose declaration continues at text[i] (after __global__)."""
    head = ""
    angle = 0   # inside an explicit instantiation's template arguments, which may hold calls
    while i < len(text):
        m = re.match(r"\s*__launch_bounds__\s*", text[i:])
        if m:
            i = skip_balanced(text, i + m.end())
            continue
        if text[i] == "<":
            angle += 1
        elif text[i] == ">":
            angle -= 1
        elif text[i] == "(" and angle == 0:
            break
        elif angle == 0:
            head += text[i]
        i += 1
    names = re.findall(r"[A-Za-z_]\w*", head)
    return names[-1] if names else None


def defined_kernels():
    kernels = {}   # name -> set of files (relative to the repository)
    for folder, _, files in os.walk(SOURCES):
        for f in sorted(files):
            if not f.endswith((".cu", ".cuh", ".h", ".cpp")):
                continue
            path = os.path.join(folder, f)
            with open(path, encoding="utf-8") as fh:
                text = strip_comments(fh.read())
            for m in re.finditer(r"\b__global__\b", text):
                name = kernel_name_after(text, m.end())
                if name:
                    kernels.setdefault(name, set()).add(os.path.relpath(path, ROOT))
    return kernels


# Step 2: the launches the emulated tests made.
def run_tests(build, log, jobs):
    env = dict(os.environ, NABLA_EMU_LAUNCH_LOG=os.path.abspath(log))
    cmd = ["ctest", "-L", "cuda-emu", "-j", str(jobs), "--timeout", "900"]
    r = subprocess.run(cmd, cwd=build, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    summary = [l for l in r.stdout.splitlines() if "tests passed" in l or "Failed" in l or "Not Run" in l]
    sys.stderr.write("\n".join(summary) + "\n")
    if not os.path.exists(log):
        sys.exit("cuda-kernel-inventory: ctest in %s wrote no launch log (are the emulated tests built?)" % build)


def base_name(demangled):
    """The unqualified function name of a demangled symbol: 'void ns::k<1, (T)2>(int*)' -> 'k'."""
    # drop template arguments and parameter lists from the innermost out
    s = demangled
    prev = None
    while prev != s:
        prev = s
        s = re.sub(r"<[^<>]*>", "", s)
        s = re.sub(r"\([^()]*\)", "", s)
    s = s.strip()
    names = re.findall(r"[A-Za-z_]\w*", s.split("::")[-1])
    return names[-1] if names else demangled


def read_log(log):
    launched = {}   # base name -> {"program: test": None}
    with open(log, encoding="utf-8", errors="replace") as fh:
        for line in fh:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3:
                continue
            kernel, program, test = fields
            launched.setdefault(base_name(kernel), {})[program + ": " + (test or "?")] = None
    return launched


# Step 3: the table.
def table(kernels, launched):
    rows = ["| kernel | source | launched by |", "|---|---|---|"]
    n_run = 0
    for name in sorted(kernels):
        tests = sorted(launched.get(name, {}))
        if tests:
            n_run += 1
            shown = ", ".join(tests[:SHOWN_TESTS]) + (" (+%d more)" % (len(tests) - SHOWN_TESTS)
                                                      if len(tests) > SHOWN_TESTS else "")
        else:
            shown = "none"
        rows.append("| `%s` | %s | %s |" % (name, ", ".join(sorted(kernels[name])), shown))
    rows.append("")
    rows.append("%d kernels, %d launched by an emulated test, %d by none." % (len(kernels), n_run,
                                                                            len(kernels) - n_run))
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--build", help="build directory whose emulated tests to run")
    src.add_argument("--log", help="a launch log to read instead of running the tests")
    ap.add_argument("-j", "--jobs", type=int, default=4)
    ap.add_argument("--keep-log", help="where to keep the log of the run (with --build)")
    args = ap.parse_args()
    kernels = defined_kernels()
    if args.build:
        log = args.keep_log or os.path.join(tempfile.mkdtemp(prefix="kernel-inventory-"), "launches.tsv")
        if os.path.exists(log):
            os.remove(log)
        run_tests(args.build, log, args.jobs)
    else:
        log = args.log
    print(table(kernels, read_log(log)))


if __name__ == "__main__":
    main()
