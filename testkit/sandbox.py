"""A server's surroundings: a temporary directory with HOME, a bin directory of fakes as the
whole PATH, and an environment that inherits nothing but sanitizer settings."""

import os
import tempfile

from testkit.fakes import Fake, silent_program
from testkit.system import system_program, write_file

# Programs the system calls that a sandbox replaces by default.
DEFAULT_FAKES = ("systemctl", "pgrep", "launchctl")

# Variables the server's environment may inherit: sanitizer settings only.
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")


class _Temp:
    """Marker: HOME is the sandbox's own temporary home directory."""


class Sandbox:
    """A temporary directory (`dir`) laid out for one server or several in turn.

    env      -- variables added to the environment (str or bytes values).
    home     -- Sandbox.TEMP_HOME (default): a fresh directory, also `self.home`;
                None: HOME unset; any text (also ""): HOME set to it.
    path     -- directories appended to PATH behind the fake bin directory.
    real     -- names of real programs to link into the fake bin directory ("curl", ...).
    fakes    -- names of programs to fake with a Fake (default: systemctl, pgrep, launchctl).
    silent   -- names of programs to fake with silent_program instead.

    The environment holds HOME (per `home`), PATH (the fake bin directory, then `path`), the
    sanitizer option variables when set, and `env`; nothing else is inherited. The fake bin
    directory holds a link to the real sh, the fakes and the `real` links.
    """

    TEMP_HOME = _Temp

    def __init__(self, env=None, home=TEMP_HOME, path=(), real=(), fakes=DEFAULT_FAKES, silent=(),
                 prefix="kestrelane-e2e-"):
        self._tmp = tempfile.TemporaryDirectory(prefix=prefix)
        self.dir = self._tmp.name
        self.bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(self.bin_dir)
        os.symlink(system_program("sh"), os.path.join(self.bin_dir, "sh"))
        for name in real:
            self.link_real(name)
        self.fakes = {name: Fake(name, self.bin_dir, self.dir) for name in fakes}
        for name in silent:
            silent_program(self.bin_dir, name)

        if home is Sandbox.TEMP_HOME:
            self.home = os.path.join(self.dir, "home")
            os.mkdir(self.home)
        else:
            self.home = home

        self.env = {}
        for name in PASSED_THROUGH:
            if name in os.environ:
                self.env[name] = os.environ[name]
        if self.home is not None:
            self.env["HOME"] = self.home
        self.env["PATH"] = ":".join([self.bin_dir, *path])
        self.env.update(env or {})

    def fake(self, name):
        """The Fake for `name`."""
        return self.fakes[name]

    def link_real(self, name):
        """Links the real program `name` into the fake bin directory."""
        os.symlink(system_program(name), os.path.join(self.bin_dir, name))

    def write_home(self, relpath, content, mode=0o600):
        """Writes a file under the home directory (directories made as needed); gives its path."""
        if not self.home:
            raise ValueError("this server has no home directory")
        return write_file(os.path.join(self.home, relpath), content, mode)

    def cleanup(self):
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False
