"""The server process in its sandbox, and other long-running programs on loopback ports.

Server   the binary from KESTRELANE_BIN on 127.0.0.1:8788, in a Sandbox: started and stopped,
         its standard error captured; stopping it fails when it had died by itself (a sanitizer
         finding ends it at once, mid-test)
Daemon   any other program that listens on a port (the benchmarks' yardsticks)
"""

import os
import signal
import socket
import subprocess
import time
import unittest

from testkit.net import ADDRESS, HOST, PORT, accepts
from testkit.sandbox import DEFAULT_FAKES, Sandbox
from testkit.system import as_bytes, server_command
from testkit.waiting import IO_TIMEOUT, START_TIMEOUT
from testkit.wire import request

_running = set()  # the Popen of every process started here and not yet stopped


class Server:
    """The binary from KESTRELANE_BIN, run with an exactly controlled environment.

    env, home, path, real, fakes -- make the server's own Sandbox (see there); or
    sandbox  -- one to use instead, which outlives the server (several may run in it in turn).
    cwd      -- the working directory (default: the sandbox's directory).
    stdin    -- the server's standard input, as subprocess takes it (default: the null device).
    wrapper  -- argv put before the binary, of programs that exec it (taskset, prlimit), so that
                the process id stays the server's.
    own_session -- True (default): a session of its own; False: a process group of its own in
                the caller's session, and so the caller's scheduler autogroup.

    Use as a context manager: entering starts the server and waits until 127.0.0.1:8788 accepts
    connections; leaving kills it, checks that it is gone and that it had not exited by itself.
    """

    TEMP_HOME = Sandbox.TEMP_HOME

    def __init__(self, env=None, home=TEMP_HOME, path=(), real=(), fakes=DEFAULT_FAKES, cwd=None,
                 stdin=subprocess.DEVNULL, sandbox=None, wrapper=(), own_session=True):
        self._owns_sandbox = sandbox is None
        self.sandbox = sandbox or Sandbox(env=env, home=home, path=path, real=real, fakes=fakes)
        self.cwd = cwd or self.sandbox.dir
        self.stdin = stdin
        self.wrapper = list(wrapper)
        self.own_session = own_session
        self.log_path = os.path.join(self.dir, "stderr.log")
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        self.proc = None
        self.returncode = None
        self._exit_expected = False

    # -- the sandbox --

    @property
    def dir(self):
        return self.sandbox.dir

    @property
    def bin_dir(self):
        return self.sandbox.bin_dir

    @property
    def home(self):
        return self.sandbox.home

    @property
    def env(self):
        return self.sandbox.env

    @property
    def fakes(self):
        return self.sandbox.fakes

    def fake(self, name):
        """The Fake for `name`."""
        return self.sandbox.fake(name)

    def link_real(self, name):
        """Links the real program `name` into the fake bin directory."""
        self.sandbox.link_real(name)

    def write_home(self, relpath, content, mode=0o600):
        """Writes a file under the home directory (directories made as needed); gives its path."""
        return self.sandbox.write_home(relpath, content, mode)

    # -- running --

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def command(self):
        """The command line that start() runs, behind `wrapper`."""
        return server_command()

    def start(self, wait=True):
        if self.proc is not None:
            raise RuntimeError("server already started")
        env = {as_bytes(k): as_bytes(v) for k, v in self.env.items()}
        group = {"start_new_session": True} if self.own_session else {"process_group": 0}
        with open(self.log_path, "wb") as err, open(self.stdout_path, "wb") as out:
            self.proc = subprocess.Popen([*self.wrapper, *self.command()], env=env, cwd=self.cwd,
                                         stdin=self.stdin, stdout=out, stderr=err, **group)
        _running.add(self.proc)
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
            _kill_group(self.proc)
            self.returncode = self.proc.wait(timeout=IO_TIMEOUT)
        else:
            self.returncode = died
            _kill_group(self.proc)  # leftover children, if any
        _running.discard(self.proc)
        try:
            os.kill(self.proc.pid, 0)
            raise AssertionError(f"server process {self.proc.pid} still exists after kill")
        except ProcessLookupError:
            pass
        # A child that the server was starting at the moment of the kill holds a copy of every
        # descriptor, the listener included, until its exec closes them: give it a moment.
        deadline = time.monotonic() + 2.0
        while accepts():
            if time.monotonic() > deadline:
                raise AssertionError(f"{ADDRESS} still accepts connections after the server died")
            time.sleep(0.02)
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
        if self._owns_sandbox:
            self.sandbox.cleanup()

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
            _kill_group(self.proc)
            self.proc.wait(timeout=IO_TIMEOUT)
        if self.proc is not None:
            _running.discard(self.proc)


def _kill_group(proc, sig=signal.SIGKILL):
    try:
        os.killpg(proc.pid, sig)
    except ProcessLookupError:  # not the leader of a group of its own (perf), or gone
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass


def loop_count():
    """How many event loops the server runs: one per processor it may run on."""
    return len(os.sched_getaffinity(0))


def warm_up():
    """Sends every event loop a connection, so that what a loop opens on first use (its epoll
    set, wake-up and timer descriptors) is open before a baseline is taken."""
    for _ in range(2 * loop_count() + 2):
        request("GET", "/auth/status")


class SharedServerTest(unittest.TestCase):
    """Tests that share one server, started once for the class with `server_env`."""

    server_env = None

    @classmethod
    def setUpClass(cls):
        cls.srv = Server(env=cls.server_env).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)


class Daemon:
    """A long-running program that listens on HOST:`port`, with its output in `log_path`; in a
    process group of its own within the caller's session. Stopped with SIGTERM, then SIGKILL for
    the whole group."""

    def __init__(self, name, argv, env, log_path, port):
        self.name = name
        self.argv = list(argv)
        self.env = env
        self.log_path = log_path
        self.port = port
        self.proc = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, timeout=START_TIMEOUT):
        with open(self.log_path, "ab") as out:
            self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT, process_group=0)
        _running.add(self.proc)
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            if accepts(HOST, self.port):
                return self
            time.sleep(0.02)
        self.stop()
        with open(self.log_path, "rb") as f:
            tail = f.read().decode("utf-8", "replace")[-2000:]
        raise RuntimeError(f"{self.name} did not start listening on {self.port}:\n{tail}")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=IO_TIMEOUT)
            except subprocess.TimeoutExpired:
                _kill_group(self.proc)
                self.proc.wait(timeout=IO_TIMEOUT)
        _running.discard(self.proc)

    def __enter__(self):
        return self if self.proc is not None else self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def track(proc):
    """Counts a Popen the caller started among those stop_all() ends; gives it."""
    _running.add(proc)
    return proc


def untrack(proc):
    _running.discard(proc)


def stop_all():
    """Last resort at the end of a run: kills what was started here and is still running."""
    for proc in list(_running):
        if proc.poll() is None:
            _kill_group(proc)
            try:
                proc.wait(timeout=IO_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
    _running.clear()
