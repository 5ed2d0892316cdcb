#!/usr/bin/env python3
"""Every export of the directories that talk to the reader names itself for
the frame trace: its body begins with CARDRW_OPERATION;. Without it, its
frames are traced as "(unnamed)" and with every data byte hidden.

usage: check_operations.py SOURCE-DIR"""
import pathlib
import re
import sys

DIRECTORIES = ("device", "cards", "cpu", "script")
DEFINITION = re.compile(r'^extern "C" CARDRW_API[^;{]*?\b(\w+)\s*\(([^;{]*)\)\s*\{', re.M)

root = pathlib.Path(sys.argv[1])
missing = []
for directory in DIRECTORIES:
    for path in sorted((root / directory).glob("*.c*")):
        text = path.read_text()
        for m in DEFINITION.finditer(text):
            name = m.group(1)
            if name == "cardrw_set_port_path":  # maps a name, sends nothing
                continue
            body = text[m.end():].lstrip()
            if not body.startswith("CARDRW_OPERATION;"):
                missing.append(f"{path.relative_to(root)}: {name}")
if missing:
    print("exports without CARDRW_OPERATION; as their first statement:")
    print("\n".join("  " + m for m in missing))
    sys.exit(1)
print("every export that talks to the reader names itself for the trace")
