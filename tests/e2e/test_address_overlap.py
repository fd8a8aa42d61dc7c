"""No two clients may share an address: WireGuard routes an address to one peer only, so the
other would silently lose its traffic. A client alone may hold a whole range (a site behind
it), and the server's own addresses do not count against a client.
"""

import http.client
import ipaddress
import json
import threading

import pytest

from api_helpers import CLIENT_PATH, DEFAULT_RANGES, client_body, create, interface_file

VALIDATION = "client validation error"


def patch(corvane, client, address):
    return corvane.request("PATCH", CLIENT_PATH + "/" + client["id"],
                           json=dict(client, address=address))


def overlap_line(entry, held, owner):
    return "address %s overlaps %s of client %s (%s)" % (entry, held, owner["id"], owner["name"])


def stored_records(corvane):
    return [json.loads(p.read_bytes()) for p in corvane.conf_dir.iterdir()
            if p.name not in ("server.json", "wg0.conf")]


def shared_addresses(records):
    """Pairs of entries of two different records that share an address."""
    held = [(r["id"], ipaddress.ip_network(a, strict=False)) for r in records for a in r["address"]]
    return [(a, b) for i, a in enumerate(held) for b in held[i + 1:]
            if a[0] != b[0] and a[1].version == b[1].version and a[1].overlaps(b[1])]


@pytest.fixture(scope="module")
def crowd(module_corvane_factory):
    """One instance with five clients; the refused updates below change none of them."""
    corvane = module_corvane_factory().start()
    laptop = create(corvane, name="laptop", address=DEFAULT_RANGES + ["10.9.0.1/24"])
    phone = create(corvane, name="phone")
    parked = create(corvane, name="parked", enable=False, address=["10.6.6.1/24"])
    site = create(corvane, name="site", address=["10.6.6.1/24"])
    # Alone in its range, the site may hold all of it.
    r = patch(corvane, site, ["192.168.50.0/24"])
    assert r.status_code == 200, corvane.stderr()
    site = r.json()
    tablet = create(corvane, name="tablet")
    assert laptop["address"] == ["fd9f:6666::1/128", "10.6.6.2/32", "10.9.0.1/32"]
    assert phone["address"] == ["fd9f:6666::2/128", "10.6.6.3/32"]
    assert parked["address"] == ["10.6.6.4/32"]
    assert tablet["address"] == ["fd9f:6666::3/128", "10.6.6.5/32"]
    return corvane, {"laptop": laptop, "phone": phone, "parked": parked, "site": site,
                     "tablet": tablet}


# Updates of the tablet: the addresses sent, then (entry, held entry, holder) per line.
REFUSED = {
    "exact duplicate": (["10.6.6.2/32"], [("10.6.6.2/32", "10.6.6.2/32", "laptop")]),
    "duplicate of a disabled client": (
        ["10.6.6.4/32"], [("10.6.6.4/32", "10.6.6.4/32", "parked")]),
    "range covering another client": (
        ["10.9.0.0/16"], [("10.9.0.0/16", "10.9.0.1/32", "laptop")]),
    "address inside another client's range": (
        ["192.168.50.7/32"], [("192.168.50.7/32", "192.168.50.0/24", "site")]),
    "range with host bits over another range": (
        ["192.168.51.9/23"], [("192.168.51.9/23", "192.168.50.0/24", "site")]),
    "IPv6 duplicate": (
        ["fd9f:6666::2/128"], [("fd9f:6666::2/128", "fd9f:6666::2/128", "phone")]),
    "IPv6 range": (["fd9f:6666::/127"], [("fd9f:6666::/127", "fd9f:6666::1/128", "laptop")]),
    "own addresses kept, another taken": (
        ["fd9f:6666::3/128", "10.6.6.5/32", "10.6.6.3/32"],
        [("10.6.6.3/32", "10.6.6.3/32", "phone")]),
    "one line per entry, in entry order": (
        ["10.6.6.3/32", "fd9f:6666::1/128"],
        [("10.6.6.3/32", "10.6.6.3/32", "phone"),
         ("fd9f:6666::1/128", "fd9f:6666::1/128", "laptop")]),
}


@pytest.mark.parametrize("case", REFUSED)
def test_update_overlapping_another_client_is_refused(crowd, case):
    corvane, clients = crowd
    address, lines = REFUSED[case]
    tablet = clients["tablet"]
    record = corvane.conf_dir / tablet["id"]
    stored, rendered = record.read_bytes(), interface_file(corvane)
    seen = len(corvane.logs(VALIDATION))
    failures = len(corvane.logs("failed to update client"))

    r = patch(corvane, tablet, address)
    assert (r.status_code, r.content) == (500, b"")
    want = [overlap_line(entry, held, clients[owner]) for entry, held, owner in lines]
    assert [e["err"] for e in corvane.logs(VALIDATION, level="error")[seen:]] == want
    assert [e["err"] for e in corvane.logs("failed to update client")[failures:]] == \
        ["failed to validate client"]
    assert record.read_bytes() == stored and interface_file(corvane) == rendered


def test_overlap_lines_follow_the_record_rules(crowd):
    corvane, clients = crowd
    seen = len(corvane.logs(VALIDATION))
    r = patch(corvane, dict(clients["tablet"], name="x"), ["10.6.6.2", "10.6.6.2/32"])
    assert r.status_code == 500
    assert [e["err"] for e in corvane.logs(VALIDATION)[seen:]] == [
        "name field must be between 2-40 chars", "address 10.6.6.2 is invalid",
        overlap_line("10.6.6.2/32", "10.6.6.2/32", clients["laptop"])]


@pytest.mark.parametrize("address", [
    ["fd9f:6666::3/128", "10.6.6.4/32"],                 # its own, unchanged
    ["10.6.6.4/32", "10.6.6.4/32"],                      # its own, twice
    ["fd9f:6666::3/128", "10.6.6.4/32", "10.6.6.200/32"],
    ["10.6.6.4/31", "fd9f:6666::4/126"],                 # ranges that touch no other client
    ["10.9.1.0/24"],                                     # beside another client's range
    ["::ffff:10.6.6.2/128"],                             # IPv6, not the IPv4 address
])
def test_update_sharing_nothing_is_stored(corvane, address):
    create(corvane, name="laptop", address=DEFAULT_RANGES + ["10.9.0.1/24"])
    create(corvane, name="phone")
    tablet = create(corvane, name="tablet")
    assert tablet["address"] == ["fd9f:6666::3/128", "10.6.6.4/32"]

    r = patch(corvane, dict(tablet, name="tablet 2"), address)
    assert r.status_code == 200, corvane.stderr()
    assert r.json()["address"] == address and r.json()["name"] == "tablet 2"
    assert not corvane.logs(VALIDATION)


def test_lone_client_may_hold_the_whole_range(corvane):
    site = create(corvane, name="site")
    # The server's own addresses lie in these ranges too; they do not count.
    whole = ["fd9f:6666::/64", "10.6.6.0/24"]
    r = patch(corvane, site, whole)
    assert r.status_code == 200 and r.json()["address"] == whole
    assert b"AllowedIPs = fd9f:6666::/64, 10.6.6.0/24\n" in interface_file(corvane)

    # A new client would be drawn from inside the site's ranges: refused, nothing stored.
    files, rendered = sorted(p.name for p in corvane.conf_dir.iterdir()), interface_file(corvane)
    r = corvane.post(CLIENT_PATH, json=client_body(name="phone"))
    assert (r.status_code, r.content) == (500, b"")
    assert [e["err"] for e in corvane.logs(VALIDATION)] == [
        overlap_line("fd9f:6666::1/128", "fd9f:6666::/64", site),
        overlap_line("10.6.6.2/32", "10.6.6.0/24", site)]
    assert [e["err"] for e in corvane.logs("failed to create client")] == \
        ["failed to validate client"]
    assert sorted(p.name for p in corvane.conf_dir.iterdir()) == files
    assert interface_file(corvane) == rendered

    assert create(corvane, name="phone", address=["10.7.0.1/24"])["address"] == ["10.7.0.1/32"]


def test_concurrent_updates_racing_for_one_address(corvane):
    clients = [create(corvane, name="racer %02d" % i) for i in range(12)]
    # A free address, a free range, and an IPv6 address; the winner of one round races again.
    for target in ("10.6.6.100/32", "10.8.0.0/24", "fd9f:6666::ff/128"):
        bodies = []
        for client in clients:
            current = corvane.get(CLIENT_PATH + "/" + client["id"]).json()
            bodies.append((client["id"], json.dumps(
                dict(current, address=current["address"] + [target])).encode()))
        gate = threading.Barrier(len(bodies))
        statuses = [None] * len(bodies)

        def race(i):
            cid, body = bodies[i]
            conn = http.client.HTTPConnection(corvane.host, corvane.port, timeout=30)
            conn.connect()
            try:
                gate.wait()
                conn.request("PATCH", CLIENT_PATH + "/" + cid, body=body,
                             headers={"Content-Type": "application/json"})
                statuses[i] = conn.getresponse().status
            finally:
                conn.close()

        threads = [threading.Thread(target=race, args=(i,)) for i in range(len(bodies))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(statuses) == [200] + [500] * (len(bodies) - 1), (target, statuses)
        records = stored_records(corvane)
        assert sum(target in r["address"] for r in records) == 1
        assert shared_addresses(records) == []
