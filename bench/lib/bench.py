"""Load benchmark of Corvane against nginx serving the same bodies as static files.

For each client count N it writes a configuration directory with N stored clients, starts
Corvane on it, drives the REST API with wrk (loopback only, bounded durations), reads the
process's memory figures, and runs the same GET requests against nginx, which gives the
machine's ceiling. It writes a Markdown report and prints a summary of the targets.

Run it through bench/run, which installs the tools and builds the binary.
"""

import argparse
import datetime
import http.client
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
LUA = os.path.join(HERE, "measure.lua")

POST_BODY = ('{"name":"bench","email":"","enable":true,"allowedIPs":["0.0.0.0/0"],'
             '"address":["10.6.0.0/16"]}')

# (label, method, path, nginx body file)
REQUESTS = [
    ("GET /api/v1.0/server/version", "GET", "/api/v1.0/server/version", "version.json"),
    ("GET /api/v1.0/server", "GET", "/api/v1.0/server", "server.json"),
    ("GET /api/v1.0/client", "GET", "/api/v1.0/client", "client.json"),
    ("POST /api/v1.0/client", "POST", "/api/v1.0/client", "post.json"),
]

SECURITY_HEADERS = [
    ("X-Content-Type-Options", "nosniff"),
    ("X-DNS-Prefetch-Control", "off"),
    ("X-Frame-Options", "DENY"),
    ("Strict-Transport-Security", "max-age=5184000; includeSubDomains"),
    ("X-Download-Options", "noopen"),
    ("X-XSS-Protection", "1; mode=block"),
]

MIB = 1024 * 1024
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class BenchError(Exception):
    pass


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------
# Processes, ports and /proc


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, limit_s=60.0):
    """Polls until the port accepts a connection, or fails if the process ends first."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError(f"{what} exited with status {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1.0):
                return
        except OSError:
            time.sleep(0.0005)
    raise BenchError(f"{what} did not listen on port {port} within {limit_s:.0f} s")


def proc_status(pid):
    """The memory lines of /proc/PID/status, in bytes."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile", "RssShmem"):
                figures[key] = int(value.split()[0]) * 1024
            elif key == "Threads":
                figures[key] = int(value)
    return figures


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wait_until_idle(pid, settle_s=0.3, limit_s=120.0, watch_dir=None):
    """Waits until the process has used no CPU, and `watch_dir` has gained no entry, for
    `settle_s` (requests still queued when wrk stopped have been served)."""

    def state():
        return cpu_ticks(pid), len(os.listdir(watch_dir)) if watch_dir else 0

    deadline = time.monotonic() + limit_s
    last = state()
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = state()
        if now != last:
            last, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= settle_s:
            return
    raise BenchError(f"process {pid} still busy after {limit_s:.0f} s")


def children(pid):
    pids = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    return pids


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def request_once(port, method, path, body=None):
    """One request on a fresh connection: (status, headers dict, body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


# ---------------------------------------------------------------------------------------
# Corvane


class Corvane:
    """One Corvane process in its own working directory with a `.env`."""

    def __init__(self, binary, run_dir, data_dir, stdout_path=None, dotenv=None, path=None):
        self.binary = binary
        self.run_dir = run_dir
        self.data_dir = data_dir
        self.stdout_path = stdout_path
        self.dotenv = dotenv or {}  # further .env lines
        self.path = path or "/usr/bin:/bin"
        self.port = None
        self.proc = None
        self.stderr_path = os.path.join(run_dir, "corvane.stderr")

    # Settings beyond the defaults, as .env lines (the heavy-memory budget when not 64 MiB).
    extra_env = ""

    def start(self):
        """Starts the process; returns the seconds from exec until the port accepts."""
        self.port = free_port()
        with open(os.path.join(self.run_dir, ".env"), "w") as f:
            f.write(f"SERVER=127.0.0.1\nPORT={self.port}\nWG_CONF_DIR={self.data_dir}\n"
                    "WG_INTERFACE_NAME=wg0.conf\nCORVANE_MODE=release\n" + Corvane.extra_env)
            f.writelines(f"{k}={v}\n" for k, v in self.dotenv.items())
        # A clean environment, so nothing from the caller's shell overrides the .env.
        env = {"PATH": self.path, "CORVANE_MODE": "release"}
        out = open(self.stdout_path, "ab") if self.stdout_path else subprocess.DEVNULL
        err = open(self.stderr_path, "ab")
        try:
            started = time.perf_counter()
            self.proc = subprocess.Popen([self.binary], cwd=self.run_dir, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            wait_for_port(self.port, self.proc, "corvane")
            elapsed = time.perf_counter() - started
        except BenchError as e:
            raise BenchError(f"{e}; stderr:\n{self.stderr_tail()}") from None
        finally:
            if out is not subprocess.DEVNULL:
                out.close()
            err.close()
        return elapsed

    def stop(self):
        if self.proc:
            stop(self.proc)

    def stderr_tail(self, lines=20):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def error_lines(self):
        """Error lines other than "broken connection", which wrk causes by closing its
        connections at the end of a run while answers are on the way."""
        try:
            with open(self.stderr_path, errors="replace") as f:
                return [l for l in f if ("level=error" in l or "level=fatal" in l) and
                        'msg="broken connection"' not in l]
        except OSError:
            return []


# ---------------------------------------------------------------------------------------
# nginx


class Nginx:
    """nginx-light with its own prefix, serving captured bodies under Corvane's paths."""

    def __init__(self, prefix, extra_locations=None):
        self.prefix = prefix
        # path -> (body file, content type), served besides the fixed ones
        self.extra_locations = extra_locations or {}
        self.www = os.path.join(prefix, "www")
        self.port = None
        self.proc = None
        os.makedirs(os.path.join(prefix, "tmp"), exist_ok=True)
        os.makedirs(self.www, exist_ok=True)
        # nginx's workers run as "nobody" when started by root: they need to read the bodies.
        for d in (prefix, self.www):
            os.chmod(d, 0o755)

    def config(self):
        headers = "\n".join(f'    add_header {name} "{value}" always;'
                            for name, value in SECURITY_HEADERS)
        www = self.www
        extra = "\n".join(f'    location = {path} {{ default_type "{kind}"; alias {www}/{name}; }}'
                          for path, (name, kind) in self.extra_locations.items())
        return f"""\
worker_processes auto;
daemon off;
master_process on;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 75s;
  keepalive_requests 1000000000;
  client_body_temp_path {self.prefix}/tmp;
  types {{ }}
  default_type "application/json; charset=utf-8";
  server {{
    listen 127.0.0.1:{self.port};
{headers}
    location = /api/v1.0/server/version {{ alias {www}/version.json; }}
    location = /api/v1.0/server {{ alias {www}/server.json; }}
    # GET gets the list; POST, which the static module refuses with 405, gets the body a
    # created client would get.
    location = /api/v1.0/client {{
      alias {www}/client.json;
      error_page 405 =200 /bench-post;
    }}
    location = /bench-post {{ internal; alias {www}/post.json; }}
{extra}
  }}
}}
"""

    def put(self, name, body):
        """Replaces a served body atomically (nginx opens the file per request)."""
        tmp = os.path.join(self.www, f".{name}.tmp")
        with open(tmp, "wb") as f:
            f.write(body)
        os.chmod(tmp, 0o644)
        os.replace(tmp, os.path.join(self.www, name))

    def start(self):
        self.port = free_port()
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.config())
        err = open(os.path.join(self.prefix, "stderr"), "ab")
        started = time.perf_counter()
        self.proc = subprocess.Popen(
            ["nginx", "-p", self.prefix, "-c", conf, "-e", os.path.join(self.prefix, "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        try:
            wait_for_port(self.port, self.proc, "nginx")
        except BenchError as e:
            with open(os.path.join(self.prefix, "error.log"), errors="replace") as f:
                raise BenchError(f"{e}; error.log:\n{f.read()[-2000:]}") from None
        return time.perf_counter() - started

    def wait_for_workers(self, limit_s=10.0):
        """The port accepts before every worker is up; waits until their number settles."""
        deadline = time.monotonic() + limit_s
        count, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = len(children(self.proc.pid))
            if now != count:
                count, since = now, time.monotonic()
            elif now and time.monotonic() - since >= 0.3:
                return
            time.sleep(0.02)

    def pids(self):
        return [self.proc.pid] + children(self.proc.pid)

    def memory(self):
        """Proportional resident memory (Pss) of the master and its workers, summed, so
        pages they share are counted once."""
        pids = [self.proc.pid] + children(self.proc.pid)
        total = 0
        for pid in pids:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
        return {"Pss": total, "processes": len(pids)}

    def stop(self):
        if self.proc:
            stop(self.proc)


# ---------------------------------------------------------------------------------------
# wrk


def wrk(port, path, connections, duration_s, threads, body=None, cap=0):
    env = dict(os.environ)
    env["BENCH_BODY"] = body or ""
    env["BENCH_CAP"] = str(cap)
    cmd = ["wrk", "-t", str(min(threads, connections)), "-c", str(connections),
           "-d", f"{duration_s}s", "--timeout", "60s", "-s", LUA,
           f"http://127.0.0.1:{port}{path}"]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=duration_s + 120)
    for line in out.stdout.splitlines():
        if line.startswith("BENCH_JSON "):
            r = json.loads(line[len("BENCH_JSON "):])
            r["rps"] = r["requests"] / (r["duration_us"] / 1e6) if r["duration_us"] else 0.0
            r["connections"] = connections
            r["socket_errors"] = (r["connect_errors"] + r["read_errors"] + r["write_errors"] +
                                  r["timeouts"])
            return r
    raise BenchError(f"wrk gave no figures (status {out.returncode}):\n{out.stdout}{out.stderr}")


def merge(runs):
    """One figure from several runs: rates from the totals, latencies as the median of the
    runs' percentiles (wrk gives percentiles, not the histograms)."""
    if len(runs) == 1:
        return runs[0]
    out = {}
    for key in ("requests", "duration_us", "bytes", "non_ok", "connect_errors", "read_errors",
                "write_errors", "timeouts", "socket_errors", "cpu_us"):
        if all(key in r for r in runs):
            out[key] = sum(r[key] for r in runs)
    for key in ("p50_us", "p99_us", "mean_us", "max_us"):
        out[key] = sorted(r[key] for r in runs)[len(runs) // 2]
    out["rps"] = out["requests"] / (out["duration_us"] / 1e6) if out["duration_us"] else 0.0
    out["connections"] = runs[0]["connections"]
    return out


# ---------------------------------------------------------------------------------------
# The run


class Run:

    def __init__(self, args):
        self.args = args
        self.scratch = tempfile.mkdtemp(prefix="corvane-bench-")
        os.chmod(self.scratch, 0o755)
        self.rows = []       # throughput rows
        self.memory = []     # per N
        self.startup = []    # per N
        self.notes = []
        self.nginx = None
        self.nginx_startup_s = None
        self.nginx_memory = None
        self.version = None
        self.request_log_row = None
        self.load_before = load_average()
        self.load_after = None
        self.floors = {}     # per N: the bare cost of reading every record file
        self.floor_bin = None

    # -- helpers --

    def measure(self, port, path, connections, body=None, cap=0, duration_s=None, pids=None):
        """One wrk run; with `pids`, also the CPU time those processes used meanwhile."""
        threads = self.args.wrk_threads if connections > 1 else 1
        before = sum(cpu_ticks(p) for p in pids) if pids else 0
        r = wrk(port, path, connections, duration_s or self.args.duration, threads, body=body,
                cap=cap)
        if pids:
            r["cpu_us"] = (sum(cpu_ticks(p) for p in pids) - before) * 1e6 / CLOCK_TICKS
        return r

    def measure_pair(self, corvane, path, connections):
        """Alternates short runs of Corvane and nginx, so that other load on the machine
        falls on both alike; the rounds are then merged."""
        rounds = max(1, self.args.rounds)
        duration = max(1, round(self.args.duration / rounds))
        c_runs, g_runs = [], []
        for _ in range(rounds):
            c_runs.append(self.measure(corvane.port, path, connections, duration_s=duration,
                                       pids=[corvane.proc.pid]))
            # Answers still being built when wrk stopped must not compete with the next run.
            wait_until_idle(corvane.proc.pid, settle_s=0.2)
            g_runs.append(self.measure(self.nginx.port, path, connections, duration_s=duration,
                                       pids=self.nginx.pids()))
        ratios = [ratio(c["rps"], g["rps"]) for c, g in zip(c_runs, g_runs)]
        return merge(c_runs), merge(g_runs), (min(ratios), max(ratios))

    def check_listing(self, corvane, n, ids):
        status, headers, body = request_once(corvane.port, "GET", "/api/v1.0/client")
        if status != 200:
            raise BenchError(f"GET /api/v1.0/client answered {status} with {n} clients")
        listing = json.loads(body)
        if len(listing) != n:
            raise BenchError(f"the client list has {len(listing)} entries, {n} were written")
        if n:
            # The newest client comes first, and it reads back exactly as written.
            with open(os.path.join(corvane.data_dir, ids[-1]), encoding="utf-8") as f:
                stored = json.load(f)
            compact = json.dumps(stored, separators=(",", ":"), ensure_ascii=False).encode()
            first = json.dumps(listing[0], separators=(",", ":"), ensure_ascii=False).encode()
            if listing[0].get("id") != ids[-1] or first != compact:
                raise BenchError("the client list does not start with the newest record as "
                                 "written")
        return body

    def capture(self, corvane, n, ids):
        """The GET bodies nginx will serve, checking the listing on the way."""
        bodies = {}
        for label, method, path, name in REQUESTS:
            if method != "GET":
                continue
            status, headers, body = request_once(corvane.port, method, path)
            if status != 200:
                raise BenchError(f"{label} answered {status}")
            bodies[name] = body
        self.check_listing(corvane, n, ids)
        if self.version is None:
            self.version = json.loads(bodies["version.json"]).get("version", "")
        return bodies

    def restore(self, data_dir, keep):
        """Removes the clients that the POST runs added."""
        removed = 0
        for name in os.listdir(data_dir):
            # A dot file is a write of Corvane's still in progress (a creation waiting for
            # the disk): its own to rename or remove.
            if name not in keep and not name.startswith("."):
                os.remove(os.path.join(data_dir, name))
                removed += 1
        return removed

    def check_alive(self, corvane, when):
        if corvane.proc.poll() is not None:
            raise BenchError(f"corvane ended with status {corvane.proc.returncode} {when}; "
                             f"stderr:\n{corvane.stderr_tail()}")

    def post_probe(self, corvane, nginx_www_put):
        """One POST to check the route works and to capture a created client's body."""
        status, headers, body = request_once(corvane.port, "POST", "/api/v1.0/client", POST_BODY)
        if status != 200:
            raise BenchError(f"POST /api/v1.0/client answered {status}; stderr:\n"
                             f"{corvane.stderr_tail()}")
        nginx_www_put("post.json", body)

    def build_floor(self):
        """Compiles the floor helper: reading every record file, nothing else."""
        out = os.path.join(self.scratch, "floor")
        subprocess.run(["cc", "-O2", "-pthread", "-o", out,
                        os.path.join(REPO, "bench", "lib", "floor.c")], check=True)
        self.floor_bin = out

    def measure_floor(self, data_dir):
        """Microseconds per pass over every client record: one thread alone, and all cores
        reading at once (wall time per pass of the whole group, so its inverse is the passes
        per second that the machine can read)."""
        seconds = str(max(1.0, self.args.duration / 4))
        figures = {}
        for key, threads in (("single_us", 1), ("parallel_us", os.cpu_count())):
            out = subprocess.run([self.floor_bin, data_dir, str(threads), seconds],
                                 check=True, capture_output=True, text=True).stdout
            fields = dict(part.split("=") for part in out.split())
            figures[key] = float(fields["us_per_pass"])
        # A creation also makes two durable writes (its record and the interface file).
        out = subprocess.run([self.floor_bin, data_dir, "sync", seconds],
                             check=True, capture_output=True, text=True).stdout
        fields = dict(part.split("=") for part in out.split())
        figures["sync_us"] = float(fields["us_per_pair"])
        return figures

    # -- one client count --

    def run_size(self, n):
        log(f"N={n}: writing the fixture")
        base = os.path.join(self.scratch, f"n{n}")
        os.mkdir(base)
        data_dir = os.path.join(base, "data")
        run_dir = os.path.join(base, "run")
        os.mkdir(run_dir)
        ui = os.path.join(REPO, "ui", "dist")
        if os.path.isdir(ui):
            shutil.copytree(ui, os.path.join(run_dir, "ui", "dist"))
        ids = fixture.write_fixture(data_dir, n, seed=n + 1)
        keep = set(ids) | {"server.json", "wg0.conf"}
        self.floors[n] = self.measure_floor(data_dir)
        log(f"N={n}: floor {self.floors[n]['single_us']:.0f} us per pass on one thread, "
            f"{self.floors[n]['parallel_us']:.0f} us on {os.cpu_count()}, "
            f"{self.floors[n]['sync_us']:.0f} us per two durable writes")

        corvane = Corvane(self.args.bin, run_dir, data_dir)
        try:
            first_start = corvane.start()
            # Threads may still be starting when the port first accepts.
            wait_until_idle(corvane.proc.pid, settle_s=0.5)
            idle = proc_status(corvane.proc.pid)
            log(f"N={n}: first start {first_start * 1000:.1f} ms, idle RSS "
                f"{idle['VmRSS'] / MIB:.2f} MiB")
            bodies = self.capture(corvane, n, ids)
            for name, body in bodies.items():
                self.nginx.put(name, body)
            self.post_probe(corvane, self.nginx.put)
            self.restore(data_dir, keep)

            for label, method, path, name in REQUESTS:
                for connections in (64, 1):
                    self.check_alive(corvane, f"before {label} at {connections} connection(s)")
                    spread = None
                    try:
                        if method == "GET":
                            c, g, spread = self.measure_pair(corvane, path, connections)
                            added = 0
                        else:
                            c, added = self.measure_post(corvane, n, connections, keep)
                            g = self.measure(self.nginx.port, path, connections, body=POST_BODY,
                                             pids=self.nginx.pids())
                    except BenchError:
                        self.check_alive(corvane, f"during {label} at {connections} "
                                         "connection(s)")
                        raise
                    self.rows.append({"n": n, "label": label, "connections": connections,
                                      "corvane": c, "nginx": g, "added": added,
                                      "spread": spread})
                    log(f"N={n}: {label} c={connections}: {c['rps']:.0f} req/s "
                        f"(nginx {g['rps']:.0f}), p50 {c['p50_us']} us, p99 {c['p99_us']} us"
                        + (f", {added} clients added" if added else ""))
                    for who, r in (("corvane", c), ("nginx", g)):
                        if r["non_ok"] or r["socket_errors"]:
                            self.notes.append(
                                f"N={n}, {label}, {connections} connection(s): {who} had "
                                f"{r['non_ok']} non-200 answers and {r['socket_errors']} "
                                "socket errors")

            wait_until_idle(corvane.proc.pid)
            after = proc_status(corvane.proc.pid)
            corvane.stop()

            restart = corvane.start()
            wait_until_idle(corvane.proc.pid, settle_s=0.5)
            restarted = proc_status(corvane.proc.pid)
            log(f"N={n}: restart {restart * 1000:.1f} ms")
            self.startup.append({"n": n, "first_s": first_start, "restart_s": restart})
            self.memory.append({"n": n, "idle": idle, "after": after, "restarted": restarted})
            errors = corvane.error_lines()
            if errors:
                self.notes.append(f"N={n}: Corvane logged {len(errors)} error lines, the first: "
                                  f"{errors[0].strip()}")
        finally:
            corvane.stop()
        if n == self.args.sizes[0] and self.args.request_log:
            self.run_request_log(n, run_dir, data_dir)
        if not self.args.keep:
            shutil.rmtree(base, ignore_errors=True)

    def measure_post(self, corvane, n, connections, keep):
        """POSTs a bounded number of clients, waits for queued ones, then restores N."""
        threads = self.args.wrk_threads if connections > 1 else 1
        cap_total = self.args.post_cap + n // 20
        cap = max(1, cap_total // threads)
        r = self.measure(corvane.port, "/api/v1.0/client", connections, body=POST_BODY, cap=cap,
                         duration_s=self.args.post_duration)
        # Requests still queued when wrk stopped are served anyway; let them finish.
        wait_until_idle(corvane.proc.pid, settle_s=0.5, watch_dir=corvane.data_dir)
        added = self.restore(corvane.data_dir, keep)
        return r, added

    def run_request_log(self, n, run_dir, data_dir):
        """The version request with the request log written to a file instead of discarded."""
        path = os.path.join(run_dir, "requests.log")
        corvane = Corvane(self.args.bin, run_dir, data_dir, stdout_path=path)
        try:
            corvane.start()
            r = self.measure(corvane.port, "/api/v1.0/server/version", 64)
            self.request_log_row = {"n": n, "corvane": r}
            log(f"N={n}: version c=64 with the request log to a file: {r['rps']:.0f} req/s")
        finally:
            corvane.stop()

    # -- whole run --

    def execute(self):
        self.build_floor()
        self.nginx = Nginx(os.path.join(self.scratch, "nginx"))
        for name in ("version.json", "server.json", "client.json", "post.json"):
            self.nginx.put(name, b"{}")
        self.nginx_startup_s = self.nginx.start()
        self.nginx.wait_for_workers()
        self.nginx_memory = self.nginx.memory()
        self.nginx_memory_peak = self.nginx_memory
        try:
            for n in self.args.sizes:
                self.run_size(n)
                m = self.nginx.memory()
                if m["Pss"] > self.nginx_memory_peak["Pss"]:
                    self.nginx_memory_peak = m
        except BaseException:
            self.args.keep = True  # the logs of a failed run are worth reading
            raise
        finally:
            self.load_after = load_average()
            self.nginx.stop()
            if self.args.keep:
                log(f"scratch directory kept: {self.scratch}")
            else:
                shutil.rmtree(self.scratch, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# Report


def fmt_rate(x):
    return f"{x:,.0f}" if x >= 100 else f"{x:,.1f}"


def fmt_us(us):
    if us < 1000:
        return f"{us:.0f} µs"
    if us < 1e6:
        return f"{us / 1000:.2f} ms"
    return f"{us / 1e6:.2f} s"


def fmt_ratio(x):
    if x < 0.1:
        return f"{x:.2g}"
    return f"{x:.2f}" if x < 100 else f"{x:.0f}"


def ratio(a, b):
    return a / b if b else float("inf")


def cpu_per_request_us(r):
    # The CPU of the requests in flight when wrk stops is counted, the requests are not: with
    # few requests per connection that would overstate the figure, so none is given.
    if "cpu_us" not in r or r["requests"] < 20 * r.get("connections", 1):
        return None
    return r["cpu_us"] / r["requests"]


def cpu_text(r):
    us = cpu_per_request_us(r)
    return "—" if us is None else (f"{us:.1f} µs" if us < 100 else fmt_us(us))


def cpu_ratio(c, g):
    a, b = cpu_per_request_us(c), cpu_per_request_us(g)
    return "—" if a is None or not b else fmt_ratio(a / b)


def spread_text(row):
    if not row.get("spread") or row["spread"][0] == row["spread"][1]:
        return ""
    low, high = row["spread"]
    return f" ({fmt_ratio(low)}–{fmt_ratio(high)})"


def time_per_request_us(r):
    return 1e6 / r["rps"] if r["rps"] else float("inf")


def mib(b):
    return f"{b / MIB:.2f} MiB"


def targets(run):
    """(target, figure, met) for each target."""
    out = []

    def row(n, label, connections):
        for r in run.rows:
            if r["n"] == n and r["label"] == label and r["connections"] == connections:
                return r
        return None

    sizes = run.args.sizes
    for label, bound in (("GET /api/v1.0/server/version", 0.8), ("GET /api/v1.0/server", 0.5)):
        ratios = [(ratio(row(n, label, 64)["corvane"]["rps"], row(n, label, 64)["nginx"]["rps"]),
                   n) for n in sizes]
        worst = min(ratios)
        each = ", ".join(f"{q:.2f} (N={n:,})" for q, n in ratios)
        out.append((f"{label}, 64 connections: >= {bound} of nginx's rate",
                    f"lowest {worst[0]:.2f}; each N: {each}", worst[0] >= bound))
    if 1000 in sizes and 10000 in sizes:
        for label in ("GET /api/v1.0/client", "POST /api/v1.0/client"):
            for connections in (64, 1):
                a, b = row(1000, label, connections), row(10000, label, connections)
                step = ratio(time_per_request_us(b["corvane"]), time_per_request_us(a["corvane"]))
                out.append((f"{label}, {connections} conn.: time per request from N=1,000 to "
                            "10,000 at most 12x",
                            f"{fmt_us(time_per_request_us(a['corvane']))} -> "
                            f"{fmt_us(time_per_request_us(b['corvane']))}: {step:.1f}x",
                            step <= 12))
    if 1000 in sizes and 1000 in run.floors:
        f = run.floors[1000]
        t = time_per_request_us(row(1000, "GET /api/v1.0/client", 1)["corvane"])
        out.append(("GET /api/v1.0/client at N=1,000, 1 conn.: within 1.5x of the one-thread floor",
                    f"{fmt_us(t)} against {fmt_us(f['single_us'])}: {ratio(t, f['single_us']):.2f}x",
                    t <= 1.5 * f["single_us"]))
        t = time_per_request_us(row(1000, "POST /api/v1.0/client", 1)["corvane"])
        floor_us = f["single_us"] + f["sync_us"]
        out.append(("POST /api/v1.0/client at N=1,000, 1 conn.: within 3x of the floor plus two "
                    "durable writes",
                    f"{fmt_us(t)} against {fmt_us(floor_us)}: {ratio(t, floor_us):.2f}x",
                    t <= 3 * floor_us))
        single = time_per_request_us(row(1000, "GET /api/v1.0/client", 1)["corvane"])
        wanted = 0.6 * os.cpu_count() / (single / 1e6)
        got = row(1000, "GET /api/v1.0/client", 64)["corvane"]["rps"]
        floor_rate = 1e6 / f["parallel_us"]
        out.append((f"GET /api/v1.0/client at N=1,000, 64 conn.: >= 0.6 x {os.cpu_count()} cores / "
                    "the 1-connection time",
                    f"{got:,.0f} req/s against {wanted:,.0f} ({ratio(got, wanted):.2f} of it); the "
                    f"all-cores floor itself reads {floor_rate:,.0f} passes/s",
                    got >= wanted))
    if 10000 in sizes:
        m = next(m for m in run.memory if m["n"] == 10000)
        budget = run.args.heavy_memory_mib * MIB
        out.append((f"peak resident memory at N=10,000 < the heavy budget ({run.args.heavy_memory_mib} "
                    "MiB) + 16 MiB",
                    f"{mib(m['after']['VmHWM'])}", m["after"]["VmHWM"] < budget + 16 * MIB))
        if 10000 in run.floors:
            st = next(s for s in run.startup if s["n"] == 10000)
            floor_s = run.floors[10000]["single_us"] / 1e6
            worst = max(st["first_s"], st["restart_s"])
            out.append(("start-up at N=10,000 (nothing to migrate) < 2x the one-thread floor",
                        f"first {st['first_s'] * 1000:.0f} ms, restart "
                        f"{st['restart_s'] * 1000:.0f} ms against {floor_s * 1000:.0f} ms: "
                        f"{ratio(worst, floor_s):.2f}x", worst < 2 * floor_s))
    idle = max(m["idle"]["VmRSS"] for m in run.memory)
    idle_n = max(run.memory, key=lambda m: m["idle"]["VmRSS"])["n"]
    out.append(("idle resident memory (VmRSS after start-up) < 5 MiB",
                f"highest {mib(idle)} (N={idle_n})", idle < 5 * MIB))
    peak = max(m["after"]["VmHWM"] for m in run.memory)
    peak_n = max(run.memory, key=lambda m: m["after"]["VmHWM"])["n"]
    out.append(("peak resident memory under the benchmark (VmHWM) < 30 MiB",
                f"highest {mib(peak)} (N={peak_n})", peak < 30 * MIB))
    return out


def report(run, command):
    a = run.args
    lines = []
    w = lines.append
    w("# Corvane benchmark results")
    w("")
    w(f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}")
    w(f"- Machine: {os.cpu_count()} cores ({cpu_model()}), {mem_total()} RAM, Linux "
      f"{platform.release()}")
    w(f"- Command: `{command}`")
    w(f"- Load average (1, 5, 15 min) before the run: {run.load_before}; after: "
      f"{run.load_after}. Other work on the machine shows up in every figure.")
    w(f"- Corvane {run.version!r} ({a.bin}); {nginx_version()}; {wrk_version()}")
    w(f"- wrk on loopback: each GET figure is {a.rounds} rounds of "
      f"{max(1, round(a.duration / max(1, a.rounds)))} s, alternating Corvane and nginx, merged "
      f"(rate from the totals, latency the median round; the ratio's range over the rounds in "
      f"brackets); {a.wrk_threads} wrk threads at 64 connections, 1 at 1 connection; POST runs stop after {a.post_cap} + N/20 requests or "
      f"{a.post_duration} s, whichever comes first, and the added clients are removed after "
      "each run. Corvane's request log (standard output) goes to /dev/null.")
    w("- nginx: nginx-light, own prefix, `worker_processes auto`, access log off, serving the "
      "bodies captured from Corvane at the same N as static files under the same paths, with "
      "the same six security headers; POST is answered with a created client's body.")
    w("- Ratio columns are Corvane / nginx: above 1 is better for req/s, below 1 is better for "
      "latency, memory and start-up time.")
    w("")
    w("## Targets")
    w("")
    w("| Target | Figure | Met |")
    w("|---|---|---|")
    for target, figure, met in targets(run):
        w(f"| {target} | {figure} | {'yes' if met else '**no**'} |")
    w("")
    w("## Requests")
    w("")
    w("CPU/req is the CPU time (user and system) the server's processes used during the runs, "
      "divided by the requests answered: it shows the cost of a request apart from how busy "
      "the machine was (not given for Corvane's POST runs, whose queued requests finish after "
      "wrk stops, nor for runs with fewer than 20 requests per connection). Time per request is the run's duration divided by the requests answered "
      "(1 / throughput).")
    w("")
    w("| N | Request | Conn. | Corvane req/s | nginx req/s | ratio | Corvane p50 | nginx p50 | "
      "ratio | Corvane p99 | nginx p99 | ratio | Corvane CPU/req | nginx CPU/req | ratio | "
      "Corvane time/req |")
    w("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in run.rows:
        c, g = r["corvane"], r["nginx"]
        label = r["label"]
        if r["added"]:
            label += f" ({c['requests']} counted, {r['added']} added)"
        w(f"| {r['n']:,} | {label} | {r['connections']} | {fmt_rate(c['rps'])} | "
          f"{fmt_rate(g['rps'])} | {fmt_ratio(ratio(c['rps'], g['rps']))}{spread_text(r)} | "
          f"{fmt_us(c['p50_us'])} | {fmt_us(g['p50_us'])} | "
          f"{fmt_ratio(ratio(c['p50_us'], g['p50_us']))} | {fmt_us(c['p99_us'])} | "
          f"{fmt_us(g['p99_us'])} | {fmt_ratio(ratio(c['p99_us'], g['p99_us']))} | "
          f"{cpu_text(c)} | {cpu_text(g)} | {cpu_ratio(c, g)} | "
          f"{fmt_us(time_per_request_us(c))} |")
    if run.request_log_row:
        rl = run.request_log_row
        base = next(r for r in run.rows if r["n"] == rl["n"] and r["connections"] == 64 and
                    r["label"] == REQUESTS[0][0])
        c = rl["corvane"]
        w("")
        w(f"With the request log written to a file instead of /dev/null (N={rl['n']}, "
          f"{REQUESTS[0][0]}, 64 connections): {fmt_rate(c['rps'])} req/s "
          f"({fmt_ratio(ratio(c['rps'], base['nginx']['rps']))} of nginx), "
          f"p50 {fmt_us(c['p50_us'])}, p99 {fmt_us(c['p99_us'])}.")
    w("")
    w("## Floor")
    w("")
    w("The bare cost of reading every client record file of the same directory in the same run "
      "(`bench/lib/floor.c`: `opendir`, then `openat`, one `read` and `close` per file, "
      f"nothing decoded or written), on one thread and on all {os.cpu_count()} cores at once "
      "(each thread reading the whole directory; the figure is wall time per pass of the "
      "group). The ratio is Corvane's time per request over that floor: against the one-thread "
      "floor at 1 connection, against the all-cores floor at 64 connections. A creation's floor "
      "adds the cost of its two durable writes, measured by the same helper on the same "
      "directory: a record-sized file written, `fsync`'d, renamed over its target and the "
      "directory `fsync`'d, twice (writes queue behind each other, so at 64 connections too).")
    w("")
    w("| N | floor, 1 thread | floor, all cores | two durable writes | Request | Conn. | "
      "Corvane time/req | floor of the request | ratio to floor | ratio to nginx (req/s) |")
    w("|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|")
    for r in run.rows:
        if r["label"] not in (REQUESTS[2][0], REQUESTS[3][0]) or r["n"] not in run.floors:
            continue
        f = run.floors[r["n"]]
        floor_us = f["single_us"] if r["connections"] == 1 else f["parallel_us"]
        if r["label"] == REQUESTS[3][0]:
            # Creations hold the change lock: one at a time, each reading alone.
            floor_us = f["single_us"] + f["sync_us"]
        t = time_per_request_us(r["corvane"])
        w(f"| {r['n']:,} | {fmt_us(f['single_us'])} | {fmt_us(f['parallel_us'])} | "
          f"{fmt_us(f['sync_us'])} | {r['label']} | {r['connections']} | {fmt_us(t)} | "
          f"{fmt_us(floor_us)} | {fmt_ratio(ratio(t, floor_us))} | "
          f"{fmt_ratio(ratio(r['corvane']['rps'], r['nginx']['rps']))} |")
    w("")
    w("## Growth with N")
    w("")
    w("Time per request of Corvane, and the step from each N to the next.")
    w("")
    w("| Request | Conn. | " + " | ".join(f"N={n:,}" for n in a.sizes) + " | " +
      " | ".join(f"{x:,}->{y:,}" for x, y in zip(a.sizes, a.sizes[1:])) + " |")
    w("|---|---:|" + "---:|" * (2 * len(a.sizes) - 1))
    for label, _, _, _ in REQUESTS[2:]:
        for connections in (64, 1):
            t = [time_per_request_us(r["corvane"]) for n in a.sizes for r in run.rows
                 if r["n"] == n and r["label"] == label and r["connections"] == connections]
            steps = [f"{ratio(y, x):.1f}x" for x, y in zip(t, t[1:])]
            w(f"| {label} | {connections} | " + " | ".join(fmt_us(x) for x in t) + " | " +
              " | ".join(steps) + " |")
    w("")
    w("## Memory")
    w("")
    nm, npk = run.nginx_memory["Pss"], run.nginx_memory_peak["Pss"]
    w(f"nginx, master and {run.nginx_memory['processes'] - 1} workers: {mib(nm)} after "
      f"start-up and at most {mib(npk)} after the runs at any N (proportional set size, "
      "summed over the processes so shared pages count once). The ratios are to these two "
      "figures.")
    w("")
    w("| N | idle VmRSS after start-up | ratio | (anon / file) | threads | peak VmHWM under load "
      "| ratio | VmRSS idle after load | VmRSS after restart |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for m in run.memory:
        i, f, s = m["idle"], m["after"], m["restarted"]
        w(f"| {m['n']:,} | {mib(i['VmRSS'])} | {fmt_ratio(ratio(i['VmRSS'], nm))} | "
          f"{mib(i['RssAnon'])} / {mib(i['RssFile'])} | {i['Threads']} | {mib(f['VmHWM'])} | "
          f"{fmt_ratio(ratio(f['VmHWM'], npk))} | "
          f"{mib(f['VmRSS'])} | {mib(s['VmRSS'])} |")
    w("")
    w("## Start-up")
    w("")
    w(f"Time from exec until the port accepts a connection. nginx: "
      f"{run.nginx_startup_s * 1000:.1f} ms. The first start is on a freshly written directory "
      "(page cache warm from writing it), the restart on the same directory after the run.")
    w("")
    w("The floor ratio is to one pass of the one-thread floor over the same directory (the "
      "Floor section): start-up reads every record once when there is nothing to migrate.")
    w("")
    w("| N | first start | ratio | restart | ratio | one-thread floor | first / floor | "
      "restart / floor |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in run.startup:
        f = run.floors.get(s["n"], {}).get("single_us")
        floor_cells = (f"{fmt_us(f)} | {fmt_ratio(ratio(s['first_s'] * 1e6, f))} | "
                       f"{fmt_ratio(ratio(s['restart_s'] * 1e6, f))}") if f else "— | — | —"
        w(f"| {s['n']:,} | {s['first_s'] * 1000:.1f} ms | "
          f"{fmt_ratio(ratio(s['first_s'], run.nginx_startup_s))} | "
          f"{s['restart_s'] * 1000:.1f} ms | "
          f"{fmt_ratio(ratio(s['restart_s'], run.nginx_startup_s))} | {floor_cells} |")
    if run.notes:
        w("")
        w("## Notes from the run")
        w("")
        for note in run.notes:
            w(f"- {note}")
    w("")
    return "\n".join(lines)


def summary(run):
    out = ["Corvane benchmark: targets"]
    for target, figure, met in targets(run):
        out.append(f"  [{'ok' if met else 'MISSED'}] {target}: {figure}")
    for s in run.startup:
        if s["n"] == max(run.args.sizes):
            out.append(f"  start-up with {s['n']:,} clients: first {s['first_s'] * 1000:.1f} ms, "
                       f"restart {s['restart_s'] * 1000:.1f} ms (nginx "
                       f"{run.nginx_startup_s * 1000:.1f} ms)")
    for note in run.notes:
        out.append(f"  note: {note}")
    return "\n".join(out)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def wait_for_load(limit, patience_s=1800):
    deadline = time.monotonic() + patience_s
    while float(load_average().split()[0]) >= limit:
        if time.monotonic() > deadline:
            log(f"load average still {load_average()}; measuring anyway")
            return
        log(f"load average {load_average()}, waiting for it to fall below {limit}")
        time.sleep(30)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def mem_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return f"{int(line.split()[1]) / 1024 / 1024:.0f} GiB"
    return "?"


def nginx_version():
    out = subprocess.run(["nginx", "-v"], capture_output=True, text=True)
    return (out.stderr or out.stdout).strip().replace("nginx version: ", "")


def wrk_version():
    out = subprocess.run(["wrk", "-v"], capture_output=True, text=True)
    text = (out.stdout + out.stderr).strip().splitlines()
    return text[0].split(" [")[0] if text else "wrk"


def main():
    p = argparse.ArgumentParser(description="Corvane load benchmark")
    p.add_argument("--bin", required=True, help="the corvane binary")
    p.add_argument("--out", default=os.path.join(REPO, "bench", "RESULTS.md"))
    p.add_argument("--sizes", default="0,100,1000,10000",
                   type=lambda s: [int(x) for x in s.split(",")])
    p.add_argument("--duration", type=int, default=6,
                   help="seconds per GET measurement, split over the rounds")
    p.add_argument("--rounds", type=int, default=3,
                   help="alternating Corvane/nginx runs per GET measurement")
    p.add_argument("--post-duration", type=int, default=5, help="longest POST run, seconds")
    p.add_argument("--post-cap", type=int, default=100, help="POSTs per run, plus N/20")
    p.add_argument("--wrk-threads", type=int, default=4)
    p.add_argument("--no-request-log", dest="request_log", action="store_false")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    p.add_argument("--wait-for-load", type=float, metavar="L",
                   help="first wait (up to 30 min) until the 1-minute load average is below L")
    p.add_argument("--command", default="bench/run")
    p.add_argument("--heavy-memory-mib", type=int, default=64,
                   help="the budget of Corvane's heavy handlers (CORVANE_HEAVY_MEMORY_MIB); "
                        "the peak-memory target is this plus 16 MiB")
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is not installed (scripts/install-deps bench)")
    if args.wait_for_load is not None:
        wait_for_load(args.wait_for_load)
    if args.heavy_memory_mib != 64:
        Corvane.extra_env = f"CORVANE_HEAVY_MEMORY_MIB={args.heavy_memory_mib}\n"
    run = Run(args)
    started = time.monotonic()
    try:
        run.execute()
    except BenchError as e:
        sys.exit(f"bench: {e}")
    text = report(run, args.command)
    text += kept_device_section(args.out)
    text += kept_device_section(args.out, SIGNIN_BEGIN, SIGNIN_END)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(summary(run))
    print(f"Full table in {os.path.relpath(args.out)} ({time.monotonic() - started:.0f} s)")


# The markers around the section that `bench/run device` (device.py) writes.
DEVICE_BEGIN, DEVICE_END = "<!-- device: begin -->", "<!-- device: end -->"
# And around the one that `bench/run signin` (signin.py) writes.
SIGNIN_BEGIN, SIGNIN_END = "<!-- signin: begin -->", "<!-- signin: end -->"


def kept_device_section(path, begin=DEVICE_BEGIN, end=DEVICE_END):
    """The running-device section of an earlier results file (`bench/run device` writes it
    between its markers), or another between `begin` and `end`, so that a run of this
    benchmark does not drop it."""
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        return ""
    start, stop = old.find(begin), old.find(end)
    if start < 0 or stop < start:
        return ""
    return "\n" + old[start:stop + len(end)] + "\n"


if __name__ == "__main__":
    main()
