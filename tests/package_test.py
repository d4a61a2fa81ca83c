#!/usr/bin/env python3
"""The Debian and RPM packages: built with cpack, each unpacked into a
temporary root (dpkg-deb -x, rpm2cpio | cpio), and the program found there
compared with the built one, asked a query with the installed configuration
and made to fail with a coded error; the licence material of every library
the program holds, with the versions dpkg knows now. lintian and rpmlint,
when installed, must report no errors; without rpmlint, rpm -qip must read
the package.

QUINDLE_EMULATOR (for example qemu-aarch64-static) runs a program built for
another architecture."""

import gzip
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("QUINDLE_BUILD_DIR", "build/release")
CPACK = os.environ.get("QUINDLE_CPACK", "cpack")
SOURCE_DIR = os.environ.get("QUINDLE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
EMULATOR = shlex.split(os.environ.get("QUINDLE_EMULATOR", ""))
BUILT_PROGRAM = os.path.join(BUILD_DIR, "src/quindle")
CONFIG = "etc/quindle/quindle_cfg.json"
LICENSES = "usr/share/licenses/quindle"
# The full texts the notices refer to, ours, our copyright file and the
# written offer; notices/ holds one copyright file per library.
LICENSE_FILES = ["GCC-exception-3.1", "GPL-2", "GPL-3", "LGPL-2.1", "LGPL-3", "LICENSE", "SOURCES", "copyright"]
# Debian binary package of a library the program holds, by source package.
EMBEDDED = {"glibc": "libc6-dev", "elfutils": "libdw-dev", "re2": "libre2-dev", "zlib": "zlib1g-dev",
            "liburing": "liburing-dev", "xz-utils": "liblzma-dev", "bzip2": "libbz2-dev"}

work = None
packages = {}


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="quindle-package-")
    out = os.path.join(work, "out")
    subprocess.run([CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out],
                   check=True, capture_output=True)
    for suffix in (".deb", ".rpm"):
        found = [f for f in os.listdir(out) if f.endswith(suffix)]
        assert len(found) == 1, found
        packages[suffix] = os.path.join(out, found[0])


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def request(target, body):
    head = f"POST {target} HTTP/1.1\r\nX-Request-Id: 6f1c0e2a-0000-4000-8000-000000000001\r\n"
    return (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body


class PackageChecks:
    """What both packages must hold and do; a subclass unpacks one of them."""

    SUFFIX = None

    @classmethod
    def setUpClass(cls):
        cls.package = packages[cls.SUFFIX]
        cls.root = os.path.join(work, cls.SUFFIX[1:])
        os.makedirs(cls.root)
        cls.unpack()
        cls.program = os.path.join(cls.root, "usr/bin/quindle")
        cls.doc = os.path.join(cls.root, "usr/share/doc/quindle")
        cls.licenses = os.path.join(cls.root, LICENSES)

    def run_program(self, stdin, *args):
        return subprocess.run([*EMULATOR, self.program, *args], input=stdin, capture_output=True,
                              timeout=60, cwd=work)

    def files(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.root)
                      for d, _, names in os.walk(self.root) for f in names)

    def architecture(self):
        return self.field("Architecture") if self.SUFFIX == ".deb" else \
            {"x86_64": "amd64", "aarch64": "arm64"}[self.query("ARCH")]

    def source_version(self, source):
        """The source package version of a library as dpkg knows it now."""
        return subprocess.run(["dpkg-query", "-W", "-f=${source:Version}", f"{EMBEDDED[source]}:{self.architecture()}"],
                              check=True, capture_output=True, text=True).stdout

    def test_files(self):
        # Both carry the same files, each family's own extras aside;
        # notices/ is checked below.
        common = ["usr/bin/quindle", CONFIG, "usr/share/doc/quindle/examples/quindle_cfg.json",
                  "usr/share/doc/quindle/protocol.md", "usr/share/man/man1/quindle.1.gz"]
        common += [f"{LICENSES}/{name}" for name in LICENSE_FILES]
        files = [f for f in self.files() if not f.startswith(LICENSES + "/notices/")]
        self.assertEqual(files, sorted(common + self.EXTRA_FILES))

    def test_program_is_the_built_one(self):
        # Neither strip nor a debug-information split may touch it.
        with open(self.program, "rb") as packaged, open(BUILT_PROGRAM, "rb") as built:
            self.assertTrue(packaged.read() == built.read(), "usr/bin/quindle differs from " + BUILT_PROGRAM)
        print(f"\n{os.path.basename(self.package)}: {os.path.getsize(self.package)} bytes, "
              f"usr/bin/quindle {os.path.getsize(self.program)} bytes")

    def test_manual_copyright_and_configuration(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/quindle.1.gz"), "rt") as f:
            self.assertIn(".SH EXIT STATUS", f.read())
        with open(os.path.join(self.licenses, "copyright")) as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))
        self.assertRegex(copyright, r"Files: \*\nCopyright: .*\nLicense: Apache-2.0\n")
        self.assertIn("NEITHER THE AUTHORS NOR LUCENT TECHNOLOGIES", copyright)  # RE2's util/rune.cc
        self.assertNotIn("example.", copyright)
        with open(os.path.join(self.root, CONFIG), "rb") as installed, \
                open(os.path.join(self.doc, "examples/quindle_cfg.json"), "rb") as sample:
            self.assertEqual(installed.read(), sample.read())

    def test_licence_material_names_what_is_linked_now(self):
        # A copy of each library's copyright file and the source offer with
        # the exact version of each, as dpkg knows them when packaging.
        notices = os.listdir(os.path.join(self.licenses, "notices"))
        with open(os.path.join(self.licenses, "SOURCES")) as f:
            offer = f.read()
        for source in EMBEDDED:
            with self.subTest(source):
                self.assertIn(f"{source}.copyright", notices)
                self.assertIn(f"\n  {source} {self.source_version(source)}\n", offer)
        self.assertTrue(any(re.fullmatch(r"gcc-\d+(-cross)?\.copyright", n) for n in notices), notices)
        self.assertIn("three years", offer)
        self.assertNotIn("example.", offer)
        with open(os.path.join(self.licenses, "notices/glibc.copyright")) as f:
            self.assertIn("Sun RPC", f.read())
        with open(os.path.join(self.licenses, "GCC-exception-3.1")) as f:
            self.assertTrue(f.read().startswith("GCC RUNTIME LIBRARY EXCEPTION\n\nVersion 3.1,"))

    def test_version_is_the_programs(self):
        report = json.loads(self.run_program(b"", "Version").stdout)
        self.assertEqual(self.version().rsplit("-", 1)[0], report["product_version"])

    def test_debug_information_is_compressed(self):
        sections = subprocess.run(["readelf", "-SW", self.program], check=True,
                                  capture_output=True, text=True).stdout
        info = [line for line in sections.splitlines() if ".debug_info" in line]
        self.assertEqual(len(info), 1, sections)
        flags = info[0].split("]", 1)[1].split()[6]
        self.assertIn("C", flags, info[0])

    def test_query_with_the_installed_configuration(self):
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "sub"), exist_ok=True)
        with open(os.path.join(tree, "a.txt"), "wb") as f:
            f.write(b"hello")
        cfg = os.path.join(self.root, CONFIG)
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
        cfg = os.path.join(work, "cfg.json")
        with open(cfg, "w") as f:
            f.write('{"requestTimeout":"5s"}')
        p = self.run_program(b"POST /filesystem/command HTTP/1.1\r\nContent-Le", cfg)
        head, _, body = p.stdout.partition(b"\r\n\r\n")
        self.assertIn(b"Halcyra-Plugin-Error-Code: ErrQuindleLogMsgListener\r\n", head)
        frames = re.findall(r"^\t([^\t\n]+):(\d+)$", body.decode(), re.MULTILINE)
        own = [(path, line) for path, line in frames if path.endswith("src/handler/handler.cpp")]
        self.assertTrue(own, body.decode())
        for path, line in own:
            self.assertEqual(path, "src/handler/handler.cpp")
            self.assertGreater(int(line), 0)
        self.assertNotIn(os.path.abspath(SOURCE_DIR).encode(), p.stdout + p.stderr)


class Deb(PackageChecks, unittest.TestCase):
    SUFFIX = ".deb"
    EXTRA_FILES = ["usr/share/doc/quindle/changelog.Debian.gz", "usr/share/doc/quindle/copyright",
                   "usr/share/lintian/overrides/quindle"]

    @classmethod
    def unpack(cls):
        subprocess.run(["dpkg-deb", "-x", cls.package, cls.root], check=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.package, name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def version(self):
        return self.field("Version")

    def test_changelog_names_the_version(self):
        with gzip.open(os.path.join(self.doc, "changelog.Debian.gz"), "rt") as f:
            top = f.readline()
        self.assertTrue(top.startswith(f"quindle ({self.version()}) "), top)

    def test_built_using_names_the_static_libraries(self):
        # Source package and exact version, as dpkg knows them now.
        built_using = dict(re.findall(r"([a-z0-9.+-]+) \(= ([^)]+)\)", self.field("Built-Using")))
        for source in EMBEDDED:
            with self.subTest(source):
                self.assertEqual(built_using.get(source), self.source_version(source), self.field("Built-Using"))

    def test_configuration_is_a_conffile(self):
        control = os.path.join(work, "deb-control")
        subprocess.run(["dpkg-deb", "-e", self.package, control], check=True)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read(), "/" + CONFIG + "\n")

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_reports_no_errors(self):
        p = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", self.package],
                           capture_output=True, text=True, timeout=600)
        print("\nlintian:\n" + (p.stdout + p.stderr or "(nothing)\n"), end="")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


class Rpm(PackageChecks, unittest.TestCase):
    SUFFIX = ".rpm"
    EXTRA_FILES = []

    @classmethod
    def unpack(cls):
        archive = subprocess.run(["rpm2cpio", cls.package], check=True, capture_output=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=archive, cwd=cls.root, check=True)

    def query(self, tag):
        return subprocess.run(["rpm", "-qp", "--qf", f"%{{{tag}}}", self.package], check=True,
                              capture_output=True, text=True).stdout

    def version(self):
        return self.query("VERSION") + "-" + self.query("RELEASE")

    def test_metadata(self):
        self.assertIn("once per request", self.query("DESCRIPTION"))
        self.assertIn(self.version(), self.query("CHANGELOGNAME"))
        self.assertNotIn("example.", self.query("URL") + self.query("PACKAGER"))

    def test_license_names_everything_linked(self):
        license = self.query("LICENSE")
        for spdx in ("Apache-2.0", "LGPL-2.1-or-later", "GPL-3.0-or-later WITH GCC-exception-3.1",
                     "(LGPL-3.0-or-later OR GPL-2.0-or-later)", "BSD-3-Clause", "LicenseRef-Lucent", "Zlib",
                     "bzip2-1.0.6", "MIT"):
            with self.subTest(spdx):
                self.assertIn(spdx, license.split(" AND "))

    def test_provides_bundled_versions(self):
        provides = subprocess.run(["rpm", "-qp", "--provides", self.package], check=True,
                                  capture_output=True, text=True).stdout.splitlines()
        for source in EMBEDDED:
            with self.subTest(source):
                upstream = re.sub(r"^\d+:|-[^-]*$", "", self.source_version(source)).replace("-", "_")
                self.assertIn(f"bundled({source}) = {upstream}", provides)

    def test_file_flags(self):
        # %license files stay on an --excludedocs install; the configuration
        # is %config(noreplace), so an edited one survives an upgrade.
        out = subprocess.run(["rpm", "-qp", "--qf", "[%{FILEFLAGS:fflags} %{FILENAMES}\n]", self.package],
                             check=True, capture_output=True, text=True).stdout
        flags = {path: flag for flag, path in (line.split(" ", 1) for line in out.splitlines() if " " in line)}
        self.assertEqual(flags["/" + CONFIG], "cn")
        licences = sorted(path for path, flag in flags.items() if "l" in flag)
        self.assertEqual(licences, sorted("/" + f for f in self.files() if f.startswith(LICENSES + "/")))

    @unittest.skipUnless(os.geteuid() == 0, "rpm --root installs only as root")
    def test_excludedocs_install_keeps_every_licence(self):
        root = os.path.join(work, "rpm-root")
        # The database's path is inside the root.
        subprocess.run(["rpm", "--root", root, "--dbpath", "/rpmdb", "-i", "--nodeps", "--excludedocs",
                        "--ignorearch", self.package], check=True, capture_output=True)
        shutil.rmtree(os.path.join(root, "rpmdb"))
        installed = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names)
        self.assertEqual(installed, sorted(f for f in self.files()
                                           if not f.startswith(("usr/share/doc/", "usr/share/man/"))))

    def test_rpm_checks(self):
        if shutil.which("rpmlint"):
            command = ["rpmlint", "-c", os.path.join(SOURCE_DIR, "packaging/rpmlint.toml"), self.package]
        else:
            command = ["rpm", "-qip", self.package]
        p = subprocess.run(command, capture_output=True, text=True, timeout=600)
        print(f"\n{command[0]}:\n" + p.stdout + p.stderr, end="")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
