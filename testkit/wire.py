"""HTTP/1.1 over a socket, byte for byte: requests are built as bytes, responses parsed strictly
from bytes, so that the tests see exactly what the server sends.

request(method, target, headers, body, version=...) -> Response   one request, new connection
Connection()  .send(bytes), .send_in_background(bytes), .request(...), .read_response(method),
    .read_responses(n, methods), .read_until_close(), .closed_by_server(timeout)
raw(bytes) -> bytes   everything until the server closes (or the timeout)
build_request(...) -> bytes, parse_response(data, pos, method, eof), parse_responses(data)
Response  .status, .reason, .version, .headers (Headers: .get, .get_all, .names, in), .body,
    .raw, .chunked, .header(name), .text(), .json()
"""

import json
import re
import socket
import threading
import time

from testkit.net import ADDRESS, HOST, PORT
from testkit.waiting import IO_TIMEOUT


class Headers(list):
    """Header fields as (name, value) pairs in wire order; lookup ignores the case of names."""

    def get(self, name, default=None):
        name = name.lower()
        for k, v in self:
            if k.lower() == name:
                return v
        return default

    def get_all(self, name):
        name = name.lower()
        return [v for k, v in self if k.lower() == name]

    def names(self):
        """The lower-cased names, in order."""
        return [k.lower() for k, _ in self]

    def __contains__(self, name):
        if isinstance(name, str):
            return self.get(name) is not None
        return list.__contains__(self, name)


class Response:
    def __init__(self, version, status, reason, headers, body, raw, chunked):
        self.version = version   # "HTTP/1.1"
        self.status = status     # int
        self.reason = reason     # text after the status code
        self.headers = headers   # Headers
        self.body = body         # bytes, de-chunked
        self.raw = raw           # the exact bytes of this response on the wire
        self.chunked = chunked   # True when the body came in chunks

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"<Response {self.status} {self.reason!r} {list(self.headers)} {self.body[:200]!r}>"


class Incomplete(Exception):
    """The bytes end before the response does."""


class Malformed(Exception):
    """The bytes are not an HTTP/1.x response."""


def parse_response(data, pos=0, method="GET", eof=True):
    """Parses one response starting at data[pos]; gives (Response, end position).

    `method` is the request's method (a HEAD response has no body); `eof` tells whether the
    stream has ended, which completes a body framed by the end of the connection."""
    end = data.find(b"\r\n\r\n", pos)
    if end < 0:
        if eof and data[pos:]:
            raise Malformed(f"header block without end: {data[pos:pos + 200]!r}")
        raise Incomplete()
    head = data[pos:end].decode("latin-1").split("\r\n")
    body_pos = end + 4
    status_line = head[0].split(" ", 2)
    if len(status_line) < 2 or not re.fullmatch(r"HTTP/1\.[01]", status_line[0]) \
            or not re.fullmatch(r"\d{3}", status_line[1]):
        raise Malformed(f"bad status line: {head[0]!r}")
    version, status = status_line[0], int(status_line[1])
    reason = status_line[2] if len(status_line) > 2 else ""
    headers = Headers()
    for line in head[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise Malformed(f"bad header line: {line!r}")
        headers.append((name, value.strip(" \t")))

    chunked = False
    if method == "HEAD" or 100 <= status < 200 or status in (204, 304):
        body, stop = b"", body_pos
    elif "chunked" in (headers.get("Transfer-Encoding") or "").lower():
        chunked = True
        body, stop = _dechunk(data, body_pos, eof)
    elif headers.get("Content-Length") is not None:
        lengths = set(headers.get_all("Content-Length"))
        if len(lengths) != 1 or not next(iter(lengths)).isdigit():
            raise Malformed(f"bad Content-Length: {headers.get_all('Content-Length')}")
        stop = body_pos + int(next(iter(lengths)))
        if len(data) < stop:
            if eof:
                raise Malformed("connection ended inside the body")
            raise Incomplete()
        body = data[body_pos:stop]
    else:
        if not eof:
            raise Incomplete()
        body, stop = data[body_pos:], len(data)
    return Response(version, status, reason, headers, body, data[pos:stop], chunked), stop


def _dechunk(data, pos, eof):
    body = bytearray()
    while True:
        line_end = data.find(b"\r\n", pos)
        if line_end < 0:
            raise Malformed("connection ended inside the chunks") if eof else Incomplete()
        size_text = data[pos:line_end].split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise Malformed(f"bad chunk size line: {data[pos:line_end]!r}")
        pos = line_end + 2
        if size == 0:
            trailer_end = data.find(b"\r\n", pos)
            while trailer_end >= 0 and trailer_end != pos:  # skip trailer fields
                pos = trailer_end + 2
                trailer_end = data.find(b"\r\n", pos)
            if trailer_end < 0:
                raise Malformed("connection ended inside the trailer") if eof else Incomplete()
            return bytes(body), trailer_end + 2
        if len(data) < pos + size + 2:
            raise Malformed("connection ended inside a chunk") if eof else Incomplete()
        body += data[pos:pos + size]
        if data[pos + size:pos + size + 2] != b"\r\n":
            raise Malformed("chunk not followed by CRLF")
        pos += size + 2


def parse_responses(data, methods=None):
    """Parses a whole byte stream (the connection has ended) into responses; every byte must
    belong to one. `methods` gives the request method of each response in turn (default GET)."""
    responses, pos = [], 0
    methods = list(methods or [])
    while pos < len(data):
        method = methods[len(responses)] if len(responses) < len(methods) else "GET"
        resp, pos = parse_response(data, pos, method, eof=True)
        responses.append(resp)
    return responses


def build_request(method, target, headers=(), body=b"", version="HTTP/1.1", host=True,
                  content_length=None):
    """The bytes of one request. `headers` is a dict or a list of (name, value) pairs (sent in
    order, repeats allowed). Adds "Host: 127.0.0.1:8788" unless host is False or a Host is given,
    and Content-Length when there is a body (or content_length says so)."""
    pairs = list(headers.items()) if isinstance(headers, dict) else list(headers)
    if isinstance(body, str):
        body = body.encode()
    names = {k.lower() for k, _ in pairs}
    if host and "host" not in names:
        pairs.insert(0, ("Host", ADDRESS))
    if content_length is None and body and "content-length" not in names \
            and "transfer-encoding" not in names:
        content_length = len(body)
    if content_length is not None:
        pairs.append(("Content-Length", str(content_length)))
    head = f"{method} {target} {version}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in pairs)
    return head.encode("latin-1") + b"\r\n" + body


class Connection:
    """One client connection to the server, with a read buffer that spans responses."""

    def __init__(self, host=HOST, port=PORT, timeout=IO_TIMEOUT, nodelay=False):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        if nodelay:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.buf = b""
        self.eof = False
        self._sender = None

    def send(self, data):
        self.sock.sendall(data)

    def send_in_background(self, data):
        """Sends from another thread, so that reading can go on while a large request is on its
        way; errors of a server that closed early are ignored. join_sender() waits for it."""
        def run():
            try:
                self.sock.sendall(data)
            except OSError:
                pass
        self._sender = threading.Thread(target=run, daemon=True)
        self._sender.start()

    def join_sender(self, timeout=IO_TIMEOUT):
        if self._sender:
            self._sender.join(timeout)

    def request(self, method, target, headers=(), body=b"", **kw):
        """Sends one request and reads its response."""
        self.send(build_request(method, target, headers, body, **kw))
        return self.read_response(method)

    def read_response(self, method="GET", timeout=None):
        """Reads the next response. Fails when the connection ends or nothing arrives in time."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            if self.buf or self.eof:
                try:
                    resp, stop = parse_response(self.buf, 0, method, self.eof)
                    self.buf = self.buf[stop:]
                    return resp
                except Incomplete:
                    pass
                if self.eof:
                    raise AssertionError(f"connection ended before a whole response; "
                                         f"got {self.buf[:300]!r}")
            self._recv(deadline)

    def read_responses(self, count, methods=None):
        methods = list(methods or [])
        return [self.read_response(methods[i] if i < len(methods) else "GET")
                for i in range(count)]

    def read_until_close(self, timeout=None):
        """Reads until the server closes the connection; gives the bytes not yet consumed.
        Fails when the connection is still open after the timeout."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while not self.eof:
            self._recv(deadline)
        data, self.buf = self.buf, b""
        return data

    def closed_by_server(self, timeout=2.0):
        """True when the server ends the connection within `timeout` and sends nothing more;
        False when it is still open then. Fails if bytes arrive."""
        deadline = time.monotonic() + timeout
        try:
            while not self.eof:
                self._recv(deadline)
        except _Timeout:
            pass
        if self.buf:
            raise AssertionError(f"unexpected bytes from the server: {self.buf[:300]!r}")
        return self.eof

    def _recv(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise _Timeout(f"nothing more from the server in time; have {self.buf[:300]!r}")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise _Timeout(f"nothing more from the server in time; have {self.buf[:300]!r}")
        except ConnectionResetError:
            chunk = b""
        if chunk:
            self.buf += chunk
        else:
            self.eof = True

    def close(self):
        self.join_sender(1.0)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class _Timeout(AssertionError):
    pass


def raw(data, timeout=5.0):
    """Sends `data` on a new connection and gives everything received until the server closes
    the connection or `timeout` seconds pass without it closing."""
    with Connection(timeout=timeout) as conn:
        conn.send(data)
        try:
            return conn.read_until_close(timeout)
        except _Timeout:
            return conn.buf


def request(method, target, headers=(), body=b"", timeout=IO_TIMEOUT, **kw):
    """One request on a new connection; gives its Response (framed by the response's own length,
    so keep-alive replies are read without waiting for a close)."""
    with Connection(timeout=timeout) as conn:
        return conn.request(method, target, headers, body, **kw)
