"""The commands of README.md, run against the built server, so that the docs cannot drift.

The section "Routes by example" holds, per example, a ```sh block with one curl command line
and after it a ```json or ```text block with the reply. The commands run through `sh -c` with
TOKEN set to a configured token, on a workstation where nothing runs (silent fakes, no
listeners, no catalogue file). JSON replies must have the members of the sample in its order
and its values, except for the members that describe the machine or are new each time, which
must only have the right form, in the sample as well. Text replies must be the sample's bytes;
a header block is compared with LF line ends and any valid Date.

Every other ```sh block of the README (first token, token reset, command line, running as a
service) runs too, in the order of the document, in one test home directory that they share,
with `build` naming the build directory and the built kestrelane-api on PATH; a block followed
by a ```json or ```text block must give that reply, the others must succeed quietly on standard
error. The server runs from the first block that talks to it on, with that home. Programs that
cannot act on this machine (systemctl, loginctl and journalctl without a running systemd,
launchctl, which is macOS's) are fakes that log their calls, and so is sudo, which then runs the
command it was given; each block must call the fakes it names. Commands in indented blocks
(make, apt) are not run.
"""

import base64
import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest

from testkit.expected import DATE_RE
from testkit.net import ADDRESS
from testkit.server import Server

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
TOKEN = "readme-example-token"
CURL_PATH = "/usr/bin:/bin"
# A bound for one command, so that a stuck request cannot hang the suite.
COMMAND_TIMEOUT = 60

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
TARGET = re.compile(r"http://" + re.escape(ADDRESS) + r"(/[^\s'\"?]*)")


def positive_int(value):
    return type(value) is int and value > 0


def nonempty_text(value):
    return isinstance(value, str) and value != ""


def new_token(value):
    return isinstance(value, str) and re.fullmatch(r"[A-Za-z0-9+/]{43}=", value) is not None \
        and len(base64.b64decode(value)) == 32


# Per path: the top-level members of a JSON reply that are checked for their form only.
LOOSE = {
    "/health": {"cpu": positive_int, "arch": nonempty_text, "os": nonempty_text},
    "/auth/reset": {"token": new_token},
}


def section(text, heading):
    """The body of the level-two section `heading` of a Markdown text."""
    start = text.index(f"\n## {heading}\n") + len(heading) + 5
    end = text.find("\n## ", start)
    return text[start:] if end < 0 else text[start:end]


def examples(text):
    """[(command, reply kind, reply sample)] from the examples section."""
    blocks = FENCE.findall(section(text, "Routes by example"))
    found = []
    for (kind, command), (reply_kind, sample) in zip(blocks[::2], blocks[1::2]):
        if kind != "sh" or reply_kind not in ("json", "text"):
            raise AssertionError(f"expected a sh block and a json or text block: "
                                 f"{kind} {command!r}, {reply_kind} {sample!r}")
        found.append((command.rstrip("\n"), reply_kind, sample))
    if len(blocks) % 2:
        raise AssertionError(f"a command without its reply: {blocks[-1]}")
    return found


def other_blocks(text):
    """[(section, command, reply kind or None, reply sample or None)] of every ```sh block
    outside "Routes by example", in document order."""
    found = []
    for part in re.split(r"^## ", text, flags=re.M)[1:]:
        heading = part.split("\n", 1)[0]
        if heading == "Routes by example":
            continue
        blocks = FENCE.findall(part)
        for i, (kind, body) in enumerate(blocks):
            if kind != "sh":
                continue
            reply = blocks[i + 1] if i + 1 < len(blocks) and blocks[i + 1][0] != "sh" else None
            found.append((heading, body.rstrip("\n"), *(reply or (None, None))))
    return found


# Programs that the service commands call but that cannot act here; each logs its arguments.
# sudo then runs its command (as the same user: the test asks for no privilege).
FAKED = ("systemctl", "loginctl", "journalctl", "launchctl", "sudo")
FAKE = """#!/bin/sh
printf '%s\\n' "$*" >>"{log}"
"""
RUNS_ITS_COMMAND = {"sudo"}


def header_block(data):
    """curl -i output of a reply without body: LF line ends, no closing empty line."""
    text = data.decode("latin-1").replace("\r\n", "\n")
    if not text.endswith("\n\n"):
        raise AssertionError(f"not a header block without body: {text!r}")
    return text[:-1]


class JsonSamples:
    def assertSameJson(self, sample, actual, loose):
        if isinstance(sample, dict) and isinstance(actual, dict):
            for name, check in loose.items():
                if name in sample:
                    self.assertTrue(check(sample[name]), f"sample {name}: {sample[name]!r}")
                    self.assertTrue(check(actual.get(name)), f"reply {name}: {actual.get(name)!r}")
                    sample[name] = actual[name] = None
        self.assertEqual(actual, sample)
        self.assertEqual(json.dumps(actual), json.dumps(sample))  # member order too


class ReadmeExamplesTest(JsonSamples, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(README) as f:
            cls.readme = f.read()
        cls.examples = examples(cls.readme)
        cls.curl_home = tempfile.TemporaryDirectory(prefix="kestrelane-curl-")
        cls.srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)
        cls.curl_home.cleanup()

    def test_every_route_has_an_example(self):
        routes = re.findall(r"^\| `(/[^`]*)` \|", section(self.readme, "Routes"), re.M)
        self.assertTrue(routes)
        shown = set()
        for command, _, _ in self.examples:
            with self.subTest(command=command):
                self.assertNotIn("\n", command)
                self.assertTrue(command.startswith("curl "))
                shown.update(TARGET.findall(command))
        self.assertLessEqual(set(routes), shown)
        self.assertTrue(any("-X OPTIONS" in c for c, _, _ in self.examples))

    def test_examples_give_the_replies_shown(self):
        for command, kind, sample in self.examples:
            with self.subTest(command=command):
                run = subprocess.run(["sh", "-c", command], capture_output=True,
                                     timeout=COMMAND_TIMEOUT, stdin=subprocess.DEVNULL,
                                     env={"PATH": CURL_PATH, "HOME": self.curl_home.name,
                                          "TOKEN": TOKEN})
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                if kind == "json":
                    [path] = TARGET.findall(command)
                    self.assertSameJson(json.loads(sample), json.loads(run.stdout),
                                        LOOSE.get(path, {}))
                elif run.stdout.startswith(b"HTTP/"):
                    self.assertSameHeaders(sample, header_block(run.stdout))
                else:
                    self.assertEqual(run.stdout, sample.encode())

    def assertSameHeaders(self, sample, actual):
        dates = []
        for text in (sample, actual):
            found = re.findall(r"^Date: (.*)$", text, re.M)
            self.assertEqual(len(found), 1, text)
            self.assertRegex(found[0], DATE_RE)
            dates.append(found[0])
        self.assertEqual(actual.replace(dates[1], dates[0]), sample)


class OtherCommandsTest(JsonSamples, unittest.TestCase):
    """The ```sh blocks outside "Routes by example", with a server of their own."""

    def setUp(self):
        with open(README) as f:
            self.readme = f.read()

    def test_commands(self):
        blocks = other_blocks(self.readme)
        headings = {heading for heading, _, _, _ in blocks}
        self.assertLessEqual({"First token", "Run as a service", "Configuration"}, headings)
        with tempfile.TemporaryDirectory(prefix="kestrelane-readme-") as tmp:
            home, bindir, work = (os.path.join(tmp, d) for d in ("home", "bin", "work"))
            for d in (home, bindir, work):
                os.mkdir(d)
            runtime = os.path.join(tmp, "runtime")
            os.mkdir(runtime, 0o700)
            binary = os.path.realpath(os.environ["KESTRELANE_BIN"])
            os.symlink(os.path.dirname(binary), os.path.join(work, "build"))
            emulator = os.environ.get("KESTRELANE_EMULATOR", "")
            if emulator:
                # A binary of another architecture runs through its emulator, as the tests'
                # servers do.
                with open(os.path.join(bindir, "kestrelane-api"), "w") as f:
                    f.write(f'#!/bin/sh\nexec {emulator} {shlex.quote(binary)} "$@"\n')
                os.chmod(os.path.join(bindir, "kestrelane-api"), 0o755)
            else:
                os.symlink(binary, os.path.join(bindir, "kestrelane-api"))
            logs = {}
            for name in FAKED:
                logs[name] = os.path.join(tmp, name + ".calls")
                open(logs[name], "w").close()
                with open(os.path.join(bindir, name), "w") as f:
                    f.write(FAKE.format(log=logs[name]))
                    if name in RUNS_ITS_COMMAND:
                        f.write('exec "$@"\n')
                os.chmod(os.path.join(bindir, name), 0o755)
            env = {"PATH": f"{bindir}:/usr/bin:/bin", "HOME": home, "USER": "readme",
                   "XDG_RUNTIME_DIR": runtime, "SYSTEMD_LOG_LEVEL": "notice"}
            server = None
            try:
                for heading, command, kind, sample in blocks:
                    with self.subTest(section=heading, command=command):
                        if server is None and ADDRESS in command:
                            server = Server(home=home).__enter__()
                        before = {name: self.calls(log) for name, log in logs.items()}
                        run = subprocess.run(["sh", "-c", command], capture_output=True,
                                             cwd=work, env=env, stdin=subprocess.DEVNULL,
                                             timeout=COMMAND_TIMEOUT)
                        self.assertEqual((run.returncode, run.stderr), (0, b""))
                        for name in FAKED:
                            if re.search(rf"(^|[;&|(] *){name} ", command):
                                self.assertGreater(len(self.calls(logs[name])),
                                                   len(before[name]), name)
                        if kind == "json":
                            [path] = TARGET.findall(command)
                            self.assertSameJson(json.loads(sample), json.loads(run.stdout),
                                                LOOSE.get(path, {}))
                        elif kind == "text":
                            self.assertEqual(run.stdout, sample.encode())
                self.assertIsNotNone(server, "no block talks to the server")
                # What the blocks left behind is what they say: the first token was replaced by
                # the reset, the unit and the agent are installed, the unit was enabled.
                with open(os.path.join(home, ".config/kestrelane/auth-token")) as f:
                    self.assertTrue(new_token(f.read()))
                for path in (".local/bin/kestrelane-api",
                             ".local/share/systemd/user/kestrelane-api.service",
                             "Library/LaunchAgents/dev.kestrelane.api.plist"):
                    self.assertTrue(os.path.isfile(os.path.join(home, path)), path)
                for path in (".config/kestrelane/auth-token", ".config/kestrelane/api.env"):
                    self.assertEqual(os.stat(os.path.join(home, path)).st_mode & 0o077, 0, path)
                self.assertIn("--user enable --now kestrelane-api", self.calls(logs["systemctl"]))
            finally:
                if server is not None:
                    server.__exit__(None, None, None)

    @staticmethod
    def calls(log):
        with open(log) as f:
            return f.read().splitlines()


if __name__ == "__main__":
    unittest.main()
