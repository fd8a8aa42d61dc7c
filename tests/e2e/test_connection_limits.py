"""What one connection, and all of them together, may hold of the service: deadlines for
reading a request, for idling between requests and for taking an answer, a cap on open
connections, a budget for request bodies in flight, and the settings that choose them."""

import select
import socket
import time

import pytest

from conftest import read_response

# Small enough that a test waits a few seconds at most for a deadline to pass.
LIMITS = {"CORVANE_REQUEST_TIMEOUT": "2", "CORVANE_IDLE_TIMEOUT": "2",
          "CORVANE_WRITE_TIMEOUT": "2"}
UI = {"index.html": "<!doctype html><title>Corvane</title>\n", "digits.txt": "0123456789",
      "big.bin": b"\x00" * (16 << 20)}
# Only a bound on a test that has gone wrong; every wait below ends on the server's deadline.
STUCK = 30


def read_until_closed(sock):
    """Reads until the server closes the connection; returns everything received."""
    sock.settimeout(STUCK)
    received = b""
    try:
        while True:
            chunk = sock.recv(1 << 16)
            if not chunk:
                return received
            received += chunk
    except ConnectionResetError:
        return received


def closed_by_server(sock):
    """True once the server has closed its end: what is sent then is answered by a reset."""
    try:
        sock.send(b"x")
        return False
    except OSError:
        return True


def open_slow_clients(c):
    """One connection of each kind that holds a slot and never finishes on its own."""
    def connect(data=b""):
        sock = c.connect(timeout=STUCK)
        if data:
            sock.sendall(data)
        return sock

    # The reader first, so that its deadline passes before any other's: it must be cut
    # before this test reads from it.
    reader = socket.socket()
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    reader.settimeout(STUCK)
    reader.connect((c.host, c.port))
    reader.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    reader.recv(16, socket.MSG_PEEK)  # the answer has begun, and soon fills every buffer
    slow = {
        "never reads its answer": reader,
        "silent": connect(),
        "half a request line": connect(b"GET /api/v1.0/ser"),
        "headers never finished": connect(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "),
        "body never finished": connect(b"POST /nowhere HTTP/1.1\r\nHost: x\r\n"
                                       b"Content-Length: 100\r\n\r\nab"),
    }
    idle = connect(b"GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    answer, _ = read_response(idle)
    assert answer.body == b"0123456789"
    slow["idle after a request"] = idle
    return slow


def test_slow_clients_are_cut_and_the_cap_refuses_the_excess(corvane_factory):
    c = corvane_factory(ui=UI, env=dict(LIMITS, CORVANE_MAX_CONNECTIONS="6")).start()
    slow = open_slow_clients(c)
    try:
        # Every slot is taken: the next connection is told so at once and closed.
        with c.connect(timeout=STUCK) as extra:
            extra.sendall(b"GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            busy, _ = read_response(extra)
            assert busy.status == 503
            assert busy.header("Connection") == "close"
            assert busy.body == b"503 Service Unavailable"
            assert read_until_closed(extra) == b""

        # The reader last: the others closing shows that its deadline has passed too.
        for name in list(slow)[1:] + ["never reads its answer"]:
            received = read_until_closed(slow[name])
            if name == "never reads its answer":
                assert received.startswith(b"HTTP/1.1 200 OK\r\n")
                assert len(received) < len(UI["big.bin"]), "the whole answer was sent"
            else:
                assert received == b"", name

        # With the slow ones gone, requests are answered again.
        assert c.get("/digits.txt").text == "0123456789"
    finally:
        for sock in slow.values():
            sock.close()
    assert c.alive()
    assert not c.logs(msg="panic recovered")


REFUSED = {
    "header section too large":
        (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", 431),
    "body too large":
        (b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + b"x" * 1000,
         413),
}


@pytest.mark.parametrize("name", sorted(REFUSED))
def test_refused_request_ends_its_connection(corvane_factory, name):
    head, status = REFUSED[name]
    c = corvane_factory(env=LIMITS).start()
    with c.connect(timeout=STUCK) as sock:
        sock.sendall(head)
        # The client neither finishes nor closes: the answer still comes, and the server
        # closes the connection by itself instead of reading on.
        answer, rest = read_response(sock)
        assert answer.status == status, name
        assert answer.header("Connection") == "close"
        assert rest + read_until_closed(sock) == b""
        c.wait_for(lambda: closed_by_server(sock), timeout=STUCK,
                   what="the server to close the refused connection")
    assert c.get("/").status_code == 200


def post(c, length, body, chunked=False):
    """Opens a connection and sends a POST whose body may be cut short."""
    sock = c.connect(timeout=STUCK)
    if chunked:
        sock.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
    else:
        sock.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                     % (length, body))
    return sock


def test_bodies_in_flight_share_one_budget(corvane_factory):
    c = corvane_factory(env={"CORVANE_BODY_BUDGET": "1500"}).start()
    def status(length, body, chunked=False):
        with post(c, length, body, chunked) as sock:
            return read_response(sock)[0]

    # Two bodies begun and never finished: whichever the server reaches first holds 1000
    # bytes of the budget until it is read, and the other is refused.
    first, second = post(c, 1000, b"ab"), post(c, 1000, b"ab")
    answered, _, _ = select.select([first, second], [], [], STUCK)
    assert answered, "neither body was refused"
    holder = second if answered[0] is first else first
    try:
        with answered[0] as refused:
            answer, _ = read_response(refused)
            assert answer.status == 503
        for chunked in (False, True):
            with post(c, 1000, b"x" * 1000, chunked) as refused:
                answer, _ = read_response(refused)
                assert answer.status == 503, "chunked" if chunked else "length"
                assert answer.header("Connection") == "close"
        assert status(400, b"y" * 400).status == 301
        holder.sendall(b"z" * 998)
        assert read_response(holder)[0].status == 301
    finally:
        holder.close()
    # Handled bodies give their bytes back.
    for chunked in (False, True):
        assert status(1000, b"x" * 1000, chunked).status == 301


def test_one_client_address_holds_a_quarter_of_the_body_budget(corvane_factory):
    c = corvane_factory(env={"CORVANE_BODY_BUDGET": str(8 << 20)}).start()

    def begun(source, length=1 << 20):
        sock = socket.socket()
        sock.settimeout(STUCK)
        sock.bind((source, 0))
        sock.connect((c.host, c.port))
        sock.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\nab"
                     % length)
        return sock

    # Two mebibyte bodies are this address's share of the 8 MiB; a third is refused while
    # another address still has room.
    held = [begun("127.0.0.1"), begun("127.0.0.1")]
    try:
        time.sleep(0.5)  # nothing shows that the server has begun them; give it a moment
        with begun("127.0.0.1") as third:
            answer, _ = read_response(third)
            assert answer.status == 503
        with begun("127.0.0.2", length=4) as other:
            other.sendall(b"cd")
            assert read_response(other)[0].status == 301
        for sock in held:
            sock.sendall(b"x" * ((1 << 20) - 2))
            assert read_response(sock)[0].status == 301
    finally:
        for sock in held:
            sock.close()
    # Handled bodies give the address its share back.
    with begun("127.0.0.1", length=4) as again:
        again.sendall(b"cd")
        assert read_response(again)[0].status == 301


@pytest.mark.parametrize("name, value, message", [
    ("CORVANE_REQUEST_TIMEOUT", "0", "seconds from 1 to 86400"),
    ("CORVANE_IDLE_TIMEOUT", "1.5", "seconds from 1 to 86400"),
    ("CORVANE_WRITE_TIMEOUT", "86401", "seconds from 1 to 86400"),
    ("CORVANE_SHUTDOWN_TIMEOUT", "0", "seconds from 1 to 86400"),
    ("CORVANE_SHUTDOWN_TIMEOUT", "ten", "seconds from 1 to 86400"),
    ("CORVANE_MAX_CONNECTIONS", "-3", "connections from 1 to 1048576"),
    ("CORVANE_BODY_BUDGET", "64MiB", "bytes from 1 to 1099511627776"),
])
def test_bad_limit_settings_stop_the_start(corvane_factory, name, value, message):
    message = name + " must be a whole number of " + message
    result = corvane_factory(env={name: value}).run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == message
    assert fatal["value"] == value
