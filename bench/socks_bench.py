#!/usr/bin/env python3
"""SOCKS benchmark: CONNECT rate and bulk throughput through torvane's SOCKS4 port, dante
(danted) and microsocks, side by side with direct loopback.

Configurations (name: server, protocol the client speaks):
  direct        no proxy
  torvane       torvane, SOCKS4 with the data sent along with the CONNECT request
  torvane-4w    torvane, SOCKS4 with the data sent once the reply has come
  dante         danted, SOCKS4 (as torvane)
  dante-5       danted, SOCKS5 no-auth (not in the default set)
  torvane-base  the --baseline binary, SOCKS4 as torvane (not in the default set)
  microsocks    microsocks, SOCKS5 no-auth (it speaks no SOCKS4): greeting, CONNECT and
                data each wait for the answer to the previous step

Servers and load come from bench/socksload.c (compiled to bench/out/socksload): a
discarding sink and a 16-byte echo that closes first. Each round measures every
configuration once per load, in an order rotated from round to round; the summary gives
medians over the rounds and the median of the per-round ratios to direct.

    python3 bench/socks_bench.py [--rounds 5] [--mb 1024] [--conns 30000] [--only direct,torvane,...]

The summary also gives torvane's rate and bulk as the median of per-round ratios to each
SOCKS peer (the goal compares torvane's SOCKS4 CONNECT rate with microsocks's SOCKS5 one).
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

from benchlib import (BENCH_DIR, HOST, OUT_DIR, REPO_DIR, Skip, free_ports, log, ratio_of_rounds,
                      wait_port)

LOAD = os.path.join(OUT_DIR, "socksload")
INFLIGHT = 32
# name -> (server that answers, client protocol prefix for socksload's PROXY argument)
CONFIGS = {
    "direct": (None, None),
    "torvane": ("torvane", "4:"),
    "torvane-4w": ("torvane", "4w:"),
    "torvane-base": ("torvane-base", "4:"),
    "dante": ("dante", "4:"),
    "dante-5": ("dante", "5:"),
    "microsocks": ("microsocks", "5:"),
    # The gateway's control protocol on the same process as its SOCKS4 port.
    "control": ("torvane-control", "c:"),
}
DEFAULT = ["direct", "torvane", "torvane-4w", "dante", "microsocks"]
PEERS = ["microsocks", "dante", "dante-5", "torvane-base"]


def ensure_tools(servers):
    os.makedirs(OUT_DIR, exist_ok=True)
    src = os.path.join(BENCH_DIR, "socksload.c")
    if not os.path.exists(LOAD) or os.path.getmtime(LOAD) < os.path.getmtime(src):
        subprocess.check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", LOAD, src])
    packages = {"dante": ("danted", "dante-server"), "microsocks": ("microsocks", "microsocks")}
    missing = [pkg for srv, (prog, pkg) in packages.items() if srv in servers and not shutil.which(prog)]
    if missing:
        log(f"installing {' '.join(missing)}")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        cmd = ["apt-get", "install", "-y", "--no-install-recommends", *missing]
        if subprocess.call(cmd, env=env) != 0:
            subprocess.call(["apt-get", "update"], env=env)
            subprocess.call(cmd, env=env)


class Procs:
    """Processes started here; all are stopped at the end, also on errors. Each one's stderr
    goes to a file (an unread pipe would fill and stall a server that logs)."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []

    def start(self, args, **kw):
        path = os.path.join(self.workdir, f"{os.path.basename(args[0])}-{len(self.procs)}.err")
        with open(path, "wb") as err:
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=kw.pop("stderr", err), **kw)
        p.err_path = path
        self.procs.append(p)
        return p

    @staticmethod
    def stderr_of(p):
        try:
            with open(p.err_path, errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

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


def start_torvane(procs, binary, port, tmp, control_port=0):
    if not binary or not os.path.exists(binary):
        raise Skip(f"{binary} not found (build it first)")
    # One directory per instance: the gateway keeps a single-instance lock beside its store.
    store_dir = os.path.join(tmp, f"torvane-{port}")
    os.makedirs(store_dir, exist_ok=True)
    store = os.path.join(store_dir, "torvane.reg")
    head = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\"
    with open(store, "w") as f:
        f.write("REGEDIT4\n\n")
        ports = [("CSOCKSPort", port)] + ([("CTorvaneProxyPort", control_port)] if control_port else [])
        f.write(head + f"Settings]\n\"NumPorts\"=dword:{len(ports):08x}\n\"ConsolePort\"=dword:00000000\n\n")
        for n, (kind, number) in enumerate(ports):
            f.write(head + f"Port{n}]\n\"PortType\"=\"{kind}\"\n")
            f.write(f"\"PortNumber\"=dword:{number:08x}\n\"IsListening\"=dword:00000001\n")
            f.write("\"KillOnTimeout\"=dword:00000001\n\"Timeout\"=dword:0000003c\n\n")
    p = procs.start([binary, "--store", store])
    if not wait_port(port, p) or (control_port and not wait_port(control_port, p)):
        raise Skip("torvane did not listen: " + (procs.stderr_of(p) if p.poll() is not None else "time-out"))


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
        raise Skip("danted did not listen: " + (procs.stderr_of(p) if p.poll() is not None else "time-out"))


def start_microsocks(procs, port):
    binary = shutil.which("microsocks")
    if not binary:
        raise Skip("microsocks not installed")
    # It logs every connection to stderr; an unread pipe would fill and stall it.
    p = procs.start([binary, "-i", HOST, "-p", str(port)], stderr=subprocess.DEVNULL)
    if not wait_port(port, p):
        raise Skip("microsocks did not listen" + (f" (exit {p.returncode})" if p.poll() is not None else ": time-out"))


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
    ap.add_argument("--only", default=",".join(DEFAULT), help="comma-separated subset of " + ",".join(CONFIGS))
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    ap.add_argument("--baseline", help="another gateway binary, measured as torvane-base")
    opts = ap.parse_args()
    wanted = [w for w in opts.only.split(",") if w in CONFIGS]
    servers = {CONFIGS[w][0] for w in wanted} - {None}

    ensure_tools(servers)
    tmp = tempfile.mkdtemp(prefix="socks-bench-")
    procs = Procs(tmp)
    results = {name: {"bulk": [], "rate": [], "failed": 0} for name in wanted}
    skipped = {}
    try:
        sink, echo, tv, dante, ms, tvb, ctl = free_ports(7)
        for kind, port in (("sink", sink), ("echo16", echo)):
            p = procs.start([LOAD, kind, str(port), "7200"])
            if not wait_port(port, p):
                raise SystemExit(f"{kind} server did not start")
        server_port = {"torvane": tv, "dante": dante, "microsocks": ms, "torvane-base": tvb, "torvane-control": ctl}
        down = {}
        if "torvane-control" in servers:
            servers = (servers - {"torvane-control"}) | {"torvane"}
        for srv in sorted(servers):
            try:
                if srv == "torvane":
                    # Its control port serves the "control" configuration from the same process.
                    start_torvane(procs, opts.torvane, tv, tmp, ctl)
                elif srv == "torvane-base":
                    start_torvane(procs, opts.baseline, tvb, tmp)
                elif srv == "dante":
                    start_dante(procs, dante, tmp)
                elif srv == "microsocks":
                    start_microsocks(procs, ms)
            except Skip as e:
                down[srv] = str(e)
                log(f"skipping {srv}: {e}")
        proxy = {}
        for name in wanted:
            srv, prefix = CONFIGS[name]
            if srv in down or (srv == "torvane-control" and "torvane" in down):
                skipped[name] = down.get(srv) or down["torvane"]
            else:
                proxy[name] = "-" if srv is None else f"{prefix}{server_port[srv]}"
        active = [n for n in wanted if n not in skipped]
        for r in range(opts.rounds):
            order = active[r % len(active):] + active[:r % len(active)]
            for name in order:
                b = run_load(["bulk", proxy[name], str(sink), str(opts.mb)], 600)
                results[name]["bulk"].append(b["bulk_mbps"])
                k = run_load(["rate", proxy[name], str(echo), str(opts.conns), str(INFLIGHT)], 900)
                results[name]["rate"].append(k["rate_cps"])
                results[name]["failed"] += int(k["failed"])
                log(f"round {r + 1} {name:11s} bulk {b['bulk_mbps']:8.1f} MB/s  rate {k['rate_cps']:9.1f}/s  failed {int(k['failed'])}")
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
            entry[load] = {
                "median": statistics.median(vals) if vals else None,
                "ratio_to_direct": ratio_of_rounds(vals, results["direct"][load]) if "direct" in results else None,
                "rounds": vals,
            }
        summary[name] = entry
    # torvane (SOCKS4) against each SOCKS peer, round by round; and the control protocol's
    # plain CONNECT against SOCKS4 on the same process.
    versus = {}
    if "torvane" in summary:
        for peer in PEERS + ["control"]:
            if peer in summary:
                versus[peer] = {load: ratio_of_rounds(results["torvane"][load], results[peer][load])
                                for load in ("bulk", "rate")}

    def fmt(x, form):
        return format(x, form) if x is not None else "-"

    print(f"{'config':11s} {'bulk MB/s':>10s} {'x direct':>9s} {'conn/s':>10s} {'x direct':>9s} {'failed':>7s}")
    print("-" * 61)
    for name, e in summary.items():
        print(f"{name:11s} {fmt(e['bulk']['median'], '10.0f')} {fmt(e['bulk']['ratio_to_direct'], '9.2f')} "
              f"{fmt(e['rate']['median'], '10.0f')} {fmt(e['rate']['ratio_to_direct'], '9.2f')} {e['failed_connections']:7d}")
    for name, why in skipped.items():
        print(f"{name:11s} skipped: {why}")
    for peer, v in versus.items():
        print(f"torvane / {peer}: CONNECT rate {fmt(v['rate'], '.2f')}x, bulk {fmt(v['bulk'], '.2f')}x")
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(OUT_DIR, f"socks-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"options": vars(opts), "summary": summary, "torvane_vs": versus, "skipped": skipped},
                  f, indent=2)
    log(f"written {path}")


if __name__ == "__main__":
    main()
