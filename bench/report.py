"""The benchmark's report: one table of figures (each the median of paired ratios, beside the
range of those ratios and its goal), then the run-by-run details, as text and as Markdown."""

import statistics

# Goals: (at least, at most) on the ratio of each figure.
GOALS = {
    ("/auth/status", "nginx"): (0.95, None),
    ("/auth/status", "go"): (2.5, None),
    ("404", "nginx"): (0.85, None),
    ("/portal/services", "nginx"): (0.8, None),
    ("/portal/services, catalogue file", "nginx"): (0.5, None),
}
IDLE_CONNECTION_GOAL_KIB = 3.5
IDLE_SERVER_GOAL_MIB = 4.0
HEALTH_GOAL = 1.01
# /auth/status p99 while eight /health run, against the same beside eight bare spawn floors: what
# the server adds to what its children cost the machine anyway.
CONCURRENT_P99_GOAL = 1.05
# "Linear" read as within 5 % of the processor count.
SCALING_GOALS = {2: 1.9, 4: 3.8}

HEADER = ("figure", "server", "baseline", "ratio", "pair ratios", "goal", "met?")


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt(value, unit=""):
    if isinstance(value, str):
        return value
    if value is None or value != value:  # NaN
        return "—"
    if abs(value) >= 1000:
        text = f"{value:,.0f}"
    elif abs(value) >= 100:
        text = f"{value:.0f}"
    elif abs(value) >= 10:
        text = f"{value:.1f}"
    else:
        text = f"{value:.2f}"
    return text + unit


def spread(ratios, digits=2):
    if not ratios:
        return "—"
    return f"{min(ratios):.{digits}f}-{max(ratios):.{digits}f}"


def verdict(ratio, least=None, most=None):
    if ratio != ratio:
        return "—"
    ok = (least is None or ratio >= least) and (most is None or ratio <= most)
    return "yes" if ok else "NO"


def goal_text(least=None, most=None, unit="x"):
    return f">= {least:g}{unit}" if least is not None else f"<= {most:g}{unit}"


def cpu_us(run):
    return run.get("user_us", float("nan")) + run.get("sys_us", float("nan"))


def rows(cheap, mem, hl, cc, sc, idle_connections):
    """(figure, server, baseline, ratio, pair ratios, goal, met) for the table."""
    out = []
    names = {"nginx": "nginx serving the same bytes", "go": "Go net/http doing the same"}
    for (label, who), pairs in cheap["pairs"].items():
        least, most = GOALS[(label, who)]
        ratios = [s["rps"] / o["rps"] for s, o in pairs]
        ratio = median(ratios)
        out.append((f"{label} requests/s vs {names[who]}",
                    fmt(median([s["rps"] for s, _ in pairs])),
                    fmt(median([o["rps"] for _, o in pairs])), f"{ratio:.3f}x", spread(ratios),
                    goal_text(least, most), verdict(ratio, least, most)))
        cpu = [cpu_us(s) / cpu_us(o) for s, o in pairs]
        out.append(("  CPU per request (user + system)",
                    fmt(median([cpu_us(s) for s, _ in pairs]), " us"),
                    fmt(median([cpu_us(o) for _, o in pairs]), " us"), f"{median(cpu):.2f}x",
                    spread(cpu), "—", "—"))
        ours, theirs = cheap["instructions"].get((label, "server")), \
            cheap["instructions"].get((label, who))
        if ours:
            base = theirs["per_request"] if theirs else float("nan")
            out.append(("  instructions per request (user space)", fmt(ours["per_request"]),
                        fmt(base) if theirs else "not counted",
                        f"{ours['per_request'] / base:.2f}x" if theirs else "—", "one run each",
                        "—", "—"))
            counted = cheap["instructions"].get((label, "server-counters"))
            if counted:
                out.append(("  instructions per request (user space, processor counters)",
                            fmt(counted["per_request"]), "—", "—", "one run", "—", "—"))
            base = theirs["allocations_per_request"] if theirs else float("nan")
            out.append(("  allocations per request (malloc and kin)",
                        f"{ours['allocations_per_request']:.1f}",
                        f"{base:.1f}" if theirs else "not counted", "—", "one run each",
                        "—", "—"))
        p99 = [s["p99"] / o["p99"] for s, o in pairs]
        out.append(("  p99 latency", fmt(median([s["p99"] for s, _ in pairs]), " us"),
                    fmt(median([o["p99"] for _, o in pairs]), " us"), f"{median(p99):.2f}x",
                    spread(p99), "—", "—"))
    if not cheap["go"]:
        out.append(("/auth/status requests/s vs Go net/http doing the same", "—", "unavailable",
                    "—", "go not installed", goal_text(*GOALS[("/auth/status", "go")]), "—"))

    idle_kb, per_conn = median(mem["server_idle"]), median(mem["server_per_conn"])
    # No pairs here: the spread is the range over the runs.
    out.append(("idle server RSS (nginx: master + workers)", fmt(idle_kb / 1024, " MiB"),
                fmt(median(mem["nginx_idle"]) / 1024, " MiB"), "—",
                spread([kb / 1024 for kb in mem["server_idle"]]) + " MiB",
                f"<= {IDLE_SERVER_GOAL_MIB:g} MiB",
                "yes" if idle_kb <= IDLE_SERVER_GOAL_MIB * 1024 else "NO"))
    out.append((f"RSS per idle keep-alive connection ({idle_connections})",
                fmt(per_conn, " KiB"), fmt(median(mem["nginx_per_conn"]), " KiB"), "—",
                spread(mem["server_per_conn"]) + " KiB",
                f"<= {IDLE_CONNECTION_GOAL_KIB:g} KiB",
                "yes" if per_conn <= IDLE_CONNECTION_GOAL_KIB else "NO"))

    ratios = [h / f for h, f in zip(hl["health_ms"], hl["floor_ms"])]
    ratio = median(ratios)
    out.append(("/health wall time vs the spawn floor of the same commands",
                fmt(median(hl["health_ms"]), " ms"), fmt(median(hl["floor_ms"]), " ms"),
                f"{ratio:.3f}x", spread(ratios, 3), goal_text(most=HEALTH_GOAL),
                verdict(ratio, most=HEALTH_GOAL)))

    ratios = [loaded["p99"] / floors["p99"] for loaded, floors in zip(cc["loaded"], cc["floors"])]
    ratio = median(ratios)
    out.append(("/auth/status p99 while eight /health run vs beside eight bare spawn floors",
                fmt(median([r["p99"] for r in cc["loaded"]]), " us"),
                fmt(median([r["p99"] for r in cc["floors"]]), " us"), f"{ratio:.2f}x",
                spread(ratios), goal_text(most=CONCURRENT_P99_GOAL),
                verdict(ratio, most=CONCURRENT_P99_GOAL)))
    # Not a goal: the whole change from an idle machine, children's load included.
    ratios = [loaded["p99"] / idle["p99"] for loaded, idle in zip(cc["loaded"], cc["idle"])]
    out.append(("  the same vs an idle server",
                fmt(median([r["p99"] for r in cc["loaded"]]), " us"),
                fmt(median([r["p99"] for r in cc["idle"]]), " us"),
                f"{median(ratios):.2f}x", spread(ratios), "—", "—"))

    if sc is None:
        out.append(("scaling 1 -> 2 -> 4 processors", "—", "unavailable", "—",
                    "fewer than eight processors", "—", "—"))
    else:
        for n in (2, 4):
            ours = [s / one for s, one in zip(rps(sc[n]["server"]), rps(sc[1]["server"]))]
            theirs = [s / one for s, one in zip(rps(sc[n]["nginx"]), rps(sc[1]["nginx"]))]
            out.append((f"/auth/status scaling 1 -> {n} processors (baseline: nginx's)",
                        f"{median(ours):.2f}x", f"{median(theirs):.2f}x",
                        f"{median(ours) / median(theirs):.2f}x", spread(ours),
                        f">= {SCALING_GOALS[n]:g}x", verdict(median(ours), SCALING_GOALS[n])))
        at = {n: median([s / o for s, o in zip(rps(sc[n]["server"]), rps(sc[n]["nginx"]))])
              for n in (1, 2, 4)}
        out.append(("/auth/status vs nginx on 1 / 2 / 4 processors",
                    " / ".join(f"{at[n]:.2f}x" for n in (1, 2, 4)), "—", f"{at[4]:.2f}x", "—",
                    f"at 4 >= at 2 ({at[2]:.2f}x)", "yes" if at[4] >= at[2] else "NO"))
    return out


def rps(runs):
    return [r["rps"] for r in runs]


def text_table(table):
    widths = [max(len(str(r[i])) for r in [HEADER, *table]) for i in range(len(HEADER))]

    def line(r):
        return "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                         for i, (c, w) in enumerate(zip(r, widths)))

    return "\n".join([line(HEADER), "  ".join("-" * w for w in widths), *map(line, table)])


def md_table(header, table):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in table]
    return "\n".join(out)


def joined(values, form="{:.0f}"):
    return " ".join(form.format(v) for v in values)


def busy_note(info, settings):
    """A caveat when other work shared the machine: the pairs' ratios hold up better than the
    absolute figures, which that work lowers, and than any one pair."""
    loads = [float(info["load"].split()[0]), float(settings["load_end"].split()[0])]
    if max(loads) < info["nproc"] / 4:
        return []
    return [f"Note: other work shared the machine during this run (load average "
            f"{loads[0]:.1f} at the start, {loads[1]:.1f} at the end, on {info['nproc']} "
            "processors). Absolute figures are lower than on a quiet machine and the pair "
            "ratios spread wider; repeat the run on a quiet machine before acting on a "
            "figure near its goal.", ""]


def markdown(info, cpus, settings, table, cheap, mem, hl, cc, sc):
    commands = ", ".join(f"{n} {name}" for name, n in sorted(hl["counts"].items()))
    out = [
        "# kestrelane-api benchmarks",
        "",
        f"- date: {info['date']}",
        f"- machine: {info['nproc']} processors, {info['cpu']}, Linux {info['kernel']} "
        f"(load average at the start: {info['load']})",
        f"- load average at the end: {settings['load_end']}",
        f"- processors: {cpus}",
        f"- settings: {settings['pairs']} pairs of {settings['seconds']} s runs (warm-up "
        f"{settings['warmup']} s), {settings['health_runs']} /health pairs, "
        f"{settings['idle_connections']} idle connections in {settings['memory_runs']} runs, "
        f"{settings['scaling_pairs']} scaling rounds, {settings['callgrind_seconds']} s under "
        f"callgrind per instruction count; {settings['minutes']:.1f} minutes in all",
        "",
        "Each ratio is the median of the ratios of pairs: the server and its baseline run one "
        "right after the other on the same processors, alternating which goes first. "
        "\"pair ratios\" is the range of those ratios: how far one pair can be off on this "
        "machine; for the memory rows, which have no pairs, it is the range over the runs. "
        "Instructions are user space only, counted by callgrind (exact, but without the "
        "kernel's share, which the CPU time includes); allocations are the calls into the C "
        "library's allocator that callgrind saw.",
        "",
        md_table(HEADER, table),
        "",
        *busy_note(info, settings),
        "## Cheap routes, pair by pair",
        "",
        "Requests per second of the server / of the baseline in each pair, and the CPU time the "
        "serving processes spent per request (user + system, from /proc).",
        "",
    ]
    detail = []
    for (label, who), pairs in cheap["pairs"].items():
        sizes = cheap["sizes"][(label, who)]
        detail.append((label, who, " ".join(f"{s['rps']:.0f}/{o['rps']:.0f}" for s, o in pairs),
                       f"{median([s.get('user_us', 0) for s, _ in pairs]):.1f} + "
                       f"{median([s.get('sys_us', 0) for s, _ in pairs]):.1f} us / "
                       f"{median([o.get('user_us', 0) for _, o in pairs]):.1f} + "
                       f"{median([o.get('sys_us', 0) for _, o in pairs]):.1f} us",
                       f"{sizes[0]} B / {sizes[1]} B"))
    out += [md_table(("route", "baseline", "requests/s per pair", "CPU per request",
                      "reply size"), detail), ""]
    out += [
        "## Memory",
        "",
        f"Server idle RSS per run (KiB): {joined(mem['server_idle'])}; growth per connection "
        f"(KiB): {joined(mem['server_per_conn'], '{:.2f}')}.",
        "",
        f"nginx idle RSS per run (KiB, master + workers): {joined(mem['nginx_idle'])}; growth "
        f"per connection (KiB): {joined(mem['nginx_per_conn'], '{:.2f}')}.",
        "",
        "## /health",
        "",
        f"The floor replays the command lines a recorded /health ran ({commands}, "
        f"{hl['connects']} connects to closed ports), with posix_spawn and waitpid, reading each "
        "child's output to its end. A request and a floor pass make a pair, in turn first.",
        "",
        f"/health (ms): {joined(hl['health_ms'], '{:.1f}')}",
        "",
        f"floor (ms): {joined(hl['floor_ms'], '{:.1f}')}",
        "",
        "## /auth/status beside /health",
        "",
        "wrk -t1 -c1 on /auth/status: idle; with eight connections asking /health back to back; "
        "and with eight spawn floors looping on the server's processors, which load them with "
        "the same children without the server's part. One round is one run of each.",
        "",
        f"idle p50 / p99 (us): {joined([r['p50'] for r in cc['idle']])} / "
        f"{joined([r['p99'] for r in cc['idle']])}",
        "",
        f"with /health p50 / p99 (us): {joined([r['p50'] for r in cc['loaded']])} / "
        f"{joined([r['p99'] for r in cc['loaded']])} (/health served per run: "
        f"{joined(cc['health_done'])})",
        "",
        f"with eight spawn floors p50 / p99 (us): {joined([r['p50'] for r in cc['floors']])} / "
        f"{joined([r['p99'] for r in cc['floors']])} (floor passes per run: "
        f"{joined(cc['floor_done'])})",
        "",
    ]
    blocking = cc.get("spawn_blocking")
    if blocking:
        share = blocking["total_ms"] / (blocking["seconds"] * 1e3 * blocking["threads"])
        out += [
            f"Inside posix_spawn, while eight /health run ({blocking['seconds']} s, perf "
            f"tracepoints): {blocking['spawns']} children started, each holding its thread "
            f"{blocking['median_ms']:.2f} ms at the median and {blocking['p99_ms']:.2f} ms at "
            f"p99 until it called exec: {share:.0%} of the time of the "
            f"{blocking['threads']} server threads that started them.",
            "",
        ]
    if sc:
        out += ["## Scaling", "",
                "Requests/s of /auth/status (wrk -t4 -c50 on four other processors), server / "
                "nginx, one fresh process per run, round by round.", ""]
        out += [md_table(("processors", "server", "nginx"),
                         [(n, joined(rps(sc[n]["server"])), joined(rps(sc[n]["nginx"])))
                          for n in (1, 2, 4)]), ""]
    for (label, who), counted in cheap["instructions"].items():
        if who != "server":
            continue
        out += [f"## Profile: {label} (callgrind, user-space instructions; "
                f"{counted['requests']} requests, {counted['per_request']:,.0f} a request)", "",
                "Exclusive cost:", ""]
        out += [md_table(("%", "function"),
                         [(f"{p:.1f}", f"`{n}`") for p, n in counted["exclusive"]]), ""]
        out += ["Inclusive cost:", ""]
        out += [md_table(("%", "function"),
                         [(f"{p:.1f}", f"`{n}`") for p, n in counted["inclusive"]]), ""]
    return "\n".join(out)
