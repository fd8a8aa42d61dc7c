"""Helpers shared by the REST API tests."""

import json
import shutil
import subprocess
import uuid

CLIENT_PATH = "/api/v1.0/client"
SERVER_PATH = "/api/v1.0/server"
DEFAULT_RANGES = ["fd9f:6666::10:6:6:1/64", "10.6.6.1/24"]
JSON_TYPE = "application/json; charset=utf-8"


def client_body(name="laptop", **overrides):
    body = {"name": name, "email": "laptop@example.org", "enable": True,
            "ignorePersistentKeepalive": False, "allowedIPs": ["0.0.0.0/0", "::/0"],
            "address": list(DEFAULT_RANGES)}
    body.update(overrides)
    return body


def create(corvane, **overrides):
    r = corvane.post(CLIENT_PATH, json=client_body(**overrides))
    assert r.status_code == 200, (r.status_code, corvane.stderr())
    return r.json()


def wg_pubkey(private_key):
    wg = shutil.which("wg")
    assert wg, "wg (wireguard-tools) is needed"
    out = subprocess.run([wg, "pubkey"], input=private_key + "\n", capture_output=True,
                         text=True, check=True)
    return out.stdout.strip()


def zbar_decode(png_bytes, tmp_path):
    path = tmp_path / "code.png"
    path.write_bytes(png_bytes)
    out = subprocess.run(["zbarimg", "--nodbus", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", str(path)],
                         capture_output=True, check=True)
    data = out.stdout
    # zbarimg ends its output with one line feed of its own.
    return data[:-1] if data.endswith(b"\n") else data


def png_size(png_bytes):
    assert png_bytes[:8] == b"\x89PNG\r\n\x1a\n"
    return int.from_bytes(png_bytes[16:20], "big"), int.from_bytes(png_bytes[20:24], "big")


def interface_file(corvane):
    return (corvane.conf_dir / "wg0.conf").read_bytes()


def write_clients(corvane, count):
    """Adds `count` client records straight to the configuration directory, each a copy of
    one created through the API under its own id (records are read per request)."""
    model = create(corvane, name="model", address=["10.8.0.0/16"])
    record = json.loads((corvane.conf_dir / model["id"]).read_text())
    for _ in range(count - 1):
        record["id"] = str(uuid.uuid4())
        (corvane.conf_dir / record["id"]).write_text(json.dumps(record, indent=2))
