#!/usr/bin/env python3
"""The shape of src/: every include goes down the layers or stays on its floor, no two components
include each other (even through others), and no source file grows past the size a reader takes
in. Run with the source tree's root as the argument; prints each violation and exits 1 on any."""

import re
import sys
from pathlib import Path

# What each folder may include besides itself. server and gui stand side by side above signing;
# app wires everything.
MAY_INCLUDE = {
    "core": set(),
    "crypto": {"core"},
    "pdf": {"core"},
    "pkcs11": {"core", "crypto"},
    "state": {"core", "crypto"},
    "signing": {"core", "crypto", "pdf", "pkcs11", "state"},
    "server": {"core", "crypto", "pdf", "state", "signing"},
    "gui": {"core", "crypto", "pdf", "pkcs11", "state", "signing"},
    "app": {"core", "crypto", "pdf", "pkcs11", "state", "signing", "server", "gui"},
}
MAX_LINES = 600
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/([^"]+)"', re.MULTILINE)


def component_of(path: Path) -> str:
    """A header and its source are one component; `<name>_detail.hpp`, the private part of a
    component that its own sources and its close neighbours share, belongs to `<name>`."""
    stem = str(path.with_suffix(""))
    return stem.removesuffix("_detail")


def components(src: Path):
    """Maps each component (a header and its source, by path without suffix) to the components
    it includes, and lists the problems found on the way."""
    graph, problems = {}, []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0]
        text = path.read_text(encoding="utf-8")
        lines = text.count("\n")
        if lines > MAX_LINES:
            problems.append(f"{rel}: {lines} lines (at most {MAX_LINES})")
        me = component_of(rel)
        graph.setdefault(me, set())
        for target_folder, target in INCLUDE.findall(text):
            if not (src / target_folder / target).exists():
                continue  # a generated header, such as core/version.hpp
            if target_folder != folder and target_folder not in MAY_INCLUDE.get(folder, set()):
                problems.append(f"{rel}: includes {target_folder}/{target}, above or beside {folder}/")
            other = component_of(Path(target_folder, target))
            if other != me:
                graph[me].add(other)
    return graph, problems


def cycles(graph):
    """The strongly connected components with more than one member (Tarjan, iterative)."""
    index, low, on_stack, stack, found, counter = {}, {}, set(), [], [], [0]
    for root in graph:
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return found


def main():
    src = Path(sys.argv[1]) / "src"
    graph, problems = components(src)
    unknown = sorted({c.split("/")[0] for c in graph} - MAY_INCLUDE.keys())
    problems += [f"src/{name}/: a folder the layer table does not know" for name in unknown]
    problems += ["include cycle: " + " -> ".join(members) for members in cycles(graph)]
    for problem in problems:
        print(problem)
    print(f"{len(graph)} components, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
