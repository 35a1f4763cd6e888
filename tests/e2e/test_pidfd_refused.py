"""Probes with pidfd_open refused at run time, as by a kernel before 5.3 (ENOSYS) or a seccomp
profile (EPERM): the runner watches its children by polling, and every reply is the one the fast
path gives. The refusal comes from a preloaded library (tests/shim/no_pidfd.cpp)."""

import os
import time
import unittest

from testkit.expected import service_entries, service_entry
from testkit.procfs import zombie_children
from testkit.server import Server
from testkit.services import Listening, ModelGateway
from testkit.wire import request
from test_probes import AGENT_PATTERN, SKILL_ROOTS, WORKER_PATTERN, metrics

PROBE_TIMEOUT = 60.0
SHIM = os.environ.get("KESTRELANE_PIDFD_SHIM")
# A portable build never asks for a pidfd: the replies must still be right, the shim unasked.
PORTABLE = os.environ.get("KESTRELANE_PORTABLE") == "1"


def refusing_server(errno_name):
    """A server whose pidfd_open calls fail with `errno_name`; each refusal is logged to the
    file `srv.pidfd_log`."""
    env = {"LD_PRELOAD": SHIM, "KESTRELANE_PIDFD_ERRNO": errno_name}
    if os.environ.get("KESTRELANE_SANITIZE") == "address-undefined":
        # ASan wants its runtime first among the loaded libraries; the preloaded one, which
        # allocates nothing, comes before it.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    srv = Server(env=env)
    srv.pidfd_log = os.path.join(srv.dir, "pidfd-refused")
    srv.env["KESTRELANE_PIDFD_LOG"] = srv.pidfd_log
    return srv


@unittest.skipUnless(SHIM, "KESTRELANE_PIDFD_SHIM names no preloadable library")
class PidfdRefusedTest(unittest.TestCase):
    def test_health_answers_as_with_pidfd(self):
        for errno_name in ("ENOSYS", "EPERM"):
            with self.subTest(errno=errno_name):
                self.check_health(errno_name)

    def check_health(self, errno_name):
        srv = refusing_server(errno_name)
        systemctl, pgrep = srv.fake("systemctl"), srv.fake("pgrep")
        # A slow answer, a plain one, an answer with a failure status (no answer), and a unit
        # found only installed.
        systemctl.on("is-active kestrelane-console.service", output="active\n", delay=0.3)
        systemctl.on("is-active kestrelane-bridge.service", output="active\n")
        systemctl.on("--user is-active kestrelane-openclaw.service", output="active\n", exit=3)
        systemctl.on("is-enabled kestrelane-vault.service", output="enabled\n")
        pgrep.on(f"-af {AGENT_PATTERN}", output="1 codex\n2 gemini\n")
        pgrep.on(f"-af {WORKER_PATTERN}", output="3 quillfern-core\n")
        srv.write_home(os.path.join(SKILL_ROOTS[0], "s", "SKILL.md"), "")
        open_ports = (8787, 4000)
        with srv, Listening((8787,)), ModelGateway('{"data": [1, 2, 3]}'):
            resp = request("GET", "/health", timeout=PROBE_TIMEOUT)
            commands = len(systemctl.calls()) + len(pgrep.calls()) + 2  # and two sh pipelines
            deadline = time.monotonic() + 5.0
            while zombie_children(srv.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(zombie_children(srv.pid), [])
            refused = 0
            if os.path.exists(srv.pidfd_log):
                with open(srv.pidfd_log) as f:
                    refused = len(f.read().splitlines())
        self.assertEqual(resp.status, 200)
        report = resp.json()
        self.assertEqual(report["services"], service_entries({
            0: service_entry(0, "active", "kestrelane-console.service", open_ports=open_ports),
            2: service_entry(2, "active", "kestrelane-bridge.service", open_ports=open_ports),
            4: service_entry(4, None, "kestrelane-vault.service", open_ports=open_ports),
        }, open_ports))
        self.assertEqual(report["metrics"], metrics(activeSessions=2, connectedAgents=1,
                                                    activeModels=3, skillsAvailable=1, workers=1))
        # Every command asked for a pidfd and was refused: the answers above came from polling.
        self.assertEqual(refused, 0 if PORTABLE else commands)


if __name__ == "__main__":
    unittest.main()
