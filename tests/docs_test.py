#!/usr/bin/env python3
"""The request and answer examples of README.md and docs/protocol.md, run
against the built program so that they cannot go stale.

An example is a code block (indented or fenced) that starts with a request
line, "POST /path HTTP/1.1", and the next code block, which starts with
"HTTP/1.1". The request is sent with CRLF line ends: the lines after its
first empty line are the body (a chunked body keeps CRLF between its lines
and gets its final empty line). A request without a body ends with an empty
line, unless its last line is not a whole header (a request cut short,
"Content-Le"). The answer's head must match byte for byte, CRLF line ends
and trailing blanks included (an empty header is "X-Request-Id: " on the
wire, which an agent splitting on ": " depends on); its body line for line.
Times are not compared, nor whether the body ends with a line break, and
"…" or "..." in the answer stands for any text.
The program runs in an empty folder holding the sample configuration, with
DATA naming that folder in its environment (for the examples of paths that
name a variable)."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

BINARY = os.environ.get("QUINDLE_BINARY", "build/release/src/quindle")
PROGRAM = [*shlex.split(os.environ.get("QUINDLE_EMULATOR", "")), BINARY]
SOURCE_DIR = os.environ.get("QUINDLE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
DOCUMENTS = ("README.md", "docs/protocol.md")

REQUEST_LINE = re.compile(r"^[A-Z]+ \S+ HTTP/1\.[01]$")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")
ELLIPSIS = re.compile(r"…|\\\.\\\.\\\.")


def code_blocks(text):
    """Each code block of a Markdown text as (line number, its lines)."""
    lines = text.split("\n")
    blocks, i = [], 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            start = i + 1
            i = start
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            blocks.append((start + 1, lines[start:i]))
            i += 1
        elif line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            block = [l[4:] for l in lines[start:i]]
            while block and not block[-1].strip():
                block.pop()
            blocks.append((start + 1, block))
        else:
            i += 1
    return blocks


def examples(text):
    """(line number, request lines, answer lines) for each example."""
    blocks = code_blocks(text)
    found = []
    for (line, request), (_, answer) in zip(blocks, blocks[1:]):
        if request and REQUEST_LINE.match(request[0]) and answer and answer[0].startswith("HTTP/1.1 "):
            found.append((line, request, answer))
    return found


def frame(lines):
    if "" in lines:
        blank = lines.index("")
        head, body = lines[:blank], lines[blank + 1:]
    else:
        head, body = lines, None
    data = "\r\n".join(head)
    if body is not None:
        chunked = any(re.match(r"(?i)transfer-encoding:\s*chunked", h) for h in head)
        data += "\r\n\r\n" + ("\r\n".join(body) + "\r\n\r\n" if chunked else "\n".join(body))
    elif ":" in head[-1] or len(head) == 1:
        data += "\r\n\r\n"
    return data.encode()


def pattern(expected):
    """A regular expression for the expected text: times and ellipses free."""
    expected = TIME.sub("TIME", expected)
    return re.compile(ELLIPSIS.sub(".*?", re.escape(expected)), re.DOTALL)


class DocumentExamples(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quindle-docs-")
        shutil.copy(os.path.join(SOURCE_DIR, "packaging/quindle_cfg.json"), self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def check(self, document):
        with open(os.path.join(SOURCE_DIR, document), encoding="utf-8") as f:
            found = examples(f.read())
        self.assertTrue(found, f"{document} shows no request with its answer")
        for line, request, answer in found:
            with self.subTest(f"{document}:{line}"):
                p = subprocess.run([*PROGRAM, "quindle_cfg.json"], input=frame(request),
                                   capture_output=True, timeout=60, cwd=self.dir,
                                   env={**os.environ, "DATA": self.dir})
                self.assertEqual(p.returncode, 0, p.stderr)
                head, sep, body = p.stdout.partition(b"\r\n\r\n")
                self.assertTrue(sep, p.stdout)
                self.assertNotIn(b"\n", head.replace(b"\r\n", b""), "head lines end with CRLF")
                actual_head = head.decode().replace("\r\n", "\n")
                blank = answer.index("") if "" in answer else len(answer)
                expected_head = "\n".join(answer[:blank])
                expected_body = "\n".join(answer[blank + 1:])
                self.assertIsNotNone(pattern(expected_head).fullmatch(actual_head),
                                     f"\nexpected:\n{expected_head!r}\nactual:\n{actual_head!r}")
                # A code block cannot show a final line break (a coded
                # error's text ends with one).
                actual_body = TIME.sub("TIME", body.decode(errors="replace").removesuffix("\n"))
                self.assertIsNotNone(pattern(expected_body).fullmatch(actual_body),
                                     f"\nexpected:\n{expected_body}\nactual:\n{body.decode(errors='replace')}")

    def test_readme(self):
        self.check("README.md")

    def test_protocol(self):
        self.check("docs/protocol.md")


if __name__ == "__main__":
    unittest.main()
