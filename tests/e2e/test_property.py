"""A few hundred random API operations with awkward texts (quotes, accents, <&>, control
characters, names at the 40-byte limit, keys that are almost keys), checked after each one
against a model of what must be stored:

- every record reads back, by id and in the list, exactly as the model says, and its file on
  disk holds the same record;
- a refused operation changes nothing;
- new clients get the first free address of each range, and no two clients share one;
- the interface file loads into a wireguard-go interface (wg-quick strip + wg setconf) whose
  peers are exactly the enabled clients, and a client's configuration loads too.

The seed is printed and can be set with CORVANE_PROPERTY_SEED (the number of operations with
CORVANE_PROPERTY_STEPS) to replay a failure.
"""

import base64
import collections
import ipaddress
import json
import os
import pathlib
import random
import re
import sys
import uuid

import pytest
import requests

from api_helpers import CLIENT_PATH, SERVER_PATH

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "wireguard"))
import wgnet  # noqa: E402

SEED = int(os.environ.get("CORVANE_PROPERTY_SEED", "20261221"))
STEPS = int(os.environ.get("CORVANE_PROPERTY_STEPS", "300"))
MAX_CLIENTS = 24
ZERO_TIME = "0001-01-01T00:00:00Z"
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")

SERVER_RANGES = ["fd9f:6666::10:6:6:1/64", "10.6.6.1/24"]
# Small ranges run out: /29 and /125 have six addresses to give.
RANGE_CHOICES = [SERVER_RANGES, ["10.6.6.1/24"], ["fd9f:6666::10:6:6:1/64"], ["10.77.0.9/29"],
                 ["fd9f:7777::/125", "10.77.0.9/29"], ["10.6.6.1/24", "10.6.6.1/24"]]
ALLOWED_CHOICES = ["0.0.0.0/0", "::/0", "10.6.6.1/32", "fd9f:6666::10:6:6:1/128",
                   "192.168.0.0/16", "10.6.6.77/24"]

NAME_CHARS = list("aZ09 '\"<&>\\/#=[]{}%$`|;,.-_~!?*@") + [
    "é", "ü", "ß", "Ω", "日", "本", "🎉", "\u2028", "\u00a0", "\t", "\u00a9"]
NOTABLE_NAMES = ["O'Brien \"laptop\"", "<&>", "Zoë's Pixel", "日本語のノート", "a" * 40, "é" * 20,
                 "ab", "[Peer]", "PublicKey = x", "# not a comment", "%i $(reboot)",
                 " padded ", "back\\slash"]
BAD_NAMES = ["a", "a" * 41, "é" * 21, "line\nbreak", "cr\rname", "nul\x00name", "del\x7fname",
             "esc\x1b[0m", "", "nel\u0085name", "csi\u009b0m", "pad\u0080"]
GOOD_EMAILS = ["", "o'brien+vpn@example.com", "a&b@x", "{x}|~@sub.dom-ain.org",
               "UPPER@EXAMPLE.COM", "a@b", "#!$%*/=?^_`@" + "d" * 63]
BAD_EMAILS = ["a b@c", "a@-b.com", "a@b.", "zoë@example.com", "a@b\n", "<a@b>", "a@" + "d" * 64]
BAD_ALLOWED = [["10.0.0.1"], ["300.0.0.0/8"], [], None, ["0.0.0.0/0", "::/129"]]
# Created as sent in a body, and as stored.
CREATED_FORMS = [("2024-03-03T10:00:00.500+02:00", "2024-03-03T10:00:00.5+02:00"),
                 ("2001-02-03T04:05:06Z", "2001-02-03T04:05:06Z"),
                 ("1999-12-31T23:59:59.123456789-05:30", "1999-12-31T23:59:59.123456789-05:30"),
                 ("2020-01-01T00:00:00.000Z", "2020-01-01T00:00:00Z")]
ENDPOINTS = ["198.51.100.7:51820", "[2001:db8::1]:51820", "127.0.0.1:1", "10.6.6.1:65535"]
HOOKS = ["", "echo 'quoted' \"double\" && true", "iptables -A FORWARD -i %i -j ACCEPT; echo <&>",
         "echo héllo > /dev/null", "printf '%s\\n' $((1+1)) `true` | cat", "echo # trailing"]
DNS_CHOICES = [None, [], ["fd9f::10:0:0:2", "10.0.0.2"], ["1.1.1.1"], ["::ffff:10.0.0.1", "::1"]]


def random_key(rng):
    return base64.b64encode(bytes(rng.getrandbits(8) for _ in range(32))).decode()


def bad_keys(rng):
    key = random_key(rng)
    # The last character before "=" carries two unused bits; wg refuses the text when set.
    unused_bits = key[:42] + ("B" if key[42] != "B" else "C") + "="
    return ["not-a-key", key[:43], key + "\n", " " + key[1:], "!" * 43 + "=", unused_bits,
            base64.b64encode(bytes(31)).decode() + "A="]


def awkward_name(rng):
    if rng.random() < 0.35:
        return rng.choice(NOTABLE_NAMES)
    target = rng.choice([2, 3, 39, 40, rng.randint(2, 40)])
    name = ""
    while True:
        c = rng.choice(NAME_CHARS)
        if len((name + c).encode()) > target:
            break
        name += c
    return name + "x" * (target - len(name.encode()))


class Model:
    """What Corvane must hold: the server record and every client record, as the API shows
    them."""

    def __init__(self, server):
        self.server = server
        self.clients = {}

    def reserved(self):
        taken = set()
        for record in list(self.clients.values()) + [self.server]:
            for cidr in record["address"] or []:
                taken.add(str(ipaddress.ip_interface(cidr).ip))
        return taken

    def first_free(self, cidr, reserved):
        network = ipaddress.ip_interface(cidr).network
        first, last = network.network_address, network.broadcast_address
        address = first
        while address in network:
            if str(address) not in reserved and address not in (first, last):
                return str(address)
            address += 1
            if address > last:
                break
        return None


class Run:
    def __init__(self, corvane, rng, probes):
        self.corvane = corvane
        self.rng = rng
        self.probes = probes
        self.history = []
        self.touched = None
        self.refused = False
        self.counts = collections.Counter()
        self.session = requests.Session()  # one kept-alive connection for the whole run
        server = self.call("GET", SERVER_PATH).json()
        # wg resolves a client's endpoint while loading; the default one is a placeholder.
        server["endpoint"] = ENDPOINTS[0]
        r = self.call("PATCH", SERVER_PATH, server)
        self.expect(r, 200, "setting the endpoint")
        self.model = Model(r.json())
        self.interface_text = (corvane.conf_dir / "wg0.conf").read_bytes()

    # --- plumbing ---------------------------------------------------------------------------

    def fail(self, message):
        raise AssertionError("seed %d, step %d: %s\nlast operations:\n  %s\nlog tail:\n%s" % (
            SEED, len(self.history), message, "\n  ".join(self.history[-8:]),
            self.corvane.stderr()[-2000:]))

    def call(self, method, path, body=None):
        kwargs = {"timeout": 30, "allow_redirects": False}
        if body is not None:
            kwargs.update(data=json.dumps(body).encode(),
                          headers={"Content-Type": "application/json"})
        return self.session.request(method, self.corvane.url + path, **kwargs)

    def expect(self, response, status, what):
        if response.status_code != status:
            self.fail("%s: status %d, want %d, body %r" % (what, response.status_code, status,
                                                          response.content[:300]))

    def pick(self):
        return self.rng.choice(sorted(self.model.clients))

    # --- operations -------------------------------------------------------------------------

    def create(self):
        rng = self.rng
        body = {"name": awkward_name(rng), "email": rng.choice(GOOD_EMAILS),
                "enable": rng.random() < 0.8, "ignorePersistentKeepalive": rng.random() < 0.3,
                "allowedIPs": rng.sample(ALLOWED_CHOICES, rng.randint(1, 3)),
                "address": list(rng.choice(RANGE_CHOICES))}
        if rng.random() < 0.3:  # all of these are replaced
            body.update(id="not-an-id", privateKey="x", publicKey="y", presharedKey="z",
                        created="1999-01-01T00:00:00Z", updated="1999-01-01T00:00:00Z")
        reserved = self.model.reserved()
        wanted = [self.model.first_free(cidr, reserved) for cidr in body["address"]]
        self.history.append("create %r" % body)
        r = self.call("POST", CLIENT_PATH, body)
        if None in wanted:
            self.expect(r, 500, "creation from an exhausted range")
            self.refused = True
            return
        self.expect(r, 200, "creation")
        got = r.json()
        address = ["%s/%d" % (a, 128 if ":" in a else 32) for a in wanted]
        for key in ("name", "email", "enable", "ignorePersistentKeepalive", "allowedIPs"):
            if got[key] != body[key]:
                self.fail("created %s is %r, sent %r" % (key, got[key], body[key]))
        if got["address"] != address:
            self.fail("created address %r, want the first free ones %r" % (got["address"],
                                                                          address))
        uuid.UUID(got["id"])
        if got["id"] in self.model.clients or got["presharedKey"] == "z":
            self.fail("creation kept an id or key from its body: %r" % got)
        if got["created"] != got["updated"] or not RFC3339_UTC.match(got["created"]):
            self.fail("creation times %r / %r" % (got["created"], got["updated"]))
        self.model.clients[got["id"]] = got
        self.touched = got["id"]

    def create_invalid(self):
        rng = self.rng
        body = {"name": "valid name", "email": "", "enable": True,
                "allowedIPs": ["0.0.0.0/0"], "address": list(SERVER_RANGES)}
        field = rng.choice(["name", "email", "allowedIPs", "address"])
        body[field] = {"name": lambda: rng.choice(BAD_NAMES),
                       "email": lambda: rng.choice(BAD_EMAILS),
                       "allowedIPs": lambda: rng.choice(BAD_ALLOWED),
                       "address": lambda: rng.choice([[], None, ["10.6.6.1"]])}[field]()
        self.history.append("create (invalid %s) %r" % (field, body))
        self.expect(self.call("POST", CLIENT_PATH, body), 500, "invalid creation")
        self.refused = True

    def update(self, change_enable_only=False):
        rng = self.rng
        cid = self.pick()
        stored = self.model.clients[cid]
        body = dict(stored)
        if change_enable_only:
            body["enable"] = not stored["enable"]
        else:
            body.update(name=awkward_name(rng), email=rng.choice(GOOD_EMAILS),
                        enable=rng.random() < 0.7,
                        ignorePersistentKeepalive=rng.random() < 0.3,
                        allowedIPs=rng.sample(ALLOWED_CHOICES, rng.randint(1, 3)),
                        privateKey=rng.choice(["", "x", random_key(rng)]),
                        publicKey=rng.choice(["", "y", random_key(rng)]))
        want_psk = stored["presharedKey"]
        roll = rng.random()
        if not change_enable_only and roll < 0.3:
            body["presharedKey"] = want_psk = random_key(rng)
        elif not change_enable_only and roll < 0.45:
            body["presharedKey"] = ""  # keeps the stored key
        want_created = stored["created"]
        roll = rng.random()
        if not change_enable_only and roll < 0.15:
            body["created"], want_created = rng.choice(CREATED_FORMS)
        elif not change_enable_only and roll < 0.2:
            del body["created"]
            want_created = ZERO_TIME
        del body["updated"]
        self.history.append("update %s %r" % (cid, body))
        r = self.call("PATCH", "%s/%s" % (CLIENT_PATH, cid), body)
        self.expect(r, 200, "update")
        got = r.json()
        want = dict(body, presharedKey=want_psk, created=want_created,
                    privateKey=stored["privateKey"], publicKey=stored["publicKey"],
                    updated=got["updated"])
        if got != want:
            self.fail("updated record\n  %r\nwant\n  %r" % (got, want))
        if not RFC3339_UTC.match(got["updated"]):
            self.fail("update time %r" % got["updated"])
        self.model.clients[cid] = got
        self.touched = cid

    def update_invalid(self):
        rng = self.rng
        cid = self.pick()
        body = dict(self.model.clients[cid])
        kind = rng.choice(["name", "email", "allowedIPs", "presharedKey", "id"])
        if kind == "name":
            body["name"] = rng.choice(BAD_NAMES)
        elif kind == "email":
            body["email"] = rng.choice(BAD_EMAILS)
        elif kind == "allowedIPs":
            body["allowedIPs"] = rng.choice(BAD_ALLOWED)
        elif kind == "presharedKey":
            body["presharedKey"] = rng.choice(bad_keys(rng))
        else:
            body["id"] = str(uuid.uuid4())
        self.history.append("update %s (invalid %s) %r" % (cid, kind, body))
        self.expect(self.call("PATCH", "%s/%s" % (CLIENT_PATH, cid), body), 500,
                    "invalid update (%s)" % kind)
        self.refused = True

    def delete(self):
        cid = self.pick()
        self.history.append("delete %s" % cid)
        r = self.call("DELETE", "%s/%s" % (CLIENT_PATH, cid))
        self.expect(r, 200, "deletion")
        if r.content != b"{}":
            self.fail("deletion answered %r" % r.content)
        del self.model.clients[cid]

    def delete_missing(self):
        # The upper-case form of a stored id names no file of its own.
        others = [c.upper() for c in self.model.clients]
        cid = self.rng.choice([str(uuid.uuid4()), "server.json", "wg0.conf"] + others[:1])
        self.history.append("delete missing %s" % cid)
        self.expect(self.call("DELETE", "%s/%s" % (CLIENT_PATH, cid)), 500, "deleting " + cid)
        self.refused = True

    def update_server(self):
        rng = self.rng
        body = dict(self.model.server)
        body.update(listenPort=rng.choice([0, 1, 51820, 65535, rng.randint(1024, 65535)]),
                    mtu=rng.choice([0, 1280, 1420, 9000]),
                    persistentKeepalive=rng.choice([0, 16, 25, 3600]),
                    endpoint=rng.choice(ENDPOINTS), dns=rng.choice(DNS_CHOICES),
                    preUp=rng.choice(HOOKS), postUp=rng.choice(HOOKS),
                    preDown=rng.choice(HOOKS), postDown=rng.choice(HOOKS),
                    privateKey=rng.choice(["", "x", random_key(rng)]),
                    publicKey=rng.choice(["", random_key(rng)]))
        want_created = self.model.server["created"]
        roll = rng.random()
        if roll < 0.2:
            body["created"], want_created = rng.choice(CREATED_FORMS)
        elif roll < 0.3:
            del body["created"]
            want_created = ZERO_TIME
        if body["dns"] is None and rng.random() < 0.5:
            del body["dns"]
        del body["updated"]
        self.history.append("update server %r" % body)
        r = self.call("PATCH", SERVER_PATH, body)
        self.expect(r, 200, "server update")
        got = r.json()
        want = dict(body, created=want_created, privateKey=self.model.server["privateKey"],
                    publicKey=self.model.server["publicKey"], updated=got["updated"],
                    dns=body.get("dns"))
        if got != want:
            self.fail("updated server\n  %r\nwant\n  %r" % (got, want))
        self.model.server = got
        if self.model.clients:
            self.touched = self.pick()

    def update_server_invalid(self):
        rng = self.rng
        body = dict(self.model.server)
        field, value = rng.choice([("address", []), ("address", ["10.6.6.1"]),
                                   ("listenPort", 65536), ("listenPort", -1), ("endpoint", ""),
                                   ("mtu", -1), ("persistentKeepalive", -5),
                                   ("dns", ["1.1.1.1/32"])])
        body[field] = value
        self.history.append("update server (invalid %s=%r)" % (field, value))
        self.expect(self.call("PATCH", SERVER_PATH, body), 500, "invalid server update")
        self.refused = True

    # --- checks -----------------------------------------------------------------------------

    def check(self, full=False):
        model = self.model
        listed = self.call("GET", CLIENT_PATH)
        self.expect(listed, 200, "listing")
        by_id = {c["id"]: c for c in listed.json()}
        if len(by_id) != len(listed.json()) or set(by_id) != set(model.clients):
            self.fail("listed ids %s, want %s" % (sorted(by_id), sorted(model.clients)))
        for cid, want in model.clients.items():
            if by_id[cid] != want:
                self.fail("listed %s\n  %r\nwant\n  %r" % (cid, by_id[cid], want))
        # Each record by id too: the one just touched, and every one now and then.
        sweep = full or len(self.history) % 10 == 0
        for cid, want in model.clients.items():
            if not sweep and cid != self.touched:
                continue
            r = self.call("GET", "%s/%s" % (CLIENT_PATH, cid))
            self.expect(r, 200, "reading " + cid)
            if r.json() != want:
                self.fail("read %s\n  %r\nwant\n  %r" % (cid, r.json(), want))
        server = self.call("GET", SERVER_PATH)
        self.expect(server, 200, "reading the server")
        if server.json() != model.server:
            self.fail("server\n  %r\nwant\n  %r" % (server.json(), model.server))

        # The files hold the same records, and nothing else that looks like one.
        conf = self.corvane.conf_dir
        names = {p.name for p in conf.iterdir()}
        if names != set(model.clients) | {"server.json", "wg0.conf"}:
            self.fail("configuration directory holds %s" % sorted(names))
        for cid, want in model.clients.items():
            if json.loads((conf / cid).read_bytes()) != want:
                self.fail("file %s differs from the record read" % cid)
        if json.loads((conf / "server.json").read_bytes()) != model.server:
            self.fail("server.json differs from the record read")

        addresses = [a for c in model.clients.values() for a in set(c["address"])]
        if len(addresses) != len(set(addresses)):
            self.fail("two clients share an address: %s" % sorted(addresses))

        interface_text = (conf / "wg0.conf").read_bytes()
        if self.refused:
            # Nothing was stored, so nothing was rendered either.
            if interface_text != self.interface_text:
                self.fail("a refused operation rewrote the interface file")
        elif self.probes:
            self.check_interface_file()
        else:
            peers = {line[len("PublicKey = "):] for line in interface_text.decode().splitlines()
                     if line.startswith("PublicKey = ")}
            if peers != {c["publicKey"] for c in model.clients.values() if c["enable"]}:
                self.fail("interface file peers %s" % sorted(peers))
        self.interface_text = interface_text
        if self.probes and self.touched in model.clients:
            self.check_client_config(self.touched)

    def check_interface_file(self):
        server_probe = self.probes[0]
        stripped = wgnet.strip(self.corvane.conf_dir / "wg0.conf")
        loaded = server_probe.try_setconf(stripped)
        if loaded.returncode != 0:
            self.fail("wg setconf refused the interface file: %s\n%s" % (loaded.stderr,
                                                                         stripped))
        shown = server_probe.showconf()
        peers = wgnet.showconf_peers(shown)
        enabled = {c["publicKey"]: c for c in self.model.clients.values() if c["enable"]}
        if set(peers) != set(enabled):
            self.fail("interface peers %s, want the enabled clients %s" % (sorted(peers),
                                                                           sorted(enabled)))
        for key, client in enabled.items():
            want = {str(ipaddress.ip_interface(a).network) for a in client["address"]}
            if peers[key]["allowedips"] != want:
                self.fail("peer %s allows %s, want %s" % (client["id"], peers[key]["allowedips"],
                                                          want))
            if peers[key]["presharedkey"] != client["presharedKey"]:
                self.fail("peer %s has another preshared key" % client["id"])
        port = self.model.server["listenPort"]
        if port and "ListenPort = %d\n" % port not in shown:
            self.fail("interface listens elsewhere than %d:\n%s" % (port, shown))

    def check_client_config(self, cid):
        r = self.call("GET", "%s/%s/config" % (CLIENT_PATH, cid))
        self.expect(r, 200, "configuration download")
        client_probe = self.probes[1]
        path = client_probe.conf_dir / (client_probe.name + ".conf")
        path.write_bytes(r.content)
        stripped = wgnet.strip(path)
        loaded = client_probe.try_setconf(stripped)
        if loaded.returncode != 0:
            self.fail("wg setconf refused the configuration of %s: %s\n%s" % (
                cid, loaded.stderr, r.text))
        peers = wgnet.showconf_peers(client_probe.showconf())
        server = self.model.server
        client = self.model.clients[cid]
        if set(peers) != {server["publicKey"]}:
            self.fail("client configuration peers %s" % sorted(peers))
        peer = peers[server["publicKey"]]
        want_allowed = {str(ipaddress.ip_network(a, strict=False)) for a in client["allowedIPs"]}
        if peer["allowedips"] != want_allowed or peer["presharedkey"] != client["presharedKey"]:
            self.fail("client configuration peer %r for %r" % (peer, client))
        keepalive = server["persistentKeepalive"]
        want_keepalive = str(keepalive) if keepalive and not client[
            "ignorePersistentKeepalive"] else None
        if peer["keepalive"] != want_keepalive:
            self.fail("keepalive %r, want %r" % (peer["keepalive"], want_keepalive))
        options = wgnet.quick_directives(r.text)
        if options["address"] != client["address"]:
            self.fail("configuration addresses %r" % options["address"])

    # --- driver -----------------------------------------------------------------------------

    def step(self):
        n = len(self.model.clients)
        weights = {
            "create": 6 if n < MAX_CLIENTS else 0,
            "create_invalid": 1,
            "update": 4 if n else 0,
            "toggle": 2 if n else 0,
            "update_invalid": 2 if n else 0,
            "delete": (1 + n // 6) if n else 0,
            "delete_missing": 0.5,
            "update_server": 1,
            "update_server_invalid": 1,
        }
        names = [name for name, w in weights.items() if w]
        name = self.rng.choices(names, [weights[n] for n in names])[0]
        self.touched = None
        self.refused = False
        if name == "toggle":
            self.update(change_enable_only=True)
        else:
            getattr(self, name)()
        self.counts[name + (" (refused)" if self.refused else "")] += 1
        self.check()


@pytest.fixture
def probes(tmp_path):
    """Two wireguard-go interfaces, each in a namespace of its own (the server probe may be
    told any listen port), or None where they cannot be made."""
    reason = wgnet.unavailable_reason()
    if reason:
        print("property test without wg setconf: " + reason)
        yield None
        return
    with wgnet.Lab(tmp_path / "lab") as lab:
        yield (lab.wireguard(lab.namespace("p"), "p"), lab.wireguard(lab.namespace("q"), "q"))


def test_random_operations_keep_every_record_whole(corvane, probes):
    print("property seed %d (set CORVANE_PROPERTY_SEED to replay), %d steps" % (SEED, STEPS))
    run = Run(corvane, random.Random(SEED), probes)
    for _ in range(STEPS):
        run.step()
    run.check(full=True)
    print("operations: %s" % dict(sorted(run.counts.items())))
    assert run.model.clients or STEPS < 20, "the run never kept a client"
