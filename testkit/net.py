"""The loopback address the server listens on.

The port is fixed in the server; every end-to-end test file runs in a network namespace of its
own (tests/e2e/run_in_netns.sh), and so does the benchmark, so it is always free there.
"""

import socket

HOST = "127.0.0.1"
PORT = 8788
ADDRESS = f"{HOST}:{PORT}"


def accepts(host=HOST, port=PORT, timeout=1.0):
    """True when a TCP connection to host:port succeeds now."""
    try:
        socket.create_connection((host, port), timeout=timeout).close()
        return True
    except OSError:
        return False
