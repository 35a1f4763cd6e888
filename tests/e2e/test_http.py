"""The process, routing and the HTTP layer, over real sockets. What the handler chain answers
(paths, redirects, the cross-origin policy) is tested in tests/unit/server_test.cpp."""

import re
import socket
import time
import unittest

from testkit.expected import (ALLOW_HEADERS, ALLOW_METHODS, CORS_HEADER_NAMES, DATE_RE,
                              FALLBACK_ORIGIN)
from testkit.net import ADDRESS, HOST, PORT
from testkit.server import Server, SharedServerTest
from testkit.wire import Connection, build_request, parse_responses, request

START_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
                        r"kestrelane api listening on 127\.0\.0\.1:8788$")
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")

NOT_REQUIRED = b'{\n  "required": false\n}\n'
HEADER_LIMIT = 1048576 + 4096


def header_block(target, size, field_size=8192):
    """A GET request whose header block (request line to the closing empty line) is `size`
    bytes long, padded with filler fields of `field_size` bytes (None: one field)."""
    head = f"GET {target} HTTP/1.1\r\nHost: {ADDRESS}\r\n".encode()
    fields = []
    room = size - len(head) - 2
    n = 0
    while room > 0:
        prefix = f"X-Fill-{n:04d}: ".encode()
        take = min(field_size or room, room)
        if room - take < 32 and room - take > 0:  # keep the last filler field long enough
            take = room - 32
        value = b"a" * (take - len(prefix) - 2)
        fields.append(prefix + value + b"\r\n")
        room -= take
        n += 1
    data = head + b"".join(fields) + b"\r\n"
    assert len(data) == size, (len(data), size)
    return data


def assert_head_like_get(test, target, status, fields=()):
    """HEAD and GET of `target` on one connection both get `status` with the same header
    fields, Date aside, Content-Length included; only GET's reply has the body."""
    with Connection() as conn:
        conn.send(build_request("HEAD", target, fields) + build_request("GET", target, fields))
        head, get = conn.read_responses(2, ["HEAD", "GET"])
        test.assertFalse(conn.buf, "HEAD came with a body")
    test.assertEqual((head.status, get.status), (status, status))
    test.assertTrue(get.body)
    test.assertEqual(get.header("Content-Length"), str(len(get.body)))
    test.assertEqual([(n.lower(), v) for n, v in head.headers if n.lower() != "date"],
                     [(n.lower(), v) for n, v in get.headers if n.lower() != "date"])


class CorsAssertions:
    def assertCors(self, resp, origin=FALLBACK_ORIGIN):
        """The three cross-origin headers, each once, and no other cross-origin header."""
        for name, value in zip(CORS_HEADER_NAMES, (origin, ALLOW_METHODS, ALLOW_HEADERS)):
            self.assertEqual(resp.headers.get_all(name), [value], name)
        extra = [n for n in resp.headers.names()
                 if n.startswith("access-control-") and n not in
                 [c.lower() for c in CORS_HEADER_NAMES]]
        self.assertEqual(extra, [])
        self.assertNotIn("Vary", resp.headers)

    def assertNoCors(self, resp):
        self.assertEqual([n for n in resp.headers.names() if n.startswith("access-control-")], [])

    def assertDate(self, resp):
        self.assertRegex(resp.header("Date", ""), DATE_RE)


class StartTest(unittest.TestCase):
    def test_start_line_is_the_first_log_line(self):
        with Server() as srv:
            request("GET", "/auth/status")
            lines = srv.log_lines()
        self.assertRegex(lines[0], START_LINE)

    def test_taken_port_ends_the_process(self):
        with socket.socket() as taken:
            # Earlier connections may linger in TIME_WAIT; a listener holds the port regardless.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind((HOST, PORT))
            taken.listen()
            srv = Server()
            try:
                srv.start(wait=False)
                status = srv.wait_exit()
            finally:
                taken.close()
                srv.stop()
                lines = srv.log_lines()
                srv.cleanup()
        self.assertEqual(status, 1)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], START_LINE)
        fatal = LOG_LINE.match(lines[1])
        self.assertIsNotNone(fatal, lines[1])
        for part in ("listen", "tcp", "127.0.0.1:8788"):
            self.assertIn(part, fatal.group(1))
        self.assertIn("address already in use", fatal.group(1).lower())


class RoutingTest(SharedServerTest, CorsAssertions):

    def test_targets_route_by_path_only(self):
        cases = [
            # (request bytes) -- each must reach the /auth/status handler
            build_request("GET", "http://127.0.0.1:8788/auth/status"),  # absolute form
            build_request("GET", "/auth/status?required=true&x"),        # query ignored
            build_request("GET", "/auth/status", {"Host": "localhost:1"}),  # any loopback Host, any port
        ]
        for data in cases:
            with self.subTest(data=data):
                with Connection() as conn:
                    conn.send(data)
                    resp = conn.read_response()
                self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))

    def test_asterisk_targets(self):
        with Connection() as conn:
            resp = conn.request("OPTIONS", "*")
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.header("Content-Length"), "0")
            self.assertEqual(resp.body, b"")
            self.assertNoCors(resp)
        cases = [
            # (request bytes)
            build_request("GET", "*"),
            build_request("POST", "*"),
            build_request("options", "*"),                 # not the OPTIONS method
            b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",             # the HTTP/2 connection preface
        ]
        for data in cases:
            with self.subTest(data=data), Connection() as conn:
                conn.send(data)
                resp = conn.read_response()
                self.assertEqual(resp.status, 400)
                self.assertEqual(resp.body, b"")
                self.assertEqual(resp.header("Connection"), "close")
                self.assertCors(resp)
                self.assertDate(resp)
                self.assertTrue(conn.closed_by_server())

    def test_every_handled_reply_has_a_date(self):
        cases = [
            # (method, target, status)
            ("GET", "/auth/status", 200),
            ("PUT", "/auth/status", 200),
            ("GET", "/nope", 404),
            ("GET", "//auth/status", 307),
            ("OPTIONS", "/nope", 204),
            ("GET", "*", 400),
        ]
        for method, target, status in cases:
            with self.subTest(method=method, target=target):
                resp = request(method, target)
                self.assertEqual(resp.status, status)
                self.assertDate(resp)


class HttpLayerTest(SharedServerTest, CorsAssertions):

    def test_header_block_limit(self):
        cases = [
            # (header block size, filler field size, status)
            (HEADER_LIMIT - 64, 8192, 200),
            (HEADER_LIMIT - 64, None, 200),  # one field may take nearly all of it
            (HEADER_LIMIT + 64, 8192, 431),
            (HEADER_LIMIT + 64, None, 431),
            (3 * HEADER_LIMIT, 8192, 431),
        ]
        for size, field_size, status in cases:
            with self.subTest(size=size, field_size=field_size), Connection() as conn:
                conn.send_in_background(header_block("/auth/status", size, field_size))
                if status == 200:
                    resp = conn.read_response()
                    self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
                    self.assertEqual(conn.request("GET", "/auth/status").status, 200)
                    continue
                [resp] = parse_responses(conn.read_until_close())
                self.assertEqual(resp.status, 431)
                self.assertTrue(resp.header("Content-Type", "").startswith("text/plain"))
                self.assertNoCors(resp)
        self.assertEqual(request("GET", "/auth/status").status, 200)

    def test_unparsable_requests_get_400_and_close(self):
        cases = [
            # (request bytes)
            b"hello\r\n\r\n",                                                # one word
            b"GET /auth/status HTTP/1.1\r\nHost: localhost\r\nno colon here\r\n\r\n",  # bad field line
            b"GET /auth/status HTTP/1.1\r\nHost: localhost\r\nBad Name: v\r\n\r\n",   # space in a name
            b"GET /auth/status HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n",
            b"GET /auth/status HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n"
            b"Content-Length: 2\r\n\r\nab",                                  # conflicting lengths
        ]
        for data in cases:
            with self.subTest(data=data), Connection() as conn:
                conn.send(data)
                [resp] = parse_responses(conn.read_until_close())
                self.assertEqual(resp.status, 400)
                self.assertTrue(resp.header("Content-Type", "").startswith("text/plain"))
                self.assertNoCors(resp)
        self.assertEqual(request("GET", "/auth/status").status, 200)

    def test_unsupported_transfer_coding_gets_501(self):
        with Connection() as conn:
            conn.send(build_request("POST", "/auth/status", {"Transfer-Encoding": "gzip"}) + b"x")
            resp = conn.read_response()
        self.assertEqual(resp.status, 501)
        self.assertNoCors(resp)

    def test_host_field(self):
        status = "/auth/status"
        cases = [
            # (what, request bytes, served)
            ("HTTP/1.1 without Host", build_request("GET", status, host=False), False),
            ("two Host fields", build_request("GET", status, [("Host", "a"), ("Host", "a")]),
             False),
            ("blank inside", build_request("GET", status, {"Host": "a b"}), False),
            ("port not a number", build_request("GET", status, {"Host": "a:8x"}), False),
            ("path in the value", build_request("GET", status, {"Host": "a/b"}), False),
            ("unclosed IPv6 literal", build_request("GET", status, {"Host": "[::1"}), False),
            ("absolute form without Host",
             build_request("GET", "http://127.0.0.1:8788/auth/status", host=False), False),
            ("HTTP/1.0, two Host fields",
             build_request("GET", status, [("Host", "a"), ("Host", "b")], version="HTTP/1.0"),
             False),
            ("HTTP/1.0 without Host", build_request("GET", status, host=False,
                                                    version="HTTP/1.0"), True),
            ("name only", build_request("GET", status, {"Host": "localhost"}), True),
            ("IPv6 literal and port", build_request("GET", status, {"Host": "[::1]:8788"}), True),
        ]
        for what, data, served in cases:
            with self.subTest(what), Connection() as conn:
                conn.send(data)
                if served:
                    resp = conn.read_response()
                    self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
                    continue
                [resp] = parse_responses(conn.read_until_close())
                self.assertEqual(resp.status, 400)
                self.assertTrue(resp.header("Content-Type", "").startswith("text/plain"))
                self.assertNoCors(resp)

    def test_host_must_name_the_loopback(self):
        # A page that re-points a name of its own at 127.0.0.1 (DNS rebinding) reaches the
        # server under that name; only loopback names are served.
        served = ["127.0.0.1", "127.0.0.1:8788", "localhost", "LOCALHOST:8788",
                  "console.localhost:8788", "[::1]", "[::1]:8788"]
        refused = ["example.org", "rebind.example.org:8788", "localhost.example.org",
                   "127.0.0.2:8788", "[::2]:8788", "", "a%2Db"]
        for host in served:
            with self.subTest(host=host):
                resp = request("GET", "/auth/status", {"Host": host})
                self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
        for host in refused:
            for method in ("GET", "OPTIONS"):  # before the preflight answer, too
                with self.subTest(host=host, method=method), Connection() as conn:
                    conn.send(build_request(method, "/auth/status", {"Host": host}))
                    [resp] = parse_responses(conn.read_until_close())
                    self.assertEqual(resp.status, 421)
                    self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertIn(b"Host must name the loopback", resp.body)
                    self.assertEqual(resp.header("Connection"), "close")
                    self.assertNoCors(resp)
        # HTTP/1.0 may leave Host out; with a foreign one it is refused all the same.
        resp = request("GET", "/auth/status", host=False, version="HTTP/1.0")
        self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
        resp = request("GET", "/auth/status", {"Host": "example.org"}, version="HTTP/1.0")
        self.assertEqual(resp.status, 421)

    def test_any_http_1_minor_version_is_served_as_1_1(self):
        for version in ("HTTP/1.2", "HTTP/1.9"):
            with self.subTest(version=version), Connection() as conn:
                conn.send(build_request("GET", "/auth/status", version=version)
                          + build_request("GET", "/nope", version=version))
                first, second = conn.read_responses(2)
                self.assertEqual((first.version, first.status, first.body),
                                 ("HTTP/1.1", 200, NOT_REQUIRED))
                self.assertEqual(second.status, 404)
                # The version arrives apart from the end of its line.
                conn.send(b"GET /auth/status " + version.encode())
                time.sleep(0.2)
                conn.send(b"\r\nHost: localhost\r\n\r\n")
                self.assertEqual(conn.read_response().status, 200)
                self.assertFalse(conn.closed_by_server(0.3))

    def test_http_1_0_with_transfer_coding_closes_after_the_reply(self):
        keep = {"Transfer-Encoding": "chunked", "Connection": "keep-alive"}
        with Connection() as conn:
            conn.send(build_request("POST", "/auth/status", keep, b"5\r\nhello\r\n0\r\n\r\n",
                                    version="HTTP/1.0")
                      + build_request("GET", "/nope", {"Connection": "keep-alive"},
                                      version="HTTP/1.0"))
            [resp] = parse_responses(conn.read_until_close())
        self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
        self.assertNotIn("Connection", resp.headers)

    def test_head_sends_headers_without_body(self):
        with Connection() as conn:
            conn.send(build_request("HEAD", "/auth/status") + build_request("GET", "/auth/status"))
            head, get = conn.read_responses(2, ["HEAD", "GET"])
            self.assertFalse(conn.buf)
        self.assertEqual((head.status, get.status), (200, 200))
        self.assertEqual(head.header("Content-Length"), str(len(NOT_REQUIRED)))
        self.assertEqual(head.header("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(get.body, NOT_REQUIRED)

    def test_head_has_the_fields_of_get_on_every_reply_form(self):
        cases = [
            # (target, status of both)
            ("/auth/status", 200),
            ("//health?x=1", 307),     # a redirect, whose GET body is a line of HTML
            ("/auth/../health", 307),
            ("/nope", 404),
            ("/auth/reset", 405),
            ("/metrics/simple", 200),
        ]
        for target, status in cases:
            with self.subTest(target=target):
                assert_head_like_get(self, target, status)  # the gate's 401: test_access

    def test_persistent_connection_and_pipelining(self):
        with Connection() as conn:
            for _ in range(2):  # one after the other
                self.assertEqual(conn.request("GET", "/auth/status").body, NOT_REQUIRED)
            conn.send(build_request("GET", "/auth/status") + build_request("GET", "/nope")
                      + build_request("GET", "//auth/status"))  # three in one send
            replies = conn.read_responses(3)
            self.assertEqual([r.status for r in replies], [200, 404, 307])
            self.assertFalse(conn.closed_by_server(0.3))

    def test_connection_persistence_by_version(self):
        cases = [
            # (version, Connection header, stays open)
            ("HTTP/1.0", None, False),
            ("HTTP/1.0", "keep-alive", True),
            ("HTTP/1.1", None, True),
            ("HTTP/1.1", "close", False),
        ]
        for version, connection, stays_open in cases:
            with self.subTest(version=version, connection=connection), Connection() as conn:
                headers = {"Connection": connection} if connection else {}
                resp = conn.request("GET", "/auth/status", headers, version=version)
                self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
                if stays_open:
                    resp = conn.request("GET", "/auth/status", headers, version=version)
                    self.assertEqual(resp.status, 200)
                else:
                    self.assertTrue(conn.closed_by_server())

    def test_idle_connection_stays_open(self):
        with Connection() as conn:
            time.sleep(2)  # idle before the first request
            self.assertEqual(conn.request("GET", "/auth/status").status, 200)
            time.sleep(2)  # idle between requests
            self.assertEqual(conn.request("GET", "/auth/status").status, 200)

    def test_request_bodies_no_handler_reads(self):
        big = 5 * 1024 * 1024
        cases = [
            # (method, framing fields, body on the wire, status)
            ("POST", {"Content-Length": "5"}, b"hello", 200),
            ("POST", {"Transfer-Encoding": "chunked"}, b"5\r\nhello\r\n0\r\n\r\n", 200),
            ("OPTIONS", {"Content-Length": "3"}, b"abc", 204),  # the preflight skips it too
            ("POST", {"Content-Length": str(big)}, b"b" * big, 200),
        ]
        for method, fields, body, status in cases:
            with self.subTest(method=method, fields=fields), Connection() as conn:
                conn.send_in_background(build_request(method, "/auth/status", fields, body)
                                        + build_request("GET", "/nope"))
                first = conn.read_response(method)
                self.assertEqual(first.status, status)
                if status == 200:
                    self.assertEqual(first.body, NOT_REQUIRED)
                if first.header("Connection", "").lower() == "close":
                    self.assertEqual(conn.read_until_close(), b"")
                else:  # the body was skipped and the connection goes on
                    self.assertEqual(conn.read_response().status, 404)
        self.assertEqual(request("GET", "/auth/status").body, NOT_REQUIRED)

    def test_connections_are_served_side_by_side(self):
        with Connection() as slow, Connection() as fast:
            slow.send(b"GET /auth/status HTTP/1.1\r\nHo")  # half a header block, then a pause
            self.assertEqual(fast.request("GET", "/auth/status").status, 200)
            time.sleep(1)
            slow.send(b"st: localhost\r\n\r\n")
            self.assertEqual(slow.read_response().body, NOT_REQUIRED)


if __name__ == "__main__":
    unittest.main()
