"""Token resets racing each other and the requests that read the token list meanwhile."""

import json
import os
import threading
import unittest

from testkit.server import Server
from testkit.waiting import IO_TIMEOUT
from testkit.wire import Connection

from test_reset import (CONFIG_TOKEN_FILE, GATED, HOME_TOKEN_FILE, REQUIRED, ROUTE,
                        ResetAssertions, body, read, restart_calls)

TOKEN = "Concurrent-Original-Token"
RESETS = 8
ROUNDS = 3


class ConcurrentResetTest(unittest.TestCase, ResetAssertions):
    def test_resets_at_once(self):
        srv = Server(env={"KESTRELANE_CONSOLE_AUTH_TOKEN": TOKEN})
        srv.fake("launchctl").otherwise(exit=0)
        issued = []
        with srv:
            for round_no in range(ROUNDS):
                with self.subTest(round=round_no):
                    issued += self.run_round(srv)
            # Every token ever issued passes, and so does the original.
            for token in issued + [TOKEN]:
                self.assertPasses(token)
            # Each success started its own restart task: eight calls each, none lost.
            calls = srv.fake("launchctl").wait_calls(8 * len(issued), timeout=60)
            self.assertEqual(sorted(calls), sorted(restart_calls() * len(issued)))
            # A sanitizer build reports what it finds on standard error and carries on.
            self.assertNotRegex(srv.log(), r"(Thread|Address|UndefinedBehavior)Sanitizer|"
                                           r"runtime error:")

    def run_round(self, srv):
        """RESETS resets at once with the original token while two readers poll the token list;
        gives the new tokens."""
        barrier = threading.Barrier(RESETS + 1)
        results = [None] * RESETS
        stop = threading.Event()
        reads = {"status": [], "gate": []}

        def resetter(i):
            with Connection() as conn:
                barrier.wait(IO_TIMEOUT)
                resp = conn.request("POST", ROUTE, body=body(TOKEN))
                gate = None
                if resp.status == 200:
                    # The new list is installed before the reply: the token passes at once.
                    token = json.loads(resp.body)["token"]
                    gate = conn.request("GET", GATED, {"Authorization": "Bearer " + token}).status
                results[i] = (resp, gate)

        def reader():
            with Connection() as conn:
                while not stop.is_set():
                    status = conn.request("GET", "/auth/status")
                    reads["status"].append((status.status, status.body))
                    reads["gate"].append(conn.request("GET", GATED, {"Authorization": TOKEN})
                                         .status)

        threads = [threading.Thread(target=resetter, args=(i,)) for i in range(RESETS)]
        readers = [threading.Thread(target=reader) for _ in range(2)]
        for t in threads + readers:
            t.start()
        barrier.wait(IO_TIMEOUT)
        for t in threads:
            t.join(IO_TIMEOUT * 3)
        stop.set()
        for t in readers:
            t.join(IO_TIMEOUT * 3)
        self.assertFalse(any(t.is_alive() for t in threads + readers), "a request hung")

        tokens = []
        for resp, gate in results:
            tokens.append(self.assertNewToken(resp))
            self.assertEqual(gate, 200)
        self.assertEqual(len(set(tokens)), RESETS, tokens)
        self.assertTrue(reads["status"], "the readers got no reply")
        self.assertEqual(set(reads["status"]), {(200, REQUIRED)})
        self.assertEqual(set(reads["gate"]), {200})

        # Both files hold the same token, the one in front of the list: one of this round's.
        front = read(os.path.join(srv.home, HOME_TOKEN_FILE)).decode()
        self.assertEqual(read(os.path.join(srv.home, CONFIG_TOKEN_FILE)).decode(), front)
        self.assertIn(front, tokens)
        self.assertPasses(front)
        self.assertEqual(sorted(os.listdir(os.path.join(srv.home, ".config", "kestrelane"))),
                         ["auth-token"])
        return tokens


if __name__ == "__main__":
    unittest.main()
