#!/usr/bin/env python3
"""Tunnel benchmark: SOCKS5 CONNECT and HTTP CONNECT through torvane beside their peers, and
bulk throughput through each beside torvane's own mapped link, side by side in one run.

Configurations (name: server, what the client speaks):
  direct        no proxy
  mapped        torvane's mapped TCP link (one link to the sink, one to the echo)
  torvane-5     torvane's SOCKS port, SOCKS5 no-auth (greeting, CONNECT, data, each after
                the answer to the previous step)
  microsocks    microsocks, SOCKS5 as torvane-5
  dante-5       danted, SOCKS5 as torvane-5
  torvane-http  torvane's WWW port: CONNECT, the 200 head, then the data
  tinyproxy     tinyproxy, CONNECT as torvane-http
  squid         squid, CONNECT as torvane-http

Load and servers come from bench/socksload.c ("5:" and "h:" proxies): "rate" opens short
connections (request, answer, 16 bytes each way, the server closes first), "bulk" sends MB
MiB on one connection. Each round measures every configuration once, in an order rotated
from round to round; ratios are medians of per-round ratios.

    python3 bench/tunnel_bench.py [--rounds 3] [--mb 512] [--conns 10000] [--only ...]
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import tempfile

from benchlib import HOST, OUT_DIR, REPO_DIR, Skip, free_ports, log, ratio_of_rounds, wait_port
from socks_bench import LOAD, Procs, ensure_tools, run_load, start_dante, start_microsocks

INFLIGHT = 32
CONFIGS = {
    "direct": (None, None),
    "mapped": ("torvane", "-"),
    "torvane-5": ("torvane", "5:"),
    "microsocks": ("microsocks", "5:"),
    "dante-5": ("dante", "5:"),
    "torvane-http": ("torvane", "h:"),
    "tinyproxy": ("tinyproxy", "h:"),
    "squid": ("squid", "h:"),
}
# (torvane's configuration, peer, measure, goal)
GOALS = [
    ("torvane-5", "microsocks", "rate", 1.3),
    ("torvane-5", "dante-5", "rate", 3.0),
    ("torvane-http", "tinyproxy", "rate", 1.5),
    ("torvane-http", "squid", "rate", None),
    ("torvane-5", "mapped", "bulk", 0.95),
    ("torvane-http", "mapped", "bulk", 0.95),
]


def start_torvane(procs, binary, tmp, socks, www, map_sink, map_echo, sink, echo):
    if not os.path.exists(binary):
        raise Skip(f"{binary} not found (build it first)")
    store_dir = os.path.join(tmp, "torvane")
    os.makedirs(store_dir, exist_ok=True)
    store = os.path.join(store_dir, "torvane.reg")
    head = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\"
    common = "\"IsListening\"=dword:00000001\n\"KillOnTimeout\"=dword:00000001\n\"Timeout\"=dword:0000003c\n"
    ports = [
        f"\"PortType\"=\"CSOCKSPort\"\n\"PortNumber\"=dword:{socks:08x}\n",
        f"\"PortType\"=\"CWWWProxyPort\"\n\"PortNumber\"=dword:{www:08x}\n\"ConnectPorts\"=\"{sink},{echo}\"\n",
        f"\"PortType\"=\"CMapPort\"\n\"PortNumber\"=dword:{map_sink:08x}\n\"DefaultEnabled\"=dword:00000001\n"
        f"\"DefaultHost\"=\"127.0.0.1\"\n\"DefaultPort\"=dword:{sink:08x}\n",
        f"\"PortType\"=\"CMapPort\"\n\"PortNumber\"=dword:{map_echo:08x}\n\"DefaultEnabled\"=dword:00000001\n"
        f"\"DefaultHost\"=\"127.0.0.1\"\n\"DefaultPort\"=dword:{echo:08x}\n",
    ]
    with open(store, "w") as f:
        f.write("REGEDIT4\n\n")
        f.write(head + f"Settings]\n\"NumPorts\"=dword:{len(ports):08x}\n\"ConsolePort\"=dword:00000000\n\n")
        for n, body in enumerate(ports):
            f.write(head + f"Port{n}]\n" + body + common + "\n")
    p = procs.start([binary, "--store", store])
    for port in (socks, www, map_sink, map_echo):
        if not wait_port(port, p):
            raise Skip("torvane did not listen: " + (procs.stderr_of(p) if p.poll() is not None else "time-out"))


def start_tinyproxy(procs, port, tmp, sink, echo):
    binary = shutil.which("tinyproxy")
    if not binary:
        raise Skip("tinyproxy not installed")
    conf = os.path.join(tmp, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"Port {port}\nListen {HOST}\nTimeout 60\nMaxClients 1000\nAllow 127.0.0.1\n"
                f"LogLevel Critical\nConnectPort {sink}\nConnectPort {echo}\n")
    p = procs.start([binary, "-d", "-c", conf])
    if not wait_port(port, p):
        raise Skip("tinyproxy did not listen: " + (procs.stderr_of(p) if p.poll() is not None else "time-out"))


def start_squid(procs, port, tmp):
    binary = shutil.which("squid")
    if not binary:
        raise Skip("squid not installed")
    conf = os.path.join(tmp, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"http_port {HOST}:{port}\nhttp_access allow all\ncache deny all\ncache_mem 8 MB\n"
                "access_log none\ncache_log /dev/null\npid_filename none\nlogfile_rotate 0\n"
                "shutdown_lifetime 1 second\nworkers 1\n")
    p = procs.start([binary, "-N", "-f", conf])
    if not wait_port(port, p, timeout=20.0):
        raise Skip("squid did not listen: " + (procs.stderr_of(p) if p.poll() is not None else "time-out"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mb", type=int, default=512)
    ap.add_argument("--conns", type=int, default=10000)
    ap.add_argument("--only", default=",".join(CONFIGS), help="comma-separated subset of " + ",".join(CONFIGS))
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    opts = ap.parse_args()
    wanted = [w for w in opts.only.split(",") if w in CONFIGS]
    servers = {CONFIGS[w][0] for w in wanted} - {None}
    ensure_tools(servers & {"dante", "microsocks"})

    tmp = tempfile.mkdtemp(prefix="tunnel-bench-")
    procs = Procs(tmp)
    results = {name: {"bulk": [], "rate": [], "failed": 0} for name in wanted}
    skipped = {}
    try:
        sink, echo, socks, www, map_sink, map_echo, ms, dante, tiny, squid = free_ports(10)
        for kind, port in (("sink", sink), ("echo16", echo)):
            p = procs.start([LOAD, kind, str(port), "7200"])
            if not wait_port(port, p):
                raise SystemExit(f"{kind} server did not start")
        starters = {
            "torvane": lambda: start_torvane(procs, opts.torvane, tmp, socks, www, map_sink, map_echo, sink, echo),
            "microsocks": lambda: start_microsocks(procs, ms),
            "dante": lambda: start_dante(procs, dante, tmp),
            "tinyproxy": lambda: start_tinyproxy(procs, tiny, tmp, sink, echo),
            "squid": lambda: start_squid(procs, squid, tmp),
        }
        down = {}
        for srv in sorted(servers):
            try:
                starters[srv]()
            except Skip as e:
                down[srv] = str(e)
                log(f"skipping {srv}: {e}")
        # name -> (proxy argument, sink port, echo port)
        route = {"direct": ("-", sink, echo), "mapped": ("-", map_sink, map_echo),
                 "torvane-5": (f"5:{socks}", sink, echo), "microsocks": (f"5:{ms}", sink, echo),
                 "dante-5": (f"5:{dante}", sink, echo), "torvane-http": (f"h:{www}", sink, echo),
                 "tinyproxy": (f"h:{tiny}", sink, echo), "squid": (f"h:{squid}", sink, echo)}
        for name in wanted:
            if CONFIGS[name][0] in down:
                skipped[name] = down[CONFIGS[name][0]]
        active = [n for n in wanted if n not in skipped]
        for r in range(opts.rounds):
            order = active[r % len(active):] + active[:r % len(active)]
            for name in order:
                proxy, to_sink, to_echo = route[name]
                b = run_load(["bulk", proxy, str(to_sink), str(opts.mb)], 600)
                results[name]["bulk"].append(b["bulk_mbps"])
                k = run_load(["rate", proxy, str(to_echo), str(opts.conns), str(INFLIGHT)], 900)
                results[name]["rate"].append(k["rate_cps"])
                results[name]["failed"] += int(k["failed"])
                log(f"round {r + 1} {name:12s} bulk {b['bulk_mbps']:8.1f} MB/s  rate {k['rate_cps']:9.1f}/s  "
                    f"failed {int(k['failed'])}")
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)

    def fmt(x, form):
        return format(x, form) if x is not None else "-"

    summary = {}
    print(f"{'config':12s} {'bulk MB/s':>10s} {'conn/s':>10s} {'failed':>7s}")
    print("-" * 42)
    for name in wanted:
        if name in skipped:
            print(f"{name:12s} skipped: {skipped[name]}")
            continue
        e = results[name]
        summary[name] = {"bulk": statistics.median(e["bulk"]), "rate": statistics.median(e["rate"]),
                         "failed": e["failed"], "rounds": {"bulk": e["bulk"], "rate": e["rate"]}}
        print(f"{name:12s} {summary[name]['bulk']:10.0f} {summary[name]['rate']:10.0f} {e['failed']:7d}")
    goals = []
    for mine, peer, load, goal in GOALS:
        if mine in summary and peer in summary:
            ratio = ratio_of_rounds(results[mine][load], results[peer][load])
            goals.append({"torvane": mine, "peer": peer, "load": load, "ratio": ratio, "goal": goal})
            met = "" if goal is None else ("  (goal >= %.2fx: %s)" % (goal, "met" if ratio >= goal else "NOT met"))
            print(f"{mine} / {peer} {load}: {fmt(ratio, '.2f')}x{met}")
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, f"tunnel-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"options": vars(opts), "summary": summary, "goals": goals, "skipped": skipped}, f, indent=2)
    log(f"written {path}")


if __name__ == "__main__":
    main()
