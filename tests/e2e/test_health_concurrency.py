"""Probes of requests served side by side, and the processes that the probes start."""

import collections
import json
import os
import shlex
import signal
import sys
import threading
import time
import unittest

from testkit.expected import (indented_json, probe_calls, service_entries, service_entry,
                              silent_probe_calls)
from testkit.procfs import children, zombie_children
from testkit.server import Server
from testkit.wire import Connection, request

NOT_REQUIRED = b'{\n  "required": false\n}\n'
AGENT_PATTERN = "codex|openclaw|opencode|gemini|hermes"
WORKER_PATTERN = AGENT_PATTERN + "|quillfern-core"

# A bound for requests that wait on slow fakes: it only proves "did not hang".
PROBE_TIMEOUT = 120.0

# Run by a fake on some calls: records what the process that ran the fake handed down to it.
# Its arguments: the fake's process id, the directory for the records, and the fake's ignored and
# blocked signal masks as the fake read them itself before it started anything (MASK_READER).
# The fake's shell reads its own signal masks with built-ins only, first thing. Read from outside
# later, they could be dash's own: it blocks every signal from just before it starts a command
# until that command has started, which is not what the server handed down.
MASK_READER = """exec 3</proc/self/status
while IFS='\t ' read -r key value <&3; do
  case $key in SigIgn:) sigign=$value ;; SigBlk:) sigblk=$value ;; esac
done
exec 3<&-"""

INSPECTOR = r'''
import json, os, select, sys, uuid
pid, out = sys.argv[1], sys.argv[2]
fds = {}
for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
        fds[fd] = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError as e:
        fds[fd] = f"unreadable: {e}"
with open(f"/proc/{pid}/status") as f:
    status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
with open(f"/proc/{pid}/cmdline", "rb") as f:
    args = [a.decode() for a in f.read().split(b"\0")[:-1]]
with open(f"/proc/{pid}/environ", "rb") as f:
    environ = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
# The fake's standard input is this process's too.
try:
    ready, _, _ = select.select([0], [], [], 2.0)
    stdin = ("eof" if os.read(0, 1) == b"" else "data") if ready else "waiting"
except OSError as e:
    stdin = f"error: {e}"
record = {"args": args, "fds": fds, "stdin": stdin, "cwd": os.readlink(f"/proc/{pid}/cwd"),
          "sigign": int(sys.argv[3], 16), "sigblk": int(sys.argv[4], 16),
          "home": environ.get("HOME"), "path": environ.get("PATH")}
name = os.path.join(out, uuid.uuid4().hex)
with open(name + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(name + ".tmp", name + ".json")
'''


def run_side_by_side(requests):
    """Sends each (method, target) on a connection of its own, all at once; gives the responses
    in the order of `requests`, and the order in which they completed (indexes)."""
    responses = [None] * len(requests)
    errors = [None] * len(requests)
    finished = []
    lock = threading.Lock()

    def run(i, method, target):
        try:
            responses[i] = request(method, target, timeout=PROBE_TIMEOUT)
        except BaseException as e:  # reported by the caller
            errors[i] = e
        finally:
            with lock:
                finished.append(i)

    threads = [threading.Thread(target=run, args=(i, m, t), daemon=True)
               for i, (m, t) in enumerate(requests)]
    for thread in threads:
        thread.start()
    return threads, responses, errors, finished, lock


def join_all(threads, errors):
    for thread in threads:
        thread.join(PROBE_TIMEOUT)
        if thread.is_alive():
            raise AssertionError("a request is still running")
    for error in errors:
        if error is not None:
            raise error


class SideBySideTest(unittest.TestCase):
    def test_auth_status_answers_while_health_probes_run(self):
        srv = Server()
        systemctl = srv.fake("systemctl")
        systemctl.on("is-active kestrelane-bridge.service", output="active\n", delay=0.1)
        systemctl.otherwise(delay=0.08)  # a probe of 34 queries takes seconds
        one_probe = probe_calls({2: ["is-active kestrelane-bridge.service"]})
        expected = service_entries({2: service_entry(2, "active", "kestrelane-bridge.service")})
        with srv:
            threads, responses, errors, finished, lock = run_side_by_side([("GET", "/health")] * 8)
            # Every probe has begun: each one starts with the console's system query.
            deadline = time.monotonic() + PROBE_TIMEOUT
            while systemctl.calls().count("is-active kestrelane-console.service") < 8:
                self.assertLess(time.monotonic(), deadline, "the eight probes did not begin")
                time.sleep(0.01)
            status = request("GET", "/auth/status", timeout=PROBE_TIMEOUT)
            with lock:
                done_first = list(finished)
            self.assertEqual((status.status, status.body), (200, NOT_REQUIRED))
            self.assertEqual(done_first, [], "a /health reply came before /auth/status")
            join_all(threads, errors)
            calls = systemctl.calls()
            pgrep_calls = srv.fake("pgrep").calls()
        for i, resp in enumerate(responses):
            with self.subTest(request=i):
                self.assertEqual(resp.status, 200)
                report = resp.json()
                self.assertEqual(report["services"], expected)
                self.assertEqual(report["metrics"]["connectedAgents"], 1)
        # Each request ran a whole probe of its own.
        self.assertEqual(collections.Counter(calls),
                         collections.Counter({c: 8 for c in one_probe}))
        self.assertEqual(collections.Counter(pgrep_calls),
                         {f"-af {AGENT_PATTERN}": 8, f"-af {WORKER_PATTERN}": 8})

    def test_two_service_lists_at_once(self):
        srv = Server()
        srv.fake("systemctl").otherwise(delay=0.03)
        with srv:
            threads, responses, errors, _, _ = run_side_by_side([("GET", "/services")] * 2)
            join_all(threads, errors)
            calls = srv.fake("systemctl").calls()
        for resp in responses:
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.body, indented_json(service_entries()))
        self.assertEqual(collections.Counter(calls),
                         collections.Counter({c: 2 for c in silent_probe_calls()}))
        # The second probe began while the first one still ran.
        first = "is-active kestrelane-console.service"
        second_start = [i for i, c in enumerate(calls) if c == first][1]
        self.assertLess(second_start, len(silent_probe_calls()), calls)

    def test_dropped_client_does_not_stop_the_probe(self):
        srv = Server()
        systemctl = srv.fake("systemctl").otherwise(delay=0.03)
        with srv:
            with Connection() as conn:
                conn.send(b"GET /services HTTP/1.1\r\nHost: localhost\r\n\r\n")
                systemctl.wait_calls(2, timeout=PROBE_TIMEOUT)
            # The probe goes on to its end, and its children are waited for.
            self.assertEqual(systemctl.wait_calls(44, timeout=PROBE_TIMEOUT),
                             silent_probe_calls())
            # The last query may still be running when its call is logged: no child is started
            # after it, so every child is gone once it has ended and been reaped. Reaping is
            # prompt, but a runner thread starved by a machine running many tests at once has
            # been seen to take over 5 s: the bound is for a child never reaped.
            deadline = time.monotonic() + 30.0
            while children(srv.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(zombie_children(srv.pid), [])
            self.assertEqual([p.pid for p in children(srv.pid)], [])
            self.assertEqual(request("GET", "/auth/status").body, NOT_REQUIRED)


class ChildProcessTest(unittest.TestCase):
    def test_children_start_clean_and_are_waited_for(self):
        # The server's own standard input is a pipe that stays open and empty: a child that got
        # it would wait on it rather than read end of input.
        stdin_read, stdin_write = os.pipe()
        self.addCleanup(os.close, stdin_write)
        self.addCleanup(os.close, stdin_read)
        srv = Server(stdin=stdin_read)
        records = os.path.join(srv.dir, "records")
        os.mkdir(records)
        inspector = os.path.join(srv.dir, "inspect.py")
        with open(inspector, "w") as f:
            f.write(INSPECTOR)
        inspect = (f"{shlex.quote(sys.executable)} -I {shlex.quote(inspector)} \"$$\" "
                   f"{shlex.quote(records)} \"$sigign\" \"$sigblk\"")
        systemctl, pgrep = srv.fake("systemctl"), srv.fake("pgrep")
        noise = "printf 'fake stderr noise\\n' >&2"
        systemctl.prologue(f'{MASK_READER}\n{noise}\ncase $* in "is-active kestrelane-console.service"|'
                           f'"--user is-active kestrelane-vault.service") {inspect} ;; esac')
        pgrep.prologue(f"{MASK_READER}\n{noise}\n{inspect}")
        systemctl.on("is-active kestrelane-console.service", output="active\n", delay=0.3)
        scripts = {os.path.realpath(systemctl.path), os.path.realpath(pgrep.path)}
        with srv:
            # Connections the server holds while the probes start their children.
            with Connection() as idle, Connection() as partial:
                partial.send(b"GET /health HTTP/1.1\r\nHost: x")
                idle.request("GET", "/auth/status")
                threads, responses, errors, _, _ = run_side_by_side(
                    [("GET", "/health")] * 4 + [("GET", "/services")] * 2)
                join_all(threads, errors)
            for resp in responses:
                self.assertEqual(resp.status, 200)
            # The server waits for every child it started (the bound only for a loaded machine).
            deadline = time.monotonic() + 30.0
            while zombie_children(srv.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(zombie_children(srv.pid), [])
            found = []
            for name in sorted(os.listdir(records)):
                if name.endswith(".json"):
                    with open(os.path.join(records, name)) as f:
                        found.append(json.load(f))
            server_cwd, server_env = srv.cwd, srv.env
            # Every thread of the server blocks SIGCHLD, which it never reads: a child's exit
            # then wakes none of them.
            child_bit = 1 << (signal.SIGCHLD - 1)
            for task in os.listdir(f"/proc/{srv.pid}/task"):
                with open(f"/proc/{srv.pid}/task/{task}/status") as f:
                    blocked = next(int(line.split()[1], 16) for line in f
                                   if line.startswith("SigBlk:"))
                self.assertTrue(blocked & child_bit, f"thread {task} takes SIGCHLD")
            # The children's error output is thrown away, not passed on to the server's.
            self.assertNotIn("fake stderr noise", srv.log())
        # Two inspected systemctl queries per probe (six probes), two pgrep searches per /health.
        self.assertEqual(len(found), 2 * 6 + 2 * 4)
        pipe_bit = 1 << (signal.SIGPIPE - 1)
        for record in found:
            with self.subTest(args=record["args"][1:]):
                # Beyond 0, 1 and 2 the fake's shell holds only its own script open.
                inherited = {fd: target for fd, target in record["fds"].items()
                             if fd not in ("0", "1", "2") and target not in scripts}
                self.assertEqual(inherited, {})
                self.assertEqual(record["stdin"], "eof", record["fds"].get("0"))
                self.assertFalse(record["sigign"] & pipe_bit, "SIGPIPE ignored")
                self.assertFalse(record["sigblk"] & pipe_bit, "SIGPIPE blocked")
                # Nothing of the server's own mask either: SIGCHLD above all.
                self.assertEqual(record["sigblk"], 0, "signals blocked")
                self.assertEqual(record["cwd"], os.path.realpath(server_cwd))
                self.assertEqual((record["home"], record["path"]),
                                 (server_env["HOME"], server_env["PATH"]))


if __name__ == "__main__":
    unittest.main()
