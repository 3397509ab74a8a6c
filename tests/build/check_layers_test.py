#!/usr/bin/env python3
"""The layer check against small trees of its own: each case is a table, a few files and the
verdict the build must reach. Usage: check_layers_test.py PATH_TO_check_layers.py"""

import os
import subprocess
import sys
import tempfile

TABLE = """\
# layer  folder      library   may include
common   common/     lib_a
db       db/         lib_b     common
repos    db/repos/   lib_c     db common db/services/provider.hpp
services db/services/ lib_c    repos common
discord  discord/    lib_d     common
commands commands/   lib_e     discord common
wiring   main.cpp    bin       *
"""

BASE = {
    "common/log.hpp": "",
    "db/db.hpp": '#include "common/log.hpp"\n',
    "db/services/provider.hpp": "",
    "db/services/service.hpp": '#include "db/repos/repo.hpp"\n',
    "db/repos/repo.hpp": '#include "db/db.hpp"\n#include "db/services/provider.hpp"\n',
    "discord/session.hpp": '#include "common/log.hpp"\n#include <string>\n',
    "commands/commands.hpp": '#include "discord/session.hpp"\n',
    "main.cpp": '#include "commands/commands.hpp"\n#include "db/services/service.hpp"\n',
}

# (what, extra files, None when the check passes, else a text its report must hold)
CASES = [
    ("the base tree follows the table", {}, None),
    ("an upward include fails", {"discord/gateway.cpp": '#include "commands/commands.hpp"\n'},
     "src/discord/gateway.cpp:1: layer discord includes commands/commands.hpp of layer commands"),
    ("a sideways include fails", {"db/pool.cpp": '#include "discord/session.hpp"\n'},
     "layer db includes discord/session.hpp"),
    ("an include relative to the file's folder is resolved",
     {"discord/state.hpp": '#include "../commands/commands.hpp"\n'},
     "layer discord includes commands/commands.hpp"),
    ("a bracketed include of our own header is checked",
     {"discord/rest.cpp": "#include <commands/commands.hpp>\n"},
     "layer discord includes commands/commands.hpp"),
    ("the named header of a seam may be included",
     {"db/repos/other.cpp": '#include "db/services/provider.hpp"\n'}, None),
    ("but nothing else of that layer",
     {"db/repos/other.cpp": '#include "db/services/service.hpp"\n'},
     "layer repos includes db/services/service.hpp of layer services"),
    ("the longest folder decides the layer",
     {"db/services/level.cpp": '#include "db/db.hpp"\n'},
     "layer services includes db/db.hpp of layer db"),
    ("a file in a folder of its own fails", {"web/board.cpp": ""},
     "src/web/board.cpp: no layer holds this file"),
    ("an include of a file that is not ours is left alone",
     {"discord/json.cpp": '#include "nlohmann/json.hpp"\n#include <vector>\n'}, None),
]


def run(script, extra):
    with tempfile.TemporaryDirectory() as root:
        table = os.path.join(root, "layers.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write(TABLE)
        for rel, text in {**BASE, **extra}.items():
            path = os.path.join(root, "src", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        stamp = os.path.join(root, "stamp")
        done = subprocess.run([sys.executable, script, table, os.path.join(root, "src"), stamp],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stderr, os.path.exists(stamp)


def main():
    script = sys.argv[1]
    failures = 0
    for what, extra, want in CASES:
        code, report, stamped = run(script, extra)
        if want is None:
            ok = code == 0 and stamped
        else:
            ok = code != 0 and not stamped and want in report
        if not ok:
            failures += 1
            print(f"FAIL: {what}: exit {code}, stamp {stamped}, report:\n{report}", file=sys.stderr)
    print(f"check_layers_test: {len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
