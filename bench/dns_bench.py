#!/usr/bin/env python3
"""DNS benchmark: queries per second with dnsperf through torvane's DNS server and through
dnsmasq forwarding with its cache off (--cache-size=0), both to the same upstream, side by
side in one run, with the upstream asked directly as the reference.

The upstream is bench/dnsupstream.c (compiled to bench/out/dnsupstream), which answers
every type A query at once. The query file holds distinct names, so nothing is ever
answered from a cache. Each round measures every configuration once, in an order rotated
from round to round; the summary gives medians over the rounds and the median of the
per-round ratios to dnsmasq.

    python3 bench/dns_bench.py [--rounds 5] [--seconds 8] [--outstanding 200] [--only direct,torvane,dnsmasq]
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
ALL = ["direct", "torvane", "dnsmasq"]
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


def start_torvane(procs, binary, port, upstream, tmp):
    if not os.path.exists(binary):
        raise Skip(f"{binary} not found (build it first)")
    store = os.path.join(tmp, "torvane.reg")
    head = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\"
    with open(store, "w") as f:
        f.write("REGEDIT4\n\n")
        f.write(head + "Settings]\n\"DNSEnabled\"=dword:00000001\n")
        f.write(f"\"DNSPort\"=dword:{port:08x}\n\"DNSServers\"=\"{HOST}:{upstream}\"\n\n")
        # No dial-up backend: the dialler stays out of the way.
        f.write(head + "Dialler]\n\"PppdPath\"=\"" + os.path.join(tmp, "no-pppd") + "\"\n\n")
    p = procs.start([binary, "--store", store])
    if not wait_dns(port, p):
        raise Skip("torvane did not answer: " + (p.stderr.read().decode(errors="replace") if p.poll() is not None else "time-out"))


def start_dnsmasq(procs, port, upstream, tmp):
    binary = shutil.which("dnsmasq")
    if not binary:
        raise Skip("dnsmasq not installed")
    # Forwarding only, no cache; its table of forwarded queries as large as torvane's.
    p = procs.start([binary, "-k", "-C", "/dev/null", "--port", str(port), "--listen-address", HOST,
                     "--bind-interfaces", "--no-resolv", "--no-hosts", "--cache-size=0",
                     f"--server={HOST}#{upstream}", "--dns-forward-max=1024", "--user=root",
                     "--pid-file=" + os.path.join(tmp, "dnsmasq.pid"), "--log-facility=/dev/null"])
    if not wait_dns(port, p):
        raise Skip("dnsmasq did not answer: " + (p.stderr.read().decode(errors="replace") if p.poll() is not None else "time-out"))


def run_dnsperf(port, datafile, seconds, outstanding):
    out = subprocess.run(["dnsperf", "-s", HOST, "-p", str(port), "-d", datafile, "-l", str(seconds),
                          "-q", str(outstanding), "-t", "2"], capture_output=True, text=True, timeout=seconds + 60)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip() or f"exit {out.returncode}")
    qps = re.search(r"Queries per second:\s+([\d.]+)", out.stdout)
    lost = re.search(r"Queries lost:\s+(\d+)", out.stdout)
    if not qps:
        raise RuntimeError("no figure in dnsperf's output: " + out.stdout[-500:])
    return float(qps.group(1)), int(lost.group(1)) if lost else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=8)
    ap.add_argument("--outstanding", type=int, default=200)
    ap.add_argument("--only", default=",".join(ALL))
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    opts = ap.parse_args()
    wanted = [w for w in opts.only.split(",") if w in ALL]

    ensure_tools()
    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="dns-bench-")
    results = {name: {"qps": [], "lost": 0} for name in wanted}
    skipped = {}
    try:
        datafile = os.path.join(tmp, "queries")
        with open(datafile, "w") as f:
            for i in range(NAMES):
                f.write(f"host{i}.bench.test A\n")
        up, tv, dm = free_ports(3)
        duration = (opts.seconds + 30) * opts.rounds * len(wanted) + 120
        p = procs.start([UPSTREAM, str(up), str(duration)])
        if not wait_dns(up, p):
            raise SystemExit("the upstream did not answer")
        port = {"direct": up, "torvane": tv, "dnsmasq": dm}
        for name in wanted:
            try:
                if name == "torvane":
                    start_torvane(procs, opts.torvane, tv, up, tmp)
                elif name == "dnsmasq":
                    start_dnsmasq(procs, dm, up, tmp)
            except Skip as e:
                skipped[name] = str(e)
                log(f"skipping {name}: {e}")
        active = [n for n in wanted if n not in skipped]
        for r in range(opts.rounds):
            order = active[r % len(active):] + active[:r % len(active)]
            for name in order:
                qps, lost = run_dnsperf(port[name], datafile, opts.seconds, opts.outstanding)
                results[name]["qps"].append(qps)
                results[name]["lost"] += lost
                log(f"round {r + 1} {name:8s} {qps:10.0f} queries/s  lost {lost}")
    finally:
        procs.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)

    summary = {}
    base = results.get("dnsmasq", {}).get("qps") if "dnsmasq" not in skipped else None
    for name in wanted:
        if name in skipped:
            continue
        vals = results[name]["qps"]
        ratios = [v / b for v, b in zip(vals, base) if b] if base else None
        summary[name] = {
            "median_qps": statistics.median(vals) if vals else None,
            "ratio_to_dnsmasq": statistics.median(ratios) if ratios else None,
            "lost": results[name]["lost"],
            "rounds": vals,
        }

    print(f"{'config':10s} {'queries/s':>10s} {'x dnsmasq':>10s} {'lost':>8s}")
    print("-" * 41)
    for name, e in summary.items():
        ratio = format(e["ratio_to_dnsmasq"], "10.2f") if e["ratio_to_dnsmasq"] is not None else f"{'-':>10s}"
        print(f"{name:10s} {e['median_qps']:10.0f} {ratio} {e['lost']:8d}")
    for name, why in skipped.items():
        print(f"{name:10s} skipped: {why}")
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(OUT_DIR, f"dns-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"options": vars(opts), "summary": summary, "skipped": skipped}, f, indent=2)
    log(f"written {path}")


if __name__ == "__main__":
    main()
