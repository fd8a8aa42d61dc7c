"""The installed service run the way systemd would run it, on a machine where systemd is not
the init process: the unit file's own user, working directory, umask and command, a clean
environment, no new privileges, an empty capability bounding set, and its system-call
filter, memory write-or-execute rule and address-family list loaded as seccomp rules built
from systemd's own system-call groups (systemd-analyze syscall-filter).

    unit = UnitFile.read("/lib/systemd/system/corvane.service")
    proc = start(unit, extra_env={"PORT": "5123"}, stdout=..., stderr=...)
"""

import json
import pathlib
import pwd
import subprocess
import sys


class UnitFile:
    """The settings of a unit file with its drop-ins: {section: {key: [values in order]}}."""

    def __init__(self, path, sections):
        self.path = pathlib.Path(path)
        self.sections = sections

    @classmethod
    def read(cls, path, dropins=()):
        sections = {}
        for source in (path, *dropins):
            section = None
            for raw in pathlib.Path(source).read_text().splitlines():
                line = raw.strip()
                if not line or line[0] in "#;":
                    continue
                if line.startswith("[") and line.endswith("]"):
                    section = sections.setdefault(line[1:-1], {})
                    continue
                key, _, value = line.partition("=")
                section.setdefault(key.strip(), []).append(value.strip())
        return cls(path, sections)

    def values(self, key, section="Service"):
        return self.sections.get(section, {}).get(key, [])

    def value(self, key, section="Service", default=None):
        values = self.values(key, section)
        return values[-1] if values else default

    def words(self, key, section="Service"):
        """A list setting as systemd reads it: an empty assignment resets it; "~" inverts."""
        words = []
        for value in self.values(key, section):
            words = [] if value == "" else words + [value]
        return words


def _group_members(name, seen=None):
    """Every system call of a systemd group, nested groups expanded."""
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager", name],
                         capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if not item or item.startswith("#"):
            continue
        calls |= _group_members(item, seen) if item.startswith("@") else {item}
    return calls


def _expand(items):
    calls = set()
    for item in items:
        calls |= _group_members(item) if item.startswith("@") else {item}
    return calls


def seccomp_plan(unit):
    """What the unit's seccomp settings allow, as plain data for the loader below."""
    allowed, denied = None, set()
    for value in unit.values("SystemCallFilter"):
        if value == "":
            allowed, denied = None, set()
        elif value.startswith("~"):
            denied |= _expand(value[1:].split())
        else:
            allowed = (allowed or set()) | _expand(value.split())
    families = None
    for value in unit.values("RestrictAddressFamilies"):
        if value == "":
            families = None
        else:
            families = (families or set()) | set(value.split())
    return {
        "allowed": sorted((allowed - denied) if allowed is not None else []),
        "errno": unit.value("SystemCallErrorNumber", default="EPERM"),
        "native_only": unit.value("SystemCallArchitectures") == "native",
        "mdwe": unit.value("MemoryDenyWriteExecute") == "yes",
        "families": sorted(families or []),
    }


# Run by the new process after it has dropped to the unit's user and before it executes the
# service, in systemd's order. The filter follows systemd.exec(5): the allow list less the
# denied groups, mappings both writable and executable refused, socket() only for the listed
# address families.
_LOADER = r"""
import errno, json, os, sys
import seccomp
from seccomp import Arg, ALLOW, ERRNO, MASKED_EQ, EQ
plan = json.loads(sys.argv[1])
f = seccomp.SyscallFilter(ERRNO(getattr(errno, plan["errno"])))
if not plan["native_only"]:
    raise SystemExit("only SystemCallArchitectures=native is modelled")
PROT_WRITE, PROT_EXEC, SHM_EXEC = 0x2, 0x4, 0o100000
guarded = {"mmap", "mprotect", "pkey_mprotect", "shmat", "socket"}
def known(name):
    # Names of other architectures resolve to negative pseudo numbers here.
    try:
        return seccomp.resolve_syscall(seccomp.Arch.NATIVE, name) >= 0
    except ValueError:
        return False
# execve and the calls around it are always allowed by systemd so the service can start.
always = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}
allowed = set(plan["allowed"]) | always
for name in sorted(allowed - guarded):
    if known(name):
        f.add_rule(ALLOW, name)
wx = PROT_WRITE | PROT_EXEC
if "mmap" in allowed:
    if plan["mdwe"]:
        for prot in (0, PROT_WRITE, PROT_EXEC):
            f.add_rule(ALLOW, "mmap", Arg(2, MASKED_EQ, wx, prot))
    else:
        f.add_rule(ALLOW, "mmap")
for name in ("mprotect", "pkey_mprotect"):
    if name in allowed and known(name):
        if plan["mdwe"]:
            f.add_rule(ALLOW, name, Arg(2, MASKED_EQ, PROT_EXEC, 0))
        else:
            f.add_rule(ALLOW, name)
if "shmat" in allowed:
    if plan["mdwe"]:
        f.add_rule(ALLOW, "shmat", Arg(2, MASKED_EQ, SHM_EXEC, 0))
    else:
        f.add_rule(ALLOW, "shmat")
if "socket" in allowed:
    import socket
    if plan["families"]:
        # Another family is refused with the filter's error rather than systemd's
        # EAFNOSUPPORT: either way the service cannot use it.
        for family in plan["families"]:
            f.add_rule(ALLOW, "socket", Arg(0, EQ, int(getattr(socket, family))))
    else:
        f.add_rule(ALLOW, "socket")
f.load()
os.execv(sys.argv[2], sys.argv[2:])
"""


def service_environment(user):
    """The environment systemd gives a system service that runs as this user (None: root,
    no User= line)."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    if user is not None:
        entry = pwd.getpwnam(user)
        env.update(HOME=entry.pw_dir, LOGNAME=user, USER=user, SHELL=entry.pw_shell)
    return env


def bounding_set(unit):
    """CapabilityBoundingSet= as setpriv's --bounding-set argument."""
    kept = []
    for word in unit.words("CapabilityBoundingSet"):
        assert not word.startswith("~"), "only a list of kept capabilities is modelled"
        kept += word.split()
    return ",".join(["-all"] + ["+" + c.lower().removeprefix("cap_") for c in kept])


def command(unit):
    """The argument list of ExecStart= (plain words; no prefixes or specifiers used)."""
    exec_start = unit.value("ExecStart")
    assert exec_start and exec_start[0] == "/", exec_start
    return exec_start.split()


def start(unit, extra_env=None, argv=None, **popen):
    """Starts the unit's command (or argv in its place) as the unit would run it; returns the
    Popen."""
    user = unit.value("User")
    group = unit.value("Group", default=user)
    assert unit.value("NoNewPrivileges") == "yes", "the harness models NoNewPrivileges=yes"
    assert not unit.values("AmbientCapabilities") or unit.words("AmbientCapabilities") == []
    env = service_environment(user)
    env.update(extra_env or {})
    plan = seccomp_plan(unit)
    identity = ["--reuid", user, "--regid", group, "--init-groups"] if user else []
    # Root keeps only the capabilities of the bounding set, as under systemd.
    args = ["setpriv", *identity, "--no-new-privs", "--bounding-set=" + bounding_set(unit),
            "--inh-caps=-all", "--ambient-caps=-all", "--",
            sys.executable, "-I", "-c", _LOADER, json.dumps(plan), *(argv or command(unit))]
    umask = int(unit.value("UMask", default="0022"), 8)
    return subprocess.Popen(args, cwd=unit.value("WorkingDirectory", default="/"), env=env,
                            umask=umask,
                            stdin=subprocess.DEVNULL, **popen)
