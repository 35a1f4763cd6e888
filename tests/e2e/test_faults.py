"""Broken and hostile clients: garbage, cut-off, oversized and endless requests, clients that
vanish while a probe runs, running out of descriptors. After every episode the server must still
serve, hold no descriptor more than before, and leave no child behind, running or unreaped."""

import contextlib
import random
import shutil
import socket
import struct
import subprocess
import time
import unittest

from testkit.net import ADDRESS
from testkit.procfs import (O_CLOEXEC, children, descendants, describe_sockets, fd_flags,
                            fd_table, sockets)
from testkit.server import Server, warm_up
from testkit.waiting import IO_TIMEOUT, SETTLE_TIMEOUT, poll
from testkit.wire import Connection, build_request, parse_responses, request

NOT_REQUIRED = b'{\n  "required": false\n}\n'
HEADER_LIMIT = 1048576 + 4096

# A body that never ends: this many small pieces, one every TRICKLE_PAUSE seconds.
TRICKLE_PIECES = 10
TRICKLE_PAUSE = 0.1


# --------------------------------------------------------------------------------------------
# Ways for a client to go
# --------------------------------------------------------------------------------------------

def end(conn, how):
    """Ends a client connection: "close" (FIN), "reset" (RST, unread data dropped) or
    "half-close" (FIN, then whatever the server sends is read until it closes; gives that)."""
    if how == "reset":
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if how == "half-close":
        conn.sock.shutdown(socket.SHUT_WR)
        data = conn.read_until_close()
        conn.close()
        return data
    conn.close()
    return None


ENDINGS = ("close", "reset", "half-close")


class ClientFaultTest(unittest.TestCase):
    """Episodes on one server; each ends by checking that the server came through whole."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().__enter__()
        warm_up()
        cls.baseline = poll(lambda: fd_table(cls.srv.pid), lambda t: len(sockets(t)) == 1,
                            SETTLE_TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def assertIntact(self):
        """Serves a request, then, once in-flight work has ended: exactly the baseline's
        descriptors are open and no child of the server is left, running or unreaped."""
        resp = request("GET", "/auth/status")
        self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
        pid = self.srv.pid
        # A connection's socket stays open until its handler ends, probes included, so the
        # count is back at the baseline only once all of them have finished.
        table = poll(lambda: fd_table(pid), lambda t: len(t) <= len(self.baseline),
                     SETTLE_TIMEOUT)
        extra = {fd: target for fd, target in table.items() if self.baseline.get(fd) != target}
        self.assertEqual(len(table), len(self.baseline),
                         f"descriptors not in the baseline: {extra}")
        kids = poll(lambda: children(pid), lambda k: not k, 5.0)
        self.assertEqual([k for k in kids if k.state == "Z"], [], "unreaped children")
        self.assertEqual(kids, [], "children still running after every request has ended")
        self.assertTrue(self.srv.alive())

    def test_malformed_requests_get_a_refusal_and_close(self):
        head = b"GET /auth/status HTTP/1.1\r\nHost: localhost\r\n"
        post = b"POST /auth/status HTTP/1.1\r\nHost: localhost\r\n"
        reset = b"POST /auth/reset HTTP/1.1\r\nHost: localhost\r\n"
        chunked = b"Transfer-Encoding: chunked\r\n\r\n"
        cases = [
            # (what is wrong, request bytes, accepted statuses)
            ("unknown major version", b"GET /auth/status HTTP/9.9\r\nHost: localhost\r\n\r\n", (400, 505)),
            ("letter for a version digit", b"GET /auth/status HTTP/1.x\r\nHost: localhost\r\n\r\n", (400,)),
            ("version without slash", b"GET /auth/status HTTP1.1\r\nHost: localhost\r\n\r\n", (400,)),
            ("lower-case protocol name", b"GET /auth/status http/1.1\r\nHost: localhost\r\n\r\n", (400,)),
            ("no version", b"GET /auth/status\r\nHost: localhost\r\n\r\n", (400,)),
            ("two spaces before the target", b"GET  /auth/status HTTP/1.1\r\n\r\n", (400,)),
            ("CR without LF", b"GET /auth/status HTTP/1.1\rHost: localhost\r\n\r\n", (400,)),
            ("bare LF line endings", b"GET /auth/status HTTP/1.1\nHost: localhost\n\n", (400,)),
            ("one field ended by a bare LF", head + b"X-A: b\n\r\n", (400,)),
            ("NUL before the method", b"\x00" + head + b"\r\n", (400,)),
            ("NUL in the target", b"GET /auth/\x00status HTTP/1.1\r\nHost: localhost\r\n\r\n", (400,)),
            ("NUL in a field name", head + b"X-\x00A: b\r\n\r\n", (400,)),
            ("NUL in a field value", head + b"X-A: a\x00b\r\n\r\n", (400,)),
            ("field without colon", head + b"Accept text/plain\r\n\r\n", (400,)),
            ("empty field name", head + b": value\r\n\r\n", (400,)),
            ("space before the colon", head + b"Accept : text/plain\r\n\r\n", (400,)),
            ("negative Content-Length", post + b"Content-Length: -1\r\n\r\n", (400,)),
            ("signed Content-Length", post + b"Content-Length: +5\r\n\r\nhello", (400,)),
            ("Content-Length list that disagrees", post + b"Content-Length: 5, 6\r\n\r\nhello",
             (400,)),
            ("two Content-Lengths that disagree",
             post + b"Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", (400,)),
            ("Content-Length beyond 64 bits",
             post + b"Content-Length: 99999999999999999999999\r\n\r\nhello", (400,)),
            ("Content-Length and chunked",
             post + b"Content-Length: 3\r\n" + chunked + b"3\r\nabc\r\n0\r\n\r\n", (400,)),
            ("chunk size beyond 64 bits, body read", reset + chunked + b"ffffffffffffffffffff\r\n",
             (400,)),
            ("chunk size not hexadecimal, body read", reset + chunked + b"zz\r\nabc\r\n", (400,)),
            # A handler that reads no body answers first; the bad chunk then ends the connection.
            ("chunk size beyond 64 bits, body unread",
             post + chunked + b"ffffffffffffffffffff\r\n", (200,)),
        ]
        for what, data, statuses in cases:
            with self.subTest(what), Connection() as conn:
                conn.send(data)
                replies = parse_responses(conn.read_until_close())
                self.assertEqual(len(replies), 1, replies)
                self.assertIn(replies[0].status, statuses)
        self.assertIntact()

    def test_random_bytes(self):
        rng = random.Random(8788)
        for n in range(24):
            data = rng.randbytes(rng.choice((1, 7, 64, 1500, 16384)))
            with self.subTest(n=n, start=data[:16]), Connection() as conn:
                conn.send(data)
                # Bytes that may still become a request are waited for; the end of input
                # settles them.
                replies = parse_responses(end(conn, "half-close"))
                self.assertLessEqual(len(replies), 1, replies)
                for reply in replies:
                    self.assertGreaterEqual(reply.status, 400)
        self.assertIntact()

    def test_truncated_requests(self):
        prefixes = [
            b"GET /auth/st",                                            # half a request line
            b"GET /auth/status HTTP/1.1",                               # its CRLF missing
            b"GET /auth/status HTTP/1.1\r\nHo",                         # half a field
            b"GET /auth/status HTTP/1.1\r\nHost: localhost\r\n",                # no empty line
            b"POST /auth/reset HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40\r\n\r\n{\"cur",
            b"POST /auth/reset HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"28\r\n{\"cur",                                            # inside a chunk
        ]
        for prefix in prefixes:
            for how in ENDINGS:
                with self.subTest(prefix=prefix, how=how):
                    conn = Connection()
                    conn.send(prefix)
                    time.sleep(0.05)  # lets the server read it before the client goes
                    data = end(conn, how)
                    if how == "half-close":  # nothing, or one refusal, then the close
                        replies = parse_responses(data)
                        self.assertLessEqual(len(replies), 1, replies)
                        self.assertEqual([r.status for r in replies if r.status != 400], [])
        self.assertIntact()

    def test_oversized_header_blocks_get_431_and_close(self):
        line = f"GET /auth/status HTTP/1.1\r\nHost: {ADDRESS}\r\n".encode()
        fields = b"".join(b"X-Fill-%05d: %s\r\n" % (n, b"f" * 1000) for n in range(1100))
        cases = [
            # (what, bytes sent)
            ("many fields", line + fields + b"\r\n"),
            ("one huge field", line + b"X-Huge: " + b"h" * (HEADER_LIMIT + 1) + b"\r\n\r\n"),
            ("huge target", b"GET /" + b"t" * (HEADER_LIMIT + 1) + b" HTTP/1.1\r\n\r\n"),
            ("one line that never ends", b"GET /" + b"t" * (2 * HEADER_LIMIT)),
            ("block followed by a body", line + fields + b"Content-Length: 4\r\n\r\nbody"),
        ]
        for what, data in cases:
            with self.subTest(what), Connection() as conn:
                conn.send_in_background(data)
                [reply] = parse_responses(conn.read_until_close())
                self.assertEqual(reply.status, 431)
                self.assertEqual(reply.header("Connection"), "close")
        self.assertIntact()

    def test_bodies_that_never_end(self):
        post = "POST {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n\r\n"
        length = f"Content-Length: {10 ** 12}"
        chunked = "Transfer-Encoding: chunked"
        cases = [
            # (target, framing field, first bytes of the body, piece sent again and again,
            #  status answered before the body ends (None: the server waits for it),
            #  whether the server closes the connection after that reply)
            ("/auth/status", length, b"", b"x" * 8, 200, True),
            ("/auth/reset", length, b"", b"x" * 8, None, False),
            ("/auth/status", chunked, b"", b"1\r\nx\r\n", 200, False),
            ("/auth/reset", chunked, b"", b"1\r\nx\r\n", None, False),
            ("/auth/status", chunked, b"1000000000000000\r\n", b"x" * 8, 200, False),
        ]
        for target, framing, first, piece, status, closes in cases:
            with self.subTest(target=target, framing=framing, first=first), \
                    Connection() as conn:
                conn.send(post.format(target, framing).encode() + first)
                if status is not None:  # the reply does not wait for the body
                    reply = conn.read_response("POST")
                    self.assertEqual(reply.status, status)
                for _ in range(TRICKLE_PIECES):
                    try:
                        conn.send(piece)
                    except OSError:  # the server closed after its reply; so be it
                        break
                    time.sleep(TRICKLE_PAUSE)
                if closes:
                    self.assertEqual(reply.header("Connection"), "close")
                    self.assertEqual(conn.read_until_close(), b"")
                else:  # a slow upload is not cut off
                    self.assertFalse(conn.closed_by_server(0.2))
        self.assertIntact()

    def test_clients_vanishing_mid_probe(self):
        # A slow systemctl makes /health take seconds; every client is gone long before.
        systemctl = self.srv.fake("systemctl")
        systemctl.otherwise(output="active\n", exit=0, delay=0.5)
        try:
            requests = [build_request("GET", "/health"),
                        build_request("GET", "/health") + build_request("GET", "/services")]
            for data in requests:
                for how in ENDINGS:
                    conn = Connection()
                    conn.send(data)
                    if how == "half-close":  # then gone without waiting for the reply
                        conn.sock.shutdown(socket.SHUT_WR)
                        how = "close"
                    end(conn, how)
            systemctl.wait_calls(1)
            # Probes in flight hold up no other client.
            self.assertEqual(request("GET", "/auth/status").status, 200)
            self.assertTrue(poll(lambda: children(self.srv.pid), bool, 2.0), "no probe in flight")
            self.assertIntact()
        finally:
            systemctl.clear()

    def test_every_descriptor_is_close_on_exec(self):
        systemctl = self.srv.fake("systemctl")
        systemctl.otherwise(output="active\n", exit=0, delay=1.0)
        pid = self.srv.pid
        try:
            with contextlib.ExitStack() as stack:
                conns = [stack.enter_context(Connection()) for _ in range(4)]
                conns[0].request("GET", "/auth/status")             # has served a request
                conns[1].send(b"GET /auth/status HTTP/1.1\r\nHo")  # in the middle of one
                conns[2].send(build_request("POST", "/auth/reset", content_length=100) + b"{")
                conns[3].send(build_request("GET", "/health"))     # its probe in flight
                systemctl.wait_calls(1)
                table = fd_table(pid)
                inherited = {}
                for fd, target in table.items():
                    flags = fd_flags(pid, fd) if fd >= 3 else None
                    if flags is not None and not flags & O_CLOEXEC:
                        inherited[fd] = target
                probe_children = descendants(pid)
                child_sockets = {}
                for child in probe_children:
                    with contextlib.suppress(FileNotFoundError):  # it may have ended
                        child_sockets[f"{child.pid} {child.comm}"] = sockets(fd_table(child.pid))

                self.assertEqual(inherited, {}, "descriptors a child would inherit")
                # The moment checked holds what it should: the listener, the four clients and
                # the probe's pipe.
                self.assertGreaterEqual(len(sockets(table)), 5, table)
                self.assertTrue(any(t.startswith("pipe:") for t in table.values()), table)
                self.assertTrue(probe_children, "no probe child running")
                self.assertEqual({c: s for c, s in child_sockets.items() if s}, {},
                                 "probe children holding sockets")
                self.assertEqual(conns[3].read_response(timeout=SETTLE_TIMEOUT).status, 200)
            self.assertIntact()
        finally:
            systemctl.clear()


PRLIMIT = shutil.which("prlimit") or "/usr/bin/prlimit"


def limited(nofile):
    """A server that starts with at most `nofile` descriptors (soft and hard limit), through
    prlimit, which execs the binary: the process id stays that of the server."""
    return Server(wrapper=[PRLIMIT, f"--nofile={nofile}:{nofile}", "--"])


class DescriptorExhaustionTest(unittest.TestCase):
    def test_serving_resumes_after_running_out_of_descriptors(self):
        # What an idle server holds once each of its event loops has served a connection;
        # held + 4 leaves room for just a few connections beyond that.
        with Server() as srv:
            warm_up()
            held = len(poll(lambda: fd_table(srv.pid), lambda t: len(sockets(t)) == 1,
                            SETTLE_TIMEOUT))
        cases = [
            # (limit, when it is set)
            (held + 4, "after every event loop has served"),
            (held + 4, "at the start"),
            (64, "at the start"),
        ]
        for nofile, when in cases:
            with self.subTest(nofile=nofile, when=when):
                srv = limited(nofile) if when == "at the start" else Server()
                with srv:
                    if when != "at the start":
                        warm_up()
                        subprocess.run([PRLIMIT, "--pid", str(srv.pid),
                                        f"--nofile={nofile}:{nofile}"], check=True)
                    self.assertExhaustionSurvived(srv, nofile)

    def assertExhaustionSurvived(self, srv, nofile):
        with open(f"/proc/{srv.pid}/limits") as f:
            self.assertRegex(f.read(), rf"Max open files +{nofile} +{nofile} ")
        listener = sockets(poll(lambda: fd_table(srv.pid), lambda t: len(sockets(t)) == 1,
                                SETTLE_TIMEOUT))
        clients = []
        try:
            for _ in range(100):  # the backlog takes those not accepted
                # A connection the server cannot serve may be reset; so be it.
                with contextlib.suppress(OSError):
                    sock = socket.create_connection(("127.0.0.1", 8788), timeout=IO_TIMEOUT)
                    clients.append(sock)
                    sock.sendall(build_request("GET", "/auth/status"))
            log = poll(srv.log, lambda t: "accepting paused" in t or not srv.alive(),
                       SETTLE_TIMEOUT)
            self.assertTrue(srv.alive(), "the server died")
            self.assertRegex(log.lower(),
                             r"accepting paused for \d+ ms: accept.*too many open files")
        finally:
            for sock in clients:
                sock.close()
        resp = poll(lambda: _try_request(2.0), lambda r: r is not None or not srv.alive(),
                    SETTLE_TIMEOUT)
        self.assertTrue(srv.alive(), "the server died")
        self.assertIsNotNone(resp, "not serving again after the clients left")
        self.assertEqual(resp.status, 200)
        # Every client is gone, so no connection of theirs may still be held.
        table = poll(lambda: fd_table(srv.pid), lambda t: sockets(t) == listener,
                     SETTLE_TIMEOUT)
        self.assertEqual(sockets(table), listener,
                         f"sockets left open: {describe_sockets(srv.pid, table)}")


def _try_request(timeout):
    try:
        return request("GET", "/auth/status", timeout=timeout)
    except (OSError, AssertionError):
        return None


if __name__ == "__main__":
    unittest.main()
