"""Start-up: configuration from the environment and .env, the configuration directory, the
run mode and the listen address."""

import json
import socket

import pytest

from conftest import UNSET, free_port


def start_line(logs):
    assert logs, "no log line at all"
    first = logs[0]
    assert first["level"] == "info"
    assert first["msg"].startswith("Starting Corvane version: ")
    return first["msg"][len("Starting Corvane version: "):]


def test_missing_dotenv_is_fatal_after_the_start_line(corvane_factory):
    result = corvane_factory(dotenv=None).run_to_exit()
    assert result.code == 1
    start_line(result.logs)
    fatal = result.fatal()
    assert fatal["msg"] == "failed to load .env file"
    assert "no such file or directory" in fatal["err"]
    assert result.logs[-1] is fatal


def test_malformed_dotenv_names_the_line_without_its_text(corvane_factory):
    result = corvane_factory(dotenv="WG_CONF_DIR=./data\nSMTP_PASSWORD hunter2\n").run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "failed to load .env file"
    assert "line 2" in fatal["err"]
    assert "hunter2" not in result.stderr


def test_empty_dotenv_is_accepted(corvane_factory):
    port = free_port()
    c = corvane_factory(dotenv="", env={
        "WG_CONF_DIR": "./data", "WG_INTERFACE_NAME": "wg0.conf",
        "SERVER": "127.0.0.1", "PORT": str(port)}).start()
    assert c.get("/").status_code == 200


def test_environment_wins_over_dotenv(corvane_factory):
    port = free_port()
    c = corvane_factory(
        dotenv={"WG_CONF_DIR": "./from-file", "WG_INTERFACE_NAME": "wg0.conf",
                "SERVER": "127.0.0.1", "PORT": "1"},
        env={"WG_CONF_DIR": "./from-env", "PORT": str(port)}).start()
    assert (c.dir / "from-env").is_dir()
    assert not (c.dir / "from-file").exists()
    assert c.get("/").status_code == 200


def test_empty_environment_value_still_wins_over_dotenv(corvane_factory):
    c = corvane_factory(env={"WG_CONF_DIR": ""})
    result = c.run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "failed to create directory"
    assert fatal["dir"] == ""
    assert not (c.dir / "data").exists()


@pytest.mark.parametrize("raw, cleaned, err", [
    (UNSET, "", "mkdir : no such file or directory"),
    ("", "", "mkdir : no such file or directory"),
    ("./conf", "conf", "mkdir conf: file exists"),
    ("./missing//parent/./child/", "missing/parent/child",
     "mkdir missing/parent/child: no such file or directory"),
    ("missing/../gone//x/", "gone/x", "mkdir gone/x: no such file or directory"),
    # A status query that fails for another reason than absence is reported as it is.
    ("conf/sub", "conf/sub", "stat conf/sub: not a directory"),
])
def test_configuration_directory_cannot_be_created(corvane_factory, raw, cleaned, err):
    dotenv = {"WG_INTERFACE_NAME": "wg0.conf", "SERVER": "127.0.0.1", "PORT": str(free_port())}
    if raw is not UNSET:
        dotenv["WG_CONF_DIR"] = raw
    c = corvane_factory(dotenv=dotenv)
    (c.dir / "conf").write_text("a regular file")
    result = c.run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "failed to create directory"
    assert fatal["dir"] == cleaned
    assert fatal["err"] == err
    assert result.logs[-1] is fatal


def test_configuration_directory_is_created_with_mode_755(corvane_factory):
    c = corvane_factory(dotenv={"WG_CONF_DIR": "./data/", "WG_INTERFACE_NAME": "wg0.conf",
                                "SERVER": "127.0.0.1", "PORT": str(free_port())}).start()
    mode = (c.dir / "data").stat().st_mode & 0o777
    assert mode == 0o755 & ~current_umask()


def current_umask():
    import os
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


def test_first_start_writes_server_record_and_interface_file(corvane):
    assert (corvane.conf_dir / "server.json").is_file()
    assert (corvane.conf_dir / "wg0.conf").is_file()
    json.loads((corvane.conf_dir / "server.json").read_text())


def test_missing_interface_name(corvane_factory):
    dotenv = {"WG_CONF_DIR": "./data", "SERVER": "127.0.0.1", "PORT": str(free_port())}
    first = corvane_factory(dotenv=dotenv)
    result = first.run_to_exit()
    assert result.code == 1
    assert result.fatal()["msg"] == "server.json doesnt not exists and can not read it"
    assert (first.conf_dir / "server.json").is_file()

    # The record is there now, so the next start fails only when it renders.
    result = corvane_factory(root=first.dir, dotenv=dotenv).run_to_exit()
    assert result.code == 1
    assert result.fatal()["msg"] == "failed to dump wg config file"


def test_port_in_use_is_fatal(corvane_factory):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        result = corvane_factory(port=port).run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "failed to start server"
    assert fatal["err"] == "listen tcp 127.0.0.1:%d: bind: address already in use" % port


@pytest.mark.parametrize("server, port, text", [
    ("::1", "5000", "too many colons"),
    ("127.0.0.1", "http", "invalid port"),
    ("127.0.0.1", "70000", "invalid port"),
    ("no-such-host.invalid", "5000", "lookup no-such-host.invalid"),
])
def test_unusable_listen_address_is_fatal(corvane_factory, server, port, text):
    result = corvane_factory(dotenv={"WG_CONF_DIR": "./data", "WG_INTERFACE_NAME": "wg0.conf",
                                     "SERVER": server, "PORT": port}).run_to_exit()
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == "failed to start server"
    assert text in fatal["err"]


def test_empty_server_and_port_listen_everywhere_on_a_chosen_port(corvane_factory):
    c = corvane_factory(dotenv={"WG_CONF_DIR": "./data", "WG_INTERFACE_NAME": "wg0.conf",
                                "SERVER": "", "PORT": ""})
    c._spawn()
    ports = c.wait_for(c.listening_ports, what="a listening socket")
    assert len(ports) == 1
    table, address, port = ports[0]
    assert port != 0
    # The wildcard address of its family: every interface.
    assert set(address) == {"0"}
    c.port = port
    assert c.get("/").status_code == 200
    if table.endswith("tcp6"):
        with socket.create_connection(("::1", port), timeout=5) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert s.recv(12).startswith(b"HTTP/1.1 200")


@pytest.mark.parametrize("where, mode, debug", [
    ("env", UNSET, False),
    ("env", "", False),
    ("env", "release", False),
    ("env", "test", False),
    ("env", "debug", True),
    ("dotenv", "debug", True),
    # The early check sees the process environment only; .env's value just is not "debug".
    ("dotenv", "verbose", False),
    ("dotenv", "Debug", False),
])
def test_run_modes(corvane_factory, where, mode, debug):
    port = free_port()
    dotenv = {"WG_CONF_DIR": "./data", "WG_INTERFACE_NAME": "wg0.conf",
              "SERVER": "127.0.0.1", "PORT": str(port)}
    env = {}
    if where == "dotenv":
        dotenv["CORVANE_MODE"] = mode
    else:
        env["CORVANE_MODE"] = mode
    c = corvane_factory(dotenv=dotenv, env=env).start()
    c.get("/")
    c.wait_for(c.request_log, what="a request-log line")
    out = c.stdout()
    if debug:
        assert "[corvane-debug] Listening and serving HTTP on 127.0.0.1:%d" % port in out
        assert "\x1b[" not in out  # standard output is a file, not a terminal
    else:
        assert "[corvane-debug]" not in out
        # Release mode: only request-log lines, without colours.
        assert all(line.startswith("[corvane] ") for line in out.splitlines())
        assert "\x1b[" not in out


def test_debug_mode_lists_registered_routes(corvane_factory):
    c = corvane_factory(env={"CORVANE_MODE": "debug"}).start()
    routes = [line for line in c.stdout().splitlines() if "-->" in line]
    # Whatever the API registers, each route is printed once with its method and path.
    for line in routes:
        assert line.startswith("[corvane-debug] ")
        method, path = line.split()[1:3]
        assert method.isupper() and path.startswith("/")


@pytest.mark.parametrize("mode", ["verbose", "DEBUG", "1"])
def test_unknown_run_mode_stops_before_the_start_line(corvane_factory, mode):
    result = corvane_factory(env={"CORVANE_MODE": mode}).run_to_exit()
    assert result.code == 1
    assert "Starting Corvane" not in result.stderr
    assert "CORVANE_MODE" in result.stderr
    assert result.fatal()["value"] == mode


def test_version_line_matches_the_version_endpoint(corvane):
    version = start_line(corvane.logs())
    r = corvane.get("/api/v1.0/server/version")
    if r.status_code == 200:
        assert r.json() == {"version": version}


NO_UI = "no web interface: the directory is missing, every page is redirected"


def test_missing_web_interface_is_warned_once_and_answers_stay(corvane_factory):
    c = corvane_factory(ui=None).start()
    warnings = [w for w in c.logs(level="warning") if w["msg"].startswith("no web interface")]
    assert [(w["msg"], w.get("dir")) for w in warnings] == [(NO_UI, "./ui/dist")], c.stderr()
    for path in ("/", "/index.html"):
        r = c.get(path)
        assert r.status_code == 301, path
        assert r.headers["Location"] == "/index.html", path


def test_web_interface_present_is_not_warned_about(corvane):
    assert corvane.logs(msg=NO_UI) == []
