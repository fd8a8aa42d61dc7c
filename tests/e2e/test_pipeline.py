"""The HTTP pipeline over real sockets: CORS, security headers, web-interface hosting, the
no-route answer, and what the server does with bad or slow clients."""

import os
import socket
import threading
import time
from email.utils import formatdate

import pytest
import requests

from conftest import read_response

SECURITY = [
    ("X-Content-Type-Options", "nosniff"),
    ("X-DNS-Prefetch-Control", "off"),
    ("X-Frame-Options", "DENY"),
    ("Strict-Transport-Security", "max-age=5184000; includeSubDomains"),
    ("X-Download-Options", "noopen"),
    ("X-XSS-Protection", "1; mode=block"),
]
SECURITY_NAMES = [name for name, _ in SECURITY]
INDEX = "<!doctype html><title>Corvane</title>\n"
MTIME = 1614834367  # Thu, 04 Mar 2021 05:06:07 GMT
MTIME_TEXT = "Thu, 04 Mar 2021 05:06:07 GMT"

UI = {
    "index.html": INDEX,
    "app.js": "console.log('corvane');\n",
    "digits.txt": "0123456789",
    "assets/logo.svg": "<svg xmlns='http://www.w3.org/2000/svg'/>",
    "empty/.keep": "",
    "docs/index.html": "docs",
    "api/v1.0/server/version": "a file, not the route",
    "blob": b"\x00\x01\x02\x03binary",
}


def make_site(factory):
    c = factory(ui=UI)
    (c.ui_dir / "empty" / ".keep").unlink()
    for rel in ("digits.txt", "index.html"):
        os.utime(c.ui_dir / rel, (MTIME, MTIME))
    (c.dir / "secret.txt").write_text("outside the web root")
    return c.start()


@pytest.fixture(scope="module")
def site(module_corvane_factory):
    """Shared by the tests that leave the files and the process as they found them."""
    return make_site(module_corvane_factory)


@pytest.fixture
def own_site(corvane_factory):
    return make_site(corvane_factory)


def security_in_order(response):
    names = [n for n in response.header_names() if n in SECURITY_NAMES]
    assert names == SECURITY_NAMES
    for name, value in SECURITY:
        assert response.header(name) == value


# --- CORS and security headers -----------------------------------------------------------------

def test_preflight_from_another_origin(site):
    r = site.raw_get("/api/v1.0/client", method="OPTIONS",
                     headers=[("Origin", "http://elsewhere.test"),
                              ("Access-Control-Request-Method", "DELETE"),
                              ("Access-Control-Request-Headers", "X-Custom")])
    assert r.status == 204
    assert r.body == b""
    assert r.header("Access-Control-Allow-Methods") == "GET,POST,PUT,PATCH,DELETE,HEAD"
    assert r.header("Access-Control-Allow-Headers") == "Origin,Content-Length,Content-Type"
    assert r.header("Access-Control-Max-Age") == "43200"
    assert r.header("Access-Control-Allow-Origin") == "*"
    assert not [n for n in r.header_names() if n in SECURITY_NAMES]
    assert r.header("Access-Control-Allow-Credentials") is None
    assert r.header("Vary") is None


def test_options_without_origin_is_a_plain_request(site):
    r = site.raw_get("/anything", method="OPTIONS")
    assert r.status == 301
    assert r.header("Location") == "/index.html"
    assert r.header("Access-Control-Allow-Origin") is None
    security_in_order(r)


@pytest.mark.parametrize("origin, allowed", [
    ("http://{host}", False),
    ("https://{host}", False),
    ("http://elsewhere.test", True),
    ("http://127.0.0.1", True),
])
def test_origin_of_simple_requests(site, origin, allowed):
    origin = origin.format(host="%s:%d" % (site.host, site.port))
    r = site.raw_get("/api/v1.0/server/version", headers=[("Origin", origin)])
    # The file in ./ui/dist shadows the route; either way the chain's headers are the same.
    assert r.status == 200
    assert r.header("Access-Control-Allow-Origin") == ("*" if allowed else None)
    security_in_order(r)


# --- hosting and the no-route answer -----------------------------------------------------------

def test_root_serves_index_file(site):
    r = site.get("/")
    assert r.status_code == 200
    assert r.text == INDEX
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Last-Modified"] == MTIME_TEXT
    assert r.headers["X-Frame-Options"] == "DENY"


@pytest.mark.parametrize("method, path, status, location", [
    ("GET", "/index.html", 301, "./"),
    ("GET", "/index.html?x=1", 301, "./?x=1"),
    ("GET", "/docs", 301, "docs/"),
    ("GET", "/docs/index.html", 301, "./"),
    ("GET", "/app.js/", 301, "../app.js"),
    ("GET", "/clients/42", 301, "/index.html"),
    ("GET", "/empty", 301, "/index.html"),
    ("GET", "/empty/", 301, "/index.html"),
    ("DELETE", "/nowhere", 301, "/index.html"),
    ("PUT", "/api/v1.0/client", 301, "/index.html"),
    ("GET", "/api/v1.0/client/", 301, "/api/v1.0/client"),
    ("POST", "/api/v1.0/client/", 307, "/api/v1.0/client"),
])
def test_redirects(site, method, path, status, location):
    r = site.request(method, path)
    assert r.status_code == status
    assert r.headers["Location"] == location
    assert r.headers["X-XSS-Protection"] == "1; mode=block"


def test_following_redirects_from_a_client_route_ends_on_the_index(site):
    r = site.get("/some/client/side/route", allow_redirects=True)
    assert r.status_code == 200
    assert r.text == INDEX
    assert r.url == site.url + "/"


@pytest.mark.parametrize("path, body, content_type", [
    ("/docs/", "docs", "text/html; charset=utf-8"),
    ("/app.js", "console.log('corvane');\n", "text/javascript; charset=utf-8"),
    ("/assets/logo.svg", None, "image/svg+xml"),
    ("/blob", None, "application/octet-stream"),
    ("/api/v1.0/server/version", "a file, not the route", "text/plain; charset=utf-8"),
])
def test_files(site, path, body, content_type):
    r = site.get(path)
    assert r.status_code == 200
    if body is not None:
        assert r.text == body
    assert r.headers["Content-Type"] == content_type


@pytest.mark.parametrize("target", [
    "/../secret.txt",
    "/../../../../etc/passwd",
    "/%2e%2e/secret.txt",
    "/docs/..%2f..%2fsecret.txt",
    "/docs/../../secret.txt",
    "//../secret.txt",
])
def test_dot_dot_never_leaves_the_web_root(site, target):
    r = site.raw_get(target)
    assert b"outside the web root" not in r.body
    assert b"root:" not in r.body
    assert r.status == 301
    assert r.header("Location") == "/index.html"


def test_links_count_only_where_they_lead_inside_the_web_root(own_site):
    site = own_site
    for name, target in [("pw.txt", "/etc/passwd"), ("secret-link.txt", "../../secret.txt"),
                         ("etc", "/etc"), ("docs/index.html.bak", "../../../secret.txt")]:
        os.symlink(target, site.ui_dir / name)
    os.symlink("digits.txt", site.ui_dir / "digits-link.txt")
    os.symlink("docs", site.ui_dir / "docs-link")
    # Outside: as if there were no file, so the request goes on to the no-route answer.
    for target in ("/pw.txt", "/secret-link.txt", "/etc/passwd", "/etc/", "/docs/index.html.bak"):
        r = site.raw_get(target)
        assert b"root:" not in r.body and b"outside the web root" not in r.body, target
        assert (r.status, r.header("Location")) == (301, "/index.html"), target
    # Inside: served like the file or directory they name.
    assert site.get("/digits-link.txt").text == "0123456789"
    assert site.get("/docs-link/").text == "docs"


@pytest.mark.parametrize("target", ["/%00", "/index.html%00", "/app.js%00.png", "/docs%00/"])
def test_nul_in_path_goes_through_the_chain(site, target):
    r = site.raw_get(target)
    assert r.status == 301
    assert r.header("Location") == "/index.html"
    security_in_order(r)


def test_missing_ui_directory_sends_every_page_to_index(corvane_factory):
    c = corvane_factory(ui=None).start()
    for path in ("/", "/index.html", "/app.js", "/x/y"):
        r = c.get(path)
        assert r.status_code == 301, path
        assert r.headers["Location"] == "/index.html", path


def test_file_removed_after_start_is_not_found_later(own_site):
    site = own_site
    assert site.get("/app.js").status_code == 200
    (site.ui_dir / "app.js").unlink()
    r = site.get("/app.js")
    assert r.status_code == 301
    assert r.headers["Location"] == "/index.html"


def test_head_has_length_but_no_body(site):
    r = site.raw_get("/digits.txt", method="HEAD")
    assert r.status == 200
    assert r.header("Content-Length") == "10"
    assert r.body == b""
    # Nothing is left on the connection: a body would show up as junk before the next reply.
    with site.connect() as sock:
        host = "Host: %s:%d\r\n" % (site.host, site.port)
        sock.sendall(("HEAD /digits.txt HTTP/1.1\r\n%s\r\nGET /digits.txt HTTP/1.1\r\n%s\r\n"
                      % (host, host)).encode())
        first, rest = read_response(sock, head_request=True)
        second, _ = read_response(sock, buffer=rest)
        assert first.status == 200 and second.status == 200
        assert second.body == b"0123456789"


# --- conditional and range requests ------------------------------------------------------------

@pytest.mark.parametrize("headers, status, body", [
    ({"If-Modified-Since": MTIME_TEXT}, 304, b""),
    ({"If-Modified-Since": formatdate(MTIME - 1, usegmt=True)}, 200, b"0123456789"),
    ({"If-Unmodified-Since": formatdate(MTIME - 1, usegmt=True)}, 412, b""),
    ({"If-Unmodified-Since": MTIME_TEXT}, 200, b"0123456789"),
    ({"Range": "bytes=2-4"}, 206, b"234"),
    ({"Range": "bytes=-3"}, 206, b"789"),
    ({"Range": "bytes=50-"}, 416, b"invalid range: failed to overlap\n"),
    ({"Range": "bytes=1-2", "If-Range": MTIME_TEXT}, 206, b"12"),
    ({"Range": "bytes=1-2", "If-Range": formatdate(MTIME + 60, usegmt=True)}, 200,
     b"0123456789"),
])
def test_conditional_and_range_requests(site, headers, status, body):
    r = site.get("/digits.txt", headers=headers)
    assert r.status_code == status
    assert r.content == body
    if status == 206:
        assert r.headers["Content-Range"].startswith("bytes ")
        assert r.headers["Content-Range"].endswith("/10")
    if status == 416:
        assert r.headers["Content-Range"] == "bytes */10"


def test_multiple_ranges(site):
    r = site.get("/digits.txt", headers={"Range": "bytes=0-1,8-"})
    assert r.status_code == 206
    ctype = r.headers["Content-Type"]
    assert ctype.startswith("multipart/byteranges; boundary=")
    boundary = ctype.split("boundary=", 1)[1].encode()
    parts = [p for p in r.content.split(b"--" + boundary) if p.strip(b"\r\n-")]
    assert len(parts) == 2
    assert b"Content-Range: bytes 0-1/10\r\n" in parts[0] and parts[0].endswith(b"\r\n01\r\n")
    assert b"Content-Range: bytes 8-9/10\r\n" in parts[1] and parts[1].endswith(b"\r\n89\r\n")
    assert int(r.headers["Content-Length"]) == len(r.content)


# --- bad input and slow clients ----------------------------------------------------------------

BAD_REQUESTS = {
    "request-line": (b"GARBAGE\r\n\r\n", 400),
    "header-without-colon": (b"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400),
    "nul-in-header": (b"GET / HTTP/1.1\r\nHost: x\r\nName: a\x00b\r\n\r\n", 400),
    "bad-escape": (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "short-escape": (b"GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "no-host": (b"GET / HTTP/1.1\r\n\r\n", 400),
    "two-hosts": (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    "relative-target": (b"GET noslash HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "bad-version": (b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400),
    "bad-length": (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400),
    "two-lengths": (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                    b"Content-Length: 2\r\n\r\nab", 400),
    "length-and-chunked": (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                           b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    "unknown-coding": (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400),
    "header-too-big": (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
                       431),
    "length-too-big": (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413),
    "chunks-too-big": (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"100001\r\n" + b"a" * 0x100001 + b"\r\n0\r\n\r\n", 413),
}


@pytest.mark.parametrize("name", sorted(BAD_REQUESTS))
def test_bad_requests_are_refused_and_service_goes_on(site, name):
    data, status = BAD_REQUESTS[name]
    r = site.raw(data)
    assert r.status == status
    assert r.header("Connection") == "close"
    assert site.get("/").status_code == 200
    assert site.alive()


def test_body_limit_is_one_mebibyte(site):
    ok = site.post("/nowhere", data=b"x" * (1 << 20))
    assert ok.status_code == 301
    too_big = site.post("/nowhere", data=b"x" * ((1 << 20) + 1))
    assert too_big.status_code == 413


def test_chunked_body_within_the_limit_is_read(site):
    with site.connect() as sock:
        sock.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5\r\nhello\r\n0\r\n\r\nGET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        first, rest = read_response(sock)
        second, _ = read_response(sock, buffer=rest)
        assert first.status == 301
        assert second.body == b"0123456789"


def test_expect_continue(site):
    with site.connect() as sock:
        sock.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                     b"Expect: 100-continue\r\n\r\n")
        interim, rest = read_response(sock)
        assert interim.status == 100
        sock.sendall(b"hello")
        final, _ = read_response(sock, buffer=rest)
        assert final.status == 301


def test_keep_alive_and_pipelining(site):
    with site.connect() as sock:
        host = "Host: %s:%d\r\n" % (site.host, site.port)
        sock.sendall(("GET /digits.txt HTTP/1.1\r\n%s\r\nGET /nowhere HTTP/1.1\r\n%s\r\n"
                      % (host, host)).encode())
        first, rest = read_response(sock)
        second, rest = read_response(sock, buffer=rest)
        assert (first.status, first.body) == (200, b"0123456789")
        assert second.status == 301
        sock.sendall(("GET / HTTP/1.1\r\n%sConnection: close\r\n\r\n" % host).encode())
        third, rest = read_response(sock, buffer=rest)
        assert third.status == 200 and third.header("Connection") == "close"
        assert sock.recv(1) == b""


def test_http10_closes_unless_asked_to_keep_alive(site):
    with site.connect() as sock:
        sock.sendall(b"GET /digits.txt HTTP/1.0\r\n\r\n")
        r, _ = read_response(sock)
        assert r.status == 200
        assert sock.recv(1) == b""
    with site.connect() as sock:
        sock.sendall(b"GET /digits.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        r, rest = read_response(sock)
        assert r.header("Connection") == "keep-alive"
        sock.sendall(b"GET /digits.txt HTTP/1.0\r\n\r\n")
        r, _ = read_response(sock, buffer=rest)
        assert r.body == b"0123456789"


@pytest.mark.parametrize("connection", ["", "Connection: keep-alive\r\n"])
def test_http10_chunked_request_is_answered_then_closed(site, connection):
    # HTTP/1.0 has no chunked framing: where such a body ends is a guess, so nothing may
    # follow it on the connection.
    with site.connect() as sock:
        sock.sendall(b"POST /nowhere HTTP/1.0\r\nHost: x\r\n" + connection.encode() +
                     b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                     b"GET /digits.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        first, rest = read_response(sock)
        assert first.status == 301
        assert first.header("Connection") != "keep-alive"
        assert rest == b"" and sock.recv(1) == b""


def test_slow_and_idle_clients_do_not_block_others(site):
    idle = [site.connect() for _ in range(64)]
    slow = []
    try:
        for sock in idle[:32]:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")  # a header never finished
        for _ in range(8):
            sock = site.connect()
            sock.sendall(b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab")
            slow.append(sock)
        session = requests.Session()
        for _ in range(20):
            assert session.get(site.url + "/digits.txt", timeout=10).text == "0123456789"
    finally:
        for sock in idle + slow:
            sock.close()
    assert site.get("/").status_code == 200


def test_client_that_vanishes_mid_response_is_harmless(own_site):
    site = own_site
    site.write_ui("big.bin", b"\x00" * (8 << 20))
    for _ in range(5):
        with site.connect() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            sock.recv(100)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    assert site.get("/").status_code == 200
    assert site.alive()


def test_many_concurrent_clients(site):
    errors = []

    def worker():
        try:
            with requests.Session() as s:
                for _ in range(20):
                    r = s.get(site.url + "/digits.txt", timeout=10)
                    assert r.status_code == 200 and r.text == "0123456789"
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


# --- the request log ---------------------------------------------------------------------------

def test_one_request_log_line_per_request(own_site):
    site = own_site
    site.get("/digits.txt")
    site.get("/nowhere?a=1")
    site.raw(b"GET /a%0Ab HTTP/1.1\r\nHost: x\r\n\r\n")
    entries = site.wait_for(lambda: len(site.request_log()) >= 3 and site.request_log(),
                            what="three request-log lines")
    assert [(e["status"], e["method"], e["path"]) for e in entries[-3:]] == [
        (200, "GET", "/digits.txt"), (301, "GET", "/nowhere?a=1"), (301, "GET", "/a\nb")]
    assert all(e["client"] == "127.0.0.1" for e in entries)
    # A decoded line break in a path never splits the log line.
    assert all(line.startswith("[corvane] ") for line in site.stdout().splitlines())
    # Request logs go to standard output only.
    assert "[corvane]" not in site.stderr()
