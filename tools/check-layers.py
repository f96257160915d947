#!/usr/bin/env python3
"""Checks that includes between the source folders point down the layers.

Usage: check-layers.py [--quiet] SRC_DIR

Reads every `#include "..."` of the .h and .cpp files below SRC_DIR, maps each file and each
included header to its layer by folder (the table in src/layers.txt), prints the graph it read
(layer to layer, with the number of includes) and fails when an include points up or sideways to
a layer that is not below, when a program that must stand alone includes the client's code, when
a file lies in no known folder, or when the subsystem folders include one another in a cycle.
"""
import collections
import os
import re
import sys

# The one table of layers, bottom to top (the build reads it too).
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "layers.txt")


def read_table(path=TABLE):
    """The rows of the layer table: (name, kind, [folders]), bottom to top."""
    rows = []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) < 3 or line[1] not in ("layer", "standalone"):
                raise ValueError(f"{path}:{number}: expected 'NAME layer|standalone FOLDER...'")
            rows.append((line[0], line[1], line[2:]))
    return rows


# A layer may include itself and the layers before it, nothing else; the longest matching folder
# wins.
LAYERS = [(name, folders) for name, _, folders in read_table()]

# Programs that share no code with the client: they include only their own folder (and Qt).
STANDALONE = {name for name, kind, _ in read_table() if kind == "standalone"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The layer and the subsystem folder of a path relative to the source folder, or (None, None)."""
    best = None
    for rank, (name, folders) in enumerate(LAYERS):
        for folder in folders:
            if path == folder or path.startswith(folder + "/"):
                if best is None or len(folder) > len(best[2]):
                    best = (rank, name, folder)
    if best is None:
        return None, None
    return best[0], best[2]


def read_includes(src):
    """Yields (file, included header), both relative to src, for every quoted include."""
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as file:
                for line in file:
                    match = INCLUDE.match(line)
                    if match:
                        yield relative, match.group(1)


def find_cycles(edges):
    """The strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    nodes = sorted(set(edges) | {b for targets in edges.values() for b in targets})

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(edges.get(node, ())):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in nodes:
        if node not in index:
            visit(node)
    return groups


def check(src, out=sys.stdout, quiet=False):
    names = [name for name, _ in LAYERS]
    errors = []
    strays = set()
    layer_edges = collections.Counter()
    folder_edges = collections.defaultdict(set)
    for source, header in read_includes(src):
        source_rank, source_folder = layer_of(source)
        if source_rank is None:
            if source not in strays:
                strays.add(source)
                errors.append(f"{source}: lies in no layer's folder")
            continue
        if not os.path.isfile(os.path.join(src, header)):
            # Not one of ours (a header found next to the file or a generated one).
            continue
        target_rank, target_folder = layer_of(header)
        if target_rank is None:
            errors.append(f"{source}: includes \"{header}\", which lies in no layer's folder")
            continue
        source_layer, target_layer = names[source_rank], names[target_rank]
        if source_folder != target_folder:
            folder_edges[source_folder].add(target_folder)
        if source_rank == target_rank:
            continue
        layer_edges[(source_layer, target_layer)] += 1
        if source_layer in STANDALONE:
            errors.append(f"{source}: includes \"{header}\" of {target_layer}, "
                          f"but {source_layer} stands alone")
        elif target_rank > source_rank:
            errors.append(f"{source}: upward include of \"{header}\" ({source_layer} -> {target_layer})")

    if not quiet:
        print("Layers, bottom to top: " + " -> ".join(names), file=out)
        print("Includes read (layer -> layer it includes: count):", file=out)
        for (source, target), count in sorted(layer_edges.items(),
                                              key=lambda kv: (names.index(kv[0][0]), names.index(kv[0][1]))):
            print(f"  {source} -> {target}: {count}", file=out)
    for group in find_cycles(folder_edges):
        errors.append("folders include one another in a cycle: " + ", ".join(group))
    for error in errors:
        print("error: " + error, file=out)
    if errors:
        print(f"{len(errors)} include(s) break the layers", file=out)
        return 1
    print("layers: every include points down", file=out)
    return 0


def main(argv):
    quiet = "--quiet" in argv
    args = [a for a in argv if a != "--quiet"]
    if len(args) != 1 or not os.path.isdir(args[0]):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    return check(args[0], quiet=quiet)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
