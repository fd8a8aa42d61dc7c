"""Faults through the real binary: killed mid-write, a full disk, a crowd of concurrent
creations, idle and stuck connections, and requests that are too big or not HTTP at all.
Whatever happens, no stored record is lost or torn and the service keeps serving.
"""

import concurrent.futures
import contextlib
import errno
import ipaddress
import json
import os
import pathlib
import random
import resource
import socket
import subprocess
import sys
import threading
import uuid

import pytest
import requests

from api_helpers import CLIENT_PATH, SERVER_PATH, client_body, create
from conftest import SANITIZER_MARKERS, read_response

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "wireguard"))
import wgnet  # noqa: E402

CLIENT_KEYS = ["id", "name", "email", "enable", "ignorePersistentKeepalive", "presharedKey",
               "allowedIPs", "address", "privateKey", "publicKey", "created", "updated"]
SERVER_KEYS = ["address", "listenPort", "mtu", "privateKey", "publicKey", "endpoint",
               "persistentKeepalive", "dns", "preUp", "postUp", "preDown", "postDown",
               "created", "updated"]
VERSION_PATH = SERVER_PATH + "/version"
ANSWER_BOUND = 5.0  # seconds: "at once", generously


def is_record_name(name):
    if name == "server.json":
        return True
    try:
        uuid.UUID(name)
    except ValueError:
        return False
    return len(name) in (32, 36, 38, 41, 45)


def read_records(conf_dir):
    """Every record file, parsed and checked whole: {name: record}."""
    records = {}
    for path in conf_dir.iterdir():
        if not is_record_name(path.name):
            continue
        text = path.read_bytes()
        assert text.endswith(b"}"), "torn record file %s: %r" % (path.name, text[-80:])
        record = json.loads(text)
        keys = SERVER_KEYS if path.name == "server.json" else CLIENT_KEYS
        assert list(record) == keys, "record file %s holds %s" % (path.name, list(record))
        records[path.name] = record
    return records


def interface_peers(text):
    """Public keys of the peers of an interface file, by a plain reading of its lines."""
    return {line.split("=", 1)[1].strip() for line in text.splitlines()
            if line.startswith("PublicKey = ")}


def check_interface_file(corvane, probe, enabled_keys=None):
    """The interface file is whole and loads; with enabled_keys, its peers are those."""
    path = corvane.conf_dir / "wg0.conf"
    text = path.read_text()
    assert "[Interface]" in text and "PrivateKey = " in text, text[:500]
    if probe is None:
        peers = interface_peers(text)
    else:
        loaded = probe.try_setconf(wgnet.strip(path))
        assert loaded.returncode == 0, "wg setconf refused the interface file: " + loaded.stderr
        peers = set(wgnet.showconf_peers(probe.showconf()))
    if enabled_keys is not None:
        assert peers == set(enabled_keys)


def api_ok(corvane, method, path, body=None, timeout=ANSWER_BOUND):
    r = corvane.request(method, path, json=body, timeout=timeout)
    assert r.status_code == 200, (method, path, r.status_code, corvane.stderr()[-2000:])
    return r.json()


def assert_serving(corvane):
    assert corvane.alive(), "corvane ended:\n" + corvane.stderr()[-3000:]
    r = corvane.get(VERSION_PATH, timeout=ANSWER_BOUND)
    assert r.status_code == 200
    for marker in SANITIZER_MARKERS:
        assert marker not in corvane.stderr(), corvane.stderr()


# --- (a) kill -9 at random moments ---------------------------------------------------------

class Owned:
    """One thread's view of a client it created: what may be stored now."""

    def __init__(self, record):
        self.record = record
        self.possible = [(record["name"], record["enable"])]  # the acknowledged state first

    def acknowledged(self, record):
        self.record = record
        self.possible = [(record["name"], record["enable"])]


def test_kill_9_during_concurrent_changes_loses_and_tears_nothing(corvane_factory, wg_probe):
    operations, threads, kills = 1000, 16, 8
    rng = random.Random(7)
    corvane = corvane_factory().start()
    serving = threading.Event()
    serving.set()
    lock = threading.Condition()
    done = [0]
    kill_at = sorted(rng.sample(range(50, operations - 50), kills))
    created_names = set()  # every creation acknowledged
    attempted_names = set()  # every creation sent
    owned_by_thread = [[] for _ in range(threads)]
    errors = []
    interrupted = []

    def attempt(session, method, path, body):
        """The answer, or None when the service went away during the request."""
        serving.wait()
        try:
            return session.request(method, corvane.url + path, json=body, timeout=30)
        except requests.ConnectionError:
            interrupted.append(path)
            return None

    def worker(index):
        thread_rng = random.Random(index)
        session = requests.Session()
        owned = owned_by_thread[index]
        sequence = 0
        try:
            while True:
                with lock:
                    if done[0] >= operations:
                        return
                sequence += 1
                if not owned or (len(owned) < 8 and thread_rng.random() < 0.4):
                    name = "t%d-c%d" % (index, sequence)
                    attempted_names.add(name)
                    r = attempt(session, "POST", CLIENT_PATH,
                                client_body(name=name, enable=thread_rng.random() < 0.7))
                    if r is not None:
                        assert r.status_code == 200, (r.status_code, corvane.stderr()[-2000:])
                        owned.append(Owned(r.json()))
                        created_names.add(name)
                else:
                    target = thread_rng.choice(owned)
                    change = dict(target.record, name="t%d-u%d" % (index, sequence),
                                  enable=not target.record["enable"])
                    target.possible.append((change["name"], change["enable"]))
                    r = attempt(session, "PATCH", "%s/%s" % (CLIENT_PATH, change["id"]), change)
                    if r is not None:
                        assert r.status_code == 200, (r.status_code, corvane.stderr()[-2000:])
                        target.acknowledged(r.json())
                with lock:
                    done[0] += 1
                    lock.notify_all()
        except BaseException as e:  # reported by the main thread
            errors.append(e)
            with lock:
                done[0] = operations
                lock.notify_all()

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for threshold in kill_at:
        with lock:
            lock.wait_for(lambda: done[0] >= threshold)
        serving.clear()
        corvane.proc.kill()
        corvane.proc.wait()
        corvane.stop()  # closes its output and looks for sanitizer reports
        corvane.start()
        serving.set()
    for t in pool:
        t.join()
    if errors:
        raise errors[0]

    corvane.proc.kill()
    corvane.proc.wait()
    corvane.stop()

    # On disk: whole records only; every acknowledged creation is there, and every record
    # holds its last acknowledged state or one that was in flight when the process died.
    records = read_records(corvane.conf_dir)
    check_interface_file(corvane, wg_probe)  # perhaps a change behind, but whole
    clients = {n: r for n, r in records.items() if n != "server.json"}
    everything_owned = [o for owned in owned_by_thread for o in owned]
    for o in everything_owned:
        stored = clients.get(o.record["id"])
        assert stored is not None, "acknowledged client %s lost" % o.record["name"]
        assert (stored["name"], stored["enable"]) in o.possible, (stored, o.possible)
        assert stored["privateKey"] == o.record["privateKey"]
    created_ids = {o.record["id"] for o in everything_owned}
    for cid, stored in clients.items():
        if cid not in created_ids:  # created while the answer was lost
            assert stored["name"] in attempted_names - created_names, stored
    addresses = [a for r in clients.values() for a in r["address"]]
    assert len(addresses) == len(set(addresses)), "two clients share an address"
    leftovers = sorted(p.name for p in corvane.conf_dir.iterdir()
                       if not is_record_name(p.name) and p.name != "wg0.conf")
    print("%d clients after %d kills, %d requests cut short; entries left by interrupted "
          "writes: %s" % (len(clients), kills, len(interrupted), leftovers))

    # A restart sweeps the temporary files of cut-short writes, then serves exactly what is
    # stored and renders it.
    corvane.start()
    assert [p.name for p in corvane.conf_dir.iterdir()
            if not is_record_name(p.name) and p.name != "wg0.conf"] == []
    listed = api_ok(corvane, "GET", CLIENT_PATH, timeout=30)
    assert {c["id"]: c for c in listed} == clients
    for cid in rng.sample(sorted(clients), min(20, len(clients))):
        assert api_ok(corvane, "GET", "%s/%s" % (CLIENT_PATH, cid)) == clients[cid]
    check_interface_file(corvane, wg_probe,
                         [r["publicKey"] for r in clients.values() if r["enable"]])


# --- (b) a full disk ------------------------------------------------------------------------

@contextlib.contextmanager
def small_tmpfs(path, size):
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    path.mkdir(parents=True, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs",
                              str(path)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + mounted.stderr.strip())
    try:
        yield path
    finally:
        if subprocess.run(["umount", str(path)], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", str(path)], capture_output=True)


def fill(directory, leave_pages=0):
    """Takes every free page of the file system but `leave_pages`; returns the filler."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    size = filler.stat().st_size // 4096 * 4096
    os.truncate(filler, max(0, size - leave_pages * 4096))
    return filler


def snapshot(conf_dir):
    return {p.name: p.read_bytes() for p in conf_dir.iterdir() if p.name != "filler"}


def test_full_disk_fails_the_change_and_keeps_every_file(corvane_factory, tmp_path):
    corvane = corvane_factory()
    with small_tmpfs(corvane.conf_dir, 256 * 1024):
        corvane.start()
        clients = [create(corvane, name="client-%02d" % i) for i in range(14)]
        before = snapshot(corvane.conf_dir)
        assert len(before["wg0.conf"]) > 4096  # the interface file needs two pages
        filler = fill(corvane.conf_dir)

        changed_client = dict(clients[0], name="renamed")
        server = api_ok(corvane, "GET", SERVER_PATH)
        changed_server = dict(server, listenPort=51999)
        refused = [
            ("POST", CLIENT_PATH, client_body(name="no-room"), 500),
            ("PATCH", "%s/%s" % (CLIENT_PATH, clients[0]["id"]), changed_client, 500),
            ("PATCH", SERVER_PATH, changed_server, 500),
            ("GET", SERVER_PATH + "/config", None, 422),
        ]
        for method, path, body, status in refused:
            r = corvane.request(method, path, json=body)
            assert r.status_code == status, (method, path, r.status_code)
            assert snapshot(corvane.conf_dir) == before, "%s %s changed a file" % (method, path)
            # Reading still works on a full disk.
            assert api_ok(corvane, "GET", "%s/%s" % (CLIENT_PATH, clients[0]["id"])) == clients[0]

        # Room for the small record but not for the interface file: the client is stored,
        # the answer is the failure, and the old interface file stays whole.
        filler.unlink()
        filler = fill(corvane.conf_dir, leave_pages=1)
        r = corvane.post(CLIENT_PATH, json=client_body(name="half-room"))
        assert r.status_code == 500
        now = snapshot(corvane.conf_dir)
        assert now["wg0.conf"] == before["wg0.conf"]
        stored = [json.loads(v) for k, v in now.items() if k not in before]
        assert [s["name"] for s in stored] == ["half-room"]
        assert {k: v for k, v in now.items() if k in before} == before

        # Space again: the next change succeeds and the interface file catches up.
        filler.unlink()
        renamed = api_ok(corvane, "PATCH", "%s/%s" % (CLIENT_PATH, clients[0]["id"]),
                         changed_client)
        assert renamed["name"] == "renamed"
        records = read_records(corvane.conf_dir)
        assert len(records) == 16
        text = (corvane.conf_dir / "wg0.conf").read_text()
        assert interface_peers(text) == {r["publicKey"] for r in records.values()
                                         if r.get("enable")}
        assert "# renamed / " in text and "# half-room / " in text
        corvane.stop()


# --- (c) a crowd of creations from one range ------------------------------------------------

def test_concurrent_creations_from_one_range_get_distinct_addresses(corvane, wg_probe):
    count = 100
    start = threading.Barrier(count)

    def one(i):
        start.wait()
        return corvane.post(CLIENT_PATH, json=client_body(name="crowd-%03d" % i,
                                                          address=["10.6.6.1/24"]), timeout=60)

    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        answers = list(pool.map(one, range(count)))
    assert [r.status_code for r in answers] == [200] * count
    addresses = [r.json()["address"][0] for r in answers]
    assert len(set(addresses)) == count, sorted(addresses)
    # The first free ones, none skipped: 10.6.6.2 to 10.6.6.101.
    assert {ipaddress.ip_interface(a).ip for a in addresses} == {
        ipaddress.ip_address("10.6.6.2") + i for i in range(count)}
    check_interface_file(corvane, wg_probe, [r.json()["publicKey"] for r in answers])
    assert len(api_ok(corvane, "GET", CLIENT_PATH)) == count


# --- (d) idle and stuck connections ---------------------------------------------------------

class SilentSmtp:
    """Accepts connections and never says a word."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.accepted:
            conn.close()


@contextlib.contextmanager
def more_file_descriptors(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip("needs %d file descriptors, the limit is %d" % (wanted, hard))
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_idle_and_stuck_connections_do_not_hold_up_others(corvane_factory):
    smtp = SilentSmtp()
    sockets = []
    with more_file_descriptors(4096):
        corvane = corvane_factory(env={"SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(smtp.port),
                                       "SMTP_FROM": "corvane@example.com"}).start()
        try:
            client = create(corvane, name="mailme", email="mailme@example.com")
            request = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % VERSION_PATH).encode()
            for _ in range(1000):
                s = corvane.connect(timeout=30)
                s.sendall(request)
                response, _ = read_response(s)
                assert response.status == 200
                sockets.append(s)  # kept alive, and left idle
            stuck = ("GET %s/%s/email HTTP/1.1\r\nHost: x\r\n\r\n"
                     % (CLIENT_PATH, client["id"])).encode()
            for _ in range(32):
                s = corvane.connect(timeout=30)
                s.sendall(stuck)
                sockets.append(s)
            corvane.wait_for(lambda: len(smtp.accepted) >= 32, timeout=30,
                             what="32 connections to the silent SMTP server")

            # Everything else still answers at once.
            assert api_ok(corvane, "GET", SERVER_PATH)["listenPort"] == 51820
            assert len(api_ok(corvane, "GET", CLIENT_PATH)) == 1
            other = api_ok(corvane, "POST", CLIENT_PATH, client_body(name="meanwhile"))
            assert api_ok(corvane, "GET", "%s/%s" % (CLIENT_PATH, other["id"])) == other
            r = corvane.get("%s/%s/config" % (CLIENT_PATH, other["id"]), timeout=ANSWER_BOUND)
            assert r.status_code == 200 and r.text.startswith("[Interface]\n")
            # An idle connection is still served too.
            reused = sockets[0]
            reused.settimeout(ANSWER_BOUND)
            reused.sendall(request)
            response, _ = read_response(reused)
            assert response.status == 200
            assert_serving(corvane)
        finally:
            for s in sockets:
                s.close()
            corvane.stop()
            smtp.close()


# --- (e) requests that are too big or not HTTP ----------------------------------------------

def _big_body():
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (CLIENT_PATH.encode(), 10 << 20)) + b"[" * (10 << 20)


def _big_chunked():
    chunk = b"%x\r\n%s\r\n" % (1 << 20, b"x" * (1 << 20))
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            % CLIENT_PATH.encode()) + chunk * 10 + b"0\r\n\r\n"


def _many_headers():
    return (b"GET / HTTP/1.1\r\nHost: x\r\n" +
            b"".join(b"X-Filler-%d: %s\r\n" % (i, b"v" * 1000) for i in range(64)) + b"\r\n")


MALFORMED = [
    # name, bytes, statuses that are a fine answer (a closed connection always is)
    ("two Host headers", b"GET /api/v1.0/client/not-a-client-id HTTP/1.1\r\nHost: a\r\n"
     b"Host: b\r\n\r\n", {400}),
    ("malformed escape", b"GET /api/v1.0/client/%zz-not-an-escape HTTP/1.1\r\nHost: x\r\n\r\n",
     {400}),
    ("10 MiB body", _big_body(), {413}),
    ("10 MiB chunked body", _big_chunked(), {413}),
    ("64 KiB of headers", _many_headers(), {431}),
    ("one 64 KiB header", b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 65536 + b"\r\n\r\n",
     {431}),
    ("64 KiB target", b"GET /" + b"a" * 65536 + b" HTTP/1.1\r\nHost: x\r\n\r\n", {414, 431}),
    ("random bytes", bytes(random.Random(1).getrandbits(8) for _ in range(4096)), {400}),
    ("TLS hello", bytes.fromhex("16030100a5010000a10303") + os.urandom(160), {400}),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {400, 505}),
    ("NUL in request line", b"GET /api\x00/v1.0 HTTP/1.1\r\nHost: x\r\n\r\n", {400}),
    ("negative length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", {400}),
    ("huge length", b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
     {400, 413}),
    ("two lengths",
     b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {400}),
    ("bad chunk size", b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     {400}),
    ("chunk size overflow", b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"fffffffffffffffffff\r\nab\r\n" % CLIENT_PATH.encode(), {400, 413}),
    ("JSON nested 200000 deep", b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"
     % CLIENT_PATH.encode() + b"[" * 200000, {422}),
    ("objects nested deep", b"PATCH %s HTTP/1.1\r\nHost: x\r\nContent-Length: 400000\r\n\r\n"
     % SERVER_PATH.encode() + b'{"a":' * 80000, {422}),
    ("bare line feeds", b"GET / HTTP/1.1\nHost: x\n\n", {400}),
    ("header without colon", b"GET / HTTP/1.1\r\nHost x\r\n\r\n", {400}),
]


def exchange(corvane, data, half_close=False):
    """Sends the bytes; returns the status answered, or None for a closed connection."""
    with corvane.connect(timeout=30) as s:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # it may stop reading and close once it has seen enough
        received = b""
        try:
            while b"\r\n" not in received:
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
        except ConnectionResetError:
            pass
    if not received:
        return None
    assert received.startswith(b"HTTP/1.1 "), received[:200]
    return int(received.split(b" ", 2)[1])


@pytest.mark.parametrize("name,data,statuses", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_requests_are_refused_and_serving_goes_on(corvane, name, data, statuses):
    status = exchange(corvane, data)
    assert status is None or status in statuses, "%s answered %s" % (name, status)
    assert_serving(corvane)
    assert not corvane.logs(msg="panic recovered")


def test_half_closed_connections(corvane):
    # A request cut short, then the write side closed: no answer is owed.
    assert exchange(corvane, b"GET /api/v1.0/ser", half_close=True) in (None, 400)
    assert exchange(corvane, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"na"
                    % CLIENT_PATH.encode(), half_close=True) in (None, 400)
    # A whole request, then the write side closed: the answer still comes.
    assert exchange(corvane, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % VERSION_PATH.encode(),
                    half_close=True) == 200
    # Connections dropped right after connecting, many at once.
    for _ in range(200):
        corvane.connect().close()
    assert_serving(corvane)
    assert api_ok(corvane, "GET", CLIENT_PATH) == []
