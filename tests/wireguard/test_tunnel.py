"""What Corvane writes works with the real WireGuard tools: a server interface loaded from the
interface file Corvane rendered and client interfaces loaded from the configurations it hands
out carry pings; a disabled client and a deleted one lose the tunnel once the server reloads
the re-rendered file; every stored private key belongs to its stored public key.

Two namespaces joined by a veth pair: the server's, with one wireguard-go interface, and the
clients', with one wireguard-go interface per client. Corvane runs in the root namespace on
loopback and is driven only through its REST API.
"""

import importlib.util
import json
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
E2E = HERE.parent / "e2e"
sys.path[:0] = [str(HERE), str(E2E)]

import wgnet  # noqa: E402
from api_helpers import CLIENT_PATH, DEFAULT_RANGES, SERVER_PATH, client_body, wg_pubkey  # noqa


def _load_e2e_harness():
    # Under its own name, so that it never stands in for the conftest of tests/e2e.
    spec = importlib.util.spec_from_file_location("corvane_e2e_harness", E2E / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


corvane_factory = _load_e2e_harness().corvane_factory


@pytest.fixture
def lab(tmp_path):
    """A namespace lab, torn down on every path; the test is skipped only where none can be
    made."""
    reason = wgnet.unavailable_reason()
    if reason:
        pytest.skip("WireGuard tunnel test: " + reason)
    with wgnet.Lab(tmp_path / "lab") as made:
        yield made


SERVER_VETH = "198.18.7.1"
CLIENT_VETH = "198.18.7.2"
LISTEN_PORT = 51999
MTU = 1380
SERVER_TUNNEL = {"v4": "10.6.6.1", "v6": "fd9f:6666::10:6:6:1"}


def api(corvane, method, path, body=None):
    r = corvane.request(method, path, json=body)
    assert r.status_code == 200, (method, path, r.status_code, corvane.stderr()[-3000:])
    return r.json() if r.content else None


def tunnel_address(client, family):
    for cidr in client["address"]:
        if (":" in cidr) == (family == "v6"):
            return cidr.split("/")[0]
    raise AssertionError("no %s address in %r" % (family, client["address"]))


def test_handwritten_tunnel_carries_pings(lab):
    """The lab itself works, so a failure of the tests below points at Corvane's texts."""
    server_ns, client_ns = lab.namespace("s"), lab.namespace("c")
    lab.link(server_ns, SERVER_VETH + "/24", client_ns, CLIENT_VETH + "/24")
    server, client = lab.wireguard(server_ns, "s"), lab.wireguard(client_ns, "c")
    server_key = wgnet.run(["wg", "genkey"]).stdout.strip()
    client_key = wgnet.run(["wg", "genkey"]).stdout.strip()
    server.up("[Interface]\nAddress = 10.99.0.1/24\nListenPort = %d\nPrivateKey = %s\n"
              "[Peer]\nPublicKey = %s\nAllowedIPs = 10.99.0.2/32\n"
              % (LISTEN_PORT, server_key, wg_pubkey(client_key)), routes=False)
    client.up("[Interface]\nAddress = 10.99.0.2/32\nPrivateKey = %s\n[Peer]\nPublicKey = %s\n"
              "AllowedIPs = 10.99.0.1/32\nEndpoint = %s:%d\n"
              % (client_key, wg_pubkey(server_key), SERVER_VETH, LISTEN_PORT))
    assert client_ns.ping_until("10.99.0.1")


def test_corvane_configurations_carry_the_tunnel(lab, corvane_factory, tmp_path):
    corvane = corvane_factory().start()
    server_ns, client_ns = lab.namespace("s"), lab.namespace("c")
    lab.link(server_ns, SERVER_VETH + "/24", client_ns, CLIENT_VETH + "/24")

    # The hook writes a file, so that its running (and its "&&" and ">", which the record
    # file stores escaped) can be seen.
    hook_out = lab.work_dir / "hook.out"
    server = api(corvane, "GET", SERVER_PATH)
    server.update(endpoint="%s:%d" % (SERVER_VETH, LISTEN_PORT), listenPort=LISTEN_PORT, mtu=MTU,
                  postUp="echo up-%%i > %s && echo done >> %s" % (hook_out, hook_out))
    server = api(corvane, "PATCH", SERVER_PATH, server)

    allowed = [SERVER_TUNNEL["v4"] + "/32", SERVER_TUNNEL["v6"] + "/128"]
    clients = [api(corvane, "POST", CLIENT_PATH,
                   client_body(name=name, allowedIPs=allowed, address=list(DEFAULT_RANGES)))
               for name in ("laptop", "phone")]

    interface_file = corvane.conf_dir / "wg0.conf"
    wg_server = lab.wireguard(server_ns, "s")
    wg_server.up_from_file(interface_file)
    assert hook_out.read_text() == "up-%s\ndone\n" % wg_server.name
    assert "mtu %d" % MTU in server_ns.run(["ip", "link", "show", wg_server.name]).stdout
    assert wg_server.public_key() == server["publicKey"]

    wg_clients = []
    for index, client in enumerate(clients):
        config = corvane.get("%s/%s/config" % (CLIENT_PATH, client["id"]))
        assert config.status_code == 200
        interface = lab.wireguard(client_ns, str(index))
        # Both clients route the server's address; each ping leaves by its own interface.
        interface.up(config.text, metric=10 + index)
        assert interface.public_key() == client["publicKey"]
        wg_clients.append(interface)

    def reaches(index, family="v4", attempts=10):
        return client_ns.ping_until(SERVER_TUNNEL[family], wg_clients[index].name, attempts)

    def cut_off(index):
        # Two unanswered echo requests a second apart: the tunnel is gone.
        return not client_ns.ping(SERVER_TUNNEL["v4"], wg_clients[index].name, count=2, wait=1)

    for index in range(2):
        assert reaches(index, "v4") and reaches(index, "v6"), "client %d has no tunnel" % index

    # The server sees each client from the address Corvane gave it.
    peers = wgnet.showconf_peers(wg_server.showconf())
    assert set(peers) == {c["publicKey"] for c in clients}
    for client in clients:
        assert peers[client["publicKey"]]["allowedips"] == set(client["address"])
        assert peers[client["publicKey"]]["presharedkey"] == client["presharedKey"]

    # Every key pair Corvane stored is a real pair.
    records = [json.loads(p.read_text()) for p in corvane.conf_dir.iterdir()
               if p.name == "server.json" or len(p.name) == 36]
    assert len(records) == 3
    for record in records:
        assert wg_pubkey(record["privateKey"]) == record["publicKey"], record.get("name")

    # Disabled: the peer leaves the interface file; the reloaded server drops it.
    laptop = dict(clients[0], enable=False)
    api(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, laptop["id"]), laptop)
    wg_server.reload_from_file(interface_file)
    assert cut_off(0)
    assert reaches(1)

    # Enabled again, with the configuration downloaded anew: the same keys work again.
    laptop = dict(laptop, enable=True)
    api(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, laptop["id"]), laptop)
    wg_server.reload_from_file(interface_file)
    config = corvane.get("%s/%s/config" % (CLIENT_PATH, laptop["id"])).text
    wg_clients[0].reload(config)
    assert reaches(0)

    # Deleted: gone from the file and from the reloaded server.
    api(corvane, "DELETE", "%s/%s" % (CLIENT_PATH, clients[1]["id"]))
    wg_server.reload_from_file(interface_file)
    assert cut_off(1)
    assert reaches(0)
    assert set(wgnet.showconf_peers(wg_server.showconf())) == {clients[0]["publicKey"]}
