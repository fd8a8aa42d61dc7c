"""E-mailing a client its configuration, against a real SMTP server (aiosmtpd) on loopback."""

import base64
import concurrent.futures
import datetime
import email
import email.header
import email.policy
import email.utils
import html
import html.parser
import os
import re
import struct
import subprocess

import pytest

from smtp_helpers import ClosingServer, EchoingPeer, SmtpServer, make_pki

USER = "corvane-mailer"
PASSWORD = "pa55-w0rd-never-logged"
FROM = "Corvane <corvane@example.org>"
CLIENT_BASE = "/api/v1.0/client"
HEX60 = re.compile(r"^[0-9a-f]{60}$")
# An address of its own for the implicit-TLS server on port 465, so that nothing else on the
# machine that listens on 465 gets in the way.
IMPLICIT_TLS_IP = "127.46.5.1"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"), extra_ips=[IMPLICIT_TLS_IP])


@pytest.fixture
def mailer(corvane_factory, pki, tmp_path):
    """start(server, **env): a running Corvane that mails through the given server."""
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()

    def start(server=None, **env):
        settings = {
            "SMTP_HOST": "localhost",
            "SMTP_PORT": str(server.port) if server else "25",
            "SMTP_USERNAME": USER,
            "SMTP_PASSWORD": PASSWORD,
            "SMTP_FROM": FROM,
            "SSL_CERT_FILE": str(pki.ca),
            "TMPDIR": str(tmpdir),
        }
        settings.update(env)
        c = corvane_factory(env=settings).start()
        c.tmpdir = tmpdir
        return c

    return start


def create_client(c, name="Jean Dupont", mail="jean@example.org", enable=True):
    r = c.post(CLIENT_BASE, json={"name": name, "email": mail, "enable": enable,
                                  "allowedIPs": ["0.0.0.0/0", "::/0"],
                                  "address": ["10.252.1.0/24"]})
    assert r.status_code == 200, c.stderr()
    return r.json()


def send(c, client):
    return c.get("%s/%s/email" % (CLIENT_BASE, client["id"]))


def config_text(c, client):
    r = c.get("%s/%s/config" % (CLIENT_BASE, client["id"]))
    assert r.status_code == 200
    return r.content


def assert_sent(r):
    assert r.status_code == 200
    assert r.content == b"{}"
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"


def assert_failed(c, r):
    assert r.status_code == 500
    assert r.content == b""
    entries = c.wait_for(lambda: c.logs(msg="failed to send email to client"),
                         what="the failure log line")
    assert entries[-1]["level"] == "error" and entries[-1]["err"]
    return entries[-1]["err"]


def assert_clean(c):
    """No temporary file left, and no secret in any log line."""
    assert os.listdir(c.tmpdir) == []
    assert PASSWORD not in c.stderr() and PASSWORD not in c.stdout()


def html_escaped(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&#34;").replace("'", "&#39;"))


class Markup(html.parser.HTMLParser):
    """The tags of an HTML text, and the text inside each <strong>."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.strong, self._in_strong = [], [], False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "strong":
            self._in_strong = True
            self.strong.append("")

    def handle_endtag(self, tag):
        if tag == "strong":
            self._in_strong = False

    def handle_data(self, data):
        if self._in_strong:
            self.strong[-1] += data


def raw_headers(block):
    """(name, value) pairs of a raw header block, unfolded, in order."""
    headers = []
    for line in block.split(b"\r\n"):
        if line[:1] in (b" ", b"\t"):
            name, value = headers[-1]
            headers[-1] = (name, value + line.decode())
        elif line:
            name, value = line.decode().split(":", 1)
            headers.append((name, value.lstrip(" ")))
    return headers


def part_headers(part):
    """The part's headers as written (unfolded), not as the parser normalises them."""
    return {name: re.sub(r"\r?\n", "", value) for name, value in part.raw_items()}


def top_headers(data):
    return raw_headers(data.split(b"\r\n\r\n", 1)[0])


def to_header(data):
    return dict(top_headers(data))["To"]


def conf_media_type():
    """What the host's /etc/mime.types says for "conf" (a later line wins)."""
    found = "application/octet-stream"
    try:
        lines = open("/etc/mime.types").read().splitlines()
    except OSError:
        return found
    for line in lines:
        fields = line.split("#", 1)[0].split()
        if len(fields) > 1 and "conf" in (ext.lower() for ext in fields[1:]):
            found = fields[0]
    return found


def png_size(png):
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", png[16:24])


def decode_qr(png, directory):
    path = directory / "qr.png"
    path.write_bytes(png)
    out = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", str(path)], capture_output=True, check=True)
    assert out.stdout.endswith(b"\n")
    return out.stdout[:-1]


def long_form(rfc3339):
    t = datetime.datetime.strptime(rfc3339[:19], "%Y-%m-%dT%H:%M:%S")
    assert rfc3339.endswith("Z")
    return t.strftime("%A, %d %B %y %H:%M:%S UTC")


def test_message_arrives_whole(mailer, pki, tmp_path):
    with SmtpServer(pki=pki, users={USER: PASSWORD}, starttls=True) as server:
        c = mailer(server)
        client = create_client(c, name="Jean <b>Dupont</b>", mail="jean.dupont@example.org")
        assert_sent(send(c, client))
        assert_clean(c)

        [msg] = server.messages
        assert msg.encrypted, "STARTTLS was offered and must be used"
        assert msg.login == USER and server.logins == [("PLAIN", USER)]
        assert msg.mail_from == "corvane@example.org"
        assert msg.rcpt_tos == ["jean.dupont@example.org"]

        data = msg.data
        assert b"\n" not in data.replace(b"\r\n", b"")
        assert all(len(line) <= 76 for line in data.split(b"\r\n")), "a line over 76 characters"

        # The six headers, in order, and nothing else.
        headers = top_headers(data)
        assert [n for n, _ in headers] == ["Mime-Version", "Date", "From", "To", "Subject",
                                           "Content-Type"]
        values = dict(headers)
        assert values["Mime-Version"] == "1.0"
        assert values["From"] == FROM
        assert values["To"] == '"Jean <b>Dupont</b>" <jean.dupont@example.org>'
        assert values["Subject"] == "WireGuard VPN Configuration"
        assert re.fullmatch(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|"
                            r"Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}", values["Date"])
        sent_at = email.utils.parsedate_to_datetime(values["Date"])
        now = datetime.datetime.now(datetime.timezone.utc)
        assert abs((now - sent_at).total_seconds()) < 300
        m = re.search(rb"\r\nContent-Type: multipart/mixed;\r\n boundary=([0-9a-f]+)\r\n\r\n", data)
        assert m and HEX60.match(m.group(1).decode())

        # The MIME tree.
        root = email.message_from_bytes(data, policy=email.policy.default)
        assert not root.defects
        assert root.get_content_type() == "multipart/mixed"
        related, attachment = root.get_payload()
        assert related.get_content_type() == "multipart/related"
        html_part, image = related.get_payload()
        boundaries = {root.get_boundary(), related.get_boundary()}
        assert len(boundaries) == 2 and all(HEX60.match(b) for b in boundaries)
        assert list(related.keys()) == ["Content-Type"]
        for part in (html_part, image, attachment):
            assert list(part.keys()) == sorted(part.keys())
            assert not part.defects

        assert part_headers(html_part) == {"Content-Transfer-Encoding": "quoted-printable",
                                           "Content-Type": "text/html; charset=UTF-8"}
        html = html_part.get_content()
        assert html.startswith('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN"')

        image_name = image.get_filename()
        assert re.fullmatch(r"qrcode-\d{1,10}\.png", image_name)
        assert list(image.keys()) == ["Content-Disposition", "Content-ID",
                                      "Content-Transfer-Encoding", "Content-Type"]
        assert part_headers(image) == {
            "Content-Disposition": 'inline; filename="%s"' % image_name,
            "Content-ID": "<%s>" % image_name,
            "Content-Transfer-Encoding": "base64",
            "Content-Type": 'image/png; name="%s"' % image_name,
        }
        assert 'src="cid:%s"' % image_name in html

        conf_name = attachment.get_filename()
        assert re.fullmatch(r"wireguard-vpn-\d{1,10}\.conf", conf_name)
        assert list(attachment.keys()) == ["Content-Disposition", "Content-Transfer-Encoding",
                                           "Content-Type"]
        headers = part_headers(attachment)
        assert headers["Content-Disposition"] == 'attachment; filename="%s"' % conf_name
        assert headers["Content-Transfer-Encoding"] == "base64"
        assert headers["Content-Type"] == '%s; name="%s"' % (conf_media_type(), conf_name)

        # The attachment is the configuration, and the QR code says the same.
        conf = attachment.get_content()
        conf = conf if isinstance(conf, bytes) else conf.encode()
        assert conf == config_text(c, client)
        png = image.get_content()
        assert png_size(png) == (280, 280)
        assert decode_qr(png, tmp_path) == conf

        # The name shows as text, its markup escaped; the creation time, not the time of sending.
        assert "<strong>Jean &lt;b&gt;Dupont&lt;/b&gt;</strong>" in html
        assert "<strong>%s</strong>" % long_form(client["created"]) in html
        assert "Muli" in html and "Material+Icons" in html


def test_to_header_forms(mailer, pki):
    cases = [
        ("Jean Dupont", '"Jean Dupont" <jean@example.org>'),
        ('Jean "JD" Dupont', '"Jean \\"JD\\" Dupont" <jean@example.org>'),
        ("back\\slash", '"back\\\\slash" <jean@example.org>'),
        ("René Dupont", "=?UTF-8?Q?Ren=C3=A9_Dupont?= <jean@example.org>"),
        ("René (JD) Dupont", None),  # B encoding: parentheses
        ("Zoë \"Z\" Ålander", None),
        # Inserted once, as text: never read as a place of the template.
        ("{{Client.Created}}", '"{{Client.Created}}" <jean@example.org>'),
    ]
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server)
        for name, want in cases:
            assert_sent(send(c, create_client(c, name=name)))
        messages = server.messages
        assert len(messages) == len(cases)
        for (name, want), msg in zip(cases, messages):
            raw = to_header(msg.data)
            if want is not None:
                assert raw == want
            else:
                assert raw.startswith("=?UTF-8?B?") and raw.endswith(" <jean@example.org>")
            parsed = email.message_from_bytes(msg.data, policy=email.policy.default)
            [address] = parsed["To"].addresses
            assert address.display_name == name
            assert address.addr_spec == "jean@example.org"
            html = parsed.get_body(("html",)).get_content()
            assert "<strong>%s</strong>" % html_escaped(name) in html
            assert html.count("{{") == name.count("{{")
        assert_clean(c)


def test_markup_in_a_name_arrives_as_text(mailer, pki):
    names = ["<a href=//evil.example/x>Renew here</a>", "Tom & \"Jerry's\" <b>x</b>",
             "<img src=x onerror=alert(1)>"]
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server)
        for name in names:
            assert_sent(send(c, create_client(c, name=name)))
        assert len(server.messages) == len(names)
        for name, msg in zip(names, server.messages):
            parsed = email.message_from_bytes(msg.data, policy=email.policy.default)
            body = parsed.get_body(("html",)).get_content()
            markup = Markup(body)
            # Only the template's own tags: no link, image or bold text from the name.
            assert not [a for t, a in markup.tags if t == "a" and "evil" in a.get("href", "")]
            assert [t for t, a in markup.tags if t == "img"] == ["img"]
            assert "b" not in [t for t, _ in markup.tags]
            assert markup.strong[0] == name
            # The plain-text parts keep the name as it is.
            assert parsed["To"].addresses[0].display_name == name
        assert_clean(c)


def test_from_with_non_ascii_text(mailer, pki):
    sender = "Corvané VPN <corvane@example.org>"
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server, SMTP_FROM=sender)
        assert_sent(send(c, create_client(c)))
        [msg] = server.messages
        assert msg.mail_from == "corvane@example.org"
        raw = dict(top_headers(msg.data))["From"]
        assert raw.isascii() and raw.startswith("=?UTF-8?Q?")
        decoded = "".join(part.decode(charset) if charset else part
                          for part, charset in email.header.decode_header(raw))
        assert decoded == sender


def test_several_emails_at_once(mailer, pki):
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server)
        clients = [create_client(c, name="client %d" % i, mail="c%d@example.org" % i)
                   for i in range(6)]
        with concurrent.futures.ThreadPoolExecutor(len(clients)) as pool:
            responses = list(pool.map(lambda cl: send(c, cl), clients))
        for r in responses:
            assert_sent(r)
        messages = server.messages
        assert sorted(m.rcpt_tos[0] for m in messages) == sorted(cl["email"] for cl in clients)
        names = set()
        for m in messages:
            parsed = email.message_from_bytes(m.data, policy=email.policy.default)
            for part in parsed.walk():
                if part.get_filename():
                    names.add(part.get_filename())
        assert len(names) == 2 * len(clients), "file names are drawn afresh for every message"
        assert_clean(c)


@pytest.mark.parametrize("created, shown", [
    ("2024-03-03T08:00:00Z", "Sunday, 03 March 24 08:00:00 UTC"),
    ("2024-03-03T08:00:00.5+02:00", "Sunday, 03 March 24 08:00:00 +0200"),
])
def test_body_shows_the_creation_time(mailer, pki, created, shown):
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        # The Date header is in the host's zone; Created keeps the zone it carries.
        c = mailer(server, TZ="IST-5:30")
        client = create_client(c)
        client["created"] = created
        r = c.request("PATCH", "%s/%s" % (CLIENT_BASE, client["id"]), json=client)
        assert r.status_code == 200, c.stderr()
        assert_sent(send(c, client))
        [msg] = server.messages
        parsed = email.message_from_bytes(msg.data, policy=email.policy.default)
        assert "<strong>%s</strong>" % shown in parsed.get_body(("html",)).get_content()
        date = dict(top_headers(msg.data))["Date"]
        assert date.endswith(" +0530")
        sent_at = email.utils.parsedate_to_datetime(date)
        now = datetime.datetime.now(datetime.timezone.utc)
        assert abs((now - sent_at).total_seconds()) < 300


def test_disabled_client_is_mailed_too(mailer, pki):
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server)
        client = create_client(c, enable=False)
        assert_sent(send(c, client))
        [msg] = server.messages
        parsed = email.message_from_bytes(msg.data, policy=email.policy.default)
        attachment = parsed.get_payload()[1]
        assert attachment.get_payload(decode=True) == config_text(c, client)


@pytest.mark.parametrize("client_mail, sender", [("", FROM), ("jean@example.org", "corvane"),
                                                  ("jean@example.org", "")])
def test_unusable_address_sends_no_mail_command(mailer, pki, client_mail, sender):
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server, SMTP_FROM=sender)
        err = assert_failed(c, send(c, create_client(c, mail=client_mail)))
        assert "address" in err
        assert server.connections == 1  # the connection was opened, then ended
        assert server.mail_commands == [] and server.messages == []
        assert_clean(c)


def test_failures_before_connecting_leave_no_file(mailer, pki, tmp_path):
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        # A temporary directory that does not exist.
        c = mailer(server, TMPDIR=str(tmp_path / "missing"))
        err = assert_failed(c, send(c, create_client(c)))
        assert str(tmp_path / "missing") in err
        # A configuration too long for any QR code: its file was written, then removed.
        c = mailer(server)
        r = c.post(CLIENT_BASE, json={
            "name": "many routes", "email": "jean@example.org", "enable": True,
            "allowedIPs": ["10.%d.%d.0/24" % (i // 256, i % 256) for i in range(250)],
            "address": ["10.252.1.0/24"]})
        assert r.status_code == 200
        assert len(config_text(c, r.json())) > 2331
        assert_failed(c, send(c, r.json()))
        assert server.connections == 0
        assert_clean(c)


@pytest.mark.parametrize("port", ["", " {port}", "{port} ", "{port}x", "0x19", "+"])
def test_bad_port_fails_before_connecting(mailer, pki, port):
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server, SMTP_PORT=port.format(port=server.port))
        assert_failed(c, send(c, create_client(c)))
        assert server.connections == 0
        assert_clean(c)


def test_plain_server_without_starttls(mailer):
    with SmtpServer(starttls=False) as server:
        c = mailer(server, SMTP_USERNAME="")
        assert_sent(send(c, create_client(c)))
        [msg] = server.messages
        assert not msg.encrypted and msg.login is None


def test_login_mechanism(mailer, pki):
    with SmtpServer(pki=pki, users={USER: PASSWORD}, exclude_mechanisms=["PLAIN"],
                    login_prompts=("Username:", "Password:")) as server:
        c = mailer(server)
        assert_sent(send(c, create_client(c)))
        assert server.logins == [("LOGIN", USER)]
        assert len(server.messages) == 1
        assert_clean(c)


def test_refused_login(mailer, pki):
    with SmtpServer(pki=pki, users={USER: "another password"}) as server:
        c = mailer(server)
        err = assert_failed(c, send(c, create_client(c)))
        assert "535" in err
        assert server.mail_commands == []
        assert_clean(c)


def credential_forms(user, password):
    """The password and every Base64 text that carries it, as AUTH PLAIN or LOGIN send it."""
    b64 = lambda text: base64.b64encode(text.encode()).decode()
    return [password, b64(password), b64("\0%s\0%s" % (user, password))]


# How an echoing server answers the credentials: cut to 80 characters, a malformed line
# (no reply code) holds only a part of them, which must be blanked all the same.
ECHOES = {
    "malformed": lambda line: "?? you said: " + line,
    "malformed, padded": lambda line: "?? " + "x" * 40 + " " + line,
    "refusal": lambda line: "535 5.7.8 not accepted: " + line,
    "decoded": lambda line: "?? " + base64.b64decode(line.split()[-1]).decode("latin-1"),
}


@pytest.mark.parametrize("echo", ECHOES, ids=list(ECHOES))
@pytest.mark.parametrize("mechanism", ["PLAIN", "LOGIN"])
def test_echoed_credentials_stay_out_of_the_log(mailer, mechanism, echo):
    password = "Kq7#vR2!mZ9@xL4$wT6%nB8^pD3&hF5*jYc"  # 35 characters
    with EchoingPeer(mechanism, ECHOES[echo]) as peer:
        c = mailer(peer, SMTP_HOST="127.0.0.1", SMTP_PASSWORD=password)
        err = assert_failed(c, send(c, create_client(c)))
        assert peer.mail_commands_seen() == 0
        sent = [line for line in peer.received if line.upper().startswith("AUTH")]
        assert sent, "the peer was never asked to authenticate"
        assert "[redacted]" in err
        log = c.stderr() + c.stdout()
        for form in credential_forms(USER, password):
            pieces = {form[i:i + 8] for i in range(len(form) - 7)}
            found = sorted(p for p in pieces if p in log)
            assert not found, "parts of %r in the log: %r\n%s" % (form, found, log)


@pytest.mark.parametrize("case", ["name mismatch", "untrusted"])
def test_certificate_must_verify(mailer, pki, tmp_path, case):
    if case == "name mismatch":
        server = SmtpServer(pki=pki, users={USER: PASSWORD}, cert=pki.wrong_cert,
                            key=pki.wrong_key)
        trust = str(pki.ca)
    else:
        server = SmtpServer(pki=pki, users={USER: PASSWORD})
        empty = tmp_path / "no-roots.pem"
        empty.write_text("")
        trust = str(empty)
    with server:
        c = mailer(server, SSL_CERT_FILE=trust)
        err = assert_failed(c, send(c, create_client(c)))
        assert "certificate" in err.lower() or "hostname" in err.lower()
        assert server.mail_commands == [] and server.logins == []
        assert_clean(c)


def test_server_that_hangs_up(mailer):
    with ClosingServer() as server:
        c = mailer(server, SMTP_HOST="127.0.0.1")
        assert_failed(c, send(c, create_client(c)))
        assert server.connections == 1
        assert_clean(c)


def test_implicit_tls_on_port_465(mailer, pki):
    try:
        server = SmtpServer(host=IMPLICIT_TLS_IP, port=465, pki=pki, implicit_tls=True,
                            users={USER: PASSWORD})
    except (OSError, RuntimeError) as e:
        pytest.skip("cannot listen on %s:465: %s" % (IMPLICIT_TLS_IP, e))
    with server:
        c = mailer(server, SMTP_HOST=IMPLICIT_TLS_IP)
        assert_sent(send(c, create_client(c)))
        [msg] = server.messages
        assert msg.encrypted and msg.login == USER
        assert_clean(c)


def test_unknown_client(mailer, pki):
    with SmtpServer(pki=pki, users={USER: PASSWORD}) as server:
        c = mailer(server)
        err = assert_failed(c, c.get(CLIENT_BASE + "/0e9b1c1e-3c2a-4c47-9a53-5b1f7f2a0d11/email"))
        assert err
        assert server.connections == 0
        assert_clean(c)
