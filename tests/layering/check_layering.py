#!/usr/bin/env python3
"""Checks that the modules of src/ depend on each other one way only.

Usage: check_layering.py SRC_DIR

The shell (src/app) and the command dispatch (src/dispatch) sit on top of the feature modules:
no other folder of src/ includes a header of either, and the shell includes the dispatcher only
in its composition root (src/app/program.cpp). Prints every include that breaks the rule and
exits with 1 when there is one.
"""

import pathlib
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
TOP_LAYERS = ("app", "dispatch")
COMPOSITION_ROOTS = {pathlib.PurePosixPath("app/program.cpp")}
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".in", ".inc"}


def faults(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
            continue
        rel = pathlib.PurePosixPath(path.relative_to(src).as_posix())
        if len(rel.parts) < 2:
            continue  # src/main.cpp: the program's entry, above everything
        folder = rel.parts[0]
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = m.group(1).split("/")[0]
            if target not in TOP_LAYERS or target == folder:
                continue
            if folder == "dispatch":
                continue  # the dispatcher sits on top of the shell's commands
            if folder == "app":
                if rel not in COMPOSITION_ROOTS:
                    yield f"{rel}:{number}: the shell includes the dispatcher outside its composition root: {line.strip()}"
                continue
            yield f"{rel}:{number}: a feature module reaches up into {target}/: {line.strip()}"


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    found = list(faults(src))
    for f in found:
        print(f)
    if found:
        print(f"{len(found)} include(s) break the one-way layering (see README.md, Layout)", file=sys.stderr)
        return 1
    print("one-way layering holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
