"""The curl examples of README.md, run against the built server, so that the docs cannot drift.

The section "Routes by example" holds, per example, a ```sh block with one curl command line
and after it a ```json or ```text block with the reply. The commands run through `sh -c` with
TOKEN set to a configured token, on a workstation where nothing runs (silent fakes, no
listeners, no catalogue file). JSON replies must have the members of the sample in its order
and its values, except for the members that describe the machine or are new each time, which
must only have the right form, in the sample as well. Text replies must be the sample's bytes;
a header block is compared with LF line ends and any valid Date.
"""

import base64
import json
import os
import re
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


def header_block(data):
    """curl -i output of a reply without body: LF line ends, no closing empty line."""
    text = data.decode("latin-1").replace("\r\n", "\n")
    if not text.endswith("\n\n"):
        raise AssertionError(f"not a header block without body: {text!r}")
    return text[:-1]


class ReadmeExamplesTest(unittest.TestCase):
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

    def assertSameJson(self, sample, actual, loose):
        if isinstance(sample, dict) and isinstance(actual, dict):
            for name, check in loose.items():
                if name in sample:
                    self.assertTrue(check(sample[name]), f"sample {name}: {sample[name]!r}")
                    self.assertTrue(check(actual.get(name)), f"reply {name}: {actual.get(name)!r}")
                    sample[name] = actual[name] = None
        self.assertEqual(actual, sample)
        self.assertEqual(json.dumps(actual), json.dumps(sample))  # member order too

    def assertSameHeaders(self, sample, actual):
        dates = []
        for text in (sample, actual):
            found = re.findall(r"^Date: (.*)$", text, re.M)
            self.assertEqual(len(found), 1, text)
            self.assertRegex(found[0], DATE_RE)
            dates.append(found[0])
        self.assertEqual(actual.replace(dates[1], dates[0]), sample)


if __name__ == "__main__":
    unittest.main()
