#!/usr/bin/env python3
"""scripts/deb-src-entries on fixture apt directories: the deb-src entries follow the machine's
own deb sources (whatever URIs, suites, components and keyring they name; the fixtures use local
mirror folders), and scripts/setup names no archive host of its own.

    deb_src_entries_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "deb-src-entries")
HEAD = "# Written by scripts/setup from this machine's deb sources (scripts/deb-src-entries).\n"

ARMORED_KEY = """\
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 bWlycm9yIGV4YW1wbGUga2V5
 -----END PGP PUBLIC KEY BLOCK-----"""

CASES = [
    (
        "deb822 files of a mirror: disabled stanzas, comments and other extensions are not read, "
        "a stanza that has its deb-src already gives none, an inline key is kept whole",
        {
            "sources.list.d/mirror.sources": """\
Types: deb
# the mirror this machine was set up with
URIs: file:/srv/mirror/archive
Suites: stable stable-updates
Components: main contrib
Signed-By: /usr/share/keyrings/mirror-example.gpg

Types: deb
URIs: file:/srv/mirror/archive-security/
Suites: stable-security
Components: main
Signed-By: /usr/share/keyrings/mirror-example.gpg
""",
            "sources.list.d/extra.sources": """\
Types: deb
URIs: file:/srv/extra/repo
Suites: stable
Components: main
Enabled: no

Types: deb deb-src
URIs: file:/srv/tools/repo
Suites: stable
Components: main

Types: deb
URIs: file:/srv/keyed/repo
Suites: stable
Components: main
""" + ARMORED_KEY + "\n",
            "sources.list.d/old.sources.disabled": "Types: deb\nURIs: file:/srv/old/\nSuites: stable\nComponents: main\n",
            "sources.list.d/old.list.save": "deb file:/srv/old/ stable main\n",
        },
        # In the order apt reads the files: sources.list, then sources.list.d by name.
        HEAD
        + """\
Types: deb-src
URIs: file:/srv/keyed/repo
Suites: stable
Components: main
"""
        + ARMORED_KEY
        + """

Types: deb-src
URIs: file:/srv/mirror/archive
Suites: stable stable-updates
Components: main contrib
Signed-By: /usr/share/keyrings/mirror-example.gpg

Types: deb-src
URIs: file:/srv/mirror/archive-security/
Suites: stable-security
Components: main
Signed-By: /usr/share/keyrings/mirror-example.gpg
""",
    ),
    (
        "one-line lists of local mirrors: options in brackets (spaced or not), comments, a deb-src "
        "line that covers one component, a flat repository, a line repeated in another file",
        {
            "sources.list": """\
# deb file:/srv/commented/archive stable main
deb [arch=amd64 signed-by=/usr/share/keyrings/proxy-example.gpg] file:/srv/proxy/archive stable main contrib # kept
deb-src file:/srv/proxy/archive/ stable main
deb [ trusted=yes ] file:/srv/proxy/local stable-local main
deb file:/srv/flat/repo ./

deb-src file:/srv/only-src/archive stable main
""",
            "sources.list.d/again.list": "deb [signed-by=/usr/share/keyrings/proxy-example.gpg] "
            "file:/srv/proxy/archive stable main contrib\n",
        },
        HEAD
        + """\
Types: deb-src
URIs: file:/srv/proxy/archive
Suites: stable
Components: contrib
Signed-By: /usr/share/keyrings/proxy-example.gpg

Types: deb-src
URIs: file:/srv/proxy/local
Suites: stable-local
Components: main
Trusted: yes

Types: deb-src
URIs: file:/srv/flat/repo
Suites: ./
""",
    ),
    (
        "no deb source but the one scripts/setup wrote: nothing",
        {
            "sources.list.d/orvek-src.sources": "Types: deb\nURIs: file:/srv/mirror/archive\n"
            "Suites: stable\nComponents: main\n",
            "sources.list.d/src.sources": "Types: deb-src\nURIs: file:/srv/mirror/archive\n"
            "Suites: stable\nComponents: main\n",
        },
        "",
    ),
]


class DebSrcEntries(unittest.TestCase):
    maxDiff = None

    def test_entries_follow_the_machines_deb_sources(self):
        for name, files, want in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as apt_dir:
                for rel, text in files.items():
                    path = os.path.join(apt_dir, rel)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write(text)
                got = subprocess.run([sys.executable, SCRIPT, apt_dir], capture_output=True, text=True, check=True)
                self.assertEqual(got.stdout, want)

    def test_a_missing_directory_gives_nothing(self):
        got = subprocess.run([sys.executable, SCRIPT, "/nonexistent/apt"], capture_output=True, text=True, check=True)
        self.assertEqual(got.stdout, "")

    def test_setup_names_no_archive_host(self):
        with open(os.path.join(SOURCE_DIR, "scripts", "setup")) as f:
            setup = f.read()
        self.assertNotIn("://", setup)
        self.assertIn("deb-src-entries", setup)


if __name__ == "__main__":
    unittest.main()
