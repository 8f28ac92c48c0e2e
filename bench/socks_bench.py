#!/usr/bin/env python3
"""SOCKS4 benchmark: CONNECT rate and bulk throughput through torvane's SOCKS4 port and
through dante (danted) configured for SOCKS4, side by side with direct loopback. The same
torvane also serves its control protocol ("control": the plain CONNECT line), so the
control protocol's CONNECT rate is set beside the SOCKS4 one of the same process.

Servers and load come from bench/socksload.c (compiled to bench/out/socksload): a
discarding sink and a 16-byte echo that closes first. Each round measures every
configuration once per load, in an order rotated from round to round; the summary gives
medians over the rounds and the median of the per-round ratios to direct.

    python3 bench/socks_bench.py [--rounds 5] [--mb 1024] [--conns 30000] [--only direct,torvane,control,dante]
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import BENCH_DIR, HOST, OUT_DIR, REPO_DIR, Skip, free_ports, log, wait_port

LOAD = os.path.join(OUT_DIR, "socksload")
INFLIGHT = 32
ALL = ["direct", "torvane", "control", "dante"]
# Extra words of the load tool per configuration: the control protocol's CONNECT line.
LOAD_WORDS = {"control": ["control"]}


def ensure_tools():
    os.makedirs(OUT_DIR, exist_ok=True)
    src = os.path.join(BENCH_DIR, "socksload.c")
    if not os.path.exists(LOAD) or os.path.getmtime(LOAD) < os.path.getmtime(src):
        subprocess.check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", LOAD, src])
    if not shutil.which("danted"):
        log("installing dante-server")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.call(["apt-get", "install", "-y", "--no-install-recommends", "dante-server"], env=env)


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


def start_torvane(procs, binary, port, control_port, tmp):
    if not os.path.exists(binary):
        raise Skip(f"{binary} not found (build it first)")
    store = os.path.join(tmp, "torvane.reg")
    head = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\"
    with open(store, "w") as f:
        f.write("REGEDIT4\n\n")
        f.write(head + "Settings]\n\"NumPorts\"=dword:00000002\n\n")
        for n, (kind, number) in enumerate((("CSOCKSPort", port), ("CTorvaneProxyPort", control_port))):
            f.write(head + f"Port{n}]\n\"PortType\"=\"{kind}\"\n")
            f.write(f"\"PortNumber\"=dword:{number:08x}\n\"IsListening\"=dword:00000001\n")
            f.write("\"KillOnTimeout\"=dword:00000001\n\"Timeout\"=dword:0000003c\n\n")
    p = procs.start([binary, "--store", store])
    if not wait_port(port, p) or not wait_port(control_port, p):
        raise Skip("torvane did not listen: " + (p.stderr.read().decode(errors="replace") if p.poll() is not None else "time-out"))


def start_dante(procs, port, tmp):
    binary = shutil.which("danted")
    if not binary:
        raise Skip("danted not installed")
    conf = os.path.join(tmp, "danted.conf")
    with open(conf, "w") as f:
        f.write(f"""logoutput: /dev/null
internal: {HOST} port = {port}
external: {HOST}
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }}
""")
    p = procs.start([binary, "-f", conf, "-p", os.path.join(tmp, "danted.pid")])
    if not wait_port(port, p):
        raise Skip("danted did not listen: " + (p.stderr.read().decode(errors="replace") if p.poll() is not None else "time-out"))


def run_load(args, timeout):
    out = subprocess.run([LOAD] + args, capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip() or f"exit {out.returncode}")
    words = out.stdout.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--conns", type=int, default=30000)
    ap.add_argument("--only", default=",".join(ALL))
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    opts = ap.parse_args()
    wanted = [w for w in opts.only.split(",") if w in ALL]

    ensure_tools()
    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="socks-bench-")
    results = {name: {"bulk": [], "rate": [], "failed": 0} for name in wanted}
    skipped = {}
    try:
        sink, echo, tv, ctl, dante = free_ports(5)
        for kind, port in (("sink", sink), ("echo16", echo)):
            p = procs.start([LOAD, kind, str(port), "7200"])
            if not wait_port(port, p):
                raise SystemExit(f"{kind} server did not start")
        proxy = {"direct": "-", "torvane": str(tv), "control": str(ctl), "dante": str(dante)}
        torvane_started = False
        for name in wanted:
            try:
                if name in ("torvane", "control") and not torvane_started:
                    torvane_started = True
                    try:
                        start_torvane(procs, opts.torvane, tv, ctl, tmp)
                    except Skip as e:
                        skipped["torvane"] = skipped["control"] = str(e)
                        raise
                elif name == "dante":
                    start_dante(procs, dante, tmp)
            except Skip as e:
                skipped[name] = str(e)
                log(f"skipping {name}: {e}")
        active = [n for n in wanted if n not in skipped]
        for r in range(opts.rounds):
            order = active[r % len(active):] + active[:r % len(active)]
            for name in order:
                words = LOAD_WORDS.get(name, [])
                b = run_load(["bulk", proxy[name], str(sink), str(opts.mb)] + words, 600)
                results[name]["bulk"].append(b["bulk_mbps"])
                k = run_load(["rate", proxy[name], str(echo), str(opts.conns), str(INFLIGHT)] + words, 900)
                results[name]["rate"].append(k["rate_cps"])
                results[name]["failed"] += int(k["failed"])
                log(f"round {r + 1} {name:8s} bulk {b['bulk_mbps']:8.1f} MB/s  rate {k['rate_cps']:9.1f}/s  failed {int(k['failed'])}")
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)

    summary = {}
    for name in wanted:
        if name in skipped:
            continue
        entry = {"failed_connections": results[name]["failed"]}
        for load in ("bulk", "rate"):
            vals = results[name][load]
            ratios = None
            if "direct" in results and results["direct"][load] and name != "skipped":
                ratios = [v / d for v, d in zip(vals, results["direct"][load]) if d]
            entry[load] = {
                "median": statistics.median(vals) if vals else None,
                "ratio_to_direct": statistics.median(ratios) if ratios else None,
                "rounds": vals,
            }
        summary[name] = entry

    print(f"{'config':10s} {'bulk MB/s':>10s} {'x direct':>9s} {'conn/s':>10s} {'x direct':>9s} {'failed':>7s}")
    print("-" * 60)
    for name, e in summary.items():
        def fmt(x, form):
            return format(x, form) if x is not None else "-"
        print(f"{name:10s} {fmt(e['bulk']['median'], '10.0f')} {fmt(e['bulk']['ratio_to_direct'], '9.2f')} "
              f"{fmt(e['rate']['median'], '10.0f')} {fmt(e['rate']['ratio_to_direct'], '9.2f')} {e['failed_connections']:7d}")
    for name, why in skipped.items():
        if name in wanted:
            print(f"{name:10s} skipped: {why}")
    # The control protocol's CONNECT rate beside SOCKS4's, same process, same rounds.
    if "control" in summary and "torvane" in summary:
        pairs = zip(results["control"]["rate"], results["torvane"]["rate"])
        ratios = [c / t for c, t in pairs if t]
        if ratios:
            summary["control"]["rate"]["ratio_to_socks4"] = statistics.median(ratios)
            print(f"control CONNECT rate / SOCKS4 CONNECT rate (median of rounds): {statistics.median(ratios):.2f}")
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(OUT_DIR, f"socks-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"options": vars(opts), "summary": summary, "skipped": skipped}, f, indent=2)
    log(f"written {path}")


if __name__ == "__main__":
    main()
