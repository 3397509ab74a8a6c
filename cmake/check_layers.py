#!/usr/bin/env python3
"""Fails when a file of src/ includes a header of a layer that cmake/layers.txt does not let it reach.

Usage: check_layers.py TABLE SRC_DIR [STAMP]

Every file under SRC_DIR must belong to a layer of TABLE; every include that names a file of
SRC_DIR (a quoted one relative to the including file's folder first, as the preprocessor looks,
then to SRC_DIR; a bracketed one relative to SRC_DIR) must be of the file's own layer, of a layer
its row lists, or a header its row names. On success the stamp file is written, so that the
build runs the check again only when a source changes.
"""

import os
import re
import sys

# Quoted includes, and bracketed ones, which reach our headers as well since src/ is an include
# folder.
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc", ".S")


def read_table(path):
    layers = []  # (name, folder, reaches: set of layer names, headers: set of paths)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            if len(fields) < 3:
                sys.exit(f"{path}:{number}: a row needs a layer, a folder and a library")
            name, folder, reach = fields[0], fields[1], fields[3:]
            layers.append((name, folder, {r for r in reach if not r.endswith(".hpp")},
                           {r for r in reach if r.endswith(".hpp")}))
    return layers


def layer_of(layers, rel):
    best = None
    for layer in layers:
        folder = layer[1]
        if rel == folder or (folder.endswith("/") and rel.startswith(folder)):
            if best is None or len(folder) > len(best[1]):
                best = layer
    return best


def resolve(src, including_rel, name):
    for base in (os.path.dirname(including_rel), ""):
        rel = os.path.normpath(os.path.join(base, name))
        if not rel.startswith("..") and os.path.isfile(os.path.join(src, rel)):
            return rel.replace(os.sep, "/")
    return None


def check(layers, src):
    faults = []
    for root, _, files in os.walk(src):
        for file in sorted(files):
            if not file.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(root, file), src).replace(os.sep, "/")
            own = layer_of(layers, rel)
            if own is None:
                faults.append(f"src/{rel}: no layer holds this file; add its folder to the table")
                continue
            name, _, reaches, headers = own
            if "*" in reaches:
                continue
            with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    quoted = m.group(1) is not None
                    target = resolve(src, rel if quoted else "", m.group(1) or m.group(2))
                    if target is None:
                        continue
                    theirs = layer_of(layers, target)
                    if theirs is None or theirs[0] == name or theirs[0] in reaches:
                        continue
                    if target in headers:
                        continue
                    allowed = " ".join(sorted(reaches | headers)) or "nothing"
                    faults.append(f"src/{rel}:{number}: layer {name} includes {target} of layer "
                                  f"{theirs[0]}; it may include {allowed}")
    return faults


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    table, src = sys.argv[1], sys.argv[2]
    faults = check(read_table(table), src)
    if faults:
        for fault in faults:
            print(f"layers: {fault}", file=sys.stderr)
        print(f"layers: an include points where {table} does not allow", file=sys.stderr)
        return 1
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w", encoding="utf-8") as f:
            f.write("includes follow the layers\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
