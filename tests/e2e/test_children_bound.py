"""Outside programs stay bounded: however many /health requests come at once, no more than the
build's bound of children run at the same time, the rest wait their turn, and every request
still gets its whole report."""

import contextlib
import os
import signal
import tempfile
import threading
import time
import unittest

from testkit.expected import indented_json, service_entries, silent_probe_calls
from testkit.procfs import children
from testkit.server import Server
from testkit.waiting import SETTLE_TIMEOUT
from testkit.wire import request
from test_probes import metrics

BOUND = int(os.environ.get("KESTRELANE_MAX_CHILDREN", "32"))
REQUESTS = 200
# A bound that only proves "did not hang": 200 probes of 49 commands each, 32 at a time.
REQUEST_TIMEOUT = 300.0

# Run by each fake on every call: one "+" line as it starts and one "-" line as it ends, appended
# to one file, so that the lines in file order tell how many ran at once.
RECORD = """printf '+\\n' >>{events}
trap 'printf -- "-\\n" >>{events}' EXIT"""


def most_at_once(lines):
    running = most = 0
    for line in lines:
        running += 1 if line == "+" else -1
        most = max(most, running)
    return most


class ChildrenBoundTest(unittest.TestCase):
    def test_many_health_requests_share_the_bound(self):
        srv = Server()
        events = os.path.join(srv.dir, "events")
        open(events, "w").close()
        for name in ("systemctl", "pgrep"):
            srv.fake(name).prologue(RECORD.format(events=events))
        srv.fake("systemctl").otherwise(delay=0.01)
        replies = [None] * REQUESTS
        errors = []
        seen_children = []
        stop = threading.Event()

        def ask(i):
            try:
                replies[i] = request("GET", "/health", timeout=REQUEST_TIMEOUT)
            except BaseException as e:  # reported below
                errors.append(e)

        def sample(pid):
            # Every child of the server, the shell pipelines included, which the fakes miss.
            while not stop.is_set():
                seen_children.append(len(children(pid)))
                time.sleep(0.005)

        with srv:
            sampler = threading.Thread(target=sample, args=(srv.pid,), daemon=True)
            sampler.start()
            threads = [threading.Thread(target=ask, args=(i,), daemon=True)
                       for i in range(REQUESTS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(REQUEST_TIMEOUT)
            stop.set()
            sampler.join(10.0)
            self.assertFalse(any(t.is_alive() for t in threads), "a request is still running")
            self.assertEqual(errors, [])
            systemctl_calls = srv.fake("systemctl").calls()
            with open(events) as f:
                lines = f.read().splitlines()

        expected = indented_json(service_entries())
        for i, resp in enumerate(replies):
            with self.subTest(request=i):
                self.assertEqual(resp.status, 200)
                report = resp.json()
                self.assertEqual(indented_json(report["services"]), expected)
                self.assertEqual(report["metrics"], metrics())
        # Every request ran its whole probe: no command was dropped for want of a place.
        self.assertEqual(len(systemctl_calls), REQUESTS * len(silent_probe_calls()))
        self.assertEqual(lines.count("+"), lines.count("-"))
        most, sampled = most_at_once(lines), max(seen_children)
        self.assertLessEqual(most, BOUND, "fakes running at once")
        self.assertLessEqual(sampled, BOUND, "children seen at once")
        # And the commands did run side by side, up to near the bound.
        self.assertGreaterEqual(most, BOUND // 2, "fakes running at once")


# Commands of the restart task that may run at once, beside the probes' BOUND.
RESTART_BOUND = 4
TOKEN = "bound-token"


class RestartsLeaveRoomTest(unittest.TestCase):
    def test_restarts_that_never_end_leave_the_probes_their_room(self):
        # Every reset's restart task runs launchctl with no time limit; here launchctl never
        # ends. However many resets come, the probes must still run.
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
        launchctl = srv.fake("launchctl")
        # The list of the launchctl calls lives apart from the server's directory: the calls
        # outlive the server, in process groups of their own, and are killed once it has
        # stopped (while it runs, a killed call's slot would go to the next restart).
        kept = tempfile.TemporaryDirectory(prefix="kestrelane-launchctl-")
        self.addCleanup(kept.cleanup)
        pids = os.path.join(kept.name, "pids")
        launchctl.prologue(f"echo $$ >>{pids}")
        launchctl.otherwise(delay=3600)
        try:
            with srv:
                body = f'{{"currentToken": "{TOKEN}"}}'
                for _ in range(BOUND):
                    self.assertEqual(request("POST", "/auth/reset", body=body).status, 200)
                launchctl.wait_calls(RESTART_BOUND, timeout=SETTLE_TIMEOUT)
                gated = {"X-Bridge-Token": TOKEN}
                for route in ("/services", "/metrics/simple", "/health"):
                    with self.subTest(route=route):
                        resp = request("GET", route, gated, timeout=SETTLE_TIMEOUT)
                        self.assertEqual(resp.status, 200)
                # The restarts keep to their own bound, the others wait their turn.
                self.assertEqual(len(launchctl.calls()), RESTART_BOUND)
        finally:
            with contextlib.suppress(FileNotFoundError), open(pids) as f:
                for pid in f.read().split():
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(int(pid), signal.SIGKILL)

if __name__ == "__main__":
    unittest.main()
