#!/usr/bin/env python3
"""Prints each link cycle of a `cmake --graphviz` file, read apart from scripts/check-layers.

Usage: graphviz_cycles.py FILE.dot    (exit status 1 when there is a cycle)
"""
import re
import sys

text = open(sys.argv[1]).read()
name = dict(re.findall(r'"(node\d+)" \[ label = "([^"]*)"', text))
links = {}
for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
    links.setdefault(name[a], []).append(name[b])

found = set()
state = {}  # 1: on the current path, 2: done
def visit(node, path):
    state[node] = 1
    for nxt in links.get(node, []):
        if state.get(nxt) == 1:
            cycle = path[path.index(nxt):]
            i = cycle.index(min(cycle))
            found.add(tuple(cycle[i:] + cycle[:i]))
        elif nxt not in state:
            visit(nxt, path + [nxt])
    state[node] = 2

sys.setrecursionlimit(10000)
for node in sorted(links):
    if node not in state:
        visit(node, [node])
for cycle in sorted(found):
    print("cycle: " + " -> ".join(cycle + (cycle[0],)))
sys.exit(1 if found else 0)
