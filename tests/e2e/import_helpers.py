"""Hand-written WireGuard files of a server set up without Corvane, `corvane import` run as a
command, and the comparison of two interface files as WireGuard loads them."""

import ipaddress
import pathlib
import subprocess
import sys

from api_helpers import wg_pubkey


def genkey():
    return subprocess.run(["wg", "genkey"], capture_output=True, text=True,
                          check=True).stdout.strip()


def genpsk():
    return subprocess.run(["wg", "genpsk"], capture_output=True, text=True,
                          check=True).stdout.strip()


class Keys:
    """A private key and its public key, as `wg` makes them."""

    def __init__(self):
        self.private = genkey()
        self.public = wg_pubkey(self.private)


class HandwrittenServer:
    """A server with two clients as an administrator writes it: mixed-case keys, comments of
    several kinds, two Address and two PostUp lines, IPv6, one peer with a preshared key and
    one without, and a peer disabled by commenting it out."""

    def __init__(self, listen_port=51820, endpoint_host="vpn.example.org", hook_out=None):
        self.server, self.laptop, self.phone, self.retired = Keys(), Keys(), Keys(), Keys()
        self.psk = genpsk()
        self.listen_port = listen_port
        self.endpoint = "%s:%d" % (endpoint_host, listen_port)
        hook = ("echo up-%%i > %s" % hook_out, "echo done >> %s" % hook_out) if hook_out else (
            "echo up one", "echo up two")
        self.hooks = hook
        self.server_text = """\
# office VPN, set up by hand
[Interface]
Address = 10.77.0.1/24
address = fd77::1/64
ListenPort = {port}
privatekey = {server}
PostUp = {hook1}
PostUp = {hook2}   # runs second

### Client laptop
[Peer]
PublicKey = {laptop_pub}
PresharedKey = {psk}
AllowedIPs = 10.77.0.2/32, fd77::2/128

# phone
[PEER]
publickey = {phone_pub}
allowedips = 10.77.0.3/32
AllowedIPs = FD77::3/128

#[Peer]
#PublicKey = {retired_pub}
#AllowedIPs = 10.77.0.9/32
""".format(port=listen_port, server=self.server.private, hook1=hook[0], hook2=hook[1],
           laptop_pub=self.laptop.public, psk=self.psk, phone_pub=self.phone.public,
           retired_pub=self.retired.public)
        self.laptop_text = """\
[Interface]
PrivateKey = {laptop}
Address = 10.77.0.2/32, fd77::2/128
DNS = 10.77.0.1

[Peer]
PublicKey = {server_pub}
PresharedKey = {psk}
AllowedIPs = 10.77.0.1/32, fd77::1/128
Endpoint = {endpoint}
""".format(laptop=self.laptop.private, server_pub=self.server.public, psk=self.psk,
           endpoint=self.endpoint)
        self.phone_text = """\
[interface]
privatekey = {phone}
address = 10.77.0.3/32, fd77::3/128

[peer]
publickey = {server_pub}
allowedips = 10.77.0.1/32, fd77::1/128
endpoint = {endpoint}
""".format(phone=self.phone.private, server_pub=self.server.public, endpoint=self.endpoint)

    def write(self, directory):
        """Writes wg0.conf, laptop.conf and phone.conf; returns their paths."""
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        paths = []
        for name, text in (("wg0.conf", self.server_text), ("laptop.conf", self.laptop_text),
                           ("phone.conf", self.phone_text)):
            path = directory / name
            path.write_text(text)
            path.chmod(0o600)
            paths.append(path)
        return paths


class Run:
    def __init__(self, result):
        self.code = result.returncode
        self.stdout = result.stdout
        self.stderr = result.stderr


def run_import(corvane, *args, env=None):
    """`corvane import ARGS` in the instance's directory, with its environment and .env."""
    # The harness that made the instance, whichever name it was loaded under.
    harness = sys.modules[type(corvane).__module__]
    assert harness.BIN, "CORVANE_BIN is not set"
    full_env = dict(corvane.env, **(env or {}))
    result = subprocess.run([harness.BIN, "import", *map(str, args)], cwd=corvane.dir,
                            env=full_env, capture_output=True, text=True, timeout=60)
    for marker in harness.SANITIZER_MARKERS:
        assert marker not in result.stderr, "sanitizer report:\n" + result.stderr
    return Run(result)


def wg_view(stripped):
    """What `wg setconf` takes from a stripped configuration, as sets: the interface's private
    key and listen port, and each peer's preshared key and allowed networks by public key.
    wg drops comments and every blank of a line and reads keys in any case."""
    interface, peers, peer = {}, {}, None
    for raw in stripped.splitlines():
        line = "".join(raw.split("#", 1)[0].split())
        if not line:
            continue
        if line.lower() in ("[interface]", "[peer]"):
            peer = None if line.lower() == "[interface]" else {"psk": None, "allowed": set()}
            continue
        key, _, value = line.partition("=")
        key = key.lower()
        if peer is None:
            if key in ("privatekey", "listenport"):
                interface[key] = value
        elif key == "publickey":
            peers[value] = peer
        elif key == "presharedkey":
            peer["psk"] = value
        elif key == "allowedips":
            peer["allowed"] |= {ipaddress.ip_network(a, strict=False)
                                for a in value.split(",") if a}
    return interface, {key: (p["psk"], frozenset(p["allowed"])) for key, p in peers.items()}
