#!/usr/bin/env python3
"""Malformed and stalled input for the whole process.

Every file of tests/corpus/ is fed to the built binary on standard input.
Its name says what must come back: "<status>-<what it is>.http", or
".stall" for bytes after which the pipe stays open. Whatever the input,
the agent must get exactly one well-formed HTTP response with that status,
nothing after it, exit status 0, and all of it within the request time-out
plus a margin. A few inputs too large to keep as files are made here.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("QUINDLE_BINARY", "build/release/src/quindle")
# QUINDLE_EMULATOR (for example qemu-aarch64-static) runs a program built for
# another architecture.
PROGRAM = [*shlex.split(os.environ.get("QUINDLE_EMULATOR", "")), BINARY]
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
TIMEOUT = 1.0  # the configured request time-out, seconds
MARGIN = 4.0   # for answering, and for a slow (sanitizer) build
LONG_TIMEOUT = 60  # for the generated huge inputs

REASONS = {200: "OK", 404: "Not Found", 500: "Internal Server Error"}
STATUS_LINE = re.compile(rb"HTTP/1\.1 (\d{3}) ([A-Za-z ]+)\r\n")
HEADER_LINE = re.compile(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+): ([^\r\n]*)\r\n")


def generated():
    """Inputs too large to keep in the repository: name -> (bytes, status)."""
    def post(body, extra=b""):
        return (b"POST /filesystem/command HTTP/1.1\r\n" + extra +
                b"Content-Length: %d\r\n\r\n" % len(body) + body)
    many = json.dumps([f"/nonexistent/{i:07d}" for i in range(100000)]).encode()
    return {
        "200-huge-body-of-paths": (post(many), 200),
        "200-huge-header-value": (post(b'["/"]', b"X-Filler: " + b"v" * (4 << 20) + b"\r\n"), 200),
        "200-many-header-lines": (post(b'["/"]', b"".join(b"X-F%d: v\r\n" % i for i in range(50000))), 200),
        "200-body-of-references": (post(json.dumps(["$HOME" * 400000]).encode()), 200),
        "500-huge-body-not-json": (post(b"\x01" * (8 << 20)), 500),
        "500-huge-chunk-size-line": (b"POST /filesystem/command HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                     b"0" * (1 << 20) + b"5\r\n[\"/\"]\r\n0\r\n\r\n", 500),
    }


def parse_response(out):
    """(status, headers, body) of exactly one well-formed response, or an AssertionError."""
    m = STATUS_LINE.match(out)
    assert m, f"no status line: {out[:200]!r}"
    status = int(m.group(1))
    assert m.group(2).decode() == REASONS.get(status), m.group(0)
    pos = m.end()
    headers = {}
    while not out.startswith(b"\r\n", pos):
        h = HEADER_LINE.match(out, pos)
        assert h, f"malformed header line at {out[pos:pos + 200]!r}"
        headers.setdefault(h.group(1).decode(), []).append(h.group(2).decode("latin-1"))
        pos = h.end()
    body = out[pos + 2:]
    assert headers.get("Connection") == ["close"], headers
    assert len(headers.get("X-Request-Id", [])) == 1, headers
    return status, headers, body


class Corpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quindle-corpus-")
        cls.cfg = os.path.join(cls.dir, "quindle_cfg.json")
        with open(cls.cfg, "w") as f:
            json.dump({"requestTimeout": f"{int(TIMEOUT * 1000)}ms"}, f)
        # Huge heads take a while to read, longer still in a sanitizer build.
        cls.long_cfg = os.path.join(cls.dir, "long_cfg.json")
        with open(cls.long_cfg, "w") as f:
            json.dump({"requestTimeout": f"{LONG_TIMEOUT}s"}, f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_input(self, data, keep_open, cfg):
        """Feeds data, closes standard input unless keep_open, and returns
        (stdout, stderr, exit status, seconds). A process still alive well
        past the time-out is killed, so the test fails instead of hanging."""
        started = time.monotonic()
        p = subprocess.Popen([*PROGRAM, cfg], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.dir)
        out, err = [], []
        readers = [threading.Thread(target=lambda: out.append(p.stdout.read())),
                   threading.Thread(target=lambda: err.append(p.stderr.read()))]
        for t in readers:
            t.start()
        watchdog = threading.Timer(LONG_TIMEOUT + 120, p.kill)
        watchdog.start()
        try:
            try:
                p.stdin.write(data)
                p.stdin.flush()
            except BrokenPipeError:
                pass  # answered before reading it all
            if not keep_open:
                p.stdin.close()
            status = p.wait()
            elapsed = time.monotonic() - started
            for t in readers:
                t.join()
        finally:
            watchdog.cancel()
            if not p.stdin.closed:
                try:
                    p.stdin.close()
                except BrokenPipeError:
                    pass
            p.stdout.close()
            p.stderr.close()
        return out[0], err[0], status, elapsed

    def check(self, name, data, want, keep_open, cfg=None, limit=TIMEOUT + MARGIN):
        out, err, status, elapsed = self.run_input(data, keep_open, cfg or self.cfg)
        self.assertEqual(status, 0, err[-2000:])
        self.assertLess(elapsed, limit, "not answered in time")
        got, headers, body = parse_response(out)
        self.assertEqual(got, want, body[:500])
        if got == 200:
            # The body is the JSON array and nothing else.
            self.assertIsInstance(json.loads(body), list)
            self.assertEqual(headers["Content-Type"], ["text/json"])
        else:
            self.assertEqual(headers["Halcyra-Plugin-Broker-Path"], ["/errors"])
            self.assertEqual(len(headers["Halcyra-Plugin-Error-Code"]), 1)
            self.assertNotIn(b"HTTP/1.1 ", body, "a second response follows the first")

    def test_corpus(self):
        names = sorted(os.listdir(CORPUS))
        self.assertTrue(names, "the corpus is empty")
        for name in names:
            with self.subTest(name):
                m = re.fullmatch(r"(\d{3})-[a-z0-9-]+\.(http|stall)", name)
                self.assertTrue(m, "corpus names are <status>-<what>.http or .stall")
                with open(os.path.join(CORPUS, name), "rb") as f:
                    data = f.read()
                self.check(name, data, int(m.group(1)), keep_open=m.group(2) == "stall")

    def test_generated(self):
        for name, (data, want) in generated().items():
            with self.subTest(name):
                # Handling has no time limit once the request is in: these
                # only have to end, in a time that grows with their size.
                self.check(name, data, want, keep_open=False, cfg=self.long_cfg, limit=LONG_TIMEOUT + 60)


if __name__ == "__main__":
    unittest.main()
