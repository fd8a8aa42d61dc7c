"""Writes a Corvane configuration directory holding N clients in the stored record form.

Every client gets its own id, keys, one IPv4 address from 10.6.0.0/16 and one IPv6 address
from fd9f:6666::/64, handed out in the order Corvane's own allocator would hand them out
(lowest free address first), so a POST drawing from 10.6.0.0/16 walks past all of them.
The output is deterministic for a given seed.

Usage: fixture.py DIR N [--seed S]
"""

import argparse
import base64
import datetime
import ipaddress
import json
import os
import random
import uuid

SERVER_ADDRESSES = ["fd9f:6666::10:6:6:1/64", "10.6.6.1/24"]
V4_NET = ipaddress.ip_network("10.6.0.0/16")
V6_NET = ipaddress.ip_network("fd9f:6666::/64")
BASE_TIME = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)


def stored_text(record):
    """The exact text of a record file: two-space layout, no line feed after the brace."""
    # Python's indent=2 layout equals the stored one ("key": value, "[]" for empty lists);
    # the fixture only holds ASCII without <, > or &, so no escaping differences arise.
    return json.dumps(record, indent=2, ensure_ascii=False)


def key_text(rng):
    return base64.b64encode(rng.randbytes(32)).decode("ascii")


def private_key_text(rng):
    raw = bytearray(rng.randbytes(32))
    raw[0] &= 248
    raw[31] = (raw[31] & 127) | 64
    return base64.b64encode(bytes(raw)).decode("ascii")


def timestamp(seconds, nanos):
    """RFC 3339 with the fraction's trailing zeros removed, as Corvane writes it."""
    t = BASE_TIME + datetime.timedelta(seconds=seconds)
    text = t.strftime("%Y-%m-%dT%H:%M:%S")
    if nanos:
        text += "." + f"{nanos:09d}".rstrip("0")
    return text + "Z"


def server_record(rng):
    created = timestamp(0, 500000000)
    return {
        "address": list(SERVER_ADDRESSES),
        "listenPort": 51820,
        "mtu": 0,
        "privateKey": private_key_text(rng),
        "publicKey": key_text(rng),
        "endpoint": "vpn.example.com:123",
        "persistentKeepalive": 16,
        "dns": ["fd9f::10:0:0:2", "10.0.0.2"],
        "preUp": "echo WireGuard PreUp",
        "postUp": "echo WireGuard PostUp",
        "preDown": "echo WireGuard PreDown",
        "postDown": "echo WireGuard PostDown",
        "created": created,
        "updated": created,
    }


def free_addresses(network, reserved):
    """Addresses of the range in walk order, skipping network, last address and reserved."""
    first = int(network.network_address) + 1
    last = int(network.broadcast_address)
    for value in range(first, last):
        address = ipaddress.ip_address(value)
        if str(address) not in reserved:
            yield address


def client_records(n, rng):
    reserved = {a.split("/")[0] for a in SERVER_ADDRESSES}
    v4 = free_addresses(V4_NET, reserved)
    v6 = free_addresses(V6_NET, reserved)
    for i in range(n):
        # Later clients are newer: each one second after the previous, with a fraction
        # that varies so the fixture exercises every timestamp form.
        stamp = timestamp(60 + i, (i * 7919) % 1000 * 1000000)
        yield {
            "id": str(uuid.UUID(int=rng.getrandbits(128), version=4)),
            "name": f"client-{i:05d}",
            "email": f"client{i}@example.org",
            "enable": True,
            "ignorePersistentKeepalive": False,
            "presharedKey": key_text(rng),
            "allowedIPs": ["0.0.0.0/0", "::/0"],
            "address": [f"{next(v4)}/32", f"{next(v6)}/128"],
            "privateKey": private_key_text(rng),
            "publicKey": key_text(rng),
            "created": stamp,
            "updated": stamp,
        }


def write_file(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


def write_fixture(directory, n, seed=1):
    """Creates DIRECTORY (which must not exist) and returns the ids written, oldest first."""
    rng = random.Random(seed)
    os.makedirs(os.path.dirname(os.path.abspath(directory)), exist_ok=True)
    os.mkdir(directory, 0o755)
    write_file(os.path.join(directory, "server.json"), stored_text(server_record(rng)))
    ids = []
    for record in client_records(n, rng):
        write_file(os.path.join(directory, record["id"]), stored_text(record))
        ids.append(record["id"])
    return ids


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("n", type=int)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    write_fixture(args.dir, args.n, args.seed)


if __name__ == "__main__":
    main()
