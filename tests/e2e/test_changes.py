"""Changes under load: creations that arrive together are committed together, each answered
with its own record; a reader racing a deleter never reports a record that merely went away."""

import concurrent.futures
import json
import threading
import time
import uuid

import requests

from api_helpers import CLIENT_PATH, client_body, interface_file

STORED_CLIENTS = 1000
CONCURRENT = 64


def write_clients(conf_dir, count):
    """Stored clients with distinct addresses in 10.7.0.0/16, away from the ranges drawn from."""
    conf_dir.mkdir(parents=True, exist_ok=True)
    names = []
    for i in range(count):
        cid = str(uuid.UUID(int=(0x5EED << 96) | i, version=4))
        record = {"id": cid, "name": "stored-%04d" % i, "email": "", "enable": True,
                  "ignorePersistentKeepalive": False,
                  "presharedKey": "cHJlc2hhcmVkLWtleS0wMDAwMDAwMDAwMDAwMDAwMDA=",
                  "allowedIPs": ["0.0.0.0/0"],
                  "address": ["10.7.%d.%d/32" % (i // 250, i % 250 + 2)],
                  "privateKey": "", "publicKey": "cHVibGljLWtleS0%028d=" % i,
                  "created": "2024-01-01T00:%02d:%02dZ" % (i // 60 % 60, i % 60),
                  "updated": "2024-01-01T00:00:00Z"}
        (conf_dir / cid).write_text(json.dumps(record, indent=2))
        names.append(cid)
    return names


def record_names(corvane):
    return sorted(p.name for p in corvane.conf_dir.iterdir()
                  if len(p.name) == 36 and p.name.count("-") == 4)


def test_concurrent_creations_each_get_their_own_record(corvane_factory):
    corvane = corvane_factory()
    write_clients(corvane.conf_dir, STORED_CLIENTS)
    corvane.start()
    before = set(record_names(corvane))
    invalid_at = 17

    def creation(i):
        name = "x" if i == invalid_at else "group-%02d" % i
        body = client_body(name=name, email="", address=["10.6.6.1/24"])
        return i, requests.post(corvane.url + CLIENT_PATH, json=body, timeout=120)

    start = threading.Barrier(CONCURRENT)

    def at_once(i):
        start.wait()
        return creation(i)

    with concurrent.futures.ThreadPoolExecutor(max_workers=CONCURRENT) as pool:
        answers = dict(pool.map(at_once, range(CONCURRENT)))

    assert answers[invalid_at].status_code == 500
    assert answers[invalid_at].headers["X-Corvane-Error-Kind"] == "invalid-input"
    made = {i: r.json() for i, r in answers.items() if i != invalid_at}
    assert all(answers[i].status_code == 200 for i in made)
    # Every answer is its own request's record, as stored.
    for i, client in made.items():
        assert client["name"] == "group-%02d" % i
        stored = json.loads((corvane.conf_dir / client["id"]).read_text())
        assert stored == client
    addresses = [c["address"][0] for c in made.values()]
    assert len(set(addresses)) == CONCURRENT - 1
    assert set(record_names(corvane)) - before == {c["id"] for c in made.values()}
    assert len(record_names(corvane)) == STORED_CLIENTS + CONCURRENT - 1
    # One interface file holding every peer, old and new.
    text = interface_file(corvane).decode()
    assert text.count("[Peer]") == STORED_CLIENTS + CONCURRENT - 1
    for client in made.values():
        assert "PublicKey = %s\n" % client["publicKey"] in text
    # The invalid one failed alone, with its own lines.
    failures = corvane.logs("failed to create client")
    assert [e["err"] for e in failures] == ["failed to validate client"]
    listing = corvane.get(CLIENT_PATH).json()
    assert len(listing) == STORED_CLIENTS + CONCURRENT - 1


def test_a_range_that_is_full_says_so_in_its_kind(corvane):
    body = client_body(address=["10.9.9.0/31"])
    r = corvane.post(CLIENT_PATH, json=body)
    assert r.status_code == 500
    assert r.headers["X-Corvane-Error-Kind"] == "range-full"
    assert corvane.logs("failed to create client")[-1]["err"] == \
        "no more available address from cidr"


def test_a_reader_racing_a_deleter_reports_only_what_is_unreadable(corvane_factory):
    corvane = corvane_factory()
    write_clients(corvane.conf_dir, 200)
    corrupt = "0badc0de-0000-4000-8000-000000000000"
    (corvane.conf_dir / corrupt).write_text("{ not a record")
    corvane.start()
    stop = time.monotonic() + 10
    counts = {"reads": 0, "changes": 0}

    def deleter():
        session = requests.Session()
        while time.monotonic() < stop:
            r = session.post(corvane.url + CLIENT_PATH, timeout=60,
                             json=client_body(name="short-lived", email="",
                                              address=["10.6.6.1/24"]))
            assert r.status_code == 200
            assert session.delete(corvane.url + CLIENT_PATH + "/" + r.json()["id"],
                                  timeout=60).status_code == 200
            counts["changes"] += 2

    def reader(path):
        session = requests.Session()
        while time.monotonic() < stop:
            assert session.get(corvane.url + path, timeout=60).status_code == 200
            counts["reads"] += 1

    threads = [threading.Thread(target=deleter)] + [
        threading.Thread(target=reader, args=(p,))
        for p in (CLIENT_PATH, CLIENT_PATH, "/api/v1.0/status", "/metrics")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert counts["changes"] > 20 and counts["reads"] > 50

    errors = corvane.logs(level="error")
    assert errors, "the corrupt record is logged"
    for entry in errors:
        assert entry["msg"] == "failed to deserialize client", entry
        assert entry["path"] == corrupt, entry

    # Once per read, whatever else runs.
    seen = len(errors)
    for _ in range(5):
        assert corvane.get(CLIENT_PATH).status_code == 200
    assert len(corvane.logs(level="error")) == seen + 5
