"""Files named like records that are not records: a FIFO, a directory, a file over the 1 MiB
record limit. None may block or exhaust the service; each is an unreadable record, logged and
passed over, and left as it is.
"""

import os

import pytest

from api_helpers import CLIENT_PATH, create

BAD_ID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8"
ANSWER_BOUND = 5.0  # seconds: "at once", generously


def make_fifo(path):
    os.mkfifo(path, 0o600)


def make_directory(path):
    path.mkdir()


def make_oversize(path):
    # Valid JSON, so only its size makes it unreadable.
    path.write_bytes(b'{"name": "big"' + b" " * (2 << 20) + b"}")


KINDS = {"fifo": make_fifo, "directory": make_directory, "2 MiB file": make_oversize}


def snapshot(path):
    st = os.lstat(path)
    return (st.st_mode, st.st_ino, st.st_size)


def unreadable_lines(corvane):
    return [e for e in corvane.logs("failed to deserialize client", level="error")
            if e.get("path") == BAD_ID]


@pytest.mark.parametrize("kind", KINDS)
def test_unreadable_client_record_is_passed_over(corvane_factory, kind):
    corvane = corvane_factory()
    corvane.conf_dir.mkdir()
    bad = corvane.conf_dir / BAD_ID
    KINDS[kind](bad)
    before = snapshot(bad)
    corvane.start()
    at_start = len(unreadable_lines(corvane))
    assert at_start > 0

    good = create(corvane)
    after_create = len(unreadable_lines(corvane))
    assert after_create > at_start

    r = corvane.get(CLIENT_PATH, timeout=ANSWER_BOUND)
    assert r.status_code == 200 and [c["id"] for c in r.json()] == [good["id"]]
    assert len(unreadable_lines(corvane)) == after_create + 1

    r = corvane.get(CLIENT_PATH + "/" + BAD_ID, timeout=ANSWER_BOUND)
    assert (r.status_code, r.content) == (500, b"")
    failures = corvane.logs("failed to read client", level="error")
    assert len(failures) == 1 and BAD_ID in failures[0]["err"]
    assert snapshot(bad) == before


@pytest.mark.parametrize("name,message", [
    ("server.json", "failed to migrate initial struct changes"),
    ("wg0.conf", "failed to dump wg config file"),
])
def test_fifo_instead_of_a_stored_file_ends_start_up_at_once(corvane_factory, name, message):
    corvane = corvane_factory()
    if name == "server.json":
        corvane.conf_dir.mkdir()
    else:
        # A first start writes the stored files; the second meets the FIFO.
        corvane.start().stop()
        (corvane.conf_dir / name).unlink()
    make_fifo(corvane.conf_dir / name)
    result = corvane.run_to_exit(timeout=ANSWER_BOUND * 2)
    assert result.code == 1
    fatal = result.fatal()
    assert fatal["msg"] == message and fatal["err"].endswith(": not a regular file")
    assert os.path.exists(corvane.conf_dir / name)
    assert (os.lstat(corvane.conf_dir / name).st_mode & 0o170000) == 0o010000
