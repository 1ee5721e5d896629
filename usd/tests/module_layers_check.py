"""Checks the usd modules against the graph their CMake file declares.

Arguments: the usd folder, then one "module:use,use" entry per module, and
any number of these entries:
  forbid:<folder>:<header>   no file under that repository folder includes the header;
  share:<header>:<module>    the module may include that private header of another;
  surface:<module>           every public header of the module has an includer
                             outside it (tests, fuzzers and benchmarks not counted).
Fails when the graph has a cycle, when a folder under src/ is not a declared
module, when a file of a module includes a header of a module it does not use
(directly or through the modules it uses), when a public header includes a
private one (src/<module>/...), when a module includes another module's
private header that is not shared with it, when a public header of a surface
module is included by nothing outside it, or when a file under a repository
folder includes a header forbidden to it.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".cpp", ".inc")
# Folders whose includes do not make a header part of a module's surface.
NOT_USERS = {"tests", "testing", "fuzz", "bench", "third_party", "node_modules"}


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def main(argv) -> int:
    root = pathlib.Path(argv[1])
    uses, forbidden, shared, surfaces = {}, [], set(), []
    for entry in argv[2:]:
        if entry.startswith("forbid:"):
            _, folder, header = entry.split(":", 2)
            forbidden.append((folder, header))
            continue
        if entry.startswith("share:"):
            _, header, module = entry.split(":", 2)
            shared.add((header, module))
            continue
        if entry.startswith("surface:"):
            surfaces.append(entry.split(":", 1)[1])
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

    public = root / "include/rovuvirod/usd"
    for name in sorted(uses):
        files = [p for d in (root / "src" / name, public / name) if d.is_dir()
                 for p in sorted(d.rglob("*")) if p.suffix in SOURCES]
        for path in files:
            in_public = public in path.parents
            for target in includes(path):
                parts = target.split("/")
                private = False
                if parts[:2] == ["rovuvirod", "usd"]:
                    module = parts[2]
                elif len(parts) == 2 and parts[0] in uses:
                    module, private = parts[0], True  # a private header through the shared src/ folder
                else:
                    continue
                at = path.relative_to(root)
                if module != name and module not in reach[name]:
                    problems.append(f"{at} includes {target}, but {name} does not use {module}")
                elif private and in_public:
                    problems.append(f"{at} is public and includes the private header {target}")
                elif private and module != name and (target, name) not in shared:
                    problems.append(f"{at} includes {target}, which is private to {module}")

    for module in surfaces:
        headers = sorted((public / module).glob("*.h"))
        wanted = {f"rovuvirod/usd/{module}/{h.name}" for h in headers}
        own = (root / "src" / module, public / module)
        tops = [t for t in sorted(root.parent.iterdir())
                if t.is_dir() and not t.name.startswith((".", "build")) and t.name not in NOT_USERS]
        for path in (p for t in tops for p in sorted(t.rglob("*"))):
            if not wanted:
                break
            rel = path.relative_to(root.parent)
            if path.suffix not in SOURCES or NOT_USERS.intersection(rel.parts):
                continue
            if not any(d in path.parents for d in own):
                wanted -= set(includes(path))
        problems += [f"{h} is public, but nothing outside {module} includes it" for h in sorted(wanted)]

    for folder, header in forbidden:
        base = root.parent / folder
        for path in sorted(base.rglob("*")) if base.is_dir() else []:
            if path.suffix in (".h", ".cpp") and header in includes(path):
                problems.append(f"{path.relative_to(root.parent)} includes {header}, which {folder} must not use")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
