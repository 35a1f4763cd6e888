"""The service probe (/services, /metrics/simple), the metric probe and the health report, with
fake systemctl and pgrep, listeners opened by the test and a stand-in model gateway."""

import json
import os
import shutil
import subprocess
import sys
import unittest

from testkit.expected import (SERVICE_PORTS, SERVICE_TABLE, indented_json, probe_calls,
                              service_entries, service_entry, silent_probe_calls,
                              silent_unit_calls)
from testkit.fakes import Fake
from testkit.server import Server
from testkit.services import Listening, ModelGateway
from testkit.system import target_platform, write_file
from testkit.wire import request

JSON_TYPE = "application/json; charset=utf-8"
TEXT_TYPE = "text/plain; charset=utf-8"
UNAUTHORIZED = b'{"error":"unauthorized"}\n'
METRICS_LINE = b"kestrelane_systemd_services 6\n"

ARCH, OS = target_platform()

AGENT_PATTERN = "codex|openclaw|opencode|gemini|hermes"
WORKER_PATTERN = AGENT_PATTERN + "|quillfern-core"
METRIC_KEYS = ("activeSessions", "connectedAgents", "activeModels", "skillsAvailable", "workers")

MODEL_CONFIG = ".local/share/kestrelane/litellm-config.yaml"
SKILL_ROOTS = (".openclaw/workspace/skills", ".codex/skills", ".agents/skills")

# A probe-sized bound for a single request: a generous limit that only proves "did not hang".
PROBE_TIMEOUT = 60.0


def metrics(**counts):
    return {key: counts.get(key, 0) for key in METRIC_KEYS}


def health_report(services, counters, cpu):
    return {"status": "ok", "arch": ARCH, "os": OS, "cpu": cpu, "memory": "unknown",
            "disk": "unknown", "services": services, "metrics": counters}


def answer(fake, rules):
    """Replaces the rules of `fake` by `rules`: (arguments, output, exit status) triples."""
    fake.clear()
    for args, output, code in rules:
        fake.on(args, output=output, exit=code)


class ServicesTest(unittest.TestCase):
    def test_silent_probe(self):
        with Server() as srv:
            resp = request("GET", "/services", timeout=PROBE_TIMEOUT)
            calls = srv.fake("systemctl").calls()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
        expected = [
            {"name": "Kestrelane Console", "state": "inactive", "unit": "", "detail": "systemd",
             "port": 17000, "url": "http://127.0.0.1:17000"},
            {"name": "OpenClaw Gateway", "state": "inactive", "unit": "", "detail": "systemd",
             "port": 18789, "url": "http://127.0.0.1:18789/channels"},
            {"name": "Quillfern Bridge", "state": "inactive", "unit": "", "detail": "systemd",
             "port": 8787, "url": "http://127.0.0.1:8787/api/ping"},
            {"name": "AI Gateway Manager", "state": "inactive", "unit": "", "detail": "systemd",
             "port": 4000, "url": "http://127.0.0.1:4000/ui"},
            {"name": "Vault", "state": "inactive", "unit": "", "detail": "systemd",
             "port": 8200, "url": "http://127.0.0.1:8200/ui/"},
            {"name": "Terminal", "state": "inactive", "unit": "", "detail": "systemd",
             "port": 7681, "url": "http://127.0.0.1:7681"},
        ]
        self.assertEqual(service_entries(), expected)  # the table the other cases build on
        self.assertEqual(resp.body, indented_json(expected))
        self.assertTrue(resp.body.startswith(
            b'[\n  {\n    "name": "Kestrelane Console",\n    "state": "inactive",\n'
            b'    "unit": "",\n    "detail": "systemd",\n    "port": 17000,\n'
            b'    "url": "http://127.0.0.1:17000"\n  },\n  {\n'), resp.body[:200])
        self.assertTrue(resp.body.endswith(b'    "url": "http://127.0.0.1:7681"\n  }\n]\n'))
        # All four queries of every unit name, entry after entry: both units' "is-active"
        # (system, then user) before both units' "is-enabled".
        self.assertEqual(calls[:4], [
            "is-active kestrelane-console.service",
            "--user is-active kestrelane-console.service",
            "is-enabled kestrelane-console.service",
            "--user is-enabled kestrelane-console.service",
        ])
        self.assertEqual(calls[4:12], [
            "is-active kestrelane-openclaw.service",
            "--user is-active kestrelane-openclaw.service",
            "is-active openclaw-gateway.service",
            "--user is-active openclaw-gateway.service",
            "is-enabled kestrelane-openclaw.service",
            "--user is-enabled kestrelane-openclaw.service",
            "is-enabled openclaw-gateway.service",
            "--user is-enabled openclaw-gateway.service",
        ])
        self.assertEqual(calls, silent_probe_calls())
        self.assertEqual(len(calls), 44)

    def test_method_query_and_body_do_not_matter(self):
        with Server() as srv:
            systemctl = srv.fake("systemctl")
            for method, target, body in (("POST", "/services", b'{"all":true}'),
                                         ("DELETE", "/services?state=active", b""),
                                         ("HEAD", "/services", b"")):
                with self.subTest(method=method, target=target):
                    systemctl.clear_calls()
                    resp = request(method, target, body=body, timeout=PROBE_TIMEOUT)
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
                    self.assertEqual(resp.body, b"" if method == "HEAD"
                                     else indented_json(service_entries()))
                    if method != "HEAD":
                        self.assertEqual(systemctl.calls(), silent_probe_calls())

    def test_runner_results_feed_the_unit_decisions(self):
        # The decisions themselves are unit-tested behind the fake runner; these cases prove that
        # what real programs print and how they exit reaches them as the runner gives it: a
        # failed query's output is dropped, and answers are trimmed before the "unknown" rule.
        cases = [
            # (case, table index, systemctl rules (arguments, output, exit status),
            #  open ports, (state, unit, detail), the entry's systemctl calls)
            ("first unit active, port open", 0,
             [("is-active kestrelane-console.service", "active\n", 0)], (17000,),
             ("active", "kestrelane-console.service", "systemd + port open"),
             ["is-active kestrelane-console.service"]),
            ("is-active fails, is-enabled answers, port open", 2,
             [("is-active kestrelane-bridge.service", "inactive\n", 3),
              ("is-enabled kestrelane-bridge.service", "enabled\n", 0)], (8787,),
             ("active", "kestrelane-bridge.service", "systemd + port open"),
             silent_unit_calls(SERVICE_TABLE[2][1])[:5]),
            ("trimmed unknown and empty success are no answers", 4,
             [("is-active kestrelane-vault.service", " unknown \n", 0),
              ("--user is-active kestrelane-vault.service", " \n", 0),
              ("is-active vault.service", "unknown!\n", 0)], (8200,),
             ("unknown!", "vault.service", "systemd + port open"),
             ["is-active kestrelane-vault.service", "--user is-active kestrelane-vault.service",
              "is-active vault.service"]),
            ("Unicode white space trimmed", 5,
             [("is-active kestrelane-ttyd.service", "unknown\u0085\n", 0),
              ("--user is-active kestrelane-ttyd.service", "\u00a0active\u3000\n", 0)], (),
             ("active", "kestrelane-ttyd.service", "systemd"),
             ["is-active kestrelane-ttyd.service", "--user is-active kestrelane-ttyd.service"]),
        ]
        with Server() as srv:
            systemctl = srv.fake("systemctl")
            for case, index, rules, ports, (state, unit, detail), entry_calls in cases:
                with self.subTest(case=case), Listening(ports):
                    answer(systemctl, rules)
                    resp = request("GET", "/services", timeout=PROBE_TIMEOUT)
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(resp.json(), service_entries(
                        {index: service_entry(index, state, unit, detail)}))
                    self.assertEqual(systemctl.calls(), probe_calls({index: entry_calls}))

    def test_started_with_child_exits_ignored(self):
        # An ignored SIGCHLD survives exec; left so, the kernel reaps every child itself and no
        # exit status can be read. The server puts the default back, so answers still arrive.
        ignore_then_exec = [sys.executable, "-c",
                            "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN);"
                            " os.execv(sys.argv[1], sys.argv[1:])"]
        with Server(wrapper=ignore_then_exec) as srv, Listening((17000,)):
            srv.fake("systemctl").on("is-active kestrelane-console.service", output="active\n")
            resp = request("GET", "/services", timeout=PROBE_TIMEOUT)
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.json(), service_entries({0: service_entry(
                0, "active", "kestrelane-console.service", "systemd + port open")}))

    def test_answer_written_as_json_text(self):
        with Server() as srv:
            srv.fake("systemctl").on("is-active kestrelane-console.service",
                                     output=b' <b>&\tone\ntwo "q" \xff\xc3\xa9 \n')
            resp = request("GET", "/services", timeout=PROBE_TIMEOUT)
        # Trimmed, inner white space kept, then escaped: <, > and &, tab and line feed, quotes;
        # the stray byte becomes U+FFFD and the UTF-8 "e acute" stays as it is.
        self.assertIn(b'    "state": "\\u003cb\\u003e\\u0026\\tone\\ntwo \\"q\\" '
                      b'\\ufffd\xc3\xa9",\n    "unit": "kestrelane-console.service",\n', resp.body)

    def test_states_follow_ports_without_answers(self):
        open_ports = (17000, 8787, 8200)
        cases = [
            # (case, programs faked)
            ("systemctl answers nothing", ("systemctl", "pgrep", "launchctl")),
            ("systemctl missing", ("pgrep", "launchctl")),
        ]
        for case, fakes in cases:
            with self.subTest(case=case), Server(fakes=fakes) as srv, Listening(open_ports):
                resp = request("GET", "/services", timeout=PROBE_TIMEOUT)
                self.assertEqual(resp.body, indented_json(service_entries(open_ports=open_ports)))
                self.assertEqual(resp.json()[0]["detail"], "port open")
                if "systemctl" in fakes:
                    self.assertEqual(srv.fake("systemctl").calls(), silent_probe_calls())

    def test_systemctl_lookup_through_path(self):
        # A relative directory of PATH that holds systemctl decides the lookup, which then fails:
        # neither that program nor the one further on is run. A relative directory without the
        # program is passed by.
        cases = [
            # (case, directory below the working directory that holds a systemctl or None,
            #  PATH with {bin} for the fake bin directory, the fake in {bin} is used)
            ("relative directory", "rel", "rel:{bin}", False),
            ("dot directory", ".", ".:{bin}", False),
            ("empty entry", ".", ":{bin}", False),
            ("relative directory further on", "rel", "/nonexistent:rel:{bin}", False),
            ("relative directory without systemctl", None, "rel:{bin}", True),
        ]
        for case, holder, path, used in cases:
            with self.subTest(case=case):
                srv = Server()
                self.addCleanup(srv.cleanup)
                cwd = os.path.join(srv.dir, "cwd")
                os.makedirs(os.path.join(cwd, "rel"))
                stray = None
                if holder is not None:
                    stray = Fake("systemctl", os.path.join(cwd, holder),
                                 os.path.join(srv.dir, "stray"))
                    stray.otherwise(output="active\n", exit=0)
                    # The stray program works when run directly.
                    subprocess.run([stray.path, "is-active", "x"], env=srv.env, check=True,
                                   stdout=subprocess.DEVNULL)
                    self.assertEqual(stray.calls(), ["is-active x"])
                    stray.clear_calls()
                srv.cwd = cwd
                srv.env["PATH"] = path.format(bin=srv.bin_dir)
                with srv, Listening((8787,)):
                    resp = request("GET", "/services", timeout=PROBE_TIMEOUT)
                    self.assertEqual(resp.json(), service_entries(open_ports=(8787,)))
                    self.assertEqual(srv.fake("systemctl").calls(),
                                     silent_probe_calls() if used else [])
                    if stray:
                        self.assertEqual(stray.calls(), [])


class MetricsSimpleTest(unittest.TestCase):
    def test_line_whatever_the_states(self):
        cases = [
            # (case, systemctl rules, open ports, systemctl calls)
            ("all silent", [], (), silent_probe_calls()),
            ("some up", [("is-active kestrelane-console.service", "active\n", 0),
                         ("--user is-active vault.service", "active\n", 0)], (8787, 7681),
             probe_calls({0: ["is-active kestrelane-console.service"],
                          4: silent_unit_calls(SERVICE_TABLE[4][1])[:4]})),
            ("all up", [("is-active *", "active\n", 0)], SERVICE_PORTS,
             [f"is-active {units[0]}" for _, units, _, _ in SERVICE_TABLE]),
        ]
        with Server() as srv:
            systemctl = srv.fake("systemctl")
            for case, rules, ports, calls in cases:
                for method in ("GET", "POST"):
                    with self.subTest(case=case, method=method), Listening(ports):
                        systemctl.clear()
                        for args, output, code in rules:
                            systemctl.on(args, output=output, exit=code, glob="*" in args)
                        resp = request(method, "/metrics/simple", timeout=PROBE_TIMEOUT)
                        self.assertEqual(resp.status, 200)
                        self.assertEqual(resp.body, METRICS_LINE)
                        self.assertEqual(len(resp.body), 30)
                        self.assertEqual(resp.header("Content-Type"), TEXT_TYPE)
                        self.assertEqual(systemctl.calls(), calls)


class HealthTest(unittest.TestCase):
    def health(self, method="GET"):
        resp = request(method, "/health", timeout=PROBE_TIMEOUT)
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
        return resp

    def test_silent_report(self):
        cpu = len(os.sched_getaffinity(0))
        with Server() as srv:
            resp = self.health()
            self.assertEqual(srv.fake("systemctl").calls(), silent_probe_calls())
            self.assertEqual(srv.fake("pgrep").calls(),
                             [f"-af {AGENT_PATTERN}", f"-af {WORKER_PATTERN}"])
        report = resp.json()
        self.assertEqual(list(report), ["status", "arch", "os", "cpu", "memory", "disk",
                                        "services", "metrics"])
        self.assertEqual(list(report["metrics"]), list(METRIC_KEYS))
        self.assertEqual(resp.body, indented_json(health_report(service_entries(), metrics(), cpu)))

    def test_cpu_is_the_affinity_at_start(self):
        mask = os.sched_getaffinity(0)
        one = {min(mask)}
        # Started with one processor allowed, as under taskset -c (the server inherits the
        # mask of the thread that starts it).
        os.sched_setaffinity(0, one)
        try:
            with Server():
                self.assertEqual(self.health().json()["cpu"], 1)
        finally:
            os.sched_setaffinity(0, mask)
        if len(mask) < 2:
            return
        with Server() as srv:
            self.assertEqual(self.health().json()["cpu"], len(mask))
            # Narrowed after start: the count stays that of the start.
            for tid in os.listdir(f"/proc/{srv.pid}/task"):
                os.sched_setaffinity(int(tid), one)
            for method in ("GET", "POST"):
                self.assertEqual(self.health(method).json()["cpu"], len(mask))

    def test_methods(self):
        with Server() as srv:
            systemctl = srv.fake("systemctl")
            get = self.health("GET").json()
            for method in ("POST", "PUT", "HEAD"):
                with self.subTest(method=method):
                    systemctl.clear_calls()
                    resp = request(method, "/health", body=b'{"x":1}' if method != "HEAD" else b"",
                                   timeout=PROBE_TIMEOUT)
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
                    if method == "HEAD":
                        self.assertEqual(resp.body, b"")
                    else:
                        self.assertEqual(resp.json(), get)
                        self.assertEqual(systemctl.calls(), silent_probe_calls())

    def test_connected_agents(self):
        # One probe run gives both the listed services and the count; the counting rules are
        # unit-tested.
        cases = [
            # (case, systemctl rules, open ports, {index: (state, unit)}, connected agents)
            ("bridge and gateway active", [
                ("is-active kestrelane-bridge.service", "active\n", 0),
                ("--user is-active openclaw-gateway.service", "active\n", 0)], (),
             {2: ("active", "kestrelane-bridge.service"),
              1: ("active", "openclaw-gateway.service")}, 2),
        ]
        with Server() as srv:
            systemctl = srv.fake("systemctl")
            for case, rules, ports, answered, connected in cases:
                with self.subTest(case=case), Listening(ports):
                    answer(systemctl, rules)
                    resp = request("GET", "/services", timeout=PROBE_TIMEOUT)
                    one_probe = len(systemctl.calls())
                    systemctl.clear_calls()
                    report = self.health().json()
                    # One probe run gives both the listed services and the count.
                    self.assertEqual(len(systemctl.calls()), one_probe)
                    overrides = {i: service_entry(i, state, unit, open_ports=ports)
                                 for i, (state, unit) in answered.items()}
                    self.assertEqual(report["services"], service_entries(overrides, ports))
                    self.assertEqual(report["services"], resp.json())
                    self.assertEqual(report["metrics"]["connectedAgents"], connected)

    def test_active_models(self):
        # What the gateway's replies and the configuration file make of the two shell lines;
        # that a count served wins over the configuration is unit-tested.
        models = json.dumps({"object": "list", "data": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})
        config = ("model_list:\n"
                  "  - model_name: gpt\n"
                  "    litellm_params: {}\n"
                  "- model_name: local\n"
                  "# - model_name: commented\n"
                  "model_name: bare\n"
                  "  -  model_name: spaced\n")
        cases = [
            # (case, gateway (body, status) or None, configuration file content or None, count)
            ("gateway down, configuration", None, config, 2),
            ("empty data list, configuration", ('{"data": []}', 200), config, 2),
            ("no data key, configuration", ('{"object": "list"}', 200), config, 2),
            ("not JSON, configuration", ("<html>down</html>", 200), config, 2),
            ("error status, configuration", (models, 500), config, 2),
            ("gateway down, no configuration", None, None, 0),
            ("no data key, no configuration", ('{"object": "list"}', 200), None, 0),
        ]
        with Server() as srv:
            config_path = os.path.join(srv.home, MODEL_CONFIG)
            for case, gateway, content, count in cases:
                with self.subTest(case=case):
                    if content is None:
                        if os.path.exists(config_path):
                            os.remove(config_path)
                    else:
                        srv.write_home(MODEL_CONFIG, content)
                    if gateway:
                        with ModelGateway(*gateway):
                            counters = self.health().json()["metrics"]
                    else:
                        counters = self.health().json()["metrics"]
                    self.assertEqual(counters, metrics(activeModels=count))

    def test_skills_available(self):
        skills = [
            ".openclaw/workspace/skills/web/SKILL.md",
            ".openclaw/workspace/skills/a/b/c/SKILL.md",
            ".codex/skills/SKILL.md",
            ".codex/skills/review/SKILL.md",
            ".agents/skills/deep/er/still/SKILL.md",
        ]
        decoys = [
            ".codex/skills/review/skill.md",
            ".codex/skills/notes/SKILL.md.bak",
            ".openclaw/workspace/SKILL.md",
            ".openclaw/skills/x/SKILL.md",
            ".agents/SKILL.md",
            "SKILL.md",
        ]
        cases = [
            # (case, files under HOME, count)
            ("no skills directory", [], 0),
            ("only decoys", decoys, 0),
            ("nested in all three directories", skills + decoys, 5),
            ("one directory", [".agents/skills/x/SKILL.md", ".agents/skills/y/z/SKILL.md"], 2),
        ]
        with Server() as srv:
            for case, files, count in cases:
                with self.subTest(case=case):
                    for top in (".openclaw", ".codex", ".agents", "SKILL.md"):
                        path = os.path.join(srv.home, top)
                        if os.path.isdir(path):
                            shutil.rmtree(path)
                        elif os.path.exists(path):
                            os.remove(path)
                    for rel in files:
                        srv.write_home(rel, "# skill\n")
                    self.assertEqual(self.health().json()["metrics"],
                                     metrics(skillsAvailable=count))

    def test_all_counters_together(self):
        with Server() as srv, Listening((8787,)), ModelGateway('{"data": [1, 2, 3, 4]}'):
            srv.fake("systemctl").on("--user is-active kestrelane-openclaw.service",
                                     output="active\n")
            srv.fake("pgrep").on(f"-af {AGENT_PATTERN}", output="1 codex\n2 gemini\n")
            srv.fake("pgrep").on(f"-af {WORKER_PATTERN}", output="3 quillfern-core\n")
            for rel in SKILL_ROOTS:
                srv.write_home(os.path.join(rel, "s", "SKILL.md"), "")
            counters = self.health().json()["metrics"]
        self.assertEqual(counters, metrics(activeSessions=2, connectedAgents=2, activeModels=4,
                                           skillsAvailable=3, workers=1))


class GateTest(unittest.TestCase):
    ROUTES = ("/health", "/services", "/metrics/simple")

    def test_refused_requests_run_no_probe(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": "probe-token"})
        shells = os.path.join(srv.home, "shells")
        srv.write_home(".profile", 'printf \'%s\\n\' "$$" >>"$HOME/shells"\n')
        write_file(shells, "")
        with srv, Listening(SERVICE_PORTS) as ports:
            systemctl, pgrep = srv.fake("systemctl"), srv.fake("pgrep")
            for route in self.ROUTES:
                for fields in ({}, {"Authorization": "wrong"}, {"X-Bridge-Token": "probe-tokeN"}):
                    with self.subTest(route=route, fields=fields):
                        resp = request("GET", route, fields, timeout=PROBE_TIMEOUT)
                        self.assertEqual((resp.status, resp.body), (401, UNAUTHORIZED))
                        self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
                with self.subTest(route=route, method="OPTIONS"):
                    self.assertEqual(request("OPTIONS", route).status, 204)
            # No program started, no port connected to.
            with open(shells) as f:
                self.assertEqual((systemctl.calls(), pgrep.calls(), f.read(), ports.accepted()),
                                 ([], [], "", 0))
            # The same requests with the token run the probes.
            for route in self.ROUTES:
                with self.subTest(route=route, fields="token"):
                    systemctl.clear_calls()
                    resp = request("GET", route, {"Authorization": "Bearer probe-token"},
                                   timeout=PROBE_TIMEOUT)
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(systemctl.calls(), silent_probe_calls())
            self.assertEqual(len(pgrep.calls()), 2)
            with open(shells) as f:
                self.assertEqual(len(f.read().splitlines()), 3)  # the three counting commands
            self.assertGreater(ports.accepted(), 0)

if __name__ == "__main__":
    unittest.main()
