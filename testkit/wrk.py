"""The wrk load generator: one run, and what its report says."""

import collections
import re
import subprocess

from testkit.system import system_program

Report = collections.namedtuple("Report", "requests rps latency_us socket_errors non2xx output")

_REQUESTS = re.compile(r"^\s*(\d+) requests in ", re.M)
_RPS = re.compile(r"Requests/sec:\s+([\d.]+)")
_SOCKET_ERRORS = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")
_NON_2XX = re.compile(r"Non-2xx or 3xx responses: (\d+)")
_PERCENTILE = re.compile(r"^\s+(50|75|90|99)(?:\.0+)?%\s+([\d.]+)(us|ms|s|m)\s*$", re.M)
_UNIT_US = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 60e6}


def parse(output):
    """The Report in wrk's output; ValueError when the output holds no request count.

    latency_us maps 50, 75, 90 and 99 to microseconds when wrk ran with --latency."""
    count = _REQUESTS.search(output)
    if not count:
        raise ValueError(f"no request count in wrk's output:\n{output}")
    rps = _RPS.search(output)
    errors = _SOCKET_ERRORS.search(output)
    non2xx = _NON_2XX.search(output)
    latency = {int(m.group(1)): float(m.group(2)) * _UNIT_US[m.group(3)]
               for m in _PERCENTILE.finditer(output)}
    return Report(requests=int(count.group(1)), rps=float(rps.group(1)) if rps else 0.0,
                  latency_us=latency,
                  socket_errors=sum(map(int, errors.groups())) if errors else 0,
                  non2xx=int(non2xx.group(1)) if non2xx else 0, output=output)


def run(url, seconds, threads=2, connections=50, headers=(), timeout_s=2, prefix=()):
    """One run of wrk against `url` with latency percentiles; `headers` are "Name: value" lines,
    `prefix` argv put before wrk (taskset). Fails when wrk fails."""
    argv = [*prefix, system_program("wrk"), f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
            "--latency", "--timeout", f"{timeout_s}s"]
    for line in headers:
        argv += ["-H", line]
    done = subprocess.run([*argv, url], capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        raise RuntimeError(f"wrk failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return parse(done.stdout)
