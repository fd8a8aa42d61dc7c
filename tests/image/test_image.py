"""The container image as an OCI archive: its configuration and its layer as the archive's JSON
and skopeo read them, then its root file system run the way a container runtime would run it
(the image's user, entrypoint, working directory, environment and volume; its own network and
process namespaces) under unshare and chroot, since no container runtime works on the test
machines, and exercised over HTTP."""

import gzip
import hashlib
import json
import os
import pathlib
import secrets
import shutil
import signal
import subprocess
import tarfile
import time

import pytest

IMAGE = os.environ.get("CORVANE_IMAGE")
VERSION = (pathlib.Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()
PASSWORD = "image password"

pytestmark = pytest.mark.skipif(not IMAGE, reason="run through tests/image/run, which builds "
                                "the image (CORVANE_IMAGE unset)")


def blob(archive, digest):
    algorithm, value = digest.split(":", 1)
    return archive.extractfile("blobs/%s/%s" % (algorithm, value)).read()


@pytest.fixture(scope="module")
def image():
    """The archive's index, manifest, configuration and layer blobs."""
    with tarfile.open(IMAGE) as archive:
        layout = json.loads(archive.extractfile("oci-layout").read())
        index = json.loads(archive.extractfile("index.json").read())
        assert len(index["manifests"]) == 1
        entry = index["manifests"][0]
        manifest_bytes = blob(archive, entry["digest"])
        manifest = json.loads(manifest_bytes)
        config_bytes = blob(archive, manifest["config"]["digest"])
        layers = [blob(archive, layer["digest"]) for layer in manifest["layers"]]
    return {"layout": layout, "entry": entry, "manifest_bytes": manifest_bytes,
            "manifest": manifest, "config_bytes": config_bytes,
            "config": json.loads(config_bytes), "layers": layers}


@pytest.fixture(scope="module")
def rootfs(image, tmp_path_factory):
    """The image's root file system, unpacked with owners and modes."""
    root = tmp_path_factory.mktemp("image") / "rootfs"
    root.mkdir()
    for layer in image["layers"]:
        with tarfile.open(fileobj=__import__("io").BytesIO(layer), mode="r:gz") as tar:
            tar.extractall(root, numeric_owner=True)
    return root


def user_ids(root):
    for line in (root / "etc" / "passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == "corvane":
            return int(fields[2]), int(fields[3])
    raise AssertionError("no user corvane in the image")


def test_archive_layout_and_digests(image):
    assert image["layout"] == {"imageLayoutVersion": "1.0.0"}
    entry, manifest = image["entry"], image["manifest"]
    assert entry["mediaType"] == "application/vnd.oci.image.manifest.v1+json"
    assert entry["annotations"]["org.opencontainers.image.ref.name"] == "corvane:" + VERSION
    assert entry["digest"] == "sha256:" + hashlib.sha256(image["manifest_bytes"]).hexdigest()
    assert manifest["config"]["digest"] == "sha256:" + hashlib.sha256(
        image["config_bytes"]).hexdigest()
    diff_ids = image["config"]["rootfs"]["diff_ids"]
    assert len(manifest["layers"]) == len(diff_ids) == 1
    for layer, data, diff_id in zip(manifest["layers"], image["layers"], diff_ids):
        assert layer["mediaType"] == "application/vnd.oci.image.layer.v1.tar+gzip"
        assert layer["digest"] == "sha256:" + hashlib.sha256(data).hexdigest()
        assert diff_id == "sha256:" + hashlib.sha256(gzip.decompress(data)).hexdigest()


def test_configuration(image, rootfs):
    config = image["config"]
    assert (config["os"], config["architecture"]) == ("linux", subprocess.run(
        ["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip())
    run = config["config"]
    uid, gid = user_ids(rootfs)
    assert uid != 0 and run["User"] == "%d:%d" % (uid, gid)
    assert run["Entrypoint"] == ["/usr/local/bin/corvane-entrypoint"]
    assert run["WorkingDir"] == "/usr/share/corvane"
    env = dict(item.split("=", 1) for item in run["Env"])
    assert {k: env[k] for k in ("SERVER", "PORT", "WG_CONF_DIR", "WG_INTERFACE_NAME")} == {
        "SERVER": "0.0.0.0", "PORT": "5000", "WG_CONF_DIR": "/var/lib/corvane",
        "WG_INTERFACE_NAME": "wg0.conf"}
    assert run["ExposedPorts"] == {"5000/tcp": {}}
    assert run["Volumes"] == {"/var/lib/corvane": {}}
    labels = run["Labels"]
    assert labels["org.opencontainers.image.version"] == VERSION
    assert labels["org.opencontainers.image.source"]
    assert labels["org.opencontainers.image.licenses"]
    check = run["Healthcheck"]
    assert check["Test"][0] == "CMD" and "/api/v1.0/server/version" in check["Test"][-1]
    assert check["Interval"] > 0 and check["Retries"] > 0
    # skopeo, another reader, sees the same configuration.
    seen = json.loads(subprocess.run(["skopeo", "inspect", "--config", "oci-archive:" + IMAGE],
                                     capture_output=True, text=True, check=True).stdout)
    assert seen["config"]["User"] == run["User"] and seen["config"]["Labels"] == labels


def test_root_file_system(rootfs):
    uid, gid = user_ids(rootfs)
    state = rootfs / "var" / "lib" / "corvane"
    assert (state.stat().st_uid, state.stat().st_gid) == (uid, gid)
    assert state.stat().st_mode & 0o777 == 0o700
    assert (rootfs / "usr" / "bin" / "corvane").is_file()
    assert (rootfs / "usr" / "bin" / "wg").is_file()  # for CORVANE_WG_DEVICE
    assert (rootfs / "usr" / "share" / "corvane" / "ui" / "dist" / "index.html").is_file()
    # Every setting comes from the environment: the settings file sets nothing.
    settings = (rootfs / "etc" / "corvane" / "corvane.env").read_text()
    assert [line for line in settings.splitlines() if line and not line.startswith("#")] == []
    assert not list((rootfs / "var" / "lib" / "apt" / "lists").glob("*_Packages"))


class Container:
    """The image's root file system run as its configuration says, in a network namespace of
    its own, with a host directory as its volume."""

    def __init__(self, image, rootfs, volume, env):
        self.run = image["config"]["config"]
        self.rootfs = rootfs
        self.netns = "corvane-img-" + secrets.token_hex(3)
        subprocess.run(["ip", "netns", "add", self.netns], check=True)
        self.exec(["ip", "link", "set", "lo", "up"])
        environment = ["%s=%s" % (k, v) for k, v in (
            [item.split("=", 1) for item in self.run["Env"]] + list(env.items()))]
        inner = ("mount --bind %s %s/var/lib/corvane && mount -t proc proc %s/proc && "
                 "cd %s && exec chroot --userspec=%s %s /usr/bin/env -i %s %s" % (
                     volume, rootfs, rootfs, rootfs, self.run["User"], rootfs,
                     " ".join("'%s'" % e for e in environment), self.run["Entrypoint"][0]))
        self.log = open(volume.parent / ("%s.log" % self.netns), "w+")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", "--mount", "--pid", "--fork",
             "--propagation", "private", "sh", "-c", inner],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def exec(self, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.netns, *argv], capture_output=True,
                              text=True, **kwargs)

    def output(self):
        self.log.flush()
        return pathlib.Path(self.log.name).read_text()

    def wait_ready(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("the service ended:\n" + self.output())
            if self.curl("/api/v1.0/server/version")[0] == 200:
                return
            time.sleep(0.2)
        raise AssertionError("the service did not answer:\n" + self.output())

    def curl(self, path, *args):
        out = self.exec(["curl", "-s", "-o", "/dev/stdout", "-w", "\n%{http_code}", *args,
                         "http://127.0.0.1:5000" + path])
        body, _, status = out.stdout.rpartition("\n")
        return int(status or 0), body

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        subprocess.run(["ip", "netns", "delete", self.netns], check=False)
        self.log.close()


@pytest.fixture
def volume(rootfs, tmp_path):
    uid, gid = user_ids(rootfs)
    path = tmp_path / "volume"
    path.mkdir(mode=0o700)
    os.chown(path, uid, gid)
    return path


@pytest.fixture
def start(image, rootfs, volume):
    made = []

    def run(env):
        container = Container(image, rootfs, volume, env)
        made.append(container)
        return container

    yield run
    for container in made:
        container.stop()


def hash_password(rootfs, run):
    out = subprocess.run(["chroot", "--userspec=" + run["User"], str(rootfs),
                          "/usr/local/bin/corvane-entrypoint", "hash-password"],
                         input=PASSWORD + "\n", capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_refuses_to_start_without_access_control(start):
    container = start({})
    assert container.proc.wait(timeout=30) == 1
    assert "refusing to start" in container.output()
    assert "CORVANE_ADMIN_PASSWORD_HASH" in container.output()


def test_serves_on_all_interfaces_with_access_control_and_keeps_its_records_in_the_volume(
        image, rootfs, volume, start):
    run = image["config"]["config"]
    container = start({"CORVANE_ADMIN_PASSWORD_HASH": hash_password(rootfs, run)})
    container.wait_ready()
    listening = container.exec(["ss", "-Hltn"]).stdout.split()
    assert "0.0.0.0:5000" in listening

    status, body = container.curl("/api/v1.0/server/version")
    assert (status, json.loads(body)) == (200, {"version": VERSION})
    assert container.curl("/api/v1.0/client")[0] == 401
    status, body = container.curl("/api/v1.0/openapi.json")
    assert status == 200 and json.loads(body)["info"]["version"] == VERSION
    assert container.curl("/")[0] == 200  # the web interface

    jar = volume.parent / "cookies"
    status, _ = container.curl("/api/v1.0/session", "-c", str(jar), "-H",
                               "Content-Type: application/json", "--data",
                               json.dumps({"password": PASSWORD}))
    assert status == 200
    client = {"name": "laptop", "email": "", "enable": True, "ignorePersistentKeepalive": False,
              "allowedIPs": ["0.0.0.0/0"], "address": ["10.6.6.1/24"]}
    status, body = container.curl("/api/v1.0/client", "-b", str(jar), "-H",
                                  "Content-Type: application/json", "--data", json.dumps(client))
    assert status == 200, container.output()
    made = json.loads(body)

    uid, gid = user_ids(rootfs)
    for name in ("server.json", made["id"], "wg0.conf"):
        stored = (volume / name).stat()
        assert (stored.st_uid, stored.st_gid) == (uid, gid), name
        assert stored.st_mode & 0o077 == 0, name
    assert made["publicKey"] in (volume / "wg0.conf").read_text()

    # The image's health check, run in the image as its user.
    check = run["Healthcheck"]["Test"][1:]
    out = container.exec(["chroot", "--userspec=" + run["User"], str(rootfs), *check])
    assert out.returncode == 0, out.stdout + out.stderr
