"""The structure check on a small tree: each rule caught, the allow-list
honoured, and stale entries refused."""
import contextlib
import io
import pathlib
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
                 "std::expected<std::map<int, std::string>, common::Error> f();\n"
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
        for name, text in cases.items():
            self.put(name, text)
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        for name in cases:
            self.assertIn(f"{name} exports a src folder PUBLIC", out)
        self.assertNotIn("desktop/CMakeLists.txt", out)

    def test_string_errors_fail_anywhere_in_production_code(self):
        self.put("platform/x/src/y.h", "std::expected<std::vector<int>, std::string> parse();\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("platform/x/src/y.h returns std::expected<T, std::string>", out)

    def test_a_string_under_another_name_counts_in_its_file(self):
        self.put("usd/src/parser.cpp", "using Error = std::string;\nstd::expected<Node, Error> top();\n")
        self.put("usd/src/other.cpp", "std::expected<Node, Error> top();\n")
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("usd/src/parser.cpp returns std::expected<T, std::string>", out)
        self.assertNotIn("usd/src/other.cpp", out)

    def test_uses_of_an_alias_of_a_string_error_count_too(self):
        self.put("desktop/src/result.h", "template <class T>\nusing TextResult = std::expected<T, std::string>;\n")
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


if __name__ == "__main__":
    unittest.main()
