"""The portal catalogue at /portal/services: the built-in entries, the catalogue file and its
decoding, where the file is looked for, and the gate in front of it."""

import contextlib
import ctypes
import fcntl
import json
import os
import socket
import struct
import termios
import tempfile
import time
import unittest

from testkit.net import HOST, PORT
from testkit.procfs import fd_table, rss_kb, sockets
from testkit.server import Server
from testkit.system import write_file
from testkit.waiting import SETTLE_TIMEOUT, poll
from testkit.wire import Connection, build_request, request

ROUTE = "/portal/services"
JSON_TYPE = "application/json; charset=utf-8"
HOME_CATALOGUE = ".config/kestrelane/portal-services.json"
FILE_VARIABLE = "KESTRELANE_PORTAL_SERVICES_FILE"

# The whole reply when no usable catalogue file exists.
BUILT_IN = b"""{
  "services": [
    {
      "key": "litellm",
      "name": "AI Gateway Manager",
      "url": "http://localhost:4000/ui",
      "openMode": "iframe",
      "healthUrl": "http://127.0.0.1:4000/ui",
      "description": "Model routing and provider administration.",
      "icon": "chart",
      "match": [
        "litellm",
        "lite"
      ],
      "port": 4000,
      "role": "model-router"
    },
    {
      "key": "openclaw",
      "name": "OpenClaw",
      "url": "http://127.0.0.1:18789/channels",
      "openMode": "external",
      "healthUrl": "http://127.0.0.1:18789/channels",
      "description": "Gateway dashboard.",
      "icon": "claw",
      "match": [
        "openclaw",
        "gateway"
      ],
      "port": 18789,
      "role": "gateway"
    },
    {
      "key": "vault",
      "name": "Vault Server",
      "url": "http://127.0.0.1:8200/ui",
      "openMode": "external",
      "healthUrl": "http://127.0.0.1:8200/ui",
      "description": "Vault UI.",
      "icon": "shield",
      "match": [
        "vault"
      ],
      "port": 8200
    },
    {
      "key": "terminal",
      "name": "Terminal",
      "url": "http://127.0.0.1:7681",
      "openMode": "iframe",
      "healthUrl": "http://127.0.0.1:7681",
      "description": "Local ttyd terminal.",
      "icon": "terminal",
      "match": [
        "ttyd",
        "terminal"
      ],
      "port": 7681
    }
  ]
}
"""


def document(services):
    """The reply expected for `services` (a list of dicts in key order): the indented document,
    with "<", ">", "&" and U+FFFD written as escapes."""
    text = json.dumps({"services": services}, indent=2, ensure_ascii=False) + "\n"
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                         ("\u2028", "\\u2028"), ("\u2029", "\\u2029"), ("\ufffd", "\\ufffd")):
        text = text.replace(char, escape)
    return text.encode()


def entry(key, name, url, open_mode="iframe", **more):
    """One entry as the reply should show it, keys in reply order."""
    result = {"key": key, "name": name, "url": url, "openMode": open_mode}
    for field in ("healthUrl", "description", "icon", "match", "port", "role"):
        if field in more:
            result[field] = more[field]
    return result


def catalogue():
    return request("GET", ROUTE)


class PortalAssertions:
    def assertCatalogue(self, expected):
        """The reply is exactly the document `expected` (bytes)."""
        resp = catalogue()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
        self.assertEqual(resp.body.decode("utf-8", "replace"), expected.decode())
        self.assertEqual(resp.body, expected)


class BuiltInCatalogueTest(unittest.TestCase, PortalAssertions):
    def test_built_in_entries_without_a_usable_file(self):
        cases = [
            # (case, HOME, variables, files under HOME)
            ("no file", Server.TEMP_HOME, {}, {}),
            ("HOME unset", None, {}, {}),
            ("HOME empty", "", {}, {}),
            ("variable names a missing file", Server.TEMP_HOME,
             {FILE_VARIABLE: "/nonexistent/portal.json"},
             {HOME_CATALOGUE: '[{"key": "home", "name": "Home", "url": "http://h"}]'}),
            ("catalogue path is a directory", Server.TEMP_HOME, {},
             {HOME_CATALOGUE + "/x": "[]"}),
        ]
        for case, home, env, files in cases:
            srv = Server(env=env, home=home)
            for path, content in files.items():
                srv.write_home(path, content)
            with self.subTest(case=case), srv:
                self.assertCatalogue(BUILT_IN)
                self.assertCatalogue(BUILT_IN)  # each reply is built afresh


class CatalogueFileTest(unittest.TestCase, PortalAssertions):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().__enter__()
        cls.path = os.path.join(cls.srv.home, HOME_CATALOGUE)

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)

    def serve(self, content):
        write_file(self.path, content)
        return catalogue()

    def test_file_contents(self):
        minimal = {"key": "k", "name": "n", "url": "http://u"}
        full = {"key": "full", "name": "Full", "url": "http://f", "openMode": "external",
                "healthUrl": "http://f/health", "description": "All fields.", "icon": "star",
                "match": ["a", "b"], "port": -9223372036854775808, "role": "r"}
        full_out = full  # every key, already in reply order
        odd = "a<b>&c \u2028\u2029 \"q\" \\ \t\n\x01\x7f/"
        cases = [
            # (case, file content, expected entries; None: the built-in entries)
            ("bare list, minimal entry", json.dumps([minimal]), [entry("k", "n", "http://u")]),
            ("wrapped, every field", json.dumps({"services": [full]}), [full_out]),
            ("saved reply is a valid file", document([full_out]), [full_out]),
            ("entry without url dropped",
             json.dumps({"services": [{"key": "a", "name": "A"},
                                      {"key": "b", "name": "B", "url": "http://b"}]}),
             [entry("b", "B", "http://b")]),
            ("empty key, name or url dropped",
             json.dumps([{"key": "", "name": "A", "url": "http://a"},
                         {"key": "b", "name": "", "url": "http://b"},
                         {"key": "c", "name": "C", "url": ""},
                         {"key": " ", "name": " ", "url": " "}]),
             [entry(" ", " ", " ")]),  # white space only is not empty
            ("all entries lack key",
             json.dumps({"services": [{"name": "A", "url": "http://a"},
                                      {"name": "B", "url": "http://b"}]}), None),
            ("empty services list", '{"services": []}', None),
            ("services null", '{"services": null}', None),
            ("services missing", '{"version": 2}', None),
            ("empty bare list", "[]", None),
            ("null file", "null", None),
            ("empty file", "", None),
            ("top-level text", '"services"', None),
            ("top-level number", "42", None),
            ("open modes",
             json.dumps([dict(minimal, key="a", openMode="External"),
                         dict(minimal, key="b", openMode="external"),
                         dict(minimal, key="c", openMode=" external"),
                         dict(minimal, key="d", openMode="iframe"),
                         dict(minimal, key="e", openMode="window"),
                         dict(minimal, key="f", openMode=None),
                         dict(minimal, key="g", openMode="")]),
             [entry("a", "n", "http://u"), entry("b", "n", "http://u", "external")]
             + [entry(k, "n", "http://u") for k in "cdefg"]),
            ("port as text", json.dumps([minimal, dict(minimal, key="p", port="4000")]), None),
            ("port with a fraction", json.dumps([dict(minimal, port=4000.5)]), None),
            ("port with an exponent", '[{"key": "k", "name": "n", "url": "u", "port": 4e3}]',
             None),
            ("port out of range", '[{"key": "k", "name": "n", "url": "u", '
                                  '"port": 9223372036854775808}]', None),
            ("port true", json.dumps([dict(minimal, port=True)]), None),
            ("match as one text", json.dumps([dict(minimal, match="vault")]), None),
            ("number for a text field", json.dumps([dict(minimal, icon=7)]), None),
            ("element not an object", json.dumps([minimal, "x"]), None),
            ("null element dropped", json.dumps([None, minimal]), [entry("k", "n", "http://u")]),
            ("null fields are empty",
             json.dumps([dict(minimal, healthUrl=None, match=None, port=None, role=None)]),
             [entry("k", "n", "http://u")]),
            ("zero and empty fields omitted",
             json.dumps([dict(minimal, healthUrl="", description="", icon="", match=[],
                              port=0, role="")]),
             [entry("k", "n", "http://u")]),
            ("key case variants",
             json.dumps({"Services": [{"KEY": "k", "Name": "n", "Url": "http://u",
                                       "OPENMODE": "external", "healthURL": "http://h",
                                       "DESCRIPTION": "d", "Match": ["m"], "PORT": 1}]}),
             [entry("k", "n", "http://u", "external", healthUrl="http://h", description="d",
                    match=["m"], port=1)]),
            ("unknown keys ignored at every level",
             json.dumps({"version": 2, "meta": {"services": "no"},
                         "services": [dict(minimal, extra={"port": "x"}, tags=[1, None],
                                           ui=True)]}),
             [entry("k", "n", "http://u")]),
            ("deep nesting under an unknown key",
             '{"meta": %s, "services": [%s]}' % ("[" * 9998 + "]" * 9998, json.dumps(minimal)),
             [entry("k", "n", "http://u")]),
            ("nesting beyond 10,000 levels", "[" * 10001 + "]" * 10001, None),
            ("white space around the value", "\n\t " + json.dumps([minimal]) + " \r\n\n",
             [entry("k", "n", "http://u")]),
            ("text after the value", json.dumps([minimal]) + " x", None),
            ("second value after the first", json.dumps([minimal]) + json.dumps([minimal]),
             None),
            ("not JSON", "key = k", None),
            ("cut short", json.dumps([minimal])[:-1], None),
            ("invalid UTF-8 in a name",
             b'[{"key": "k", "name": "\xc3\xa9\xff\xfeb", "url": "http://u"}]',
             [entry("k", "\u00e9\ufffd\ufffdb", "http://u")]),
            ("characters written as escapes", json.dumps([dict(minimal, description=odd)]),
             [entry("k", "n", "http://u", description=odd)]),
            # Well-formed JSON that some encoders write: each becomes U+FFFD, a valid character
            # that the reply carries as it is (unlike the U+FFFD that stands for invalid bytes).
            ("escaped surrogates without their pair",
             '[{"key": "k", "name": "\\ud800", "url": "http://u", "icon": "\\udc00x", '
             '"\\udbff": 1}]',
             document([entry("k", "\ufffd", "http://u", icon="\ufffdx")])
             .replace(b"\\ufffd", "\ufffd".encode())),
        ]
        for case, content, expected in cases:
            with self.subTest(case=case):
                resp = self.serve(content)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
                if expected is None:
                    expected = BUILT_IN
                elif not isinstance(expected, bytes):  # else the exact reply
                    expected = document(expected)
                self.assertEqual(resp.body, expected)

    def test_edit_shows_in_the_next_request(self):
        first = [{"key": "one", "name": "One", "url": "http://1"}]
        second = {"services": [{"key": "two", "name": "Two", "url": "http://2",
                                "openMode": "external"}]}
        steps = [
            # (file content; None: file removed, expected entries; None: built-in)
            # Missing twice, the second time known to the kernel's cache of names; then there.
            (None, None),
            (None, None),
            (json.dumps(first), [entry("one", "One", "http://1")]),
            (json.dumps(second), [entry("two", "Two", "http://2", "external")]),
            ("{broken", None),
            (None, None),
            (json.dumps(first), [entry("one", "One", "http://1")]),
        ]
        for content, expected in steps:
            with self.subTest(content=content):
                if content is None:
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(self.path)
                else:
                    # The same modification time every time: only the content tells the edit.
                    write_file(self.path, content)
                    os.utime(self.path, (1_700_000_000, 1_700_000_000))
                self.assertCatalogue(BUILT_IN if expected is None else document(expected))


class CatalogueLocationTest(unittest.TestCase, PortalAssertions):
    def test_variable_names_the_file(self):
        found = [entry("var", "Var", "http://v")]
        cases = [
            # (case, variable value, "{cwd}" standing for the working directory; served)
            ("absolute", "{cwd}/catalogue/portal.json", found),
            ("relative to the working directory", "catalogue/portal.json", found),
            ("relative with dot and double slash", "./catalogue//portal.json", found),
            ("tilde taken literally", "~/portal.json", found),
            ("not cleaned lexically", "missing/../catalogue/portal.json", None),
        ]
        var_file = json.dumps([{"key": "var", "name": "Var", "url": "http://v"}])
        home_file = json.dumps([{"key": "home", "name": "Home", "url": "http://h"}])
        for case, value, expected in cases:
            with tempfile.TemporaryDirectory(prefix="kestrelane-cwd-") as cwd:
                write_file(os.path.join(cwd, "catalogue", "portal.json"), var_file)
                write_file(os.path.join(cwd, "~", "portal.json"), var_file)
                srv = Server(env={FILE_VARIABLE: value.format(cwd=cwd)}, cwd=cwd)
                # Files that the variable wins over.
                srv.write_home(HOME_CATALOGUE, home_file)
                srv.write_home("portal.json", home_file)
                with self.subTest(case=case), srv:
                    self.assertCatalogue(BUILT_IN if expected is None else document(expected))

    def test_home_file_path_is_cleaned(self):
        for home in ("home/", "missing/../home"):
            with tempfile.TemporaryDirectory(prefix="kestrelane-home-") as base:
                write_file(os.path.join(base, "home", HOME_CATALOGUE),
                           json.dumps([{"key": "h", "name": "H", "url": "http://h"}]))
                with self.subTest(home=home), Server(home=os.path.join(base, home)):
                    self.assertCatalogue(document([entry("h", "H", "http://h")]))


class OpenWatch:
    """Counts the opens of one file through inotify (by ctypes: the standard library has no
    binding), so a test sees whether the server opened it at all."""

    IN_OPEN = 0x20
    IN_NONBLOCK = os.O_NONBLOCK
    IN_CLOEXEC = os.O_CLOEXEC

    def __init__(self, path):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self._fd = self._libc.inotify_init1(self.IN_NONBLOCK | self.IN_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if self._libc.inotify_add_watch(self._fd, os.fsencode(path), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")

    def opens(self):
        """Opens seen since the last call."""
        count = 0
        while True:
            try:
                data = os.read(self._fd, 4096)
            except BlockingIOError:
                return count
            pos = 0
            while pos < len(data):
                _wd, mask, _cookie, length = struct.unpack_from("iIII", data, pos)
                count += bool(mask & self.IN_OPEN)
                pos += 16 + length

    def close(self):
        os.close(self._fd)


class CatalogueGateTest(unittest.TestCase):
    TOKEN = "portal-gate-token"

    def test_gate_refuses_without_reading_the_file(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": self.TOKEN, FILE_VARIABLE: "catalogue.json"})
        path = write_file(os.path.join(srv.cwd, "catalogue.json"),
                          json.dumps([{"key": "p", "name": "P", "url": "http://p"}]))
        watch = OpenWatch(path)
        self.addCleanup(watch.close)
        with srv:
            for fields in ({}, {"Authorization": "wrong"}, {"X-Bridge-Token": self.TOKEN + "x"}):
                with self.subTest(fields=fields):
                    resp = request("GET", ROUTE, fields)
                    self.assertEqual(resp.status, 401)
                    self.assertEqual(resp.body, b'{"error":"unauthorized"}\n')
                    self.assertEqual(watch.opens(), 0, "the file was opened")
            # Control: with the token the server opens the file and serves it.
            resp = request("GET", ROUTE, {"Authorization": self.TOKEN})
            self.assertEqual((resp.status, resp.body),
                             (200, document([entry("p", "P", "http://p")])))
            self.assertEqual(watch.opens(), 1)


class CataloguePathTest(unittest.TestCase, PortalAssertions):
    def test_only_a_regular_file_is_read_and_nothing_waits_for_it(self):
        # A named pipe as the catalogue: opened to read the usual way, it waits for a writer. With
        # one processor the server runs one event loop, so an open there would stall every
        # request.
        srv = Server(env={FILE_VARIABLE: "catalogue.fifo"})
        fifo = os.path.join(srv.cwd, "catalogue.fifo")
        os.mkfifo(fifo)
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})  # inherited by the server started below
        self.addCleanup(os.sched_setaffinity, 0, cpus)
        with srv:
            os.sched_setaffinity(0, cpus)
            with Connection(timeout=3.0) as slow, Connection(timeout=3.0) as status:
                slow.send(build_request("GET", ROUTE))
                time.sleep(0.2)
                resp = status.request("GET", "/auth/status")
                self.assertEqual((resp.status, resp.body), (200, b'{\n  "required": false\n}\n'))
                resp = slow.read_response()
                self.assertEqual((resp.status, resp.body), (200, BUILT_IN))
            # Nor does a directory or a device count as a catalogue.
            for other in ("/dev/zero", srv.cwd):
                with self.subTest(path=other):
                    os.unlink(fifo)
                    os.symlink(other, fifo)
                    self.assertCatalogue(BUILT_IN)
            # A regular file at that path is served as usual.
            os.unlink(fifo)
            write_file(fifo, json.dumps([{"key": "f", "name": "F", "url": "http://f"}]))
            self.assertCatalogue(document([entry("f", "F", "http://f")]))


class UnreadCatalogueTest(unittest.TestCase):
    CLIENTS = 8
    # Rounds of them, one after the other: what a round leaves behind shows in the next.
    ROUNDS = 3
    # Of the reply, how much more the server may hold while its client does not read it: the
    # reply itself and a little, not the file, its decoding and spare room the writer made.
    MOST_PER_REPLY = 1.6

    @unittest.skipIf(os.environ.get("KESTRELANE_SANITIZE"),
                     "a sanitizer's allocator keeps memory of its own")
    def test_unread_large_replies_hold_little_more_than_themselves(self):
        # A saved reply is a valid file, and the reply to it is the same bytes: about 10 MB.
        entries = [entry(f"service-{n:06d}", f"Service {n}", f"http://127.0.0.1:{n % 60000}/ui",
                         description="d" * 200, match=["a", "b"], port=n + 1)
                   for n in range(26000)]
        reply = document(entries)
        srv = Server()
        write_file(os.path.join(srv.home, HOME_CATALOGUE), reply)
        with srv:
            request("GET", "/auth/status")
            listener = sockets(fd_table(srv.pid))
            idle = rss_kb(srv.pid) * 1024
            for round_no in range(self.ROUNDS):
                with self.subTest(round=round_no):
                    held = self.held_by_unread_replies(srv, idle)
                    self.assertLessEqual(
                        held / self.CLIENTS / len(reply), self.MOST_PER_REPLY,
                        f"{held / 2**20:.0f} MiB held for {self.CLIENTS} unread replies of "
                        f"{len(reply) / 2**20:.1f} MiB")
                # The clients are gone: so are their connections and replies.
                poll(lambda: fd_table(srv.pid), lambda t: sockets(t) == listener,
                     SETTLE_TIMEOUT)

    def held_by_unread_replies(self, srv, idle):
        """Memory the server holds beyond `idle` while CLIENTS clients ask for the catalogue
        and read none of it; /auth/status is answered meanwhile."""
        clients = []
        try:
            for _ in range(self.CLIENTS):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                clients.append(sock)
                sock.connect((HOST, PORT))
                sock.sendall(build_request("GET", ROUTE))
            # Every reply has been made and is on its way: its first bytes wait for a client
            # who reads nothing.
            poll(lambda: [waiting_bytes(c) for c in clients], all, SETTLE_TIMEOUT)
            self.assertTrue(all(waiting_bytes(c) for c in clients), "not every reply made")
            held = rss_kb(srv.pid) * 1024 - idle
            self.assertEqual(request("GET", "/auth/status").status, 200)
            return held
        finally:
            for sock in clients:
                sock.close()


def waiting_bytes(sock):
    """Bytes the server has sent that wait unread in `sock`."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]


if __name__ == "__main__":
    unittest.main()
