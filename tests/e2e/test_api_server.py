"""The server endpoints and the server record through the real binary."""

import base64
import json
import pathlib

import pytest

from api_helpers import JSON_TYPE, SERVER_PATH, create, interface_file, wg_pubkey

DEFAULTS = {
    "address": ["fd9f:6666::10:6:6:1/64", "10.6.6.1/24"], "listenPort": 51820, "mtu": 0,
    "persistentKeepalive": 16, "dns": ["fd9f::10:0:0:2", "10.0.0.2"],
    "preUp": "echo WireGuard PreUp", "postUp": "echo WireGuard PostUp",
    "preDown": "echo WireGuard PreDown", "postDown": "echo WireGuard PostDown",
}
KEYS = ("address", "listenPort", "mtu", "privateKey", "publicKey", "endpoint",
        "persistentKeepalive", "dns", "preUp", "postUp", "preDown", "postDown", "created",
        "updated")


def test_first_start_writes_the_default_record(corvane):
    r = corvane.get(SERVER_PATH)
    assert r.status_code == 200 and r.headers["Content-Type"] == JSON_TYPE
    server = r.json()
    assert list(server) == list(KEYS)
    assert {k: server[k] for k in DEFAULTS} == DEFAULTS
    host, port = server["endpoint"].rsplit(":", 1)
    assert port == "123" and host.endswith(".example.com")
    assert server["created"] == server["updated"] and server["created"].endswith("Z")
    private = base64.b64decode(server["privateKey"])
    assert len(private) == 32 and private[0] & 7 == 0 and private[31] & 0xC0 == 0x40
    assert wg_pubkey(server["privateKey"]) == server["publicKey"]
    # The stored form: two-space layout, no final line feed, owner-only permissions.
    stored = (corvane.conf_dir / "server.json").read_bytes()
    assert stored.startswith(b'{\n  "address": [\n    "fd9f:6666::10:6:6:1/64",\n')
    assert stored.endswith(b"}") and json.loads(stored) == server
    assert (corvane.conf_dir / "server.json").stat().st_mode & 0o777 == 0o600
    assert interface_file(corvane).startswith(b"# Updated: ")


def test_update_keeps_the_key_pair(corvane):
    server = corvane.get(SERVER_PATH).json()
    body = dict(server, endpoint="198.51.100.7:51820", mtu=1280, privateKey="a", publicKey="b",
                dns=[], postUp="iptables -A FORWARD -i %i -j ACCEPT && echo up > /tmp/x")
    r = corvane.request("PATCH", SERVER_PATH, json=body)
    assert r.status_code == 200, corvane.stderr()
    updated = r.json()
    assert (updated["privateKey"], updated["publicKey"]) == (server["privateKey"],
                                                              server["publicKey"])
    assert updated["endpoint"] == "198.51.100.7:51820" and updated["dns"] == []
    assert updated["created"] == server["created"] and updated["updated"] > server["updated"]
    assert corvane.get(SERVER_PATH).json() == updated
    stored = (corvane.conf_dir / "server.json").read_text()
    assert '"dns": [],' in stored and "\\u0026\\u0026" in stored and "\\u003e" in stored
    text = interface_file(corvane).decode()
    assert "\nMTU = 1280\n" in text
    assert "PostUp = iptables -A FORWARD -i %i -j ACCEPT && echo up > /tmp/x\n" in text
    # Clients take the server's DNS, MTU and endpoint from then on.
    client = create(corvane)
    config = corvane.get("/api/v1.0/client/%s/config" % client["id"]).text
    assert config.splitlines()[3:5] == ["", "MTU = 1280"]
    assert "Endpoint = 198.51.100.7:51820\n" in config


def test_update_without_created_stores_the_zero_time(corvane):
    server = corvane.get(SERVER_PATH).json()
    body = {k: v for k, v in server.items() if k != "created"}
    r = corvane.request("PATCH", SERVER_PATH, json=body)
    assert r.status_code == 200 and r.json()["created"] == "0001-01-01T00:00:00Z"
    assert "Created: 0001-01-01 00:00:00 +0000 UTC" in interface_file(corvane).decode()


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_update_failures(corvane):
    server = corvane.get(SERVER_PATH).json()
    stored = (corvane.conf_dir / "server.json").read_bytes()
    r = corvane.request("PATCH", SERVER_PATH, data=b"not json")
    assert (r.status_code, r.content) == (422, b"") and corvane.logs("failed to bind")
    r = corvane.request("PATCH", SERVER_PATH, json=dict(server, address=[], listenPort=65536,
                                                        dns=["1.1.1.1/32"]))
    assert (r.status_code, r.content) == (500, b"")
    errors = [e["err"] for e in corvane.logs("server validation error", level="error")]
    assert errors == ["address est requis", "listenPort 65536 is invalid",
                      "dns 1.1.1.1/32 is invalid"]
    assert corvane.logs("failed to update server")[-1]["err"] == "failed to validate server"
    assert (corvane.conf_dir / "server.json").read_bytes() == stored


def test_interface_file_download(corvane):
    create(corvane)
    r = corvane.get(SERVER_PATH + "/config")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/config"
    assert r.headers["Content-Disposition"] == "attachment; filename=wg0.conf"
    assert r.content == interface_file(corvane)
    # Every download rewrites the file on disk.
    (corvane.conf_dir / "wg0.conf").write_text("stale")
    assert corvane.get(SERVER_PATH + "/config").content == interface_file(corvane)


def test_interface_file_that_cannot_be_written_is_422(corvane):
    target = corvane.conf_dir / "wg0.conf"
    target.unlink()
    target.mkdir()
    r = corvane.get(SERVER_PATH + "/config")
    assert (r.status_code, r.content) == (422, b"")
    assert corvane.logs("failed to dump wg config", level="error")


def test_server_record_removed_while_running_is_recreated(corvane):
    first = corvane.get(SERVER_PATH).json()
    (corvane.conf_dir / "server.json").unlink()
    second = corvane.get(SERVER_PATH).json()
    assert second["privateKey"] != first["privateKey"]
    assert (corvane.conf_dir / "server.json").exists()
    assert corvane.get(SERVER_PATH).json() == second


def test_server_record_that_fails_to_decode(corvane):
    (corvane.conf_dir / "server.json").write_text("[]")
    assert corvane.get(SERVER_PATH).status_code == 500
    assert corvane.logs("failed to read server", level="error")
    assert corvane.get(SERVER_PATH + "/config").status_code == 422


def test_version(corvane):
    r = corvane.get(SERVER_PATH + "/version")
    assert r.status_code == 200 and r.headers["Content-Type"] == JSON_TYPE
    version = r.json()["version"]
    assert r.content == b'{"version":"%s"}' % version.encode()
    assert corvane.logs("Starting Corvane version: " + version, level="info")
    # scripts/build, like a build that passes no version, reports the file VERSION.
    assert version == (pathlib.Path(__file__).parents[2] / "VERSION").read_text().strip()


@pytest.mark.not_through_proxy("asks for paths and methods without a route, on purpose; Prism also follows redirects itself")
def test_api_path_with_a_trailing_slash_redirects(corvane):
    r = corvane.get("/api/v1.0/client/")
    assert (r.status_code, r.headers["Location"]) == (301, "/api/v1.0/client")
    r = corvane.post("/api/v1.0/client/", data=b"{}")
    assert (r.status_code, r.headers["Location"]) == (307, "/api/v1.0/client")
    # A method without a route goes where an unknown path goes.
    r = corvane.request("PUT", "/api/v1.0/client")
    assert (r.status_code, r.headers["Location"]) == (301, "/index.html")
