"""Server texts that are copied into the WireGuard files (the endpoint, the DNS entries, the
four hook commands): a line break or another control character in one of them must be
refused before it is stored, since the next rendering would turn it into directives of its
own (which wg-quick runs as root); everything else, long hooks included, must still load."""

import pathlib
import sys

import pytest

from api_helpers import CLIENT_PATH, SERVER_PATH, create, interface_file

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "wireguard"))
import wgnet  # noqa: E402

HOOKS = ("preUp", "postUp", "preDown", "postDown")

# What each kind of bad character looks like in each field; a line feed carries the attack.
BAD = {
    "LF": {"endpoint": "vpn.example.com:51820\n[Interface]\nPostUp = touch /tmp/x",
           "dns": "10.0.0.2\n[Interface]",
           "hook": "echo hi\n[Peer]\nPublicKey = AAAA"},
    "CR": {"endpoint": "vpn.example.com:51820\r", "dns": "10.0.0.2\r",
           "hook": "echo hi\rPostUp = touch /tmp/x"},
    "NUL": {"endpoint": "vpn.example.com\x00:51820", "dns": "10.0.0.2\x00",
            "hook": "echo hi\x00"},
    "tab": {"endpoint": "vpn.example.com:51820\t", "dns": "\t10.0.0.2", "hook": "echo\thi"},
    "DEL": {"endpoint": "vpn.example.com:51820\x7f", "dns": "10.0.0.2\x7f", "hook": "echo hi\x7f"},
    "U+2028": {"endpoint": "vpn.example.com:51820\u2028[Interface]", "dns": "10.0.0.2\u2028",
               "hook": "echo hi\u2028[Peer]"},
    "U+2029": {"endpoint": "vpn.example.com:51820\u2029", "dns": "10.0.0.2\u2029",
               "hook": "echo hi\u2029"},
    # The C1 controls: NEL breaks lines for several readers.
    "NEL": {"endpoint": "vpn.example.com:51820\u0085[Interface]", "dns": "10.0.0.2\u0085",
            "hook": "echo\u0085x"},
    "U+0080": {"endpoint": "vpn.example.com\u0080:51820", "dns": "\u008010.0.0.2",
               "hook": "echo hi\u0080"},
    "U+009F": {"endpoint": "vpn.example.com:51820\u009f", "dns": "10.0.0.2\u009f",
               "hook": "\u009becho hi"},
}


def refused_cases():
    for kind, texts in BAD.items():
        yield kind, "endpoint", {"endpoint": texts["endpoint"]}, [
            "endpoint field must not contain control characters"]
        dns = texts["dns"]
        yield kind, "dns", {"dns": ["1.1.1.1", dns]}, ["dns %s is invalid" % dns]
        for hook in HOOKS:
            yield kind, hook, {hook: texts["hook"]}, [
                "%s field must not contain control characters" % hook]


FIREWALL_UP = "; ".join(
    ["iptables -A FORWARD -i %i -j ACCEPT", "iptables -A FORWARD -o %i -j ACCEPT",
     "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE",
     "ip6tables -A FORWARD -i %i -j ACCEPT", "ip6tables -A FORWARD -o %i -j ACCEPT",
     "ip6tables -t nat -A POSTROUTING -o eth0 -j MASQUERADE"] +
    ["iptables -A INPUT -p udp --dport %d -m comment --comment 'wg peer %d' -j ACCEPT"
     % (51820 + n, n) for n in range(12)])
FIREWALL_DOWN = FIREWALL_UP.replace(" -A ", " -D ")

ACCEPTED = [
    ("host name", {"endpoint": "localhost:51820", "dns": ["1.1.1.1", "2606:4700:4700::1111"]}),
    ("IPv4", {"endpoint": "198.51.100.7:51820", "dns": []}),
    ("bracketed IPv6", {"endpoint": "[2001:db8::1]:51820", "dns": ["fd9f::10:0:0:2"]}),
    ("long firewall hooks", {"endpoint": "198.51.100.7:443", "preUp": "sysctl -q -w "
                             "net.ipv4.ip_forward=1 && echo \"up %i\" > /dev/null",
                             "postUp": FIREWALL_UP, "preDown": "true",
                             "postDown": FIREWALL_DOWN}),
    ("text beyond ASCII", {"endpoint": "198.51.100.7:51820",
                           "postUp": "logger 'réseau %i prêt ✓ \u2027 \u202f'", "preUp": ""}),
]


@pytest.fixture(scope="module")
def probes(tmp_path_factory):
    """A wireguard-go interface for the interface file and one for a client configuration,
    each in a namespace of its own; None where they cannot be made."""
    reason = wgnet.unavailable_reason()
    if reason:
        yield reason
        return
    with wgnet.Lab(tmp_path_factory.mktemp("lab")) as lab:
        yield (lab.wireguard(lab.namespace("s"), "s"), lab.wireguard(lab.namespace("c"), "c"))


def patch(corvane, changes):
    server = corvane.get(SERVER_PATH).json()
    return corvane.request("PATCH", SERVER_PATH, json=dict(server, **changes))


def test_control_characters_are_refused_and_nothing_changes(corvane):
    create(corvane)
    stored = (corvane.conf_dir / "server.json").read_bytes()
    rendered = interface_file(corvane)
    for kind, field, changes, expected in refused_cases():
        what = "%s in %s" % (kind, field)
        seen = len(corvane.logs("server validation error"))
        failures = len(corvane.logs("failed to update server"))
        r = patch(corvane, changes)
        assert (r.status_code, r.content) == (500, b""), what
        corvane.wait_for(lambda: len(corvane.logs("failed to update server")) > failures,
                         what="the failure line for " + what)
        lines = corvane.logs("server validation error")[seen:]
        assert [(e["level"], e["err"]) for e in lines] == [("error", m) for m in expected], what
        assert corvane.logs("failed to update server")[-1]["err"] == "failed to validate server"
        assert (corvane.conf_dir / "server.json").read_bytes() == stored, what
        assert interface_file(corvane) == rendered, what


def load(probe, path):
    """The configuration at path as wg-quick would load it into the probe interface."""
    stripped = wgnet.strip(path)
    loaded = probe.try_setconf(stripped)
    assert loaded.returncode == 0, "wg setconf refused %s: %s\n%s" % (path, loaded.stderr,
                                                                      stripped)
    return probe.showconf()


@pytest.mark.parametrize("what,changes", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted_texts_load_into_wireguard(corvane, probes, what, changes):
    client = create(corvane)
    r = patch(corvane, changes)
    assert r.status_code == 200, corvane.stderr()
    server = r.json()
    assert {k: server[k] for k in changes} == changes

    # Read as wg-quick reads them, the texts come back whole: one directive each, unchanged.
    interface = interface_file(corvane).decode()
    options = wgnet.quick_directives(interface)
    for hook in HOOKS:
        assert options[hook.lower()] == [server[hook]], hook
    config = corvane.get("%s/%s/config" % (CLIENT_PATH, client["id"]))
    assert config.status_code == 200
    options = wgnet.quick_directives(config.text)
    assert options["dns"] == server["dns"]
    assert [line for line in config.text.splitlines() if line.startswith("Endpoint")] == [
        "Endpoint = " + server["endpoint"]]
    assert config.text.count("[Interface]") == 1 and config.text.count("[Peer]") == 1

    if isinstance(probes, str):
        pytest.skip("texts checked, not loaded into WireGuard: " + probes)
    server_probe, client_probe = probes
    shown = load(server_probe, corvane.conf_dir / "wg0.conf")
    assert set(wgnet.showconf_peers(shown)) == {client["publicKey"]}
    path = client_probe.conf_dir / (client_probe.name + ".conf")
    path.write_bytes(config.content)
    shown = load(client_probe, path)
    assert set(wgnet.showconf_peers(shown)) == {server["publicKey"]}
    if not server["endpoint"].startswith("localhost:"):
        assert "Endpoint = %s\n" % server["endpoint"] in shown
