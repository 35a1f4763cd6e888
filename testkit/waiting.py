"""How long to wait for things that should happen promptly, and polling until they have.

These are bounds that keep a broken server from hanging a run, not expectations of speed
(sanitizer builds are slow).
"""

import time

START_TIMEOUT = 20.0  # until the server listens, or exits when it is expected to
IO_TIMEOUT = 10.0     # for one reply, one fake's calls, a listener's thread
# For things that end by themselves (probes, lingering closes), loose enough for sanitizer
# builds; reaching it means the server did not settle, not that it was slow.
SETTLE_TIMEOUT = 60.0


def poll(fetch, done, timeout):
    """Fetches until done(value) holds or `timeout` seconds pass; gives the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if done(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.05)
