#!/usr/bin/env python3
"""Checks that the folders of src/ stand in layers.

Every quoted #include of a file below src/ that names another folder of src/
("ring/vntrcring_p.h") is an edge from the including folder to the included one. The
check fails, naming the file and the line, when a folder includes a folder of a higher
layer, when it names a folder that has no layer, or when the folders include each
other in a cycle (possible only inside one layer).

The order is the one docs/architecture.md describes; a new folder gets its place here.

Usage: scripts/check-layers.py [source root]   (default: the src/ of this checkout)
"""

import os
import re
import sys

# From the bottom. Folders of one layer may include each other, but not in a cycle.
LAYERS = [
    ["platform"],
    ["area"],
    ["strings", "ring"],
    ["serverlink"],
    ["frontend"],
    ["capture"],
    ["configuration", "settingsfiles"],
    ["load"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")


def layer_of():
    ranks = {}
    for rank, folders in enumerate(LAYERS):
        for folder in folders:
            ranks[folder] = rank
    return ranks


def includes(root):
    """Yields (path, line number, including folder, included folder)."""
    for folder in sorted(os.listdir(root)):
        top = os.path.join(root, folder)
        if not os.path.isdir(top):
            continue
        for directory, _, names in sorted(os.walk(top)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, text in enumerate(source, 1):
                        match = INCLUDE.match(text)
                        if not match:
                            continue
                        target = match.group(1)
                        if "/" not in target:
                            continue
                        target_folder = target.split("/", 1)[0]
                        if os.path.isdir(os.path.join(root, target_folder)):
                            yield path, number, folder, target_folder


def find_cycle(edges):
    """One folder cycle of the graph as a list of folders, or None."""
    graph = {}
    for source, target in edges:
        graph.setdefault(source, set()).add(target)
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.join(here, "..", "src")
    root = os.path.normpath(root)
    if not os.path.isdir(root):
        print(f"check-layers: no source folder {root}", file=sys.stderr)
        return 2
    ranks = layer_of()
    problems = []
    edges = {}
    for folder in sorted(os.listdir(root)):
        if os.path.isdir(os.path.join(root, folder)) and folder not in ranks:
            problems.append(f"{os.path.join(root, folder)}: folder '{folder}' has no layer; "
                            "give it its place in LAYERS of scripts/check-layers.py and in "
                            "docs/architecture.md")
    for path, number, source, target in includes(root):
        if source == target or source not in ranks or target not in ranks:
            continue
        where = f"{os.path.relpath(path)}:{number}"
        if ranks[target] > ranks[source]:
            problems.append(f"{where}: '{source}' includes '{target}', a folder of a higher "
                            "layer; move what it needs down, or the call up")
        edges.setdefault((source, target), where)
    cycle = find_cycle(edges)
    if cycle:
        steps = [f"{a} -> {b} ({edges[(a, b)]})" for a, b in zip(cycle, cycle[1:])]
        problems.append("folder cycle: " + ", ".join(steps))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s); the layers, from the bottom: "
              + " < ".join("/".join(layer) for layer in LAYERS), file=sys.stderr)
        return 1
    print("check-layers: the folders of src/ stand in their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
