"""What `cmake --install` puts down, and whether the systemd user unit's sandbox lets the server
do its work.

The installed unit and its optional sandbox drop-in are checked by systemd's own tools
(`systemd-analyze --user verify`, and `systemd-analyze security --offline=yes` for their exposure
scores), and the unit is held to what a user manager can apply without privileges. This machine
runs no service manager, so the unit cannot be started here (scripts/check-systemd starts it
under a real one); instead the server runs under strace through a probe, a reset and its restart
task, with the real sh, curl, python3, grep, find and wc, and every system call, socket family,
memory mapping and file write of it and its children is held against the settings of the unit
and its drop-in. The real systemctl and pgrep are traced the same way, on their own. A second
run has the kernel enforce the file-system part: a mount namespace in which everything but the
home directory is read-only, and no_new_privs.
"""

import os
import plistlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from testkit.net import ADDRESS, accepts
from testkit.procfs import children
from testkit.server import Server
from testkit.services import ModelGateway
from testkit.system import server_binary
from testkit.waiting import IO_TIMEOUT, START_TIMEOUT
from testkit.wire import request

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
UNIT = "kestrelane-api.service"
DROPIN = "sandbox.conf"
# systemd-analyze's exposure scores: the unit as shipped counts the namespaces it leaves to the
# drop-in; with the drop-in it must stay as low as the full sandbox rates.
MAX_EXPOSURE_UNIT = 6.5
MAX_EXPOSURE = 4.5
# Settings a user manager cannot apply without a user namespace of the service's own: they need a
# mount, UTS or network namespace, or they drop capabilities from the bounding set, which needs
# CAP_SETPCAP. systemd 252 fails the start for some (218/CAPABILITIES) and skips the rest
# without a word; 253 and later make the user namespace by themselves, and where none may be
# made they behave like 252. So they belong in the drop-in, beside PrivateUsers=yes.
NEED_USER_NAMESPACE = {
    "ProtectSystem", "ProtectHome", "ReadWritePaths", "ReadOnlyPaths", "InaccessiblePaths",
    "ExecPaths", "NoExecPaths", "BindPaths", "BindReadOnlyPaths", "TemporaryFileSystem",
    "PrivateTmp", "PrivateDevices", "PrivateNetwork", "PrivateIPC", "PrivateMounts",
    "ProtectHostname", "ProtectClock", "ProtectKernelTunables", "ProtectKernelModules",
    "ProtectKernelLogs", "ProtectControlGroups", "ProtectProc", "ProcSubset",
    "CapabilityBoundingSet", "PrivateUsers",
}
TOKEN = "install-test-token"
TOKEN_FILES = (".orvellane_auth_token", ".config/kestrelane/auth-token")
COMMAND_TIMEOUT = 120
LABEL_PREFIX = os.environ.get("KESTRELANE_LABEL_PREFIX", "dev.kestrelane")


def build_dir():
    return os.path.dirname(os.path.realpath(server_binary()))


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    done = subprocess.run(["cmake", "--install", build_dir(), "--prefix", prefix],
                          capture_output=True, text=True, env=env, timeout=COMMAND_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(f"cmake --install failed:\n{done.stdout}{done.stderr}")
    return done.stdout


def unit_settings(path):
    """[(key, value)] of the unit file, in order, comments left out."""
    settings = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")):
                key, _, value = line.partition("=")
                settings.append((key, value))
    return settings


def installed_files(prefix):
    """(unit, drop-in) as installed below a prefix other than /usr and /usr/local."""
    return (os.path.join(prefix, "share/systemd/user", UNIT),
            os.path.join(prefix, "share/kestrelane-api", DROPIN))


def put_dropin(home, dropin):
    """The drop-in where the user's manager reads it, as the README has the user copy it."""
    where = os.path.join(home, ".config/systemd/user", UNIT + ".d")
    os.makedirs(where, exist_ok=True)
    shutil.copy(dropin, where)


def setting(settings, key):
    values = [v for k, v in settings if k == key]
    return values[-1] if values else None


def user_env(home):
    runtime = os.path.join(home, ".runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home, "XDG_RUNTIME_DIR": runtime,
            "SYSTEMD_LOG_LEVEL": "notice"}


def syscall_groups():
    """{"@group": [members]} as this machine's systemd lists them."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True,
                         check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())
    return groups


def expand(name, groups):
    if not name.startswith("@"):
        return {name}
    return set().union(*(expand(member, groups) for member in groups[name]))


def allowed_syscalls(settings):
    """The system calls a unit's SystemCallFilter= lines allow, applied in order."""
    groups = syscall_groups()
    allowed = None
    for key, value in settings:
        if key != "SystemCallFilter":
            continue
        deny = value.startswith("~")
        names = set().union(*(expand(n, groups) for n in value.lstrip("~").split()))
        if deny:
            allowed = (allowed if allowed is not None else set()) - names
        else:
            allowed = names if allowed is None else allowed | names
    return allowed


TRACE_LINE = re.compile(r"^(\d+) +([a-z_0-9]+)\((.*)$")
UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^(\d+) +<\.\.\. ([a-z_0-9]+) resumed>(.*)$")
RESULT = re.compile(r"\) += (-?\d+)")


def traced_calls(path):
    """[(pid, syscall, arguments and result)] of an `strace -f -o` file, a call that another
    process interrupted joined up again."""
    calls, pending = [], {}
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = RESUMED.match(line)
            if m:
                pid, name = int(m.group(1)), m.group(2)
                calls.append((pid, name, pending.pop((pid, name), "") + m.group(3)))
                continue
            m = TRACE_LINE.match(line)
            if not m:
                continue
            pid, name, rest = int(m.group(1)), m.group(2), m.group(3)
            if rest.endswith(UNFINISHED):
                pending[(pid, name)] = rest[:-len(UNFINISHED)]
            else:
                calls.append((pid, name, rest))
    return calls


def succeeded(rest):
    m = RESULT.search(rest)
    return m is not None and int(m.group(1)) >= 0


def strace_command(trace):
    return [shutil.which("strace"), "-f", "-qq", "-s", "256", "-o", trace]


class InstallLayoutTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrelane-install-")
        self.addCleanup(self.tmp.cleanup)
        self.home = os.path.join(self.tmp.name, "home")
        os.mkdir(self.home)

    def test_home_prefix_unit_is_found_and_verifies(self):
        prefix = os.path.join(self.home, ".local")
        install(prefix)
        unit, dropin = installed_files(prefix)
        binary = os.path.join(prefix, "bin/kestrelane-api")
        self.assertTrue(os.access(binary, os.X_OK))
        settings = unit_settings(unit)
        self.assertEqual(setting(settings, "ExecStart"), binary)
        self.assertEqual(setting(settings, "Documentation"),
                         f"file://{prefix}/share/doc/kestrelane-api/README.md")
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share/doc/kestrelane-api/README.md")))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share/doc/kestrelane-api/LICENSE")))
        self.assertIsNone(setting(settings, "After"))

        env = user_env(self.home)
        paths = subprocess.run(["systemd-analyze", "--user", "unit-paths"], env=env,
                               capture_output=True, text=True, check=True).stdout.split()
        self.assertIn(os.path.dirname(unit), paths)
        # By name, as the README has it: the unit the user manager finds, then with the drop-in.
        for dropped in (False, True):
            with self.subTest(dropin=dropped):
                if dropped:
                    put_dropin(self.home, dropin)
                verify = subprocess.run(["systemd-analyze", "--user", "verify", UNIT], env=env,
                                        capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
                self.assertEqual((verify.returncode, verify.stdout, verify.stderr), (0, "", ""))

    def test_unit_needs_no_user_namespace(self):
        """The unit as shipped starts under any user manager: what needs a user namespace is in
        the drop-in, which makes one."""
        prefix = os.path.join(self.home, ".local")
        install(prefix)
        unit, dropin = installed_files(prefix)
        unit_keys = {key for key, _ in unit_settings(unit)}
        self.assertEqual(sorted(unit_keys & NEED_USER_NAMESPACE), [])
        dropin_settings = unit_settings(dropin)
        self.assertEqual(setting(dropin_settings, "PrivateUsers"), "yes")
        self.assertLessEqual({key for key, _ in dropin_settings}, NEED_USER_NAMESPACE)
        # Kept in the unit: what an unprivileged process imposes on itself.
        self.assertLessEqual({"NoNewPrivileges", "SystemCallFilter", "SystemCallArchitectures",
                              "RestrictAddressFamilies", "RestrictNamespaces",
                              "MemoryDenyWriteExecute", "UMask"}, unit_keys)
        self.assertEqual(setting(unit_settings(unit), "NoNewPrivileges"), "yes")
        # Each names the other where it is installed.
        with open(unit) as f:
            self.assertIn(dropin, f.read())
        with open(dropin) as f:
            self.assertIn(f"cp {dropin} ", f.read())

    def test_system_prefixes(self):
        # (prefix, where systemd's user manager reads units for it)
        cases = [("/usr", subprocess.run(["pkg-config", "--variable=systemduserunitdir", "systemd"],
                                         capture_output=True, text=True).stdout.strip()
                  or "/usr/lib/systemd/user"),
                 ("/usr/local", "/usr/local/lib/systemd/user"),
                 ("/opt/kestrelane", "/opt/kestrelane/share/systemd/user")]
        for prefix, unit_dir in cases:
            with self.subTest(prefix=prefix):
                destdir = os.path.join(self.tmp.name, "root" + prefix.replace("/", "_"))
                install(prefix, destdir=destdir)
                unit = destdir + os.path.join(unit_dir, UNIT)
                self.assertEqual(setting(unit_settings(unit), "ExecStart"),
                                 f"{prefix}/bin/kestrelane-api")
                self.assertTrue(os.path.isfile(destdir + f"{prefix}/bin/kestrelane-api"))
                self.assertTrue(os.path.isfile(
                    destdir + f"{prefix}/share/kestrelane-api/{LABEL_PREFIX}.api.plist"))
                dropin = f"{prefix}/share/kestrelane-api/{DROPIN}"
                with open(destdir + dropin) as f:
                    self.assertIn(f"cp {dropin} ", f.read())

    def test_exposure_score(self):
        prefix = os.path.join(self.home, ".local")
        install(prefix)
        unit, dropin = installed_files(prefix)
        # (scope, with the drop-in, bound); the system manager reads no user's drop-ins.
        cases = [([], False, MAX_EXPOSURE_UNIT), (["--user"], False, MAX_EXPOSURE_UNIT),
                 (["--user"], True, MAX_EXPOSURE)]
        scores = {}
        for scope, dropped, bound in cases:
            with self.subTest(scope=scope, dropin=dropped):
                if dropped:
                    put_dropin(self.home, dropin)
                done = subprocess.run(["systemd-analyze", *scope, "security", "--offline=yes",
                                       "--no-pager", unit], env=user_env(self.home),
                                      capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
                found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout)
                self.assertIsNotNone(found, done.stdout + done.stderr)
                self.assertLessEqual(float(found.group(1)), bound, done.stdout)
                scores[bool(scope), dropped] = float(found.group(1))
        # The drop-in was read: it is what brings the score down.
        self.assertLess(scores[True, True], scores[True, False])

    def test_launchd_agent(self):
        prefix = os.path.join(self.home, ".local")
        install(prefix)
        binary = os.path.join(prefix, "bin/kestrelane-api")
        with open(os.path.join(prefix, "share/kestrelane-api", f"{LABEL_PREFIX}.api.plist"),
                  "rb") as f:
            agent = plistlib.load(f)
        self.assertEqual(agent["Label"], f"{LABEL_PREFIX}.api")
        self.assertEqual(agent["ProgramArguments"][-1], binary)
        path = agent["EnvironmentVariables"]["PATH"].split(":")
        self.assertLess(path.index("/opt/homebrew/bin"), path.index("/usr/bin"))
        self.assertLess(path.index("/usr/local/bin"), path.index("/usr/bin"))
        self.assertGreater(agent["SoftResourceLimits"]["NumberOfFiles"], 256)
        self.assertTrue(agent["RunAtLoad"] and agent["KeepAlive"])

        # The agent's program line, as launchd would run it: the shell becomes the server
        # itself and its log goes below the home directory.
        logs = os.path.join(self.home, "Library/Logs")
        os.makedirs(logs)
        proc = subprocess.Popen(agent["ProgramArguments"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={"HOME": self.home, **agent["EnvironmentVariables"]},
                                start_new_session=True)
        try:
            deadline = time.monotonic() + START_TIMEOUT
            while not accepts():
                self.assertIsNone(proc.poll())
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            self.assertEqual(os.path.realpath(f"/proc/{proc.pid}/exe"), os.path.realpath(binary))
            with open(os.path.join(logs, "kestrelane-api.log")) as f:
                self.assertTrue(f.readline().rstrip("\n").endswith(
                    f"kestrelane api listening on {ADDRESS}"))
        finally:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=IO_TIMEOUT)


class ConfigureWithoutGoogleTestTest(unittest.TestCase):
    """`make run` configures the release build without GoogleTest; `make test` insists on it.
    GoogleTest is installed here, so CMake is told not to find it."""

    def configure(self, *options):
        with tempfile.TemporaryDirectory(prefix="kestrelane-configure-") as binary:
            return subprocess.run(["cmake", "--preset", "release", "-B", binary,
                                   "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", *options], cwd=SOURCE,
                                  capture_output=True, text=True, timeout=COMMAND_TIMEOUT,
                                  stdin=subprocess.DEVNULL)

    def test_tests_left_out_or_required(self):
        for options, status in ((["-DKESTRELANE_TESTS=AUTO"], 0), ([], 0),
                                (["-DKESTRELANE_TESTS=OFF"], 0), (["-DKESTRELANE_TESTS=ON"], 1)):
            with self.subTest(options=options):
                done = self.configure(*options)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                if status == 0 and options != ["-DKESTRELANE_TESTS=OFF"]:
                    self.assertIn("GoogleTest not found: the tests are left out", done.stdout)


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class SandboxTest(unittest.TestCase):
    """The settings of the unit and its sandbox drop-in against what the server and its children
    do."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kestrelane-sandbox-")
        install(os.path.join(cls.tmp.name, "prefix"))
        unit, dropin = installed_files(os.path.join(cls.tmp.name, "prefix"))
        cls.settings = unit_settings(unit) + unit_settings(dropin)
        cls.trace = os.path.join(cls.tmp.name, "server.trace")
        wrapper = os.path.join(cls.tmp.name, "traced-server")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec " + " ".join(strace_command(cls.trace)) + " "
                    + server_binary() + "\n")
        os.chmod(wrapper, 0o755)

        saved = os.environ["KESTRELANE_BIN"]
        os.environ["KESTRELANE_BIN"] = wrapper
        try:
            srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
            srv.fake("systemctl").on("--user is-active kestrelane-bridge.service", "active\n")
            srv.fake("pgrep").on("-af openclaw", "41 openclaw agent\n")
            srv.write_home(".local/share/kestrelane/litellm-config.yaml",
                           "model_list:\n  - model_name: a\n")
            srv.write_home(".codex/skills/one/SKILL.md", "skill\n")
            with srv, ModelGateway('{"data": [{"id": "m"}]}'):
                cls.health = request("GET", "/health", {"Authorization": TOKEN},
                                     timeout=COMMAND_TIMEOUT)
                cls.reset = request("POST", "/auth/reset",
                                    body=b'{"currentToken": "%s"}' % TOKEN.encode(),
                                    timeout=COMMAND_TIMEOUT)
                cls.kickstarts = srv.fake("launchctl").wait_calls(8, timeout=COMMAND_TIMEOUT)
                cls.home = srv.home
                cls.fakes_dir = os.path.join(srv.dir, "fakes")
                cls.token_files = {}
                for name in TOKEN_FILES:
                    with open(os.path.join(srv.home, name)) as f:
                        cls.token_files[name] = f.read()
                # End the server itself, so that strace sees it go and writes out its trace.
                [traced] = children(srv.pid)
                os.kill(traced.pid, signal.SIGKILL)
                srv.wait_exit()
        finally:
            os.environ["KESTRELANE_BIN"] = saved
        cls.calls = traced_calls(cls.trace)
        cls.server_pid = min(pid for pid, _, _ in cls.calls)

        # The real systemctl and pgrep, on their own: what they do on this machine (no service
        # manager runs here, so systemctl only gets as far as its failing connection attempts).
        cls.tool_trace = os.path.join(cls.tmp.name, "tools.trace")
        for args in (["systemctl", "is-active", "kestrelane-console.service"],
                     ["systemctl", "--user", "is-enabled", "kestrelane-console.service"],
                     ["pgrep", "-af", "openclaw|codex"]):
            subprocess.run([*strace_command(cls.tool_trace + "." + args[-2]),
                            shutil.which(args[0]), *args[1:]], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=COMMAND_TIMEOUT,
                           env={"PATH": "/usr/bin:/bin", "HOME": cls.home})
        cls.tool_calls = []
        for name in os.listdir(cls.tmp.name):
            if name.startswith("tools.trace."):
                cls.tool_calls += traced_calls(os.path.join(cls.tmp.name, name))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def all_calls(self):
        return self.calls + self.tool_calls

    def test_the_work_was_done(self):
        self.assertEqual(self.health.status, 200)
        report = self.health.json()
        self.assertEqual(report["metrics"]["activeModels"], 1)
        self.assertEqual(report["metrics"]["skillsAvailable"], 1)
        self.assertEqual(report["services"][2]["state"], "active")
        self.assertEqual(self.reset.status, 200)
        token = self.reset.json()["token"]
        self.assertEqual(self.token_files, {name: token for name in TOKEN_FILES})
        self.assertEqual(len(self.kickstarts), 8)
        names = {name for _, name, _ in self.calls}
        self.assertTrue({"execve", "socket", "connect"} <= names, names)

    def test_system_calls_pass_the_filter(self):
        allowed = allowed_syscalls(self.settings)
        self.assertIsNotNone(allowed)
        self.assertIn("pidfd_open", allowed)
        used = {name for _, name, _ in self.all_calls()}
        self.assertEqual(sorted(used - allowed), [])

    def test_socket_families(self):
        families = set(setting(self.settings, "RestrictAddressFamilies").split())
        used = set()
        for _, name, rest in self.all_calls():
            if name in ("socket", "socketpair"):
                used.add(rest.split(",")[0])
        self.assertIn("AF_INET", used)
        self.assertLessEqual(used, families)

    def test_no_writable_executable_memory(self):
        # MemoryDenyWriteExecute refuses a mapping that is both, and making one executable
        # after it was writable.
        for pid, name, rest in self.all_calls():
            if name in ("mmap", "mprotect", "pkey_mprotect"):
                with self.subTest(pid=pid, call=name):
                    self.assertFalse("PROT_WRITE" in rest and "PROT_EXEC" in rest, rest)

    def test_no_namespaces_personality_or_realtime(self):
        for _, name, rest in self.all_calls():
            with self.subTest(call=name):
                self.assertNotIn(name, ("unshare", "setns", "sched_setscheduler"))
                if name in ("clone", "clone3"):
                    self.assertNotIn("CLONE_NEW", rest)
                if name == "personality":
                    # LockPersonality lets a process read its execution domain, not change it.
                    self.assertRegex(rest, r"^(0xffffffff|PER_LINUX)\)")

    def test_writes_stay_in_the_home_directory(self):
        # ProtectSystem=strict leaves only ReadWritePaths writable (and the unit's private /tmp
        # and /dev); the fakes' own call logs are the test's, not the server's.
        writable = [p.replace("%h", self.home) for p in
                    setting(self.settings, "ReadWritePaths").split()]
        self.assertEqual(setting(self.settings, "ProtectSystem"), "strict")
        for name in TOKEN_FILES:
            path = os.path.join(self.home, name)
            self.assertTrue(any(os.path.dirname(path).startswith(w) for w in writable), path)
        written = []
        for _, name, rest in self.all_calls():
            if not succeeded(rest):
                continue
            m = re.match(r'(?:AT_FDCWD|\d+(?:<[^>]*>)?), "([^"]*)", ([A-Z_|]+)', rest) \
                if name == "openat" else None
            if m and re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", m.group(2)):
                written.append(m.group(1))
            elif name in ("mkdir", "rename", "unlink", "mkdirat", "renameat", "renameat2",
                          "unlinkat"):
                written += re.findall(r'"([^"]*)"', rest)
        self.assertTrue(written)
        for path in written:
            with self.subTest(path=path):
                self.assertTrue(path.startswith("/"), path)
                absolute = os.path.normpath(path)
                self.assertTrue(absolute.startswith((self.home + "/", self.fakes_dir + "/",
                                                     "/dev/")), absolute)


# Runs the server in a mount namespace of its own in which every file system is read-only but
# the directories named, then with no_new_privs: what ProtectSystem=strict, ReadWritePaths= and
# NoNewPrivileges= make of the world.
READ_ONLY_WRAPPER = """import os, subprocess, sys
writable, binary = sys.argv[1:-1], sys.argv[-1]
mount = lambda *args: subprocess.run(["/bin/mount", *args], check=True, stdin=subprocess.DEVNULL)
mount("--make-rprivate", "/")
for path in writable:
    mount("--bind", path, path)
points = [line.split()[4] for line in open("/proc/self/mountinfo")]
mount("-o", "remount,bind,ro", "/")
for point in points:
    if point != "/" and point not in writable and not point.startswith(("/proc", "/sys", "/dev")):
        subprocess.run(["/bin/mount", "-o", "remount,bind,ro", point], stderr=subprocess.DEVNULL)
os.execv("/usr/bin/setpriv", ["setpriv", "--no-new-privs", binary])
"""


@unittest.skipUnless(os.path.exists("/usr/bin/setpriv"), "needs setpriv")
class ReadOnlySystemTest(unittest.TestCase):
    """The probe and a reset with the file system read-only but for the home directory."""

    def test_probe_and_reset(self):
        with tempfile.TemporaryDirectory(prefix="kestrelane-readonly-") as tmp:
            script = os.path.join(tmp, "read_only.py")
            with open(script, "w") as f:
                f.write(READ_ONLY_WRAPPER)
            wrapper = os.path.join(tmp, "read-only-server")
            srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN})
            fakes = os.path.join(srv.dir, "fakes")
            unshare = ["/usr/bin/unshare", "-m"] if os.getuid() == 0 else \
                ["/usr/bin/unshare", "-rm"]
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec " + " ".join(
                    [*unshare, "/usr/bin/python3", script, srv.home, fakes, server_binary()])
                    + "\n")
            os.chmod(wrapper, 0o755)
            # Each launchctl call also tries to write beside the home directory, and logs whether
            # it could.
            outside = os.path.join(srv.dir, "outside")
            probe_log = os.path.join(fakes, "write-attempts")
            srv.fake("launchctl").prologue(
                f"if /usr/bin/touch {outside} 2>/dev/null; then echo writable >>{probe_log}; "
                f"else echo read-only >>{probe_log}; fi")
            srv.write_home(".codex/skills/one/SKILL.md", "skill\n")
            saved = os.environ["KESTRELANE_BIN"]
            os.environ["KESTRELANE_BIN"] = wrapper
            try:
                with srv:
                    health = request("GET", "/health", {"Authorization": TOKEN},
                                     timeout=COMMAND_TIMEOUT)
                    reset = request("POST", "/auth/reset",
                                    body=b'{"currentToken": "%s"}' % TOKEN.encode(),
                                    timeout=COMMAND_TIMEOUT)
                    srv.fake("launchctl").wait_calls(8, timeout=COMMAND_TIMEOUT)
                    self.assertEqual(health.status, 200)
                    self.assertEqual(health.json()["metrics"]["skillsAvailable"], 1)
                    self.assertEqual(reset.status, 200)
                    token = reset.json()["token"]
                    for name in TOKEN_FILES:
                        with open(os.path.join(srv.home, name)) as f:
                            self.assertEqual(f.read(), token, name)
                    with open(probe_log) as f:
                        self.assertEqual(set(f.read().split()), {"read-only"})
                    self.assertFalse(os.path.exists(outside))
            finally:
                os.environ["KESTRELANE_BIN"] = saved


if __name__ == "__main__":
    unittest.main()
