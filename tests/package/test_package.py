"""The Debian package as an administrator meets it: lintian finds no error, systemd accepts the
units and rates corvane.service's exposure at the target or below, dpkg -i makes the user,
the data directory and the settings file with the right owners and modes, the installed binary
run as corvane.service would run it serves the web interface and the API and writes its files
privately, a change it writes reaches a wireguard-go interface through corvane-apply's command
without breaking a running ping, removal keeps settings and records, and purging leaves
nothing of the package.

systemd is not the init process on the test machines, so the units are verified with
systemd-analyze and their settings are applied by hand (tests/package/unit.py); they are never
started. The tests run in file order: the last one removes and purges the package.
"""

import grp
import os
import pathlib
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
import uuid

import pytest
import requests

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = pathlib.Path(os.environ.get("CORVANE_SOURCE", HERE.parents[1]))
sys.path[:0] = [str(HERE), str(SOURCE / "tests" / "e2e"), str(SOURCE / "tests" / "wireguard")]

import unit  # noqa: E402
import wgnet  # noqa: E402
from api_helpers import CLIENT_PATH, SERVER_PATH, client_body  # noqa: E402
from import_helpers import HandwrittenServer  # noqa: E402

DEB = os.environ.get("CORVANE_DEB")
CHANGES = os.environ.get("CORVANE_CHANGES")
MARKER = os.environ.get("CORVANE_INSTALL_MARKER")
REPORT = os.environ.get("CORVANE_PACKAGE_REPORT")

UNIT_DIR = pathlib.Path("/lib/systemd/system")
UNITS = ("corvane.service", "corvane-apply.service", "corvane-apply.path")
SERVICE = UNIT_DIR / "corvane.service"
ENV_FILE = pathlib.Path("/etc/corvane/corvane.env")
STATE_DIR = pathlib.Path("/var/lib/corvane")
SHARE_DIR = pathlib.Path("/usr/share/corvane")
DROPIN = pathlib.Path("/usr/share/doc/corvane/examples/corvane.service.d/live-device.conf")
EXPOSURE_TARGET = 2.0
# The events systemd watches a PathChanged= file for (systemd's src/core/path.c).
PATH_CHANGED_EVENTS = ("ATTRIB", "CLOSE_WRITE", "CREATE", "DELETE", "MOVED_FROM", "MOVED_TO",
                       "DELETE_SELF", "MOVE_SELF")

pytestmark = pytest.mark.skipif(not DEB, reason="run through tests/package/run, which builds "
                                "the package (CORVANE_DEB unset)")


def report(line):
    """A line for the summary tests/package/run prints at the end."""
    if REPORT:
        with open(REPORT, "a") as f:
            f.write("package tests: " + line + "\n")


def run(args, check=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(map(str, args)),
                                                        result.returncode, result.stdout,
                                                        result.stderr))
    return result


def package_status():
    result = run(["dpkg-query", "-W", "-f=${Status}", "corvane"], check=False)
    return result.stdout.strip() if result.returncode == 0 else "not-installed"


def purge():
    run(["dpkg", "--purge", "corvane"])
    if MARKER:
        pathlib.Path(MARKER).unlink(missing_ok=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


@pytest.fixture(scope="module")
def installed():
    """The package installed (twice: configuring again must keep what the first made); purged
    again at the end on every path."""
    if MARKER:
        pathlib.Path(MARKER).touch()
    try:
        for _ in range(2):
            run(["dpkg", "-i", DEB])
        assert package_status() == "install ok installed"
        yield run(["dpkg-query", "-L", "corvane"]).stdout.split("\n")
    finally:
        if package_status() != "not-installed":
            purge()


class Service:
    """The installed binary started as corvane.service would start it, on a free port (what a
    drop-in with Environment=PORT=... would do)."""

    def __init__(self, tmp):
        self.unit = unit.UnitFile.read(SERVICE)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.stderr_path = tmp / "corvane.stderr"
        self._stdout = open(tmp / "corvane.stdout", "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = unit.start(self.unit, extra_env={"PORT": str(self.port)},
                               stdout=self._stdout, stderr=self._stderr)
        wait_for(self._accepting, "the service to listen:\n" + self.stderr())

    def _accepting(self):
        if self.proc.poll() is not None:
            raise AssertionError("corvane ended with %s:\n%s" % (self.proc.returncode,
                                                                 self.stderr()))
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def api(self, method, path, body=None):
        r = requests.request(method, self.url + path, json=body, timeout=30)
        assert r.status_code == 200, (method, path, r.status_code, self.stderr()[-3000:])
        return r.json() if r.content else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self._stdout.close()
        self._stderr.close()


@pytest.fixture(scope="module")
def service(installed, tmp_path_factory):
    svc = Service(tmp_path_factory.mktemp("service"))
    try:
        yield svc
    finally:
        svc.stop()


def file_facts(path):
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name,
            grp.getgrgid(st.st_gid).gr_name)


# --- the package file --------------------------------------------------------------------------

def test_lintian_reports_no_error():
    result = run(["lintian", "--fail-on", "error", "--info", CHANGES], check=False)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert result.returncode == 0 and not [t for t in tags if t.startswith("E: ")], \
        result.stdout + result.stderr
    report("lintian: no error; warnings: %s" % ("; ".join(tags) if tags else "none"))


def test_package_version_is_the_project_version():
    changelog = run(["dpkg-parsechangelog", "-S", "Version", "-l",
                     str(SOURCE / "debian" / "changelog")]).stdout.strip()
    assert changelog == (SOURCE / "VERSION").read_text().strip()
    assert run(["dpkg-deb", "-f", DEB, "Version"]).stdout.strip() == changelog


# --- installed layout --------------------------------------------------------------------------

def test_installed_files_owners_and_modes(installed):
    expected = {
        ENV_FILE: (stat.S_IFREG, 0o640, "root", "corvane"),
        STATE_DIR: (stat.S_IFDIR, 0o700, "corvane", "corvane"),
        pathlib.Path("/usr/bin/corvane"): (stat.S_IFREG, 0o755, "root", "root"),
        pathlib.Path("/usr/libexec/corvane/corvane-apply"): (stat.S_IFREG, 0o755, "root", "root"),
        SHARE_DIR / ".env": (stat.S_IFLNK, 0o777, "root", "root"),
    }
    for path, facts in expected.items():
        assert file_facts(path) == facts, path
    assert os.readlink(SHARE_DIR / ".env") == str(ENV_FILE)
    assert str(ENV_FILE) in run(["dpkg-query", "-W", "-f=${Conffiles}", "corvane"]).stdout

    user = pwd.getpwnam("corvane")
    assert user.pw_uid < 1000 and user.pw_shell == "/usr/sbin/nologin", user

    # The web interface is the tree of the source, file for file.
    source_ui, installed_ui = SOURCE / "ui" / "dist", SHARE_DIR / "ui" / "dist"
    source_files = sorted(p.relative_to(source_ui) for p in source_ui.rglob("*") if p.is_file())
    assert source_files == sorted(p.relative_to(installed_ui) for p in installed_ui.rglob("*")
                                  if p.is_file())
    for rel in source_files:
        assert (installed_ui / rel).read_bytes() == (source_ui / rel).read_bytes(), rel

    settings = dict(line.split("=", 1) for line in ENV_FILE.read_text().splitlines()
                    if line and not line.startswith("#"))
    assert settings == {"SERVER": "127.0.0.1", "PORT": "5000", "WG_CONF_DIR": str(STATE_DIR),
                        "WG_INTERFACE_NAME": "wg0.conf", "CORVANE_MODE": "release",
                        "CORVANE_ALLOWED_ORIGINS": "http://127.0.0.1:5000,http://localhost:5000",
                        "CORVANE_ALLOWED_HOSTS": "127.0.0.1,localhost,[::1]"}


def test_units_verify(installed, tmp_path):
    print("systemd is not the init process here: the units are verified, not started")
    result = run(["systemd-analyze", "verify", *(str(UNIT_DIR / u) for u in UNITS)],
                 check=False)
    assert result.returncode == 0 and not result.stderr.strip(), result.stderr

    # corvane.service with the live-device drop-in, from a unit directory of its own.
    units = tmp_path / "units"
    (units / "corvane.service.d").mkdir(parents=True)
    shutil.copy(SERVICE, units / "corvane.service")
    shutil.copy(DROPIN, units / "corvane.service.d" / DROPIN.name)
    result = run(["systemd-analyze", "verify", str(units / "corvane.service")], check=False,
                 env=dict(os.environ, SYSTEMD_UNIT_PATH="%s:" % units))
    assert result.returncode == 0 and not result.stderr.strip(), result.stderr
    report("units: systemd-analyze verify passes for %s and the live-device drop-in; systemd "
           "is not the init process here, so they are verified, not started" % ", ".join(UNITS))


def exposure(path, env=None):
    result = run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                  "--threshold=%d" % (EXPOSURE_TARGET * 10), str(path)], check=False, env=env)
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
    assert found, result.stdout + result.stderr
    return float(found.group(1)), result


def test_service_exposure_is_at_most_the_target(installed, tmp_path):
    score, result = exposure(SERVICE)
    assert score <= EXPOSURE_TARGET and result.returncode == 0, result.stdout
    apply_score, _ = exposure(UNIT_DIR / "corvane-apply.service")
    units = tmp_path / "units"
    (units / "corvane.service.d").mkdir(parents=True)
    shutil.copy(SERVICE, units / "corvane.service")
    shutil.copy(DROPIN, units / "corvane.service.d" / DROPIN.name)
    dropin_score, _ = exposure(units / "corvane.service",
                               env=dict(os.environ, SYSTEMD_UNIT_PATH="%s:" % units))
    report("systemd-analyze security --offline=yes: corvane.service %.1f (target %.1f or "
           "lower); with the live-device drop-in %.1f; corvane-apply.service %.1f"
           % (score, EXPOSURE_TARGET, dropin_score, apply_score))


# --- the service as its unit runs it -----------------------------------------------------------

# The harness itself: each rule of the unit really binds what it starts, so the service tests
# below run under the unit's limits.
HARNESS_PRELUDE = """
import errno, mmap, os, socket
def attempt(call):
    try:
        call()
    except OSError as e:
        return errno.errorcode[e.errno]
    return "allowed"
def status(field):
    return open("/proc/self/status").read().split(field + ":")[1].split()[0]
"""


@pytest.mark.parametrize("name, code, expected", [
    ("resources group denied", "attempt(lambda: os.sched_setaffinity(0, {0}))", "EPERM"),
    ("write and execute mapping denied", "attempt(lambda: mmap.mmap(-1, 4096, prot=7))",
     "EPERM"),
    ("address family outside the list",
     "attempt(lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW))", "EPERM"),
    ("empty capability bounding set", "status('CapBnd')", "0000000000000000"),
    ("no new privileges", "status('NoNewPrivs')", "1"),
    ("user, umask and directory", "'%d %o %s' % (os.getuid(), os.umask(0), os.getcwd())",
     None),
])
def test_unit_settings_bind_the_started_process(installed, name, code, expected):
    svc_unit = unit.UnitFile.read(SERVICE)
    if expected is None:
        expected = "%d 77 %s" % (pwd.getpwnam(svc_unit.value("User")).pw_uid,
                                 svc_unit.value("WorkingDirectory"))
    proc = unit.start(svc_unit, argv=[sys.executable, "-I", "-c",
                                      HARNESS_PRELUDE + "print(%s)" % code],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=60)
    assert out.strip() == expected, (name, out, err)


def test_service_serves_the_interface_and_the_api(service):
    index = requests.get(service.url + "/", timeout=30)
    assert index.status_code == 200
    assert index.content == (SOURCE / "ui" / "dist" / "index.html").read_bytes()
    script = requests.get(service.url + "/js/api.js", timeout=30)
    assert script.content == (SOURCE / "ui" / "dist" / "js" / "api.js").read_bytes()

    version = (SOURCE / "VERSION").read_text().strip()
    assert service.api("GET", SERVER_PATH + "/version") == {"version": version}
    assert "Starting Corvane version: " + version in service.stderr()

    client = service.api("POST", CLIENT_PATH, client_body(name="installed"))
    config = requests.get("%s%s/%s/config" % (service.url, CLIENT_PATH, client["id"]),
                          timeout=30)
    assert config.status_code == 200 and client["privateKey"] in config.text


def test_service_writes_its_files_privately(service):
    service.api("POST", CLIENT_PATH, client_body(name="private"))
    assert file_facts(STATE_DIR) == (stat.S_IFDIR, 0o700, "corvane", "corvane")
    names = sorted(p.name for p in STATE_DIR.iterdir())
    assert "server.json" in names and "wg0.conf" in names, names
    for path in STATE_DIR.iterdir():
        assert path.name in ("server.json", "wg0.conf") or uuid.UUID(path.name), path
        assert file_facts(path) == (stat.S_IFREG, 0o600, "corvane", "corvane"), path


def test_path_unit_sees_the_rename_corvane_writes(service, tmp_path):
    """systemd.path(5): PathChanged= fires when the watched file changes; systemd watches the
    file itself with the events above. Corvane writes by renaming a temporary file over it,
    which inotify reports on the watched file as ATTRIB (the replaced file loses its link)
    and DELETE_SELF, both of them in that set."""
    path_unit = unit.UnitFile.read(UNIT_DIR / "corvane-apply.path")
    watched = pathlib.Path(path_unit.value("PathChanged", section="Path"))
    assert watched == STATE_DIR / "wg0.conf"
    before = watched.stat().st_ino
    log = tmp_path / "events"
    with open(log, "w") as out:
        watcher = subprocess.Popen(["inotifywait", "-m", "-e", ",".join(
            e.lower() for e in PATH_CHANGED_EVENTS), str(watched)], stdout=out,
            stderr=subprocess.PIPE, text=True)
    try:
        # inotifywait says so on standard error once its watch is in place.
        wait_for(lambda: "Watches established" in watcher.stderr.readline(), "inotifywait")
        service.api("POST", CLIENT_PATH, client_body(name="watched"))
        wait_for(lambda: log.read_text().strip(), "an inotify event on " + str(watched))
    finally:
        watcher.terminate()
        watcher.wait(timeout=10)
    events = {e for line in log.read_text().splitlines()
              for e in line.split()[1].split(",")}
    assert events and events <= set(PATH_CHANGED_EVENTS), events
    assert watched.stat().st_ino != before, "expected the file to be replaced by a rename"


# --- corvane-apply against a live interface ------------------------------------------------------

SERVER_VETH, CLIENT_VETH, LISTEN_PORT = "198.18.9.1", "198.18.9.2", 51998
SERVER_TUNNEL = "10.6.6.1"


@pytest.fixture
def lab(tmp_path):
    reason = wgnet.unavailable_reason()
    if reason:
        pytest.skip("WireGuard interface for the apply command: " + reason)
    with wgnet.Lab(tmp_path / "lab") as made:
        yield made


def apply_command(device, file):
    """corvane-apply.service's ExecStart, pointed at a file named after the test's interface
    (the interface name comes from the file name), run as the unit would run it: as root
    with only the unit's capabilities, under its system-call filter."""
    service_unit = unit.UnitFile.read(UNIT_DIR / "corvane-apply.service")
    path_unit = unit.UnitFile.read(UNIT_DIR / "corvane-apply.path")
    argv = unit.command(service_unit)
    # The service applies the very file the path unit watches.
    assert argv[-1] == path_unit.value("PathChanged", section="Path"), argv
    assert file.name == device.name + ".conf"
    proc = unit.start(service_unit, argv=[*argv[:-1], str(file)], stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=60)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


class Ping:
    """A ping running in the background; the sequence numbers of the replies it saw."""

    def __init__(self, ns, address):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns.name, "stdbuf", "-oL", "ping",
                                      "-n", "-i", "0.2", address], stdout=subprocess.PIPE, text=True)
        self.replies = []

    def read_until(self, count):
        while len(self.replies) < count:
            line = self.proc.stdout.readline()
            assert line, "ping ended"
            found = re.search(r"icmp_seq=(\d+)", line)
            if found:
                self.replies.append(int(found.group(1)))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def test_apply_command_reaches_the_interface_without_dropping_a_ping(service, lab, tmp_path):
    server_ns, client_ns = lab.namespace("s"), lab.namespace("c")
    lab.link(server_ns, SERVER_VETH + "/24", client_ns, CLIENT_VETH + "/24")
    server = service.api("GET", SERVER_PATH)
    server.update(endpoint="%s:%d" % (SERVER_VETH, LISTEN_PORT), listenPort=LISTEN_PORT)
    service.api("PATCH", SERVER_PATH, server)
    laptop = service.api("POST", CLIENT_PATH, client_body(
        name="laptop", allowedIPs=[SERVER_TUNNEL + "/32"]))

    wg_server = lab.wireguard(server_ns, "s")
    # The file the service wrote, under the name of this interface.
    interface_file = tmp_path / (wg_server.name + ".conf")
    interface_file.symlink_to(STATE_DIR / "wg0.conf")
    wg_server.up_from_file(interface_file)
    wg_laptop = lab.wireguard(client_ns, "l")
    wg_laptop.up(requests.get("%s%s/%s/config" % (service.url, CLIENT_PATH, laptop["id"]),
                              timeout=30).text)
    assert client_ns.ping_until(SERVER_TUNNEL, wg_laptop.name)

    def peers():
        return set(wgnet.showconf_peers(wg_server.showconf()))

    def handshake(key):
        out = wg_server.wg("show", wg_server.name, "latest-handshakes").stdout
        return dict(line.split("\t") for line in out.splitlines())[key]

    session = handshake(laptop["publicKey"])
    ping = Ping(client_ns, SERVER_TUNNEL)
    try:
        ping.read_until(2)
        phone = service.api("POST", CLIENT_PATH, client_body(name="phone"))
        result = apply_command(wg_server, interface_file)
        assert result.returncode == 0, result.stderr
        assert {laptop["publicKey"], phone["publicKey"]} <= peers()

        # A file that cannot be read, or that wg refuses, leaves the interface as it is.
        before = peers()
        refused = tmp_path / "refused" / (wg_server.name + ".conf")
        refused.parent.mkdir()
        refused.write_text("[Interface]\nPrivateKey = not-a-key\n")
        missing = tmp_path / "missing" / (wg_server.name + ".conf")
        for broken in (missing, refused):
            result = apply_command(wg_server, broken)
            assert result.returncode != 0, broken
            assert peers() == before, broken

        service.api("DELETE", "%s/%s" % (CLIENT_PATH, phone["id"]))
        result = apply_command(wg_server, interface_file)
        assert result.returncode == 0, result.stderr
        assert phone["publicKey"] not in peers() and laptop["publicKey"] in peers()
        ping.read_until(len(ping.replies) + 3)
    finally:
        ping.stop()
    # Every echo request from the first reply on was answered, and the laptop's session is the
    # one from before: the peers it did not change were left alone.
    assert ping.replies == list(range(ping.replies[0], ping.replies[-1] + 1)), ping.replies
    assert handshake(laptop["publicKey"]) == session


# --- the commands as an administrator runs them ----------------------------------------------------

def test_commands_as_root_from_anywhere_leave_files_the_service_can_use(service, tmp_path):
    """`corvane` on PATH, run as root outside the service's directory, reads the packaged
    settings file and says so; what it writes belongs to the service's user, so the service
    started afterwards as its unit starts it serves the import."""
    files = HandwrittenServer().write(tmp_path / "wireguard")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    note = "corvane: settings from %s" % ENV_FILE
    listed = run(["corvane", "token", "list"], cwd=elsewhere, env=env)
    assert note in listed.stderr
    assert note not in run(["corvane", "token", "list"], cwd=SHARE_DIR, env=env).stderr
    run(["corvane", "token", "create", "package-check", "--read-only"], cwd=elsewhere, env=env)
    imported = run(["corvane", "import", "--replace", *map(str, files)], cwd=elsewhere, env=env)
    assert note in imported.stderr and "Stored the server record and 2 clients" in imported.stdout

    for path in [STATE_DIR, *STATE_DIR.rglob("*")]:
        kind = stat.S_IFDIR if path.is_dir() else stat.S_IFREG
        assert file_facts(path) == (kind, 0o700 if path.is_dir() else 0o600, "corvane",
                                    "corvane"), path
    assert [p.name for p in STATE_DIR.glob("import-backup-*")], "no backup of the records"

    # Started as the unit starts it, as a restart after the import would.
    restarted = Service(tmp_path)
    try:
        names = sorted(c["name"] for c in restarted.api("GET", CLIENT_PATH))
        assert names == ["laptop", "phone"], names
        restarted.api("POST", CLIENT_PATH, client_body(name="after-import"))
    finally:
        restarted.stop()
    report("commands: token and import as root from another directory read %s and write "
           "files owned by corvane; the service started afterwards serves the import" % ENV_FILE)


# --- removal and purge (last: the package is gone afterwards) -----------------------------------

def test_remove_keeps_settings_and_records_and_purge_leaves_nothing(installed, service):
    service.stop()
    records = sorted(p.name for p in STATE_DIR.iterdir())
    settings = ENV_FILE.read_bytes()

    run(["dpkg", "-r", "corvane"])
    assert package_status() == "deinstall ok config-files"
    assert ENV_FILE.read_bytes() == settings
    assert sorted(p.name for p in STATE_DIR.iterdir()) == records
    assert not pathlib.Path("/usr/bin/corvane").exists()

    purge()
    assert package_status() == "not-installed"
    shared = {"/.", "/etc", "/lib", "/lib/systemd", "/lib/systemd/system", "/usr", "/usr/bin",
              "/usr/libexec", "/usr/share", "/usr/share/doc", "/usr/share/man",
              "/usr/share/man/man1"}
    left = [p for p in installed if p and p not in shared and os.path.lexists(p)]
    left += [str(p) for p in (STATE_DIR, ENV_FILE.parent) if p.exists()]
    left += [str(p) for p in pathlib.Path("/var/lib/systemd").glob("deb-systemd-*/**/*corvane*")]
    assert not left, left
