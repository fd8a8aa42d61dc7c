"""Corvane keeps a running wireguard-go device in step with its interface file
(CORVANE_WG_DEVICE): every change is on the device at once, without a restart, so a tunnel in
use never loses a packet while other clients come and go; disabled and deleted clients are cut
off; the status and the metrics show what the device does; an outage of the device never
stops the API, and the next change after it brings the device back in step.

Corvane runs in the root namespace and reaches the device in the server's namespace through
wireguard-go's control socket, which every namespace sees. The test does what wg-quick would
do besides wg (the device's addresses, the link), and the clients' side as in test_tunnel.py.
"""

import concurrent.futures
import datetime
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "e2e")]

import wgnet  # noqa: E402
from api_helpers import CLIENT_PATH, DEFAULT_RANGES, SERVER_PATH, client_body  # noqa: E402
from metrics_helpers import scrape  # noqa: E402
from test_tunnel import api, corvane_factory, lab  # noqa: E402,F401

STATUS_PATH = "/api/v1.0/status"
SERVER_VETH, CLIENT_VETH = "198.18.9.1", "198.18.9.2"
LISTEN_PORT = 51998
SERVER_TUNNEL = "10.6.6.1"
ALLOWED = [SERVER_TUNNEL + "/32", "fd9f:6666::10:6:6:1/128"]


def device_peers(wg):
    return wgnet.showconf_peers(wg.showconf())


def wait(what, predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.05)


def start(lab, corvane_factory):
    """The server namespace with an empty wireguard-go device, Corvane driving it, and the
    device's addresses as wg-quick would set them from the file."""
    server_ns = lab.namespace("s")
    wg = lab.wireguard(server_ns, "s")
    corvane = corvane_factory(env={"CORVANE_WG_DEVICE": wg.name}).start()
    for address in wgnet.quick_directives((corvane.conf_dir / "wg0.conf").read_text())["address"]:
        family = "-6" if ":" in address else "-4"
        server_ns.run(["ip", family, "address", "add", address, "dev", wg.name]
                      + (["nodad"] if family == "-6" else []))
    server_ns.run(["ip", "link", "set", "up", "dev", wg.name])
    return server_ns, wg, corvane


def assert_holds_the_file(lab, wg, interface_file):
    """The device holds what wg-quick would load from the file: a scratch device set from
    `wg-quick strip` of it agrees on the key, the port and every peer."""
    reference = lab.wireguard(lab.namespace("r%d" % len(lab.namespaces)), "r%d" % len(lab.interfaces))
    reference.setconf(wgnet.strip(interface_file))
    port = lambda i: i.wg("show", i.name, "listen-port").stdout.strip()  # noqa: E731
    assert wg.public_key() == reference.public_key()
    assert port(wg) == port(reference)
    assert device_peers(wg) == device_peers(reference)


class Pinger:
    """A ping that runs throughout, reporting each echo request left unanswered (-O)."""

    def __init__(self, ns, interface, path):
        self.path = path
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns.name, "ping", "-n", "-O", "-i", "0.1", "-W", "1",
             "-I", interface, SERVER_TUNNEL],
            stdout=open(path, "w"), stderr=subprocess.STDOUT)

    def stop(self):
        """(requests sent, sequence numbers never answered)."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        text = pathlib.Path(self.path).read_text()
        answered = {int(s) for s in re.findall(r"bytes from .*icmp_seq=(\d+)", text)}
        unanswered = {int(s) for s in re.findall(r"no answer yet for icmp_seq=(\d+)", text)}
        sent = int(re.search(r"(\d+) packets transmitted", text).group(1))
        return sent, sorted(unanswered - answered)


def test_every_change_is_live_and_no_tunnel_drops(lab, corvane_factory, tmp_path):
    server_ns, wg, corvane = start(lab, corvane_factory)
    client_ns = lab.namespace("c")
    lab.link(server_ns, SERVER_VETH + "/24", client_ns, CLIENT_VETH + "/24")

    # Start-up brought the empty device to the file: the server's key, its port, no peers.
    server = api(corvane, "GET", SERVER_PATH)
    assert wg.public_key() == server["publicKey"]
    assert wg.wg("show", wg.name, "listen-port").stdout.strip() == "51820"
    assert device_peers(wg) == {}

    # A listen-port change is applied to the running device.
    server = api(corvane, "PATCH", SERVER_PATH,
                 dict(server, listenPort=LISTEN_PORT, endpoint="%s:%d" % (SERVER_VETH, LISTEN_PORT)))
    wait("the new listen port",
         lambda: wg.wg("show", wg.name, "listen-port").stdout.strip() == str(LISTEN_PORT))

    interfaces = {}

    def connect(client, metric):
        """On the device at once, then a client interface from its configuration."""
        wait("peer %s on the device" % client["name"], lambda: client["publicKey"] in device_peers(wg))
        assert device_peers(wg)[client["publicKey"]]["allowedips"] == set(client["address"])
        assert device_peers(wg)[client["publicKey"]]["presharedkey"] == client["presharedKey"]
        config = corvane.get("%s/%s/config" % (CLIENT_PATH, client["id"])).text
        interface = lab.wireguard(client_ns, str(len(interfaces)))
        interface.up(config, metric=metric)
        interfaces[client["id"]] = interface
        assert client_ns.ping_until(SERVER_TUNNEL, interface.name), client["name"]

    def cut_off(client):
        return not client_ns.ping(SERVER_TUNNEL, interfaces[client["id"]].name, count=2, wait=1)

    def create(name, **overrides):
        return api(corvane, "POST", CLIENT_PATH, client_body(
            name=name, allowedIPs=ALLOWED, address=list(DEFAULT_RANGES), **overrides))

    steady = create("steady")
    connect(steady, 10)
    pinger = Pinger(client_ns, interfaces[steady["id"]].name, tmp_path / "ping.out")
    try:
        churn = create("churn")
        connect(churn, 11)

        # The steady client's own record changes, and so does every interface setting that
        # wg-quick applies: nothing restarts the device.
        steady = api(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, steady["id"]),
                     dict(steady, name="steady renamed"))
        api(corvane, "PATCH", SERVER_PATH, dict(server, mtu=1380, postUp="echo changed"))

        # Disabled: off the device and cut off; enabled again: back.
        api(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, churn["id"]), dict(churn, enable=False))
        wait("the disabled peer to leave", lambda: churn["publicKey"] not in device_peers(wg))
        assert cut_off(churn)
        api(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, churn["id"]), dict(churn, enable=True))
        wait("the enabled peer to return", lambda: churn["publicKey"] in device_peers(wg))
        assert client_ns.ping_until(SERVER_TUNNEL, interfaces[churn["id"]].name)

        # A burst of creations gives far fewer applies, the last one holding every client.
        applies_before = scrape(corvane).value("corvane_wireguard_applies_total")
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            burst = list(pool.map(lambda i: create("burst %d" % i, enable=i % 3 != 0), range(24)))
        enabled = {steady["publicKey"], churn["publicKey"]} | {
            c["publicKey"] for c in burst if c["enable"]}
        wait("the burst on the device", lambda: set(device_peers(wg)) == enabled)
        applies = scrape(corvane).value("corvane_wireguard_applies_total") - applies_before
        assert 1 <= applies < len(burst), applies
        for client in burst:
            api(corvane, "DELETE", "%s/%s" % (CLIENT_PATH, client["id"]))

        # Deleted: off the device and cut off.
        api(corvane, "DELETE", "%s/%s" % (CLIENT_PATH, churn["id"]))
        wait("only the steady peer left", lambda: set(device_peers(wg)) == {steady["publicKey"]})
        assert cut_off(churn)
    finally:
        sent, lost = pinger.stop()
    assert sent >= 20, sent
    # Not one echo: the apply leaves unchanged peers alone (wg syncconf, which sets every
    # peer's allowed addresses again, made wireguard-go drop what arrived meanwhile).
    assert lost == [], "the steady tunnel lost echo requests %s of %d" % (lost, sent)
    assert_holds_the_file(lab, wg, corvane.conf_dir / "wg0.conf")

    # The status shows the handshake and the transfer of the steady client.
    time.sleep(1.1)  # past the status cache, so that the last pings are counted
    status = api(corvane, "GET", STATUS_PATH)
    assert status["device"] == wg.name and status["error"] == ""
    assert status["publicKey"] == server["publicKey"] and status["listenPort"] == LISTEN_PORT
    assert status["lastApply"]["success"] is True and status["lastApply"]["error"] == ""
    assert status["interfaceDiffers"] is False
    assert status["restartNeeded"] is True and status["restartReasons"] == ["MTU", "PostUp"]
    [peer] = status["peers"]
    assert peer["publicKey"] == steady["publicKey"]
    assert peer["client"] == {"id": steady["id"], "name": "steady renamed"}
    assert peer["endpoint"].startswith(CLIENT_VETH + ":")
    assert peer["bytesReceived"] > 0 and peer["bytesSent"] > 0
    assert set(peer["allowedIPs"]) == set(steady["address"])
    handshake = datetime.datetime.fromisoformat(peer["latestHandshake"].replace("Z", "+00:00"))
    age = datetime.datetime.now(datetime.timezone.utc) - handshake
    assert datetime.timedelta(0) <= age < datetime.timedelta(minutes=3), peer["latestHandshake"]

    # The metrics say the same, labelled with the client.
    metrics = scrape(corvane)
    labels = {"public_key": steady["publicKey"], "client_id": steady["id"],
              "client_name": "steady renamed"}
    assert (metrics.value("corvane_wireguard_peer_receive_bytes_total", **labels)
            == peer["bytesReceived"])
    assert metrics.value("corvane_wireguard_peer_transmit_bytes_total", **labels) == peer["bytesSent"]
    assert (metrics.value("corvane_wireguard_peer_last_handshake_timestamp_seconds", **labels)
            == handshake.timestamp())
    assert metrics.types["corvane_wireguard_peer_last_handshake_timestamp_seconds"] == "gauge"
    assert metrics.value("corvane_clients_stored") == 1
    assert metrics.value("corvane_clients_enabled") == 1
    assert metrics.value("corvane_wireguard_device_up", device=wg.name) == 1
    assert metrics.value("corvane_wireguard_restart_needed", device=wg.name) == 1
    assert metrics.value("corvane_wireguard_apply_failures_total") == 0
    # Besides the start-up warning that every origin may administer (no password, no origins).
    assert corvane.logs(level="error") == [] and [
        w for w in corvane.logs(level="warning")
        if not w["msg"].startswith("access control is off and every origin is allowed")] == []


def test_device_outage_never_stops_the_api(lab, corvane_factory):
    server_ns, wg, corvane = start(lab, corvane_factory)
    first = api(corvane, "POST", CLIENT_PATH, client_body(name="first"))
    wait("the first peer", lambda: first["publicKey"] in device_peers(wg))

    wg.stop()
    # Changes are stored and answered as ever; the apply fails and says why.
    second = api(corvane, "POST", CLIENT_PATH, client_body(name="second"))
    assert second["publicKey"] in (corvane.conf_dir / "wg0.conf").read_text()
    corvane.wait_for(lambda: corvane.logs(msg="failed to apply interface file to device"),
                     what="the failed apply")
    status = wait("the status to see the outage",
                  lambda: (lambda s: s if s["error"] else None)(api(corvane, "GET", STATUS_PATH)))
    assert wg.name in status["error"]
    assert status["lastApply"]["success"] is False and status["lastApply"]["error"]
    assert status["peers"] == []
    assert api(corvane, "GET", CLIENT_PATH) and api(corvane, "GET", SERVER_PATH)
    metrics = scrape(corvane)
    assert metrics.value("corvane_wireguard_device_up", device=wg.name) == 0
    assert metrics.value("corvane_wireguard_apply_failures_total") >= 1

    # Started again, empty: the next change brings it to the whole file.
    again = lab.wireguard(server_ns, "s")
    assert again.name == wg.name and device_peers(again) == {}
    api(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, second["id"]), dict(second, name="second again"))
    wait("both peers on the new device",
         lambda: set(device_peers(again)) == {first["publicKey"], second["publicKey"]})
    assert again.public_key() == api(corvane, "GET", SERVER_PATH)["publicKey"]
    assert_holds_the_file(lab, again, corvane.conf_dir / "wg0.conf")
    status = wait("the status to recover",
                  lambda: (lambda s: s if s["error"] == "" else None)(api(corvane, "GET", STATUS_PATH)))
    assert status["lastApply"]["success"] is True
    assert {p["client"]["name"] for p in status["peers"]} == {"first", "second again"}
