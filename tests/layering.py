#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The program's layers, as its #include lines draw them: the engine (with its codecs) includes
nothing of the toolkit (GTK, GDK, GObject, Cairo, Pango), GLib's plain functions at most; nothing outside the engine includes a codec's header; each layer
includes only those below it (app, window, framework, engine; convert beside the window, on the
engine alone); within the engine, its core includes only the core, its codecs the core and the
codecs, its front (files, saving) all three, and every engine file is in one of them; the engine's
code is in its own namespace, `engine`, and names nothing of the framework's; and no two units (a header and its source file count as one) include each other,
however far round. Prints every break and exits 1 when there is one.
Usage: layering.py SOURCE_DIR"""
import re
import sys
from pathlib import Path

root = Path(sys.argv[1])
layers = {"engine": 0, "framework": 1, "convert": 2, "window": 2, "app": 3}
allowed_above = {"framework": {"engine"}, "convert": {"engine"}, "window": {"framework", "engine"},
                 "app": {"window", "framework", "engine"}, "engine": set()}
engine_rank = {"core": 0, "codecs": 1, "front": 2}
include = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)

def unit(path):
    return str(path.with_suffix(""))

files = [p.relative_to(root) for folder in layers for p in (root / folder).rglob("*") if p.suffix in (".h", ".cpp")]
graph = {}
breaks = []
for path in files:
    if path.parts[0] == "engine" and (len(path.parts) < 3 or path.parts[1] not in engine_rank):
        breaks.append(f"{path}: an engine file outside core/, codecs/ and front/")
for path in files:
    layer = path.parts[0]
    text = (root / path).read_text(encoding="utf-8")
    # The engine's names are its own: the first namespace each file opens is `engine` (any
    # others are inside it), never the framework's, and it names nothing of the framework's.
    if layer == "engine":
        opened = re.findall(r"^\s*namespace\s+([\w:]+)\s*\{", text, re.M)
        if opened and opened[0].split("::")[0] != "engine" or "fw" in (name.split("::")[0] for name in opened):
            breaks.append(f"{path}: the engine's names are not in a namespace of its own, engine")
        if re.search(r"\bfw::", text):
            breaks.append(f"{path}: the engine names fw::, the framework's")
    for kind, name in include.findall(text):
        if kind == "<":
            if layer == "engine" and re.match(r"(gtk|gdk|gdk-pixbuf|cairo|pango)[/.-]|glib-object\.h|gio/", name):
                breaks.append(f"{path}: the engine includes the toolkit's <{name}>")
            continue
        target = Path(name)
        top = target.parts[0]
        if top not in layers:
            continue
        if top != layer and top not in allowed_above[layer]:
            breaks.append(f"{path}: {layer}/ includes {name}, which is not below it")
        if layer != "engine" and name.startswith("engine/codecs/"):
            breaks.append(f"{path}: a codec's header, {name}, outside the engine")
        if layer == "engine" and top == "engine":
            inner, wanted = path.parts[1], target.parts[1]
            if engine_rank.get(wanted, 99) > engine_rank.get(inner, -1):
                breaks.append(f"{path}: engine/{inner}/ includes {name}, which is not below it in the engine")
        if unit(target) != unit(path):
            graph.setdefault(unit(path), set()).add(unit(target))

# Cycles between units: Tarjan's strongly connected components.
index, low, stack, on_stack, counter, cycles = {}, {}, [], set(), [0], []
def visit(node):
    index[node] = low[node] = counter[0]
    counter[0] += 1
    stack.append(node)
    on_stack.add(node)
    for successor in graph.get(node, ()):
        if successor not in index:
            visit(successor)
            low[node] = min(low[node], low[successor])
        elif successor in on_stack:
            low[node] = min(low[node], index[successor])
    if low[node] == index[node]:
        component = []
        while True:
            member = stack.pop()
            on_stack.discard(member)
            component.append(member)
            if member == node:
                break
        if len(component) > 1:
            cycles.append(sorted(component))
sys.setrecursionlimit(10000)
for node in sorted(graph):
    if node not in index:
        visit(node)
for component in cycles:
    breaks.append("units that include each other: " + ", ".join(component))

for line in breaks:
    print(line)
print(f"{len(files)} files, {sum(len(v) for v in graph.values())} includes between units; "
      + ("no break" if not breaks else f"{len(breaks)} breaks"))
sys.exit(1 if breaks else 0)
