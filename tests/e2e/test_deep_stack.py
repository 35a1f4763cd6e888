"""Deeply nested documents on a system whose threads get a small stack by default.

macOS gives a secondary thread 512 KiB of stack. glibc takes the soft RLIMIT_STACK as the default
size of a new thread, so a server started under a 512 KiB limit here has the same small default:
the deepest documents the decoder accepts must still decode, on the event loops (the reset body)
and on the catalogue pool (the catalogue file)."""

import json
import resource
import unittest

from testkit.server import Server
from testkit.wire import request

TOKEN = "deep-stack-token"
LIMIT = 512 * 1024
DEEP = "[" * 9998 + "]" * 9998  # inside one object: 9,999 levels, with the service list 10,000


def start_with_small_stack(srv):
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (LIMIT, hard))
    try:
        srv.start()
    finally:
        resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


class DeepDocumentTest(unittest.TestCase):
    def test_deepest_documents_decode_with_a_small_default_stack(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN,
                          "KESTRELANE_PORTAL_SERVICES_FILE": "catalogue.json"})
        minimal = {"key": "k", "name": "n", "url": "http://u"}
        with open(f"{srv.dir}/catalogue.json", "w") as f:
            f.write('{"meta": %s, "services": [%s]}' % (DEEP, json.dumps(minimal)))
        start_with_small_stack(srv)
        try:
            resp = request("GET", "/portal/services", {"Authorization": TOKEN})
            self.assertEqual(resp.status, 200, resp)
            self.assertEqual([s["key"] for s in resp.json()["services"]], ["k"])
            # A wrong token: the whole body is decoded, nothing is reset.
            resp = request("POST", "/auth/reset", (),
                           '{"x": %s, "currentToken": "wrong"}' % DEEP)
            self.assertEqual(resp.status, 401, resp)
            self.assertTrue(srv.alive())
        finally:
            srv.stop()
            srv.cleanup()


if __name__ == "__main__":
    unittest.main()
