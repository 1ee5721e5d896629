"""Checks the repository's structure rules that the compiler cannot see.

Arguments: the repository root, then the allow-list file. Fails when the
desktop's source folders include each other in a cycle; when production code
outside platform/ opens, writes, renames or deletes files by hand (open()
with O_ flags, std::ofstream or std::fstream, std::filesystem mutators, the
POSIX and C file calls) instead of through platform/file; when it returns
errors as std::expected<T, std::string> (or common::Expected); when any
source spells std::expected, whose result can be dropped unread, instead of
common::Expected; and when a CMake target exports a src folder as PUBLIC; and when a CMake test preset runs a test again after
it timed out or failed (a hang or a flaky failure must not pass on its
second try). Files that still break a rule are listed one per line
in the allow-list; an entry that no longer applies fails as well, so the
list only shrinks. EXEMPT names the files a rule can never hold for, with
the reason.

With --figures, prints the measures instead of checking.
"""
import json
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"(?:\\.|[^"\\\n])*"')
RAW_OPEN = re.compile(r"(?<![\w.>])(?:::)?(?:open|openat|openat2|creat)\s*\([^;]*?\bO_[A-Z]+")
RAW_STREAM = re.compile(r"\bstd::(?:ofstream|fstream|basic_ofstream|basic_fstream)\b")
FS_MUTATOR = re.compile(
    r"\b(?:std::filesystem|fs|stdfs)::(remove|remove_all|rename|create_directory|create_directories|"
    r"copy|copy_file|copy_symlink|resize_file|permissions|create_symlink|create_directory_symlink|"
    r"create_hard_link)\s*\(")
POSIX_MUTATOR = re.compile(
    r"(?:(?<![\w.>])::|\bstd::)(rename|renameat|renameat2|unlink|unlinkat|rmdir|mkdir|mkdirat|fsync|fdatasync|"
    r"chmod|fchmod|fchmodat|truncate|ftruncate|remove|pwrite|pwritev|mkstemp|mkostemp|mkdtemp|fopen|fdopen|"
    r"freopen)\s*\(|"
    r"(?<![\w.>:])(fopen|fdopen|freopen)\s*\(")
# target_include_directories(... PUBLIC <dirs> ...): a src folder among the dirs.
INCLUDE_DIRS = re.compile(r"\btarget_include_directories\s*\(([^)]*)\)", re.S)
SCOPE = re.compile(r"\b(PUBLIC|PRIVATE|INTERFACE|SYSTEM|BEFORE|AFTER)\b")
# Files a rule cannot hold for: {(file, rule): why}.
EXEMPT = {
    ("common/src/log.cpp", "raw-file"): "platform/file depends on common, so the log it writes through cannot use it",
    ("common/include/rovuvirod/common/expected.h", "plain-expected"): "common::Expected derives from std::expected",
}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
# Not production code: tests, test doubles, benchmarks, fuzzers, build output.
NOT_PRODUCTION = {"tests", "testing", "bench", "fuzz", "build", "third_party"}
# Not the project's code at all.
FOREIGN = {"build", "third_party", "node_modules"}


def source_files(root, skip):
    for top in sorted(root.iterdir()):
        if not top.is_dir() or top.name.startswith(".") or top.name.startswith("build") or top.name in skip:
            continue
        for path in sorted(top.rglob("*")):
            rel = path.relative_to(root)
            if path.suffix in SOURCE_SUFFIXES and path.is_file() and not skip.intersection(rel.parts):
                yield rel, path


def production_files(root):
    return source_files(root, NOT_PRODUCTION)


def code_of(text):
    """The text without comments and string literals (kept as "")."""
    text = COMMENT.sub(lambda m: "\n" * m.group(0).count("\n"), text)
    return STRING.sub('""', text)


def arguments(code, start):
    """The top-level arguments of the call whose "(" is at code[start - 1]."""
    depth, i, args, first = 1, start, [], start
    while i < len(code) and depth:
        c = code[i]
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        elif c == "," and depth == 1:
            args.append(code[first:i])
            first = i + 1
        i += 1
    args.append(code[first:i - 1])
    return args


def posix_mutators(code):
    """The C and POSIX file calls; std::remove over a range (three arguments)
    is the algorithm, not the file call."""
    found = 0
    for m in POSIX_MUTATOR.finditer(code):
        if m.group(1) == "remove" and len(arguments(code, m.end())) > 1:
            continue
        found += 1
    return found


STRING_NAME = re.compile(r"\busing\s+(\w+)\s*=\s*std::string\s*;")


EXPECTED = re.compile(r"(?<![\w:])(?:std::expected|(?:rovuvirod::)?common::Expected)\s*<")
PLAIN_EXPECTED = re.compile(r"\bstd::expected\s*<")


def string_errors(code):
    """The std::expected<T, std::string> (or common::Expected) spelled in the
    code, the string also under a name the same file gives it (using Error =
    std::string)."""
    names = {"std::string"} | set(STRING_NAME.findall(code))
    found = 0
    for m in EXPECTED.finditer(code):
        args = arguments(code, m.end())
        if len(args) == 2 and args[1].strip() in names:
            found += 1
    return found


ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*((?:std::expected|(?:rovuvirod::)?common::Expected)\s*<[^;]*);")


def string_aliases(codes):
    """{name: top folder} of the aliases of std::expected<T, std::string>."""
    aliases = {}
    for rel, code in codes.items():
        for m in ALIAS.finditer(code):
            if string_errors(m.group(2)):
                aliases[m.group(1)] = rel.parts[0]
    return aliases


def file_rules(root):
    """{(file, rule): count} over production code outside platform/. A string
    error counts where it is spelled and where an alias of it is used (in the
    alias's own top folder). A plain std::expected counts in every source."""
    hits = {}
    for rel, path in source_files(root, FOREIGN):
        n = len(PLAIN_EXPECTED.findall(code_of(path.read_text(encoding="utf-8", errors="replace"))))
        if n:
            hits[(rel.as_posix(), "plain-expected")] = n
    codes = {rel: code_of(path.read_text(encoding="utf-8", errors="replace")) for rel, path in production_files(root)}
    aliases = string_aliases(codes)
    for rel, code in codes.items():
        uses = sum(len(re.findall(rf"\b{name}\b(?!\s*=)", code))
                   for name, top in aliases.items() if top == rel.parts[0])
        counts = {"string-error": string_errors(code) + uses}
        if rel.parts[0] != "platform":
            counts["raw-file"] = (len(RAW_OPEN.findall(code)) + len(RAW_STREAM.findall(code)) +
                                  len(FS_MUTATOR.findall(code)) + posix_mutators(code))
        for rule, n in counts.items():
            if n:
                hits[(rel.as_posix(), rule)] = n
    return hits


def public_src(root):
    """The CMake files (relative) whose targets export a src folder PUBLIC."""
    found = []
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if (path.name != "CMakeLists.txt" and path.suffix != ".cmake") or rel.parts[0].startswith(("build", ".")):
            continue
        text = re.sub(r"#[^\n]*", "", path.read_text(encoding="utf-8", errors="replace"))
        for m in INCLUDE_DIRS.finditer(text):
            scope = None
            for word in SCOPE.split(m.group(1))[1:]:
                if SCOPE.fullmatch(word):
                    scope = word if word in ("PUBLIC", "PRIVATE", "INTERFACE") else scope
                elif scope == "PUBLIC" and re.search(r"(?:^|[\s/}])src(?:$|[\s/])", word):
                    found.append(rel.as_posix())
                    break
    return found


def retrying_presets(root):
    """The test presets of CMakePresets.json that rerun a test that timed
    out or failed."""
    path = root / "CMakePresets.json"
    if not path.is_file():
        return []
    presets = json.loads(path.read_text(encoding="utf-8")).get("testPresets", [])
    return [p.get("name", "?") for p in presets
            if p.get("execution", {}).get("repeat", {}).get("mode") in ("after-timeout", "until-pass")]


def desktop_arrows(root):
    """{(from folder, to folder): [including files]} of the desktop's sources."""
    src = root / "desktop" / "src"
    public = root / "desktop" / "include"
    folders = {}

    def folder_of(path):
        if path.is_relative_to(public):
            return "include"
        rel = path.parent.relative_to(src)
        return "src" if rel == pathlib.Path(".") else "src/" + rel.as_posix()

    arrows = {}
    for base in (src, public):
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES:
                continue
            here = folder_of(path)
            folders[here] = True
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                for candidate in (path.parent / target, src / target, public / target):
                    if candidate.is_file():
                        there = folder_of(candidate.resolve())
                        if there != here:
                            arrows.setdefault((here, there), []).append(path.relative_to(root).as_posix())
                        break
    return sorted(folders), arrows


def cycles(folders, arrows):
    """The strongly connected groups of more than one folder (Tarjan)."""
    out_of = {f: sorted({b for (a, b) in arrows if a == f}) for f in folders}
    index, low, stack, on, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in out_of.get(v, []):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for f in folders:
        if f not in index:
            visit(f)
    return groups


def read_allowed(path):
    allowed = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            rule, _, what = line.partition(" ")
            allowed.add((rule, what.strip()))
    return allowed


def main(argv):
    figures = "--figures" in argv
    argv = [a for a in argv if a != "--figures"]
    root = pathlib.Path(argv[1]).resolve()
    folders, arrows = desktop_arrows(root)
    hits = file_rules(root)
    if figures:
        groups = cycles(folders, arrows)
        print(f"desktop folders: {len(folders)}, folder arrows: {len(arrows)}, "
              f"include lines across folders: {sum(len(v) for v in arrows.values())}")
        inner = {k: v for k, v in arrows.items() if "include" not in k}
        print(f"between source folders (the public include/ aside): folder arrows: {len(inner)}, "
              f"include lines: {sum(len(v) for v in inner.values())}")
        print(f"desktop folder cycles: {len(groups)} " + "; ".join(" ".join(g) for g in groups))
        raw = sorted(f for (f, r) in hits if r == "raw-file")
        print(f"production files going around platform/file: {len(raw)} "
              f"({sum(1 for f in raw if f.startswith('desktop/'))} in desktop/)")
        strings = {f: n for (f, r), n in hits.items() if r == "string-error"}
        print(f"std::expected<T, std::string> in production code: {sum(strings.values())} in {len(strings)} files "
              f"({sum(n for f, n in strings.items() if f.startswith('desktop/'))} in desktop/)")
        spelled = {rel: string_errors(code_of(path.read_text(encoding="utf-8", errors="replace")))
                   for rel, path in production_files(root)}
        spelled = {rel.as_posix(): n for rel, n in spelled.items() if n}
        print(f"  spelled out only: {sum(spelled.values())} in {len(spelled)} files "
              f"({sum(n for f, n in spelled.items() if f.startswith('desktop/'))} in desktop/)")
        print(f"CMake files exporting src PUBLIC: {len(set(public_src(root)))}")
        return 0

    allowed = read_allowed(pathlib.Path(argv[2]))
    problems = []
    # No arrow may close a cycle: the list has no entry for one.
    for group in cycles(folders, arrows):
        inside = sorted(f"{a} -> {b} ({', '.join(v[:3])})" for (a, b), v in arrows.items() if a in group and b in group)
        problems.append("desktop folders include each other in a cycle: " + ", ".join(group) + "\n  " +
                        "\n  ".join(inside))
    for file in sorted(set(public_src(root))):
        problems.append(f"{file} exports a src folder PUBLIC; public headers belong in include/")
    for name in retrying_presets(root):
        problems.append(f"CMakePresets.json: test preset {name} runs a test again after it timed out or failed")
    for (file, rule) in sorted(EXEMPT):
        if (root / file).is_file() and (file, rule) not in hits:
            problems.append(f"exemption: {file} no longer breaks {rule}; take it out of EXEMPT")
    for (file, rule) in sorted(hits):
        if (rule, file) not in allowed and (file, rule) not in EXEMPT:
            what = {
                "raw-file": "opens, writes, renames or deletes files around platform/file",
                "string-error": "returns std::expected<T, std::string>; use common::Error",
                "plain-expected": "spells std::expected, whose result can be dropped unread; "
                                  "use common::Expected (scripts/use-common-expected rewrites it)",
            }[rule]
            problems.append(f"{file} {what}")
    for (rule, what) in sorted(allowed):
        if rule in ("raw-file", "string-error") and (what, rule) not in hits:
            problems.append(f"allow-list: {what} no longer breaks {rule}; take it off the list")
        elif rule not in ("raw-file", "string-error"):
            problems.append(f"allow-list: unknown rule {rule}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
