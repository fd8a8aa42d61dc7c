"""`corvane import`, through the real binary: a server set up by hand becomes Corvane's records
with every key kept, the interface file Corvane renders loads into WireGuard as the original
did, the service then serves the imported clients, and nothing is stored when anything is
wrong or only a dry run was asked for."""

import base64
import os
import pathlib
import subprocess

import pytest

from api_helpers import CLIENT_PATH, SERVER_PATH, create
from import_helpers import HandwrittenServer, Keys, run_import, wg_view


def strip(path):
    return subprocess.run(["wg-quick", "strip", str(pathlib.Path(path).resolve())],
                          capture_output=True, text=True, check=True).stdout


def snapshot(directory):
    """Every file under the directory with its bytes and mode; None when it does not exist."""
    directory = pathlib.Path(directory)
    if not directory.exists():
        return None
    return {str(p.relative_to(directory)): (p.read_bytes(), p.stat().st_mode)
            for p in sorted(directory.rglob("*")) if p.is_file()}


def api(corvane, method, path, body=None):
    r = corvane.request(method, path, json=body)
    assert r.status_code == 200, (method, path, r.status_code, corvane.stderr()[-3000:])
    return r.json() if r.headers.get("Content-Type", "").startswith("application/json") else r


@pytest.fixture
def handwritten(tmp_path):
    files = HandwrittenServer()
    server, laptop, phone = files.write(tmp_path / "old")
    return files, server, laptop, phone


def test_imported_server_loads_as_before_and_is_served(corvane_factory, handwritten):
    files, server_file, laptop_file, _ = handwritten
    corvane = corvane_factory()
    result = run_import(corvane, server_file, laptop_file)
    assert result.code == 0, result.stderr
    assert '2 PostUp lines joined with "; "' in result.stdout
    assert "phone has no client file" in result.stdout
    assert "Stored the server record and 2 clients" in result.stdout
    # The report never shows a private or preshared key.
    for secret in (files.server.private, files.laptop.private, files.psk):
        assert secret not in result.stdout + result.stderr

    rendered = corvane.conf_dir / "wg0.conf"
    assert wg_view(strip(rendered)) == wg_view(strip(server_file))
    after_import = rendered.read_bytes()

    corvane.start()
    # Start-up renders the same records into the same bytes.
    assert rendered.read_bytes() == after_import

    server = api(corvane, "GET", SERVER_PATH)
    assert (server["privateKey"], server["publicKey"]) == (files.server.private,
                                                           files.server.public)
    assert server["address"] == ["10.77.0.1/24", "fd77::1/64"]
    assert server["listenPort"] == files.listen_port
    assert server["endpoint"] == files.endpoint
    assert server["dns"] == ["10.77.0.1"]
    assert server["postUp"] == "; ".join(files.hooks)

    clients = api(corvane, "GET", CLIENT_PATH)
    # Newest first is the file's order.
    assert [c["name"] for c in clients] == ["laptop", "phone"]
    laptop, phone = clients
    assert (laptop["privateKey"], laptop["publicKey"], laptop["presharedKey"]) == (
        files.laptop.private, files.laptop.public, files.psk)
    assert laptop["address"] == ["10.77.0.2/32", "fd77::2/128"]
    assert laptop["allowedIPs"] == ["10.77.0.1/32", "fd77::1/128"]
    assert (phone["privateKey"], phone["publicKey"], phone["presharedKey"]) == (
        "", files.phone.public, "")
    assert phone["address"] == ["10.77.0.3/32", "FD77::3/128"]
    assert all(c["enable"] for c in clients)

    config = api(corvane, "GET", "%s/%s/config" % (CLIENT_PATH, laptop["id"])).text.split("\n")
    assert config[:4] == ["[Interface]", "Address = 10.77.0.2/32, fd77::2/128",
                          "PrivateKey = " + files.laptop.private, "DNS = 10.77.0.1"]
    assert "PresharedKey = " + files.psk in config
    assert "Endpoint = " + files.endpoint in config
    # Without its client file the owner fills the key in.
    config = api(corvane, "GET", "%s/%s/config" % (CLIENT_PATH, phone["id"])).text.split("\n")
    assert config[2] == "PrivateKey = "

    # An empty private key is a valid record: the client can be edited like any other.
    renamed = api(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, phone["id"]),
                  dict(phone, name="anna-phone"))
    assert (renamed["name"], renamed["privateKey"]) == ("anna-phone", "")


def test_dry_run_stores_nothing(corvane_factory, handwritten):
    _, server_file, laptop_file, phone_file = handwritten
    fresh = corvane_factory()
    result = run_import(fresh, "--dry-run", server_file, laptop_file, phone_file)
    assert result.code == 0, result.stderr
    assert "Dry run: nothing was stored." in result.stdout
    assert "laptop" in result.stdout and "phone" in result.stdout
    assert not fresh.conf_dir.exists()

    used = corvane_factory().start()
    create(used, name="desktop")
    used.stop()
    before = snapshot(used.conf_dir)
    result = run_import(used, "--dry-run", "--replace", server_file, laptop_file)
    assert result.code == 0, result.stderr
    assert "would be kept in a backup directory" in result.stdout
    assert snapshot(used.conf_dir) == before


def test_the_report_says_what_a_missing_listen_port_was_stored_as(corvane_factory, handwritten):
    files, server_file, laptop_file, phone_file = handwritten
    server_file.write_text(files.server_text.replace("ListenPort = 51820\n", ""))
    corvane = corvane_factory()
    result = run_import(corvane, server_file, laptop_file, phone_file)
    assert result.code == 0, result.stderr
    assert "  listen port:    0 (a random port, chosen when the interface starts)\n" in result.stdout
    assert ("  %s:2: no ListenPort: stored listen port 0, a random port, chosen when the "
            "interface starts, which clients cannot know; set one in Corvane\n" % server_file
            ) in result.stdout
    corvane.start()
    assert api(corvane, "GET", SERVER_PATH)["listenPort"] == 0


def test_replace_keeps_what_was_there_in_a_backup(corvane_factory, handwritten):
    _, server_file, laptop_file, phone_file = handwritten
    corvane = corvane_factory().start()
    old_client = create(corvane, name="desktop")
    server = api(corvane, "GET", SERVER_PATH)
    api(corvane, "PATCH", SERVER_PATH, dict(server, endpoint="vpn.example.net:51820"))
    corvane.stop()
    before = snapshot(corvane.conf_dir)

    refused = run_import(corvane, server_file, laptop_file, phone_file)
    assert refused.code == 1
    assert "already holds 1 client and a server record of its own; give --replace" in refused.stderr
    assert snapshot(corvane.conf_dir) == before

    result = run_import(corvane, "--replace", server_file, laptop_file, phone_file)
    assert result.code == 0, result.stderr
    backups = [p for p in corvane.conf_dir.iterdir() if p.name.startswith("import-backup-")]
    assert len(backups) == 1 and backups[0].is_dir()
    assert "kept in %s." % (pathlib.Path(corvane.setting("WG_CONF_DIR")) / backups[0].name) in \
        result.stdout
    assert backups[0].stat().st_mode & 0o777 == 0o700
    # Byte for byte what was there: both records and the interface file.
    kept = snapshot(backups[0])
    assert {name: content for name, (content, _) in kept.items()} == {
        name: content for name, (content, _) in before.items()}

    corvane.start()
    names = {c["name"] for c in api(corvane, "GET", CLIENT_PATH)}
    assert names == {"laptop", "phone"}
    assert old_client["id"] not in {c["id"] for c in api(corvane, "GET", CLIENT_PATH)}


def test_the_default_server_record_of_a_first_start_is_replaced_without_asking(
        corvane_factory, handwritten):
    files, server_file, _, _ = handwritten
    corvane = corvane_factory().start()
    default = api(corvane, "GET", SERVER_PATH)
    corvane.stop()
    result = run_import(corvane, server_file, "--endpoint", "203.0.113.5:51820")
    assert result.code == 0, result.stderr
    assert "from --endpoint" in result.stdout
    (backup,) = corvane.conf_dir.glob("import-backup-*")
    assert '"privateKey": "%s"' % default["privateKey"] in (backup / "server.json").read_text()
    corvane.start()
    server = api(corvane, "GET", SERVER_PATH)
    assert (server["publicKey"], server["endpoint"]) == (files.server.public, "203.0.113.5:51820")


def with_bit_255(key):
    raw = bytearray(base64.b64decode(key))
    raw[31] |= 0x80
    return base64.b64encode(bytes(raw)).decode()


@pytest.mark.parametrize("case", [
    "unknown key", "key text", "overlap", "stray client file", "endpoint missing",
    "server's own key", "low-order key", "NEL in a hook", "C1 control in a hook"])
def test_each_error_is_reported_where_it_is_and_nothing_is_stored(corvane_factory, tmp_path,
                                                                 handwritten, case):
    files, server_file, laptop_file, phone_file = handwritten
    clients = [laptop_file, phone_file]
    text = files.server_text
    if case == "unknown key":
        text = text.replace("ListenPort =", "ListenPrt =")
        expected = '%s:5: unknown key "ListenPrt" in [Interface]' % server_file
    elif case == "key text":
        text = text.replace(files.psk, files.psk[:-2] + "=")
        expected = "%s:13: PresharedKey is not a WireGuard key" % server_file
    elif case == "overlap":
        text = text.replace("allowedips = 10.77.0.3/32", "allowedips = 10.77.0.0/24")
        expected = ("%s:14: AllowedIPs 10.77.0.2/32 overlaps 10.77.0.0/24 of the peer at line 17"
                    % server_file)
    elif case == "stray client file":
        stray = tmp_path / "stray.conf"
        stray.write_text("[Interface]\nPrivateKey = %s\n[Peer]\nPublicKey = %s\n"
                         "AllowedIPs = 0.0.0.0/0\n" % (Keys().private, files.server.public))
        clients.append(stray)
        expected = "%s: matches no peer of %s" % (stray, server_file)
    elif case == "server's own key":
        # The same point as the server's key: WireGuard would drop the peer without a word.
        text = text.replace(files.phone.public, with_bit_255(files.server.public))
        expected = "%s:18: PublicKey is this server's own public key" % server_file
    elif case == "low-order key":
        text = text.replace(files.phone.public, "4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA=")
        expected = "%s:18: PublicKey is a point of small order" % server_file
    elif case == "NEL in a hook":
        text = text.replace("PostUp = echo up two", "PostUp = echo up\u0085two")
        expected = "%s:2: postUp field must not contain control characters" % server_file
    elif case == "C1 control in a hook":
        text = text.replace("PostUp = echo up one", "PostUp = echo \u009b1m")
        expected = "%s:2: postUp field must not contain control characters" % server_file
    else:
        clients = []
        expected = "%s: no client file names the server's endpoint" % server_file
    server_file.write_text(text)

    corvane = corvane_factory().start()
    create(corvane, name="desktop")
    corvane.stop()
    before = snapshot(corvane.conf_dir)
    result = run_import(corvane, "--replace", server_file, *clients)
    assert result.code == 1
    lines = result.stderr.splitlines()
    assert any(line.startswith("corvane import: " + expected) for line in lines), result.stderr
    assert lines[-1] == "corvane import: nothing was stored"
    assert snapshot(corvane.conf_dir) == before


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_a_failed_render_puts_the_directory_back(corvane_factory, handwritten, kind):
    _, server_file, laptop_file, _ = handwritten
    corvane = corvane_factory().start()
    create(corvane, name="desktop")
    corvane.stop()
    # The interface file's name names no regular file: the render is refused at the very end.
    blocked = corvane.conf_dir / "wgblocked"
    if kind == "directory":
        blocked.mkdir()
    else:
        os.mkfifo(blocked)
    before = snapshot(corvane.conf_dir)
    result = run_import(corvane, "--replace", server_file, laptop_file,
                        env={"WG_INTERFACE_NAME": "wgblocked"})
    assert result.code == 1
    assert "the directory is as it was" in result.stderr
    assert snapshot(corvane.conf_dir) == before
    assert not list(corvane.conf_dir.glob("import-backup-*"))


@pytest.mark.parametrize("args, code, message", [
    ([], 2, "corvane import: the server's interface file is missing"),
    (["--bogus", "wg0.conf"], 2, "corvane import: unknown option --bogus"),
    (["wg0.conf", "--endpoint"], 2, "corvane import: --endpoint needs a value, HOST:PORT"),
    (["missing.conf"], 1, "corvane import: cannot read missing.conf: "),
    (["/dev/zero"], 1, "corvane import: cannot read /dev/zero: read /dev/zero: larger than 16 MiB"),
])
def test_wrong_arguments_are_explained(corvane_factory, args, code, message):
    corvane = corvane_factory()
    result = run_import(corvane, *args)
    assert result.code == code
    assert result.stderr.startswith(message), result.stderr
    assert not corvane.conf_dir.exists()


def test_the_env_file_rules_are_the_service_s(corvane_factory, handwritten):
    _, server_file, laptop_file, _ = handwritten
    missing = corvane_factory(dotenv=None)
    result = run_import(missing, server_file, laptop_file)
    assert result.code == 1
    assert result.stderr.startswith("corvane import: failed to load .env file")

    # The environment wins over .env, as for the service.
    elsewhere = corvane_factory()
    result = run_import(elsewhere, server_file, laptop_file, env={"WG_CONF_DIR": "./other"})
    assert result.code == 0, result.stderr
    assert (elsewhere.dir / "other" / "server.json").exists()
    assert not elsewhere.conf_dir.exists()
