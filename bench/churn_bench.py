#!/usr/bin/env python3
"""Churn benchmark: a long run of short connections through one gateway process, watching
that nothing grows with the count of connections served.

One torvane process serves a mapped link and a SOCKS4 port, both to a 16-byte echo server
that closes first (bench/socksload.c). --conns short connections (default 1,000,000) go
through the mapped link, then as many through SOCKS4 (connect, 16 bytes each way, the
server closes first, 32 in flight), in steps of --step (100,000). After each step the
gateway's resident memory (VmRSS), open descriptors and threads are read, once the last
step's sessions have ended. Flat means: after the first step, nothing moves but noise.

    python3 bench/churn_bench.py [--conns 1000000] [--step 100000] [--threads N]

The table goes to stdout, everything to bench/out/churn-<date>-<time>.json.
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import tempfile
import time

from benchlib import OUT_DIR, REPO_DIR, free_ports, log, raise_nofile, wait_port
from socks_bench import LOAD, Procs, ensure_tools

INFLIGHT = 32


def status_of(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


def start_gateway(procs, binary, tmp, map_port, socks_port, echo_port, threads):
    store = os.path.join(tmp, "torvane.reg")
    head = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\"
    settings = '"NumPorts"=dword:00000002\n"ConsolePort"=dword:00000000\n"MaxSessionsPerClient"=dword:00000000\n'
    if threads:
        settings += f'"Threads"=dword:{threads:08x}\n'
    with open(store, "w") as f:
        f.write("REGEDIT4\n\n" + head + "Settings]\n" + settings + "\n")
        f.write(head + 'Port0]\n"PortType"="CMapPort"\n' + f'"PortNumber"=dword:{map_port:08x}\n'
                '"IsListening"=dword:00000001\n"SocketType"=dword:00000000\n"DefaultHost"="127.0.0.1"\n'
                f'"DefaultPort"=dword:{echo_port:08x}\n"DefaultEnabled"=dword:00000001\n'
                '"KillOnTimeout"=dword:00000001\n"Timeout"=dword:0000003c\n\n')
        f.write(head + 'Port1]\n"PortType"="CSOCKSPort"\n' + f'"PortNumber"=dword:{socks_port:08x}\n'
                '"IsListening"=dword:00000001\n"KillOnTimeout"=dword:00000001\n"Timeout"=dword:0000003c\n\n')
    p = procs.start([binary, "--store", store], preexec_fn=raise_nofile)
    if not wait_port(map_port, p) or not wait_port(socks_port, p):
        raise SystemExit("torvane did not listen: " + procs.stderr_of(p))
    return p


def settle(pid, sessions_gone_s=5.0):
    """Waits until the descriptor count stops falling (the last sessions have ended)."""
    last, deadline = None, time.monotonic() + sessions_gone_s
    while time.monotonic() < deadline:
        now = status_of(pid)["fds"]
        if now == last:
            break
        last = now
        time.sleep(0.3)
    return status_of(pid)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--conns", type=int, default=1_000_000)
    ap.add_argument("--step", type=int, default=100_000)
    ap.add_argument("--threads", type=int, help='torvane\'s loop threads ("Threads"; default one per core)')
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    opts = ap.parse_args()
    ensure_tools(set())
    raise_nofile()
    tmp = tempfile.mkdtemp(prefix="churn-bench-")
    procs = Procs(tmp)
    rows = []
    try:
        echo, map_port, socks_port = free_ports(3)
        e = procs.start([LOAD, "echo16", str(echo), "36000"], preexec_fn=raise_nofile)
        if not wait_port(echo, e):
            raise SystemExit("echo server did not start")
        gw = start_gateway(procs, opts.torvane, tmp, map_port, socks_port, echo, opts.threads)
        first = settle(gw.pid)
        rows.append({"path": "start", "done": 0, **first, "cps": None, "failed": 0})
        log(f"start: {first}")
        for path, proxy, target in (("mapped", "-", map_port), ("socks4", f"4:{socks_port}", echo)):
            done = 0
            while done < opts.conns:
                n = min(opts.step, opts.conns - done)
                out = subprocess.run([LOAD, "rate", proxy, str(target), str(n), str(INFLIGHT)],
                                     capture_output=True, text=True, timeout=3600).stdout
                m = re.search(r"rate_cps ([\d.]+) done (\d+) failed (\d+)", out)
                if not m:
                    raise SystemExit(f"load client said: {out!r}")
                done += n
                st = settle(gw.pid)
                row = {"path": path, "done": done, **st, "cps": float(m.group(1)), "failed": int(m.group(3))}
                rows.append(row)
                log(f"{path} {done}: {row}")
                if gw.poll() is not None:
                    raise SystemExit("torvane exited: " + procs.stderr_of(gw))
    finally:
        procs.stop_all()
    print(f"{'path':<8}{'conns':>10}{'RSS KiB':>10}{'fds':>6}{'threads':>9}{'conn/s':>9}{'failed':>8}")
    for r in rows:
        cps = f"{r['cps']:.0f}" if r["cps"] else "-"
        print(f"{r['path']:<8}{r['done']:>10}{r['VmRSS']:>10}{r['fds']:>6}{r['Threads']:>9}{cps:>9}{r['failed']:>8}")
    for path in ("mapped", "socks4"):
        mine = [r for r in rows if r["path"] == path]
        if len(mine) >= 2:
            a, b = mine[0], mine[-1]
            print(f"{path}: from {a['done']} to {b['done']} connections RSS {b['VmRSS'] - a['VmRSS']:+d} KiB, "
                  f"descriptors {b['fds'] - a['fds']:+d}, threads {b['Threads'] - a['Threads']:+d}")
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, datetime.datetime.now().strftime("churn-%Y%m%d-%H%M%S.json"))
    with open(path, "w") as f:
        json.dump({"conns": opts.conns, "step": opts.step, "threads": opts.threads, "rows": rows}, f, indent=1)
    log(f"written to {path}")


if __name__ == "__main__":
    main()
