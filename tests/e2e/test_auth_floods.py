"""Access control under pressure, through the real binary: sign-in floods that must not stall
the other routes, the client address behind a trusted proxy, and cookie requests that another
site's page made the browser send."""

import concurrent.futures
import http.client
import json
import time

import pytest

from api_helpers import CLIENT_PATH, client_body
from test_auth import PASSWORD, SESSION_PATH, password_hash, secured, send  # noqa: F401


def sign_in_from(c, source, password):
    """One sign-in over a connection from `source` (a loopback address of its own)."""
    conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=60, source_address=(source, 0))
    try:
        conn.request("POST", SESSION_PATH, body=json.dumps({"password": password}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status, r.getheader("Retry-After"), r.getheader("X-Corvane-Error-Kind")
    finally:
        conn.close()


def test_a_sign_in_flood_leaves_the_other_routes_alone(secured):
    s = secured()
    c = s.c
    token = s.token("admin")
    auth = {"Authorization": "Bearer " + token}
    for i in range(20):
        assert send(c, "POST", CLIENT_PATH, headers=auth,
                    json=client_body(name="client%02d" % i)).status_code == 200

    # Five wrong passwords from each of 40 addresses: each under its own limit.
    sources = ["127.0.%d.%d" % (1 + i // 200, 1 + i % 200) for i in range(40)]
    attempts = [src for src in sources for _ in range(5)]
    listing_times = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(attempts)) as pool:
        flood = [pool.submit(sign_in_from, c, src, "wrong") for src in attempts]
        # While the flood runs, the token's listings are answered at the usual pace.
        while not all(f.done() for f in flood):
            started = time.monotonic()
            r = send(c, "GET", CLIENT_PATH, headers=auth)
            listing_times.append(time.monotonic() - started)
            assert r.status_code == 200 and len(r.json()) == 20
        answers = [f.result() for f in flood]

    statuses = [status for status, _, _ in answers]
    assert set(statuses) <= {401, 429}, statuses
    busy = [a for a in answers if a[0] == 429 and a[2] == "busy"]
    assert all(retry == "1" for _, retry, _ in busy)
    # Beyond the few that verify or wait, sign-ins were turned away at once.
    assert busy, statuses
    assert listing_times and max(listing_times) < 3.0, listing_times
    # The administrator, from an address of their own, signs in once the flood is over.
    assert sign_in_from(c, "127.0.9.9", PASSWORD)[0] == 200
    assert c.alive()


@pytest.mark.parametrize("trusted", [False, True])
def test_behind_a_trusted_proxy_one_attacker_locks_out_only_itself(secured, trusted):
    s = secured(env={"CORVANE_TRUSTED_PROXIES": "127.0.0.1"} if trusted else {})
    c = s.c

    def attempt(client, password):
        return send(c, "POST", SESSION_PATH, headers={"X-Forwarded-For": client},
                    json={"password": password})

    for _ in range(5):
        assert attempt("198.51.100.66", "wrong").status_code == 401
    assert attempt("198.51.100.66", PASSWORD).status_code == 429
    # Without the setting the header is the client's own word and is ignored: everyone behind
    # the same address shares the limit.
    r = attempt("198.51.100.1", PASSWORD)
    assert r.status_code == (200 if trusted else 429)
    failures = c.logs(msg="failed to sign in")
    assert {f["client"] for f in failures} == {"198.51.100.66" if trusted else "127.0.0.1"}
    if trusted:
        s.secrets.append(r.cookies["corvane_session"])


def test_session_requests_from_another_site_are_refused(secured):
    s = secured(env={"CORVANE_ALLOWED_ORIGINS": "https://admin.example.org"})
    c = s.c
    session = s.session()
    token = s.token("script")
    cases = [
        # (headers, expected status)
        ({}, 200),
        ({"Sec-Fetch-Site": "same-origin"}, 200),
        ({"Sec-Fetch-Site": "none"}, 200),
        ({"Sec-Fetch-Site": "same-site"}, 403),
        ({"Sec-Fetch-Site": "cross-site"}, 403),
        ({"Sec-Fetch-Site": "cross-site", "Origin": "https://admin.example.org"}, 200),
        ({"Sec-Fetch-Site": "cross-site", "Origin": "http://127.0.0.1:1"}, 403),
    ]
    for headers, status in cases:
        r = send(c, "GET", CLIENT_PATH, session=session, headers=headers)
        assert r.status_code == status, headers
        if status == 403:
            assert r.content == b""
        if status == 403 and "Origin" not in headers:
            assert r.headers["X-Corvane-Error-Kind"] == "forbidden-site"
    # A token is no credential the browser adds by itself.
    r = send(c, "GET", CLIENT_PATH, headers={"Authorization": "Bearer " + token,
                                               "Sec-Fetch-Site": "cross-site"})
    assert r.status_code == 200
    # The same-site image: refused before the handler runs, so no mail is even tried.
    client = send(c, "POST", CLIENT_PATH, session=session, json=client_body()).json()
    r = send(c, "GET", CLIENT_PATH + "/%s/email" % client["id"], session=session,
             headers={"Sec-Fetch-Site": "same-site", "Sec-Fetch-Dest": "image"})
    assert r.status_code == 403
    assert not c.logs(msg="failed to send email to client")


def test_token_file_default_lies_in_the_cleaned_directory(corvane_factory, password_hash):
    from test_auth import run_cli
    c = corvane_factory(dotenv={"WG_CONF_DIR": ".//data//", "WG_INTERFACE_NAME": "wg0.conf",
                                "SERVER": "127.0.0.1", "PORT": "0",
                                "CORVANE_ADMIN_PASSWORD_HASH": "'%s'" % password_hash})
    (c.dir / "data").mkdir()
    out = run_cli(c, "token", "create", "ci")
    assert out.returncode == 0, out.stderr
    assert "added to data/corvane-tokens.json;" in out.stderr
    assert (c.dir / "data" / "corvane-tokens.json").exists()
    # A setting the service would refuse stops the subcommand too, with the same words.
    c.env["CORVANE_IDLE_TIMEOUT"] = "soon"
    out = run_cli(c, "token", "list")
    assert out.returncode == 1
    assert "CORVANE_IDLE_TIMEOUT must be a whole number of seconds from 1 to 86400" in out.stderr
