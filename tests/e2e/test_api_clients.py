"""The client endpoints through the real binary, as a user of the API sees them."""

import concurrent.futures
import json
import os
import re

import pytest

from api_helpers import (CLIENT_PATH, DEFAULT_RANGES, JSON_TYPE, client_body, create,
                         interface_file, png_size, wg_pubkey, zbar_decode)

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
KEYS = ("id", "name", "email", "enable", "ignorePersistentKeepalive", "presharedKey",
        "allowedIPs", "address", "privateKey", "publicKey", "created", "updated")


def record_files(corvane):
    return sorted(p.name for p in corvane.conf_dir.iterdir()
                  if p.name not in ("server.json", "wg0.conf"))


def test_life_cycle(corvane):
    first = create(corvane, name="laptop")
    second = create(corvane, name="phone", email="")

    # Fresh ids, keys and the first free addresses of the server's own ranges, in range order.
    assert list(first) == list(KEYS)
    assert UUID_RE.match(first["id"]) and first["id"] != second["id"]
    assert first["address"] == ["fd9f:6666::1/128", "10.6.6.2/32"]
    assert second["address"] == ["fd9f:6666::2/128", "10.6.6.3/32"]
    assert first["created"] == first["updated"]
    assert wg_pubkey(first["privateKey"]) == first["publicKey"]
    assert len(first["presharedKey"]) == 44 and first["presharedKey"].endswith("=")

    # Stored under the id; read and listed exactly as created, newest first.
    assert record_files(corvane) == sorted([first["id"], second["id"]])
    r = corvane.get(CLIENT_PATH + "/" + first["id"])
    assert r.status_code == 200 and r.headers["Content-Type"] == JSON_TYPE
    assert r.json() == first
    listed = corvane.get(CLIENT_PATH)
    assert listed.status_code == 200
    assert [c["id"] for c in listed.json()] == [second["id"], first["id"]]
    # Compact JSON: no white space between tokens, no final line feed.
    assert listed.content == json.dumps(listed.json(), separators=(",", ":"),
                                        ensure_ascii=False).encode()

    # The interface file names both peers, newest first.
    text = interface_file(corvane).decode()
    assert text.index("# phone") < text.index("# laptop")
    assert "AllowedIPs = fd9f:6666::1/128, 10.6.6.2/32\n" in text + "\n"

    # Update: keys kept, Updated moves on, the rest from the body.
    changed = dict(first, name="laptop-2", privateKey="x", publicKey="y", enable=False)
    r = corvane.request("PATCH", CLIENT_PATH + "/" + first["id"], json=changed)
    assert r.status_code == 200, corvane.stderr()
    updated = r.json()
    assert updated["name"] == "laptop-2" and updated["enable"] is False
    assert (updated["privateKey"], updated["publicKey"]) == (first["privateKey"],
                                                              first["publicKey"])
    assert updated["updated"] > first["updated"] and updated["created"] == first["created"]
    # A disabled client is no peer of the interface file.
    text = interface_file(corvane).decode()
    assert "laptop-2" not in text and first["publicKey"] not in text

    # Delete: "{}", the file gone, the interface file re-rendered without it.
    r = corvane.request("DELETE", CLIENT_PATH + "/" + second["id"])
    assert (r.status_code, r.content, r.headers["Content-Type"]) == (200, b"{}", JSON_TYPE)
    assert record_files(corvane) == [first["id"]]
    assert second["publicKey"] not in interface_file(corvane).decode()
    assert [c["id"] for c in corvane.get(CLIENT_PATH).json()] == [first["id"]]


def test_empty_list_is_an_empty_array(corvane):
    r = corvane.get(CLIENT_PATH)
    assert (r.status_code, r.content, r.headers["Content-Type"]) == (200, b"[]", JSON_TYPE)


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
@pytest.mark.parametrize("body", [
    b"",
    b"not json",
    b'{"name":"laptop","enable":"yes"}',
    b'{"name":"laptop","address":"10.6.6.1/24"}',
    b'{"name":"laptop","created":"yesterday"}',
    b'[1,2]',
    b'{"name":' + b'[' * 40 + b']' * 40 + b'}',
])
def test_undecodable_bodies_are_422_and_store_nothing(corvane, body):
    r = corvane.post(CLIENT_PATH, data=body)
    assert (r.status_code, r.content) == (422, b"")
    assert "Content-Type" not in r.headers
    assert corvane.logs("failed to bind", level="error")
    assert record_files(corvane) == []


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_first_json_value_of_a_body_is_bound(corvane):
    body = json.dumps(client_body()) + ' {"garbage" trailing'
    r = corvane.post(CLIENT_PATH, data=body)
    assert r.status_code == 200, corvane.stderr()


def test_invalid_record_logs_each_violation_then_fails(corvane):
    r = corvane.post(CLIENT_PATH, json=client_body(name="x", email="not an e-mail",
                                                   allowedIPs=["10.0.0.1"]))
    assert (r.status_code, r.content) == (500, b"")
    errors = [e["err"] for e in corvane.logs("client validation error", level="error")]
    assert errors == ["name field must be between 2-40 chars", "email not an e-mail is invalid",
                      "allowedIP 10.0.0.1 is invalid"]
    failure = corvane.logs("failed to create client")
    assert [e["err"] for e in failure] == ["failed to validate client"]
    assert record_files(corvane) == []


def test_name_with_a_line_break_is_refused(corvane):
    # It would otherwise become a directive of the interface file.
    r = corvane.post(CLIENT_PATH, json=client_body(name="evil\nPostUp = rm -rf /"))
    assert r.status_code == 500
    assert "name field must not contain control characters" in [
        e["err"] for e in corvane.logs("client validation error")]


@pytest.mark.parametrize("name", [
    "evil\u0085PostUp = rm -rf /",  # NEL, a line break to several readers
    "pad\u0080x", "csi\u009b1m", "apc\u009f",
])
def test_name_with_a_c1_control_is_refused_on_create_and_update(corvane, name):
    r = corvane.post(CLIENT_PATH, json=client_body(name=name))
    assert (r.status_code, r.content) == (500, b"")
    assert record_files(corvane) == []
    client = corvane.post(CLIENT_PATH, json=client_body(name="laptop")).json()
    stored = (corvane.conf_dir / client["id"]).read_bytes()
    r = corvane.request("PATCH", "%s/%s" % (CLIENT_PATH, client["id"]), json=dict(client, name=name))
    assert (r.status_code, r.content) == (500, b"")
    assert [e["err"] for e in corvane.logs("client validation error")] == [
        "name field must not contain control characters"] * 2
    assert (corvane.conf_dir / client["id"]).read_bytes() == stored


@pytest.mark.parametrize("method,suffix,message", [
    ("GET", "", "failed to read client"),
    ("DELETE", "", "failed to remove client"),
    ("GET", "/config", "failed to read client config"),
])
@pytest.mark.parametrize("client_id", [
    "6ba7b810-9dad-41d1-80b4-00c04fd430c8",  # a UUID without a record
    "server.json", "wg0.conf", "not-a-uuid",
    # Prism reads it as a dot segment, as WHATWG URL parsing does, before it forwards.
    pytest.param("%2e%2e", marks=pytest.mark.not_through_proxy(
        "Prism resolves %2e%2e as the dot segment .. before it forwards")),
])
def test_unknown_or_foreign_ids_fail_and_touch_nothing(corvane, method, suffix, message,
                                                       client_id):
    before = {p.name: p.read_bytes() for p in corvane.conf_dir.iterdir()}
    r = corvane.request(method, CLIENT_PATH + "/" + client_id + suffix)
    assert (r.status_code, r.content) == (500, b"")
    assert corvane.logs(message, level="error")
    assert {p.name: p.read_bytes() for p in corvane.conf_dir.iterdir()} == before


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_update_failures(corvane):
    client = create(corvane)
    path = CLIENT_PATH + "/" + client["id"]
    stored = (corvane.conf_dir / client["id"]).read_bytes()

    r = corvane.request("PATCH", path, data=b"{")
    assert r.status_code == 422 and corvane.logs("failed to bind")

    other = create(corvane, name="other")
    r = corvane.request("PATCH", path, json=dict(client, id=other["id"]))
    assert r.status_code == 500
    assert corvane.logs("failed to update client")[-1]["err"] == "records Id mismatch"

    r = corvane.request("PATCH", path, json=dict(client, address=[]))
    assert r.status_code == 500
    assert corvane.logs("client validation error")[-1]["err"] == "address field est requis"

    r = corvane.request("PATCH", path, json=dict(client, presharedKey="not a key"))
    assert r.status_code == 500
    assert corvane.logs("client validation error")[-1]["err"] == "presharedKey is invalid"
    assert "not a key" not in corvane.stderr()

    r = corvane.request("PATCH", CLIENT_PATH + "/server.json", json=client)
    assert r.status_code == 500
    assert (corvane.conf_dir / client["id"]).read_bytes() == stored


def test_update_preshared_key(corvane):
    client = create(corvane)
    path = CLIENT_PATH + "/" + client["id"]
    # An empty key keeps the stored one (an empty key line would break the interface file).
    r = corvane.request("PATCH", path, json=dict(client, presharedKey=""))
    assert r.status_code == 200 and r.json()["presharedKey"] == client["presharedKey"]
    new_key = create(corvane, name="donor")["presharedKey"]
    r = corvane.request("PATCH", path, json=dict(client, presharedKey=new_key))
    assert r.status_code == 200 and r.json()["presharedKey"] == new_key
    assert "PresharedKey = " + new_key in interface_file(corvane).decode()


def test_update_keeps_what_the_body_says(corvane):
    client = create(corvane)
    body = {k: v for k, v in client.items() if k not in ("created",)}
    body["address"] = ["10.6.6.200/32"]
    r = corvane.request("PATCH", CLIENT_PATH + "/" + client["id"], json=body)
    assert r.status_code == 200
    # No allocation on update; a missing Created is the zero time.
    assert r.json()["address"] == ["10.6.6.200/32"]
    assert r.json()["created"] == "0001-01-01T00:00:00Z"


def test_creation_replaces_id_keys_and_times(corvane):
    forged = client_body(id="6ba7b810-9dad-41d1-80b4-00c04fd430c8", privateKey="a", publicKey="b",
                         presharedKey="c", created="2001-01-01T00:00:00Z",
                         updated="2001-01-01T00:00:00Z")
    r = corvane.post(CLIENT_PATH, json=forged)
    made = r.json()
    assert made["id"] != forged["id"] and made["privateKey"] != "a"
    assert made["presharedKey"] != "c" and made["created"] != forged["created"]


def test_same_range_twice_gets_the_same_address(corvane):
    made = create(corvane, address=["10.6.6.1/24", "10.6.6.1/24"])
    assert made["address"] == ["10.6.6.2/32", "10.6.6.2/32"]


def test_exhausted_range_stores_nothing(corvane):
    create(corvane, address=["10.9.9.0/30"])
    create(corvane, address=["10.9.9.0/30"])
    before = interface_file(corvane)
    files = record_files(corvane)
    r = corvane.post(CLIENT_PATH, json=client_body(address=["10.9.9.0/30"]))
    assert r.status_code == 500
    assert corvane.logs("failed to create client")[-1]["err"] == \
        "no more available address from cidr"
    assert record_files(corvane) == files and interface_file(corvane) == before


@pytest.mark.not_through_proxy("Prism re-encodes binary answers as text (stoplightio/prism#1321, #2349): the PNG cannot be checked through it")
def test_config_download_file_and_qr(corvane, tmp_path):
    client = create(corvane)
    path = CLIENT_PATH + "/" + client["id"] + "/config"
    plain = corvane.get(path)
    assert plain.status_code == 200
    assert plain.headers["Content-Type"] == "application/config"
    assert plain.headers["Content-Disposition"] == "attachment; filename=wg0.conf"
    text = plain.content.decode()
    assert text.startswith("[Interface]\nAddress = fd9f:6666::1/128, 10.6.6.2/32\n")
    assert "PresharedKey = %s\n" % client["presharedKey"] in text
    assert corvane.get(path + "?qrcode=false").content == plain.content

    for query in ("?qrcode=", "?qrcode=true", "?qrcode=0", "?qrcode=False",
                  "?qrcode=yes&qrcode=false"):
        r = corvane.get(path + query)
        assert r.status_code == 200 and r.headers["Content-Type"] == "image/png", query
        assert "Content-Disposition" not in r.headers
        assert png_size(r.content) == (250, 250)
    assert zbar_decode(r.content, tmp_path) == plain.content
    # The first value counts.
    assert corvane.get(path + "?qrcode=false&qrcode=true").headers["Content-Type"] == \
        "application/config"


def test_config_too_long_for_a_qr_code(corvane):
    client = create(corvane)
    many = ["fd9f:6666:1234:5678:9abc:def0:%04x:5678/128" % i for i in range(80)]
    r = corvane.request("PATCH", CLIENT_PATH + "/" + client["id"],
                        json=dict(client, allowedIPs=many))
    assert r.status_code == 200
    path = CLIENT_PATH + "/" + client["id"] + "/config"
    assert corvane.get(path).status_code == 200
    r = corvane.get(path + "?qrcode=true")
    assert (r.status_code, r.content) == (500, b"")
    assert corvane.logs("failed to create qrcode", level="error")


def test_listing_failure(corvane):
    for p in corvane.conf_dir.iterdir():
        p.unlink()
    corvane.conf_dir.rmdir()
    r = corvane.get(CLIENT_PATH)
    assert r.status_code == 500 and corvane.logs("failed to list clients")


def test_concurrent_creations_get_distinct_addresses(corvane):
    def make(i):
        return corvane.post(CLIENT_PATH, json=client_body(name="c%03d" % i,
                                                          address=["10.7.0.0/24"]))
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        responses = list(pool.map(make, range(100)))
    assert all(r.status_code == 200 for r in responses)
    addresses = [r.json()["address"][0] for r in responses]
    assert len(set(addresses)) == 100
    text = interface_file(corvane).decode()
    assert text.count("[Peer]") == 100
    assert sorted(a.split("/")[0] for a in addresses) == sorted(
        "10.7.0.%d" % i for i in range(1, 101))


@pytest.mark.not_through_proxy("sends a request the API description does not allow, on purpose: the proxy answers it itself")
def test_oversized_body_is_refused_without_growing(corvane):
    def rss_kib():
        for line in open("/proc/%d/status" % corvane.proc.pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    before = rss_kib()
    r = corvane.post(CLIENT_PATH, data=b"{" + b" " * (2 * 1024 * 1024) + b"}")
    assert r.status_code == 413
    assert record_files(corvane) == []
    assert rss_kib() - before < 16 * 1024
    assert corvane.get(CLIENT_PATH).status_code == 200


def test_record_that_fails_to_decode_is_passed_over(corvane):
    good = create(corvane)
    bad = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"
    (corvane.conf_dir / bad).write_text('{"enable": "yes"}')
    listed = corvane.get(CLIENT_PATH).json()
    assert [c["id"] for c in listed] == [good["id"]]
    entries = corvane.logs("failed to deserialize client")
    assert entries and entries[-1]["path"] == bad
    # Its addresses are not reserved either, and its file is left as it was.
    assert (corvane.conf_dir / bad).read_text() == '{"enable": "yes"}'
