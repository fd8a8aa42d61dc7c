"""The API description (api/openapi.yaml) against the service: it names every route the engine
registers, by method, path and name, and nothing more; the service serves it as JSON, publicly,
with access control on too."""

import pathlib
import re
import subprocess

import pytest
import yaml

from conftest import BIN

DESCRIPTION = pathlib.Path(__file__).resolve().parents[2] / "api" / "openapi.yaml"
OPENAPI_PATH = "/api/v1.0/openapi.json"
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
# What debug mode prints for each route as it is registered.
ROUTE_LINE = re.compile(r"^\[corvane-debug\] (\S+)\s+(\S+)\s+--> (\S+) \(\d+ handlers\)$")


def description():
    return yaml.safe_load(DESCRIPTION.read_text())


def described_routes():
    return sorted((method.upper(), path, operation["operationId"])
                  for path, item in description()["paths"].items()
                  for method, operation in item.items() if method in METHODS)


def registered_routes(corvane):
    lines = corvane.wait_for(
        lambda: [m.groups() for m in map(ROUTE_LINE.match, corvane.stdout().splitlines()) if m],
        what="the route lines")
    # The engine writes a parameter ":id", the description "{id}".
    return sorted((method, re.sub(r":(\w+)", r"{\1}", path), name) for method, path, name in lines)


@pytest.fixture(scope="module")
def password_hash(tmp_path_factory):
    out = subprocess.run([BIN, "hash-password"], input="contract\n", capture_output=True,
                         text=True, timeout=60, cwd=tmp_path_factory.mktemp("hash"))
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("access_control", [False, True])
def test_description_names_every_route_and_no_other(corvane_factory, password_hash,
                                                    access_control):
    env = {"CORVANE_MODE": "debug"}
    if access_control:
        env["CORVANE_ADMIN_PASSWORD_HASH"] = password_hash
    corvane = corvane_factory(env=env).start()
    registered = registered_routes(corvane)
    described = described_routes()
    assert [r for r in registered if r not in described] == [], "routes the description lacks"
    assert [r for r in described if r not in registered] == [], "described routes not served"


def test_every_operation_answers_its_failures_and_access_refusals():
    # A route that can fail names the reason headers of its failure answers; one that access
    # control guards names its refusals.
    doc = description()
    for path, item in doc["paths"].items():
        for method, operation in item.items():
            if method not in METHODS:
                continue
            where = "%s %s" % (method.upper(), path)
            responses = operation["responses"]
            assert "200" in responses, where
            assert {"421", "503"} <= set(responses), where
            public = operation.get("security") == []
            assert ("401" in responses) != public or path == "/api/v1.0/session", where


@pytest.mark.parametrize("access_control", [False, True])
def test_service_serves_the_description(corvane_factory, password_hash, access_control):
    env = {"CORVANE_ADMIN_PASSWORD_HASH": password_hash} if access_control else {}
    corvane = corvane_factory(env=env).start()
    r = corvane.get(OPENAPI_PATH)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    version = corvane.get("/api/v1.0/server/version").json()["version"]
    expected = description()
    expected["info"]["version"] = version
    assert r.json() == expected
    # Compact, like every JSON answer.
    assert b"\n" not in r.content and b'": ' not in r.content[:200]
