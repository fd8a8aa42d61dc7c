"""The memory a password sign-in costs.

With CORVANE_ADMIN_PASSWORD_HASH set, every verification runs Argon2id with the hash's memory
(32 MiB for the hashes `corvane hash-password` makes). Verifications count against the
heavy-memory budget (CORVANE_HEAVY_MEMORY_MIB, 64 MiB unless given) and at most two run at
once, so the process should stay under that budget plus 16 MiB however many sign-ins arrive.

This starts the release binary with no clients and a fresh hash, and reads VmRSS and VmHWM
from /proc/PID/status at idle, after one sign-in, while a burst of concurrent sign-ins (right
and wrong passwords, each from a loopback address of its own, since failed and pending
sign-ins are counted per address) is answered (sampled every
few milliseconds) and once the process is idle again.

The section it writes replaces the one between the "signin" markers of RESULTS.md (or is added
at the end); the rest of the file is left as it is. Run it through `bench/run signin`.
"""

import argparse
import datetime
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import fixture  # noqa: E402
from bench import BenchError, log  # noqa: E402

BEGIN, END = bench.SIGNIN_BEGIN, bench.SIGNIN_END
PASSWORD = "bench sign-in password"
SESSION_PATH = "/api/v1.0/session"


def password_hash(binary, work_dir):
    out = subprocess.run([binary, "hash-password"], input=PASSWORD + "\n", capture_output=True,
                         text=True, timeout=60, cwd=work_dir, env={"PATH": "/usr/bin:/bin"})
    line = out.stdout.strip()
    if out.returncode != 0 or not line.startswith("$argon2id$"):
        raise BenchError(f"hash-password failed ({out.returncode}): {out.stderr.strip()}")
    return line


def sign_in(port, password, source="127.0.0.1"):
    """One sign-in on a fresh connection from `source`: (status, seconds)."""
    body = json.dumps({"password": password})
    started = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120,
                                      source_address=(source, 0))
    try:
        conn.request("POST", SESSION_PATH, body=body,
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        return resp.status, time.perf_counter() - started
    finally:
        conn.close()


class Sampler:
    """Reads VmRSS every few milliseconds in a thread of its own; keeps the highest."""

    def __init__(self, pid, interval_s=0.002):
        self.pid, self.interval_s = pid, interval_s
        self.highest_rss = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.highest_rss = max(self.highest_rss, bench.proc_status(self.pid)["VmRSS"])
            self.samples += 1
            self._stop.wait(self.interval_s)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def burst(port, passwords):
    """Sends every sign-in at once, each from a loopback address of its own (failed and
    pending sign-ins count per address); returns [(password is right, status, seconds)]."""
    results = [None] * len(passwords)
    gate = threading.Barrier(len(passwords))

    def one(i):
        gate.wait()
        results[i] = (passwords[i] == PASSWORD,) + sign_in(port, passwords[i], f"127.0.0.{10 + i}")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(passwords))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def measure(args):
    scratch = tempfile.mkdtemp(prefix="corvane-signin-")
    os.chmod(scratch, 0o755)
    corvane = None
    try:
        data_dir, run_dir = os.path.join(scratch, "data"), os.path.join(scratch, "run")
        os.makedirs(run_dir)
        fixture.write_fixture(data_dir, 0)
        hashed = password_hash(args.bin, run_dir)
        dotenv = {"CORVANE_ADMIN_PASSWORD_HASH": f"'{hashed}'"}
        if args.heavy_memory_mib != 64:
            dotenv["CORVANE_HEAVY_MEMORY_MIB"] = str(args.heavy_memory_mib)
        corvane = bench.Corvane(args.bin, run_dir, data_dir, dotenv=dotenv)
        corvane.start()
        pid = corvane.proc.pid
        bench.wait_until_idle(pid)
        rows = [("idle after start-up", bench.proc_status(pid), None)]

        status, seconds = sign_in(corvane.port, PASSWORD)
        if status != 200:
            raise BenchError(f"the sign-in answered {status}; stderr:\n{corvane.stderr_tail()}")
        rows.append(("right after one sign-in", bench.proc_status(pid), None))
        bench.wait_until_idle(pid)
        rows.append(("idle after one sign-in", bench.proc_status(pid), None))

        passwords = [PASSWORD if i % 2 == 0 else f"wrong {i}" for i in range(args.burst)]
        with Sampler(pid) as sampler:
            answers = burst(corvane.port, passwords)
        during = bench.proc_status(pid)
        rows.append((f"{args.burst} sign-ins at once ({sampler.samples} samples)", during,
                     sampler.highest_rss))
        bench.wait_until_idle(pid)
        rows.append(("idle after the burst", bench.proc_status(pid), None))
        # A wrong password is logged as a failed sign-in by design; anything else is a note.
        lines = corvane.error_lines()
        expected = [l for l in lines if 'msg="failed to sign in"' in l and
                    'err="wrong password"' in l]
        errors = [l for l in lines if l not in expected]
        return {"rows": rows, "single_s": seconds, "answers": answers, "errors": errors,
                "wrong_lines": len(expected),
                "hash_params": hashed.split("$")[3], "budget_mib": args.heavy_memory_mib}
    finally:
        if corvane:
            corvane.stop()
        if args.keep:
            log(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


def section(result, command):
    lines = []
    w = lines.append
    mib = bench.mib
    bound = result["budget_mib"] + 16
    peak = max(status["VmHWM"] for _, status, _ in result["rows"])
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    w(BEGIN)
    w("## Sign-in memory")
    w("")
    w(f"`{command}`, {now}, {os.cpu_count()} cores, load average "
      f"{bench.load_average()} at the end. No clients stored, "
      f"`CORVANE_ADMIN_PASSWORD_HASH` set to a fresh `corvane hash-password` hash "
      f"(`{result['hash_params']}`), heavy-memory budget {result['budget_mib']} MiB. "
      "Figures from `/proc/PID/status`; the burst's highest `VmRSS` is sampled every 2 ms "
      "while it is answered.")
    w("")
    w("| When | VmRSS | VmHWM (peak so far) | highest VmRSS sampled | threads |")
    w("|---|---:|---:|---:|---:|")
    for label, status, highest in result["rows"]:
        w(f"| {label} | {mib(status['VmRSS'])} | {mib(status['VmHWM'])} | "
          f"{mib(highest) if highest else ''} | {status['Threads']} |")
    w("")
    answers = result["answers"]
    right = sorted(s for r, s, _ in answers if r)
    wrong = sorted(s for r, s, _ in answers if not r)
    slowest = max(t for _, _, t in answers)
    w(f"One sign-in took {result['single_s'] * 1000:.0f} ms. The burst: {len(right)} right "
      f"passwords answered {', '.join(map(str, right))}; {len(wrong)} wrong ones answered "
      f"{', '.join(map(str, wrong))} (and logged {result['wrong_lines']} \"failed to sign in\" "
      f"lines); the last answer came after {slowest * 1000:.0f} ms. The peak at idle after "
      "start-up is the verification the process runs on the hash as it starts.")
    w("")
    met = "yes" if peak < bound * 1024 * 1024 else "**no**"
    w("| Target | Figure | Met |")
    w("|---|---|---|")
    w(f"| peak resident memory with sign-ins (VmHWM) < budget ({result['budget_mib']} MiB) "
      f"+ 16 MiB | {mib(peak)} | {met} |")
    if result["errors"]:
        w("")
        w("Error lines in Corvane's log:")
        w("")
        for line in result["errors"][:10]:
            w(f"    {line.rstrip()}")
    w("")
    w(END)
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description="The memory Corvane's password sign-ins cost")
    p.add_argument("--bin", required=True, help="the corvane binary")
    p.add_argument("--out", default=os.path.join(bench.REPO, "bench", "RESULTS.md"))
    p.add_argument("--burst", type=int, default=8,
                   help="sign-ins sent at once, alternating right and wrong, each from a "
                        "loopback address of its own")
    p.add_argument("--heavy-memory-mib", type=int, default=64,
                   help="CORVANE_HEAVY_MEMORY_MIB; the target is this plus 16 MiB")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    p.add_argument("--command", default="bench/run signin")
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    if not 1 <= args.burst <= 200:
        p.error("--burst must be between 1 and 200")
    try:
        result = measure(args)
    except BenchError as e:
        sys.exit(f"bench: {e}")
    text = section(result, args.command)
    try:
        with open(args.out, encoding="utf-8") as f:
            current = f.read()
    except FileNotFoundError:
        current = "# Corvane benchmark results\n"
    if BEGIN in current and END in current:
        head, rest = current.split(BEGIN, 1)
        updated = head + text.rstrip("\n") + rest.split(END, 1)[1]
    else:
        updated = current.rstrip("\n") + "\n\n" + text
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(updated)
    print(text)


if __name__ == "__main__":
    main()
