"""Records in the two older stored forms are brought to the current form at start-up: the files
are compared byte for byte with the expected current form, and the log lines are checked."""

import json
import os
import re

import pytest

ANY = object()  # the field must be there, whatever its text
DROP = object()  # a fixture member left out

CLIENT_KEYS = ("id", "name", "email", "enable", "ignorePersistentKeepalive", "presharedKey",
               "allowedIPs", "address", "privateKey", "publicKey", "created", "updated")
SERVER_KEYS = ("address", "listenPort", "mtu", "privateKey", "publicKey", "endpoint",
               "persistentKeepalive", "dns", "preUp", "postUp", "preDown", "postDown",
               "created", "updated")

INTERFACE_FILE = "wg0.conf"  # rendered again at every start, so not compared between starts


def _string(text):
    out = json.dumps(text, ensure_ascii=False)
    for c, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                      ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(c, escape)
    return out


def _value(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, list):
        if not value:
            return "[]"
        return "[\n" + ",\n".join("    " + _string(v) for v in value) + "\n  ]"
    return _string(value)


def stored(record, keys):
    """The text a record file holds: every member in field order, two-space layout, no final
    line feed."""
    assert set(record) == set(keys), set(record) ^ set(keys)
    return "{\n" + ",\n".join('  "%s": %s' % (k, _value(record[k])) for k in keys) + "\n}"


def stored_client(**fields):
    return stored(fields, CLIENT_KEYS)


def stored_server(**fields):
    return stored(fields, SERVER_KEYS)


def put(c, name, record):
    """Writes a fixture file into the configuration directory: a dict as compact JSON, a str as
    it is. Returns its bytes."""
    c.conf_dir.mkdir(parents=True, exist_ok=True)
    text = record if isinstance(record, str) else json.dumps(record)
    (c.conf_dir / name).write_text(text)
    return text.encode()


def read(c, name):
    return (c.conf_dir / name).read_bytes()


def snapshot(c):
    """Bytes, modification time and inode of every file of the configuration directory but the
    interface file: a rewrite, even with the same bytes, changes the inode."""
    out = {}
    for entry in os.scandir(c.conf_dir):
        if entry.name == INTERFACE_FILE or not entry.is_file(follow_symlinks=False):
            continue
        st = entry.stat(follow_symlinks=False)
        out[entry.name] = (read(c, entry.name), st.st_mtime_ns, st.st_ino)
    return out


def line(level, msg, **fields):
    return dict(level=level, msg=msg, **fields)


MIGRATION_MESSAGES = re.compile(
    r"unexpected type |.* has been already migrated|failed to (migrate|parse time|Serialize)")


def assert_migration_lines(c, want):
    """The lines that follow the start line (the migrations run right after it when
    server.json exists) are `want`; ANY stands for a field of any text."""
    logs = c.logs()
    assert logs and logs[0]["msg"].startswith("Starting Corvane version: "), c.stderr()
    got = logs[1:1 + len(want)]
    assert len(got) == len(want), c.stderr()
    for i, (g, w) in enumerate(zip(got, want)):
        assert set(g) - {"time"} == set(w), "line %d: %r, want %r" % (i, g, w)
        for key, value in w.items():
            if value is not ANY:
                assert g[key] == value, "line %d: %r, want %r" % (i, g, w)
    after = logs[1 + len(want):]
    assert not (after and MIGRATION_MESSAGES.match(after[0]["msg"])), c.stderr()


def must_migrate(kind="string"):
    return line("info", "unexpected type %s, mus be migrated" % kind)


def time_failure():
    return line("error", "failed to parse time", err=ANY)


def unreadable(name):
    return line("error", "failed to deserialize client", err=ANY, path=name)


def not_migratable(name, err):
    return line("error", "failed to migrate client", err=err, path=name)


# Client ids, in the order the directory lists them.
A = "1a2b3c4d-0000-4000-8000-00000000000a"
B = "2a2b3c4d-0000-4000-8000-00000000000b"
C = "3a2b3c4d-0000-4000-8000-00000000000c"
D = "4a2b3c4d-0000-4000-8000-00000000000d"
E = "5a2b3c4d-0000-4000-8000-00000000000e"


def text_list_client(id, **changes):
    record = {"id": id, "name": "client-" + id[:2], "email": "", "enable": True,
              "allowedIPs": "0.0.0.0/0", "address": "10.6.6.2/32",
              "privateKey": "priv-" + id[:2], "publicKey": "pub-" + id[:2],
              "created": "2021-01-02T03:04:05Z", "updated": "2021-01-02T03:04:05Z"}
    record.update(changes)
    return record


def test_text_list_directory_comes_up_in_the_current_form(corvane_factory):
    c = corvane_factory()
    put(c, "server.json", {
        "address": "10.6.6.1/24, fd9f:6666::10:6:6:1/64", "listenPort": 51820.9,
        "mtu": 1420, "privateKey": "server-private", "publicKey": "server-public",
        "endpoint": "vpn.example.org:51820", "persistentKeepalive": 15.7,
        "dns": "1.1.1.1, 8.8.8.8,1.1.1.1/32", "preUp": "iptables -A FORWARD -j ACCEPT && true",
        "postDown": "echo down > /dev/null", "created": "2020-05-04 10:11:12",
        "updated": "2020-05-04T10:11:12.500+02:00", "presharedKey": "SHARED-KEY="})
    put(c, A, text_list_client(
        A, allowedIPs="10.0.0.0/8, 192.168.1.0/24,bad", note="not carried over",
        created="2021-01-02T03:04:05.123456789Z", updated="2021-06-07T08:09:10+01:00"))
    put(c, B, text_list_client(B, email="b@example.org", enable=False, address=""))
    kept = {
        C: put(c, C, text_list_client(C, created="yesterday")),
        D: put(c, D, "{not json"),
        E: put(c, E, text_list_client(E, enable="yes")),
        "notes.txt": put(c, "notes.txt", text_list_client(A)),
        A + ".json": put(c, A + ".json", text_list_client(A)),
    }

    c.start()
    assert_migration_lines(c, [
        # first migration
        unreadable(D),
        must_migrate(),  # A
        must_migrate(),  # B
        must_migrate(), time_failure(),  # C
        must_migrate(), not_migratable(E, "member enable is string, want bool"),
        must_migrate(), time_failure(),  # the server; its `created` does not parse
        # second migration: the server no longer holds a key, so it is left alone
        unreadable(D),
        line("info", "client %s has been already migrated for preshared key" % A),
        line("info", "client %s has been already migrated for preshared key" % B),
        not_migratable(C, "member allowedIPs is string, want array"),
        not_migratable(E, "member enable is string, want bool"),
    ])

    # The server's shared key went to every rewritten client.
    assert read(c, A).decode() == stored_client(
        id=A, name="client-1a", email="", enable=True, ignorePersistentKeepalive=False,
        presharedKey="SHARED-KEY=", allowedIPs=["10.0.0.0/8", "192.168.1.0/24"],
        address=["10.6.6.2/32"], privateKey="priv-1a", publicKey="pub-1a",
        created="2021-01-02T03:04:05.123456789Z", updated="2021-06-07T08:09:10+01:00")
    assert read(c, B).decode() == stored_client(
        id=B, name="client-2a", email="b@example.org", enable=False,
        ignorePersistentKeepalive=False, presharedKey="SHARED-KEY=", allowedIPs=["0.0.0.0/0"],
        address=[], privateKey="priv-2a", publicKey="pub-2a",
        created="2021-01-02T03:04:05Z", updated="2021-01-02T03:04:05Z")
    assert read(c, "server.json").decode() == "\n".join([
        '{',
        '  "address": [',
        '    "10.6.6.1/24",',
        '    "fd9f:6666::10:6:6:1/64"',
        '  ],',
        '  "listenPort": 51820,',
        '  "mtu": 1420,',
        '  "privateKey": "server-private",',
        '  "publicKey": "server-public",',
        '  "endpoint": "vpn.example.org:51820",',
        '  "persistentKeepalive": 15,',
        '  "dns": [',
        '    "1.1.1.1",',
        '    "8.8.8.8"',
        '  ],',
        '  "preUp": "iptables -A FORWARD -j ACCEPT \\u0026\\u0026 true",',
        '  "postUp": "",',
        '  "preDown": "",',
        '  "postDown": "echo down \\u003e /dev/null",',
        '  "created": "0001-01-01T00:00:00Z",',
        '  "updated": "2020-05-04T10:11:12.5+02:00"',
        '}'])
    for name, text in kept.items():
        assert read(c, name) == text, name
    assert sorted(p.name for p in c.conf_dir.iterdir()) == sorted(
        [A, B, C, D, E, "notes.txt", A + ".json", "server.json", INTERFACE_FILE])

    # A second start finds everything it can migrate already migrated and writes nothing.
    before = snapshot(c)
    c.stop()
    c.start()
    assert_migration_lines(c, [
        unreadable(D),
        line("info", "client %s has been already migrated" % A),
        line("info", "client %s has been already migrated" % B),
        must_migrate(), time_failure(),  # C
        must_migrate(), not_migratable(E, "member enable is string, want bool"),
        line("info", "server has been already migrated"),
        unreadable(D),
        line("info", "client %s has been already migrated for preshared key" % A),
        line("info", "client %s has been already migrated for preshared key" % B),
        not_migratable(C, "member allowedIPs is string, want array"),
        not_migratable(E, "member enable is string, want bool"),
    ])
    assert snapshot(c) == before


def shared_key_client(id, **changes):
    record = text_list_client(id, allowedIPs=["0.0.0.0/0"], address=["10.6.6.2/32"],
                              ignorePersistentKeepalive=True)
    record.update(changes)
    return {k: v for k, v in record.items() if v is not DROP}


def test_shared_key_directory_hands_the_key_to_every_client(corvane_factory):
    c = corvane_factory()
    put(c, "server.json", {
        "address": ["10.6.6.1/24"], "listenPort": 51820, "privateKey": "server-private",
        "publicKey": "server-public", "endpoint": "192.0.2.1:51820", "persistentKeepalive": 0,
        "dns": ["1.1.1.1", "fd00::53"], "preUp": "", "postUp": "echo up",
        "created": "2022-02-02T02:02:02Z", "updated": "not a time",
        "presharedKey": "SHARED-KEY="})
    # Entries keep their blanks; a missing flag reads as false.
    put(c, A, shared_key_client(A, allowedIPs=[" 0.0.0.0/0", "::/0 "], address=["10.6.6.2/32 "],
                                ignorePersistentKeepalive=DROP))
    put(c, B, shared_key_client(B, allowedIPs=[], address=["fd9f:6666::10:6:6:3/128"]))
    kept = {
        C: put(c, C, shared_key_client(C, presharedKey="")),  # already current
        D: put(c, D, shared_key_client(D, presharedKey=None, ignorePersistentKeepalive=DROP)),
        E: put(c, E, shared_key_client(E, updated="2022-13-01T00:00:00Z")),
    }

    c.start()
    assert_migration_lines(c, [
        line("info", "client %s has been already migrated" % A),
        line("info", "client %s has been already migrated" % B),
        line("info", "client %s has been already migrated" % C),
        line("info", "client %s has been already migrated" % D),
        line("info", "client %s has been already migrated" % E),
        line("info", "server has been already migrated"),
        # A and B are rewritten without a line of their own
        line("info", "client %s has been already migrated for preshared key" % C),
        line("info", "client %s has been already migrated for preshared key" % D),
        time_failure(),  # E
        time_failure(),  # the server's `updated`; the server is written all the same
    ])

    assert read(c, A).decode() == stored_client(
        id=A, name="client-1a", email="", enable=True, ignorePersistentKeepalive=False,
        presharedKey="SHARED-KEY=", allowedIPs=[" 0.0.0.0/0", "::/0 "],
        address=["10.6.6.2/32 "], privateKey="priv-1a", publicKey="pub-1a",
        created="2021-01-02T03:04:05Z", updated="2021-01-02T03:04:05Z")
    assert read(c, B).decode() == stored_client(
        id=B, name="client-2a", email="", enable=True, ignorePersistentKeepalive=True,
        presharedKey="SHARED-KEY=", allowedIPs=[], address=["fd9f:6666::10:6:6:3/128"],
        privateKey="priv-2a", publicKey="pub-2a",
        created="2021-01-02T03:04:05Z", updated="2021-01-02T03:04:05Z")
    assert read(c, "server.json").decode() == stored_server(
        address=["10.6.6.1/24"], listenPort=51820, mtu=0, privateKey="server-private",
        publicKey="server-public", endpoint="192.0.2.1:51820", persistentKeepalive=0,
        dns=["1.1.1.1", "fd00::53"], preUp="", postUp="echo up", preDown="", postDown="",
        created="2022-02-02T02:02:02Z", updated="0001-01-01T00:00:00Z")
    for name, text in kept.items():
        assert read(c, name) == text, name

    # E still has no key and now there is none to give: it is reported and left as it is.
    before = snapshot(c)
    c.stop()
    c.start()
    assert_migration_lines(c, [
        line("info", "client %s has been already migrated" % id) for id in (A, B, C, D, E)
    ] + [
        line("info", "server has been already migrated"),
    ] + [
        line("info", "client %s has been already migrated for preshared key" % id)
        for id in (A, B, C, D)
    ] + [
        not_migratable(E, "no preshared key to give: server.json has no presharedKey member"),
    ])
    assert snapshot(c) == before


def test_current_directory_is_only_logged(corvane_factory):
    c = corvane_factory()
    put(c, "server.json", stored_server(
        address=["10.6.6.1/24"], listenPort=51820, mtu=1280, privateKey="server-private",
        publicKey="server-public", endpoint="192.0.2.1:51820", persistentKeepalive=25,
        dns=[], preUp="", postUp="", preDown="", postDown="",
        created="2022-02-02T02:02:02Z", updated="2022-02-02T02:02:02Z"))
    for id, address in ((A, "10.6.6.2/32"), (B, "10.6.6.3/32")):
        put(c, id, stored_client(
            id=id, name="client", email="", enable=True, ignorePersistentKeepalive=False,
            presharedKey="", allowedIPs=["0.0.0.0/0"], address=[address], privateKey="",
            publicKey="", created="2022-02-02T02:02:02Z", updated="2022-02-02T02:02:02Z"))
    before = snapshot(c)

    c.start()
    assert_migration_lines(c, [
        line("info", "client %s has been already migrated" % A),
        line("info", "client %s has been already migrated" % B),
        line("info", "server has been already migrated"),
        line("info", "client %s has been already migrated for preshared key" % A),
        line("info", "client %s has been already migrated for preshared key" % B),
    ])
    assert snapshot(c) == before


@pytest.mark.parametrize("text", [
    "[]", "null", '"10.6.6.1/24"', '{"address": "10.6.6.1/24"', "{} {}", "",
])
def test_server_record_that_is_no_json_object_stops_start_up(corvane_factory, text):
    c = corvane_factory()
    put(c, "server.json", text)
    client = put(c, A, text_list_client(A))

    result = c.run_to_exit()
    assert result.code == 1
    assert [e["msg"] for e in result.logs[1:]] == ["failed to migrate initial struct changes"]
    fatal = result.fatal()
    assert fatal["level"] == "fatal" and fatal["err"], result.stderr
    assert read(c, "server.json") == text.encode()
    assert read(c, A) == client
