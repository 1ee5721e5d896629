"""Checks the usd modules against the graph their CMake file declares.

Arguments: the usd folder, then one "module:use,use" entry per module, and
any number of "forbid:<folder>:<header>" entries. Fails when the graph has a
cycle, when a folder under src/ is not a declared module, when a file of a
module includes a header of a module it does not use (directly or through
the modules it uses), or when a file under a repository folder includes a
header forbidden to it.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    uses, forbidden = {}, []
    for entry in sys.argv[2:]:
        if entry.startswith("forbid:"):
            _, folder, header = entry.split(":", 2)
            forbidden.append((folder, header))
            continue
        name, _, rest = entry.partition(":")
        uses[name] = [u for u in rest.split(",") if u]
    problems = []
    for name, direct in uses.items():
        problems += [f"{name} uses {u}, which is no module" for u in direct if u not in uses]

    # Cycles, and the modules each one reaches.
    reach, state = {}, {}

    def visit(name, trail):
        if state.get(name) == "open":
            problems.append("cycle: " + " -> ".join(trail + [name]))
            return set()
        if name not in reach:
            state[name] = "open"
            found = set()
            for u in uses.get(name, []):
                found |= {u} | visit(u, trail + [name])
            reach[name], state[name] = found, "done"
        return reach[name]

    for name in uses:
        visit(name, [])

    folders = {p.name for p in (root / "src").iterdir() if p.is_dir()}
    problems += [f"src/{f} is not a declared module" for f in sorted(folders - uses.keys())]

    for name in sorted(uses):
        files = [p for d in (root / "src" / name, root / "include/rovuvirod/usd" / name) if d.is_dir()
                 for p in sorted(d.rglob("*")) if p.suffix in (".h", ".cpp", ".inc")]
        for path in files:
            for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
                parts = target.split("/")
                if parts[:2] == ["rovuvirod", "usd"]:
                    module = parts[2]
                elif len(parts) == 2 and parts[0] in uses:
                    module = parts[0]  # a private header through the shared src/ folder
                else:
                    continue
                if module != name and module not in reach[name]:
                    problems.append(f"{path.relative_to(root)} includes {target}, but {name} does not use {module}")

    for folder, header in forbidden:
        base = root.parent / folder
        for path in sorted(base.rglob("*")) if base.is_dir() else []:
            if path.suffix in (".h", ".cpp") and header in INCLUDE.findall(path.read_text(encoding="utf-8")):
                problems.append(f"{path.relative_to(root.parent)} includes {header}, which {folder} must not use")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
