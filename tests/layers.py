#!/usr/bin/env python3
"""Keeps the includes of src/ pointing one way: no cycle between its folders, nothing but set-up
(src/app) and the shells includes src/app, and only the command adapters (commands.* and
*_commands.*), src/app and the shells include the command framework (src/command).

Usage: layers.py [REPO]. Prints each offending include and exits 1; silent and 0 when clean."""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ABOVE_APP = {"app", "shell", "main.cpp"}
FRAMEWORK_USERS = {"app", "shell", "command"}


def folder(path):
    return path.parts[0]


def is_adapter(path):
    return path.stem == "commands" or path.stem.endswith("_commands")


def arrows(src):
    """(file, included path, from folder, to folder) for every include of a file of src/."""
    folders = {p.name for p in src.iterdir() if p.is_dir()}
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp"):
            continue
        rel = file.relative_to(src)
        for inc in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            to = inc.split("/", 1)[0]
            if to in folders:
                yield rel, inc, folder(rel), to


def cycle_faults(edges):
    """One line per folder arrow that lies on a cycle, with an include that draws it."""
    graph = {}
    for (a, b), example in edges.items():
        graph.setdefault(a, set()).add(b)

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            node = todo.pop()
            if node == goal:
                return True
            if node not in seen:
                seen.add(node)
                todo.extend(graph.get(node, ()))
        return False

    return [f"folder cycle: {a} -> {b} ({example}) and {b} reaches {a} again"
            for (a, b), example in sorted(edges.items()) if reaches(b, a)]


def main():
    repo = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1])
    src = repo / "src"
    faults, edges = [], {}
    for rel, inc, frm, to in arrows(src):
        where = f"src/{rel} includes {inc}"
        if frm != to:
            edges.setdefault((frm, to), where)
        if to == "app" and frm not in ABOVE_APP:
            faults.append(f"below src/app: {where}")
        if to == "command" and frm not in FRAMEWORK_USERS and not is_adapter(rel):
            faults.append(f"engine takes the command framework: {where}")
    faults += cycle_faults(edges)
    for line in faults:
        print(line)
    print(f"layers: {len(faults)} wrong-way include(s)" if faults else "layers: one direction")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
