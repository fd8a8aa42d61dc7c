"""A stop on SIGTERM or SIGINT: no new connection is taken, what has been read is answered and a
change under way commits, then the process ends with status 0 and one line; idle connections
do not hold it up, the grace (CORVANE_SHUTDOWN_TIMEOUT) bounds what is still being sent, and a
second signal ends the process at once."""

import concurrent.futures
import json
import signal
import socket
import time

import pytest

from api_helpers import CLIENT_PATH, client_body, interface_file, write_clients
from conftest import read_response


def send_request(c, method, path, body=b""):
    """A connection that has sent one whole request; its answer is read later."""
    sock = c.connect(timeout=60)
    head = "%s %s HTTP/1.1\r\nHost: %s:%d\r\n" % (method, path, c.host, c.port)
    if body:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    sock.sendall(head.encode() + b"\r\n" + body)
    return sock


def closed(sock):
    """True when the connection ends without an answer (a connection still in the listen
    queue when the process ends is reset)."""
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def stopped_lines(c):
    return c.logs(msg="stopped")


def test_sigterm_answers_what_was_read_and_commits_the_change(corvane_factory):
    # A budget smaller than one listing: the listings run one after another, so most of them
    # are still waiting when the signal comes.
    c = corvane_factory(env={"CORVANE_HEAVY_MEMORY_MIB": "1"}).start()
    write_clients(c, 3000)
    listings = [send_request(c, "GET", CLIENT_PATH) for _ in range(16)]
    creation = send_request(c, "POST", CLIENT_PATH,
                            json.dumps(client_body(name="last-one")).encode())
    time.sleep(0.3)  # for the server to have read them; nothing shows it from outside
    started = time.monotonic()
    c.proc.send_signal(signal.SIGTERM)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=17) as pool:
            answers = list(pool.map(lambda sock: read_response(sock)[0], listings + [creation]))
    finally:
        for sock in listings + [creation]:
            sock.close()
    assert c.proc.wait(timeout=10) == 0
    assert time.monotonic() - started < 10

    assert [a.status for a in answers] == [200] * 17
    # The creation waited behind the listings: its answer came after the signal, the last on
    # its connection.
    assert answers[16].header("Connection") == "close"
    # Each listing whole: the records before the creation, or with it when the creation's turn
    # came first (the heavy pool has no more threads than cores).
    assert all(len(json.loads(a.body)) in (3000, 3001) for a in answers[:16])
    made = json.loads(answers[16].body)
    assert made["name"] == "last-one"
    assert json.loads((c.conf_dir / made["id"]).read_text())["name"] == "last-one"
    assert made["publicKey"].encode() in interface_file(c)
    lines = stopped_lines(c)
    assert [(e["level"], e["signal"]) for e in lines] == [("info", "SIGTERM")]
    assert c.logs()[-1]["msg"] == "stopped"
    # Every answer was logged before the end.
    assert len([e for e in c.request_log() if e["path"] == CLIENT_PATH]) == 18


def test_idle_connections_do_not_hold_up_a_stop(corvane_factory):
    c = corvane_factory().start()
    idle = c.connect()
    idle.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_response(idle)[0].status == 200
    silent = c.connect()  # never sends anything
    started = time.monotonic()
    c.proc.send_signal(signal.SIGINT)
    assert c.proc.wait(timeout=10) == 0
    assert time.monotonic() - started < 3
    assert [e["signal"] for e in stopped_lines(c)] == ["SIGINT"]
    for sock in (idle, silent):
        assert closed(sock)
        sock.close()


def test_the_grace_bounds_a_request_still_being_sent(corvane_factory):
    c = corvane_factory(env={"CORVANE_SHUTDOWN_TIMEOUT": "1"}).start()
    with c.connect() as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")  # never finished
        time.sleep(0.2)
        started = time.monotonic()
        c.proc.send_signal(signal.SIGTERM)
        assert c.proc.wait(timeout=10) == 0
        assert 0.9 < time.monotonic() - started < 4
        assert closed(sock)
    assert len(stopped_lines(c)) == 1


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT])
def test_a_second_signal_ends_the_process_at_once(corvane_factory, second):
    c = corvane_factory(env={"CORVANE_SHUTDOWN_TIMEOUT": "60"}).start()
    with c.connect() as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")  # holds the stop up
        time.sleep(0.2)
        c.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        assert c.proc.poll() is None, "the first signal did not wait for the request"
        # No new connection is taken meanwhile.
        with pytest.raises(OSError):
            socket.create_connection((c.host, c.port), timeout=2).close()
        started = time.monotonic()
        c.proc.send_signal(second)
        assert c.proc.wait(timeout=5) == -second
        assert time.monotonic() - started < 2
    assert stopped_lines(c) == []
