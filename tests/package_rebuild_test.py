#!/usr/bin/env python3
"""A security rebuild: scripts/package --build-number N over build/release and
build/arm64 as they are (already configured and built, as in CI after the
arm64 stage) must give four packages (.deb and .rpm, amd64 and arm64) of
version N, whose programs report it and whose changelogs open with the same
rebuild entry. Afterwards both folders are configured and built with their
old build number again, so that later tests find them as they were.

Slow (two relinks and the package checks, twice): scripts/test runs it as a
stage after the arm64 one. QUINDLE_EMULATOR (default qemu-aarch64-static)
runs the arm64 program."""

import gzip
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import tarfile
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.environ.get("QUINDLE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..")))
EMULATOR = shlex.split(os.environ.get("QUINDLE_EMULATOR", "qemu-aarch64-static"))
BUILDS = {"amd64": "build/release", "arm64": "build/arm64"}


def cached_build_number(build):
    with open(os.path.join(SOURCE_DIR, build, "CMakeCache.txt")) as f:
        return int(re.search(r"^QUINDLE_BUILD_NUMBER:\w+=(\d+)$", f.read(), re.MULTILINE).group(1))


def run(*command, **kwargs):
    return subprocess.run(command, cwd=SOURCE_DIR, check=True, capture_output=True, text=True, **kwargs)


def deb_member(package, path):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return tar.extractfile("./" + path).read()


def rpm_member(package, path, into):
    archive = subprocess.run(["rpm2cpio", package], check=True, capture_output=True).stdout
    subprocess.run(["cpio", "-idm", "--quiet", "./" + path], input=archive, cwd=into, check=True)
    with open(os.path.join(into, path), "rb") as f:
        return f.read()


class RebuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for build in BUILDS.values():
            if not os.path.exists(os.path.join(SOURCE_DIR, build, "build.ninja")):
                raise unittest.SkipTest(f"{build} is not configured")
        cls.old = {arch: cached_build_number(build) for arch, build in BUILDS.items()}
        cls.number = max(cls.old.values()) + 1
        cls.version = f"1.0.0.{cls.number}"
        cls.work = tempfile.mkdtemp(prefix="quindle-rebuild-")
        cls.out = os.path.join(cls.work, "packages")
        try:
            p = subprocess.run(["scripts/package", "--build-number", str(cls.number), "--out", cls.out],
                               cwd=SOURCE_DIR, capture_output=True, text=True, timeout=3600)
            cls.package_output = p.stdout + p.stderr
            cls.package_status = p.returncode
        except BaseException:
            cls.restore()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.restore()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def restore(cls):
        for arch, build in BUILDS.items():
            run("cmake", "-S", ".", "-B", build, f"-DQUINDLE_BUILD_NUMBER={cls.old[arch]}")
            run("ninja", "-C", build, "quindle")

    def packages(self):
        return sorted(os.listdir(self.out))

    def test_script_succeeds(self):
        self.assertEqual(self.package_status, 0, self.package_output[-4000:])

    def test_four_packages_of_the_new_version(self):
        self.assertEqual([p for p in self.packages() if not p.endswith(".sha256")], sorted([
            f"quindle_{self.version}-1_amd64.deb", f"quindle_{self.version}-1_arm64.deb",
            f"quindle-{self.version}-1.x86_64.rpm", f"quindle-{self.version}-1.aarch64.rpm"]))

    def test_each_package_and_program_carries_the_build_number(self):
        debian_entries, rpm_entries = [], []
        for arch, rpm_arch in (("amd64", "x86_64"), ("arm64", "aarch64")):
            deb = os.path.join(self.out, f"quindle_{self.version}-1_{arch}.deb")
            rpm = os.path.join(self.out, f"quindle-{self.version}-1.{rpm_arch}.rpm")
            with self.subTest(arch):
                self.assertEqual(subprocess.run(["dpkg-deb", "-f", deb, "Version"], check=True, capture_output=True,
                                                text=True).stdout.strip(), self.version + "-1")
                self.assertEqual(subprocess.run(["rpm", "-qp", "--qf", "%{VERSION}", rpm], check=True,
                                                capture_output=True, text=True).stdout, self.version)
                # The program inside, not only the package's name for it.
                root = os.path.join(self.work, arch)
                os.makedirs(root, exist_ok=True)
                program = os.path.join(root, "usr/bin/quindle")
                packaged = rpm_member(rpm, "usr/bin/quindle", root)
                emulator = EMULATOR if arch == "arm64" else []
                report = json.loads(subprocess.run([*emulator, program, "Version"], check=True,
                                                   capture_output=True, timeout=60).stdout)
                self.assertEqual(report["product_version"], self.version)
                self.assertTrue(deb_member(deb, "usr/bin/quindle") == packaged, "the .deb's program differs")

                changelog = gzip.decompress(deb_member(deb, "usr/share/doc/quindle/changelog.Debian.gz")).decode()
                entry = changelog.split("\n\n", 2)[:2]
                self.assertEqual(entry[0], f"quindle ({self.version}-1) unstable; urgency=medium")
                self.assertIn("Rebuilt as build", entry[1])
                debian_entries.append(changelog)
                rpm_log = subprocess.run(["rpm", "-qp", "--changelog", rpm], check=True, capture_output=True,
                                         text=True).stdout
                self.assertTrue(rpm_log.split("\n", 1)[0].endswith(f" - {self.version}-1"), rpm_log)
                rpm_entries.append(rpm_log)
        # One configuration for both: the same entries, dated alike.
        self.assertEqual(len(set(debian_entries)), 1, debian_entries)
        self.assertEqual(len(set(rpm_entries)), 1, rpm_entries)


if __name__ == "__main__":
    unittest.main()
