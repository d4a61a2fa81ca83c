#!/usr/bin/env python3
"""End-to-end tests: the built quindle binary, driven the way the agent drives it."""

import base64
import fcntl
import http.client
import json
import os
import re
import resource
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("QUINDLE_BINARY", "build/release/src/quindle")
# QUINDLE_EMULATOR (for example qemu-aarch64-static) runs a program built for
# another architecture.
PROGRAM = [*shlex.split(os.environ.get("QUINDLE_EMULATOR", "")), BINARY]
CRLF = b"\r\n"


def frame(method="POST", target="/filesystem/command", version="HTTP/1.1", headers=(), body=b""):
    lines = [f"{method} {target} {version}".encode()]
    for name, value in headers:
        lines.append(f"{name}: {value}".encode())
    return CRLF.join(lines) + CRLF + CRLF + body


def split_response(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, f"no end of head in {raw!r}"
    lines = head.split(CRLF)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.decode().partition(": ")
        headers.setdefault(name, []).append(value)
    return lines[0].decode(), headers, body


class PluginCase(unittest.TestCase):
    """A configuration in a fresh folder and ways to run the plug-in there."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quindle-e2e-")
        self.cfg = os.path.join(self.dir, "quindle_cfg.json")
        self.write_config({"requestTimeout": "3s"})

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_config(self, cfg):
        with open(self.cfg, "w") as f:
            json.dump(cfg, f)

    def run_plugin(self, stdin_bytes, args=None, timeout=20):
        args = [self.cfg] if args is None else args
        started = time.monotonic()
        p = subprocess.run([*PROGRAM, *args], input=stdin_bytes, capture_output=True,
                           timeout=timeout, cwd=self.dir)
        return p, time.monotonic() - started

    def query(self, body, **kw):
        headers = [("X-Request-Id", "11111111-2222-3333-4444-555555555555"),
                   ("Content-Length", str(len(body)))]
        p, _ = self.run_plugin(frame(headers=headers, body=body, **kw))
        self.assertEqual(p.returncode, 0, p.stderr)
        return split_response(p.stdout)

    def fixture(self):
        root = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(root, "sub"))
        with open(os.path.join(root, "a.txt"), "wb") as f:
            f.write(b"hello")
        with open(os.path.join(root, "sub", "b.bin"), "wb") as f:
            f.write(b"x" * 1000)
        return root


class Plugin(PluginCase):
    def test_post_with_body(self):
        root = self.fixture()
        paths = [root, os.path.join(root, "a.txt"), os.path.join(root, "missing")]
        status, headers, body = self.query(json.dumps(paths).encode())
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Connection"], ["close"])
        self.assertEqual(headers["Content-Type"], ["text/json"])
        self.assertEqual(headers["Halcyra-Plugin-Broker-Path"], ["/filesystem"])
        self.assertEqual(headers["Halcyra-Plugin-Persist-Data"], ["true"])
        self.assertEqual(headers["X-Request-Id"], ["11111111-2222-3333-4444-555555555555"])
        self.assertEqual(list(headers), sorted(headers, key=lambda h: (h != "Connection", h)))
        entries = json.loads(body)
        self.assertEqual([e["path"] for e in entries], paths)
        d, f, m = entries
        self.assertTrue(d["exists"])
        self.assertTrue(d["attributes"]["isDirectory"])
        self.assertEqual(d["attributes"]["sizeInBytes"], 1005)
        self.assertEqual(d["attributes"]["fileCount"], 1)
        self.assertEqual(d["attributes"]["dirCount"], 1)
        self.assertEqual(f["attributes"]["sizeInBytes"], 5)
        self.assertNotIn("isDirectory", f["attributes"])
        self.assertRegex(f["attributes"]["lastModified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
        self.assertEqual(m, {"path": paths[2], "exists": False, "platform": "linux"})

    def test_get_with_query_string_in_http10(self):
        root = self.fixture()
        body = json.dumps([root]).encode()
        status, _, out = self.query(body, method="GET", target="/filesystem/command?x=1&y=2",
                                    version="HTTP/1.0")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertTrue(json.loads(out)[0]["exists"])

    def test_chunked_body(self):
        body = json.dumps(["/"]).encode()
        chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        p, _ = self.run_plugin(frame(headers=[("Transfer-Encoding", "chunked")], body=chunked))
        status, headers, out = split_response(p.stdout)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["X-Request-Id"], [""])
        self.assertEqual(json.loads(out)[0]["path"], "/")

    def test_task_input_in_header_base64(self):
        encoded = base64.b64encode(json.dumps(["/", "/nope"]).encode()).decode()
        p, _ = self.run_plugin(frame(headers=[("Halcyra-Plugin-Task-Input", encoded)]))
        status, _, out = split_response(p.stdout)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual([e["exists"] for e in json.loads(out)], [True, False])

    def test_blank_task_input(self):
        p, _ = self.run_plugin(frame(headers=[("Halcyra-Plugin-Task-Input", "")]))
        status, headers, out = split_response(p.stdout)
        self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
        self.assertEqual(headers["Halcyra-Plugin-Error-Code"], ["ErrTaskInputIsBlank"])
        self.assertEqual(headers["Halcyra-Plugin-Broker-Path"], ["/errors"])
        self.assertEqual(headers["Content-Type"], ["text/plain"])
        self.assertEqual(out, b"ErrTaskInputIsBlank")

    def test_unknown_path_is_404(self):
        p, _ = self.run_plugin(frame(target="/filesystem/command/", headers=[("X-Request-Id", "abc")]))
        self.assertEqual(p.returncode, 0)
        status, headers, out = split_response(p.stdout)
        self.assertEqual(status, "HTTP/1.1 404 Not Found")
        self.assertEqual(headers["Halcyra-Plugin-Error-Code"], ["ErrInvalidPluginPath"])
        self.assertEqual(headers["X-Request-Id"], [""])
        self.assertEqual(out, b"ErrInvalidPluginPath")
        self.assertIn(b" abc ", p.stderr)

    def test_timeout_with_stdin_held_open(self):
        self.write_config({"requestTimeout": "300ms"})
        started = time.monotonic()
        p = subprocess.Popen([*PROGRAM, self.cfg], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.dir)
        try:
            # stdin stays open and silent: the answer must come from the time-out.
            out = p.stdout.read()
            p.stderr.read()
            p.wait(timeout=10)
        finally:
            p.stdin.close()
        elapsed = time.monotonic() - started
        self.assertEqual(p.returncode, 0)
        self.assertLess(elapsed, 5)
        status, headers, body = split_response(out)
        self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
        self.assertEqual(headers["Halcyra-Plugin-Error-Code"], ["ErrRequestNotReceive"])
        self.assertEqual(body, b"ErrRequestNotReceive")
        self.assertEqual(out.count(b"HTTP/1.1"), 1)

    def test_bad_input_gets_exactly_one_error_response(self):
        cases = {
            "empty": (b"", "EOF"),
            "cut short": (b"POST /filesystem/command HTTP/1.1\r\nX-Req", "unexpected EOF"),
            "malformed request line": (b"GARBAGE\r\n\r\n", 'malformed HTTP request "GARBAGE"'),
            "bad version": (b"GET / HTTP/x\r\n\r\n", 'malformed HTTP version "HTTP/x"'),
            "binary": (bytes(range(256)) * 4, None),
            "body shorter than announced": (
                frame(headers=[("Content-Length", "100")], body=b'["/"]'), "unexpected EOF"),
        }
        for name, (data, last_line) in cases.items():
            with self.subTest(name):
                p, elapsed = self.run_plugin(data)
                self.assertEqual(p.returncode, 0)
                self.assertLess(elapsed, 2.5, "answered at once, not at the time-out")
                self.assertEqual(p.stdout.count(b"HTTP/1.1 "), 1, p.stdout)
                status, headers, body = split_response(p.stdout)
                self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
                if last_line is not None:
                    self.assertEqual(body.decode().rstrip("\n").split("\n")[-1], last_line)

    def test_error_stack_names_function_file_and_line(self):
        # The program reads its own debug information: the call stack of a
        # coded error names the function, the source file and the line.
        p, _ = self.run_plugin(b"")
        _, headers, body = split_response(p.stdout)
        self.assertEqual(headers["Halcyra-Plugin-Error-Code"], ["ErrQuindleLogMsgListener"])
        lines = body.decode().split("\n")
        self.assertEqual(lines[0], "ErrQuindleLogMsgListener")
        self.assertRegex(lines[1], r"^\t\tquindle::handler::QuindleServer::\w+$")
        self.assertRegex(lines[2], r"^\t(.*/)?src/handler/handler\.cpp:[1-9][0-9]*$")

    def test_huge_header_block(self):
        headers = [(f"X-Filler-{i}", "v" * 100) for i in range(20000)]
        body = b'["/"]'
        headers.append(("Content-Length", str(len(body))))
        p, _ = self.run_plugin(frame(headers=headers, body=body))
        self.assertEqual(split_response(p.stdout)[0], "HTTP/1.1 200 OK")

    def skip_without_address_space_limits(self):
        with open(BINARY, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("AddressSanitizer reserves more address space than the limit")
        if len(PROGRAM) > 1:
            self.skipTest("the emulator's code buffer alone needs more address space than the limit")

    def test_out_of_memory_still_gets_one_answer(self):
        self.skip_without_address_space_limits()
        # A million header lines: under these limits reading them, and with
        # the smaller one even building the error response, runs out of memory.
        data = (b"POST /filesystem/command HTTP/1.1\r\n" +
                b"".join(b"X-H%d: %s\r\n" % (i, b"v" * 60) for i in range(1000000)) +
                b"Content-Length: 5\r\n\r\n[\"/\"]")
        for limit_mib in (40, 100):
            with self.subTest(limit_mib=limit_mib):
                limit = limit_mib << 20
                p = subprocess.run([*PROGRAM, self.cfg], input=data, capture_output=True, timeout=60,
                                   cwd=self.dir,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                self.assertEqual(p.stdout.count(b"HTTP/1.1 "), 1, p.stdout[:500])
                status, headers, _ = split_response(p.stdout)
                self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
                self.assertEqual(headers["Halcyra-Plugin-Broker-Path"], ["/errors"])

    def test_walk_answers_once_under_every_address_space_limit(self):
        self.skip_without_address_space_limits()
        # Long listings make the walk's own memory count: somewhere in the
        # sweep an allocation fails in the walking thread or in a helper.
        root = os.path.join(self.dir, "wide")
        for d in range(4):
            for e in range(5000):
                os.makedirs(os.path.join(root, f"d{d}", "n" * 150 + str(e)))
            with open(os.path.join(root, f"d{d}", "f"), "w") as f:
                f.write("x" * d)
        single = os.path.join(root, "d3", "f")

        def run(limit_mib, path):
            body = json.dumps([path]).encode()
            limit = limit_mib << 20
            return subprocess.run([*PROGRAM, self.cfg], capture_output=True, timeout=60, cwd=self.dir,
                                  input=frame(headers=[("Content-Length", str(len(body)))], body=body),
                                  preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))

        # From the least address space in which a file is measured, past
        # where every helper thread the walk may start has its stack.
        least = next(m for m in range(1, 256) if run(m, single).stdout.startswith(b"HTTP/1.1 200 OK"))
        walked = 0
        for limit_mib in range(least, least + 160):
            with self.subTest(limit_mib=limit_mib):
                p = run(limit_mib, root)
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                self.assertEqual(p.stdout.count(b"HTTP/1.1 "), 1, p.stdout[:500])
                status, _, body = split_response(p.stdout)
                if status != "HTTP/1.1 200 OK":
                    continue
                [entry] = json.loads(body)
                attributes = entry["attributes"]
                if "dirCount" in attributes:  # counts are given only for a walk that ended
                    self.assertEqual((attributes["sizeInBytes"], attributes.get("fileCount", 0),
                                      attributes["dirCount"]), (6, 0, 4))
                    walked += 1
                else:
                    self.assertIn(b"walk " + root.encode() + b": cannot allocate memory", p.stderr)
        self.assertGreater(walked, 100)

    def test_missing_configuration_file(self):
        p, _ = self.run_plugin(b"", args=[os.path.join(self.dir, "nope.json")])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, b"")
        self.assertIn(b"ErrFetchingData", p.stderr)
        self.assertIn(b"Unable to process Request", p.stderr)

    def test_configuration_decodes_as_the_agents_decoder(self):
        # Lone surrogate escapes and numbers of any size under unknown keys
        # load; a byte order mark is refused in the agent's decoder's words.
        with open(self.cfg, "w") as f:
            f.write('{"requestTimeout":"3s","note":"\\uD800","big":1e400}')
        status, _, _ = self.query(json.dumps(["/"]).encode())
        self.assertEqual(status, "HTTP/1.1 200 OK")
        with open(self.cfg, "wb") as f:
            f.write(b'\xef\xbb\xbf{"requestTimeout":"3s"}')
        p, _ = self.run_plugin(frame(body=b'["/"]', headers=[("Content-Length", "5")]))
        self.assertEqual(p.stdout, b"")
        self.assertIn("failed: invalid character '\u00ef' looking for beginning of value\n",
                      p.stderr.decode())
        self.assertNotIn(b"json.exception", p.stderr)

    def test_outside_text_cannot_forge_a_log_record(self):
        forged = b"2026/01/01 00:00:00.000000 vm QUINDLE 0 a/b.cpp:1: ERROR  ErrForged y"
        bodies = {
            "raw line feed": b'["/x\n' + forged + b'"]',
            "carriage return, escape, tab, bad UTF-8": b'["/x\r' + forged + b'\x1b[2K\t\xff"]',
            "escaped in JSON": b'["/x\\n' + forged + b'","/\\u001b\\r"]',
        }
        record = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+ QUINDLE ")
        for name, body in bodies.items():
            with self.subTest(name):
                p, _ = self.run_plugin(frame(body=body, headers=[("Content-Length", str(len(body)))]))
                self.assertEqual(p.stdout.count(b"HTTP/1.1 "), 1, p.stdout)
                lines = p.stderr.split(b"\n")
                self.assertEqual(lines[-1], b"", p.stderr)
                for line in lines[:-1]:
                    self.assertRegex(line, record)
                    self.assertFalse(line.startswith(forged[:30]), line)
                self.assertIn(b"ErrForged", p.stderr, "the body is logged")
                self.assertNotIn(b"\r", p.stderr)
                self.assertNotIn(b"\x1b", p.stderr)

    def test_configuration_through_a_late_pipe(self):
        # As the shell hands it over: quindle <(sleep 0.5; printf '{...}')
        r, w = os.pipe()

        def write_late():
            time.sleep(0.5)
            os.write(w, b'{"agentPath":{"data":"/ps"}}')
            os.close(w)

        writer = threading.Thread(target=write_late)
        writer.start()
        try:
            started = time.monotonic()
            body = json.dumps([self.dir]).encode()
            request = frame(headers=[("Content-Length", str(len(body)))], body=body)
            p = subprocess.run([*PROGRAM, f"/dev/fd/{r}"], input=request, capture_output=True,
                               timeout=20, cwd=self.dir, pass_fds=[r])
        finally:
            writer.join()
            os.close(r)
        self.assertEqual(p.returncode, 0, p.stderr)
        status, headers, _ = split_response(p.stdout)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(headers["Halcyra-Plugin-Broker-Path"], ["/ps"])
        self.assertGreaterEqual(time.monotonic() - started, 0.5)

    def test_version_report(self):
        p = subprocess.run([*PROGRAM, "Version"], capture_output=True, timeout=10)
        self.assertEqual(p.returncode, 0)
        self.assertFalse(p.stdout.endswith(b"\n"))
        report = json.loads(p.stdout)
        self.assertEqual(list(report), ["name", "file_version", "product_version", "lastModifiedOn",
                                        "build_sha", "compiled_on", "running_since"])
        self.assertEqual(report["name"], "quindle")
        self.assertEqual(report["lastModifiedOn"], "0001-01-01T00:00:00Z")

    def test_help_for_unknown_topic_exits_3(self):
        p = subprocess.run([*PROGRAM, "help", "nosuch"], capture_output=True, timeout=10)
        self.assertEqual(p.returncode, 3)
        self.assertEqual(p.stderr, b"No help topic for 'nosuch'\n")

    def test_real_http_client_through_socat(self):
        if not shutil.which("socat"):
            self.skipTest("socat is not installed")
        root = self.fixture()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen(
            ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr",
             f"EXEC:{shlex.join(PROGRAM)} {self.cfg}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir)
        try:
            deadline = time.monotonic() + 5
            while True:
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                    conn.connect()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            conn.request("POST", "/filesystem/command", body=json.dumps([root]),
                         headers={"X-Request-Id": "curl-1"})
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.reason, "OK")
            self.assertEqual(resp.getheader("X-Request-Id"), "curl-1")
            entries = json.loads(resp.read())
            self.assertEqual(entries[0]["attributes"]["sizeInBytes"], 1005)
        finally:
            server.kill()
            server.wait()


class Streams(PluginCase):
    """Faults of the standard streams never cost the agent its answer or the exit status 0."""

    def request(self, paths):
        body = json.dumps(paths).encode()
        return frame(headers=[("X-Request-Id", "s-1"), ("Content-Length", str(len(body)))], body=body)

    def start(self, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        return subprocess.Popen([*PROGRAM, self.cfg], stdin=stdin, stdout=stdout, stderr=stderr, cwd=self.dir)

    def start_reader_gone(self, stream):
        """Started with `stream` ("stdout" or "stderr") a pipe whose reader has closed."""
        r, w = os.pipe()
        os.close(r)
        try:
            return self.start(**{stream: w})
        finally:
            os.close(w)

    def test_gone_log_reader_never_stops_the_answer(self):
        p = self.start_reader_gone("stderr")
        out, _ = p.communicate(self.request(["/"]), timeout=20)
        self.assertEqual(p.returncode, 0)
        status, _, body = split_response(out)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(json.loads(body)[0]["path"], "/")

    def test_gone_answer_reader_is_a_logged_write_error(self):
        p = self.start_reader_gone("stdout")
        _, err = p.communicate(self.request(["/"]), timeout=20)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"Error while sending response", err)
        self.assertIn(b"write /dev/stdout: broken pipe", err)

    def test_non_blocking_answer_stream_read_slowly(self):
        # An answer far larger than the pipe holds.
        paths = [f"/nonexistent/{i:06d}/" + "p" * 40 for i in range(4000)]
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
        try:
            p = self.start(stdin=subprocess.PIPE, stdout=w, stderr=subprocess.DEVNULL)
        finally:
            os.close(w)
        p.stdin.write(self.request(paths))
        p.stdin.close()
        chunks = []
        while True:
            chunk = os.read(r, 4096)
            if not chunk:
                break
            chunks.append(chunk)
            time.sleep(0.001)
        os.close(r)
        self.assertEqual(p.wait(timeout=20), 0)
        status, _, body = split_response(b"".join(chunks))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual([e["path"] for e in json.loads(body)], paths)

    def test_non_blocking_request_stream_is_waited_for(self):
        r, w = os.pipe()
        fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
        try:
            p = self.start(stdin=r)
        finally:
            os.close(r)
        request = self.request(["/"])
        time.sleep(0.3)  # nothing to read at first
        os.write(w, request[:20])
        time.sleep(0.1)
        os.write(w, request[20:])
        out, _ = p.communicate(timeout=20)
        os.close(w)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(split_response(out)[0], "HTTP/1.1 200 OK")


class StalledBody(PluginCase):
    """The request time-out bounds each wait for the body's next bytes; the agent keeps its pipe open."""

    TIMEOUT = 1.0

    def setUp(self):
        super().setUp()
        self.write_config({"requestTimeout": f"{int(self.TIMEOUT * 1000)}ms"})

    def feed(self, pieces, pause=0.0):
        """Writes the pieces with a pause between them, never closes stdin, and
        returns (stdout, stderr, exit status, seconds taken)."""
        started = time.monotonic()
        p = subprocess.Popen([*PROGRAM, self.cfg], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=self.dir)
        err = []
        drain = threading.Thread(target=lambda: err.append(p.stderr.read()))
        drain.start()
        # A process that hangs is killed, so that the test fails instead.
        watchdog = threading.Timer(self.TIMEOUT + len(pieces) * pause + 10, p.kill)
        watchdog.start()
        try:
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(pause)
                p.stdin.write(piece)
                p.stdin.flush()
            out = p.stdout.read()  # ends when the process ends
            status = p.wait(timeout=10)
            elapsed = time.monotonic() - started
        finally:
            watchdog.cancel()
            p.stdin.close()
            p.stdout.close()
            drain.join()
            p.stderr.close()
        return out, err[0], status, elapsed

    def test_stalled_body_is_answered_once_within_the_timeout(self):
        head = "POST /filesystem/command HTTP/1.1\r\n{}\r\n\r\n"
        cases = {
            "short Content-Length body": head.format("Content-Length: 50").encode() + b'["/", "/tm',
            "chunked, stopped inside a chunk": head.format("Transfer-Encoding: chunked").encode() + b"10\r\n[\"/\"",
            "chunked, without its last chunk": head.format("Transfer-Encoding: chunked").encode() + b'5\r\n["/"]\r\n',
        }
        for name, data in cases.items():
            with self.subTest(name):
                out, err, status, elapsed = self.feed([data])
                self.assertEqual(status, 0)
                self.assertLess(elapsed, self.TIMEOUT + 3)
                self.assertGreaterEqual(elapsed, self.TIMEOUT * 0.9)
                self.assertEqual(out.count(b"HTTP/1.1 "), 1, out)
                line, headers, body = split_response(out)
                self.assertEqual(line, "HTTP/1.1 500 Internal Server Error")
                self.assertEqual(headers["Halcyra-Plugin-Error-Code"], ["read /dev/stdin: i/o timeout"])
                self.assertEqual(headers["Halcyra-Plugin-Broker-Path"], ["/errors"])
                self.assertIn(b"i/o timeout", err)

    def test_slow_body_within_the_timeout_is_read_whole(self):
        body = json.dumps(["/", "/nope"]).encode()
        data = frame(headers=[("Content-Length", str(len(body)))], body=body)
        # Longer in all than the time-out, but never silent that long.
        pieces = [data[:-len(body)]] + [body[i:i + 4] for i in range(0, len(body), 4)]
        out, _, status, elapsed = self.feed(pieces, pause=self.TIMEOUT / 2)
        self.assertEqual(status, 0)
        self.assertGreater(elapsed, self.TIMEOUT * 1.5)
        line, _, out_body = split_response(out)
        self.assertEqual(line, "HTTP/1.1 200 OK")
        self.assertEqual([e["exists"] for e in json.loads(out_body)], [True, False])


if __name__ == "__main__":
    unittest.main()
