#!/usr/bin/env python3
"""Every library links what it includes.

Reads the target graph CMake writes with --graphviz and the sources under src/ and tests/testing/,
and lists each #include "x/y.hpp" whose library the including library does not link, directly or
through the libraries it links. A header belongs to the library of the nearest folder above it
with a CMakeLists.txt, named tessivar_<folder>; a folder's <name>.hpp, and any header its
CMakeLists.txt adds to the interface with target_sources, belong to its tessivar_<name>_interface
library when the folder declares one.

Usage: check-links.py <source tree> <graphviz .dot file>; exit status 1 when something is missing.
"""
import collections
import os
import re
import sys

root, dot = sys.argv[1], sys.argv[2]

names, edges = {}, collections.defaultdict(set)
for line in open(dot):
    m = re.match(r'\s*"(node\d+)" \[ label = "([^"]+)"', line)
    if m:
        names[m.group(1)] = m.group(2)
        continue
    m = re.match(r'\s*"(node\d+)" -> "(node\d+)"', line)
    if m:
        edges[m.group(1)].add(m.group(2))
graph = collections.defaultdict(set)
for a, bs in edges.items():
    graph[names[a]] |= {names[b] for b in bs}


def linked(target):
    seen, todo = {target}, [target]
    while todo:
        for dep in graph.get(todo.pop(), ()):
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def cmake_text(folder):
    path = os.path.join(folder, "CMakeLists.txt")
    return open(path).read() if os.path.exists(path) else None


def owner(path):
    """The library a file under src/ or tests/testing/ belongs to, or None."""
    rel = os.path.relpath(path, root)
    if rel.startswith("tests/testing/"):
        return "tessivar_testing"
    folder = os.path.dirname(path)
    while os.path.relpath(folder, root) not in ("src", "."):
        text = cmake_text(folder)
        if text is not None:
            name = os.path.basename(folder)
            interface = f"tessivar_{name}_interface"
            base = os.path.basename(path)
            if interface in text and (base == f"{name}.hpp" or re.search(
                    r"target_sources\(\s*" + interface + r"\s[^)]*\b" + re.escape(base), text)):
                return interface
            return f"tessivar_{name}"
        folder = os.path.dirname(folder)
    return None


def header_path(include):
    if include.startswith("testing/"):
        return os.path.join(root, "tests/testing/include", include)
    return os.path.join(root, "src", include)


missing = 0
for base in ("src", "tests/testing"):
    for folder, _, files in os.walk(os.path.join(root, base)):
        for f in sorted(files):
            if not f.endswith((".cpp", ".hpp", ".cpp.in")):
                continue
            path = os.path.join(folder, f)
            library = owner(path)
            if library is None or library not in graph and library not in names.values():
                continue
            reach = linked(library)
            for include in re.findall(r'^#include "([^"]+)"', open(path).read(), re.M):
                target = header_path(include)
                if not os.path.exists(target):
                    continue  # a file beside the source, or generated
                needed = owner(target)
                if needed and needed not in reach:
                    print(f"{os.path.relpath(path, root)}: includes {include} from {needed}, "
                          f"which {library} does not link")
                    missing += 1
print(f"{missing} include(s) from libraries not linked")
sys.exit(1 if missing else 0)
