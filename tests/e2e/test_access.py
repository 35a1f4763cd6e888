"""Access tokens: where the running server takes them from (its variables and token files).
How a request presents one, the gate and /auth/status are tested in tests/unit/server_test.cpp."""

import os
import unittest

from testkit.server import Server
from testkit.system import write_file
from testkit.wire import request

NOT_REQUIRED = b'{\n  "required": false\n}\n'
REQUIRED = b'{\n  "required": true\n}\n'

TOKEN_VARIABLES = ("ORVELLANE_AUTH_TOKEN", "KESTRELANE_CONSOLE_AUTH_TOKEN",
                   "QUILLFERN_BRIDGE_AUTH_TOKEN", "BRIDGE_AUTH_TOKEN", "BRIDGE_REVIEW_AUTH_TOKEN",
                   "INTERNAL_SERVICE_TOKEN")
HOME_TOKEN_FILE = ".orvellane_auth_token"
CONFIG_TOKEN_FILE = ".config/kestrelane/auth-token"

# A gated route that runs no outside program.
GATED = "/portal/services"


def start(env=None, files=None, **kw):
    """A server with `env` and the home files {relative path: content}; the caller enters it."""
    srv = Server(env=env, **kw)
    for path, content in (files or {}).items():
        srv.write_home(path, content)
    return srv


def gate(fields):
    """Status of a gated request carrying `fields`."""
    return request("GET", GATED, fields).status


class GateAssertions:
    def assertPasses(self, fields):
        self.assertEqual(gate(fields), 200, fields)

    def assertRefused(self, fields):
        self.assertEqual(gate(fields), 401, fields)

    def assertRequired(self, required):
        resp = request("GET", "/auth/status")
        self.assertEqual((resp.status, resp.body), (200, REQUIRED if required else NOT_REQUIRED))


class TokenSourcesTest(unittest.TestCase, GateAssertions):
    def test_each_source_alone(self):
        cases = [(f"env {name}", {name: f"tok-{i}"}, {}, f"tok-{i}")
                 for i, name in enumerate(TOKEN_VARIABLES)]
        cases += [
            # (source, variables, home files, token)
            ("home token file", {}, {HOME_TOKEN_FILE: "home-tok\n"}, "home-tok"),
            ("config token file", {}, {CONFIG_TOKEN_FILE: "config-tok\n"}, "config-tok"),
        ]
        for source, env, files, token in cases:
            with self.subTest(source=source), start(env, files):
                self.assertRequired(True)
                self.assertPasses({"Authorization": token})
                self.assertPasses({"X-Kestrelane-Token": token})
                self.assertRefused({})
                self.assertRefused({"Authorization": "tok-9"})

    def test_sources_that_give_no_token(self):
        cases = [
            # (case, variables, home files)
            ("white-space variable", {"BRIDGE_AUTH_TOKEN": " \t "}, {}),
            ("line-break variable", {"INTERNAL_SERVICE_TOKEN": "\n\r\n"}, {}),
            ("Unicode white space", {"ORVELLANE_AUTH_TOKEN": "\u00a0\u2003\u3000"}, {}),
            ("all variables empty", {name: "" for name in TOKEN_VARIABLES}, {}),
            ("empty home file", {}, {HOME_TOKEN_FILE: ""}),
            ("white-space files", {}, {HOME_TOKEN_FILE: " \n\n", CONFIG_TOKEN_FILE: "\t\n"}),
            ("config path is a directory", {}, {CONFIG_TOKEN_FILE + "/x": "dir-tok"}),
            ("misspelt variable", {"KESTRELANE_AUTH_TOKEN": "nope"}, {}),
        ]
        for case, env, files in cases:
            with self.subTest(case=case), start(env, files):
                self.assertRequired(False)
                self.assertPasses({})

    def test_every_source_counts_trimmed(self):
        env = {
            "ORVELLANE_AUTH_TOKEN": "  spaced  ",
            "KESTRELANE_CONSOLE_AUTH_TOKEN": "\ttabbed\n",
            "QUILLFERN_BRIDGE_AUTH_TOKEN": "\u00a0\u2003unicode\u3000",
            "BRIDGE_AUTH_TOKEN": "in ner",
            "BRIDGE_REVIEW_AUTH_TOKEN": "spaced",  # the same token twice is harmless
            "INTERNAL_SERVICE_TOKEN": "six",
        }
        files = {HOME_TOKEN_FILE: "\r\n home \r\n", CONFIG_TOKEN_FILE: "config\n"}
        cases = [
            # (token presented, passes)
            ("spaced", True),
            ("tabbed", True),
            ("unicode", True),
            ("in ner", True),     # white space inside a token stays
            ("inner", False),
            ("six", True),
            ("home", True),       # both files are read whatever the variables hold
            ("config", True),
        ]
        with start(env, files):
            self.assertRequired(True)
            for token, passes in cases:
                with self.subTest(token=token):
                    for name in ("Authorization", "X-Bridge-Token"):
                        (self.assertPasses if passes else self.assertRefused)({name: token})

    def test_token_files_need_home(self):
        cases = [
            # (HOME, variables, tokens that pass)
            (None, {}, []),
            ("", {}, []),
            (None, {"BRIDGE_AUTH_TOKEN": "env-tok"}, ["env-tok"]),
            ("", {"BRIDGE_AUTH_TOKEN": "env-tok"}, ["env-tok"]),
        ]
        for home, env, tokens in cases:
            # Token files relative to the working directory must not be mistaken for home files.
            srv = start(env, home=home)
            write_file(os.path.join(srv.cwd, HOME_TOKEN_FILE), "cwd-home-tok\n")
            write_file(os.path.join(srv.cwd, CONFIG_TOKEN_FILE), "cwd-config-tok\n")
            with self.subTest(home=home, env=env), srv:
                self.assertRequired(bool(tokens))
                for token in tokens:
                    self.assertPasses({"Authorization": token})
                if tokens:
                    self.assertRefused({"Authorization": "cwd-home-tok"})
                    self.assertRefused({"Authorization": "cwd-config-tok"})


if __name__ == "__main__":
    unittest.main()
