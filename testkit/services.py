"""Stand-ins for the local services that the probes look at, on 127.0.0.1 inside the namespace."""

import http.server
import socket
import threading

from testkit.net import HOST
from testkit.waiting import IO_TIMEOUT

MODEL_GATEWAY_PORT = 4000


class Listening:
    """TCP listeners on 127.0.0.1 at `ports` that accept every connection and close it at once,
    for as long as the context lasts; `accepted()` counts the connections so far."""

    def __init__(self, ports):
        self.ports = tuple(ports)
        self._accepted = 0
        self._lock = threading.Lock()
        self._socks = []
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        try:
            for port in self.ports:
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((HOST, port))
                sock.listen(128)
                sock.settimeout(0.05)
                self._socks.append(sock)
        except BaseException:
            self._close()
            raise
        for sock in self._socks:
            thread = threading.Thread(target=self._accept, args=(sock,), daemon=True)
            thread.start()
            self._threads.append(thread)
        return self

    def _accept(self, sock):
        while not self._stop.is_set():
            try:
                conn, _ = sock.accept()
            except (socket.timeout, OSError):
                continue
            conn.close()
            with self._lock:
                self._accepted += 1

    def accepted(self):
        with self._lock:
            return self._accepted

    def _close(self):
        for sock in self._socks:
            sock.close()
        self._socks = []

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join(IO_TIMEOUT)
        self._close()
        return False


class ModelGateway:
    """A stand-in for the model gateway on 127.0.0.1:4000: GET /v1/models answers `body` with
    `status`; every other path is 404."""

    def __init__(self, body, status=200):
        self.body = body.encode() if isinstance(body, str) else body
        self.status = status

    def __enter__(self):
        gateway = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = (gateway.status, gateway.body) if self.path == "/v1/models" \
                    else (404, b"not found")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((HOST, MODEL_GATEWAY_PORT), Handler)
        self.httpd.daemon_threads = True
        # shutdown() waits for the loop's next poll: a short interval keeps it from costing half
        # a second per gateway.
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
        return False
