#!/usr/bin/env python3
"""Checks the shape of the source tree that the code's design relies on.

The rooms of src/ are layered: a room includes only rooms below it (base,
home, net, trust, install, app; launch above home and below app, beside net).
No thread of the setup ends mid-stack (ExitThread), and a run ends in one
place: fail is called only by the install run's top and the entry. Files are
opened, moved and waited on through base/ only (its typed opens and the
platform seam), never by calling Windows for it elsewhere. The run's
state travels in records, not in the globals the older code had, and tests
reach the platform through the one seam, not through globals of their own.
Prints what breaks a rule and exits 1, else exits 0 quietly.
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
src = root / "src"
rank = {"base": 0, "home": 1, "net": 2, "launch": 2, "trust": 3, "install": 4, "app": 5}
# Rooms of the same rank stay apart.
apart = {("net", "launch"), ("launch", "net")}
# Where the run may end with a failure.
fail_callers = {"install/work.cpp", "app/entry.cpp"}
gone_globals = ["g_home", "g_home_ok", "g_headless", "g_before_fail", "g_home_lock"]
# Calls that only base/ makes: the typed opens of base/file_open.h, and the
# moves and pauses of the platform seam (os()).
base_only_calls = ["CreateFileW", "MoveFileW", "MoveFileExW", "Sleep"]
# Temporary: these two files are being cut into files of one job; their
# calls go through base/ once the cut is in. Remove this list then.
base_only_allowed = {
    "install/placement.cpp": {"CreateFileW", "MoveFileW"},
    "install/download.cpp": {"CreateFileW", "MoveFileExW"},
}
# Tests reach the platform through the one seam (base/platform.h).
test_globals = ["g_move_file", "g_move_pause_ms", "g_replace_file", "g_create_pipe"]

problems = []
files = sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".h"))
for path in files:
    rel = path.relative_to(src).as_posix()
    room = rel.split("/")[0]
    if room not in rank:
        problems.append(f"{rel}: not in a room ({', '.join(rank)})")
        continue
    text = path.read_text()
    for n, line in enumerate(text.splitlines(), 1):
        m = re.match(r'\s*#include "(\w+)/', line)
        if m:
            to = m.group(1)
            if to in rank and (rank[to] > rank[room] or (room, to) in apart):
                problems.append(f"{rel}:{n}: {room} includes {to}, a room above it or beside it")
        code = line.split("//", 1)[0]
        if "ExitThread" in code:
            problems.append(f"{rel}:{n}: ExitThread ends a thread mid-stack")
        if re.search(r"(?<![\w.>])fail\(", code) and rel not in fail_callers and not rel.startswith("base/report."):
            problems.append(f"{rel}:{n}: fail is called outside the run's top and the entry")
        if room != "base":
            for call in base_only_calls:
                if re.search(rf"\b{call}\s*\(", code) and call not in base_only_allowed.get(rel, ()):
                    problems.append(f"{rel}:{n}: {call} outside base/: use its typed opens and os()")
        for g in gone_globals:
            if re.search(rf"\b{g}\b", code):
                problems.append(f"{rel}:{n}: {g}: the run's state travels in its records")

for path in sorted(p for p in (root / "tests").rglob("*") if p.suffix in (".cpp", ".h")) + files:
    for n, line in enumerate(path.read_text().splitlines(), 1):
        for g in test_globals:
            if re.search(rf"\b{g}\b", line.split("//", 1)[0]):
                problems.append(f"{path.relative_to(root)}:{n}: {g}: tests go through the platform seam")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
