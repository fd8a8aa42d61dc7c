"""Access control through the real binary: the password hash, sessions, API tokens, the route
guard, the origin and host checks and the subcommands. Every test that runs a service with
secrets scans its whole standard output and standard error for them at the end."""

import concurrent.futures
import json
import os
import pty
import re
import select
import stat
import subprocess
import time

import pytest
import requests

from api_helpers import CLIENT_PATH, SERVER_PATH, client_body
from conftest import BIN, free_port, read_response

PASSWORD = "correct horse battery staple"
SESSION_PATH = "/api/v1.0/session"
TOKEN_RE = re.compile(r"^corvane_[A-Za-z0-9_-]{43}$")
OFF = {"enabled": False, "signedIn": False}

# Every route that needs credentials once access control is on: method, path, what it asks.
PROTECTED = [
    ("POST", CLIENT_PATH, "change"),
    ("GET", CLIENT_PATH + "/{id}", "read"),
    ("PATCH", CLIENT_PATH + "/{id}", "change"),
    ("GET", CLIENT_PATH, "read"),
    ("GET", CLIENT_PATH + "/{id}/config", "read"),
    ("GET", CLIENT_PATH + "/{id}/config?qrcode=true", "read"),
    ("GET", CLIENT_PATH + "/{id}/email", "change"),
    ("POST", CLIENT_PATH + "/{id}/keys", "change"),
    ("GET", SERVER_PATH, "read"),
    ("PATCH", SERVER_PATH, "change"),
    ("GET", SERVER_PATH + "/config", "read"),
    ("GET", SERVER_PATH + "/features", "read"),
    ("DELETE", CLIENT_PATH + "/{id}", "change"),
]


def run_cli(c, *args, input_text=None):
    """Runs a subcommand of the binary in the instance's directory with its environment."""
    return subprocess.run([BIN, *args], cwd=c.dir, env=c.env, input=input_text,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture(scope="module")
def password_hash(tmp_path_factory):
    out = subprocess.run([BIN, "hash-password"], input=PASSWORD + "\n", capture_output=True,
                         text=True, timeout=60, cwd=tmp_path_factory.mktemp("hash"))
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


class Secured:
    """A service with access control on, and the secrets it has been given or has handed out."""

    def __init__(self, corvane):
        self.c = corvane
        self.secrets = [PASSWORD]

    def token(self, name, read_only=False):
        out = run_cli(self.c, "token", "create", name, *(["--read-only"] if read_only else []))
        assert out.returncode == 0, out.stderr
        token = out.stdout.strip()
        assert TOKEN_RE.match(token), token
        self.secrets.append(token)
        return token

    def session(self, password=PASSWORD):
        """A requests session that has signed in."""
        s = requests.Session()
        r = s.post(self.c.url + SESSION_PATH, json={"password": password}, timeout=30)
        assert r.status_code == 200, (r.status_code, self.c.stderr())
        assert r.content == b"{}"
        self.secrets.append(s.cookies["corvane_session"])
        return s

    def scan(self):
        output = self.c.stdout() + self.c.stderr()
        for secret in self.secrets:
            assert secret not in output, "a secret reached the output"


@pytest.fixture
def secured(corvane_factory, password_hash):
    made = []

    def start(env=None, **kwargs):
        settings = {"CORVANE_ADMIN_PASSWORD_HASH": password_hash}
        settings.update(env or {})
        s = Secured(corvane_factory(env=settings, **kwargs).start())
        made.append(s)
        return s

    yield start
    for s in made:
        s.scan()


def send(c, method, path, session=None, headers=None, **kwargs):
    kwargs.setdefault("allow_redirects", False)
    kwargs.setdefault("timeout", 30)
    return (session or requests).request(method, c.url + path, headers=headers or {}, **kwargs)


def conf_snapshot(c):
    return {p.name: p.read_bytes() for p in sorted(c.conf_dir.iterdir())}


# --- the guard -------------------------------------------------------------------------------

@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_every_protected_route_refuses_without_credentials(secured):
    s = secured()
    c = s.c
    client = send(c, "POST", CLIENT_PATH, headers={"Authorization": "Bearer " + s.token("setup")},
                  json=client_body()).json()
    before = conf_snapshot(c)
    errors_before = len(c.logs(level="error"))
    refusals = [
        {},
        {"Cookie": "corvane_session=" + "A" * 43},
        {"Authorization": "Bearer corvane_" + "A" * 43},
        {"Authorization": "Bearer"},
        {"Authorization": "Basic YWRtaW46" + "YWRtaW4="},
    ]
    for headers in refusals:
        for method, path, _ in PROTECTED:
            r = send(c, method, path.format(id=client["id"]), headers=headers,
                     data=json.dumps(client_body(name="intruder")))
            assert r.status_code == 401, (method, path, headers)
            assert r.content == b""
            assert r.headers["WWW-Authenticate"] == "Bearer"
    # Refused before any handler ran: nothing written, nothing bound, nothing logged.
    assert conf_snapshot(c) == before
    assert len(c.logs(level="error")) == errors_before
    # The web interface, the version and the session state stay public.
    assert send(c, "GET", "/").status_code == 200
    assert send(c, "GET", SERVER_PATH + "/version").status_code == 200
    assert send(c, "GET", SESSION_PATH).json() == {"enabled": True, "signedIn": False}


@pytest.mark.parametrize("who", ["session", "admin token"])
def test_every_protected_route_serves_a_session_and_an_admin_token(secured, who):
    s = secured()
    c = s.c
    if who == "session":
        session, headers = s.session(), {}
    else:
        session, headers = None, {"Authorization": "Bearer " + s.token("deploy")}
    client = None
    for method, path, _ in PROTECTED:
        body = None
        if method == "POST" and path == CLIENT_PATH:
            body = client_body()
        elif method == "PATCH":
            body = client if path.startswith(CLIENT_PATH) else send(
                c, "GET", SERVER_PATH, session, headers).json()
        r = send(c, method, path.format(id=client["id"] if client else ""), session, headers,
                 json=body)
        # The e-mail route gets through the guard and fails on the missing SMTP settings.
        expected = 500 if path.endswith("/email") else 200
        assert r.status_code == expected, (method, path, r.status_code, c.stderr())
        if method == "POST" and path == CLIENT_PATH:
            client = r.json()
    assert c.logs(msg="failed to send email to client")
    assert send(c, "GET", CLIENT_PATH, session, headers).json() == []


def test_read_only_token_reads_but_never_changes_or_mails(secured):
    s = secured()
    c = s.c
    admin = {"Authorization": "Bearer " + s.token("deploy")}
    reader = {"Authorization": "Bearer " + s.token("grafana", read_only=True)}
    client = send(c, "POST", CLIENT_PATH, headers=admin, json=client_body()).json()
    server = send(c, "GET", SERVER_PATH, headers=admin).json()
    before = conf_snapshot(c)
    for method, path, access in PROTECTED:
        if path.endswith("/config"):
            continue  # rewrites the interface file; checked below
        body = {"POST": client_body(name="other"), "PATCH": client}.get(method)
        if path.endswith("/keys"):
            body = None
        if path == SERVER_PATH and method == "PATCH":
            body = dict(server, listenPort=1)
        r = send(c, method, path.format(id=client["id"]), headers=reader, json=body)
        assert r.status_code == (200 if access == "read" else 403), (method, path)
        if access == "change":
            assert r.content == b""
    assert conf_snapshot(c) == before
    assert not c.logs(msg="failed to send email to client")
    assert send(c, "GET", SERVER_PATH + "/config", headers=reader).status_code == 200
    assert send(c, "GET", SESSION_PATH, headers=reader).json() == {"enabled": True,
                                                                  "signedIn": True}


def test_revoked_token_is_refused_at_once(secured):
    s = secured()
    c = s.c
    token = {"Authorization": "Bearer " + s.token("ci")}
    other = {"Authorization": "Bearer " + s.token("other", read_only=True)}
    assert send(c, "GET", CLIENT_PATH, headers=token).status_code == 200
    out = run_cli(c, "token", "revoke", "ci")
    assert out.returncode == 0, out.stderr
    assert send(c, "GET", CLIENT_PATH, headers=token).status_code == 401
    assert send(c, "GET", CLIENT_PATH, headers=other).status_code == 200


# --- sessions ---------------------------------------------------------------------------------

def test_sign_in_cookie_and_sign_out(secured):
    s = secured()
    c = s.c
    r = send(c, "POST", SESSION_PATH, json={"password": PASSWORD})
    assert r.status_code == 200 and r.content == b"{}"
    cookie = r.headers["Set-Cookie"]
    value = re.match(r"^corvane_session=([A-Za-z0-9_-]{43}); Path=/; HttpOnly; SameSite=Strict$",
                     cookie)
    assert value, cookie
    s.secrets.append(value.group(1))
    jar = {"Cookie": "corvane_session=" + value.group(1)}
    assert send(c, "GET", CLIENT_PATH, headers=jar).status_code == 200
    assert send(c, "GET", SESSION_PATH, headers=jar).json() == {"enabled": True, "signedIn": True}

    out = send(c, "DELETE", SESSION_PATH, headers=jar)
    assert out.status_code == 200
    assert "Max-Age=0" in out.headers["Set-Cookie"]
    assert send(c, "GET", CLIENT_PATH, headers=jar).status_code == 401
    assert send(c, "GET", SESSION_PATH, headers=jar).json() == {"enabled": True,
                                                               "signedIn": False}
    assert c.logs(msg="signed in") and c.logs(msg="signed out")


def test_secure_cookie_behind_a_tls_proxy(secured):
    s = secured(env={"CORVANE_BEHIND_HTTPS": "true"})
    r = send(s.c, "POST", SESSION_PATH, json={"password": PASSWORD})
    assert r.status_code == 200
    s.secrets.append(r.cookies["corvane_session"])
    assert r.headers["Set-Cookie"].endswith("; HttpOnly; SameSite=Strict; Secure")


def test_wrong_password_then_the_rate_limit(secured):
    s = secured()
    c = s.c
    for i in range(5):
        r = send(c, "POST", SESSION_PATH, json={"password": PASSWORD + " "})
        assert r.status_code == 401, i
        assert "Set-Cookie" not in r.headers
    failures = c.logs(msg="failed to sign in")
    assert len(failures) == 5
    assert all(f["client"] == "127.0.0.1" and f["err"] == "wrong password" for f in failures)
    # The right password now is not even checked.
    r = send(c, "POST", SESSION_PATH, json={"password": PASSWORD})
    assert r.status_code == 429
    assert 50 <= int(r.headers["Retry-After"]) <= 60
    assert "Set-Cookie" not in r.headers
    assert c.logs(msg="too many failed sign-ins")
    # Tokens are not affected.
    assert send(c, "GET", CLIENT_PATH,
                headers={"Authorization": "Bearer " + s.token("ci")}).status_code == 200


def test_concurrent_wrong_passwords_cannot_pass_the_limit(secured):
    s = secured()

    def attempt(_):
        return send(s.c, "POST", SESSION_PATH, json={"password": "guess"}).status_code

    with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
        statuses = list(pool.map(attempt, range(24)))
    assert statuses.count(401) <= 5
    assert statuses.count(401) + statuses.count(429) == 24
    assert s.c.alive()


def half_sent(c, path, length, extra_headers=b""):
    """A connection that sent a request's headers and one byte of its declared body."""
    sock = c.connect(timeout=30)
    sock.sendall(b"POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n%s\r\n{" % (path.encode(), c.host.encode(), c.port,
                                                     length, extra_headers))
    return sock


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_bodies_without_credentials_cannot_take_the_body_budget(secured):
    s = secured()
    c = s.c
    token = s.token("ci")
    # Refused on their headers, before any of the body is read or counted: the floods hold
    # nothing while the administrator signs in.
    floods = [half_sent(c, CLIENT_PATH, 1 << 20) for _ in range(64)]
    floods += [half_sent(c, SESSION_PATH, 1 << 20) for _ in range(16)]
    # A sign-in body within its few KiB is read as usual, for as long as it takes.
    slow_sign_ins = [half_sent(c, SESSION_PATH, 4096) for _ in range(64)]
    try:
        admin = s.session()
        assert send(c, "GET", CLIENT_PATH, admin).status_code == 200
        answers = [read_response(sock)[0] for sock in floods]
        assert [a.status for a in answers] == [401] * 64 + [413] * 16
        assert all(a.header("Connection") == "close" for a in answers)
        # The 401 passed the chain, as the route's own would have.
        assert answers[0].header("WWW-Authenticate") == "Bearer"
        assert answers[0].header("X-Frame-Options") == "DENY"
        # A caller whose headers carry a token sends a large body as before.
        r = send(c, "POST", CLIENT_PATH, headers={"Authorization": "Bearer " + token},
                 data=json.dumps(client_body()) + " " * (900 << 10))
        assert r.status_code == 200, r.status_code
    finally:
        for sock in floods + slow_sign_ins:
            sock.close()
    assert send(c, "GET", CLIENT_PATH, admin).status_code == 200


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
@pytest.mark.parametrize("body", [b"", b"hunter2", b"[]", b'{"password": 42}'])
def test_sign_in_body_that_holds_no_password(secured, body):
    s = secured()
    r = send(s.c, "POST", SESSION_PATH, data=body)
    assert r.status_code == 422
    assert "Set-Cookie" not in r.headers


def test_sessions_end_after_the_idle_time(secured):
    s = secured(env={"CORVANE_SESSION_IDLE_TIMEOUT": "1s"})
    session = s.session()
    assert send(s.c, "GET", CLIENT_PATH, session).status_code == 200
    # Nothing to poll without using the session, which would keep it alive.
    time.sleep(1.3)
    assert send(s.c, "GET", CLIENT_PATH, session).status_code == 401


def test_sessions_end_after_their_lifetime_however_busy(secured):
    s = secured(env={"CORVANE_SESSION_LIFETIME": "2s"})
    session = s.session()
    started = time.monotonic()
    assert send(s.c, "GET", CLIENT_PATH, session).status_code == 200
    s.c.wait_for(lambda: send(s.c, "GET", CLIENT_PATH, session).status_code == 401,
                 what="the session to end")
    assert time.monotonic() - started >= 1.5


def test_a_restart_signs_everyone_out(secured):
    s = secured()
    session = s.session()
    s.scan()  # the restart starts the output files afresh
    s.c.stop()
    s.c.start()
    assert send(s.c, "GET", CLIENT_PATH, session).status_code == 401


# --- pages of other origins -------------------------------------------------------------------

@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
@pytest.mark.parametrize("origin, status", [
    ("http://127.0.0.1:{port}", 200),
    ("http://127.0.0.1:{other}", 403),
    ("http://localhost:{port}", 403),
    ("null", 403),
])
def test_changes_from_other_origins_are_refused_even_when_signed_in(secured, origin, status):
    s = secured()
    c = s.c
    session = s.session()
    origin = origin.format(port=c.port, other=c.port + 1)
    r = send(c, "POST", CLIENT_PATH, session, headers={"Origin": origin,
                                                      "Content-Type": "text/plain"},
             data=json.dumps(client_body()))
    assert r.status_code == status
    assert r.headers.get("Access-Control-Allow-Credentials") is None
    listed = send(c, "GET", CLIENT_PATH, session).json()
    assert len(listed) == (1 if status == 200 else 0)


def test_listed_origins_and_hosts_without_a_password(corvane_factory):
    c = corvane_factory(env={"CORVANE_ALLOWED_ORIGINS": "https://admin.example.org",
                             "CORVANE_ALLOWED_HOSTS": "127.0.0.1,localhost"}).start()
    own = "http://127.0.0.1:%d" % c.port
    # A page of another origin cannot create a client (a text/plain POST needs no preflight).
    for origin in ("http://127.0.0.1:%d" % (c.port + 1), "http://evil.test", "null"):
        r = c.raw(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                   "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (
                       CLIENT_PATH, c.port, origin, len(json.dumps(client_body())),
                       json.dumps(client_body()))).encode())
        assert r.status == 403, origin
        assert r.body == b""
        pre = c.raw_get(CLIENT_PATH, method="OPTIONS", headers=[("Origin", origin)])
        assert pre.status == 403
    assert c.get(CLIENT_PATH).json() == []
    # Its own pages and the listed origin work.
    assert c.post(CLIENT_PATH, json=client_body(), headers={"Origin": own}).status_code == 200
    r = c.get(CLIENT_PATH, headers={"Origin": "https://admin.example.org"})
    assert r.status_code == 200
    assert r.headers["Access-Control-Allow-Origin"] == "https://admin.example.org"
    assert r.headers["Vary"] == "Origin"
    pre = c.raw_get(CLIENT_PATH, method="OPTIONS",
                    headers=[("Origin", "https://admin.example.org")])
    assert pre.status == 204
    assert pre.header("Access-Control-Allow-Origin") == "https://admin.example.org"
    # A rebound name reaches the same address but not the service.
    r = c.raw(b"GET /api/v1.0/client HTTP/1.1\r\nHost: attacker.test:%d\r\n\r\n" % c.port)
    assert r.status == 421
    assert r.body == b""
    assert c.raw(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").status == 200


# --- start-up ---------------------------------------------------------------------------------

EVERY_ORIGIN_WARNING = (
    "access control is off and every origin is allowed: any web page the administrator opens "
    "can administer this service; set CORVANE_ALLOWED_ORIGINS or CORVANE_ADMIN_PASSWORD_HASH")


def other_warnings(c):
    """The warnings besides the one about every origin (which the next test covers)."""
    return [w for w in c.logs(level="warning") if w["msg"] != EVERY_ORIGIN_WARNING]


@pytest.mark.parametrize("server", ["127.0.0.1", ""])
@pytest.mark.parametrize("password, origins, warned", [
    (False, False, True), (False, True, False), (True, False, False), (True, True, False)])
def test_warning_when_any_page_can_administer(corvane_factory, password_hash, server, password,
                                              origins, warned):
    env = {"SERVER": server, "PORT": "0"}
    if password:
        env["CORVANE_ADMIN_PASSWORD_HASH"] = password_hash
    if origins:
        env["CORVANE_ALLOWED_ORIGINS"] = "http://127.0.0.1:5000"
    c = corvane_factory(env=env)
    c._spawn()
    c.wait_for(c.listening_ports, what="a listening socket")
    seen = c.logs(msg=EVERY_ORIGIN_WARNING, level="warning")
    assert len(seen) == (1 if warned else 0), c.stderr()
    # Said once, after the start-up line; the lines before it are as they were.
    if warned:
        assert c.logs()[0]["msg"].startswith("Starting Corvane version: ")


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_without_settings_the_session_route_says_off(corvane):
    for method in ("GET", "POST", "DELETE"):
        r = corvane.request(method, SESSION_PATH, json={"password": PASSWORD})
        assert r.status_code == 200
        assert r.json() == OFF
        assert "Set-Cookie" not in r.headers
    assert corvane.get(CLIENT_PATH).status_code == 200
    assert other_warnings(corvane) == []


@pytest.mark.parametrize("server, warned", [("", True), ("0.0.0.0", True), ("127.0.0.1", False),
                                            ("[::1]", False), ("localhost", False)])
def test_warning_when_serving_others_without_a_password(corvane_factory, server, warned):
    c = corvane_factory(env={"SERVER": server, "PORT": "0"})
    c._spawn()
    c.wait_for(c.listening_ports, what="a listening socket")
    warnings = other_warnings(c)
    if warned:
        assert [w["msg"] for w in warnings] == [
            "serving without authentication on %s:0: anyone who reaches it administers the "
            "server; set CORVANE_ADMIN_PASSWORD_HASH" % server]
    else:
        assert warnings == []


def test_no_warning_with_a_password(corvane_factory, password_hash):
    c = corvane_factory(env={"SERVER": "", "PORT": "0",
                             "CORVANE_ADMIN_PASSWORD_HASH": password_hash})
    c._spawn()
    c.wait_for(c.listening_ports, what="a listening socket")
    assert not c.logs(level="warning")


def test_hash_in_dotenv_single_quoted(corvane_factory, password_hash):
    port = free_port()
    c = corvane_factory(port=port, dotenv=(
        "WG_CONF_DIR=./data\nWG_INTERFACE_NAME=wg0.conf\nSERVER=127.0.0.1\nPORT=%d\n"
        "CORVANE_ADMIN_PASSWORD_HASH='%s'\n" % (port, password_hash))).start()
    assert c.get(CLIENT_PATH).status_code == 401
    assert c.post(SESSION_PATH, json={"password": PASSWORD}).status_code == 200


@pytest.mark.parametrize("value", [
    "hunter2",
    "$argon2i$v=19$m=65536,t=2,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG",
    "$argon2id$v=19$m=65536,t=2,p=4$c29tZXNhbHQ",
    "$argon2id$v=19$m=65536,t=2,p=4$c2FsdA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
])
def test_malformed_hash_is_fatal(corvane_factory, value):
    result = corvane_factory(env={"CORVANE_ADMIN_PASSWORD_HASH": value}).run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "invalid setting"
    assert fatal["err"].startswith("CORVANE_ADMIN_PASSWORD_HASH: ")
    assert value not in result.stderr


@pytest.mark.parametrize("name, value", [
    ("CORVANE_SESSION_IDLE_TIMEOUT", "soon"),
    ("CORVANE_SESSION_LIFETIME", "0"),
    ("CORVANE_BEHIND_HTTPS", "1"),
    ("CORVANE_ALLOWED_ORIGINS", "127.0.0.1:5000"),
    ("CORVANE_ALLOWED_HOSTS", "http://localhost"),
    ("CORVANE_TRUSTED_PROXIES", "10.0.0.0/33"),
    ("CORVANE_TRUSTED_PROXIES", "proxy.example.org"),
])
def test_bad_settings_are_fatal(corvane_factory, name, value):
    result = corvane_factory(env={name: value}).run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "invalid setting"
    assert fatal["err"].startswith(name + ": ")


@pytest.mark.parametrize("content", ["{", '{"tokens": [{"name": "x"}]}', None])
def test_corrupt_or_unreadable_token_file_is_fatal(corvane_factory, password_hash, content):
    c = corvane_factory(env={"CORVANE_ADMIN_PASSWORD_HASH": password_hash,
                             "CORVANE_TOKEN_FILE": "./tokens.json"})
    path = c.dir / "tokens.json"
    if content is None:
        path.mkdir()
    else:
        path.write_text(content)
    result = c.run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "failed to read token file"
    assert fatal["path"] == "./tokens.json"


def test_token_file_is_not_read_without_a_password(corvane_factory):
    c = corvane_factory()
    (c.dir / "data").mkdir()
    (c.dir / "data" / "corvane-tokens.json").write_text("{")
    c.start()
    assert c.get(CLIENT_PATH).status_code == 200


# --- the subcommands --------------------------------------------------------------------------

def test_hash_password_from_a_pipe(tmp_path):
    out = subprocess.run([BIN, "hash-password"], input="s3cret\r\nignored\n", cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert re.match(r"^\$argon2id\$v=19\$m=32768,t=3,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}\n$",
                    out.stdout), out.stdout
    assert "s3cret" not in out.stdout + out.stderr
    for given in ("", "\n"):
        empty = subprocess.run([BIN, "hash-password"], input=given, cwd=tmp_path,
                               capture_output=True, text=True, timeout=60)
        assert empty.returncode == 1 and empty.stdout == ""


def _run_on_terminal(tmp_path, lines):
    """Runs hash-password on a pseudo-terminal, typing each line after its prompt."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(tmp_path)
        os.execv(BIN, [BIN, "hash-password"])
    seen = b""
    typed = 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        if typed < len(lines) and seen.count(b": ") > typed:
            os.write(fd, lines[typed].encode() + b"\n")
            typed += 1
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), seen.decode(errors="replace")


def test_hash_password_on_a_terminal_asks_twice_without_echo(tmp_path):
    code, text = _run_on_terminal(tmp_path, ["typed-secret", "typed-secret"])
    assert code == 0, text
    assert "Password: " in text and "Repeat the password: " in text
    assert "typed-secret" not in text
    assert "$argon2id$v=19$" in text
    code, text = _run_on_terminal(tmp_path, ["one-secret", "another"])
    assert code == 1
    assert "the two passwords differ" in text
    assert "$argon2id" not in text


def test_token_commands(corvane_factory):
    c = corvane_factory(dotenv={"WG_CONF_DIR": "./data", "CORVANE_TOKEN_FILE": "./keys.json"})
    made = run_cli(c, "token", "create", "backup", "--read-only")
    assert made.returncode == 0, made.stderr
    token = made.stdout.strip()
    assert TOKEN_RE.match(token)
    assert token not in made.stderr
    path = c.dir / "keys.json"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert token[len("corvane_"):] not in path.read_text()
    assert run_cli(c, "token", "create", "deploy").returncode == 0

    listed = run_cli(c, "token", "list")
    assert listed.returncode == 0
    rows = [line.split("\t") for line in listed.stdout.splitlines()]
    assert [(r[0], r[1]) for r in rows] == [("backup", "read"), ("deploy", "admin")]
    assert all(re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", r[2]) for r in rows)
    assert token not in listed.stdout

    duplicate = run_cli(c, "token", "create", "backup")
    assert duplicate.returncode == 1 and duplicate.stdout == ""
    assert run_cli(c, "token", "revoke", "nobody").returncode == 1
    assert run_cli(c, "token", "revoke", "backup").returncode == 0
    assert [line.split("\t")[0] for line in run_cli(c, "token", "list").stdout.splitlines()] == [
        "deploy"]
    for bad in (["token"], ["token", "create"], ["token", "create", "x", "--admin"],
                ["token", "drop", "x"], ["hash-password", "extra"], ["serve"]):
        assert run_cli(c, *bad).returncode == 2, bad


def test_token_commands_share_the_dotenv_rules(corvane_factory):
    c = corvane_factory(dotenv=None)
    out = run_cli(c, "token", "list")
    assert out.returncode == 1
    assert "failed to load .env file" in out.stderr
