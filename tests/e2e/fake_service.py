"""A fake Tolvin service over HTTPS on loopback, for the end-to-end tests.

One server serves every scenario of a run. Each scenario marks the credentials it hands to the
program (tokens, enrollment keys) with its tag ("-<tag>-" inside the value), and every request
body carries one of them, so a request is routed to its scenario by its body. A route records
its requests (method, path, headers, body) and answers from per-path scripts that the scenario
sets while the program runs; unscripted paths get the route's default replies.

The server makes its own CA and server certificate, so the program can trust it through
SSL_CERT_FILE.
"""

import http.server
import json
import os
import secrets
import select
import socket
import ssl
import subprocess
import threading
import time

PING_PATH = "/useractivitypings"
ENROLL_PATH = "/pellarine-app/enroll"
EXCHANGE_PATH = "/pellarine-app/legacyTokenExchange"
UPDATE_PATH = "/pellarine-app/update"

# Longest a held reply waits for its client to give up.
HOLD_LIMIT_SECONDS = 45.0


def make_certificates(directory):
    """A CA and a certificate for app.localhost signed by it; returns (ca, cert, key) paths."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, name) for name in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:app.localhost,DNS:localhost,IP:127.0.0.1\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=Tolvin Test CA", "-keyout", ca_key, "-out", ca], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=app.localhost",
                    "-keyout", key, "-out", csr], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert], **quiet)
    return ca, cert, key


class Reply:
    """One scripted reply.

    body: a JSON value, or a function of the request that returns one; raw: the body's bytes
    instead. delay: seconds before the reply. hold: never answer; wait until the client gives up.
    cut_after: announce the whole body but send only this many bytes of it, then close.
    """

    def __init__(self, status=200, body=None, raw=None, delay=0.0, hold=False, cut_after=None):
        self.status, self.body, self.raw = status, body, raw
        self.delay, self.hold, self.cut_after = delay, hold, cut_after

    def payload(self, request):
        if self.raw is not None:
            return self.raw
        body = self.body(request) if callable(self.body) else self.body
        return b"" if body is None else json.dumps(body).encode()


def venue(name, on_site=True, venue_id=7):
    return {"venueId": venue_id, "venueName": name, "isOnSite": on_site}


class Route:
    """The requests and scripts of one scenario."""

    def __init__(self, service, tag):
        self.service, self.tag = service, tag
        self.scripts = {}  # path -> list of Reply; the last one repeats
        self.issued = []  # device tokens issued by the default replies, in order
        self.defaults = {
            PING_PATH: Reply(200, {"mobileBackgroundTaskExecutionTime": None,
                                   "venueStatuses": [venue("Harbour Office")]}),
            ENROLL_PATH: Reply(200, self.issue),
            EXCHANGE_PATH: Reply(200, self.issue),
        }

    def credential(self, kind):
        """A fresh credential value that routes to this scenario."""
        return f"{kind}-{self.tag}-{secrets.token_hex(10)}"

    def issue(self, _request):
        """A token reply with a new device token (a Reply body)."""
        token = self.credential("dt")
        self.issued.append(token)
        return {"deviceToken": token}

    def script(self, path, *replies):
        with self.service.lock:
            self.scripts[path] = list(replies)

    def requests(self, path=None):
        with self.service.lock:
            return [r for r in self.service.requests if r["route"] is self and (path is None or r["path"] == path)]

    def wait_for(self, predicate, timeout, what):
        """Waits until predicate(this route's requests) holds; returns the requests."""
        def check():
            return predicate([r for r in self.service.requests if r["route"] is self])
        with self.service.changed:
            if not self.service.changed.wait_for(check, timeout):
                seen = [(r["path"], r["body"][:120]) for r in self.service.requests if r["route"] is self]
                raise AssertionError(f"timed out after {timeout:g} s waiting for {what}; requests: {seen}")
            return [r for r in self.service.requests if r["route"] is self]

    def wait_count(self, path, count, timeout):
        return self.wait_for(lambda rs: sum(r["path"] == path for r in rs) >= count, timeout,
                             f"{count} request(s) to {path}")

    def _next_reply(self, path):
        replies = self.scripts.get(path)
        if not replies:
            return self.defaults.get(path, Reply(404, {"error": "not_found"}))
        return replies.pop(0) if len(replies) > 1 else replies[0]


class FakeService:
    def __init__(self, directory, port):
        self.ca, cert, key = make_certificates(directory)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.requests = []
        self.routes = {}
        self.stopping = threading.Event()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.server = _TlsServer(("127.0.0.1", port), self._handler_class(), self.context)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, name="fake-service", daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    def route(self, tag):
        with self.lock:
            route = self.routes[tag] = Route(self, tag)
            return route

    def unrouted(self):
        """Requests that belong to no scenario (update checks aside)."""
        with self.lock:
            return [r for r in self.requests if r["route"] is None and r["path"] != UPDATE_PATH]

    def _route_of(self, body):
        for tag, route in self.routes.items():
            if f"-{tag}-".encode() in body:
                return route
        return None

    def _handler_class(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length", 0) or 0)
                body = self.rfile.read(length) if length else b""
                with service.changed:
                    route = service._route_of(body)
                    request = {"method": self.command, "path": self.path, "headers": list(self.headers.items()),
                               "body": body, "route": route, "at": time.monotonic()}
                    service.requests.append(request)
                    service.changed.notify_all()
                    if self.path == UPDATE_PATH:
                        reply = Reply(204)  # no update on offer
                    elif route is None:
                        reply = Reply(404, {"error": "unknown_scenario"})
                    else:
                        reply = route._next_reply(self.path)
                if reply.hold:
                    self._hold()
                    return
                if reply.delay:
                    service.stopping.wait(reply.delay)
                payload = reply.payload(request)
                self.send_response(reply.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if reply.cut_after is None:
                    self.wfile.write(payload)
                    return
                self.wfile.write(payload[:reply.cut_after])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)

            def _hold(self):
                """Answers nothing until the client closes the connection (or the limit)."""
                self.close_connection = True
                waited = 0.0
                while waited < HOLD_LIMIT_SECONDS and not service.stopping.is_set():
                    readable, _, _ = select.select([self.connection], [], [], 0.25)
                    waited += 0.25
                    if readable:
                        try:
                            if not self.connection.recv(1):
                                return
                        except (OSError, ssl.SSLError):
                            return

            do_POST = _serve
            do_GET = _serve

        return Handler


class _TlsServer(http.server.ThreadingHTTPServer):
    """Does the TLS handshake on each connection's own thread, so that a slow client holds up
    nobody else."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        self.context = context
        self.handshakes = []  # (time.monotonic(), session resumed) of every completed TLS handshake
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        try:
            request.settimeout(10)
            tls = self.context.wrap_socket(request, server_side=True)
            tls.settimeout(None)
            self.handshakes.append((time.monotonic(), tls.session_reused))
        except (OSError, ssl.SSLError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-reply is part of the faults under test
