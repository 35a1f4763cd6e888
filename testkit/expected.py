"""What the server answers, as the tests expect it: the cross-origin policy, the date format,
the local services the probe reports and the systemctl calls it makes, the JSON layout."""

import json
import os
import re

# Values of the cross-origin policy.
FALLBACK_ORIGIN = "http://127.0.0.1:17000"
CONSOLE_ORIGIN = os.environ.get("KESTRELANE_CONSOLE_ORIGIN", "https://console.kestrelane.dev")
ALLOW_METHODS = "GET, OPTIONS"
ALLOW_HEADERS = "Authorization, Content-Type, X-Bridge-Token, X-Kestrelane-Token"
CORS_HEADER_NAMES = ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                     "Access-Control-Allow-Headers")

# IMF-fixdate, the form of the Date header.
DATE_RE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} "
                     r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                     r"\d{2}:\d{2}:\d{2} GMT$")

# The services that the probe reports, in its order: (name, systemd units in the order they are
# tried, port on 127.0.0.1, URL).
SERVICE_TABLE = (
    ("Kestrelane Console", ("kestrelane-console.service",), 17000, "http://127.0.0.1:17000"),
    ("OpenClaw Gateway", ("kestrelane-openclaw.service", "openclaw-gateway.service"), 18789,
     "http://127.0.0.1:18789/channels"),
    ("Quillfern Bridge", ("kestrelane-bridge.service", "quillfern-bridge.service"), 8787,
     "http://127.0.0.1:8787/api/ping"),
    ("AI Gateway Manager", ("kestrelane-litellm.service", "litellm-proxy.service"), 4000,
     "http://127.0.0.1:4000/ui"),
    ("Vault", ("kestrelane-vault.service", "vault.service"), 8200, "http://127.0.0.1:8200/ui/"),
    ("Terminal", ("kestrelane-ttyd.service", "ttyd.service"), 7681, "http://127.0.0.1:7681"),
)
SERVICE_PORTS = tuple(port for _, _, port, _ in SERVICE_TABLE)


def silent_unit_calls(units):
    """The systemctl calls for one service none of whose units answers: both "is-active"
    queries (system, then user) of every unit, then both "is-enabled" queries of every unit."""
    return ([f"{scope}is-active {u}" for u in units for scope in ("", "--user ")]
            + [f"{scope}is-enabled {u}" for u in units for scope in ("", "--user ")])


def silent_probe_calls():
    """The systemctl calls of a whole probe in which no unit answers."""
    return [call for _, units, _, _ in SERVICE_TABLE for call in silent_unit_calls(units)]


def probe_calls(entry_calls):
    """The systemctl calls of one probe: `entry_calls` maps an index of SERVICE_TABLE to the
    calls of that entry; the other entries are silent."""
    return [call for i, (_, units, _, _) in enumerate(SERVICE_TABLE)
            for call in entry_calls.get(i, silent_unit_calls(units))]


def service_entry(index, state=None, unit="", detail=None, open_ports=()):
    """The reply entry of the service at `index` of SERVICE_TABLE, as decoded JSON. By default
    the state and detail follow the port: "active" / "port open" ("systemd + port open" with a
    unit) when it is in `open_ports`, else "inactive" / "systemd"."""
    name, _, port, url = SERVICE_TABLE[index]
    is_open = port in open_ports
    if state is None:
        state = "active" if is_open else "inactive"
    if detail is None:
        detail = ("systemd + port open" if unit else "port open") if is_open else "systemd"
    return {"name": name, "state": state, "unit": unit, "detail": detail, "port": port,
            "url": url}


def service_entries(overrides=None, open_ports=()):
    """The six reply entries: `overrides` maps an index to its entry, the others follow their
    ports with no unit."""
    overrides = overrides or {}
    return [overrides.get(i) or service_entry(i, open_ports=open_ports)
            for i in range(len(SERVICE_TABLE))]


def indented_json(value):
    """`value` in the indented layout of the API's JSON replies (two blanks a level, one
    newline at the end); exact for ASCII texts that need no escapes."""
    return json.dumps(value, indent=2).encode() + b"\n"
