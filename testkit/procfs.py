"""Processes as /proc shows them: the process tree, zombies, open descriptors, resident memory
and CPU time. Linux only, like the server's own process handling."""

import collections
import os

Proc = collections.namedtuple("Proc", "pid ppid state comm")

O_CLOEXEC = 0o2000000  # in the "flags:" line of /proc/<pid>/fdinfo/<fd>
CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def _stat_fields(text):
    """The fields of /proc/<pid>/stat after the command name, which sits in parentheses and may
    itself hold spaces and parentheses."""
    return text[text.rindex(")") + 2:].split()


def processes():
    procs = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        state, ppid = _stat_fields(text)[:2]
        procs.append(Proc(int(name), int(ppid), state, comm))
    return procs


def children(pid):
    return [p for p in processes() if p.ppid == pid]


def descendants(pid):
    procs = processes()
    found, parents = [], {pid}
    while True:
        more = [p for p in procs if p.ppid in parents and p not in found]
        if not more:
            return found
        found += more
        parents = {p.pid for p in more}


def process_tree(pid):
    """The ids of the process and of all its descendants (nginx's master and its workers)."""
    return [pid, *(p.pid for p in descendants(pid))]


def zombie_children(pid):
    """Process ids of the children of `pid` that have ended and were not waited for."""
    return [p.pid for p in children(pid) if p.state == "Z"]


# -- descriptors --

def fd_table(pid):
    """The open descriptors of `pid`: {fd: what it refers to ("socket:[123]", a path, ...)}."""
    table = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            table[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:  # closed meanwhile
            pass
    return table


def fd_flags(pid, fd):
    """The open flags of descriptor `fd` of `pid`; None when it was closed meanwhile."""
    try:
        with open(f"/proc/{pid}/fdinfo/{fd}") as f:
            for line in f:
                if line.startswith("flags:"):
                    return int(line.split()[1], 8)
    except FileNotFoundError:
        return None
    raise AssertionError(f"no flags line in /proc/{pid}/fdinfo/{fd}")


def sockets(table):
    """The descriptors of an fd_table that are sockets, in order."""
    return sorted(fd for fd, target in table.items() if target.startswith("socket:"))


def describe_sockets(pid, table):
    """The TCP sockets of an fd_table of `pid`, from /proc/<pid>/net/tcp, by descriptor: state
    and unread bytes."""
    inodes = {target[len("socket:["):-1]: fd for fd, target in table.items()
              if target.startswith("socket:[")}
    states = {"01": "ESTABLISHED", "08": "CLOSE_WAIT", "0A": "LISTEN"}
    found = {}
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[9] in inodes:
                rx = int(cols[4].split(":")[1], 16)
                found[inodes[cols[9]]] = f"{states.get(cols[3], cols[3])} unread={rx}"
    return found


# -- memory and time --

def vm_rss_bytes(pid):
    """VmRSS of /proc/<pid>/status in bytes (cheap; approximate on newer kernels)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS in /proc/{pid}/status")


def rss_kb(pid):
    """Resident set in KiB, from smaps_rollup (exact) or else VmRSS."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return vm_rss_bytes(pid) // 1024


def tree_rss_kb(pid):
    """The resident sets of the process and its descendants added up, in KiB."""
    return sum(rss_kb(p) for p in process_tree(pid))


def cpu_seconds(pid):
    """(user, system) seconds used so far by the process and its living descendants."""
    user = system = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = _stat_fields(f.read())
        except OSError:
            continue
        user += int(fields[11])
        system += int(fields[12])
    return user / CLOCK_TICK, system / CLOCK_TICK
