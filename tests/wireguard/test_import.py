"""Taking over a running server: a server and two clients brought up from hand-written files
carry pings; Corvane imports the server file and one client file; the server reloaded from
the interface file Corvane rendered still carries both clients' pings, the clients untouched
and using their original files; and the configuration Corvane hands out for the imported
client works as well.

Two namespaces joined by a veth pair: the server's, with one wireguard-go interface, and the
clients', with one wireguard-go interface per client. Corvane runs in the root namespace.
"""

import importlib.util
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
E2E = HERE.parent / "e2e"
sys.path[:0] = [str(HERE), str(E2E)]

import wgnet  # noqa: E402
from api_helpers import CLIENT_PATH  # noqa: E402
from import_helpers import HandwrittenServer, run_import, wg_view  # noqa: E402


def _load_e2e_harness():
    # Under its own name, so that it never stands in for the conftest of tests/e2e.
    name = "corvane_e2e_harness"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, E2E / "conftest.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


corvane_factory = _load_e2e_harness().corvane_factory

SERVER_VETH = "198.18.9.1"
CLIENT_VETH = "198.18.9.2"
LISTEN_PORT = 51998
SERVER_TUNNEL = {"v4": "10.77.0.1", "v6": "fd77::1"}


@pytest.fixture
def lab(tmp_path):
    reason = wgnet.unavailable_reason()
    if reason:
        pytest.skip("WireGuard tunnel test: " + reason)
    with wgnet.Lab(tmp_path / "lab") as made:
        yield made


def interface_lines(showconf):
    return sorted(line for line in showconf.splitlines()
                  if line.split("=", 1)[0].strip() in ("PrivateKey", "ListenPort"))


def test_imported_server_keeps_its_clients(lab, corvane_factory, tmp_path):
    hook_out = lab.work_dir / "hook.out"
    files = HandwrittenServer(listen_port=LISTEN_PORT, endpoint_host=SERVER_VETH,
                              hook_out=hook_out)
    server_file, laptop_file, _ = files.write(tmp_path / "old")

    server_ns, client_ns = lab.namespace("s"), lab.namespace("c")
    lab.link(server_ns, SERVER_VETH + "/24", client_ns, CLIENT_VETH + "/24")
    wg_server = lab.wireguard(server_ns, "s")
    wg_server.up_from_file(server_file)
    hooks_ran = hook_out.read_text()
    assert hooks_ran == "up-%s\ndone\n" % wg_server.name
    # Both clients route the server's address; each ping leaves by its own interface.
    wg_clients = []
    for index, text in enumerate((files.laptop_text, files.phone_text)):
        interface = lab.wireguard(client_ns, str(index))
        interface.up(text, metric=10 + index)
        wg_clients.append(interface)

    def everyone_reaches():
        return all(client_ns.ping_until(SERVER_TUNNEL[family], interface.name)
                   for interface in wg_clients for family in ("v4", "v6"))

    assert everyone_reaches(), "the hand-written lab itself does not work"
    before = wg_server.showconf()

    corvane = corvane_factory()
    result = run_import(corvane, server_file, laptop_file)
    assert result.code == 0, result.stderr
    rendered = corvane.conf_dir / "wg0.conf"
    assert wg_view(wgnet.strip(rendered)) == wg_view(wgnet.strip(server_file))

    # The running server takes Corvane's file over without a restart; nothing changes for it.
    wg_server.reload_from_file(rendered)
    after = wg_server.showconf()
    assert interface_lines(after) == interface_lines(before)
    assert wgnet.showconf_peers(after) == wgnet.showconf_peers(before)
    assert everyone_reaches()

    # Loaded afresh, with every session dropped, and the clients loaded again from their own
    # unchanged files: new handshakes against nothing but Corvane's file.
    wg_server.reload(rendered.read_text())
    for interface, text in zip(wg_clients, (files.laptop_text, files.phone_text)):
        interface.reload(text)
    assert everyone_reaches()

    # The two PostUp lines, joined into one command, do what they did one by one.
    (joined,) = wgnet.quick_directives(rendered.read_text())["postup"]
    hook_out.unlink()
    server_ns.sh(joined.replace("%i", wg_server.name))
    assert hook_out.read_text() == hooks_ran

    # The imported laptop's configuration from Corvane is as good as its own file.
    corvane.start()
    laptop = next(c for c in corvane.get(CLIENT_PATH).json() if c["name"] == "laptop")
    config = corvane.get("%s/%s/config" % (CLIENT_PATH, laptop["id"]))
    assert config.status_code == 200
    wg_clients[0].reload(config.text)
    assert client_ns.ping_until(SERVER_TUNNEL["v4"], wg_clients[0].name)
