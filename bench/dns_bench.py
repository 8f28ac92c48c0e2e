#!/usr/bin/env python3
"""DNS benchmark: queries per second with dnsperf through torvane's DNS server and through
dnsmasq, both forwarding to the same upstream, side by side in one run, with the upstream
asked directly as the reference. Three lines:

  uncached  distinct names (50,000, never asked twice): torvane with "DNSCacheSize" 0 beside
            dnsmasq --cache-size=0;
  cached    1,000 names asked over and over: torvane and dnsmasq with a cache of the same
            size (--cache-size);
  tcp       the same 1,000 names over TCP (dnsperf -m tcp) to the cached servers.

The load comes from --clients dnsperf processes at once (default 4), each from its own
loopback address with its share of --outstanding queries in flight.

The upstream is bench/dnsupstream.c (compiled to bench/out/dnsupstream), which answers
every type A query at once with a TTL of 60 seconds. Each round measures every
configuration once, in an order rotated from round to round; the summary gives medians over
the rounds and the median of the per-round ratios to dnsmasq on the same line, and each
server's own CPU time per query answered (which the machine's other load changes less than
the rate).

    python3 bench/dns_bench.py [--rounds 5] [--seconds 8] [--outstanding 200] [--cache-size 10000]
                               [--clients 4] [--only uncached,cached,tcp] [--threads N]
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile

from benchlib import BENCH_DIR, HOST, OUT_DIR, REPO_DIR, Skip, free_ports, log

UPSTREAM = os.path.join(OUT_DIR, "dnsupstream")
NAMES = 50000


def ensure_tools():
    os.makedirs(OUT_DIR, exist_ok=True)
    src = os.path.join(BENCH_DIR, "dnsupstream.c")
    if not os.path.exists(UPSTREAM) or os.path.getmtime(UPSTREAM) < os.path.getmtime(src):
        subprocess.check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", UPSTREAM, src])
    missing = [pkg for tool, pkg in (("dnsperf", "dnsperf"), ("dnsmasq", "dnsmasq-base")) if not shutil.which(tool)]
    if missing:
        log("installing " + " ".join(missing))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.call(["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env)


class Procs:
    """Processes started here; all are stopped at the end, also on errors."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def answers(port, timeout=5.0):
    """True once a query for ok.bench.test on port gets an answer."""
    out = subprocess.run(["dig", "@" + HOST, "-p", str(port), "+tries=1", "+time=1", "+short", "ok.bench.test"],
                         capture_output=True, text=True)
    return out.returncode == 0 and out.stdout.strip() != ""


def wait_dns(port, proc, timeout=5.0):
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if answers(port):
            return True
        time.sleep(0.1)
    return False


def start_torvane(procs, binary, port, upstream, tmp, cache_size, name, threads=0):
    if not os.path.exists(binary):
        raise Skip(f"{binary} not found (build it first)")
    folder = os.path.join(tmp, name)
    os.makedirs(folder, exist_ok=True)
    store = os.path.join(folder, "torvane.reg")
    head = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\"
    with open(store, "w") as f:
        f.write("REGEDIT4\n\n")
        f.write(head + "Settings]\n\"DNSEnabled\"=dword:00000001\n\"ConsolePort\"=dword:00000000\n")
        f.write(f"\"DNSPort\"=dword:{port:08x}\n\"DNSServers\"=\"{HOST}:{upstream}\"\n")
        f.write(f"\"DNSCacheSize\"=dword:{cache_size:08x}\n\"DNSHostsFile\"=\"\"\n")
        if threads:
            f.write(f"\"Threads\"=dword:{threads:08x}\n")
        f.write("\n")
        # No dial-up backend: the dialler stays out of the way.
        f.write(head + "Dialler]\n\"PppdPath\"=\"" + os.path.join(tmp, "no-pppd") + "\"\n\n")
    p = procs.start([binary, "--store", store])
    if not wait_dns(port, p):
        raise Skip("torvane did not answer: " + (p.stderr.read().decode(errors="replace") if p.poll() is not None else "time-out"))
    return p


def start_dnsmasq(procs, port, upstream, tmp, cache_size, name):
    binary = shutil.which("dnsmasq")
    if not binary:
        raise Skip("dnsmasq not installed")
    # Forwarding, with the cache asked for; its table of forwarded queries as large as torvane's.
    p = procs.start([binary, "-k", "-C", "/dev/null", "--port", str(port), "--listen-address", HOST,
                     "--bind-interfaces", "--no-resolv", "--no-hosts", f"--cache-size={cache_size}",
                     f"--server={HOST}#{upstream}", "--dns-forward-max=1024", "--user=root",
                     "--pid-file=" + os.path.join(tmp, name + ".pid"), "--log-facility=/dev/null"])
    if not wait_dns(port, p):
        raise Skip("dnsmasq did not answer: " + (p.stderr.read().decode(errors="replace") if p.poll() is not None else "time-out"))
    return p


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_dnsperf(port, datafiles, seconds, outstanding, tcp=False):
    """One dnsperf per data file, each from its own loopback address (a network has many
    clients, and one address may hold only a share of a server's outstanding queries), run
    at once; their queries per second and losses added up."""
    procs = []
    for i, datafile in enumerate(datafiles):
        args = ["dnsperf", "-s", HOST, "-p", str(port), "-a", f"127.0.0.{10 + i}", "-d", datafile,
                "-l", str(seconds), "-q", str(max(1, outstanding // len(datafiles))), "-t", "2"]
        if tcp:
            args += ["-m", "tcp"]
        procs.append(subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    total, lost_total = 0.0, 0
    for p in procs:
        stdout, stderr = p.communicate(timeout=seconds + 60)
        if p.returncode != 0:
            # A server that drops the connections (dnsmasq over TCP may) scores what was
            # answered before; the error is told.
            log(f"dnsperf to port {port}: " + (stderr.strip().splitlines() or [f"exit {p.returncode}"])[-1])
        qps = re.search(r"Queries per second:\s+([\d.]+)", stdout)
        lost = re.search(r"Queries lost:\s+(\d+)", stdout)
        if not qps:
            if p.returncode != 0:
                continue
            raise RuntimeError("no figure in dnsperf's output: " + stdout[-500:])
        total += float(qps.group(1))
        lost_total += int(lost.group(1)) if lost else 0
    return total, lost_total


# Each measured configuration: its line, server, data set, and whether it goes over TCP.
CONFIGS = [
    ("uncached", "direct", "distinct", False),
    ("uncached", "torvane", "distinct", False),
    ("uncached", "dnsmasq", "distinct", False),
    ("cached", "torvane", "repeated", False),
    ("cached", "dnsmasq", "repeated", False),
    ("tcp", "torvane", "repeated", True),
    ("tcp", "dnsmasq", "repeated", True),
]
LINES = ["uncached", "cached", "tcp"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--outstanding", type=int, default=200)
    ap.add_argument("--cache-size", type=int, default=10000)
    ap.add_argument("--clients", type=int, default=4, help="dnsperf processes, each from its own address")
    ap.add_argument("--only", default=",".join(LINES))
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    ap.add_argument("--threads", type=int, default=0, help='torvane\'s "Threads" (default: one per core)')
    opts = ap.parse_args()
    wanted_lines = [w for w in opts.only.split(",") if w in LINES]
    configs = [c for c in CONFIGS if c[0] in wanted_lines]

    ensure_tools()
    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="dns-bench-")
    results = {(line, server): {"qps": [], "lost": 0, "cpu_us": []} for line, server, _, _ in configs}
    skipped = {}
    try:
        # Each client has its own share of the distinct names, and the same 1,000 repeated ones.
        files = {"distinct": [], "repeated": []}
        per = NAMES // opts.clients
        for c in range(opts.clients):
            path = os.path.join(tmp, f"distinct{c}")
            with open(path, "w") as f:
                for i in range(c * per, (c + 1) * per):
                    f.write(f"host{i}.bench.test A\n")
            files["distinct"].append(path)
            files["repeated"].append(os.path.join(tmp, "repeated"))
        with open(os.path.join(tmp, "repeated"), "w") as f:
            for i in range(1000):
                f.write(f"name{i}.bench.test A\n")
        up, tv0, tvc, dm0, dmc = free_ports(5)
        duration = (opts.seconds + 30) * opts.rounds * len(configs) + 120
        p = procs.start([UPSTREAM, str(up), str(duration)])
        if not wait_dns(up, p):
            raise SystemExit("the upstream did not answer")
        ports = {("uncached", "direct"): up, ("uncached", "torvane"): tv0, ("uncached", "dnsmasq"): dm0,
                 ("cached", "torvane"): tvc, ("cached", "dnsmasq"): dmc, ("tcp", "torvane"): tvc,
                 ("tcp", "dnsmasq"): dmc}
        starts = {
            tv0: lambda: start_torvane(procs, opts.torvane, tv0, up, tmp, 0, "torvane0", opts.threads),
            tvc: lambda: start_torvane(procs, opts.torvane, tvc, up, tmp, opts.cache_size, "torvanec", opts.threads),
            dm0: lambda: start_dnsmasq(procs, dm0, up, tmp, 0, "dnsmasq0"),
            dmc: lambda: start_dnsmasq(procs, dmc, up, tmp, opts.cache_size, "dnsmasqc"),
        }
        started = {}
        pids = {up: p.pid}
        for line, server, _, _ in configs:
            port = ports[(line, server)]
            if port == up:
                continue
            if port not in started:
                try:
                    pids[port] = starts[port]().pid
                    started[port] = None
                except Skip as e:
                    started[port] = str(e)
            if started[port]:
                skipped[(line, server)] = started[port]
                log(f"skipping {line} {server}: {started[port]}")
        active = [c for c in configs if (c[0], c[1]) not in skipped]
        for r in range(opts.rounds):
            order = active[r % len(active):] + active[:r % len(active)]
            for line, server, data, tcp in order:
                pid = pids[ports[(line, server)]]
                before = cpu_seconds(pid)
                qps, lost = run_dnsperf(ports[(line, server)], files[data], opts.seconds, opts.outstanding, tcp)
                # The server's own CPU time per query answered: what the machine's other load
                # does not change.
                cpu_us = (cpu_seconds(pid) - before) * 1e6 / (qps * opts.seconds) if qps else None
                results[(line, server)]["qps"].append(qps)
                results[(line, server)]["lost"] += lost
                if cpu_us is not None:
                    results[(line, server)]["cpu_us"].append(cpu_us)
                log(f"round {r + 1} {line:8s} {server:8s} {qps:10.0f} queries/s  lost {lost}"
                    + (f"  {cpu_us:.1f} us CPU/query" if cpu_us is not None else ""))
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)

    summary = {}
    for line, server, _, _ in configs:
        if (line, server) in skipped:
            continue
        vals = results[(line, server)]["qps"]
        base = results.get((line, "dnsmasq"), {}).get("qps") if (line, "dnsmasq") not in skipped else None
        ratios = [v / b for v, b in zip(vals, base) if b] if base else None
        summary[f"{line}/{server}"] = {
            "median_qps": statistics.median(vals) if vals else None,
            "ratio_to_dnsmasq": statistics.median(ratios) if ratios else None,
            "lost": results[(line, server)]["lost"],
            "rounds": vals,
            "cpu_us_per_query": statistics.median(results[(line, server)]["cpu_us"])
            if results[(line, server)]["cpu_us"] else None,
        }

    print(f"{'line':9s} {'config':9s} {'queries/s':>10s} {'x dnsmasq':>10s} {'lost':>8s} {'CPU us/q':>9s}")
    print("-" * 60)
    for key, e in summary.items():
        line, server = key.split("/")
        ratio = format(e["ratio_to_dnsmasq"], "10.2f") if e["ratio_to_dnsmasq"] is not None else f"{'-':>10s}"
        cpu = format(e["cpu_us_per_query"], "9.1f") if e["cpu_us_per_query"] is not None else f"{'-':>9s}"
        print(f"{line:9s} {server:9s} {e['median_qps']:10.0f} {ratio} {e['lost']:8d} {cpu}")
    for (line, server), why in skipped.items():
        print(f"{line:9s} {server:9s} skipped: {why}")
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(OUT_DIR, f"dns-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"options": vars(opts), "summary": summary,
                   "skipped": {f"{l}/{s}": w for (l, s), w in skipped.items()}}, f, indent=2)
    log(f"written {path}")


if __name__ == "__main__":
    main()
