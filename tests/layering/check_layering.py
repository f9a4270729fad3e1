#!/usr/bin/env python3
"""Fails when a source file includes a library above its own.

Each library directory may include its own headers, the generated API
messages ("wexlam/dev/agent/v1/...", the schema everyone speaks) and the
directories listed for it in LAYERS below. Directories nest: an entry for
"services" covers every "services/<area>" unless the area has its own entry.
The table is the one place where the dependency graph is written down; a new
library adds its line here.

Usage: check_layering.py <source root>
"""
import os
import re
import sys

BASE = ["internal/runtime", "utils/semver", "utils/tunnel", "utils/wsgate"]
INTERNAL = BASE + ["internal/ioutils", "internal/jsonrpc", "internal/process", "internal/vfs",
                   "internal/workspace", "internal/harness/acp", "internal/vns", "internal/termstream",
                   "internal/httpserve"]
CONFIG = ["config", "config/storage"]

# directory -> directories it may include (besides itself). From the bottom:
# utils and internal (the base libraries), config, core, services, api, cmd.
LAYERS = {
    "utils/semver": ["internal/runtime"],
    "utils/tunnel": ["internal/runtime"],
    "utils/wsgate": [],
    "internal/runtime": [],
    "internal": INTERNAL,
    "config/storage": INTERNAL,
    "config": INTERNAL + CONFIG,
    "core/backend": INTERNAL,
    "core": INTERNAL + CONFIG + ["core/backend"],
    "services": INTERNAL + CONFIG + ["core", "core/backend", "services"],
    "api/gen": INTERNAL,
    "api/handlers": INTERNAL + CONFIG + ["api/gen", "core", "core/backend", "services"],
    "cmd": INTERNAL + CONFIG + ["api", "core", "services"],
    "tools/devserver": INTERNAL,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def library_of(rel_dir, table):
    """The longest table key that is rel_dir or a parent of it."""
    best = None
    for key in table:
        if rel_dir == key or rel_dir.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def allowed(own, included_dir):
    if library_of(included_dir, LAYERS) == own:
        return True
    if included_dir.startswith("wexlam/dev/agent/v1"):
        return True
    return any(included_dir == entry or included_dir.startswith(entry + "/")
               for entry in LAYERS[own])


def violations(root):
    found = []
    for top in ("src", "utils", "tools"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            rel = os.path.relpath(dirpath, root)
            rel = rel[len("src/"):] if rel.startswith("src/") else rel
            # fuzz targets and other helpers below a library belong to it
            own = library_of(rel, LAYERS)
            if own is None:
                continue
            for name in files:
                if not name.endswith((".h", ".cpp", ".hpp")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    inc_dir = os.path.dirname(inc)
                    if not inc_dir:
                        continue
                    if not allowed(own, inc_dir):
                        found.append(f"{os.path.relpath(path, root)}: {own} includes \"{inc}\"")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    bad = violations(root)
    for line in bad:
        print(line)
    if bad:
        print(f"{len(bad)} include(s) against the dependency table in {__file__}")
        return 1
    print("dependency graph: every include follows the table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
