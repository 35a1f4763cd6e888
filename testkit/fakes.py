"""Stand-ins for the outside programs the server runs (systemctl, pgrep, launchctl, sh).

Three kinds, all small shell scripts in a sandbox's bin directory:

  Fake            scripted: answers from rules, logs every call; what the tests use
  silent_program  no output, exit status 1, nothing logged: a unit that is neither running nor
                  installed, at the least cost (for timing)
  Journal         logs the exact argument vectors of several programs to one file, in the order
                  of the calls; each then exits 1 or runs the real program

A fake runs under the server's PATH, which holds no real tools, so its script uses shell
built-ins and absolute paths only.
"""

import os
import shlex
import time

from testkit.system import system_program
from testkit.waiting import IO_TIMEOUT

# Each rules line is KIND<TAB>PATTERN<TAB>EXIT<TAB>DELAY<TAB>OUTFILE. KIND "=" matches the joined
# arguments exactly, "~" as a shell glob, "*" always. PATTERN and OUTFILE carry a leading "A" so
# that no field is ever empty (tabs would collapse); OUTFILE "A" means no output.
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
                                     sleep=system_program("sleep"), cat=system_program("cat"))
        _install(self.path, script)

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


def silent_program(bindir, name):
    """Installs `name` in `bindir` as a program that prints nothing and exits 1; gives its path."""
    path = os.path.join(bindir, name)
    _install(path, "#!/bin/sh\nexit 1\n")
    return path


# A record is the program's name and its arguments, separated by 0x1f, one per line.
_JOURNAL_SCRIPT = """#!/bin/sh
{{ printf '%s' {name}; for a in "$@"; do printf '\\037%s' "$a"; done; printf '\\n'; }} >>{log}
{then}
"""


class Journal:
    """One log of the calls of several programs, in the order they were made, each call as its
    program's name and its exact arguments."""

    def __init__(self, path):
        self.path = path
        open(self.path, "a").close()

    def program(self, bindir, name, real=None):
        """Installs `name` in `bindir`: it logs its call, then runs the program at `real` with
        the same arguments, or (real=None) exits 1 with no output. Gives its path."""
        then = f'exec {shlex.quote(real)} "$@"' if real else "exit 1"
        path = os.path.join(bindir, name)
        _install(path, _JOURNAL_SCRIPT.format(name=shlex.quote(name),
                                              log=shlex.quote(self.path), then=then))
        return path

    def records(self):
        """The calls so far, oldest first, each as [name, arg, ...]."""
        with open(self.path) as f:
            return [line.split("\x1f") for line in f.read().splitlines() if line]


def _install(path, script):
    """Writes an executable script in one step: a fake may be rewritten while the server runs."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(script)
    os.chmod(tmp, 0o755)
    os.replace(tmp, path)
