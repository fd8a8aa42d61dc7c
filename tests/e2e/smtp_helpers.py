"""A real SMTP server (aiosmtpd) on loopback for the e-mail tests, and a throw-away CA.

The server speaks STARTTLS or implicit TLS with a certificate from a CA made here with the
openssl command line; Corvane trusts that CA through SSL_CERT_FILE. Everything the server saw
(connections, MAIL commands, logins, messages) is kept for the tests to look at.
"""

import contextlib
import dataclasses
import socket
import ssl
import subprocess
import threading
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _key(cwd, name):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-out", name, cwd=cwd)


@dataclasses.dataclass
class Pki:
    ca: Path  # what Corvane trusts
    cert: Path  # server certificate for localhost, 127.0.0.1 and the extra addresses
    key: Path
    wrong_cert: Path  # signed by the same CA, for another name
    wrong_key: Path

    def context(self, cert=None, key=None):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(str(cert or self.cert), str(key or self.key))
        return ctx


def make_pki(directory, extra_ips=()):
    """A CA and two server certificates signed by it."""
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    _key(d, "ca.key")
    _openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Corvane test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)

    def leaf(name, san):
        _key(d, f"{name}.key")
        _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr",
                 "-subj", "/CN=corvane test server", cwd=d)
        (d / f"{name}.ext").write_text(
            f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", f"{name}.pem", "-days", "2",
                 "-extfile", f"{name}.ext", cwd=d)

    leaf("server", ",".join(["DNS:localhost", "IP:127.0.0.1", *(f"IP:{ip}" for ip in extra_ips)]))
    leaf("wrong", "DNS:mail.example.invalid")
    return Pki(ca=d / "ca.pem", cert=d / "server.pem", key=d / "server.key",
               wrong_cert=d / "wrong.pem", wrong_key=d / "wrong.key")


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@dataclasses.dataclass
class Received:
    mail_from: str
    rcpt_tos: list
    data: bytes  # the message as it came, CR LF line ends and all
    encrypted: bool
    login: object  # the authenticated user name, or None


class _Recorder:
    """aiosmtpd handler hooks that keep what the server saw."""

    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.mail_commands = []
        self.logins = []  # (mechanism, login)
        self.messages = []

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        with self.lock:
            self.mail_commands.append(address)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        login = getattr(session.auth_data, "login", None)
        with self.lock:
            self.messages.append(Received(
                mail_from=envelope.mail_from, rcpt_tos=list(envelope.rcpt_tos),
                data=envelope.original_content,
                encrypted=server.transport.get_extra_info("ssl_object") is not None,
                login=login.decode() if isinstance(login, bytes) else login))
        return "250 Message accepted"


class SmtpServer:
    """One aiosmtpd server; use as a context manager or call stop()."""

    def __init__(self, host="127.0.0.1", port=None, *, pki=None, starttls=True,
                 implicit_tls=False, users=None, exclude_mechanisms=(), login_prompts=None,
                 cert=None, key=None):
        self.host = host
        self.port = port or free_port(host)
        self.users = dict(users or {})
        self.recorder = _Recorder()
        recorder = self.recorder
        prompts = login_prompts

        class Smtp(SMTP):
            if prompts:
                AuthLoginUsernameChallenge, AuthLoginPasswordChallenge = prompts

            def connection_made(self, transport):
                if self.transport is None:  # not the second call after STARTTLS
                    with recorder.lock:
                        recorder.connections += 1
                super().connection_made(transport)

        users_ = self.users

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword)
                  and users_.get(auth_data.login.decode()) == auth_data.password.decode())
            if ok:
                with recorder.lock:
                    recorder.logins.append((mechanism, auth_data.login.decode()))
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

        tls_ctx = pki.context(cert, key) if pki and (starttls or implicit_tls) else None
        # aiosmtpd counts only STARTTLS as TLS; on an implicit-TLS port everything is.
        kwargs = dict(hostname=host, port=self.port, auth_require_tls=not implicit_tls,
                      auth_exclude_mechanism=list(exclude_mechanisms))
        if self.users:
            kwargs["authenticator"] = authenticator
        if implicit_tls:
            kwargs["ssl_context"] = tls_ctx
        elif tls_ctx is not None:
            kwargs["tls_context"] = tls_ctx

        class _Controller(Controller):
            def factory(self):
                return Smtp(self.handler, **self.SMTP_kwargs)

        self.controller = _Controller(recorder, **kwargs)
        self.controller.start()
        with recorder.lock:
            recorder.connections = 0  # the controller's own start-up probe

    @property
    def connections(self):
        with self.recorder.lock:
            return self.recorder.connections

    @property
    def mail_commands(self):
        with self.recorder.lock:
            return list(self.recorder.mail_commands)

    @property
    def logins(self):
        with self.recorder.lock:
            return list(self.recorder.logins)

    @property
    def messages(self):
        with self.recorder.lock:
            return list(self.recorder.messages)

    def stop(self):
        with contextlib.suppress(Exception):
            self.controller.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class ClosingServer:
    """Accepts connections and hangs up at once: a server gone bad."""

    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def stop(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class EchoingPeer:
    """A scripted, plain-text SMTP peer that offers AUTH with the given mechanisms and then
    answers the credentials by echoing them back: reply(line) makes the answer to the AUTH
    PLAIN line, or to the password line of LOGIN (both without CR LF)."""

    def __init__(self, mechanisms, reply, host="127.0.0.1"):
        self.mechanisms = mechanisms
        self.reply = reply
        self.sock = socket.socket()
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []  # every line, from every connection
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn, conn.makefile("rb") as lines:
                with contextlib.suppress(OSError):
                    self._talk(conn, lines)

    def _talk(self, conn, lines):
        conn.sendall(b"220 echo.test ESMTP\r\n")
        prompts = []
        for raw in lines:
            line = raw.rstrip(b"\r\n").decode("latin-1")
            self.received.append(line)
            verb = line.split(" ", 1)[0].upper()
            if prompts:
                answer = prompts.pop(0)
                conn.sendall((answer if answer else self.reply(line)).encode("latin-1") + b"\r\n")
            elif verb == "EHLO":
                conn.sendall(b"250-echo.test\r\n250 AUTH %s\r\n" % self.mechanisms.encode())
            elif line.upper().startswith("AUTH PLAIN "):
                conn.sendall(self.reply(line).encode("latin-1") + b"\r\n")
            elif line.upper() == "AUTH LOGIN":
                # "Username:", then "Password:"; the password line gets the echo.
                conn.sendall(b"334 VXNlcm5hbWU6\r\n")
                prompts = ["334 UGFzc3dvcmQ6", None]
            elif verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")

    def mail_commands_seen(self):
        return sum(1 for line in self.received if line.upper().startswith("MAIL"))

    def stop(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
