"""Shared harness for the end-to-end tests: starts the real binary ($CORVANE_BIN) in a fresh
temporary directory with its own .env, environment, ./ui/dist files and a free port, and gives
helpers to talk HTTP to it and to read what it wrote.

    def test_something(corvane):              # started with the defaults, ready to serve
        r = corvane.get("/")
        assert r.status_code == 200

    def test_other(corvane_factory):
        c = corvane_factory(env={"CORVANE_MODE": "debug"}, ui=None)   # no ./ui/dist
        c.start()
        ...
        result = corvane_factory(dotenv=None).run_to_exit()          # start-up failure
        assert result.code == 1 and result.fatal()["msg"] == "failed to load .env file"
"""

import os
import pathlib
import re
import signal
import socket
import subprocess
import time

import sys

import pytest
import requests

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "wireguard"))
import wgnet  # noqa: E402

import contract_proxy  # noqa: E402

BIN = os.environ.get("CORVANE_BIN", "")

# Passed on from the test runner's environment; everything else starts unset so that the
# machine's own SERVER, PORT, ... never leak into a test.
PASSED_THROUGH = ("PATH", "HOME", "LANG", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

DEFAULT_UI = {"index.html": "<!doctype html><title>Corvane</title>\n"}
START_TIMEOUT = 20.0

UNSET = object()  # an env value that removes the variable


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Log parsing

_LOGFMT_TOKEN = re.compile(r'([^\s=]+)=("(?:[^"\\]|\\.)*"|\S*)')
_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def _unquote(value):
    if not value.startswith('"'):
        return value
    out, i, body = [], 0, value[1:-1]
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            e = body[i + 1]
            if e == "u" and len(body) >= i + 6:
                out.append(chr(int(body[i + 2:i + 6], 16)))
                i += 6
                continue
            out.append(_ESCAPES.get(e, "\\" + e))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse_logfmt(line):
    """One logfmt line as a dict (keys in line order), or None when the line is not logfmt."""
    if not line.startswith("time="):
        return None
    return {key: _unquote(value) for key, value in _LOGFMT_TOKEN.findall(line)}


_REQUEST_LINE = re.compile(
    r'^\[corvane\] (?P<time>\S+ - \S+) \|\s*(?P<status>\d+)\s*\|\s*(?P<latency>\S+)\s*\|'
    r'\s*(?P<client>\S*)\s*\|\s*(?P<method>\S+)\s+(?P<path>".*")$')


def parse_request_line(line):
    """A request-log line of standard output as a dict, or None."""
    m = _REQUEST_LINE.match(line)
    if not m:
        return None
    entry = m.groupdict()
    entry["status"] = int(entry["status"])
    path = entry["path"][1:-1]
    entry["path"] = re.sub(r'\\x([0-9a-f]{2})', lambda g: chr(int(g.group(1), 16)),
                           path.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\"))
    return entry


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")


# ---------------------------------------------------------------------------------------------
# Raw HTTP, for requests that a client library would refuse to send or would "fix".

class RawResponse:
    def __init__(self, status, reason, headers, body, raw):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in the order received
        self.body = body
        self.raw = raw

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def header_names(self):
        return [k for k, _ in self.headers]


def read_response(sock, head_request=False, buffer=b""):
    """Reads one response from the socket; returns (RawResponse, leftover bytes)."""
    data = buffer
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before a response: %r" % data)
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    status = int(status)
    length = 0
    for k, v in headers:
        if k.lower() == "content-length":
            length = int(v)
    if head_request or status in (204, 304) or 100 <= status < 200:
        length = 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    body, leftover = rest[:length], rest[length:]
    return RawResponse(status, reason, headers, body, head + b"\r\n\r\n" + body), leftover


# ---------------------------------------------------------------------------------------------

class Exit:
    """How a start-up that failed ended."""

    def __init__(self, code, stderr, stdout):
        self.code = code
        self.stderr = stderr
        self.stdout = stdout
        self.lines = stderr.splitlines()
        self.logs = [e for e in (parse_logfmt(l) for l in self.lines) if e is not None]

    def fatal(self):
        fatal = [e for e in self.logs if e.get("level") == "fatal"]
        assert fatal, "no fatal line in:\n" + self.stderr
        return fatal[-1]


class Corvane:
    """One Corvane process in its own directory.

    dotenv: dict (written as NAME=VALUE lines), str (written as it is) or None (no .env).
    env: process environment on top of the defaults; UNSET removes a variable.
    ui: {relative path: str or bytes} under ./ui/dist, or None for no ./ui/dist at all.
    """

    def __init__(self, root, dotenv=UNSET, env=None, ui=UNSET, port=None):
        self.dir = pathlib.Path(root)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port if port is not None else free_port()
        self.host = "127.0.0.1"
        if dotenv is UNSET:
            dotenv = {"WG_CONF_DIR": "./data", "WG_INTERFACE_NAME": "wg0.conf",
                      "SERVER": self.host, "PORT": str(self.port)}
        self.dotenv = dotenv
        self.env = {k: os.environ[k] for k in PASSED_THROUGH if k in os.environ}
        for k, v in (env or {}).items():
            if v is UNSET:
                self.env.pop(k, None)
            else:
                self.env[k] = v
        # The port the process will use, when the test chose it through .env or environment.
        configured = self.setting("PORT")
        if port is None and configured and configured.isdigit():
            self.port = int(configured)
        self.ui = DEFAULT_UI if ui is UNSET else ui
        self.proc = None
        self.stdout_path = self.dir / "corvane.stdout"
        self.stderr_path = self.dir / "corvane.stderr"
        self._write_files()

    # --- set-up -----------------------------------------------------------------------------

    def _write_files(self):
        if isinstance(self.dotenv, dict):
            text = "".join("%s=%s\n" % (k, v) for k, v in self.dotenv.items())
            (self.dir / ".env").write_text(text)
        elif isinstance(self.dotenv, str):
            (self.dir / ".env").write_text(self.dotenv)
        if self.ui is not None:
            self.ui_dir.mkdir(parents=True, exist_ok=True)
            for rel, content in self.ui.items():
                self.write_ui(rel, content)

    @property
    def ui_dir(self):
        return self.dir / "ui" / "dist"

    def write_ui(self, rel, content):
        path = self.ui_dir / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        return path

    def setting(self, name):
        """The value the process sees for a variable: the environment's, else the .env's."""
        if name in self.env:
            return self.env[name]
        if isinstance(self.dotenv, dict):
            return self.dotenv.get(name)
        return None

    @property
    def conf_dir(self):
        return self.dir / (self.setting("WG_CONF_DIR") or "")

    @property
    def url(self):
        return "http://%s:%d" % (self.host, self.port)

    # --- process ----------------------------------------------------------------------------

    def _spawn(self):
        assert BIN, "CORVANE_BIN is not set"
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([BIN], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self._stdout, stderr=self._stderr)

    def start(self, timeout=START_TIMEOUT):
        """Starts the process and returns once it accepts connections."""
        self._spawn()
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("corvane exited with %s during start-up:\n%s"
                                     % (self.proc.returncode, self.stderr()))
            if self._accepting():
                if contract_proxy.enabled():
                    contract_proxy.route("%s:%d" % (self.host, self.port))
                return self
            if time.monotonic() > deadline:
                raise AssertionError("corvane did not start listening:\n" + self.stderr())
            time.sleep(0.02)

    def _accepting(self):
        try:
            with socket.create_connection((self.host, self.port), timeout=1):
                return True
        except OSError:
            return False

    def run_to_exit(self, timeout=START_TIMEOUT):
        """Runs a start-up that is expected to end by itself; returns its Exit."""
        self._spawn()
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("corvane kept running:\n" + self.stderr())
        self._close_files()
        result = Exit(code, self.stderr(), self.stdout())
        self._check_sanitizers()
        return result

    def stop(self):
        if self.proc is None:
            return
        violations = contract_proxy.unroute("%s:%d" % (self.host, self.port))
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._close_files()
        self._check_sanitizers()
        assert not violations, "the API description and the traffic differ:\n" + "\n".join(
            violations)

    def _close_files(self):
        for f in (getattr(self, "_stdout", None), getattr(self, "_stderr", None)):
            if f is not None and not f.closed:
                f.close()

    def _check_sanitizers(self):
        text = self.stderr()
        for marker in SANITIZER_MARKERS:
            assert marker not in text, "sanitizer report:\n" + text

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def listening_ports(self):
        """TCP ports the process listens on, read from /proc (for a port the system chose)."""
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
        ports = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                rows = open(table).read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                local, state, inode = cols[1], cols[3], cols[9]
                if state == "0A" and inode in inodes:  # LISTEN
                    ports.append((table, local.rsplit(":", 1)[0], int(local.rsplit(":", 1)[1], 16)))
        return ports

    # --- output -----------------------------------------------------------------------------

    def stderr(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stdout(self):
        try:
            return self.stdout_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def logs(self, msg=None, level=None):
        """Parsed logfmt lines of standard error, optionally filtered."""
        out = []
        # Lines end with LF alone: a U+2028 or U+0085 that a value echoes is text of the line.
        for line in self.stderr().split("\n"):
            entry = parse_logfmt(line)
            if entry is None:
                continue
            if msg is not None and entry.get("msg") != msg:
                continue
            if level is not None and entry.get("level") != level:
                continue
            out.append(entry)
        return out

    def request_log(self):
        """Parsed request-log lines of standard output."""
        return [e for e in (parse_request_line(l) for l in self.stdout().splitlines()) if e]

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        """Polls until predicate() is true (output is written by the process asynchronously)."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s\nstdout:\n%s\nstderr:\n%s"
                                     % (what, self.stdout(), self.stderr()))
            time.sleep(0.02)

    # --- HTTP -------------------------------------------------------------------------------

    def request(self, method, path, **kwargs):
        kwargs.setdefault("allow_redirects", False)
        kwargs.setdefault("timeout", 30)
        return requests.request(method, self.url + path, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def connect(self, timeout=30):
        sock = socket.create_connection((self.host, self.port), timeout=timeout)
        return sock

    def raw(self, data, timeout=30, head_request=False):
        """Sends bytes as they are on a new connection and reads one response."""
        with self.connect(timeout) as sock:
            sock.sendall(data)
            response, _ = read_response(sock, head_request=head_request)
            return response

    def raw_get(self, target, headers=(), method="GET"):
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s:%d" % (self.host, self.port)]
        lines += ["%s: %s" % h for h in headers]
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        return self.raw(data, head_request=(method == "HEAD"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_through_proxy(reason): left out of the run through the validating "
        "proxy (CORVANE_CONTRACT_PROXY), for the reason given")


def pytest_collection_modifyitems(config, items):
    if not contract_proxy.enabled():
        return
    for item in items:
        marker = item.get_closest_marker("not_through_proxy")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason="not through the proxy: " + marker.args[0]))


@pytest.fixture(scope="session", autouse=True)
def _contract_proxy(tmp_path_factory):
    """With CORVANE_CONTRACT_PROXY set, one validating proxy for the whole run."""
    if not contract_proxy.enabled():
        yield None
        return
    proxy = contract_proxy.start(tmp_path_factory.mktemp("prism") / "prism.log")
    yield proxy
    contract_proxy.stop()


def _factory(base):
    made = []

    def make(root=None, **kwargs):
        """root: reuse a directory (a second start on the same files)."""
        instance = Corvane(root or base / ("run%d" % len(made)), **kwargs)
        made.append(instance)
        return instance

    return make, made


@pytest.fixture
def corvane_factory(tmp_path):
    """Makes Corvane instances in fresh directories; stops every one at the end of the test."""
    make, made = _factory(tmp_path)
    yield make
    for instance in made:
        instance.stop()


@pytest.fixture(scope="module")
def module_corvane_factory(tmp_path_factory):
    """The same, for instances shared by the tests of one module that only read."""
    make, made = _factory(tmp_path_factory.mktemp("corvane"))
    yield make
    for instance in made:
        instance.stop()


@pytest.fixture
def corvane(corvane_factory):
    """A running Corvane with the default .env and ./ui/dist."""
    return corvane_factory().start()


@pytest.fixture
def wg_probe(tmp_path):
    """A wireguard-go interface to load interface files into, or None where none can be
    made (the files are then only read line by line)."""
    if wgnet.unavailable_reason():
        yield None
        return
    with wgnet.Lab(tmp_path / "lab") as lab:
        yield lab.wireguard(lab.namespace("f"), "f")
