"""The subcommands as an administrator runs them on a server: as root into a directory that the
service's own user owns (the service, started as that user, must still read and replace every
file), from another directory with --env, and before the service's first start."""

import grp
import os
import pathlib
import pwd
import shutil
import stat
import subprocess
import tempfile

import pytest
from api_helpers import CLIENT_PATH, client_body
from conftest import BIN, SANITIZER_MARKERS, Corvane, free_port
from import_helpers import HandwrittenServer, run_import

SERVICE_USER, SERVICE_GROUP = "nobody", "nogroup"
PASSWORD = "correct horse battery staple"


def run_cli(cwd, env, *args):
    result = subprocess.run([BIN, *map(str, args)], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=60)
    for marker in SANITIZER_MARKERS:
        assert marker not in result.stderr, "sanitizer report:\n" + result.stderr
    return result


def owners(directory):
    """(user, group, mode) of the directory and of everything in it, by path."""
    out = {}
    for path in [directory, *sorted(directory.rglob("*"))]:
        st = path.lstat()
        out[str(path.relative_to(directory))] = (pwd.getpwuid(st.st_uid).pw_name,
                                                 grp.getgrgid(st.st_gid).gr_name,
                                                 stat.S_IMODE(st.st_mode))
    return out


class ServiceAs(Corvane):
    """Corvane started as another user, as systemd's User= and Group= would start it."""

    def _spawn(self):
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            ["setpriv", "--reuid", SERVICE_USER, "--regid", SERVICE_GROUP, "--init-groups", "--",
             BIN], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL, stdout=self._stdout,
            stderr=self._stderr)


@pytest.fixture
def shared_dir():
    """A directory the service's user can reach (pytest's own temporary root is root's alone);
    removed with everything in it at the end."""
    if os.geteuid() != 0:
        pytest.skip("running the commands as root and the service as another user needs root")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is missing")
    try:
        pwd.getpwnam(SERVICE_USER)
        grp.getgrnam(SERVICE_GROUP)
    except KeyError:
        pytest.skip("no user %s and group %s on this machine" % (SERVICE_USER, SERVICE_GROUP))
    path = pathlib.Path(tempfile.mkdtemp(prefix="corvane-commands-", dir="/tmp"))
    path.chmod(0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def test_import_and_token_as_root_leave_files_the_service_user_can_use(shared_dir):
    hashed = subprocess.run([BIN, "hash-password"], input=PASSWORD + "\n", capture_output=True,
                            text=True, timeout=60, cwd=shared_dir)
    assert hashed.returncode == 0, hashed.stderr
    port = free_port()
    service = ServiceAs(shared_dir / "svc", port=port, dotenv={
        "WG_CONF_DIR": "./data", "WG_INTERFACE_NAME": "wg0.conf", "SERVER": "127.0.0.1",
        "PORT": str(port), "CORVANE_ADMIN_PASSWORD_HASH": "'%s'" % hashed.stdout.strip()})
    data = service.dir / "data"
    # As the package makes it: the service's user alone may enter.
    data.mkdir(mode=0o700)
    shutil.chown(data, SERVICE_USER, SERVICE_GROUP)

    # Run as root, twice (the second replaces the first and keeps it in a backup directory).
    files = HandwrittenServer().write(shared_dir / "wireguard")
    for args in (files, ["--replace", *files]):
        result = run_import(service, *args)
        assert result.code == 0, result.stderr
    tokens = {}
    for name in ("monitor", "deploy"):
        made = run_cli(service.dir, service.env, "token", "create", name,
                       *(["--read-only"] if name == "monitor" else []))
        assert made.returncode == 0, made.stderr
        tokens[name] = {"Authorization": "Bearer " + made.stdout.strip()}

    found = owners(data)
    backups = [name for name in found if name.startswith("import-backup-") and "/" not in name]
    assert len(backups) == 1, found
    assert found.pop(".") == (SERVICE_USER, SERVICE_GROUP, 0o700)
    assert found.pop(backups[0]) == (SERVICE_USER, SERVICE_GROUP, 0o700)
    # Two clients, server.json, wg0.conf and the tokens; in the backup the first import's two
    # clients and server.json, and a copy of its wg0.conf.
    assert len(found) == 9, found
    assert set(found.values()) == {(SERVICE_USER, SERVICE_GROUP, 0o600)}, found

    try:
        service.start()
        listed = service.get(CLIENT_PATH, headers=tokens["monitor"])
        assert listed.status_code == 200, service.stderr()
        assert sorted(c["name"] for c in listed.json()) == ["laptop", "phone"]
        # And it may still replace what root wrote: a change re-renders the interface file.
        created = service.post(CLIENT_PATH, json=client_body(name="desk"),
                               headers=tokens["deploy"])
        assert created.status_code == 200, service.stderr()
        assert (data / "wg0.conf").read_text().count("[Peer]") == 3
    finally:
        service.stop()
    assert pwd.getpwuid((data / "wg0.conf").stat().st_uid).pw_name == SERVICE_USER

    # The service's user cannot have root read or overwrite another file for it: a link of
    # its own in the directory is not followed.
    secret = shared_dir / "root-only"
    secret.write_text("root's alone\n")
    secret.chmod(0o600)
    (data / "wg0.conf").unlink()
    (data / "wg0.conf").symlink_to(secret)
    os.lchown(data / "wg0.conf", pwd.getpwnam(SERVICE_USER).pw_uid,
              grp.getgrnam(SERVICE_GROUP).gr_gid)
    before = owners(data)
    refused = run_import(service, "--replace", *files)
    assert refused.code == 1 and "which root does not follow" in refused.stderr, refused.stderr
    assert secret.read_text() == "root's alone\n"
    assert owners(data) == before


def test_token_before_the_first_start_makes_the_directory_as_the_service_would(corvane_factory,
                                                                               tmp_path):
    first = corvane_factory(dotenv={"WG_CONF_DIR": "./conf", "WG_INTERFACE_NAME": "wg0.conf"})
    made = run_cli(first.dir, first.env, "token", "create", "deploy")
    assert made.returncode == 0, made.stderr
    assert (first.dir / "conf" / "corvane-tokens.json").is_file()

    # The service's own first start, for the mode it gives the directory.
    second = corvane_factory()
    second.start()
    assert stat.S_IMODE((first.dir / "conf").stat().st_mode) == \
        stat.S_IMODE(second.conf_dir.stat().st_mode)
    second.stop()

    # The directory the token made is one the service starts on.
    first.dotenv.update(SERVER="127.0.0.1", PORT=str(first.port))
    first._write_files()
    first.start()
    assert (first.dir / "conf" / "server.json").is_file()

    # Only the configuration directory is made, and only one level, as the service does.
    for settings, missing in ((
            {"WG_CONF_DIR": "./a/b"}, "a"),
            ({"WG_CONF_DIR": "./c", "CORVANE_TOKEN_FILE": "./d/tokens.json"}, "c")):
        other = corvane_factory(dotenv=settings)
        refused = run_cli(other.dir, other.env, "token", "create", "deploy")
        assert refused.returncode == 1 and refused.stdout == "", refused
        assert "no such file or directory" in refused.stderr
        assert not (other.dir / missing).exists()
    # A name that cannot be a token's makes nothing either.
    other = corvane_factory(dotenv={"WG_CONF_DIR": "./e"})
    assert run_cli(other.dir, other.env, "token", "create", "-x").returncode == 1
    assert not (other.dir / "e").exists()


def test_env_option_names_the_settings_file_from_any_directory(corvane_factory, tmp_path):
    c = corvane_factory(dotenv=None)
    settings = tmp_path / "settings" / "corvane.env"
    settings.parent.mkdir()
    settings.write_text("WG_CONF_DIR=%s\nWG_INTERFACE_NAME=wg0.conf\n" % (c.dir / "data"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    # Without it the working directory's .env is read, as before.
    assert "failed to load .env file" in run_cli(elsewhere, c.env, "token", "list").stderr
    for form in (["--env", settings], ["--env=%s" % settings]):
        for args in (["token", *form, "create", "ci"], [*form, "token", "list"]):
            out = run_cli(elsewhere, c.env, *args)
            assert out.returncode == 0, (args, out.stderr)
        assert run_cli(elsewhere, c.env, "token", "revoke", "ci", *form).returncode == 0
    assert (c.dir / "data" / "corvane-tokens.json").is_file()

    files = HandwrittenServer().write(tmp_path / "wireguard")
    imported = run_cli(elsewhere, c.env, "import", "--env", settings, *files)
    assert imported.returncode == 0, imported.stderr
    assert (c.dir / "data" / "server.json").is_file()
    assert "--env FILE" in run_cli(elsewhere, c.env, "import", "--help").stdout

    missing = run_cli(elsewhere, c.env, "token", "list", "--env", tmp_path / "none.env")
    assert missing.returncode == 1
    assert "failed to load .env file" in missing.stderr and "none.env" in missing.stderr
    for bad in (["token", "list", "--env"], ["token", "list", "--env="], ["--env", settings]):
        out = run_cli(elsewhere, c.env, *bad)
        assert out.returncode == 2, (bad, out.stderr)
    # After "--" it is an import's file name, no option.
    out = run_cli(elsewhere, c.env, "import", "--env", settings, "--", "--env")
    assert out.returncode == 1 and "cannot read --env" in out.stderr, out.stderr
