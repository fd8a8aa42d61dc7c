"""The README as an administrator follows it: every command block (```sh) runs as written, in
order, against one test instance of the real binary (a block that cannot run here says why in a
`<!-- readme-test: not run (...) -->` line above it), its settings blocks (```dotenv) go into
the instance's .env, and its Prometheus scrape configuration scrapes the instance. The man page
lists the same settings and subcommands as the README."""

import grp
import os
import pathlib
import re
import shlex
import socket
import subprocess

import pytest
import requests
import yaml

from conftest import BIN, SANITIZER_MARKERS, Corvane
from import_helpers import HandwrittenServer

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
MAN_PAGE = ROOT / "dist" / "corvane.1"
COMMAND_LANGUAGES = {"sh", "bash", "shell", "console"}
MARKER = re.compile(r"^<!-- readme-test: not run \((?P<reason>.+)\) -->$")
PASSWORD = "correct horse battery staple"


class Block:
    def __init__(self, language, text, line, skip_reason):
        self.language, self.text, self.line, self.skip_reason = language, text, line, skip_reason

    def __repr__(self):
        return "README.md:%d (```%s)" % (self.line, self.language)


def readme_blocks():
    blocks, lines = [], README.read_text().splitlines()
    i = 0
    while i < len(lines):
        opening = re.match(r"^```(\S*)$", lines[i])
        if not opening:
            i += 1
            continue
        marker = MARKER.match(lines[i - 1]) if i > 0 else None
        end = lines.index("```", i + 1)
        blocks.append(Block(opening.group(1), "\n".join(lines[i + 1:end]) + "\n", i + 1,
                            marker.group("reason") if marker else None))
        i = end + 1
    return blocks


def test_every_command_block_is_marked_and_every_marker_says_why():
    blocks = readme_blocks()
    assert not [b for b in blocks if b.language == ""], "a block without a language"
    commands = [b for b in blocks if b.language in COMMAND_LANGUAGES]
    assert len([b for b in commands if b.skip_reason is None]) >= 5, commands
    for block in blocks:
        if block.skip_reason is not None:
            assert block.language in COMMAND_LANGUAGES, block
            assert len(block.skip_reason.split()) >= 5, (block, block.skip_reason)
    # A marker is only ever right above a block.
    text = README.read_text()
    assert text.count("<!-- readme-test:") == len([b for b in blocks if b.skip_reason]), \
        "a readme-test marker that is not right above a block, or malformed"


# --- running the blocks ------------------------------------------------------------------------

SUDO = """#!/bin/sh
# sudo for the test: the blocks run as the test's own user. Options are passed over.
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; break ;;
    -p|-u|-g) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
exec "$@"
"""

# wg: the running interface is not there, so what would be loaded into it is kept for the test;
# everything else goes to the real tool.
WG = """#!/bin/sh
if [ "$1" = syncconf ]; then
  printf '%s\\n' "$*" >> "{log}"
  cat "$3" > "{log}.$2"
  exit 0
fi
exec /usr/bin/wg "$@"
"""


class Sandbox:
    """One instance and the machine around it: the README's paths point into a temporary
    directory, `corvane` and `build/release/src/corvane` are the binary under test, and `sudo`
    and `wg` are stand-ins."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.port = free_port()
        self.instance = Corvane(tmp / "corvane", port=self.port, dotenv={
            "WG_CONF_DIR": "./data", "WG_INTERFACE_NAME": "wg0.conf", "SERVER": "127.0.0.1",
            "PORT": str(self.port)})
        self.dir = self.instance.dir
        bin_dir = tmp / "bin"
        bin_dir.mkdir()
        (bin_dir / "corvane").symlink_to(BIN)
        (self.dir / "build" / "release" / "src").mkdir(parents=True)
        (self.dir / "build" / "release" / "src" / "corvane").symlink_to(BIN)
        self.wg_log = tmp / "wg.log"
        for name, text in (("sudo", SUDO), ("wg", WG.replace("{log}", str(self.wg_log)))):
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        (tmp / "home").mkdir()
        for made in ("etc-wireguard", "etc-prometheus", "backups"):
            (tmp / made).mkdir()
        # The README names the machine's own paths, address and users; here they are the
        # sandbox's.
        self.substitutions = [
            ("127.0.0.1:5000", "127.0.0.1:%d" % self.port),
            ("/var/lib/corvane", str(self.dir / "data")),
            ("/etc/wireguard/", str(tmp / "etc-wireguard") + "/"),
            ("/etc/prometheus/", str(tmp / "etc-prometheus") + "/"),
            ("/var/backups/", str(tmp / "backups") + "/"),
            ("-g prometheus", "-g " + grp.getgrgid(os.getegid()).gr_name),
        ]
        self.env = dict(self.instance.env, PATH="%s:%s" % (bin_dir, os.environ["PATH"]),
                        HOME=str(tmp / "home"), GIT_CONFIG_NOSYSTEM="1")
        self.password_hash = None
        self.running = False

    def localise(self, text):
        for readme, here in self.substitutions:
            text = text.replace(readme, here)
        return text

    def run(self, block, stdin=None):
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", self.localise(block.text)],
                                cwd=self.dir, env=self.env, input=stdin, capture_output=True,
                                text=True, timeout=120)
        for marker in SANITIZER_MARKERS:
            assert marker not in result.stderr, "sanitizer report:\n" + result.stderr
        assert result.returncode == 0, "%r failed (%d) as written:\n%s\n%s%s" % (
            block, result.returncode, block.text, result.stdout, result.stderr)
        return result

    def start(self):
        if not self.running:
            self.instance.start()
            self.running = True

    def stop(self):
        if self.running:
            self.instance.stop()
            self.running = False

    def add_settings(self, block):
        """A settings block into .env, with the hash the README's own command printed in place
        of the placeholder."""
        text = block.text
        if "$argon2id$" in text:
            assert self.password_hash, "%r: no hash printed before it" % block
            text = re.sub(r"'\$argon2id\$[^']*'", "'%s'" % self.password_hash, text)
        with open(self.dir / ".env", "a") as env:
            env.write(text)
        self.stop()  # read at the next start


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The keys of a Prometheus scrape configuration this test knows how to follow.
SCRAPE_KEYS = {"job_name", "scrape_interval", "scrape_timeout", "metrics_path", "scheme",
               "authorization", "static_configs"}


def scrape(sandbox, block):
    config = yaml.safe_load(sandbox.localise(block.text))
    jobs = config["scrape_configs"]
    assert jobs and set(config) == {"scrape_configs"}, config
    for job in jobs:
        assert set(job) <= SCRAPE_KEYS, set(job) - SCRAPE_KEYS
        auth = job.get("authorization", {})
        assert set(auth) <= {"type", "credentials_file"}, auth
        assert auth.get("type", "Bearer") == "Bearer"
        headers = {}
        if "credentials_file" in auth:
            # Prometheus sends the file's content with surrounding blanks trimmed.
            token = pathlib.Path(auth["credentials_file"]).read_text().strip()
            headers["Authorization"] = "Bearer " + token
        for static in job["static_configs"]:
            for target in static["targets"]:
                url = "%s://%s%s" % (job.get("scheme", "http"), target,
                                     job.get("metrics_path", "/metrics"))
                r = requests.get(url, headers=headers, timeout=30)
                assert r.status_code == 200, (block, url, r.status_code)
                assert "corvane_clients_stored" in r.text
                # What the example scraped without its token.
                assert requests.get(url, timeout=30).status_code == 401


def test_readme_blocks_run_as_written(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("wg-quick strip, which a block runs, asks for root")
    sandbox = Sandbox(tmp_path)
    server = HandwrittenServer()
    run_blocks = []
    try:
        for block in readme_blocks():
            if block.skip_reason is not None:
                continue
            if block.language == "dotenv":
                sandbox.add_settings(block)
                continue
            if block.language == "yaml" and "scrape_configs" in block.text:
                sandbox.start()
                scrape(sandbox, block)
                run_blocks.append(block)
                continue
            if block.language not in COMMAND_LANGUAGES:
                continue
            run_blocks.append(block)
            if "hash-password" in block.text:
                out = sandbox.run(block, stdin=PASSWORD + "\n")
                sandbox.password_hash = out.stdout.strip().splitlines()[-1]
                assert sandbox.password_hash.startswith("$argon2id$"), out.stdout
            elif "corvane import" in block.text:
                # As the README says: the service stopped meanwhile, the files at hand.
                sandbox.stop()
                server_file, laptop, phone = server.write(tmp_path / "wireguard")
                (tmp_path / "etc-wireguard" / "wg0.conf").write_text(server_file.read_text())
                (sandbox.dir / "laptop.conf").write_text(laptop.read_text())
                (sandbox.dir / "phone.conf").write_text(phone.read_text())
                sandbox.run(block)
                # What `wg syncconf` got is the strip of the file the import rendered.
                stripped = subprocess.run(
                    ["wg-quick", "strip", str(sandbox.dir / "data" / "wg0.conf")],
                    capture_output=True, text=True, check=True).stdout
                assert sandbox.wg_log.read_text().startswith("syncconf wg0 "), block
                assert pathlib.Path(str(sandbox.wg_log) + ".wg0").read_text() == stripped
                assert server.laptop.public in stripped and server.phone.public in stripped
                sandbox.start()
                assert sorted(c["name"] for c in sandbox.instance.get(
                    "/api/v1.0/client", headers=admin_headers(sandbox)).json()) == \
                    ["laptop", "phone"]
            elif "git" in block.text and "/var/backups/" in block.text:
                sandbox.run(block)
                listed = subprocess.run(
                    ["git", "--git-dir", str(tmp_path / "backups" / "corvane.git"), "ls-tree",
                     "--name-only", "HEAD"], capture_output=True, text=True, check=True).stdout
                assert "server.json" in listed.split(), listed
            else:
                if "127.0.0.1:5000" in block.text:
                    sandbox.start()
                sandbox.run(block)
    finally:
        sandbox.stop()
    assert len(run_blocks) >= 6, run_blocks


def admin_headers(sandbox):
    made = subprocess.run([BIN, "token", "create", "readme-check"], cwd=sandbox.dir,
                          env=sandbox.instance.env, capture_output=True, text=True, timeout=60)
    assert made.returncode == 0, made.stderr
    return {"Authorization": "Bearer " + made.stdout.strip()}


# --- the man page and the README agree ---------------------------------------------------------

# A tag line of the ENVIRONMENT section names variables and nothing else.
SETTING = re.compile(r"\b[A-Z][A-Z0-9_]{2,}\b")


def readme_settings():
    """The variables named in the first column of the README's configuration table."""
    text = README.read_text().split("## Configuration", 1)[1]
    names = set()
    for line in text.splitlines():
        if not line.startswith("|"):
            if names:
                break
            continue
        first = line.split("|")[1]
        names |= set(re.findall(r"`([A-Z][A-Z0-9_]*)`", first))
    return names


def troff_text(source):
    """The man page's lines as text: font macros joined as troff joins them, escapes undone."""
    out = []
    for line in source.splitlines():
        if line.startswith(".") and not line.startswith(".\\\""):
            macro, _, rest = line[1:].partition(" ")
            words = shlex.split(rest.replace("\\", "\\\\")) if rest else []
            if macro in ("B", "I"):
                out.append(" ".join(words))
            elif macro in ("BR", "RB", "IR", "RI", "BI", "IB"):
                out.append("".join(words))
            else:
                out.append("." + macro + (" " + " ".join(words) if words else ""))
        else:
            out.append(line)
    return [l.replace("\\\\-", "-").replace("\\-", "-") for l in out]


def man_section(name):
    lines, inside = [], False
    for line in troff_text(MAN_PAGE.read_text()):
        if line.startswith(".SH"):
            inside = line == ".SH " + name
            continue
        if inside:
            lines.append(line)
    assert lines, "no section " + name
    return lines


def man_settings():
    """The variables of the ENVIRONMENT section's tags (the line after each .TP)."""
    lines = man_section("ENVIRONMENT")
    names = set()
    for i, line in enumerate(lines):
        if line == ".TP":
            names |= set(SETTING.findall(lines[i + 1]))
    return names


def subcommands(lines):
    """The subcommands of each "corvane WORD [WORD]" in the lines: the words that follow it in
    lower case, up to a placeholder or an option."""
    found = set()
    for line in lines:
        for match in re.finditer(r"\bcorvane((?: [a-z][a-z-]*)+)", line):
            words = match.group(1).split()
            found.add(" ".join(words[:2]) if words[0] == "token" else words[0])
    return found


def test_man_page_lists_the_readme_settings_and_subcommands():
    readme, man = readme_settings(), man_settings()
    assert len(readme) >= 20, readme
    assert readme == man, {"only in the README": readme - man, "only in the man page": man - readme}

    table = [line.split("|")[1] for line in README.read_text().splitlines()
             if re.match(r"^\| `corvane ", line)]
    from_readme = subcommands(table)
    from_man = subcommands(man_section("SYNOPSIS"))
    assert {"hash-password", "token create", "import"} <= from_readme
    assert from_readme == from_man, {"only in the README": from_readme - from_man,
                                     "only in the man page": from_man - from_readme}
    assert "never reconfigures" not in MAN_PAGE.read_text()


def test_man_page_has_no_formatting_problems():
    result = subprocess.run(["groff", "-man", "-ww", "-z", str(MAN_PAGE)], capture_output=True,
                            text=True)
    assert result.returncode == 0 and not result.stderr, result.stderr
