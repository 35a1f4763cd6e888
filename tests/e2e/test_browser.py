"""A real browser calls the API from a console page: preflight, token header, origin list.

Chromium loads a page from a local page server; the page's script fetches /health with the
token in X-Bridge-Token, a header that makes the browser send an OPTIONS preflight first, and
writes what it got into the document, which Chromium dumps. Chromium's network log shows the
requests that went out to the server; the fakes' call logs show whether /health itself ran.
"""

import html
import http.server
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import unittest

from testkit.net import ADDRESS
from testkit.server import Server
from testkit.wire import request

CHROMIUM = "/usr/bin/chromium"
# A bound for one page load, so that a stuck browser cannot hang the suite.
BROWSER_TIMEOUT = 120
TOKEN = "browser-token"
PAGE_PORTS = (17000, 17001)  # 17000 is on the origin list, 17001 is not

PAGE = """<!doctype html>
<title>console</title>
<body>waiting</body>
<script>
const token = new URLSearchParams(location.search).get("token");
fetch("http://%s/health", {headers: {"X-Bridge-Token": token}})
  .then(r => r.json().then(j => {
    document.body.textContent = r.ok ? "ok:" + j.status + ":" + j.services.length
                                     : "refused:" + r.status + ":" + j.error;
  }))
  .catch(err => { document.body.textContent = "blocked:" + err; });
</script>
""" % ADDRESS

# /health is the only route that runs pgrep; systemctl also serves /services.
PROBE_FAKES = ("systemctl", "pgrep")

chromium_missing = not os.access(CHROMIUM, os.X_OK)


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.split("?", 1)[0] != "/":
            self.send_error(404)
            return
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def browse(url):
    """Loads `url` in a fresh headless Chromium; gives (the text of the page's body, the
    requests sent to the API server as [(request line, {header name: value})])."""
    with tempfile.TemporaryDirectory(prefix="kestrelane-browser-") as tmp:
        netlog = os.path.join(tmp, "netlog.json")
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", f"--user-data-dir={os.path.join(tmp, 'profile')}",
                f"--log-net-log={netlog}", "--dump-dom", "--virtual-time-budget=10000",
                # Containers often have a small /dev/shm; the launcher's own check for it can
                # miss (it breaks when findmnt reports more than one mount).
                "--disable-dev-shm-usage", url]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": tmp}
        proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=BROWSER_TIMEOUT)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)  # the browser's helpers, if any are left
            except ProcessLookupError:
                pass
            proc.wait()
        if proc.returncode != 0:
            raise AssertionError(f"chromium exited with {proc.returncode}:\n"
                                 f"{err.decode(errors='replace')[-4000:]}")
        body = re.search(rb"<body>(.*?)</body>", out, re.S)
        if not body:
            raise AssertionError(f"no body in the dumped page: {out[:2000]!r}")
        with open(netlog) as f:
            return html.unescape(body.group(1).decode()), sent_requests(json.load(f))


def sent_requests(netlog):
    """The request lines and header fields that the browser sent to the API server."""
    names = {code: name for name, code in netlog["constants"]["logEventTypes"].items()}
    sent = []
    for event in netlog["events"]:
        if names.get(event["type"]) != "HTTP_TRANSACTION_SEND_REQUEST_HEADERS":
            continue
        fields = dict(h.split(": ", 1) for h in event["params"]["headers"])
        if fields.get("Host") == ADDRESS:
            sent.append((event["params"]["line"].strip(), fields))
    return sent


@unittest.skipIf(chromium_missing and "CI" not in os.environ,
                 f"{CHROMIUM} is not installed (scripts/bootstrap installs it)")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if chromium_missing:
            raise AssertionError(f"{CHROMIUM} is missing; CI must have it")
        cls.pages = []
        for port in PAGE_PORTS:
            page = http.server.ThreadingHTTPServer(("127.0.0.1", port), PageHandler)
            threading.Thread(target=page.serve_forever, daemon=True).start()
            cls.pages.append(page)
        cls.srv = Server(env={"BRIDGE_AUTH_TOKEN": TOKEN}).__enter__()
        # What one /health request leaves in the fakes' call logs.
        assert request("GET", "/health", {"X-Bridge-Token": TOKEN}).status == 200
        cls.one_health = cls.probe_calls()

    @classmethod
    def tearDownClass(cls):
        cls.srv.__exit__(None, None, None)
        for page in cls.pages:
            page.shutdown()
            page.server_close()

    @classmethod
    def probe_calls(cls):
        calls = {name: sorted(cls.srv.fake(name).calls()) for name in PROBE_FAKES}
        for name in PROBE_FAKES:
            cls.srv.fake(name).clear_calls()
        return calls

    def test_console_page_fetches_health(self):
        cases = [
            # (page origin, token, body text, requests sent, /health ran)
            ("http://127.0.0.1:17000", TOKEN, "ok:ok:6", ["OPTIONS", "GET"], True),
            ("http://localhost:17000", TOKEN, "ok:ok:6", ["OPTIONS", "GET"], True),
            # The preflight answer names another origin: the browser stops before the GET.
            ("http://127.0.0.1:17001", TOKEN, "blocked:TypeError", ["OPTIONS"], False),
            # The gate's 401 carries the cross-origin headers, so the page can read it.
            ("http://127.0.0.1:17000", "wrong", "refused:401:unauthorized",
             ["OPTIONS", "GET"], False),
        ]
        for origin, token, text, methods, ran in cases:
            with self.subTest(origin=origin, token=token):
                body, sent = browse(f"{origin}/?token={token}")
                self.assertTrue(body.startswith(text), body)
                self.assertEqual([line for line, _ in sent],
                                 [f"{m} /health HTTP/1.1" for m in methods])
                preflight = sent[0][1]
                self.assertEqual(preflight["Origin"], origin)
                self.assertEqual(preflight["Access-Control-Request-Method"], "GET")
                self.assertEqual(preflight["Access-Control-Request-Headers"], "x-bridge-token")
                self.assertNotIn("X-Bridge-Token", preflight)
                for _, fields in sent[1:]:
                    self.assertEqual((fields["Origin"], fields["X-Bridge-Token"]),
                                     (origin, token))
                self.assertEqual(self.probe_calls(),
                                 self.one_health if ran else {n: [] for n in PROBE_FAKES})


if __name__ == "__main__":
    unittest.main()
