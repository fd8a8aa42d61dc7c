"""New keys for a client through the real binary: made by the service, or the owner's own
public key; the interface file follows and loads into WireGuard. Also the reason headers of
failure answers and what the service says it offers."""

import base64
import shutil
import subprocess
import urllib.parse

import pytest

from api_helpers import CLIENT_PATH, SERVER_PATH, create, interface_file, wg_pubkey
from conftest import wgnet
from test_faults import interface_peers


def wg(*args, input=None):
    path = shutil.which("wg")
    assert path, "wg (wireguard-tools) is needed"
    return subprocess.run([path, *args], input=input, capture_output=True, text=True,
                          check=True).stdout.strip()


def loaded_peers(corvane, probe):
    """The peers of the interface file as WireGuard loads it (or, without a probe, as its
    lines say)."""
    path = corvane.conf_dir / "wg0.conf"
    if probe is None:
        return interface_peers(path.read_text())
    loaded = probe.try_setconf(wgnet.strip(path))
    assert loaded.returncode == 0, "wg setconf refused the interface file: " + loaded.stderr
    return set(wgnet.showconf_peers(probe.showconf()))


def keys_path(client):
    return "%s/%s/keys" % (CLIENT_PATH, client["id"])


def test_new_keys_replace_the_old_ones_everywhere(corvane, wg_probe):
    old = create(corvane, name="laptop")
    other = create(corvane, name="phone")
    assert loaded_peers(corvane, wg_probe) == {old["publicKey"], other["publicKey"]}

    r = corvane.post(keys_path(old))
    assert r.status_code == 200, corvane.stderr()
    new = r.json()
    for key in ("privateKey", "publicKey", "presharedKey"):
        assert new[key] and new[key] != old[key], key
    assert wg_pubkey(new["privateKey"]) == new["publicKey"]
    assert {k: v for k, v in new.items() if k not in ("privateKey", "publicKey", "presharedKey",
                                                        "updated")} == \
        {k: v for k, v in old.items() if k not in ("privateKey", "publicKey", "presharedKey",
                                                    "updated")}
    assert new["updated"] != old["updated"]

    text = interface_file(corvane).decode()
    assert old["publicKey"] not in text and old["presharedKey"] not in text
    assert "PublicKey = %s\nPresharedKey = %s\n" % (new["publicKey"], new["presharedKey"]) in text
    assert loaded_peers(corvane, wg_probe) == {new["publicKey"], other["publicKey"]}

    config = corvane.get("%s/%s/config" % (CLIENT_PATH, old["id"])).text
    assert "PrivateKey = %s\n" % new["privateKey"] in config
    assert "PresharedKey = %s\n" % new["presharedKey"] in config


def test_the_owners_public_key_leaves_the_private_key_with_the_owner(corvane, wg_probe):
    client = create(corvane, name="laptop")
    private = wg("genkey")
    public = wg("pubkey", input=private + "\n")

    r = corvane.post(keys_path(client), json={"publicKey": public})
    assert r.status_code == 200, corvane.stderr()
    stored = r.json()
    assert stored["publicKey"] == public and stored["privateKey"] == ""
    assert stored["presharedKey"] != client["presharedKey"]
    assert corvane.get("%s/%s" % (CLIENT_PATH, client["id"])).json() == stored
    assert private not in (corvane.conf_dir / client["id"]).read_text()

    config = corvane.get("%s/%s/config" % (CLIENT_PATH, client["id"])).text
    assert config.splitlines()[2] == "PrivateKey = "
    assert loaded_peers(corvane, wg_probe) == {public}

    # Filled in by its owner, the configuration is a whole one: its key pair matches.
    filled = config.replace("PrivateKey = \n", "PrivateKey = %s\n" % private)
    assert wg_pubkey(filled.splitlines()[2].split(" = ")[1]) == public

    # An ordinary edit afterwards keeps the owner's key and the empty private key.
    edited = corvane.request("PATCH", "%s/%s" % (CLIENT_PATH, client["id"]),
                             json={**stored, "name": "laptop 2"}).json()
    assert (edited["publicKey"], edited["privateKey"]) == (public, "")


def with_bit_255(key):
    """The same X25519 point written with bit 255 set, which X25519 ignores."""
    raw = bytearray(base64.b64decode(key))
    raw[31] |= 0x80
    return base64.b64encode(bytes(raw)).decode()


# The points of small order on Curve25519 (u = 0, 1, the two of order 8, p - 1, p, p + 1): no
# handshake can ever complete with one of them.
LOW_ORDER = [base64.b64encode(bytes.fromhex(h)).decode() for h in (
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
)]


@pytest.mark.parametrize("body, reason", [
    ({"publicKey": "not a key"}, "publicKey is invalid"),
    ({"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB="}, "publicKey is invalid"),
    ("server", "publicKey is already used"),
    ("other client", "publicKey is already used"),
    ("server, bit 255 set", "publicKey is already used"),
    ("other client, bit 255 set", "publicKey is already used"),
] + [({"publicKey": key}, "publicKey is invalid") for key in LOW_ORDER]
  + [({"publicKey": with_bit_255(key)}, "publicKey is invalid") for key in LOW_ORDER])
def test_a_refused_key_changes_nothing_and_says_why(corvane, body, reason):
    client = create(corvane, name="laptop")
    other = create(corvane, name="phone")
    server_key = corvane.get(SERVER_PATH).json()["publicKey"]
    if body == "server":
        body = {"publicKey": server_key}
    elif body == "server, bit 255 set":
        body = {"publicKey": with_bit_255(server_key)}
    elif body == "other client":
        body = {"publicKey": other["publicKey"]}
    elif body == "other client, bit 255 set":
        body = {"publicKey": with_bit_255(other["publicKey"])}
    record = (corvane.conf_dir / client["id"]).read_bytes()
    before = interface_file(corvane)

    r = corvane.post(keys_path(client), json=body)
    assert (r.status_code, r.content) == (500, b"")
    assert r.headers["X-Corvane-Error-Kind"] == "invalid-input"
    assert r.headers["X-Corvane-Error"] == reason
    assert (corvane.conf_dir / client["id"]).read_bytes() == record
    assert interface_file(corvane) == before
    assert corvane.logs("client validation error", level="error")[-1]["err"] == reason
    assert corvane.logs("failed to replace client keys", level="error")


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_keys_of_a_missing_client_and_an_undecodable_body(corvane):
    client = create(corvane, name="laptop")
    r = corvane.post("%s/00000000-0000-4000-8000-000000000000/keys" % CLIENT_PATH)
    assert (r.status_code, r.headers["X-Corvane-Error-Kind"]) == (500, "not-found")
    r = corvane.post(keys_path(client), data=b'{"publicKey": 5}')
    assert (r.status_code, r.content, r.headers["X-Corvane-Error-Kind"]) == (422, b"", "undecodable")


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_failure_answers_name_their_reason_and_keep_status_and_body(corvane):
    client = create(corvane, name="laptop")
    cases = [
        # (method, path, body, status, kind, reason)
        ("POST", CLIENT_PATH, {"name": "x", "email": "not mail", "allowedIPs": [],
                               "address": ["10.6.6.1/24"]}, 500, "invalid-input",
         "name field must be between 2-40 chars; email not mail is invalid; "
         "allowedIPs field est requis"),
        ("POST", CLIENT_PATH, {"name": "tiny", "allowedIPs": ["0.0.0.0/0"],
                               "address": ["10.9.9.9/32"]}, 500, None, None),
        ("PATCH", "%s/%s" % (CLIENT_PATH, client["id"]), {**client, "id": "other"}, 500,
         "invalid-input", "records Id mismatch"),
        ("PATCH", SERVER_PATH, {"address": [], "listenPort": 70000, "endpoint": "e:1"}, 500,
         "invalid-input", "address est requis; listenPort 70000 is invalid"),
        ("POST", CLIENT_PATH, "{", 422, "undecodable", None),
        ("GET", "%s/server.json" % CLIENT_PATH, None, 500, "invalid-input", None),
    ]
    for method, path, body, status, kind, reason in cases:
        kwargs = {"data": body} if isinstance(body, str) else {"json": body}
        r = corvane.request(method, path, **kwargs)
        assert (r.status_code, r.content) == (status, b""), (method, path)
        assert "Content-Type" not in r.headers
        assert r.headers.get("X-Corvane-Error-Kind"), (method, path)
        if kind:
            assert r.headers["X-Corvane-Error-Kind"] == kind, (method, path)
        if reason:
            assert urllib.parse.unquote(r.headers["X-Corvane-Error"]) == reason, (method, path)
    # A success carries neither header.
    r = corvane.get(CLIENT_PATH)
    assert "X-Corvane-Error" not in r.headers and "X-Corvane-Error-Kind" not in r.headers


def test_features_say_whether_mail_is_configured(corvane_factory):
    cases = [
        ({}, False),
        ({"SMTP_HOST": "mail.example.org", "SMTP_PORT": "587", "SMTP_FROM": "vpn@example.org"},
         True),
        ({"SMTP_HOST": "mail.example.org", "SMTP_PORT": "", "SMTP_FROM": "vpn@example.org"},
         False),
        ({"SMTP_HOST": "mail.example.org", "SMTP_PORT": "587"}, False),
    ]
    for env, configured in cases:
        corvane = corvane_factory(env=env).start()
        r = corvane.get(SERVER_PATH + "/features")
        assert r.status_code == 200
        assert r.json() == {"emailConfigured": configured, "clientKeys": True}, env
        corvane.stop()
