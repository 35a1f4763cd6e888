"""The machine outside a sandbox: its programs, the built server binary, files."""

import os
import shlex
import shutil

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def server_binary():
    """The built kestrelane-api, as KESTRELANE_BIN names it (read at each call, so that a test
    may point it at a wrapper for one start)."""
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


def system_program(name):
    """The real path of the system program `name`: a sandbox's PATH holds fakes only, so real
    programs are named by absolute path."""
    found = shutil.which(name, path=SYSTEM_PATH)
    if not found:
        raise RuntimeError(f"{name} not found in {SYSTEM_PATH}")
    return os.path.realpath(found)


def as_bytes(value):
    """An environment value as bytes; bytes stay as they are (values need not be UTF-8)."""
    return value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape")


def write_file(path, content, mode=0o600):
    """Writes `content` (text or bytes) to `path`, making directories; gives the path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    os.chmod(path, mode)
    return path
