"""Checks of the test toolkit itself: the response parser, the fake programs and the namespace."""

import os
import socket
import subprocess
import unittest

from testkit.fakes import Journal
from testkit.net import ADDRESS, HOST, PORT
from testkit.sandbox import Sandbox
from testkit.server import Server
from testkit.system import system_program
from testkit.wire import Malformed, build_request, parse_response, parse_responses


class ResponseParserTest(unittest.TestCase):
    def test_framings(self):
        cases = [
            # (one response, bytes after it, method, status, body)
            # length-framed, followed by another response
            (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", b"HTTP/1.1 404 x\r\n\r\n",
             "GET", 200, b"abc"),
            # chunked with an extension and a trailer
            (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n", b"", "GET", 200, b"abcde"),
            # HEAD: Content-Length describes the body a GET would get, none follows
            (b"HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\n", b"HTTP/1.1 200 OK\r\n",
             "HEAD", 200, b""),
            # 204 has no body whatever follows
            (b"HTTP/1.1 204 No Content\r\nDate: x\r\n\r\n", b"HTTP/1.1 200 OK\r\n",
             "OPTIONS", 204, b""),
            # no length: the body runs to the end of the stream
            (b"HTTP/1.1 431 Too Large\r\nConnection: close\r\n\r\n431 Too Large", b"",
             "GET", 431, b"431 Too Large"),
        ]
        for data, after, method, status, body in cases:
            with self.subTest(data=data[:40]):
                resp, end = parse_response(data + after, 0, method)
                self.assertEqual((resp.status, resp.body, end), (status, body, len(data)))
                self.assertEqual(resp.raw, data)

    def test_headers_keep_order_and_ignore_case(self):
        resp, _ = parse_response(b"HTTP/1.0 301 Moved\r\nX-A: 1\r\nx-a:  2 \r\nContent-Length: 0"
                                 b"\r\n\r\n")
        self.assertEqual((resp.version, resp.reason), ("HTTP/1.0", "Moved"))
        self.assertEqual(list(resp.headers), [("X-A", "1"), ("x-a", "2"), ("Content-Length", "0")])
        self.assertEqual((resp.header("x-A"), resp.headers.get_all("X-a")), ("1", ["1", "2"]))
        self.assertNotIn("X-B", resp.headers)

    def test_pipelined_stream(self):
        stream = (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
                  b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                  b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n")
        got = parse_responses(stream, methods=["GET", "HEAD", "GET"])
        self.assertEqual([r.status for r in got], [200, 200, 307])
        self.assertEqual(got[2].header("location"), "/a")

    def test_rejects_broken_streams(self):
        cases = [
            b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",  # body cut short
            b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc",  # stray bytes after the body
            b"HTTP/1.1 200 OK\r\nContent-Length",                # header block cut short
            b"HTTP/2 200\r\n\r\n",                               # not HTTP/1.x
            b"HTTP/1.1 200 OK\r\nno colon\r\n\r\n",              # header line without a colon
        ]
        for data in cases:
            with self.subTest(data=data):
                with self.assertRaises(Malformed):
                    parse_responses(data)

    def test_build_request(self):
        self.assertEqual(
            build_request("POST", "/x", [("A", "1"), ("a", "2")], b"hi"),
            b"POST /x HTTP/1.1\r\nHost: " + ADDRESS.encode() + b"\r\nA: 1\r\na: 2\r\n"
            b"Content-Length: 2\r\n\r\nhi")
        self.assertEqual(build_request("GET", "*", host=False, version="HTTP/1.0"),
                         b"GET * HTTP/1.0\r\n\r\n")


class FakeProgramTest(unittest.TestCase):
    def setUp(self):
        self.srv = Server(env={"BRIDGE_AUTH_TOKEN": "t"})
        self.addCleanup(self.srv.cleanup)

    def run_fake(self, name, *args):
        # Runs the fake the way the server does: found through the server's PATH, no shell.
        proc = subprocess.run([name, *args], env=self.srv.env, capture_output=True,
                              executable=os.path.join(self.srv.bin_dir, name))
        return proc.returncode, proc.stdout

    def test_rules_and_calls_log(self):
        systemctl = self.srv.fake("systemctl")
        systemctl.on("is-active litellm", output="active\n", exit=0)
        systemctl.on(["--user", "is-active", "a b"], output="inactive", exit=3)
        systemctl.on("is-enabled *", output="enabled\n", exit=0, glob=True)
        cases = [
            # (arguments, exit status, output)
            (["is-active", "litellm"], 0, b"active\n"),        # exact rule
            (["--user", "is-active", "a b"], 3, b"inactive"),  # an argument holding a space
            (["is-enabled", "vault"], 0, b"enabled\n"),        # glob rule
            (["is-active", "litellm", "x"], 1, b""),           # no rule: the default
            ([], 1, b""),                                      # no arguments at all
            (["is-active", "[x]|*"], 1, b""),                  # pattern characters taken literally
        ]
        for args, code, out in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_fake("systemctl", *args), (code, out))
        self.assertEqual(systemctl.calls(), [" ".join(a) for a, _, _ in cases])
        self.assertEqual(self.srv.fake("pgrep").calls(), [])

    def test_default_answer_and_clear(self):
        pgrep = self.srv.fake("pgrep").otherwise(output="1 codex\n2 claude\n", exit=0)
        self.assertEqual(self.run_fake("pgrep", "-af", "codex"), (0, b"1 codex\n2 claude\n"))
        pgrep.clear()  # rules and log
        self.assertEqual(self.run_fake("pgrep", "-af", "claude"), (1, b""))
        self.assertEqual(pgrep.calls(), ["-af claude"])

    def test_environment_is_exact(self):
        env = self.srv.env
        self.assertEqual(sorted(k for k in env if not k.endswith("SAN_OPTIONS")),
                         ["BRIDGE_AUTH_TOKEN", "HOME", "PATH"])
        self.assertEqual(env["PATH"], self.srv.bin_dir)
        self.assertEqual(sorted(os.listdir(self.srv.bin_dir)),
                         ["launchctl", "pgrep", "sh", "systemctl"])
        self.assertEqual(os.listdir(env["HOME"]), [])
        homeless = Server(home=None)
        self.addCleanup(homeless.cleanup)
        self.assertNotIn("HOME", homeless.env)


class RecordingProgramTest(unittest.TestCase):
    """The benchmark learns what /health runs from these: order and arguments must be exact."""

    def test_journal_keeps_order_and_exact_arguments(self):
        sandbox = Sandbox(fakes=(), silent=("pgrep",))
        self.addCleanup(sandbox.cleanup)
        journal = Journal(os.path.join(sandbox.dir, "journal"))
        journal.program(sandbox.bin_dir, "systemctl")
        journal.program(sandbox.bin_dir, "sh", real=system_program("sh"))
        cases = [
            # (program, arguments, exit status, output)
            ("systemctl", ["--user", "is-active", "a b", ""], 1, b""),
            ("sh", ["-c", 'printf %s "$1"', "sh", "x\ty"], 0, b"x\ty"),  # runs the real sh
            ("pgrep", ["-f", "codex"], 1, b""),  # silent: answers, logs nothing
            ("systemctl", [], 1, b""),
        ]
        for name, args, code, out in cases:
            proc = subprocess.run([name, *args], env=sandbox.env, capture_output=True,
                                  executable=os.path.join(sandbox.bin_dir, name))
            self.assertEqual((proc.returncode, proc.stdout), (code, out), name)
        self.assertEqual(journal.records(), [[name, *args] for name, args, _, _ in cases
                                             if name != "pgrep"])


class NamespaceTest(unittest.TestCase):
    def test_port_is_free_on_loopback(self):
        # Inside the test's own network namespace nothing else holds the server's port.
        with socket.socket() as s:
            s.bind((HOST, PORT))
            s.listen()
            socket.create_connection((HOST, PORT), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
