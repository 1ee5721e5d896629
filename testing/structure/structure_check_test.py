"""The structure check on a small tree: each rule caught, the allow-list
honoured, and stale entries refused. Beside it, the rule the compiler holds:
a dropped result does not build with the build's own flags."""
import contextlib
import io
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import structure_check  # noqa: E402


class StructureCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        self.put("desktop/src/app.h", '#pragma once\n#include "lib/window.h"\n')
        self.put("desktop/src/lib/window.h", '#pragma once\n#include "lib/widget.h"\n')
        self.put("desktop/src/lib/widget.h", "#pragma once\n")
        self.put("platform/file/src/file.cpp", 'int f() { return ::open("x", O_RDONLY); }\n')
        self.put("desktop/tests/t.cpp", 'std::ofstream out("x");\n')
        self.put("common/src/ok.cpp",
                 '// std::ofstream in a comment, fs::remove( too\n'
                 'const char* s = "std::expected<int, std::string>";\n'
                 "common::Expected<std::map<int, std::string>, common::Error> f();\n"
                 "v.erase(std::remove(v.begin(), v.end(), x), v.end());\n"
                 "w.erase(std::remove(std::begin(w), std::end(w), pick(1, 2)), w.end());\n")
        self.put("common/src/log.cpp", 'int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);\n')
        self.put("desktop/CMakeLists.txt",
                 "target_include_directories(d PUBLIC include PRIVATE src)\n"
                 "# target_include_directories(old PUBLIC src)\n"
                 "target_include_directories(d_white_box INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)\n")

    def tearDown(self):
        self.dir.cleanup()

    def put(self, rel, text):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def run_check(self, allowed=""):
        (self.root / "allowed.txt").write_text(allowed)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = structure_check.main(["check", str(self.root), str(self.root / "allowed.txt")])
        return rc, out.getvalue()

    def assert_each_fails(self, cases, says):
        """Puts each file of `cases` (name: text), runs the check and expects
        it to fail with `says` (formatted with the name) for every one."""
        for name, text in cases.items():
            self.put(name, text)
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        for name in cases:
            self.assertIn(says.format(name), out)
        return out

    def test_a_clean_tree_passes(self):
        self.assertEqual(self.run_check(), (0, ""))

    def test_a_folder_cycle_fails_and_no_entry_lets_it_pass(self):
        self.put("desktop/src/lib/window.h", '#pragma once\n#include "app.h"\n')
        for allowed in ("", "cycle-arrow src/lib -> src\n"):
            rc, out = self.run_check(allowed)
            self.assertEqual(rc, 1)
            self.assertIn("cycle: src, src/lib", out)

    def test_a_cycle_through_the_public_headers_fails(self):
        self.put("desktop/include/rovuvirod/desktop/window.h", '#pragma once\n#include "lib/window.h"\n')
        self.put("desktop/src/lib/widget.h", '#pragma once\n#include "rovuvirod/desktop/window.h"\n')
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("cycle: include, src/lib", out)

    def test_raw_file_calls_outside_platform_fail(self):
        cases = {
            "a.cpp": 'int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);\n',
            "b.cpp": 'std::ofstream out(path, std::ios::binary);\n',
            "c.cpp": "fs::remove_all(dir, ec);\n",
            "d.cpp": "std::filesystem::rename(a, b);\n",
            "e.cpp": "if (::rename(a, b) != 0) return;\n",
            "f.cpp": "std::remove(path.c_str());\n",
            "g.cpp": "if (::fsync(fd) != 0) return;\n",
            "h.cpp": "int fd = ::mkostemp(pattern.data(), O_CLOEXEC);\n",
            "i.cpp": "(void)::pwrite(fd, block, sizeof block, 0);\n",
            "j.cpp": 'FILE* out = std::fopen(path, "wb");\n',
            "k.cpp": 'FILE* out = fopen(path, "rb");\n',
            "l.cpp": 'std::FILE* stream = ::fdopen(fd, "wb");\n',
            "m.cpp": 'freopen("/dev/null", "w", stdout);\n',
        }
        for name, text in cases.items():
            self.put("desktop/src/" + name, text)
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        for name in cases:
            self.assertIn(f"desktop/src/{name} opens, writes, renames or deletes files", out)
        allowed = "".join(f"raw-file desktop/src/{name}\n" for name in cases)
        self.assertEqual(self.run_check(allowed), (0, ""))

    def test_the_log_is_exempt_until_it_needs_no_exemption(self):
        self.put("common/src/other.cpp", 'int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);\n')
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("common/src/other.cpp opens", out)
        self.assertNotIn("common/src/log.cpp", out)
        self.put("common/src/other.cpp", "")
        self.put("common/src/log.cpp", "int f();\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("exemption: common/src/log.cpp no longer breaks raw-file", out)

    def test_a_public_src_folder_fails(self):
        cases = {
            "a/CMakeLists.txt": "target_include_directories(a PUBLIC include src)\n",
            "b/CMakeLists.txt": "target_include_directories(b PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src\n"
                                "                             ${CMAKE_CURRENT_SOURCE_DIR}/tests)\n",
            "c/part.cmake": "target_include_directories(c PRIVATE x PUBLIC include src/generated)\n",
        }
        out = self.assert_each_fails(cases, "{} exports a src folder PUBLIC")
        self.assertNotIn("desktop/CMakeLists.txt", out)

    def test_string_errors_fail_anywhere_in_production_code(self):
        cases = {
            "platform/x/src/y.h": "std::expected<std::vector<int>, std::string> parse();\n",
            "platform/x/src/z.h": "common::Expected<std::vector<int>, std::string> parse();\n",
            "scene/src/w.h": "rovuvirod::common::Expected<int, std::string> parse();\n",
        }
        self.assert_each_fails(cases, "{} returns std::expected<T, std::string>")

    def test_a_plain_std_expected_fails_in_any_source(self):
        self.put("desktop/src/b.h", "// std::expected<int, E> in a comment\ncommon::Expected<int, E> g();\n")
        plain = "std::expected<int, common::Error> f();\n"
        cases = {name: plain for name in ("desktop/src/a.h", "desktop/tests/a_test.cpp", "bench/b.cpp")}
        out = self.assert_each_fails(cases, "{} spells std::expected")
        self.assertNotIn("desktop/src/b.h", out)
        rc, out = self.run_check("plain-expected desktop/src/a.h\n")
        self.assertIn("unknown rule plain-expected", out)

    def test_the_template_is_exempt_until_it_needs_no_exemption(self):
        header = "common/include/rovuvirod/common/expected.h"
        self.put(header, "template <class T, class E>\nclass Expected : public std::expected<T, E> {};\n")
        self.assertEqual(self.run_check(), (0, ""))
        self.put(header, "template <class T, class E>\nclass Expected {};\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn(f"exemption: {header} no longer breaks plain-expected", out)

    def test_a_string_under_another_name_counts_in_its_file(self):
        self.put("usd/src/parser.cpp", "using Error = std::string;\ncommon::Expected<Node, Error> top();\n")
        self.put("usd/src/other.cpp", "common::Expected<Node, Error> top();\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("usd/src/parser.cpp returns std::expected<T, std::string>", out)
        self.assertNotIn("usd/src/other.cpp", out)

    def test_uses_of_an_alias_of_a_string_error_count_too(self):
        self.put("desktop/src/result.h",
                 "template <class T>\nusing TextResult = common::Expected<T, std::string>;\n")
        self.put("desktop/src/reader.cpp", "TextResult<int> read();\n")
        self.put("scene/src/other.cpp", "TextResult<int> unrelated();\n")
        rc, out = self.run_check("string-error desktop/src/result.h\n")
        self.assertEqual(rc, 1)
        self.assertIn("desktop/src/reader.cpp returns std::expected<T, std::string>", out)
        self.assertNotIn("scene/src/other.cpp", out)

    def test_a_preset_that_reruns_a_timed_out_test_fails(self):
        preset = '{{"testPresets": [{{"name": "default", "execution": {{"timeout": 600{}}}}}]}}'
        self.put("CMakePresets.json", preset.format(', "repeat": {"mode": "after-timeout", "count": 2}'))
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("test preset default runs a test again after it timed out or failed", out)
        self.put("CMakePresets.json", preset.format(', "repeat": {"mode": "until-fail", "count": 5}'))
        self.assertEqual(self.run_check(), (0, ""))

    def test_stale_entries_fail(self):
        rc, out = self.run_check("raw-file common/src/ok.cpp\nstring-error desktop/src/app.h\nno-such-rule x\n")
        self.assertEqual(rc, 1)
        self.assertIn("common/src/ok.cpp no longer breaks raw-file", out)
        self.assertIn("desktop/src/app.h no longer breaks string-error", out)
        self.assertIn("unknown rule no-such-rule", out)


# One unit against the real headers: built with DROP it drops a Status, a
# Result, a module's own Expected and an HResult (one a line, marked), and
# must fail on each of those lines; built without it uses them and must build.
UNIT = """#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/cloudfiles.h"

namespace common = rovuvirod::common;
namespace cf = rovuvirod::platform::cloudfiles;

common::Status save();
common::Result<int> count();
common::Expected<int, long> parse();
cf::HResult commit();

#ifdef DROP
void drops() {
  save();  // dropped
  count();  // dropped
  parse();  // dropped
  commit();  // dropped
}
#endif

int uses() {
  if (!save()) return 1;
  (void)count();  // dropped on purpose, and said so
  auto n = parse();
  return cf::failed(commit()) || !n ? 2 : *n;
}
"""
# A source of the share, built against both headers: its command is the build's.
SAMPLE = "platform/cloudfiles/src/cloudfiles.cpp"


def compile_command(build, unit):
    """The build's command for SAMPLE, checking `unit` only (no object, no
    depfile, no compiler launcher)."""
    entries = json.loads((build / "compile_commands.json").read_text())
    entry = next(e for e in entries if e["file"].endswith(SAMPLE))
    args = entry.get("arguments") or shlex.split(entry["command"])
    if pathlib.Path(args[0]).name == "ccache":
        args = args[1:]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD") and not a.endswith(SAMPLE):
            out.append(a)
    return out + ["-fsyntax-only", str(unit)], entry["directory"]


class DroppedResults(unittest.TestCase):
    def test_a_dropped_result_does_not_build(self):
        build = os.environ.get("ROVUVIROD_BUILD_DIR")
        self.assertTrue(build, "ROVUVIROD_BUILD_DIR names the build whose flags are checked (CTest sets it)")
        with tempfile.TemporaryDirectory() as tmp:
            unit = pathlib.Path(tmp) / "dropped.cpp"
            unit.write_text(UNIT)
            command, cwd = compile_command(pathlib.Path(build), unit)
            used = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
            self.assertEqual((used.returncode, used.stderr), (0, ""), command)
            dropped = subprocess.run(command + ["-DDROP"], cwd=cwd, capture_output=True, text=True)
        self.assertNotEqual(dropped.returncode, 0)
        want = {n for n, line in enumerate(UNIT.splitlines(), 1) if line.endswith("// dropped")}
        refused = {int(m.group(1)) for m in re.finditer(
            r"dropped\.cpp:(\d+):\d+: error: [^\n]*unused-result", dropped.stderr)}
        self.assertEqual(len(want), 4)
        self.assertEqual(refused, want, dropped.stderr)


if __name__ == "__main__":
    unittest.main()
