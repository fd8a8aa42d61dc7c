"""Runs the API tests through a validating proxy (Prism, `prism proxy --errors`) that checks
every request and answer against api/openapi.yaml.

Prism takes a minute's worth of start-up on a loaded machine, so one Prism serves the whole
run. Behind it sits a small forwarder that sends each request on to the instance it was meant
for: the test's HTTP library is patched to send requests for an instance's own address to
Prism instead, with that address in a header the forwarder reads. The forwarder also puts the
`Host` the test sent back (Prism rewrites it to its upstream's), so the service sees what it
would see without the proxy.

Set CORVANE_CONTRACT_PROXY to the prism binary to turn it on. Requests sent on raw sockets go
straight to the service: they are not checked.
"""

import http.client
import http.server
import os
import pathlib
import socket
import socketserver
import subprocess
import threading
import time

import requests

PRISM = os.environ.get("CORVANE_CONTRACT_PROXY", "")
DESCRIPTION = pathlib.Path(__file__).resolve().parents[2] / "api" / "openapi.yaml"
TARGET_HEADER = "X-Corvane-Test-Target"
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-connection"}
# Prism's lines that report a mismatch between the traffic and the description.
VIOLATION_MARKERS = ("Violation", "✖", "error  Request terminated", "NO_PATH_MATCHED",
                     "UNPROCESSABLE_ENTITY")


def enabled():
    return bool(PRISM)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _Forwarder(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _forward(self):
        target = self.headers.get(TARGET_HEADER, "")
        host, _, port = target.rpartition(":")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = [(k, v) for k, v in self.headers.items()
                   if k.lower() not in HOP_BY_HOP and k.lower() not in (
                       TARGET_HEADER.lower(), "host", "x-corvane-test-host")]
        headers.append(("Host", self.headers.get("X-Corvane-Test-Host", target)))
        conn = http.client.HTTPConnection(host, int(port), timeout=120)
        try:
            conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for k, v in headers:
                conn.putheader(k, v)
            conn.endheaders(body)
            answer = conn.getresponse()
            data = answer.read()
        finally:
            conn.close()
        self.send_response_only(answer.status, answer.reason)
        for k, v in answer.getheaders():
            if k.lower() not in HOP_BY_HOP and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = do_HEAD = do_OPTIONS = _forward


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


class Proxy:
    """Prism in front of the forwarder, for the whole run."""

    def __init__(self, log_path):
        self.forwarder = _ThreadingServer(("127.0.0.1", 0), _Forwarder)
        threading.Thread(target=self.forwarder.serve_forever, daemon=True).start()
        self.port = _free_port()
        self.log_path = pathlib.Path(log_path)
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [PRISM, "proxy", "--errors", "--cors=false", "--host", "127.0.0.1",
             "--port", str(self.port), str(DESCRIPTION),
             "http://127.0.0.1:%d" % self.forwarder.server_address[1]],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 300
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("prism ended during start-up:\n" + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("prism did not start:\n" + self.log())
                time.sleep(0.2)
        self._offset = 0

    def log(self):
        return self.log_path.read_text(errors="replace")

    def new_violations(self):
        """Prism's report lines of mismatches since the last call."""
        deadline = time.monotonic() + 0.5  # Prism writes its lines after answering
        text = self.log()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            text = self.log()
        fresh, self._offset = text[self._offset:], len(text)
        return [line for line in fresh.splitlines()
                if any(marker in line for marker in VIOLATION_MARKERS)]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self._log.close()
        self.forwarder.shutdown()


_proxy = None
_targets = set()  # "127.0.0.1:PORT" of the running instances
_original_request = requests.sessions.Session.request


def _request(session, method, url, *args, **kwargs):
    for target in list(_targets):
        base = "http://" + target
        if url == base or url.startswith(base + "/") or url.startswith(base + "?"):
            headers = dict(kwargs.pop("headers", None) or {})
            headers[TARGET_HEADER] = target
            # The Host the service would have seen, passed on past Prism.
            headers.setdefault("X-Corvane-Test-Host", target)
            url = "http://127.0.0.1:%d%s" % (_proxy.port, url[len(base):])
            kwargs["headers"] = headers
            response = _original_request(session, method, url, *args, **kwargs)
            response.url = base + url[len("http://127.0.0.1:%d" % _proxy.port):]
            return response
    return _original_request(session, method, url, *args, **kwargs)


def start(log_path):
    global _proxy
    _proxy = Proxy(log_path)
    requests.sessions.Session.request = _request
    return _proxy


def stop():
    requests.sessions.Session.request = _original_request
    if _proxy is not None:
        _proxy.close()


def route(target):
    """Sends the test's requests for this address ("127.0.0.1:PORT") through the proxy."""
    _targets.add(target)


def unroute(target):
    _targets.discard(target)
    return _proxy.new_violations() if _proxy is not None else []
