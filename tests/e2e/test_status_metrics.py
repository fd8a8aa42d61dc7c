"""The status route and /metrics, which exist whether or not a WireGuard device is set, and a
device that cannot be reached: the API keeps serving and storing, the status and the metrics
say what failed. A live device is driven by tests/wireguard/test_live_device.py."""

import secrets
import shutil

import pytest

from api_helpers import CLIENT_PATH, SERVER_PATH, create
from metrics_helpers import scrape

STATUS_PATH = "/api/v1.0/status"


@pytest.mark.not_through_proxy("asks for paths and methods without a route, on purpose; Prism also follows redirects itself")
def test_without_a_device(corvane):
    r = corvane.get(STATUS_PATH)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.json() == {
        "device": None, "error": "no WireGuard device is set (CORVANE_WG_DEVICE)",
        "publicKey": None, "listenPort": None, "lastApply": None, "interfaceDiffers": False,
        "interfaceDifferences": [], "restartNeeded": False, "restartReasons": [], "peers": []}

    create(corvane, name="one")
    create(corvane, name="two", enable=False)
    assert corvane.get(CLIENT_PATH).status_code == 200
    assert corvane.get(CLIENT_PATH + "/").status_code == 301
    assert corvane.get("/no/such/page").status_code == 301
    assert corvane.request("BREW", "/api/v1.0/client").status_code == 301

    metrics = scrape(corvane)
    assert metrics.value("corvane_clients_stored") == 2
    assert metrics.value("corvane_clients_enabled") == 1
    assert metrics.value("corvane_wireguard_applies_total") == 0
    assert not [n for n in metrics.samples if n.startswith("corvane_wireguard_peer")]
    assert "corvane_wireguard_device_up" not in metrics.samples

    requests_total = "corvane_http_requests_total"
    assert metrics.value(requests_total, method="POST", route=CLIENT_PATH, status="200") == 2
    assert metrics.value(requests_total, method="GET", route=CLIENT_PATH, status="200") == 1
    assert metrics.value(requests_total, method="GET", route=STATUS_PATH, status="200") == 1
    # Requests that match no route are counted together, never by their path or odd method.
    assert metrics.value(requests_total, method="GET", route="(none)", status="301") == 2
    assert metrics.value(requests_total, method="other", route="(none)", status="301") == 1
    assert metrics.types["corvane_http_request_duration_seconds"] == "histogram"
    duration = "corvane_http_request_duration_seconds"
    assert metrics.value(duration + "_count", method="POST", route=CLIENT_PATH) == 2
    buckets = metrics.all(duration + "_bucket", method="POST", route=CLIENT_PATH)
    assert [l["le"] for l, _ in buckets][-1] == "+Inf"
    counts = [v for _, v in buckets]
    assert counts == sorted(counts) and counts[-1] == 2
    assert metrics.value(duration + "_sum", method="POST", route=CLIENT_PATH) > 0

    assert metrics.value("process_resident_memory_bytes") > 1 << 20
    assert metrics.value("process_open_fds") >= 3
    assert metrics.value("process_start_time_seconds") > 1.5e9

    # The new setting unset: nothing else is logged.
    assert not [e for e in corvane.logs() if "device" in e.get("msg", "")]


def test_requests_refused_before_any_route_are_counted(corvane):
    refused = {
        431: b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n",
        400: b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        413: b"POST /api/v1.0/client HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
    }
    for status, data in refused.items():
        assert corvane.raw(data).status == status
    metrics = scrape(corvane)
    for status in refused:
        # Counted with the requests that matched no route, by method where it could be read.
        found = metrics.all("corvane_http_requests_total", route="(none)", status=str(status))
        assert sum(v for _, v in found) == 1, (status, found)
    assert metrics.value("corvane_http_requests_total", method="GET", route="(none)",
                         status="400") == 1


def test_device_that_cannot_be_reached(corvane_factory):
    if shutil.which("wg") is None:
        pytest.skip("needs wg (wireguard-tools)")
    name = "cvnone" + secrets.token_hex(3)
    corvane = corvane_factory(env={"CORVANE_WG_DEVICE": name}).start()

    # Besides the start-up warning that every origin may administer (no password, no origins).
    warnings = [w for w in corvane.logs(level="warning")
                if not w["msg"].startswith("access control is off and every origin is allowed")]
    assert len(warnings) == 1, corvane.stderr()
    assert warnings[0]["device"] == name and warnings[0]["err"]
    failed = corvane.logs(msg="failed to apply interface file to device", level="error")
    assert len(failed) == 1 and failed[0]["err"] == warnings[0]["err"]

    # An apply failure never changes an answer or a stored record.
    client = create(corvane, name="still served")
    assert (corvane.conf_dir / client["id"]).exists()
    assert client["publicKey"] in (corvane.conf_dir / "wg0.conf").read_text()
    server = corvane.get(SERVER_PATH).json()
    assert corvane.request("PATCH", SERVER_PATH, json=dict(server, listenPort=51000)).status_code == 200
    corvane.wait_for(lambda: len(corvane.logs(msg="failed to apply interface file to device")) >= 2,
                     what="the next change to try again")

    status = corvane.get(STATUS_PATH).json()
    assert status["device"] == name
    assert status["error"]
    assert status["lastApply"]["success"] is False and status["lastApply"]["error"]
    assert status["publicKey"] is None and status["peers"] == []

    metrics = scrape(corvane)
    assert metrics.value("corvane_wireguard_device_up", device=name) == 0
    assert metrics.value("corvane_wireguard_applies_total") >= 2
    assert (metrics.value("corvane_wireguard_apply_failures_total")
            == metrics.value("corvane_wireguard_applies_total"))
    assert not [n for n in metrics.samples if n.startswith("corvane_wireguard_peer")]


@pytest.mark.parametrize("value,why", [
    ("wg 0", "may only hold letters, digits and _=+.-"),
    ("a-name-too-long-for-linux", "must be 1 to 15 characters long"),
    ("-wg0", "is not an interface name"),
])
def test_bad_device_name_stops_start_up(corvane_factory, value, why):
    result = corvane_factory(env={"CORVANE_WG_DEVICE": value}).run_to_exit()
    assert result.code == 1
    assert result.fatal()["msg"] == "CORVANE_WG_DEVICE " + why
    assert result.fatal()["value"] == value
