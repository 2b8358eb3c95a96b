#!/usr/bin/env python3
"""Every program the README runs from build/release/bin is one scripts/run builds there, and a
program of the tree (cmd/): a new user following the README finds each of them.

    readme_programs_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys
import unittest

SOURCE_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")


def read(*parts):
    with open(os.path.join(SOURCE_DIR, *parts)) as f:
        return f.read()


class ReadmePrograms(unittest.TestCase):
    def test_scripts_run_builds_every_program_the_readme_names(self):
        named = set(re.findall(r"build/release/bin/([A-Za-z0-9_.-]+)", read("README.md")))
        built = set()
        for words in re.findall(r"^programs\+?=\(([^)]*)\)", read("scripts", "run"), re.M):
            built.update(words.split())
        targets = set()
        for path in glob.glob(os.path.join(SOURCE_DIR, "cmd", "*", "CMakeLists.txt")):
            with open(path) as f:
                targets.update(re.findall(r"add_executable\(([A-Za-z0-9_.-]+)", f.read()))
        self.assertTrue(named)
        self.assertEqual(sorted(named - built), [], "named by the README, not built by scripts/run")
        self.assertEqual(sorted(built - targets), [], "built by scripts/run, no program of cmd/")


if __name__ == "__main__":
    unittest.main()
