#!/usr/bin/env python3
"""The Debian package: built with cpack, unpacked with dpkg-deb -x into a
temporary root, and the program found there asked a query and made to fail
with a coded error. lintian, when installed, must report no errors."""

import gzip
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("QUINDLE_BUILD_DIR", "build/release")
CPACK = os.environ.get("QUINDLE_CPACK", "cpack")
SOURCE_DIR = os.environ.get("QUINDLE_SOURCE_DIR", "")


def request(target, body):
    head = f"POST {target} HTTP/1.1\r\nX-Request-Id: 6f1c0e2a-0000-4000-8000-000000000001\r\n"
    return (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quindle-package-")
        out = os.path.join(cls.work, "out")
        subprocess.run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr/bin/quindle")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_program(self, stdin, *args):
        return subprocess.run([self.program, *args], input=stdin, capture_output=True,
                              timeout=30, cwd=self.work)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_contents_and_version(self):
        doc = os.path.join(self.root, "usr/share/doc/quindle")
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/quindle.1.gz"), "rt") as f:
            self.assertIn(".SH EXIT STATUS", f.read())
        with gzip.open(os.path.join(doc, "changelog.Debian.gz"), "rt") as f:
            top = f.readline()
        with open(os.path.join(doc, "copyright")) as f:
            self.assertTrue(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        with open(os.path.join(doc, "examples/quindle_cfg.json")) as f:
            json.load(f)

        # One version: the program's own report, the package's, the changelog's.
        report = json.loads(self.run_program(b"", "Version").stdout)
        version = self.field("Version")
        self.assertEqual(version.rsplit("-", 1)[0], report["product_version"])
        self.assertTrue(top.startswith(f"quindle ({version}) "), top)
        print(f"\npackage {os.path.basename(self.deb)}: {os.path.getsize(self.deb)} bytes, "
              f"usr/bin/quindle {os.path.getsize(self.program)} bytes")

    def test_debug_information_is_compressed(self):
        sections = subprocess.run(["readelf", "-SW", self.program], check=True,
                                  capture_output=True, text=True).stdout
        info = [line for line in sections.splitlines() if ".debug_info" in line]
        self.assertEqual(len(info), 1, sections)
        flags = info[0].split("]", 1)[1].split()[6]
        self.assertIn("C", flags, info[0])

    def test_query_with_the_sample_configuration(self):
        tree = os.path.join(self.work, "tree")
        os.makedirs(os.path.join(tree, "sub"), exist_ok=True)
        with open(os.path.join(tree, "a.txt"), "wb") as f:
            f.write(b"hello")
        cfg = os.path.join(self.root, "usr/share/doc/quindle/examples/quindle_cfg.json")
        p = self.run_program(request("/filesystem/command", json.dumps([tree, tree + "/nope"]).encode()), cfg)
        self.assertEqual(p.returncode, 0, p.stderr)
        head, _, body = p.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), p.stdout)
        entries = json.loads(body)
        self.assertEqual(entries[0]["attributes"]["sizeInBytes"], 5)
        self.assertEqual(entries[0]["attributes"]["fileCount"], 1)
        self.assertEqual(entries[0]["attributes"]["dirCount"], 1)
        self.assertEqual(entries[1], {"path": tree + "/nope", "exists": False, "platform": "linux"})

    def test_coded_error_names_project_relative_files(self):
        # A request cut off inside its headers cannot be read: the answer is
        # a coded error whose body lists the call stack.
        cfg = os.path.join(self.work, "cfg.json")
        with open(cfg, "w") as f:
            f.write('{"requestTimeout":"2s"}')
        p = self.run_program(b"POST /filesystem/command HTTP/1.1\r\nContent-Le", cfg)
        head, _, body = p.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"Halcyra-Plugin-Error-Code: ErrQuindleLogMsgListener\r\n", head)
        frames = re.findall(r"^\t([^\t\n]+):(\d+)$", body.decode(), re.MULTILINE)
        own = [(path, line) for path, line in frames if path.endswith("src/handler/handler.cpp")]
        self.assertTrue(own, body.decode())
        for path, line in own:
            self.assertEqual(path, "src/handler/handler.cpp")
            self.assertGreater(int(line), 0)
        if SOURCE_DIR:
            self.assertNotIn(SOURCE_DIR.encode(), p.stdout + p.stderr)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_reports_no_errors(self):
        p = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", self.deb],
                           capture_output=True, text=True, timeout=600)
        print("\nlintian:\n" + (p.stdout + p.stderr or "(nothing)\n"), end="")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
