#!/usr/bin/env python3
"""Checks the shape of the source tree that the code's design relies on.

The rooms of src/ are layered: a room includes only rooms below it (base,
text, home, net, trust, install, app; launch above home and below app, beside net).
The readers of outside input live in text, which includes no windows.h and
nothing of the program but itself and base's plain headers, so that it also
builds natively; the release tool (tools/) includes that room alone of src/.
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
rank = {"base": 0, "text": 1, "home": 2, "net": 3, "launch": 3, "trust": 4, "install": 5, "app": 6}
# Rooms of the same rank stay apart.
apart = {("net", "launch"), ("launch", "net")}
# What the readers' room may include of base: the headers without windows.h.
text_may_include = {"base/sizes.h", "base/options.h"}
# Where the run may end with a failure.
fail_callers = {"install/work.cpp", "app/entry.cpp"}
gone_globals = ["g_home", "g_home_ok", "g_headless", "g_before_fail", "g_home_lock"]
# Calls that only base/ makes: the typed opens of base/file_open.h, and the
# moves and pauses of the platform seam (os()).
base_only_calls = ["CreateFileW", "MoveFileW", "MoveFileExW", "Sleep"]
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
        if room == "text" and re.match(r'\s*#include\s*[<"]windows\.h[>"]', line, re.I):
            problems.append(f"{rel}:{n}: the readers' room includes no windows.h")
        m = re.match(r'\s*#include "(\w+)/([^"]*)"', line)
        if m and room == "text" and m.group(1) != "text" and f"{m.group(1)}/{m.group(2)}" not in text_may_include:
            problems.append(f"{rel}:{n}: text includes {m.group(1)}/{m.group(2)}: only itself and {', '.join(sorted(text_may_include))}")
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
                if re.search(rf"\b{call}\s*\(", code):
                    problems.append(f"{rel}:{n}: {call} outside base/: use its typed opens and os()")
        for g in gone_globals:
            if re.search(rf"\b{g}\b", code):
                problems.append(f"{rel}:{n}: {g}: the run's state travels in its records")

# The release tool builds natively from the readers and its own files.
tools = root / "tools"
for path in sorted(p for p in tools.rglob("*") if p.suffix in (".cpp", ".h")):
    for n, line in enumerate(path.read_text().splitlines(), 1):
        m = re.match(r'\s*#include "([^"]*)"', line)
        if m and not m.group(1).startswith("text/") and not (tools / m.group(1)).is_file():
            problems.append(f"{path.relative_to(root)}:{n}: the release tool includes {m.group(1)}: only text/ and its own headers")

for path in sorted(p for p in (root / "tests").rglob("*") if p.suffix in (".cpp", ".h")) + files:
    for n, line in enumerate(path.read_text().splitlines(), 1):
        for g in test_globals:
            if re.search(rf"\b{g}\b", line.split("//", 1)[0]):
                problems.append(f"{path.relative_to(root)}:{n}: {g}: tests go through the platform seam")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
