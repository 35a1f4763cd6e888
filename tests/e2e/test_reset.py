"""Token reset at /auth/reset: refusals and their order, the request body, the new token, the
token files it writes, the list it installs, the launchd restarts that follow, and crashes."""

import base64
import contextlib
import json
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from testkit.expected import FALLBACK_ORIGIN
from testkit.server import Server, SharedServerTest
from testkit.system import write_file
from testkit.waiting import IO_TIMEOUT
from testkit.wire import Connection, build_request, request

ROUTE = "/auth/reset"
GATED = "/portal/services"
JSON_TYPE = "application/json; charset=utf-8"
TEXT_TYPE = "text/plain; charset=utf-8"
HOME_TOKEN_FILE = ".orvellane_auth_token"
CONFIG_DIR = ".config/kestrelane"
CONFIG_TOKEN_FILE = CONFIG_DIR + "/auth-token"
LABEL_PREFIX = os.environ.get("KESTRELANE_LABEL_PREFIX", "dev.kestrelane")
RESTART_JOBS = ("litellm", "openclaw", "hermes", "vault", "bridge", "qmd", "api", "console")
REQUIRED = b'{\n  "required": true\n}\n'
BODY_LIMIT = 1 << 20

TOKEN = "Reset-Original+Token"
SUCCESS = re.compile(rb'\{\n  "token": "([A-Za-z0-9+/]{43}=)"\n\}\n')


def body(token, key="currentToken"):
    return json.dumps({key: token})


def reset(payload, method="POST", headers=(), **kw):
    return request(method, ROUTE, headers, payload, **kw)


def umasked(mode):
    mask = os.umask(0)
    os.umask(mask)
    return mode & ~mask


def restart_calls():
    """The launchctl calls that one successful reset makes, in order."""
    return [f"kickstart -k gui/{os.getuid()}/{LABEL_PREFIX}.{job}" for job in RESTART_JOBS]


# POSIX access control lists as Linux stores them: in extended attributes, as a version and
# (tag, permissions, id) entries.
ACL_ACCESS = "system.posix_acl_access"
ACL_DEFAULT = "system.posix_acl_default"
ACL_USER = 0x02


def posix_acl(*named):
    """An access control list: the owner rw-, the owning group r--, `named` entries (tag,
    permission bits, id), their mask r--/rw-, others nothing."""
    mask = 0
    entries = [(0x01, 6, 0xFFFFFFFF), (0x04, 4, 0xFFFFFFFF)]
    for tag, perm, ident in named:
        entries.append((tag, perm, ident))
        mask |= perm
    entries += [(0x10, mask | 4, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF)]
    entries.sort(key=lambda e: (e[0], e[2]))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def attributes(path):
    """The extended attributes of `path`, ACLs included, as a name: value dict."""
    return {name: os.getxattr(path, name, follow_symlinks=False)
            for name in os.listxattr(path, follow_symlinks=False)}


# Runs a program without the capabilities that let root read and write any file (kept where the
# test runs as root, or as root of a user namespace).
SETPRIV = shutil.which("setpriv")
NO_OVERRIDE = "--bounding-set=-dac_override,-dac_read_search,-fowner"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class ResetAssertions:
    def assertNewToken(self, resp):
        """A success reply; gives the new token."""
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
        match = SUCCESS.fullmatch(resp.body)
        self.assertIsNotNone(match, resp.body)
        token = match.group(1).decode()
        self.assertEqual(len(base64.b64decode(token, validate=True)), 32)
        return token

    def assertPasses(self, token):
        self.assertEqual(request("GET", GATED, {"Authorization": token}).status, 200, token)

    def assertRefused(self, token):
        self.assertEqual(request("GET", GATED, {"Authorization": token}).status, 401, token)

    def assertFiles(self, home, token):
        """Both token files hold exactly `token`."""
        for name in (HOME_TOKEN_FILE, CONFIG_TOKEN_FILE):
            self.assertEqual(read(os.path.join(home, name)), token.encode(), name)


class RefusalTest(unittest.TestCase, ResetAssertions):
    """Every refusal, in the order of the checks; none writes a file or restarts a job."""

    def test_refusals(self):
        not_required = b'{"error":"auth is not required"}\n'
        invalid = b'{"error":"invalid current token"}\n'
        cases = [
            # (method, body, status, reply body: bytes of a JSON reply or text of a plain one)
            ("GET", "", 405, "Method not allowed"),
            ("GET", body(TOKEN), 405, "Method not allowed"),
            ("HEAD", "", 405, "Method not allowed"),
            ("post", body(TOKEN), 405, "Method not allowed"),   # the method is case-sensitive
            ("PUT", "not json", 405, "Method not allowed"),     # the method comes first
            ("POST", "", 400, "Invalid request body"),
            ("POST", "   \n", 400, "Invalid request body"),
            ("POST", "not json", 400, "Invalid request body"),
            ("POST", f"[{json.dumps(TOKEN)}]", 400, "Invalid request body"),
            ("POST", json.dumps(TOKEN), 400, "Invalid request body"),
            ("POST", '{"currentToken": 5}', 400, "Invalid request body"),
            ("POST", '{"currentToken": true}', 400, "Invalid request body"),
            ("POST", '{"currentToken": ["' + TOKEN + '"]}', 400, "Invalid request body"),
            ("POST", '{"currentToken": "' + TOKEN + '"', 400, "Invalid request body"),  # cut short
            ("POST", "{}", 401, None),
            ("POST", "null", 401, None),
            ("POST", '{"currentToken": null}', 401, None),
            ("POST", body(""), 401, None),
            ("POST", body("some-other-token"), 401, None),
            ("POST", body(" " + TOKEN), 401, None),             # not trimmed
            ("POST", body(TOKEN + "\n"), 401, None),
            ("POST", body(TOKEN.lower()), 401, None),
            ("POST", body(TOKEN.upper()), 401, None),
            ("POST", body(TOKEN[:-1]), 401, None),
            # A repeated key: the last value counts.
            ("POST", '{"currentToken": "' + TOKEN + '", "currentToken": "x"}', 401, None),
            # An escaped surrogate without its pair is JSON, read as U+FFFD: no token here.
            ("POST", '{"currentToken": "\\ud800", "\\udc00": 1}', 401, None),
        ]
        for tokens in (True, False):
            srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN} if tokens else {})
            with srv:
                for method, payload, status, message in cases:
                    with self.subTest(tokens=tokens, method=method, body=payload):
                        resp = reset(payload, method, {"Authorization": TOKEN})
                        self.assertEqual(resp.status, status)
                        self.assertEqual(resp.header("Access-Control-Allow-Origin"),
                                         FALLBACK_ORIGIN)
                        if status == 401:
                            self.assertEqual(resp.header("Content-Type"), JSON_TYPE)
                            self.assertNotIn("X-Content-Type-Options", resp.headers)
                            self.assertEqual(resp.body, invalid if tokens else not_required)
                            continue
                        self.assertEqual(resp.header("Content-Type"), TEXT_TYPE)
                        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")
                        if method == "HEAD":
                            self.assertEqual(resp.header("Content-Length"),
                                             str(len(message) + 1))
                        else:
                            self.assertEqual(resp.body, message.encode() + b"\n")
                # Without tokens even a body with the right shape is refused.
                if not tokens:
                    resp = reset(body(TOKEN))
                    self.assertEqual((resp.status, resp.body), (401, not_required))
                # Nothing was written, the original token still works, nothing is restarted.
                time.sleep(1.5)
                self.assertEqual(os.listdir(srv.home), [])
                self.assertEqual(srv.fake("launchctl").calls(), [])
                self.assertEqual(request("GET", GATED, {"Authorization": TOKEN}).status, 200)


class ResetBodyTest(SharedServerTest, ResetAssertions):
    """Bodies that carry the current token in an accepted way."""

    server_env = {"INTERNAL_SERVICE_TOKEN": TOKEN}

    def test_accepted_bodies(self):
        escaped = "".join(f"\\u{ord(c):04x}" for c in TOKEN)
        cases = [
            # (case, body, request fields)
            ("exact key", body(TOKEN), {}),
            ("key with a capital C", body(TOKEN, "CurrentToken"), {}),
            ("key in lower case", body(TOKEN, "currenttoken"), {}),
            ("key in capitals", body(TOKEN, "CURRENTTOKEN"), {}),
            ("extra keys", json.dumps({"token": "x", "currentToken": TOKEN, "n": [1, {"a": None}],
                                       "current_token": 5}), {}),
            ("deep nesting under an unknown key",
             '{"x": %s, "currentToken": "%s"}' % ("[" * 9998 + "]" * 9998, TOKEN), {}),
            ("last of a repeated key", '{"currentToken": "x", "currentToken": "%s"}' % TOKEN, {}),
            ("escaped characters", '{"currentToken": "%s"}' % escaped, {}),
            ("white space before", " \r\n\t" + body(TOKEN), {}),
            ("text after the value", body(TOKEN) + "garbage {[", {}),
            ("second value after the first", body(TOKEN) + body("x"), {}),
            ("content type not examined", body(TOKEN), {"Content-Type": "text/plain"}),
            ("wrong token header", body(TOKEN), {"Authorization": "wrong",
                                                 "X-Bridge-Token": "wrong"}),
            ("chunked body", None, {}),
        ]
        for case, payload, fields in cases:
            with self.subTest(case=case):
                if payload is None:
                    data = body(TOKEN).encode()
                    wire = (build_request("POST", ROUTE, {"Transfer-Encoding": "chunked"})
                            + b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n"
                            % (5, data[:5], len(data) - 5, data[5:]))
                    with Connection() as conn:
                        conn.send(wire)
                        resp = conn.read_response()
                else:
                    resp = reset(payload, headers=fields)
                self.assertPasses(self.assertNewToken(resp))

    def test_body_size_limit(self):
        def padded(size, pad_inside=True):
            """A body of `size` bytes whose first JSON value carries the token and, with
            pad_inside, makes up the whole body; otherwise the value is short and blanks and
            junk follow it."""
            head = '{"currentToken": "%s", "pad": "' % TOKEN
            if pad_inside:
                return (head + "a" * (size - len(head) - 2) + '"}').encode()
            short = body(TOKEN).encode()
            return short + b" " * (size - len(short) - 1) + b"["

        cases = [
            # (body, status)
            (padded(BODY_LIMIT - 1), 200),
            (padded(BODY_LIMIT), 200),            # the value ends on the last byte of the limit
            (padded(BODY_LIMIT + 1), 400),
            (padded(3 * BODY_LIMIT), 400),
            (padded(3 * BODY_LIMIT, pad_inside=False), 200),  # what follows is never looked at
        ]
        for data, status in cases:
            with self.subTest(size=len(data), status=status), Connection() as conn:
                conn.send_in_background(build_request("POST", ROUTE, body=data))
                resp = conn.read_response()
                self.assertEqual(resp.status, status)
                if status == 200:
                    self.assertNewToken(resp)
                else:
                    self.assertEqual(resp.body, b"Invalid request body\n")
        self.assertEqual(request("GET", "/auth/status").body, REQUIRED)


class ResetEffectTest(unittest.TestCase, ResetAssertions):
    def test_new_token_files_and_list(self):
        srv = Server(env={"ORVELLANE_AUTH_TOKEN": TOKEN})
        with srv:
            first = self.assertNewToken(reset(body(TOKEN)))
            self.assertNotEqual(first, TOKEN)
            self.assertFiles(srv.home, first)
            for path, mode in ((HOME_TOKEN_FILE, 0o600), (CONFIG_TOKEN_FILE, 0o600),
                               (".config", 0o700), (CONFIG_DIR, 0o700)):
                with self.subTest(path=path):
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(srv.home, path)).st_mode),
                                     umasked(mode))
            # Nothing else is left behind, no temporary file in particular.
            self.assertEqual(sorted(os.listdir(srv.home)), [".config", HOME_TOKEN_FILE])
            self.assertEqual(os.listdir(os.path.join(srv.home, CONFIG_DIR)), ["auth-token"])

            # The new token is in front of the list; the old ones stay.
            self.assertPasses(first)
            self.assertPasses(TOKEN)
            self.assertRefused(first[:-1])
            self.assertEqual(request("GET", "/auth/status").body, REQUIRED)

            # Further resets, authorised with the first new token or the original one.
            tokens = [TOKEN, first]
            for current in (first, TOKEN):
                with self.subTest(current=current):
                    fresh = self.assertNewToken(reset(body(current)))
                    self.assertNotIn(fresh, tokens)
                    tokens.append(fresh)
                    self.assertFiles(srv.home, fresh)
                    for token in tokens:
                        self.assertPasses(token)

    def test_existing_files_are_replaced(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
        home_file = srv.write_home(HOME_TOKEN_FILE, "old-home-token\n", mode=0o640)
        config_dir = os.path.join(srv.home, CONFIG_DIR)
        os.makedirs(config_dir)
        os.chmod(os.path.join(srv.home, ".config"), 0o755)
        os.chmod(config_dir, 0o750)
        # The config token file is a relative link to a file in another directory.
        target = srv.write_home("secrets/real-token", "old-config-token", mode=0o604)
        link = os.path.join(srv.home, CONFIG_TOKEN_FILE)
        os.symlink("../../secrets/real-token", link)
        inode = os.stat(home_file).st_ino
        with srv:
            token = self.assertNewToken(reset(body(TOKEN)))
            self.assertFiles(srv.home, token)
            self.assertEqual(stat.S_IMODE(os.stat(home_file).st_mode), 0o640)
            # Replaced by a new file, not rewritten in place.
            self.assertNotEqual(os.stat(home_file).st_ino, inode)
            # The link stays a link to the same target, whose content is replaced.
            self.assertTrue(os.path.islink(link))
            self.assertEqual(os.readlink(link), "../../secrets/real-token")
            self.assertEqual(read(target), token.encode())
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o604)
            # Existing directories keep their permission bits.
            self.assertEqual(stat.S_IMODE(os.stat(config_dir).st_mode), 0o750)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(srv.home, ".config")).st_mode),
                             0o755)
            self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["real-token"])
            self.assertEqual(sorted(os.listdir(config_dir)), ["auth-token"])
            # The old file tokens were loaded at start and stay accepted.
            self.assertPasses("old-home-token")
            self.assertPasses("old-config-token")

    def test_token_files_stay_the_same_files(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
        # Provisioned for another user: the owner, group and mode stay.
        home_file = srv.write_home(HOME_TOKEN_FILE, "old-home-token", mode=0o640)
        try:
            os.chown(home_file, 65534, 65534)
        except OSError as e:
            # EINVAL: a user namespace that maps no id but the caller's (no subordinate ids).
            self.skipTest(f"giving a file to another user: {e.strerror}; needs root or "
                          "subordinate ids (/etc/subuid, newuidmap)")
        # A second name of the config token file, elsewhere: it sees the new token too.
        config_file = srv.write_home(CONFIG_TOKEN_FILE, "old-config-token")
        other_name = os.path.join(srv.dir, "other-name")
        os.link(config_file, other_name)
        # Left by a crash in the middle of a write: removed at start, never read.
        stale = srv.write_home(".config/kestrelane/.auth-token.tmp-Ab12Cd", TOKEN + "-stale")
        before = {path: os.stat(path) for path in (home_file, config_file)}
        with srv:
            self.assertFalse(os.path.exists(stale))
            token = self.assertNewToken(reset(body(TOKEN)))
            self.assertFiles(srv.home, token)
            self.assertEqual(read(other_name), token.encode())
            for path, old in before.items():
                new = os.stat(path)
                with self.subTest(path=path):
                    self.assertEqual((new.st_ino, new.st_uid, new.st_gid, new.st_mode),
                                     (old.st_ino, old.st_uid, old.st_gid, old.st_mode))
            self.assertRefused(TOKEN + "-stale")

    @unittest.skipUnless(hasattr(os, "setxattr"), "no extended attributes here")
    def test_token_files_keep_their_access_control_list_and_attributes(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
        # Read access for another local service's user, through an access control list.
        home_file = srv.write_home(HOME_TOKEN_FILE, "old-home-token", mode=0o640)
        os.setxattr(home_file, ACL_ACCESS, posix_acl((ACL_USER, 4, 65534)))
        os.setxattr(home_file, "user.kestrelane-e2e", b"kept")
        # A directory whose default list a new file inherits; the old file has none of it.
        config_dir = os.path.join(srv.home, CONFIG_DIR)
        os.makedirs(config_dir)
        os.setxattr(config_dir, ACL_DEFAULT, posix_acl((ACL_USER, 6, 65534)))
        config_file = srv.write_home(CONFIG_TOKEN_FILE, "old-config-token")
        with contextlib.suppress(OSError):
            os.removexattr(config_file, ACL_ACCESS)
        os.chmod(config_file, 0o600)
        before = {path: (attributes(path), os.stat(path)) for path in (home_file, config_file)}
        with srv:
            token = self.assertNewToken(reset(body(TOKEN)))
            self.assertFiles(srv.home, token)
            for path, (attrs, old) in before.items():
                with self.subTest(path=path):
                    new = os.stat(path)
                    self.assertEqual(attributes(path), attrs)
                    self.assertEqual((new.st_uid, new.st_gid, new.st_mode),
                                     (old.st_uid, old.st_gid, old.st_mode))
                    # Still replaced whole, not rewritten in place: a crash cannot cut it.
                    self.assertNotEqual(new.st_ino, old.st_ino)
            self.assertEqual(sorted(os.listdir(config_dir)), ["auth-token"])

    @unittest.skipUnless(SETPRIV, "setpriv is not installed")
    def test_a_token_file_this_user_may_not_write_stays_as_it_is(self):
        # The server runs without the capabilities that let root write any file, so that a
        # read-only token file is one it may not write, as for any other user; its directory is
        # writable, so a rename would still get past that.
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN}, wrapper=[SETPRIV, NO_OVERRIDE])
        home_file = srv.write_home(HOME_TOKEN_FILE, "old-home-token", mode=0o400)
        shell = subprocess.run([SETPRIV, NO_OVERRIDE, "sh", "-c", 'echo x > "$1"', "sh",
                                home_file], capture_output=True, text=True)
        self.assertNotEqual(shell.returncode, 0, "the user may write the file after all")
        before = os.stat(home_file)
        with srv:
            token = self.assertNewToken(reset(body(TOKEN)))
            self.assertEqual(read(home_file), b"old-home-token")
            after = os.stat(home_file)
            self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
            # The other file is written as ever, and the failure is not reported.
            self.assertEqual(read(os.path.join(srv.home, CONFIG_TOKEN_FILE)), token.encode())
            self.assertEqual(sorted(os.listdir(srv.home)), [".config", HOME_TOKEN_FILE])
            self.assertPasses(token)

    def test_a_later_start_reads_the_new_token(self):
        with tempfile.TemporaryDirectory(prefix="kestrelane-home-") as home:
            write_file(os.path.join(home, HOME_TOKEN_FILE), TOKEN + "\n")
            with Server(home=home):
                token = self.assertNewToken(reset(body(TOKEN)))
                self.assertPasses(TOKEN)
            with Server(home=home):
                self.assertPasses(token)
                self.assertRefused(TOKEN)  # it was accepted only through the old file content

    def test_home_that_cannot_hold_the_files(self):
        cases = [
            # (case, HOME relative to the server's directory; None: unset, "": empty)
            ("HOME unset", None),
            ("HOME empty", ""),
            ("HOME is a regular file", "plain"),
            ("HOME under a regular file", "plain/home"),
        ]
        for case, home in cases:
            srv = Server(env={"QUILLFERN_BRIDGE_AUTH_TOKEN": TOKEN}, home=None)
            plain = write_file(os.path.join(srv.dir, "plain"), "not a directory\n")
            if home is not None:
                srv.env["HOME"] = os.path.join(srv.dir, home) if home else ""
            with self.subTest(case=case), srv:
                token = self.assertNewToken(reset(body(TOKEN)))
                self.assertPasses(token)
                self.assertPasses(TOKEN)
                again = self.assertNewToken(reset(body(token)))
                self.assertPasses(again)
                self.assertEqual(read(plain), b"not a directory\n")


class RestartTest(unittest.TestCase, ResetAssertions):
    def test_jobs_restarted_about_a_second_later(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
        launchctl = srv.fake("launchctl")
        launchctl.otherwise(exit=0)
        expected = restart_calls()
        # One job fails; the first one takes a while, so the next must wait for it.
        launchctl.on(expected[3], exit=1)
        launchctl.on(expected[0], delay=0.7)
        with srv:
            sent = time.monotonic()
            token = self.assertNewToken(reset(body(TOKEN)))
            self.assertEqual(launchctl.calls(), [])  # the reply does not wait for the restarts
            self.assertPasses(token)
            time.sleep(max(0.0, sent + 0.5 - time.monotonic()))
            self.assertEqual(launchctl.calls(), [])
            launchctl.wait_calls(1)
            time.sleep(0.3)
            self.assertEqual(launchctl.calls(), expected[:1])  # one after another
            # Requests are answered while a restart runs.
            self.assertEqual(request("GET", "/auth/status").body, REQUIRED)
            self.assertPasses(token)
            calls = launchctl.wait_calls(8)
            self.assertEqual(calls, expected)
            time.sleep(0.5)  # and no more calls follow
            self.assertEqual(launchctl.calls(), expected)

    def test_each_reset_restarts_the_jobs(self):
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
        launchctl = srv.fake("launchctl")
        launchctl.otherwise(exit=0, delay=0.2)
        with srv:
            first = self.assertNewToken(reset(body(TOKEN)))
            self.assertNewToken(reset(body(first)))
            calls = launchctl.wait_calls(16, timeout=20)
            time.sleep(0.5)
            self.assertEqual(launchctl.calls(), calls)
            # Two tasks, each running the eight calls in order: at every point of the log, a
            # job has run no more often than the one before it.
            self.assertEqual(sorted(calls), sorted(restart_calls() * 2))
            expected = restart_calls()
            counts = dict.fromkeys(expected, 0)
            for n, call in enumerate(calls):
                counts[call] += 1
                i = expected.index(call)
                if i:
                    self.assertLessEqual(counts[call], counts[expected[i - 1]], calls[:n + 1])


class OwnRestartTest(unittest.TestCase, ResetAssertions):
    def test_no_reset_is_in_flight_while_this_process_restarts(self):
        # The seventh job is this program itself: while launchctl restarts it, a reset that had
        # written the files but not yet replied would leave them holding a token no client got.
        srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
        launchctl = srv.fake("launchctl")
        launchctl.otherwise(exit=0)
        expected = restart_calls()
        launchctl.on(expected[6], delay=2.0)
        with srv:
            first = self.assertNewToken(reset(body(TOKEN)))
            launchctl.wait_calls(7)
            seventh_logged = time.monotonic()
            outcome = {}

            def second_reset():
                outcome["resp"] = reset(body(first))
                outcome["at"] = time.monotonic()

            worker = threading.Thread(target=second_reset)
            worker.start()
            # Meanwhile the catalogue and the token status are answered as ever.
            self.assertPasses(first)
            self.assertEqual(request("GET", "/auth/status").body, REQUIRED)
            self.assertNotIn("resp", outcome, "the reset did not wait for the restart")
            worker.join(IO_TIMEOUT)
            second = self.assertNewToken(outcome["resp"])
            # The reset ended only after the restart command had returned, which takes 2 s from
            # its logged call: a reset that did not wait replies within a few milliseconds of
            # being sent. The jobs then ran in their order; the eighth is in the log once the
            # fake has logged it, which may be after the reply.
            self.assertGreaterEqual(outcome["at"] - seventh_logged, 0.5,
                                    "the reset replied before the restart command returned")
            launchctl.wait_calls(8)
            self.assertEqual(launchctl.calls()[:8], expected)
            self.assertFiles(srv.home, second)
            self.assertPasses(second)


class CrashTest(unittest.TestCase):
    ROUNDS = 12

    def test_token_files_stay_whole_when_the_server_is_killed(self):
        token_re = re.compile(rb"[A-Za-z0-9+/]{43}=")
        rng = random.Random(20240517)
        with tempfile.TemporaryDirectory(prefix="kestrelane-home-") as home:
            paths = [os.path.join(home, HOME_TOKEN_FILE), os.path.join(home, CONFIG_TOKEN_FILE)]
            write_file(paths[0], TOKEN)
            write_file(paths[1], TOKEN)
            issued = 0
            for round_no in range(self.ROUNDS):
                srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN}, home=home)
                stop = threading.Event()
                done = []

                def stream():
                    try:
                        with Connection() as conn:
                            while not stop.is_set():
                                resp = conn.request("POST", ROUTE, body=body(TOKEN))
                                if resp.status == 200:
                                    done.append(resp)
                    except (OSError, AssertionError):
                        pass  # the server was killed under it

                with srv:
                    worker = threading.Thread(target=stream, daemon=True)
                    worker.start()
                    time.sleep(rng.uniform(0.05, 0.4))
                # Leaving the block killed the server with SIGKILL, in the middle of the stream.
                stop.set()
                worker.join(IO_TIMEOUT)
                self.assertFalse(worker.is_alive())
                issued += len(done)
                for path in paths:
                    with self.subTest(round=round_no, path=path):
                        content = read(path)
                        self.assertTrue(content == TOKEN.encode() or token_re.fullmatch(content),
                                        content)
            self.assertGreater(issued, 0)


if __name__ == "__main__":
    unittest.main()
