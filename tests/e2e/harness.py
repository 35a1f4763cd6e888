"""End-to-end harness: runs the built kestrelane-api binary and talks to it over real sockets.

Each test file runs in a network namespace of its own (run_in_netns.sh), so the fixed address
127.0.0.1:8788 is free for it; servers within one file run one after another. Standard library
only.

    srv = Server(env={"BRIDGE_AUTH_TOKEN": "tok"})
    srv.write_home(".config/kestrelane/auth-token", "other\n")
    srv.fake("systemctl").on("is-active litellm", output="active\n", exit=0)
    with srv:
        resp = request("GET", "/services", {"Authorization": "tok"})
        assert resp.status == 200
        print(srv.fake("systemctl").calls())   # ["is-active litellm", ...]

Server(env, home, path, real, fakes, cwd)  the process; set up before `with`, started by it
    .fake(name) -> Fake, .write_home(relpath, content), .link_real(name)
    .start(wait=False) / .wait_exit() -> status, for a server expected to end by itself
    .log() / .log_lines() (standard error), .pid, .alive(), .home, .dir, .env
Fake  a scripted outside program: .on(args, output, exit, delay, glob), .otherwise(...),
    .calls(), .wait_calls(n), .clear_calls(), .clear()
request(method, target, headers, body, version=...) -> Response   one request, new connection
Connection()  .send(bytes), .send_in_background(bytes), .request(...), .read_response(method),
    .read_responses(n, methods), .read_until_close(), .closed_by_server(timeout)
raw(bytes) -> bytes   everything until the server closes (or the timeout)
build_request(...) -> bytes, parse_response(data, pos, method, eof), parse_responses(data)
Response  .status, .reason, .version, .headers (Headers: .get, .get_all, .names, in), .body,
    .raw, .chunked, .header(name), .text(), .json()
"""

import collections
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

HOST = "127.0.0.1"
PORT = 8788
ADDRESS = f"{HOST}:{PORT}"

# How long the harness waits for things that should happen promptly. These are bounds that keep a
# broken server from hanging the suite, not expectations of speed (sanitizer builds are slow).
START_TIMEOUT = 20.0
IO_TIMEOUT = 10.0

# Programs the system calls that the harness replaces by default.
DEFAULT_FAKES = ("systemctl", "pgrep", "launchctl")

# Variables the server's environment may inherit: sanitizer settings only.
_PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

_SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# Values of the cross-origin policy, shared by the test files.
FALLBACK_ORIGIN = "http://127.0.0.1:17000"
CONSOLE_ORIGIN = os.environ.get("KESTRELANE_CONSOLE_ORIGIN", "https://console.kestrelane.dev")
ALLOW_METHODS = "GET, OPTIONS"
ALLOW_HEADERS = "Authorization, Content-Type, X-Bridge-Token, X-Kestrelane-Token"
CORS_HEADER_NAMES = ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                     "Access-Control-Allow-Headers")

# IMF-fixdate, the form of the Date header.
DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
                     r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                     r"\d{2}:\d{2}:\d{2} GMT$")


def server_binary():
    path = os.environ.get("KESTRELANE_BIN")
    if not path:
        raise RuntimeError("KESTRELANE_BIN is not set: it must name the built kestrelane-api")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"KESTRELANE_BIN={path} is not an executable file")
    return path


def server_command():
    """The command line that starts the server: the binary, behind the emulator of a cross build
    (KESTRELANE_EMULATOR, a shell-quoted command line; empty or unset for a native build)."""
    return [*shlex.split(os.environ.get("KESTRELANE_EMULATOR", "")), server_binary()]


def target_platform():
    """(arch, os) of the machine the binary was built for, as /health names them: the build
    passes them in (KESTRELANE_TARGET_ARCH, KESTRELANE_TARGET_OS), since an emulated binary
    runs on a machine of another kind."""
    try:
        return os.environ["KESTRELANE_TARGET_ARCH"], os.environ["KESTRELANE_TARGET_OS"]
    except KeyError as e:
        raise RuntimeError(f"{e.args[0]} is not set: the build passes it to the tests") from None


def _system_program(name):
    found = shutil.which(name, path=_SYSTEM_PATH)
    if not found:
        raise RuntimeError(f"{name} not found in {_SYSTEM_PATH}")
    return os.path.realpath(found)


# --------------------------------------------------------------------------------------------
# Fake outside programs
# --------------------------------------------------------------------------------------------

# The fake runs under the server's PATH, which holds no real tools, so it uses shell built-ins
# and absolute paths only. Each rules line is KIND<TAB>PATTERN<TAB>EXIT<TAB>DELAY<TAB>OUTFILE.
# KIND "=" matches the joined arguments exactly, "~" as a shell glob, "*" always. PATTERN and
# OUTFILE carry a leading "A" so that no field is ever empty (tabs would collapse); OUTFILE "A"
# means no output.
_FAKE_SCRIPT = """#!/bin/sh
# Fake {name}: logs its arguments, answers from its rules file.
IFS=' '
args="A$*"
printf '%s\\n' "$*" >>{calls}
{prologue}
while IFS='\t' read -r kind pattern code delay out; do
  case $kind in
    '=') [ "$pattern" = "$args" ] || continue ;;
    '~') case $args in $pattern) ;; *) continue ;; esac ;;
    '*') ;;
    *) continue ;;
  esac
  [ "$delay" = 0 ] || {sleep} "$delay"
  [ "$out" = A ] || {cat} "${{out#A}}"
  exit "$code"
done <{rules}
exit 1
"""


class Fake:
    """A fake outside program in the server's PATH.

    Every call appends one line to a calls log: its arguments joined by one space. The answer is
    that of the first matching rule, in the order the rules were added; when none matches, that of
    `otherwise` (by default: no output, exit status 1). Rules may change while the server runs.
    """

    def __init__(self, name, bindir, workdir):
        self.name = name
        self.path = os.path.join(bindir, name)
        self._dir = os.path.join(workdir, "fakes", name)
        os.makedirs(self._dir)
        self._calls = os.path.join(self._dir, "calls")
        self._rules_file = os.path.join(self._dir, "rules")
        self._rules = []
        self._default = ("", 1, 0.0)
        self._outputs = 0
        open(self._calls, "w").close()
        self._write_rules()
        self._write_script("")

    def prologue(self, commands):
        """Shell commands that the fake runs on every call after logging it and before it
        answers, for instance to record what the calling process handed down to it. `$$` is the
        fake's process id and `$*` its arguments; the commands run under the server's PATH, so
        they name outside programs by absolute path. Set it before the server starts."""
        self._write_script(commands)
        return self

    def _write_script(self, prologue):
        script = _FAKE_SCRIPT.format(name=self.name, calls=shlex.quote(self._calls),
                                     rules=shlex.quote(self._rules_file), prologue=prologue,
                                     sleep=_system_program("sleep"), cat=_system_program("cat"))
        tmp = self.path + ".new"
        with open(tmp, "w") as f:
            f.write(script)
        os.chmod(tmp, 0o755)
        os.replace(tmp, self.path)

    def on(self, args, output="", exit=0, delay=0.0, glob=False):
        """Answers a call whose arguments are `args` (a list, or the text joined by single spaces)
        with `output` on standard output and the exit status `exit`, after `delay` seconds.
        With glob=True, `args` is a shell pattern over the joined text. Returns self."""
        if not isinstance(args, str):
            args = " ".join(args)
        if "\t" in args or "\n" in args:
            raise ValueError("fake rules cannot match arguments holding tabs or line breaks")
        self._rules.append(("~" if glob else "=", args, exit, delay, output))
        self._write_rules()
        return self

    def otherwise(self, output="", exit=1, delay=0.0):
        """The answer when no rule matches. Returns self."""
        self._default = (output, exit, delay)
        self._write_rules()
        return self

    def clear(self):
        """Drops all rules (the default answer becomes: no output, status 1) and the calls log."""
        self._rules = []
        self._default = ("", 1, 0.0)
        self._write_rules()
        self.clear_calls()

    def calls(self):
        """The calls so far, oldest first, each as its arguments joined by single spaces."""
        with open(self._calls) as f:
            return f.read().splitlines()

    def clear_calls(self):
        open(self._calls, "w").close()

    def wait_calls(self, count, timeout=IO_TIMEOUT):
        """Waits until at least `count` calls are logged; gives the calls. Fails on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            calls = self.calls()
            if len(calls) >= count:
                return calls
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.name}: {len(calls)} calls after {timeout} s, "
                                     f"expected {count}: {calls}")
            time.sleep(0.02)

    def _output_file(self, output):
        if output == "" or output == b"":
            return "A"
        self._outputs += 1
        path = os.path.join(self._dir, f"out{self._outputs}")
        with open(path, "wb") as f:
            f.write(output.encode() if isinstance(output, str) else output)
        return "A" + path

    def _write_rules(self):
        lines = []
        for kind, args, code, delay, output in self._rules:
            lines.append(f"{kind}\tA{args}\t{int(code)}\t{_delay(delay)}\t{self._output_file(output)}")
        output, code, delay = self._default
        lines.append(f"*\tA\t{int(code)}\t{_delay(delay)}\t{self._output_file(output)}")
        tmp = self._rules_file + ".new"
        with open(tmp, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.replace(tmp, self._rules_file)


def _delay(seconds):
    return "0" if not seconds else f"{float(seconds):.3f}"


# --------------------------------------------------------------------------------------------
# The server process
# --------------------------------------------------------------------------------------------

class _Temp:
    """Marker: HOME is the server's own temporary home directory."""


class Server:
    """The binary from KESTRELANE_BIN, run with an exactly controlled environment.

    env      -- variables added to the environment (str or bytes values).
    home     -- Server.TEMP_HOME (default): a fresh directory, also `self.home`;
                None: HOME unset; any text (also ""): HOME set to it.
    path     -- directories appended to PATH behind the fake bin directory.
    real     -- names of real programs to link into the fake bin directory ("curl", ...).
    fakes    -- names of programs to fake (default: systemctl, pgrep, launchctl).
    cwd      -- the working directory (default: the temporary directory).
    stdin    -- the server's standard input, as subprocess takes it (default: the null device).

    The environment holds HOME (per `home`), PATH (the fake bin directory, then `path`), the
    sanitizer option variables when set, and `env`; nothing else is inherited. The fake bin
    directory holds a link to the real sh, the fakes and the `real` links.

    Use as a context manager: entering starts the server and waits until 127.0.0.1:8788 accepts
    connections; leaving kills it, checks that it is gone and that it had not exited by itself.
    """

    TEMP_HOME = _Temp

    def __init__(self, env=None, home=TEMP_HOME, path=(), real=(), fakes=DEFAULT_FAKES, cwd=None,
                 stdin=subprocess.DEVNULL):
        self._tmp = tempfile.TemporaryDirectory(prefix="kestrelane-e2e-")
        self.dir = self._tmp.name
        self.bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(self.bin_dir)
        os.symlink(_system_program("sh"), os.path.join(self.bin_dir, "sh"))
        for name in real:
            self.link_real(name)
        self.fakes = {name: Fake(name, self.bin_dir, self.dir) for name in fakes}

        if home is Server.TEMP_HOME:
            self.home = os.path.join(self.dir, "home")
            os.mkdir(self.home)
        else:
            self.home = home
        self.cwd = cwd or self.dir
        self.stdin = stdin
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.stdout_path = os.path.join(self.dir, "stdout.log")

        self.env = {}
        for name in _PASSED_THROUGH:
            if name in os.environ:
                self.env[name] = os.environ[name]
        if self.home is not None:
            self.env["HOME"] = self.home
        self.env["PATH"] = ":".join([self.bin_dir, *path])
        self.env.update(env or {})

        self.proc = None
        self.returncode = None
        self._exit_expected = False

    # -- set-up before start --

    def fake(self, name):
        """The Fake for `name`."""
        return self.fakes[name]

    def link_real(self, name):
        """Links the real program `name` into the fake bin directory."""
        os.symlink(_system_program(name), os.path.join(self.bin_dir, name))

    def write_home(self, relpath, content, mode=0o600):
        """Writes a file under the home directory (directories made as needed); gives its path."""
        if not self.home:
            raise ValueError("this server has no home directory")
        return write_file(os.path.join(self.home, relpath), content, mode)

    # -- running --

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def command(self):
        """The command line that start() runs."""
        return server_command()

    def start(self, wait=True):
        if self.proc is not None:
            raise RuntimeError("server already started")
        env = {_bytes(k): _bytes(v) for k, v in self.env.items()}
        with open(self.log_path, "wb") as err, open(self.stdout_path, "wb") as out:
            self.proc = subprocess.Popen(self.command(), env=env, cwd=self.cwd,
                                         stdin=self.stdin, stdout=out, stderr=err,
                                         start_new_session=True)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=START_TIMEOUT):
        """Polls until 127.0.0.1:8788 accepts a connection. Fails if the server exits first."""
        deadline = time.monotonic() + timeout
        while True:
            rc = self.proc.poll()
            if rc is not None:
                self.returncode = rc
                raise AssertionError(f"server exited with status {rc} before listening; "
                                     f"log:\n{self.log()}")
            try:
                socket.create_connection((HOST, PORT), timeout=1.0).close()
                return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"server not listening on {ADDRESS} after {timeout} s; "
                                     f"log:\n{self.log()}")
            time.sleep(0.02)

    def wait_exit(self, timeout=START_TIMEOUT):
        """Waits for the server to exit by itself; gives its exit status."""
        self._exit_expected = True
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"server still running after {timeout} s; log:\n{self.log()}")
        return self.returncode

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Kills the server (and anything it started), checks that it is gone and, unless
        wait_exit was used, that it had not exited on its own before."""
        if self.proc is None:
            return
        died = self.proc.poll()
        if died is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.returncode = self.proc.wait(timeout=IO_TIMEOUT)
        else:
            self.returncode = died
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)  # leftover children, if any
            except ProcessLookupError:
                pass
        try:
            os.kill(self.proc.pid, 0)
            raise AssertionError(f"server process {self.proc.pid} still exists after kill")
        except ProcessLookupError:
            pass
        if _accepts():
            raise AssertionError(f"{ADDRESS} still accepts connections after the server died")
        if died is not None and not self._exit_expected:
            raise AssertionError(f"server exited by itself with status {died}; "
                                 f"log:\n{self.log()}")

    def log(self):
        """Standard error of the server so far, as text."""
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        return self.log().splitlines()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def cleanup(self):
        self._tmp.cleanup()

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self._kill_quietly()
            self.cleanup()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None:
                self.stop()
            else:
                self._kill_quietly()
                log = self.log()
                if log.strip():
                    print(f"\n--- server log ---\n{log}--- end of server log ---")
        finally:
            self.cleanup()
        return False

    def _kill_quietly(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=IO_TIMEOUT)


def _accepts():
    try:
        socket.create_connection((HOST, PORT), timeout=1.0).close()
        return True
    except OSError:
        return False


def _bytes(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape")


def write_file(path, content, mode=0o600):
    """Writes `content` (text or bytes) to `path`, making directories; gives the path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.chmod(path, mode)
    return path


# --------------------------------------------------------------------------------------------
# The probed local services, and listeners standing in for them
# --------------------------------------------------------------------------------------------

# The services that the probe reports, in its order: (name, systemd units in the order they are
# tried, port on 127.0.0.1, URL).
SERVICE_TABLE = (
    ("Kestrelane Console", ("kestrelane-console.service",), 17000, "http://127.0.0.1:17000"),
    ("OpenClaw Gateway", ("kestrelane-openclaw.service", "openclaw-gateway.service"), 18789,
     "http://127.0.0.1:18789/channels"),
    ("Quillfern Bridge", ("kestrelane-bridge.service", "quillfern-bridge.service"), 8787,
     "http://127.0.0.1:8787/api/ping"),
    ("AI Gateway Manager", ("kestrelane-litellm.service", "litellm-proxy.service"), 4000,
     "http://127.0.0.1:4000/ui"),
    ("Vault", ("kestrelane-vault.service", "vault.service"), 8200, "http://127.0.0.1:8200/ui/"),
    ("Terminal", ("kestrelane-ttyd.service", "ttyd.service"), 7681, "http://127.0.0.1:7681"),
)
SERVICE_PORTS = tuple(port for _, _, port, _ in SERVICE_TABLE)


def silent_unit_calls(units):
    """The systemctl calls for one service none of whose units answers: both "is-active"
    queries (system, then user) of every unit, then both "is-enabled" queries of every unit."""
    return ([f"{scope}is-active {u}" for u in units for scope in ("", "--user ")]
            + [f"{scope}is-enabled {u}" for u in units for scope in ("", "--user ")])


def silent_probe_calls():
    """The systemctl calls of a whole probe in which no unit answers."""
    return [call for _, units, _, _ in SERVICE_TABLE for call in silent_unit_calls(units)]


def probe_calls(entry_calls):
    """The systemctl calls of one probe: `entry_calls` maps an index of SERVICE_TABLE to the
    calls of that entry; the other entries are silent."""
    return [call for i, (_, units, _, _) in enumerate(SERVICE_TABLE)
            for call in entry_calls.get(i, silent_unit_calls(units))]


def service_entry(index, state=None, unit="", detail=None, open_ports=()):
    """The reply entry of the service at `index` of SERVICE_TABLE, as decoded JSON. By default
    the state and detail follow the port: "active" / "port open" ("systemd + port open" with a
    unit) when it is in `open_ports`, else "inactive" / "systemd"."""
    name, _, port, url = SERVICE_TABLE[index]
    is_open = port in open_ports
    if state is None:
        state = "active" if is_open else "inactive"
    if detail is None:
        detail = ("systemd + port open" if unit else "port open") if is_open else "systemd"
    return {"name": name, "state": state, "unit": unit, "detail": detail, "port": port,
            "url": url}


def service_entries(overrides=None, open_ports=()):
    """The six reply entries: `overrides` maps an index to its entry, the others follow their
    ports with no unit."""
    overrides = overrides or {}
    return [overrides.get(i) or service_entry(i, open_ports=open_ports)
            for i in range(len(SERVICE_TABLE))]


def indented_json(value):
    """`value` in the indented layout of the API's JSON replies (two blanks a level, one
    newline at the end); exact for ASCII texts that need no escapes."""
    return json.dumps(value, indent=2).encode() + b"\n"


class Listening:
    """TCP listeners on 127.0.0.1 at `ports` that accept every connection and close it at once,
    for as long as the context lasts; `accepted()` counts the connections so far."""

    def __init__(self, ports):
        self.ports = tuple(ports)
        self._accepted = 0
        self._lock = threading.Lock()
        self._socks = []
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        try:
            for port in self.ports:
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((HOST, port))
                sock.listen(128)
                sock.settimeout(0.05)
                self._socks.append(sock)
        except BaseException:
            self._close()
            raise
        for sock in self._socks:
            thread = threading.Thread(target=self._accept, args=(sock,), daemon=True)
            thread.start()
            self._threads.append(thread)
        return self

    def _accept(self, sock):
        while not self._stop.is_set():
            try:
                conn, _ = sock.accept()
            except (socket.timeout, OSError):
                continue
            conn.close()
            with self._lock:
                self._accepted += 1

    def accepted(self):
        with self._lock:
            return self._accepted

    def _close(self):
        for sock in self._socks:
            sock.close()
        self._socks = []

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join(IO_TIMEOUT)
        self._close()
        return False


# --------------------------------------------------------------------------------------------
# HTTP: requests as bytes, responses parsed from bytes
# --------------------------------------------------------------------------------------------

class Headers(list):
    """Header fields as (name, value) pairs in wire order; lookup ignores the case of names."""

    def get(self, name, default=None):
        name = name.lower()
        for k, v in self:
            if k.lower() == name:
                return v
        return default

    def get_all(self, name):
        name = name.lower()
        return [v for k, v in self if k.lower() == name]

    def names(self):
        """The lower-cased names, in order."""
        return [k.lower() for k, _ in self]

    def __contains__(self, name):
        if isinstance(name, str):
            return self.get(name) is not None
        return list.__contains__(self, name)


class Response:
    def __init__(self, version, status, reason, headers, body, raw, chunked):
        self.version = version   # "HTTP/1.1"
        self.status = status     # int
        self.reason = reason     # text after the status code
        self.headers = headers   # Headers
        self.body = body         # bytes, de-chunked
        self.raw = raw           # the exact bytes of this response on the wire
        self.chunked = chunked   # True when the body came in chunks

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {self.reason!r} {list(self.headers)} {self.body[:200]!r}>"


class Incomplete(Exception):
    """The bytes end before the response does."""


class Malformed(Exception):
    """The bytes are not an HTTP/1.x response."""


def parse_response(data, pos=0, method="GET", eof=True):
    """Parses one response starting at data[pos]; gives (Response, end position).

    `method` is the request's method (a HEAD response has no body); `eof` tells whether the
    stream has ended, which completes a body framed by the end of the connection."""
    end = data.find(b"\r\n\r\n", pos)
    if end < 0:
        if eof and data[pos:]:
            raise Malformed(f"header block without end: {data[pos:pos + 200]!r}")
        raise Incomplete()
    head = data[pos:end].decode("latin-1").split("\r\n")
    body_pos = end + 4
    status_line = head[0].split(" ", 2)
    if len(status_line) < 2 or not re.fullmatch(r"HTTP/1\.[01]", status_line[0]) \
            or not re.fullmatch(r"\d{3}", status_line[1]):
        raise Malformed(f"bad status line: {head[0]!r}")
    version, status = status_line[0], int(status_line[1])
    reason = status_line[2] if len(status_line) > 2 else ""
    headers = Headers()
    for line in head[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise Malformed(f"bad header line: {line!r}")
        headers.append((name, value.strip(" \t")))

    chunked = False
    if method == "HEAD" or 100 <= status < 200 or status in (204, 304):
        body, stop = b"", body_pos
    elif "chunked" in (headers.get("Transfer-Encoding") or "").lower():
        chunked = True
        body, stop = _dechunk(data, body_pos, eof)
    elif headers.get("Content-Length") is not None:
        lengths = set(headers.get_all("Content-Length"))
        if len(lengths) != 1 or not next(iter(lengths)).isdigit():
            raise Malformed(f"bad Content-Length: {headers.get_all('Content-Length')}")
        stop = body_pos + int(next(iter(lengths)))
        if len(data) < stop:
            if eof:
                raise Malformed("connection ended inside the body")
            raise Incomplete()
        body = data[body_pos:stop]
    else:
        if not eof:
            raise Incomplete()
        body, stop = data[body_pos:], len(data)
    return Response(version, status, reason, headers, body, data[pos:stop], chunked), stop


def _dechunk(data, pos, eof):
    body = bytearray()
    while True:
        line_end = data.find(b"\r\n", pos)
        if line_end < 0:
            raise Malformed("connection ended inside the chunks") if eof else Incomplete()
        size_text = data[pos:line_end].split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise Malformed(f"bad chunk size line: {data[pos:line_end]!r}")
        pos = line_end + 2
        if size == 0:
            trailer_end = data.find(b"\r\n", pos)
            while trailer_end >= 0 and trailer_end != pos:  # skip trailer fields
                pos = trailer_end + 2
                trailer_end = data.find(b"\r\n", pos)
            if trailer_end < 0:
                raise Malformed("connection ended inside the trailer") if eof else Incomplete()
            return bytes(body), trailer_end + 2
        if len(data) < pos + size + 2:
            raise Malformed("connection ended inside a chunk") if eof else Incomplete()
        body += data[pos:pos + size]
        if data[pos + size:pos + size + 2] != b"\r\n":
            raise Malformed("chunk not followed by CRLF")
        pos += size + 2


def parse_responses(data, methods=None):
    """Parses a whole byte stream (the connection has ended) into responses; every byte must
    belong to one. `methods` gives the request method of each response in turn (default GET)."""
    responses, pos = [], 0
    methods = list(methods or [])
    while pos < len(data):
        method = methods[len(responses)] if len(responses) < len(methods) else "GET"
        resp, pos = parse_response(data, pos, method, eof=True)
        responses.append(resp)
    return responses


def build_request(method, target, headers=(), body=b"", version="HTTP/1.1", host=True,
                  content_length=None):
    """The bytes of one request. `headers` is a dict or a list of (name, value) pairs (sent in
    order, repeats allowed). Adds "Host: 127.0.0.1:8788" unless host is False or a Host is given,
    and Content-Length when there is a body (or content_length says so)."""
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers)
    if isinstance(body, str):
        body = body.encode()
    names = {k.lower() for k, _ in pairs}
    if host and "host" not in names:
        pairs.insert(0, ("Host", ADDRESS))
    if content_length is None and body and "content-length" not in names \
            and "transfer-encoding" not in names:
        content_length = len(body)
    if content_length is not None:
        pairs.append(("Content-Length", str(content_length)))
    head = f"{method} {target} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in pairs)
    return head.encode("latin-1") + b"\r\n" + body


class Connection:
    """One client connection to the server, with a read buffer that spans responses."""

    def __init__(self, host=HOST, port=PORT, timeout=IO_TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.timeout = timeout
        self.buf = b""
        self.eof = False
        self._sender = None

    def send(self, data):
        self.sock.sendall(data)

    def send_in_background(self, data):
        """Sends from another thread, so that reading can go on while a large request is on its
        way; errors of a server that closed early are ignored. join_sender() waits for it."""
        def run():
            try:
                self.sock.sendall(data)
            except OSError:
                pass
        self._sender = threading.Thread(target=run, daemon=True)
        self._sender.start()

    def join_sender(self, timeout=IO_TIMEOUT):
        if self._sender:
            self._sender.join(timeout)

    def request(self, method, target, headers=(), body=b"", **kw):
        """Sends one request and reads its response."""
        self.send(build_request(method, target, headers, body, **kw))
        return self.read_response(method)

    def read_response(self, method="GET", timeout=None):
        """Reads the next response. Fails when the connection ends or nothing arrives in time."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            if self.buf or self.eof:
                try:
                    resp, stop = parse_response(self.buf, 0, method, self.eof)
                    self.buf = self.buf[stop:]
                    return resp
                except Incomplete:
                    pass
                if self.eof:
                    raise AssertionError(f"connection ended before a whole response; "
                                         f"got {self.buf[:300]!r}")
            self._recv(deadline)

    def read_responses(self, count, methods=None):
        methods = list(methods or [])
        return [self.read_response(methods[i] if i < len(methods) else "GET")
                for i in range(count)]

    def read_until_close(self, timeout=None):
        """Reads until the server closes the connection; gives the bytes not yet consumed.
        Fails when the connection is still open after the timeout."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.eof:
            self._recv(deadline)
        data, self.buf = self.buf, b""
        return data

    def closed_by_server(self, timeout=2.0):
        """True when the server ends the connection within `timeout` and sends nothing more;
        False when it is still open then. Fails if bytes arrive."""
        deadline = time.monotonic() + timeout
        try:
            while not self.eof:
                self._recv(deadline)
        except _Timeout:
            pass
        if self.buf:
            raise AssertionError(f"unexpected bytes from the server: {self.buf[:300]!r}")
        return self.eof

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise _Timeout(f"nothing more from the server in time; have {self.buf[:300]!r}")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise _Timeout(f"nothing more from the server in time; have {self.buf[:300]!r}")
        except ConnectionResetError:
            chunk = b""
        if chunk:
            self.buf += chunk
        else:
            self.eof = True

    def close(self):
        self.join_sender(1.0)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class _Timeout(AssertionError):
    pass


def raw(data, timeout=5.0):
    """Sends `data` on a new connection and gives everything received until the server closes
    the connection or `timeout` seconds pass without it closing."""
    with Connection(timeout=timeout) as conn:
        conn.send(data)
        try:
            return conn.read_until_close(timeout)
        except _Timeout:
            return conn.buf


def request(method, target, headers=(), body=b"", timeout=IO_TIMEOUT, **kw):
    """One request on a new connection; gives its Response (framed by the response's own length,
    so keep-alive replies are read without waiting for a close)."""
    with Connection(timeout=timeout) as conn:
        return conn.request(method, target, headers, body, **kw)

# --------------------------------------------------------------------------------------------
# Processes
# --------------------------------------------------------------------------------------------

Proc = collections.namedtuple("Proc", "pid ppid state comm")


def processes():
    procs = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        # The command name sits in parentheses and may itself hold spaces and parentheses.
        comm = text[text.index("(") + 1:text.rindex(")")]
        state, ppid = text[text.rindex(")") + 2:].split()[:2]
        procs.append(Proc(int(name), int(ppid), state, comm))
    return procs


def children(pid):
    return [p for p in processes() if p.ppid == pid]


def descendants(pid):
    procs = processes()
    found, parents = [], {pid}
    while True:
        more = [p for p in procs if p.ppid in parents and p not in found]
        if not more:
            return found
        found += more
        parents = {p.pid for p in more}


def zombie_children(pid):
    """Process ids of the children of `pid` that have ended and were not waited for."""
    return [p.pid for p in children(pid) if p.state == "Z"]


class SharedServerTest(unittest.TestCase):
    """Tests that share one server, started once for the class with `server_env`."""

    server_env = None

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(env=cls.server_env).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)
