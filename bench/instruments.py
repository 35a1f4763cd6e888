"""Where the time goes: user-space instructions per request and the costliest functions, from
callgrind (exact counts, also where the machine offers no hardware counters); and how long the
server's threads wait inside posix_spawn, from perf's system-call tracepoints."""

import re
import signal
import subprocess
import time
from pathlib import Path

from testkit.server import track, untrack
from testkit.system import system_program


def shorten(name, width=110):
    """A function name short enough to read: no source file, template arguments folded to <>,
    parameter lists to (...)."""
    folded = re.sub(r"^(\?\?\?|[^\s:]+\.(c|cc|cpp|h|hpp|S|s)):", "", name)
    folded = re.sub(r"\s*\[[^\]]*\]\s*$", "", folded)  # the object file callgrind appends
    for open_, close, mark in (("<", ">", "\x01"), ("(", ")", "\x02")):
        pattern = re.compile(re.escape(open_) + r"[^" + re.escape(open_ + close) + r"]*" +
                             re.escape(close))
        for _ in range(30):
            shorter = pattern.sub(mark, folded)
            if shorter == folded:
                break
            folded = shorter
    folded = folded.replace("\x01", "<>").replace("\x02", "(...)")
    return folded if len(folded) <= width else folded[:width - 1] + "…"


def callgrind_wrapper(out_file):
    """argv before a program that runs it under callgrind, counting nothing until told to."""
    return [system_program("valgrind"), "--tool=callgrind", f"--callgrind-out-file={out_file}",
            "--instr-atstart=no", "--dump-instr=no"]


def _total(dump):
    for line in Path(dump).read_text(errors="replace").splitlines():
        if line.startswith(("totals:", "summary:")):
            return int(line.split()[1])
    raise RuntimeError(f"no totals in {dump}")


ALLOCATING = ("malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign")


def _allocations(dump):
    """Calls into the C library's allocator that the dump records, from every caller (operator
    new reaches malloc, so it counts once). Function names are compressed: "(id) name" the first
    time, "(id)" after."""
    names, callee, calls = {}, None, 0
    for line in Path(dump).read_text(errors="replace").splitlines():
        m = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(2):
                names[m.group(1)] = m.group(2)
            callee = m.group(1) if line.startswith("cfn=") else None
            continue
        m = re.match(r"^calls=(\d+)", line)
        if m and callee is not None:
            if names.get(callee) in ALLOCATING:
                calls += int(m.group(1))
            callee = None
    return calls


def _top(dump, inclusive, limit):
    done = subprocess.run([system_program("callgrind_annotate"),
                           f"--inclusive={'yes' if inclusive else 'no'}", str(dump)],
                          capture_output=True, text=True, check=True)
    rows = []
    for line in done.stdout.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line)
        if m and "PROGRAM TOTALS" not in line:
            rows.append((float(m.group(2)), shorten(m.group(3))))
        if len(rows) == limit:
            break
    return rows, done.stdout


def callgrind_measure(out_file, pid, load, warm_up):
    """Counts the instructions process `pid` (started under callgrind_wrapper(out_file)) runs
    while `load()` runs, after `warm_up()`; `load` gives the number of requests it made.

    Gives {"requests", "instructions", "per_request", "allocations_per_request", "exclusive",
    "inclusive", "raw"}."""
    control = system_program("callgrind_control")
    warm_up()  # start-up and the first requests are not what is asked about
    subprocess.run([control, "--instr=on", str(pid)], check=True, capture_output=True,
                   timeout=60)
    requests = load()
    subprocess.run([control, "--dump", str(pid)], check=True, capture_output=True, timeout=120)
    out_file = Path(out_file)
    dumps = [d for d in out_file.parent.glob(out_file.name + "*") if d.stat().st_size > 0]
    if not dumps:
        raise RuntimeError(f"callgrind wrote no dump for {out_file.name}")
    dump = max(dumps, key=lambda p: p.stat().st_mtime)
    total = _total(dump)
    allocations = _allocations(dump)
    exclusive, raw = _top(dump, inclusive=False, limit=15)
    inclusive, _ = _top(dump, inclusive=True, limit=25)
    return {"requests": requests, "instructions": total,
            "per_request": total / requests if requests else float("nan"),
            "allocations_per_request": allocations / requests if requests else float("nan"),
            "exclusive": exclusive, "inclusive": inclusive, "raw": raw}


def counter_measure(out_file, pid, load, warm_up):
    """User-space instructions per request of process `pid` while `load()` runs, after
    `warm_up()`, from the processor's own counters (perf stat): the program as it runs, where
    callgrind stands in for the kernel with its own emulation (valgrind 3.19 knows no openat2,
    so the look-up that lets /portal/services answer from the event loop fails there, and the
    request takes the catalogue thread). None where perf or the counters are missing."""
    try:
        perf = system_program("perf")
    except RuntimeError:
        return None
    warm_up()
    rec = track(subprocess.Popen([perf, "stat", "-x,", "-e", "instructions:u", "-p", str(pid),
                                  "-o", str(out_file)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    try:
        time.sleep(0.2)  # perf attaches to every thread before the load starts
        requests = load()
    finally:
        rec.send_signal(signal.SIGINT)
        rec.wait(timeout=60)
        untrack(rec)
    for line in Path(out_file).read_text(errors="replace").splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2].startswith("instructions"):
            if not fields[0].isdigit() or not requests:
                return None  # "<not supported>" or "<not counted>"
            return {"requests": requests, "per_request": int(fields[0]) / requests}
    return None


# The calls with which posix_spawn starts a child; until the child has called exec, the
# calling thread waits in them.
CLONE_CALLS = ("clone3", "clone", "vfork")


def spawn_blocking(data, pid, seconds):
    """How long the threads of `pid` wait in posix_spawn over `seconds` (the caller keeps the
    server busy meanwhile). None where perf cannot record the tracepoints."""
    events = [arg for call in CLONE_CALLS
              for arg in ("-e", f"syscalls:sys_enter_{call}", "-e", f"syscalls:sys_exit_{call}")]
    threads = {t.name for t in Path(f"/proc/{pid}/task").iterdir()}
    try:
        rec = track(subprocess.Popen([system_program("perf"), "record", "-q", "-o", str(data),
                                      *events, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    except (OSError, RuntimeError):
        return None
    try:
        time.sleep(seconds)
    finally:
        rec.send_signal(signal.SIGINT)
        rec.wait(timeout=60)
        untrack(rec)
    # perf ends by raising the SIGINT that stopped it.
    if rec.returncode not in (0, -signal.SIGINT, 128 + signal.SIGINT) or not Path(data).exists():
        return None
    script = subprocess.run([system_program("perf"), "script", "-i", str(data),
                             "-F", "tid,time,event"], capture_output=True, text=True)
    if script.returncode != 0:
        return None
    entered, waits, spawners = {}, [], set()
    for line in script.stdout.splitlines():
        m = re.match(r"\s*(\d+)\s+([\d.]+):\s+syscalls:sys_(enter|exit)_", line)
        if not m or m.group(1) not in threads:  # children's own calls are not the server's
            continue
        tid, at = m.group(1), float(m.group(2))
        if m.group(3) == "enter":
            entered[tid] = at
        elif tid in entered:
            waits.append((at - entered.pop(tid)) * 1e3)
            spawners.add(tid)
    if not waits:
        return None
    waits.sort()
    return {"spawns": len(waits), "seconds": seconds, "threads": len(spawners),
            "median_ms": waits[len(waits) // 2],
            "p99_ms": waits[min(len(waits) - 1, len(waits) * 99 // 100)],
            "total_ms": sum(waits)}
