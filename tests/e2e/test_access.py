"""Access tokens: where they come from, how a request presents one, the gate and /auth/status."""

import os
import unittest

from testkit.expected import ALLOW_HEADERS, ALLOW_METHODS, DATE_RE, FALLBACK_ORIGIN
from testkit.server import Server
from testkit.system import write_file
from testkit.wire import request
from test_http import assert_head_like_get

NOT_REQUIRED = b'{\n  "required": false\n}\n'
REQUIRED = b'{\n  "required": true\n}\n'
UNAUTHORIZED = b'{"error":"unauthorized"}\n'
JSON_TYPE = "application/json; charset=utf-8"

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


class AuthStatusTest(unittest.TestCase, GateAssertions):
    def test_open_without_tokens(self):
        with Server():
            for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "BREW"):
                with self.subTest(method=method):
                    resp = request(method, "/auth/status", {"Authorization": "whatever"})
                    self.assertEqual(resp.status, 200)
                    self.assertEqual(resp.body, NOT_REQUIRED)
                    self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
                    self.assertEqual(resp.header("Access-Control-Allow-Origin"), FALLBACK_ORIGIN)
            # An open API lets everything through the gate.
            for fields in ({}, {"Authorization": "wrong"}, {"X-Bridge-Token": "x"}):
                with self.subTest(gate=fields):
                    self.assertPasses(fields)

    def test_required_with_tokens(self):
        with Server(env={"BRIDGE_AUTH_TOKEN": "status-token"}):
            for fields in ({}, {"Authorization": "wrong"}, {"Authorization": "status-token"}):
                with self.subTest(fields=fields):
                    resp = request("POST", "/auth/status", fields)
                    self.assertEqual((resp.status, resp.body), (200, REQUIRED))
                    self.assertEqual(resp.header("Content-Type"), JSON_TYPE)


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


class TokenHeadersTest(unittest.TestCase, GateAssertions):
    TOKEN = "Kx9-secret-Token"

    def setUp(self):
        srv = Server(env={"KESTRELANE_CONSOLE_AUTH_TOKEN": self.TOKEN})
        srv.__enter__()
        self.addCleanup(srv.__exit__, None, None, None)

    def test_presented_token(self):
        t = self.TOKEN
        cases = [
            # (request fields, passes)
            ([("Authorization", t)], True),                             # bare token
            ([("Authorization", "Bearer " + t)], True),
            ([("Authorization", "bearer   " + t)], True),               # any case, extra spaces
            ([("Authorization", "BEARER " + t)], True),
            ([("authorization", t)], True),                             # field name case
            ([("Authorization", "Bearer\t" + t)], False),               # seventh byte not a space
            ([("Authorization", "Bearer"), ("X-Bridge-Token", t)], False),  # "Bearer" is the token
            ([("Authorization", "Basic dXNlcjpwYXNz"), ("X-Bridge-Token", t)], False),
            ([("Authorization", "Token " + t)], False),                 # other schemes taken whole
            ([("Authorization", " \t "), ("X-Bridge-Token", t)], True),  # white space is absent
            ([("X-Bridge-Token", t)], True),
            ([("x-bridge-token", "Bearer " + t)], False),               # Bearer only in Authorization
            ([("X-Kestrelane-Token", t)], True),
            ([("X-Bridge-Token", " "), ("X-Kestrelane-Token", t)], True),
            ([("X-Bridge-Token", "wrong"), ("X-Kestrelane-Token", t)], False),
            ([("Authorization", "wrong"), ("X-Kestrelane-Token", t)], False),
            ([("Authorization", t), ("Authorization", "wrong")], True),  # first value counts
            ([("Authorization", "wrong"), ("Authorization", t)], False),
            ([("Authorization", t.lower())], False),                    # one letter in another case
            ([("Authorization", t.replace("K", "k", 1))], False),
            ([("Authorization", t[:-1])], False),                       # one character short
            ([("Authorization", "Bearer " + t[1:])], False),
            ([("Authorization", t + "x")], False),
            ([], False),
        ]
        for fields, passes in cases:
            with self.subTest(fields=fields):
                (self.assertPasses if passes else self.assertRefused)(fields)

    def test_refusal_reply(self):
        cases = [
            # (method, target, fields)
            ("GET", "/portal/services", {}),
            ("GET", "/services", {}),
            ("POST", "/services?x=1", {"Authorization": "wrong"}),
            ("DELETE", "/health", {}),
            ("GET", "/metrics/simple", {"Origin": "http://127.0.0.1:3000"}),
        ]
        for method, target, fields in cases:
            with self.subTest(method=method, target=target):
                resp = request(method, target, fields)
                self.assertEqual((resp.status, resp.reason), (401, "Unauthorized"))
                self.assertEqual(resp.body, UNAUTHORIZED)
                self.assertEqual(len(resp.body), 25)
                self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
                self.assertNotIn("X-Content-Type-Options", resp.headers)
                self.assertEqual(resp.header("Access-Control-Allow-Origin"),
                                 fields.get("Origin", FALLBACK_ORIGIN))
                self.assertEqual(resp.header("Access-Control-Allow-Methods"), ALLOW_METHODS)
                self.assertEqual(resp.header("Access-Control-Allow-Headers"), ALLOW_HEADERS)
                self.assertRegex(resp.header("Date", ""), DATE_RE)

    def test_head_refusal_has_the_fields_of_get(self):
        assert_head_like_get(self, "/health", 401)


class BearerTokenTest(unittest.TestCase, GateAssertions):
    def test_bearer_as_a_configured_token(self):
        cases = [
            # (Authorization, passes)
            ("Bearer", True),         # not the Bearer form: the whole text is the token
            ("Bearer Bearer", True),
            ("bearer", False),
        ]
        with Server(env={"INTERNAL_SERVICE_TOKEN": "Bearer"}):
            for value, passes in cases:
                with self.subTest(value=value):
                    (self.assertPasses if passes else self.assertRefused)({"Authorization": value})


if __name__ == "__main__":
    unittest.main()
