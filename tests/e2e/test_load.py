"""Many clients at once: stalled connections beside a normal one, and sustained load from wrk."""

import contextlib
import os
import resource
import shutil
import socket
import subprocess
import time
import unittest

from testkit import wrk
from testkit.net import HOST, PORT
from testkit.procfs import fd_table, sockets, vm_rss_bytes
from testkit.server import Server, warm_up
from testkit.waiting import IO_TIMEOUT, SETTLE_TIMEOUT, poll
from testkit.wire import Connection, request

NOT_REQUIRED = b'{\n  "required": false\n}\n'
TOKEN = "load-token"

STALLED = 1500
STALLED_REQUEST = b"GET /auth/status HTTP/1.1\r\nHost: localhost\r\n"  # the empty line never comes

# One wrk round: two threads, twenty connections, three seconds; a reply may take up to ten.
WRK_ARGS = ("-t2", "-c20", "-d3s", "--timeout", "10s")
RSS_GROWTH_LIMIT = 2 * 1024 * 1024


def raise_file_limit(need):
    """Raises this process's soft RLIMIT_NOFILE to at least `need`; a server started after
    inherits it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return
    if hard != resource.RLIM_INFINITY and hard < need:
        raise AssertionError(f"RLIMIT_NOFILE hard limit {hard} is below the {need} needed")
    resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))


def still_open(conn):
    """True while the server has neither closed the connection nor sent anything on it."""
    timeout = conn.sock.gettimeout()
    conn.sock.setblocking(False)  # with a timeout set, recv would wait for one
    try:
        conn.sock.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return True
    except OSError:
        pass
    finally:
        conn.sock.settimeout(timeout)
    return False


def settled(pid):
    """The server's descriptors once it holds no client socket (lingering closes included)."""
    return poll(lambda: fd_table(pid), lambda t: len(sockets(t)) == 1, SETTLE_TIMEOUT)


class StalledConnectionsTest(unittest.TestCase):
    def test_stalled_connections_do_not_delay_a_normal_request(self):
        raise_file_limit(STALLED + 512)
        with Server() as srv, contextlib.ExitStack() as stack:
            warm_up()
            self.assertEqual(len(sockets(settled(srv.pid))), 1)
            stalled = []
            for _ in range(STALLED):
                conn = stack.enter_context(Connection())
                conn.send(STALLED_REQUEST)
                stalled.append(conn)
            # The server has taken every one of them.
            table = poll(lambda: fd_table(srv.pid), lambda t: len(sockets(t)) > STALLED,
                         SETTLE_TIMEOUT)
            self.assertEqual(len(sockets(table)), STALLED + 1)

            # Answered within IO_TIMEOUT while all of them are open.
            with Connection(timeout=IO_TIMEOUT) as fresh:
                resp = fresh.request("GET", "/auth/status")
            self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))

            time.sleep(1)  # slow clients are not cut off
            closed = [i for i, conn in enumerate(stalled) if not still_open(conn)]
            self.assertEqual(closed, [], "stalled connections closed by the server")
            for i in range(0, STALLED, 100):  # they were waiting, not dead
                with self.subTest(connection=i):
                    stalled[i].send(b"\r\n")
                    self.assertEqual(stalled[i].read_response().body, NOT_REQUIRED)

            stack.close()
            self.assertEqual(len(sockets(settled(srv.pid))), 1)
            self.assertEqual(request("GET", "/auth/status").status, 200)


class SustainedLoadTest(unittest.TestCase):
    def wrk(self, target, headers):
        """One wrk round; gives (requests, socket errors, non-2xx/3xx replies, its output)."""
        program = shutil.which("wrk")
        self.assertIsNotNone(program, "wrk is not installed (scripts/bootstrap installs it)")
        args = [program, *WRK_ARGS]
        for name, value in headers.items():
            args += ["-H", f"{name}: {value}"]
        out = subprocess.run(args + [f"http://{HOST}:{PORT}{target}"], capture_output=True,
                             text=True, timeout=60, check=True).stdout
        report = wrk.parse(out)  # fails when the output holds no request count
        return report.requests, report.socket_errors, report.non2xx, out

    def test_sustained_load_is_served_and_memory_stays_flat(self):
        rounds = [
            # (target, fields, every reply an error)
            ("/auth/status", {}, False),
            ("/portal/services", {"Authorization": TOKEN}, False),
            ("/nope", {}, True),
        ]
        # AddressSanitizer holds freed blocks back in a quarantine that fills by design; without
        # it, the memory a sanitized server holds is as flat as that of a plain one.
        asan = [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                "thread_local_quarantine_size_kb=0"]
        env = {"BRIDGE_AUTH_TOKEN": TOKEN, "ASAN_OPTIONS": ":".join(filter(None, asan))}
        with Server(env=env) as srv:
            warm_up()
            self.assertEqual(request("GET", "/portal/services").status, 401)  # really gated
            baseline = settled(srv.pid)
            rss = []
            for n in range(3):  # the first round warms up; the next two must not grow
                for target, fields, all_errors in rounds:
                    with self.subTest(round=n, target=target):
                        requests, socket_errors, non2xx, out = self.wrk(target, fields)
                        self.assertGreater(requests, 0, out)
                        self.assertEqual(socket_errors, 0, out)
                        self.assertEqual(non2xx, requests if all_errors else 0, out)
                table = settled(srv.pid)
                rss.append(vm_rss_bytes(srv.pid))
            self.assertLessEqual(rss[2], rss[1] + RSS_GROWTH_LIMIT,
                                 f"RSS after each round: {rss}")
            self.assertEqual(table, baseline)
            resp = request("GET", "/portal/services", {"Authorization": TOKEN})
            self.assertEqual(resp.status, 200)


if __name__ == "__main__":
    unittest.main()
