#!/usr/bin/env python3
"""scripts/check-layers against small CMake projects, each configured in a temporary folder: the whole
output of each is compared, so a fault missed and a fault made up both fail. The cycle is also looked
for by the independent graphviz reader (tests/checkers/graphviz_cycles.py).

Usage: check_layers_test.py SOURCE_DIR CMAKE
"""
import os
import shutil
import subprocess
import sys
import tempfile

src, cmake = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
check = os.path.join(src, "scripts", "check-layers")
graphviz_cycles = os.path.join(src, "tests", "checkers", "graphviz_cycles.py")

# fixture, build folder inside the copied project, exit status, lines printed
CASES = [
    # Layers, a header-only library, a header in a subfolder, a configured header, test equipment
    # beside a library, a program beside a library, system and third-party includes; a foreign
    # project and the build folders inside the tree repeat header names.
    ("clean", True, 0, []),
    ("cycle", False, 1, ["link cycle: a -> b -> c -> a"]),
    # Upward includes from a source, a header, a header only a higher library compiles, through an
    # include folder of the library's own, of generated and configured headers; includes of a library not linked, from a library, a test, one
    # of two libraries built from the same source; a header folder no target owns.
    ("upward", False, 1, [
        "low/low.c:2: low includes high.h of high, a library above it",
        "low/low.c:3: low includes mid_conf.h of mid, a library above it",
        "low/low.h:2: low includes mid.h of mid, a library above it",
        "low/low_rec.h:2: low includes mid.h of mid, a library above it",
        "mid/mid.c:3: mid includes high_gen.h of high, a library above it",
        "shim/shim.c:1: shim_alone includes low.h of low, which shim_alone does not link",
        "side/side.c:3: side includes mid.h of mid, which side does not link",
        "tests/low_test.c:3: low_test includes mid.h of mid, which low_test does not link",
        "tools/tool/tool.c:1: tool includes args.h, which no target's folder holds (tools/args)",
    ]),
    ("duplicate", False, 1, ["header name util.h is not unique: one/util.h, two/util.h"]),
    ("interleave", False, 1, ["folder ab: m of mid sits between its libraries (hi -> m -> lo)"]),
]

failures = []
with tempfile.TemporaryDirectory(prefix="check-layers-test.") as tmp:
    for name, inside, status, lines in CASES:
        project = os.path.join(tmp, name)
        shutil.copytree(os.path.join(here, "layer_fixtures", name), project)
        build = os.path.join(project, "build") if inside else os.path.join(tmp, name + "-build")
        subprocess.run([cmake, "-S", project, "-B", build], check=True, stdout=subprocess.DEVNULL)
        if inside:
            # A second configure of the same project inside the tree: its files are not the project's.
            subprocess.run([cmake, "-S", project, "-B", os.path.join(project, "build-other")],
                           check=True, stdout=subprocess.DEVNULL)
        run = subprocess.run([sys.executable, check, build], capture_output=True, text=True)
        got = run.stdout.splitlines()
        if run.returncode != status or got != lines:
            failures.append(f"{name}: exit {run.returncode} (want {status}), printed:\n  "
                            + "\n  ".join(got) + f"\n  wanted:\n  " + "\n  ".join(lines)
                            + f"\n  stderr: {run.stderr.strip()}")

    # The independent reader agrees on the cycle and on its absence.
    for name, want in [("cycle", ["cycle: a -> b -> c -> a"]), ("clean", [])]:
        dot = os.path.join(tmp, name + ".dot")
        build = os.path.join(tmp, name + "-graphviz")
        subprocess.run([cmake, f"--graphviz={dot}", "-S", os.path.join(tmp, name), "-B", build],
                       check=True, stdout=subprocess.DEVNULL)
        run = subprocess.run([sys.executable, graphviz_cycles, dot], capture_output=True, text=True)
        if run.stdout.splitlines() != want or run.returncode != (1 if want else 0):
            failures.append(f"graphviz reader on {name}: {run.stdout!r}, exit {run.returncode}")

for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)
