"""The usd module check on a small tree: a clean tree passes, and each kind of
violation, put into it alone, is caught."""
import contextlib
import io
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import module_layers_check  # noqa: E402

GRAPH = ["a:", "pcp:a", "b:pcp,a", "surface:pcp", "forbid:scene:rovuvirod/usd/a/wide.h"]


class ModuleLayersCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        self.put("usd/include/rovuvirod/usd/a/base.h", "#pragma once\n")
        self.put("usd/include/rovuvirod/usd/a/wide.h", "#pragma once\n")
        self.put("usd/src/a/base.cpp", '#include "rovuvirod/usd/a/base.h"\n')
        self.put("usd/include/rovuvirod/usd/pcp/cache.h", '#pragma once\n#include "rovuvirod/usd/a/base.h"\n')
        self.put("usd/src/pcp/table.h", '#pragma once\n#include "rovuvirod/usd/a/base.h"\n')
        self.put("usd/src/pcp/cache.cpp", '#include "rovuvirod/usd/pcp/cache.h"\n#include "pcp/table.h"\n')
        self.put("usd/src/b/stage.cpp", '#include "rovuvirod/usd/pcp/cache.h"\n')
        # Tests may reach inside a module.
        self.put("usd/tests/pcp_test.cpp", '#include "pcp/table.h"\n')
        self.put("scene/src/read.cpp", '#include "rovuvirod/usd/a/base.h"\n')

    def tearDown(self):
        self.dir.cleanup()

    def put(self, rel, text):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def run_check(self, extra=()):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = module_layers_check.main(["check", str(self.root / "usd"), *GRAPH, *extra])
        return rc, out.getvalue()

    def test_a_clean_tree_passes(self):
        self.assertEqual(self.run_check(), (0, ""))

    def test_each_violation_fails(self):
        cases = [
            ("usd/include/rovuvirod/usd/pcp/cache.h", '#include "pcp/table.h"\n',
             "include/rovuvirod/usd/pcp/cache.h is public and includes the private header pcp/table.h"),
            ("usd/src/b/stage.cpp", '#include "rovuvirod/usd/pcp/cache.h"\n#include "pcp/table.h"\n',
             "src/b/stage.cpp includes pcp/table.h, which is private to pcp"),
            ("usd/include/rovuvirod/usd/pcp/unused.h", "#pragma once\n",
             "rovuvirod/usd/pcp/unused.h is public, but nothing outside pcp includes it"),
            ("usd/src/a/base.cpp", '#include "rovuvirod/usd/pcp/cache.h"\n',
             "src/a/base.cpp includes rovuvirod/usd/pcp/cache.h, but a does not use pcp"),
            ("usd/src/c/x.cpp", "", "src/c is not a declared module"),
            ("scene/src/read.cpp", '#include "rovuvirod/usd/a/wide.h"\n',
             "scene/src/read.cpp includes rovuvirod/usd/a/wide.h, which scene must not use"),
        ]
        for rel, text, message in cases:
            with self.subTest(rel=rel):
                path = self.root / rel
                before = path.read_text() if path.exists() else None
                self.put(rel, text)
                try:
                    rc, out = self.run_check()
                    self.assertEqual(rc, 1)
                    self.assertIn(message, out)
                finally:
                    if before is None:
                        path.unlink()
                        if not any(path.parent.iterdir()):
                            path.parent.rmdir()
                    else:
                        path.write_text(before)
                self.assertEqual(self.run_check(), (0, ""))

    def test_a_shared_private_header_passes_only_for_its_module(self):
        self.put("usd/src/b/stage.cpp", '#include "rovuvirod/usd/pcp/cache.h"\n#include "pcp/table.h"\n')
        self.assertEqual(self.run_check(["share:pcp/table.h:b"]), (0, ""))
        rc, out = self.run_check(["share:pcp/table.h:a"])
        self.assertEqual(rc, 1)
        self.assertIn("which is private to pcp", out)

    def test_includers_in_tests_fuzzers_and_benchmarks_do_not_make_a_surface(self):
        self.put("usd/src/b/stage.cpp", "")
        for rel in ("usd/tests/t.cpp", "fuzz/f.cpp", "bench/b.cpp", "usd/src/pcp/other.cpp"):
            self.put(rel, '#include "rovuvirod/usd/pcp/cache.h"\n')
        rc, out = self.run_check()
        self.assertEqual(rc, 1)
        self.assertIn("rovuvirod/usd/pcp/cache.h is public, but nothing outside pcp includes it", out)
        self.put("scene/src/show.cpp", '#include "rovuvirod/usd/pcp/cache.h"\n')
        self.assertEqual(self.run_check(), (0, ""))

    def test_a_cycle_fails(self):
        rc, out = self.run_check(["a:b"])
        self.assertEqual(rc, 1)
        self.assertIn("cycle: a -> b -> pcp -> a", out)


if __name__ == "__main__":
    unittest.main()
