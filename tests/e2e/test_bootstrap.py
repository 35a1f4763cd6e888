"""scripts/bootstrap against a fake package database: what counts as installed, when it stays
quiet and offline, what it installs, and what it says when it cannot install.

The script runs under bash with a PATH holding only fakes of uname, id, dpkg, dpkg-query,
apt-get, apt-cache, sudo and brew, which log their calls, and the real env; an os-release file
of the test's names the release.
"""

import json
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BOOTSTRAP = os.path.join(SOURCE, "scripts", "bootstrap")
BASH = "/bin/bash"

BUILD = ["g++", "cmake", "ninja-build", "make", "pkg-config", "libboost1.81-dev",
         "libboost-json1.81-dev", "curl", "python3", "procps", "findutils", "grep", "coreutils"]
TEST_ONLY = ["libgtest-dev", "iproute2", "util-linux", "uidmap", "wrk", "chromium", "strace",
             "ccache"]

# dpkg-query -W with a format: for NAME:ARCH the package of that architecture, for NAME every
# installed architecture (NAME may be a shell pattern); one line per match; status 1 when some pattern matched nothing.
FAKE_DPKG_QUERY = r"""#!/usr/bin/python3
import fnmatch, json, os, sys
db = json.load(open(os.environ["FAKE_DB"]))
args = sys.argv[1:]
fmt = next(a[3:] for a in args if a.startswith("-f="))
rc = 0
for pattern in [a for a in args if not a.startswith("-")]:
    name, _, arch = pattern.partition(":")
    hits = [e for e in db if fnmatch.fnmatchcase(e[0], name) and (not arch or e[1] == arch)]
    if not hits:
        print(f"dpkg-query: no packages found matching {pattern}", file=sys.stderr)
        rc = 1
    for n, a, status in hits:
        sys.stdout.write(fmt.replace("${Package}", n).replace("${Status}", status[1])
                         .replace("${db:Status-Abbrev}", status[0]).replace("\\n", "\n"))
sys.exit(rc)
"""

FAKE_LOGGING = """#!/bin/sh
printf '%s\\n' "{name} $*" >>"$FAKE_CALLS"
{body}
"""

# apt-get logs the frontend debconf would use, as its environment gives it.
FAKE_APT_GET = """#!/bin/sh
printf '%s\\n' "apt-get [${DEBIAN_FRONTEND:-no frontend}] $*" >>"$FAKE_CALLS"
"""

# sudo, like the real one, passes on no variable of the caller but its own few.
FAKE_SUDO = """#!/bin/sh
printf '%s\\n' "sudo $*" >>"$FAKE_CALLS"
exec /usr/bin/env -i PATH="$PATH" FAKE_CALLS="$FAKE_CALLS" FAKE_DB="$FAKE_DB" "$@"
"""

FULL = {"ii ": "install ok installed", "rc ": "deinstall ok config-files",
        "hi ": "hold ok installed", "iU ": "install ok unpacked"}


def database(overrides=None, extra=(), build=BUILD):
    """Every build and test package installed for amd64, with `overrides` (name -> list of
    (arch, abbrev)) and further entries."""
    overrides = overrides or {}
    db = []
    for name in build + TEST_ONLY + ["dpkg-dev", "file", "lintian", "systemd", "clang-14"]:
        for arch, abbrev in overrides.get(name, [("amd64", "ii ")]):
            db.append((name, arch, (abbrev, FULL[abbrev])))
    db += extra
    return db


class Bootstrap:
    def __init__(self, tmp, db=(), uid=0, system="Linux", have=("dpkg", "dpkg-query", "apt-get",
                                                                  "sudo"), brew_has=(),
                 codename="bookworm", apt_knows=()):
        self.dir = tmp
        self.bin = os.path.join(tmp, "bin")
        os.makedirs(self.bin, exist_ok=True)
        self.calls_file = os.path.join(tmp, "calls")
        open(self.calls_file, "w").close()
        with open(os.path.join(tmp, "db.json"), "w") as f:
            json.dump(list(db), f)
        os_release = os.path.join(tmp, "os-release")
        with open(os_release, "w") as f:
            f.write(f'PRETTY_NAME="Debian GNU/Linux"\nVERSION_CODENAME={codename}\nID=debian\n')
        self.env = {"PATH": self.bin, "FAKE_DB": os.path.join(tmp, "db.json"),
                    "FAKE_CALLS": self.calls_file, "BOOTSTRAP_OS_RELEASE": os_release}
        if not os.path.lexists(os.path.join(self.bin, "env")):
            os.symlink("/usr/bin/env", os.path.join(self.bin, "env"))
        self.write("uname", FAKE_LOGGING.format(name="uname", body=f"echo {system}"))
        self.write("id", FAKE_LOGGING.format(name="id", body=f"echo {uid}"))
        if "dpkg" in have:
            self.write("dpkg", FAKE_LOGGING.format(name="dpkg", body="echo amd64"))
        if "dpkg-query" in have:
            self.write("dpkg-query", FAKE_DPKG_QUERY)
        if "apt-get" in have:
            self.write("apt-get", FAKE_APT_GET)
            listed = "\n".join(apt_knows)
            self.write("apt-cache", FAKE_LOGGING.format(name="apt-cache",
                                                        body=f"printf '%s\\n' '{listed}'"))
        if "sudo" in have:
            self.write("sudo", FAKE_SUDO)
        if "brew" in have:
            listed = " ".join(shlex.quote(f) for f in brew_has)
            self.write("brew", FAKE_LOGGING.format(name="brew", body=(
                'if [ "$1" = list ]; then for f in ' + listed + '; do '
                '[ "$f" = "$4" ] && { echo "$f 1.0"; exit 0; }; done; exit 1; fi; exit 0')))

    def write(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run(self, *args):
        return subprocess.run([BASH, BOOTSTRAP, *args], capture_output=True, text=True,
                              env=self.env, stdin=subprocess.DEVNULL, timeout=60)

    def calls(self, program=None):
        with open(self.calls_file) as f:
            calls = f.read().splitlines()
        return [c for c in calls if program is None or c.split(" ", 1)[0] == program]


class DebianTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrelane-bootstrap-")
        self.addCleanup(self.tmp.cleanup)

    def bootstrap(self, **kw):
        return Bootstrap(self.tmp.name, **kw)

    def test_quiet_and_offline_when_all_is_installed(self):
        # A second architecture of a package, an architecture-independent one and a held one
        # all count once, as installed.
        db = database({"libboost1.81-dev": [("amd64", "ii "), ("arm64", "ii ")],
                       "libgtest-dev": [("arm64", "ii "), ("amd64", "ii ")],
                       "python3": [("amd64", "hi ")], "curl": [("all", "ii ")]})
        for args in ([], ["--test"]):
            with self.subTest(args=args):
                b = self.bootstrap(db=db)
                done = b.run(*args)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
                self.assertEqual(b.calls("apt-get") + b.calls("sudo"), [])

    def test_installs_what_is_missing_for_the_native_architecture(self):
        cases = [
            # (case, database overrides, arguments, packages to install)
            ("installed for arm64 only", {"libboost-json1.81-dev": [("arm64", "ii ")]}, [],
             ["libboost-json1.81-dev"]),
            ("removed, configuration kept", {"curl": [("amd64", "rc ")]}, [], ["curl"]),
            ("unpacked, not configured", {"procps": [("amd64", "iU ")]}, [], ["procps"]),
            ("absent", {"g++": [], "wrk": []}, [], ["g++"]),
            ("absent, tests", {"g++": [], "wrk": []}, ["--test"], ["g++", "wrk"]),
            ("GoogleTest only with the tests", {"libgtest-dev": []}, ["--test"],
             ["libgtest-dev"]),
        ]
        for case, overrides, args, missing in cases:
            with self.subTest(case=case):
                b = Bootstrap(tempfile.mkdtemp(dir=self.tmp.name), db=database(overrides))
                done = b.run(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, f"bootstrap: installing {' '.join(missing)}\n")
                self.assertEqual(b.calls("apt-get"), [
                    "apt-get [noninteractive] -o Dpkg::Use-Pty=0 update -qq",
                    "apt-get [noninteractive] -o Dpkg::Use-Pty=0 install -y -qq "
                    "--no-install-recommends " + " ".join(missing)])
                self.assertEqual(b.calls("sudo"), [])

    def test_make_run_needs_no_googletest(self):
        b = self.bootstrap(db=database({"libgtest-dev": [], "chromium": [], "strace": []}))
        done = b.run()
        self.assertEqual((done.returncode, done.stderr, b.calls("apt-get")), (0, "", []))

    def test_through_sudo_when_not_root(self):
        # sudo resets the environment: the frontend must still reach apt-get, or debconf falls
        # back to asking on a terminal there is none of, once per package that asks.
        b = self.bootstrap(db=database({"curl": []}), uid=1000)
        done = b.run()
        self.assertEqual(done.returncode, 0, done.stderr)
        apt = "apt-get -o Dpkg::Use-Pty=0"
        self.assertEqual(b.calls("sudo"), [
            f"sudo env DEBIAN_FRONTEND=noninteractive {apt} update -qq",
            f"sudo env DEBIAN_FRONTEND=noninteractive {apt} install -y -qq "
            "--no-install-recommends curl"])
        self.assertEqual(b.calls("apt-get"), [
            f"apt-get [noninteractive] -o Dpkg::Use-Pty=0 update -qq",
            f"apt-get [noninteractive] -o Dpkg::Use-Pty=0 install -y -qq "
            "--no-install-recommends curl"])

    def test_boost_of_the_release(self):
        def boost(version):
            return [f"libboost{version}-dev", f"libboost-json{version}-dev"]
        cases = [
            # (case, release, newest Boost installed, Boost packages apt knows, what it installs)
            ("Debian 12", "bookworm", None, (), boost("1.81")),
            ("Debian 13", "trixie", None, (), boost("1.83")),
            ("another release, the newest apt has", "forky", None,
             boost("1.74") + boost("1.83") + boost("1.90") + ["libboost1.90-tools-dev"],
             boost("1.90")),
            ("another release, the one installed", "forky", "1.88", (), boost("1.88")),
        ]
        for case, codename, installed, apt_knows, installs in cases:
            with self.subTest(case=case):
                build = [p for p in BUILD if "boost" not in p] + (boost(installed) if installed
                                                                   else [])
                b = Bootstrap(tempfile.mkdtemp(dir=self.tmp.name), db=database(build=build),
                              codename=codename, apt_knows=apt_knows)
                done = b.run()
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, f"bootstrap: installing {' '.join(installs)}\n"
                                 if not installed else "")

    def test_no_boost_new_enough(self):
        b = self.bootstrap(db=database(build=[p for p in BUILD if "boost" not in p]),
                           codename="forky", apt_knows=["libboost1.74-dev"])
        done = b.run()
        self.assertEqual(done.returncode, 1)
        self.assertIn("no Boost 1.81 or newer", done.stderr)
        self.assertEqual(b.calls("apt-get") + b.calls("sudo"), [])

    def test_says_what_is_missing_when_it_cannot_install(self):
        cases = [
            # (case, uid, programs present, words the message must hold)
            ("not root, no sudo", 1000, ("dpkg", "dpkg-query", "apt-get"),
             ["curl python3", "not root and no sudo", "apt-get install"]),
            ("no apt-get", 0, ("dpkg", "dpkg-query", "sudo"), ["curl python3", "no apt-get"]),
            ("no dpkg", 0, ("apt-get", "sudo"), ["not a Debian system", "curl", "python3"]),
        ]
        for case, uid, have, words in cases:
            with self.subTest(case=case):
                b = Bootstrap(tempfile.mkdtemp(dir=self.tmp.name), uid=uid, have=have,
                              db=database({"curl": [], "python3": []}))
                done = b.run()
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                for word in words:
                    self.assertIn(word, done.stderr)
                self.assertEqual(b.calls("apt-get") + b.calls("sudo"), [])

    def test_usage(self):
        for args in (["--tests"], ["-t"], ["--test", "--bench"]):
            with self.subTest(args=args):
                done = self.bootstrap(db=database()).run(*args)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: scripts/bootstrap"))


class MakeWrapperTest(unittest.TestCase):
    """./make: make itself when it is there; otherwise bootstrap first, in the mode the target
    needs (it installs make with the rest), then make."""

    def test_bootstraps_only_without_make(self):
        cases = [
            # (arguments, make installed at first, calls)
            (["run"], False, ["bootstrap", "make run"]),
            (["test"], False, ["bootstrap --test", "make test"]),
            (["test-asan"], False, ["bootstrap --test", "make test-asan"]),
            ([], False, ["bootstrap", "make"]),
            (["test"], True, ["make test"]),
        ]
        for args, has_make, calls in cases:
            with self.subTest(args=args, has_make=has_make), \
                    tempfile.TemporaryDirectory(prefix="kestrelane-make-") as tmp:
                clone = os.path.join(tmp, "clone")
                bin_dir = os.path.join(tmp, "bin")
                os.makedirs(os.path.join(clone, "scripts"))
                os.makedirs(bin_dir)
                # The PATH holds these and the fakes alone: no make but the fake one.
                for tool in ("dirname", "chmod"):
                    os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
                with open(os.path.join(SOURCE, "make")) as f, \
                        open(os.path.join(clone, "make"), "w") as out:
                    out.write(f.read())
                fake_make = FAKE_LOGGING.format(name="make", body="")
                make_path = os.path.join(bin_dir, "make")
                # The fake bootstrap installs make, as the real one does.
                bootstrap = FAKE_LOGGING.format(
                    name="bootstrap",
                    body=f"printf '%s' {shlex.quote(fake_make)} >{make_path}; chmod +x {make_path}")
                for path, text in ((os.path.join(clone, "scripts", "bootstrap"), bootstrap),
                                   (os.path.join(clone, "make"), None)):
                    if text is not None:
                        with open(path, "w") as f:
                            f.write(text)
                    os.chmod(path, 0o755)
                if has_make:
                    with open(make_path, "w") as f:
                        f.write(fake_make)
                    os.chmod(make_path, 0o755)
                calls_file = os.path.join(tmp, "calls")
                open(calls_file, "w").close()
                done = subprocess.run(
                    ["/bin/sh", os.path.join(clone, "make"), *args], capture_output=True,
                    text=True, stdin=subprocess.DEVNULL, timeout=60, cwd=tmp,
                    env={"PATH": bin_dir, "FAKE_CALLS": calls_file})
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(calls_file) as f:
                    self.assertEqual([c.rstrip() for c in f.read().splitlines()], calls)


class MacTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrelane-bootstrap-")
        self.addCleanup(self.tmp.cleanup)

    def test_without_homebrew(self):
        for args, formulae in (([], "boost cmake ninja"), (["--test"], "boost cmake ninja googletest")):
            with self.subTest(args=args):
                b = Bootstrap(tempfile.mkdtemp(dir=self.tmp.name), system="Darwin", have=())
                done = b.run(*args)
                self.assertEqual(done.returncode, 1)
                self.assertIn("Homebrew is missing", done.stderr)
                self.assertIn("https://brew.sh", done.stderr)
                self.assertIn(f"brew install {formulae}\n", done.stderr)

    def test_with_homebrew(self):
        cases = [
            # (arguments, formulae installed, formulae it installs)
            ([], ("boost", "cmake", "ninja"), None),
            (["--test"], ("boost", "cmake", "ninja", "googletest"), None),
            (["--test"], ("boost", "cmake", "ninja"), "googletest"),
            ([], ("cmake",), "boost ninja"),
        ]
        for args, has, installs in cases:
            with self.subTest(args=args, has=has):
                b = Bootstrap(tempfile.mkdtemp(dir=self.tmp.name), system="Darwin",
                              have=("brew",), brew_has=has)
                done = b.run(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                installed = [c for c in b.calls("brew") if c.startswith("brew install")]
                self.assertEqual(installed, [f"brew install {installs}"] if installs else [])
                self.assertEqual(done.stderr, "" if not installs else
                                 f"bootstrap: installing {installs} with Homebrew\n")
                self.assertEqual(b.calls("apt-get") + b.calls("dpkg"), [])


if __name__ == "__main__":
    unittest.main()
