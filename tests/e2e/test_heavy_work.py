"""The handlers that read every record: they run on as many threads as there are cores,
together within a memory budget (CORVANE_HEAVY_MEMORY_MIB), and the threads they use end once
the work is done."""

import os
import concurrent.futures
import socket
import time

import requests

from api_helpers import CLIENT_PATH, create, write_clients


def threads(corvane):
    with open("/proc/%d/status" % corvane.proc.pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def test_a_budget_that_is_not_a_number_of_mib_is_fatal(corvane_factory):
    for value in ("0", "-4", "64MiB", "1048577"):
        result = corvane_factory(env={"CORVANE_HEAVY_MEMORY_MIB": value}).run_to_exit()
        assert result.code == 1
        fatal = result.fatal()
        assert fatal["msg"] == ("CORVANE_HEAVY_MEMORY_MIB must be a whole number of MiB from 1 "
                                "to 1048576")
        assert fatal["value"] == value


def test_work_beyond_a_tiny_budget_waits_its_turn_and_the_pool_shrinks_back(corvane_factory):
    # A budget smaller than one listing: every listing and creation runs alone, in turn.
    corvane = corvane_factory(env={"CORVANE_HEAVY_MEMORY_MIB": "1"}).start()
    for i in range(60):
        create(corvane, name="client-%02d" % i, address=["10.6.0.0/16"])
    idle = threads(corvane)
    # The event loops, one per core, and nothing that waits for work that has not come.
    assert idle <= (os.cpu_count() or 1) + 1

    expected = corvane.get(CLIENT_PATH).json()

    def listing(_):
        return requests.get(corvane.url + CLIENT_PATH, timeout=60)

    def creation(i):
        return requests.post(corvane.url + CLIENT_PATH, timeout=60,
                             json={"name": "burst-%02d" % i, "email": "", "enable": True,
                                   "allowedIPs": ["0.0.0.0/0"], "address": ["10.6.0.0/16"]})

    with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
        lists = list(pool.map(listing, range(32)))
        made = list(pool.map(creation, range(8)))
    assert [r.status_code for r in lists] == [200] * 32
    assert [r.status_code for r in made] == [200] * 8
    for r in lists:
        # Each listing is whole: the 60 first clients, maybe some of the burst, newest first.
        names = [c["name"] for c in r.json()]
        assert [c for c in r.json() if not c["name"].startswith("burst-")] == expected
        assert len(names) == len(set(names))
    final = corvane.get(CLIENT_PATH).json()
    assert len(final) == 68
    assert len({c["address"][0] for c in final}) == 68

    corvane.wait_for(lambda: threads(corvane) <= idle, timeout=15,
                     what="the pool threads to end once idle")


def rss_mib(corvane):
    with open("/proc/%d/status" % corvane.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS line")


def test_answers_not_read_stay_counted_against_the_budget(corvane_factory):
    budget = 32
    # The sanitizers keep freed memory aside for a while; keep none, so that the resident
    # size shows what is held.
    asan = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    asan += ["quarantine_size_mb=0", "thread_local_quarantine_size_kb=0"]
    corvane = corvane_factory(env={"CORVANE_HEAVY_MEMORY_MIB": str(budget),
                                   "ASAN_OPTIONS": ":".join(asan)}).start()
    write_clients(corvane, 5000)
    assert len(corvane.get(CLIENT_PATH, timeout=60).json()) == 5000
    before = rss_mib(corvane)

    readers = []
    try:
        for _ in range(400):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(60)
            sock.connect((corvane.host, corvane.port))
            sock.sendall(b"GET /api/v1.0/client HTTP/1.1\r\nHost: x\r\n\r\n")
            readers.append(sock)
        # Answers that nobody reads: what they hold stays counted, so the listings behind them
        # wait instead of adding memory.
        peak = before
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            peak = max(peak, rss_mib(corvane))
            time.sleep(0.05)
        assert peak - before < budget + 16, "%.0f MiB more than before" % (peak - before)
    finally:
        for sock in readers:
            sock.close()
    # Cut connections give their share back: the waiting listings run, and a new one is served.
    r = corvane.get(CLIENT_PATH, timeout=120)
    assert r.status_code == 200 and len(r.json()) == 5000
