"""The running-device routes and the cost of keeping a device in step, against nginx.

With 1,000 clients stored and Corvane driving a WireGuard device (CORVANE_WG_DEVICE):

- GET /api/v1.0/status and GET /metrics at 64 connections and at 1, alternating with nginx
  serving the bodies Corvane gave, as bench.py measures the other routes;
- what one `wg show DEVICE dump`, one `wg syncconf` (one peer more or less) and Corvane's own
  apply of a creation (the dump, then `wg addconf` of the one new peer) cost at 1,000 peers;
- POST /api/v1.0/client at N=1,000 with the device and without, alternating, so that what the
  apply step adds to a creation can be set against the time of one `wg syncconf`.

The device is a wireguard-go interface in a network namespace of its own (needs root, made
and removed here, no traffic leaves it), configured with the 1,000 peers by Corvane's start-up
apply. Where none can be had, a stand-in `wg` on Corvane's PATH prints a recorded dump of
1,000 peers, and only the two routes are measured.

The section it writes replaces the one between the "device" markers of RESULTS.md (or is
added at the end); the rest of the file is left as it is. Run it through `bench/run device`.
"""

import argparse
import datetime
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import fixture  # noqa: E402
from bench import BenchError, log  # noqa: E402

sys.path.insert(0, os.path.join(bench.REPO, "tests", "wireguard"))
import wgnet  # noqa: E402

BEGIN, END = bench.DEVICE_BEGIN, bench.DEVICE_END
PROMETHEUS = "text/plain; version=0.0.4; charset=utf-8"
ROUTES = [
    ("GET /api/v1.0/status", "/api/v1.0/status", "status.json", "application/json; charset=utf-8"),
    ("GET /metrics", "/metrics", "metrics.txt", PROMETHEUS),
]

FAKE_WG = """#!/bin/sh
# Stand-in for wg: a recorded dump for "show", and syncconf takes its input and succeeds.
case "$1" in
  show) exec cat "$(dirname "$0")/dump" ;;
  syncconf) exec cat "$3" > /dev/null ;;
esac
"""


def recorded_dump(data_dir, ids):
    """A `wg show dump` of the fixture's clients, with handshakes and transfer as a busy
    server has them."""
    rng = random.Random(7)
    with open(os.path.join(data_dir, "server.json")) as f:
        server = json.load(f)
    lines = ["%s\t%s\t51820\toff" % (server["privateKey"], server["publicKey"])]
    now = int(time.time())
    for i, client_id in enumerate(ids):
        with open(os.path.join(data_dir, client_id)) as f:
            client = json.load(f)
        handshake = now - rng.randrange(0, 7200) if i % 4 else 0
        lines.append("\t".join([
            client["publicKey"], client["presharedKey"],
            "198.51.100.%d:%d" % (i % 250 + 1, 1024 + i) if handshake else "(none)",
            ",".join(client["address"]), str(handshake), str(rng.randrange(1 << 34)),
            str(rng.randrange(1 << 30)), "off"]))
    return "\n".join(lines) + "\n"


def median_ms(action, times):
    samples = []
    for _ in range(times):
        started = time.perf_counter()
        action()
        samples.append((time.perf_counter() - started) * 1000)
    return statistics.median(samples), min(samples), max(samples)


class DeviceRun(bench.Run):

    def __init__(self, args):
        super().__init__(args)
        self.device_rows = []
        self.costs = {}
        self.posts = []  # {"connections", "device": bool, "corvane": wrk figures, "applies"}
        self.mode = None

    def corvane(self, run_dir, data_dir, device, path=None):
        dotenv = {"CORVANE_WG_DEVICE": device} if device else {}
        return bench.Corvane(self.args.bin, run_dir, data_dir, dotenv=dotenv, path=path)

    def metric(self, corvane, name):
        status, _, body = bench.request_once(corvane.port, "GET", "/metrics")
        if status != 200:
            raise BenchError(f"/metrics answered {status}")
        match = re.search(r"^%s (\S+)$" % re.escape(name), body.decode(), re.M)
        return float(match.group(1)) if match else 0.0

    def check_status(self, corvane, n):
        status, _, body = bench.request_once(corvane.port, "GET", "/api/v1.0/status")
        answer = json.loads(body)
        if status != 200 or answer.get("error") or len(answer.get("peers", [])) != n:
            raise BenchError(f"the status does not show {n} peers: {body[:300]!r}; stderr:\n"
                             f"{corvane.stderr_tail()}")

    def measure_routes(self, corvane, n):
        for label, path, name, _ in ROUTES:
            status, _, body = bench.request_once(corvane.port, "GET", path)
            if status != 200:
                raise BenchError(f"{label} answered {status}")
            self.nginx.put(name, body)
            for connections in (64, 1):
                c, g, spread = self.measure_pair(corvane, path, connections)
                self.device_rows.append({"label": label, "connections": connections, "corvane": c,
                                         "nginx": g, "spread": spread, "bytes": len(body)})
                log(f"{label} c={connections}: {c['rps']:.0f} req/s (nginx {g['rps']:.0f}), "
                    f"{len(body):,} bytes")
                for who, r in (("corvane", c), ("nginx", g)):
                    if r["non_ok"] or r["socket_errors"]:
                        self.notes.append(f"{label}, {connections} connection(s): {who} had "
                                          f"{r['non_ok']} non-200 answers and "
                                          f"{r['socket_errors']} socket errors")

    def measure_creations(self, run_dir, data_dir, device, keep, n):
        for _ in range(self.args.rounds):
            for with_device in (False, True):
                corvane = self.corvane(run_dir, data_dir, device if with_device else None)
                try:
                    corvane.start()
                    bench.wait_until_idle(corvane.proc.pid, settle_s=0.3)
                    for connections in (1, 64):
                        applies = self.metric(corvane, "corvane_wireguard_applies_total")
                        r, added = self.measure_post(corvane, n, connections, keep)
                        applies = self.metric(corvane, "corvane_wireguard_applies_total") - applies
                        self.posts.append({"connections": connections, "device": with_device,
                                           "corvane": r, "added": added, "applies": applies})
                        log(f"POST c={connections} {'with' if with_device else 'without'} the "
                            f"device: {bench.fmt_us(bench.time_per_request_us(r))}/req, "
                            f"{added} added, {applies:.0f} applies")
                    errors = corvane.error_lines()
                    if errors:
                        self.notes.append(f"Corvane logged {len(errors)} error lines, the "
                                          f"first: {errors[0].strip()}")
                finally:
                    corvane.stop()

    def measure_wg(self, wg, data_dir, ids):
        """`wg show dump` and a `wg syncconf` that adds or removes one peer, alternately."""
        show = lambda: wgnet.run(["wg", "show", wg.name, "dump"])  # noqa: E731
        self.costs["show"] = median_ms(show, 20)
        base = wg.showconf()
        extra = wgnet.run(["wg", "genkey"]).stdout.strip()
        added = base + "\n[Peer]\nPublicKey = %s\nAllowedIPs = 10.99.0.1/32\n" % extra
        texts = [added, base]
        counter = [0]

        def sync():
            counter[0] += 1
            wg.syncconf(texts[counter[0] % 2])

        self.costs["syncconf"] = median_ms(sync, 20)
        wg.syncconf(base)

        # What Corvane's own apply of a creation runs: a read, then the one new peer.
        def step():
            counter[0] += 1
            wgnet.run(["wg", "show", wg.name, "dump"])
            if counter[0] % 2:
                wg.wg("addconf", wg.name, "/dev/stdin",
                      input="[Peer]\nPublicKey = %s\nAllowedIPs = 10.99.0.1/32\n" % extra)
            else:
                wg.wg("set", wg.name, "peer", extra, "remove")

        self.costs["steps"] = median_ms(step, 20)

    def execute(self):
        n = self.args.clients
        locations = {path: (name, kind) for _, path, name, kind in ROUTES}
        self.nginx = bench.Nginx(os.path.join(self.scratch, "nginx"), extra_locations=locations)
        for _, _, name, _ in ROUTES:
            self.nginx.put(name, b"{}")
        self.nginx.start()
        self.nginx.wait_for_workers()
        base = os.path.join(self.scratch, "device")
        data_dir, run_dir = os.path.join(base, "data"), os.path.join(base, "run")
        os.makedirs(run_dir)
        ids = fixture.write_fixture(data_dir, n, seed=n + 1)
        keep = set(ids) | {"server.json", "wg0.conf"}
        reason = None if self.args.recorded else wgnet.unavailable_reason()
        lab = None
        try:
            if reason is None:
                self.mode = "live"
                lab = wgnet.Lab(os.path.join(self.scratch, "lab"))
                wg = lab.wireguard(lab.namespace("b"), "b")
                device, path = wg.name, None
            else:
                self.mode = "recorded"
                self.notes.append("No live device (%s): a recorded dump of %d peers stands in, "
                                  "and creations are not measured." % (reason or "--recorded", n))
                fake = os.path.join(self.scratch, "fake-wg")
                os.makedirs(fake)
                with open(os.path.join(fake, "wg"), "w") as f:
                    f.write(FAKE_WG)
                os.chmod(os.path.join(fake, "wg"), 0o755)
                with open(os.path.join(fake, "dump"), "w") as f:
                    f.write(recorded_dump(data_dir, ids))
                device, path = "wg0", fake + ":/usr/bin:/bin"
            corvane = self.corvane(run_dir, data_dir, device, path=path)
            try:
                corvane.start()
                bench.wait_until_idle(corvane.proc.pid, settle_s=0.3)
                self.check_status(corvane, n)
                self.measure_routes(corvane, n)
            finally:
                corvane.stop()
            if self.mode == "live":
                self.measure_wg(wg, data_dir, ids)
                log(f"wg show dump {self.costs['show'][0]:.2f} ms, wg syncconf "
                    f"{self.costs['syncconf'][0]:.2f} ms (medians)")
                self.measure_creations(run_dir, data_dir, device, keep, n)
        except BaseException:
            self.args.keep = True
            raise
        finally:
            self.load_after = bench.load_average()
            if lab:
                lab.close()
            self.nginx.stop()
            if self.args.keep:
                log(f"scratch directory kept: {self.scratch}")
            else:
                shutil.rmtree(self.scratch, ignore_errors=True)


def post_figure(run, connections, with_device):
    """Time per creation over the rounds: total duration over total requests."""
    runs = [p for p in run.posts if p["connections"] == connections and p["device"] == with_device]
    merged = bench.merge([p["corvane"] for p in runs])
    applies = sum(p["applies"] for p in runs)
    requests = sum(p["corvane"]["requests"] for p in runs)
    added = sum(p["added"] for p in runs)
    return bench.time_per_request_us(merged), applies, requests, added


def section(run, command):
    a = run.args
    lines = [BEGIN, "", "## Running device", ""]
    w = lines.append
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    device = ("a wireguard-go device in a network namespace, its 1,000 peers set by Corvane's "
              "start-up apply (no traffic, so no handshakes: endpoints and handshakes are null "
              "in the bodies)" if run.mode == "live" else
              "a stand-in `wg` printing a recorded dump of 1,000 peers with endpoints, "
              "handshakes and transfer")
    w(f"Run of {when} with `{command}` ({os.cpu_count()} cores, load average before "
      f"{run.load_before}, after {run.load_after}): {a.clients:,} clients stored; the device is "
      f"{device}. Same method as above: {a.rounds} rounds alternating Corvane and nginx, which "
      "serves the bodies Corvane gave at the same paths. The status is read from the device at "
      "most once a second, so under load nearly every request is answered from that read.")
    w("")
    w("| Request | Conn. | body | Corvane req/s | nginx req/s | ratio | Corvane p50 | Corvane p99 "
      "| Corvane CPU/req | nginx CPU/req |")
    w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in run.device_rows:
        c, g = r["corvane"], r["nginx"]
        w(f"| {r['label']} | {r['connections']} | {r['bytes'] / 1024:,.0f} KiB | "
          f"{bench.fmt_rate(c['rps'])} | {bench.fmt_rate(g['rps'])} | "
          f"{bench.fmt_ratio(bench.ratio(c['rps'], g['rps']))}{bench.spread_text(r)} | "
          f"{bench.fmt_us(c['p50_us'])} | {bench.fmt_us(c['p99_us'])} | {bench.cpu_text(c)} | "
          f"{bench.cpu_text(g)} |")
    w("")
    if run.mode == "live":
        show, sync = run.costs["show"], run.costs["syncconf"]
        steps = run.costs["steps"]
        w(f"At {a.clients:,} peers (medians of 20, range in brackets): one `wg show DEVICE dump` "
          f"{show[0]:.2f} ms ({show[1]:.2f}–{show[2]:.2f}); one `wg syncconf` adding or removing "
          f"one peer {sync[0]:.2f} ms ({sync[1]:.2f}–{sync[2]:.2f}); Corvane's apply of a "
          f"creation, the dump and then `wg addconf` of the new peer (or `wg set` removing it), "
          f"{steps[0]:.2f} ms ({steps[1]:.2f}–{steps[2]:.2f}). The apply runs on a thread of its "
          "own, after the answer; a creation waits for none of it.")
        w("")
        w(f"Creations at N={a.clients:,} (POST /api/v1.0/client, {a.rounds} rounds alternating a "
          "Corvane without and one with the device, runs as above):")
        w("")
        w("| Conn. | without the device | with it | added by the apply step | one wg syncconf | "
          "within it | applies per creation |")
        w("|---:|---:|---:|---:|---:|---|---:|")
        for connections in (1, 64):
            without, _, _, _ = post_figure(run, connections, False)
            with_it, applies, requests, added = post_figure(run, connections, True)
            delta = with_it - without
            w(f"| {connections} | {bench.fmt_us(without)} | {bench.fmt_us(with_it)} | "
              f"{'+' if delta >= 0 else '−'}{bench.fmt_us(abs(delta))} | "
              f"{sync[0] * 1000 / 1000:.2f} ms | {'yes' if delta <= sync[0] * 1000 else '**no**'} "
              f"| {applies / added if added else 0:.2f} ({applies:.0f} for {added}) |")
        w("")
    for note in run.notes:
        w(f"- {note}")
    if run.notes:
        w("")
    w(END)
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description="Corvane's running-device routes and apply cost")
    p.add_argument("--bin", required=True)
    p.add_argument("--out", default=os.path.join(bench.REPO, "bench", "RESULTS.md"))
    p.add_argument("--clients", type=int, default=1000)
    p.add_argument("--duration", type=int, default=6)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--post-duration", type=int, default=5)
    p.add_argument("--post-cap", type=int, default=60, help="POSTs per run, plus N/20")
    p.add_argument("--wrk-threads", type=int, default=4)
    p.add_argument("--recorded", action="store_true",
                   help="use the recorded dump even where a live device can be made")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--command", default="bench/run device")
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.sizes = [args.clients]
    args.request_log = False
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is not installed (scripts/install-deps bench)")
    run = DeviceRun(args)
    try:
        run.execute()
    except BenchError as e:
        sys.exit(f"bench: {e}")
    text = section(run, args.command)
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
