"""Failures of the system that no client can cause: thread starts refused (as when the user's
thread limit is reached), accept errors, the listener failing for good while work is in flight.
A preloaded library (tests/shim/faults.cpp) injects them while the test switches them on and
off. Whatever fails, only the request that met the failure may lose its reply; when serving ends,
the process ends with its fatal line and status 1."""

import contextlib
import errno
import os
import re
import signal
import unittest

from testkit.server import Server, loop_count, warm_up
from testkit.system import write_file
from testkit.waiting import SETTLE_TIMEOUT, START_TIMEOUT, poll
from testkit.wire import Connection, build_request, request

SHIM = os.environ.get("KESTRELANE_FAULT_SHIM")
LABEL_PREFIX = os.environ.get("KESTRELANE_LABEL_PREFIX") or "dev.kestrelane"
TOKEN = "fault-token"
NOT_REQUIRED = b'{\n  "required": true\n}\n'
START_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d kestrelane api listening on "
                        r"127\.0\.0\.1:8788$")


class FaultyServer(Server):
    """A Server with the fault library preloaded; fault(name, content) switches a fault on,
    clear(name) off (see tests/shim/faults.cpp for the names)."""

    def __init__(self, env=None, **kw):
        env = {"LD_PRELOAD": SHIM, "BRIDGE_AUTH_TOKEN": TOKEN, **(env or {})}
        if os.environ.get("KESTRELANE_SANITIZE") == "address-undefined":
            # ASan wants its runtime first among the loaded libraries; the preloaded one, which
            # allocates nothing, comes before it.
            asan = os.environ.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        super().__init__(env=env, **kw)
        self.faults = os.path.join(self.dir, "faults")
        os.mkdir(self.faults)
        self.env["KESTRELANE_FAULTS"] = self.faults

    def fault(self, name, content=""):
        with open(os.path.join(self.faults, name), "w") as f:
            f.write(content)

    def clear(self, name):
        os.unlink(os.path.join(self.faults, name))


def reset_request(token=TOKEN):
    return build_request("POST", "/auth/reset", body=f'{{"currentToken": "{token}"}}')


class ExitAssertions:
    def assertFatal(self, srv, failure):
        """The server has ended with status 1 and a log of the start line, what the HTTP layer
        wrote meanwhile, and then the fatal line."""
        status = srv.wait_exit(START_TIMEOUT)
        lines = srv.log_lines()
        self.assertEqual(status, 1, srv.log())
        self.assertRegex(lines[0], START_LINE)
        self.assertRegex(lines[-1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + failure + "$")


@unittest.skipUnless(SHIM, "KESTRELANE_FAULT_SHIM names no preloadable library")
class ThreadLimitTest(unittest.TestCase, ExitAssertions):
    def test_a_request_that_gets_no_thread_fails_alone(self):
        srv = FaultyServer()
        # A catalogue file that is there: only then does the catalogue need a thread to look.
        srv.env["KESTRELANE_PORTAL_SERVICES_FILE"] = write_file(
            os.path.join(srv.dir, "portal-services.json"),
            '[{"key": "litellm", "name": "AI Gateway Manager", "url": "http://localhost:4000"}]')
        with srv:
            warm_up()  # every event loop's thread has started
            # The catalogue and reset pools start their threads on first use, which is now.
            srv.fault("threads")
            resp = request("GET", "/portal/services", {"X-Bridge-Token": TOKEN})
            self.assertEqual(resp.status, 500)
            self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
            self.assertIn(b"Resource temporarily unavailable", resp.body)
            with Connection() as conn:
                conn.send(reset_request())
                self.assertEqual(conn.read_until_close(), b"", "a reset without a thread")
            log = poll(srv.log, lambda t: "connection closed without a reply" in t,
                       SETTLE_TIMEOUT)
            self.assertRegex(log, r"request from 127\.0\.0\.1:\d+ failed, connection closed "
                                  r"without a reply: .*Resource temporarily unavailable\n")
            self.assertEqual(request("GET", "/auth/status").body, NOT_REQUIRED)
            self.assertTrue(srv.alive())

            # Once threads can start again, so do the routes.
            srv.clear("threads")
            resp = request("GET", "/portal/services", {"X-Bridge-Token": TOKEN})
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.json()["services"][0]["key"], "litellm")
            with Connection() as conn:
                conn.send(reset_request())
                resp = conn.read_response("POST")
            self.assertEqual(resp.status, 200)
            self.assertEqual(len(resp.json()["token"]), 44)

    def test_no_thread_for_the_event_loops_ends_the_process(self):
        srv = FaultyServer()
        try:
            srv.fault("threads")
            srv.start(wait=False)
            self.assertFatal(srv, r"listen tcp 127\.0\.0\.1:8788: thread: "
                                  r"Resource temporarily unavailable")
        finally:
            srv.stop()
            srv.cleanup()


# What accept(2) reports of a connection that failed while it waited in the backlog: the man page
# says to retry at once, as for EAGAIN. ENONET is Linux's own.
PENDING_NETWORK_ERRORS = ["ENETDOWN", "EPROTO", "ENOPROTOOPT", "EHOSTDOWN", "ENONET",
                          "EHOSTUNREACH", "EOPNOTSUPP", "ENETUNREACH"]


@unittest.skipUnless(SHIM, "KESTRELANE_FAULT_SHIM names no preloadable library")
class AcceptErrorTest(unittest.TestCase):
    def test_pending_network_errors_are_retried_at_once(self):
        with FaultyServer() as srv:
            for name in PENDING_NETWORK_ERRORS:
                with self.subTest(errno=name):
                    srv.fault("accept-once", str(getattr(errno, name)))
                    resp = request("GET", "/auth/status")
                    self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
                    self.assertFalse(os.path.exists(os.path.join(srv.faults, "accept-once")),
                                     "accept was not called")
            self.assertTrue(srv.alive())
            # Nothing to report: the connection that failed is gone, the next one is served.
            self.assertEqual(srv.log_lines()[1:], [])

    def test_running_out_of_descriptors_pauses_accepting(self):
        # The errors that may pass but not at once still pause, and are logged.
        with FaultyServer() as srv:
            srv.fault("accept-once", str(errno.EMFILE))
            resp = request("GET", "/auth/status")
            self.assertEqual((resp.status, resp.body), (200, NOT_REQUIRED))
            self.assertRegex(srv.log(), r"accepting paused for 5 ms: accept tcp "
                                        r"127\.0\.0\.1:8788: accept4: too many open files\n")


@unittest.skipUnless(SHIM, "KESTRELANE_FAULT_SHIM names no preloadable library")
class ListenerFailureTest(unittest.TestCase, ExitAssertions):
    def test_work_in_flight_when_the_listener_fails(self):
        # Resets wait for the reset thread while launchctl restarts this process (the seventh
        # job, which here never ends): the first on the thread, the others queued behind it, on
        # every event loop. Then accepting fails for good. The process must end with the fatal
        # line and status 1, however far those resets get meanwhile, without a crash. With no
        # home directory they write no file, so each of them, once let go, goes on at once to
        # hand its result back to its event loop.
        srv = FaultyServer(home=None)
        launchctl = srv.fake("launchctl")
        pids = os.path.join(srv.dir, "launchctl-pids")
        launchctl.prologue(f"echo $$ >>{pids}")
        own_job = f"kickstart -k gui/{os.getuid()}/{LABEL_PREFIX}.api"
        launchctl.on(own_job, delay=3600)
        waiting = []
        try:
            srv.start()
            warm_up()
            with Connection() as conn:
                conn.send(reset_request())
                first = conn.read_response("POST").json()["token"]
            poll(launchctl.calls, lambda calls: own_job in calls, SETTLE_TIMEOUT)
            for _ in range(2 * loop_count()):
                conn = Connection()
                waiting.append(conn)
                conn.send(reset_request(first))
            self.assertFalse(waiting[0].closed_by_server(0.5), "the resets did not wait")
            srv.fault("accept", str(errno.EINVAL))
            with contextlib.suppress(OSError):
                Connection().close()  # wakes the accept loop
            self.assertFatal(srv, r"accept tcp 127\.0\.0\.1:8788: accept4: invalid argument")
        finally:
            for conn in waiting:
                conn.close()
            srv.stop()
            with contextlib.suppress(FileNotFoundError), open(pids) as f:
                for pid in f.read().split():
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(int(pid), signal.SIGKILL)
            srv.cleanup()

if __name__ == "__main__":
    unittest.main()
