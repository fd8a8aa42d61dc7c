"""One bulk request changes many clients in one change: every id answered in the order given,
each failure for its id alone, one rewrite of the interface file for all."""

import json
import re
import uuid

import pytest

from api_helpers import CLIENT_PATH, interface_file

BULK_PATH = "/api/v1.0/clients/bulk"
STORED = 1000
PRESHARED = "cHJlc2hhcmVkLWtleS0wMDAwMDAwMDAwMDAwMDAwMDA="
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")


def write_clients(conf_dir, count):
    """Enabled clients with distinct addresses and keys; returns their ids."""
    conf_dir.mkdir(parents=True, exist_ok=True)
    ids = []
    for i in range(count):
        cid = str(uuid.UUID(int=(0xB01C << 96) | i, version=4))
        record = {"id": cid, "name": "bulk-%04d" % i, "email": "", "enable": True,
                  "ignorePersistentKeepalive": False, "presharedKey": PRESHARED,
                  "allowedIPs": ["0.0.0.0/0"],
                  "address": ["10.7.%d.%d/32" % (i // 250, i % 250 + 2)],
                  "privateKey": "", "publicKey": "cHVibGljLWtleS0%028d=" % i,
                  "created": "2024-01-01T00:%02d:%02dZ" % (i // 60 % 60, i % 60),
                  "updated": "2024-01-01T00:00:00Z"}
        (conf_dir / cid).write_text(json.dumps(record, indent=2))
        ids.append(cid)
    return ids


def stored(corvane, cid):
    return json.loads((corvane.conf_dir / cid).read_text())


def test_one_request_disables_a_thousand_clients(corvane_factory):
    corvane = corvane_factory()
    ids = write_clients(corvane.conf_dir, STORED)
    corvane.start()
    before = {cid: stored(corvane, cid) for cid in ids}
    assert interface_file(corvane).count(b"[Peer]") == STORED

    # Given newest first, as the table would send them; one id twice is answered once.
    sent = list(reversed(ids)) + [ids[5]]
    r = corvane.post(BULK_PATH, json={"action": "disable", "ids": sent}, timeout=120)
    assert r.status_code == 200, (r.status_code, r.headers, corvane.stderr())
    answer = r.json()
    assert answer == {"results": [{"id": cid, "ok": True} for cid in reversed(ids)],
                      "changed": STORED}

    for cid in ids:
        record = stored(corvane, cid)
        assert record["enable"] is False
        assert TIME.match(record["updated"]) and record["updated"] != before[cid]["updated"]
        # Every other field as it was.
        assert {**record, "enable": True, "updated": before[cid]["updated"]} == before[cid]
    # The interface file lists no disabled peer.
    assert b"[Peer]" not in interface_file(corvane)
    listed = corvane.get(CLIENT_PATH).json()
    assert len(listed) == STORED and not any(c["enable"] for c in listed)

    # Again: already disabled is done, and nothing is written.
    texts = [(corvane.conf_dir / cid).read_bytes() for cid in ids[:3]]
    r = corvane.post(BULK_PATH, json={"action": "disable", "ids": ids[:3]})
    assert r.json() == {"results": [{"id": cid, "ok": True} for cid in ids[:3]], "changed": 0}
    assert [(corvane.conf_dir / cid).read_bytes() for cid in ids[:3]] == texts


def test_a_bulk_switch_writes_the_record_an_update_writes(corvane_factory):
    corvane = corvane_factory()
    one, two = write_clients(corvane.conf_dir, 2)
    corvane.start()
    record = stored(corvane, two)
    r = corvane.request("PATCH", "%s/%s" % (CLIENT_PATH, two), json={**record, "enable": False})
    assert r.status_code == 200, corvane.stderr()
    r = corvane.post(BULK_PATH, json={"action": "disable", "ids": [one]})
    assert r.json()["changed"] == 1
    by_update = (corvane.conf_dir / two).read_text()
    by_bulk = (corvane.conf_dir / one).read_text()

    def same_shape(text, cid):
        # What differs between the two records by their own values alone.
        r = stored(corvane, cid)
        for field in ("id", "name", "address", "publicKey", "created", "updated"):
            value = r[field]
            for item in value if isinstance(value, list) else [value]:
                text = text.replace(json.dumps(item), '"<%s>"' % field)
        return text

    assert same_shape(by_bulk, one) == same_shape(by_update, two)


def test_unknown_ids_fail_alone(corvane_factory):
    corvane = corvane_factory()
    ids = write_clients(corvane.conf_dir, 4)
    (corvane.conf_dir / ids[3]).write_text("{ not json")
    corvane.start()
    missing = str(uuid.uuid4())
    sent = [ids[0], missing, "../server.json", ids[1], ids[3]]

    r = corvane.post(BULK_PATH, json={"action": "disable", "ids": sent})
    assert r.status_code == 200, corvane.stderr()
    results = r.json()["results"]
    assert [x["id"] for x in results] == sent
    assert [x["ok"] for x in results] == [True, False, False, True, False]
    assert results[1]["error"] == "client not found"
    assert results[2]["error"] == "invalid client id: not a UUID"
    assert results[4]["error"]  # the unreadable record says why
    assert r.json()["changed"] == 2
    assert [stored(corvane, cid)["enable"] for cid in ids[:3]] == [False, False, True]
    peers = interface_file(corvane)
    assert b"bulk-0002" in peers and b"bulk-0000" not in peers and b"bulk-0001" not in peers

    # Deleting removes the files, the unreadable one too, as a single deletion does.
    r = corvane.post(BULK_PATH, json={"action": "delete", "ids": [ids[0], missing, ids[3]]})
    assert r.status_code == 200, corvane.stderr()
    assert [x["ok"] for x in r.json()["results"]] == [True, False, True]
    assert r.json()["changed"] == 2
    assert not (corvane.conf_dir / ids[0]).exists() and not (corvane.conf_dir / ids[3]).exists()
    assert (corvane.conf_dir / ids[1]).exists()

    r = corvane.post(BULK_PATH, json={"action": "enable", "ids": [ids[1], ids[2]]})
    assert r.json() == {"results": [{"id": ids[1], "ok": True}, {"id": ids[2], "ok": True}],
                        "changed": 1}
    assert b"bulk-0001" in interface_file(corvane)


@pytest.mark.parametrize("body,reason", [
    (b"{", None),
    (b"[]", "bulk request: expected an object, got an array"),
    (b'{"action":"toggle","ids":[]}', None),
    (b'{"action":"enable","ids":[1]}', "bulk request: ids[0] must be a string, got a number"),
    (b'{"action":"enable"}', "bulk request: ids is missing"),
    (json.dumps({"action": "delete", "ids": ["x"] * 10001}).encode(), None),
])
def test_a_malformed_body_is_422(corvane, body, reason):
    before = interface_file(corvane)
    r = corvane.post(BULK_PATH, data=body, headers={"Content-Type": "application/json"})
    assert (r.status_code, r.content, r.headers["X-Corvane-Error-Kind"]) == (422, b"", "undecodable")
    assert r.headers["X-Corvane-Error"]
    if reason is not None:
        assert r.headers["X-Corvane-Error"] == reason
    assert interface_file(corvane) == before
    assert corvane.logs(msg="failed to bind", level="error")
