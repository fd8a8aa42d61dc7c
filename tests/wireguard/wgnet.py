"""Throw-away WireGuard networks for tests: network namespaces joined by veth pairs,
wireguard-go interfaces inside them, and the steps that load a configuration text the way
wg-quick would (wg-quick strip + wg setconf/syncconf, with the addresses, MTU and hooks
applied here).

    with Lab(tmp_path) as lab:
        server_ns, client_ns = lab.namespace("s"), lab.namespace("c")
        lab.link(server_ns, "192.168.240.1/24", client_ns, "192.168.240.2/24")
        wg = lab.wireguard(server_ns, "s")
        wg.up_from_file(path)              # a file named <name>.conf
        assert client_ns.ping("10.6.6.1")

Names get a random tag, since wireguard-go keeps its control sockets in one directory shared
by every namespace. Everything made is removed again by close(), on every path.
"""

import os
import pathlib
import re
import secrets
import shutil
import subprocess
import time

TOOLS = ("ip", "wg", "wg-quick", "wireguard-go", "ping")
# wg retries a name it cannot resolve for a long time; one try is enough here.
WG_ENV = {"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1",
          "WG_ENDPOINT_RESOLUTION_RETRIES": "0"}
SOCKET_DIR = pathlib.Path("/var/run/wireguard")


def unavailable_reason():
    """Why no namespace with a wireguard-go interface can be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun for wireguard-go"
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        return "needs " + ", ".join(missing)
    return None


def run(args, check=True, input=None, env=None, timeout=30):
    full_env = dict(os.environ, **(env or {}))
    result = subprocess.run(args, input=input, capture_output=True, text=True, env=full_env,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), result.returncode,
                                                        result.stdout, result.stderr))
    return result


def strip(path):
    """The configuration text wg-quick would hand to wg: its own directives left out."""
    path = pathlib.Path(path)
    assert "/" in str(path), "wg-quick strip takes a path with a slash"
    return run(["wg-quick", "strip", str(path)]).stdout


def quick_directives(text):
    """The [Interface] directives that wg-quick applies itself, read as wg-quick reads them:
    {"address": [...], "mtu": str or None, "preup": [...], "postup": [...], ...}."""
    found = {"address": [], "mtu": None, "dns": [], "preup": [], "postup": [], "predown": [],
             "postdown": []}
    in_interface = False
    for line in text.splitlines():
        stripped = line.split("#", 1)[0]
        key, _, value = stripped.partition("=")
        key, value = key.strip(), value.strip()
        if key.startswith("["):
            in_interface = key.lower() == "[interface]"
            continue
        if not in_interface:
            continue
        k = key.lower()
        if k == "address":
            found["address"] += [a for a in re.split(r"[,\s]+", value) if a]
        elif k == "mtu":
            found["mtu"] = value
        elif k == "dns":
            found["dns"] += [a for a in re.split(r"[,\s]+", value) if a]
        elif k in ("preup", "postup", "predown", "postdown"):
            found[k].append(value)
    return found


def showconf_peers(text):
    """Peers of a `wg showconf` text: {public key: {"allowedips": set, "presharedkey": str}}."""
    peers, current = {}, None
    for line in text.splitlines():
        key, _, value = line.partition("=")
        key, value = key.strip().lower(), value.strip()
        if line.strip() == "[Peer]":
            current = {"allowedips": set(), "presharedkey": None, "keepalive": None}
        elif key == "publickey" and current is not None:
            peers[value] = current
        elif key == "allowedips" and current is not None:
            current["allowedips"] |= {a.strip() for a in value.split(",") if a.strip()}
        elif key == "presharedkey" and current is not None:
            current["presharedkey"] = value
        elif key == "persistentkeepalive" and current is not None:
            current["keepalive"] = value
    return peers


class Namespace:
    def __init__(self, name):
        self.name = name

    def run(self, args, check=True, input=None, timeout=30):
        return run(["ip", "netns", "exec", self.name, *args], check=check, input=input,
                   env=WG_ENV, timeout=timeout)

    def sh(self, command, check=True):
        """A hook command, run by bash in the namespace as wg-quick runs it."""
        return self.run(["bash", "-c", command], check=check)

    def ping(self, address, interface=None, count=1, wait=2):
        """True when an echo request to the address is answered."""
        args = ["ping", "-n", "-q", "-c", str(count), "-W", str(wait)]
        if ":" in address:
            args.insert(1, "-6")
        if interface:
            args += ["-I", interface]
        return self.run(args + [address], check=False, timeout=count * wait + 10).returncode == 0

    def ping_until(self, address, interface=None, attempts=10):
        """True once an echo request is answered (the first ones can go before a handshake)."""
        return any(self.ping(address, interface=interface, wait=2) for _ in range(attempts))


class Interface:
    """A wireguard-go interface inside a namespace."""

    def __init__(self, lab, ns, name, proc, conf_dir):
        self.lab, self.ns, self.name, self.proc = lab, ns, name, proc
        self.conf_dir = conf_dir

    def _conf_path(self, text):
        # wg-quick wants "<interface name>.conf".
        path = self.conf_dir / (self.name + ".conf")
        path.write_text(text)
        path.chmod(0o600)
        return path

    # wg talks to wireguard-go through its control socket, which every namespace sees, so it
    # runs here without entering the namespace.
    def wg(self, *args, input=None, check=True):
        return run(["wg", *args], input=input, check=check, env=WG_ENV)

    def setconf(self, stripped):
        self.wg("setconf", self.name, "/dev/stdin", input=stripped)

    def syncconf(self, stripped):
        self.wg("syncconf", self.name, "/dev/stdin", input=stripped)

    def try_setconf(self, stripped):
        """The result of wg setconf, which refuses the whole text on any bad line."""
        return self.wg("setconf", self.name, "/dev/stdin", input=stripped, check=False)

    def showconf(self):
        return self.wg("showconf", self.name).stdout

    def public_key(self):
        return self.wg("show", self.name, "public-key").stdout.strip()

    def stop(self):
        """Ends wireguard-go, as a crash or a stop of the service would; the device is gone."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        try:
            (SOCKET_DIR / (self.name + ".sock")).unlink()
        except FileNotFoundError:
            pass

    def up(self, text, routes=True, metric=None):
        """Brings the interface up from a full configuration text, as wg-quick up would:
        PreUp, the stripped text to wg, addresses, MTU, link up, routes for the peers'
        allowed ranges, PostUp. Returns the directives found."""
        options = quick_directives(text)
        for hook in options["preup"]:
            self.ns.sh(hook.replace("%i", self.name))
        self.setconf(strip(self._conf_path(text)))
        for address in options["address"]:
            family = "-6" if ":" in address else "-4"
            extra = ["nodad"] if family == "-6" else []
            self.ns.run(["ip", family, "address", "add", address, "dev", self.name, *extra])
        if options["mtu"]:
            self.ns.run(["ip", "link", "set", "mtu", options["mtu"], "up", "dev", self.name])
        self.ns.run(["ip", "link", "set", "up", "dev", self.name])
        if routes:
            for peer in showconf_peers(self.showconf()).values():
                for allowed in sorted(peer["allowedips"]):
                    family = "-6" if ":" in allowed else "-4"
                    args = ["ip", family, "route", "add", allowed, "dev", self.name]
                    if metric is not None:
                        args += ["metric", str(metric)]
                    self.ns.run(args)
        for hook in options["postup"]:
            self.ns.sh(hook.replace("%i", self.name))
        return options

    def up_from_file(self, path, **kwargs):
        return self.up(pathlib.Path(path).read_text(), **kwargs)

    def reload(self, text):
        """wg setconf with the stripped text: the peers start afresh, as on a new import."""
        self.setconf(strip(self._conf_path(text)))

    def reload_from_file(self, path):
        """wg syncconf with the stripped file: peers that left the file are removed."""
        self.syncconf(strip(path))


class Lab:
    def __init__(self, work_dir):
        self.tag = secrets.token_hex(3)
        self.work_dir = pathlib.Path(work_dir)
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.namespaces = []
        self.interfaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _name(self, prefix, role):
        name = "%s%s%s" % (prefix, role, self.tag)
        assert len(name) <= 15, name
        return name

    def namespace(self, role):
        ns = Namespace(self._name("cvn", role))
        run(["ip", "netns", "add", ns.name])
        self.namespaces.append(ns)
        ns.run(["ip", "link", "set", "lo", "up"])
        return ns

    def link(self, ns_a, address_a, ns_b, address_b):
        """A veth pair between two namespaces, with an address on each end."""
        index = len(self.namespaces) + len(self.interfaces)
        a, b = self._name("cva", str(index)), self._name("cvb", str(index))
        run(["ip", "link", "add", a, "type", "veth", "peer", "name", b])
        for end, ns, address in ((a, ns_a, address_a), (b, ns_b, address_b)):
            run(["ip", "link", "set", end, "netns", ns.name])
            ns.run(["ip", "address", "add", address, "dev", end])
            ns.run(["ip", "link", "set", end, "up"])
        return a, b

    def wireguard(self, ns, role):
        """Starts wireguard-go in the foreground inside the namespace; waits for its socket."""
        name = self._name("cvw", role)
        log = open(self.work_dir / (name + ".log"), "wb")
        proc = subprocess.Popen(["ip", "netns", "exec", ns.name, "wireguard-go", "-f", name],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=dict(os.environ, **WG_ENV))
        log.close()
        conf_dir = self.work_dir / name
        conf_dir.mkdir(mode=0o700, exist_ok=True)  # a device started again
        interface = Interface(self, ns, name, proc, conf_dir)
        self.interfaces.append(interface)
        deadline = time.monotonic() + 20
        while not (SOCKET_DIR / (name + ".sock")).exists():
            if proc.poll() is not None:
                raise AssertionError("wireguard-go ended with %s:\n%s" % (
                    proc.returncode, (self.work_dir / (name + ".log")).read_text()))
            if time.monotonic() > deadline:
                raise AssertionError("wireguard-go made no control socket for " + name)
            time.sleep(0.02)
        return interface

    def close(self):
        for interface in self.interfaces:
            if interface.proc.poll() is None:
                interface.proc.terminate()
                try:
                    interface.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    interface.proc.kill()
                    interface.proc.wait()
            try:
                (SOCKET_DIR / (interface.name + ".sock")).unlink()
            except FileNotFoundError:
                pass
        self.interfaces = []
        for ns in self.namespaces:
            run(["ip", "netns", "delete", ns.name], check=False)
        self.namespaces = []
