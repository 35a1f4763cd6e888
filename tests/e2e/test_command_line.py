"""The command line: --version and --help print and exit 0, anything else is a usage error
(status 2), and no argument at all starts the server exactly as before."""

import os
import re
import subprocess
import unittest

from testkit.net import ADDRESS, accepts
from testkit.server import Server
from testkit.system import server_command
from testkit.wire import request

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
USAGE = b"usage: kestrelane-api [--help | --version]\n"
TOKEN_VARIABLES = ("ORVELLANE_AUTH_TOKEN", "KESTRELANE_CONSOLE_AUTH_TOKEN",
                   "QUILLFERN_BRIDGE_AUTH_TOKEN", "BRIDGE_AUTH_TOKEN", "BRIDGE_REVIEW_AUTH_TOKEN",
                   "INTERNAL_SERVICE_TOKEN")


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M).group(1)


def run(*args):
    # A bound that keeps a binary that starts serving instead of answering from hanging here.
    return subprocess.run([*server_command(), *args], capture_output=True, timeout=20,
                          stdin=subprocess.DEVNULL, env={"PATH": "/nonexistent", "HOME": "/"})


class CommandLineTest(unittest.TestCase):
    def test_version(self):
        done = run("--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, f"kestrelane-api {project_version()}\n".encode(), b""))

    def test_help_names_the_variables_and_files(self):
        done = run("--help")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        text = done.stdout.decode()
        self.assertTrue(text.startswith("kestrelane-api: "), text)
        for name in (*TOKEN_VARIABLES, "KESTRELANE_PORTAL_SERVICES_FILE", "HOME", "PATH",
                     "$HOME/.orvellane_auth_token", "$HOME/.config/kestrelane/auth-token",
                     "$HOME/.config/kestrelane/portal-services.json", ADDRESS, "--version"):
            with self.subTest(name=name):
                self.assertIn(name, text)

    def test_anything_else_is_a_usage_error(self):
        for args in (["-h"], ["-V"], ["--Version"], ["--help=yes"], ["serve"], [""],
                     ["--version", "--help"], ["--help", "extra"], ["--", "--version"]):
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, b"", USAGE))

    def test_printing_starts_no_server(self):
        for args in (["--version"], ["--help"], ["--bogus"]):
            with self.subTest(args=args):
                run(*args)
                self.assertFalse(accepts())

    def test_no_argument_serves_as_before(self):
        with Server() as srv:
            self.assertEqual(request("GET", "/auth/status").json(), {"required": False})
            lines = srv.log_lines()
            self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
                                       + re.escape(f"kestrelane api listening on {ADDRESS}") + "$")
            self.assertEqual(srv.stdout(), "")


if __name__ == "__main__":
    unittest.main()
