"""The machine outside a sandbox: its programs, the built server binary, files."""

import os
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
