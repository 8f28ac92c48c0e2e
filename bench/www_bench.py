#!/usr/bin/env python3
"""WWW proxy benchmark: requests per second of one-request connections.

wrk drives a local nginx three ways in each round: directly, through torvane's WWW
proxy and through tinyproxy, all on loopback. Every request asks for the connection to
close, so each request is one connection (the server side closes first). The order of
the three rotates from round to round, so drift on the machine hits all of them alike.

    python3 bench/www_bench.py [--rounds 5] [--seconds 5] [--conns 32]

Installs nginx, tinyproxy and wrk with apt-get when missing, starts everything on free
loopback ports, stops everything it started (also on Ctrl-C or errors), prints a table of
medians on stdout and writes all figures to bench/out/www-<date>-<time>.json.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import BENCH_DIR, HOST, OUT_DIR, REPO_DIR, Skip, free_ports, log, ratio_of_rounds, wait_port

NGINX = "/usr/sbin/nginx"
BODY = (b"<html><head><title>bench</title></head><body>" + b"x" * 540 + b"</body></html>\n")
ALL = ["direct", "torvane", "tinyproxy", "torvane-base"]


def ensure_packages(torvane_bin):
    wanted = {"nginx-light": NGINX, "tinyproxy": "tinyproxy", "wrk": "wrk"}
    missing = [pkg for pkg, prog in wanted.items()
               if not (os.path.exists(prog) if prog.startswith("/") else shutil.which(prog))]
    if missing:
        log(f"installing {' '.join(missing)} with apt-get")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        cmd = ["apt-get", "install", "-y", "--no-install-recommends", *missing]
        if subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL)
            subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, check=True)
    if not os.path.exists(torvane_bin):
        log(f"building {torvane_bin}")
        subprocess.run(["cmake", "-S", REPO_DIR, "-B", os.path.join(REPO_DIR, "build")], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(REPO_DIR, "build"), "-j2", "--target", "torvane"],
                       check=True, stdout=subprocess.DEVNULL)


class Procs:
    """Every process the benchmark starts, so that all of them are stopped at the end."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.started = []

    def start(self, name, argv):
        err_path = os.path.join(self.workdir, f"{name}.err")
        with open(os.path.join(self.workdir, f"{name}.out"), "wb") as out, open(err_path, "wb") as err:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                 start_new_session=True)
        p.err_path = err_path
        self.started.append(p)
        return p

    @staticmethod
    def stderr_tail(p):
        try:
            with open(p.err_path, errors="replace") as f:
                return "".join(f.readlines()[-10:]).rstrip()
        except OSError:
            return ""

    def stop_all(self):
        for p in reversed(self.started):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                    p.wait(5)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(p.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    p.wait()
        self.started.clear()


def start_nginx(procs, work, port):
    root = os.path.join(work, "www")
    os.makedirs(root)
    with open(os.path.join(root, "index.html"), "wb") as f:
        f.write(BODY)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
worker_processes 1;
user root;
error_log {work}/nginx-error.log;
pid {work}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    server {{
        listen {HOST}:{port} backlog=4096;
        root {root};
    }}
}}
""")
    p = procs.start("nginx", [NGINX, "-p", work + "/", "-e", f"{work}/nginx-error.log", "-c", conf])
    if not wait_port(port, p):
        raise SystemExit(f"nginx did not start: {procs.stderr_tail(p)}")


def start_torvane(procs, work, binary, port, label="torvane"):
    if not binary or not os.path.exists(binary):
        raise Skip(f"{binary} not found")
    # One directory per instance: the gateway keeps a single-instance lock beside its store.
    os.makedirs(os.path.join(work, label), exist_ok=True)
    store = os.path.join(work, label, "torvane.reg")
    with open(store, "w") as f:
        f.write("REGEDIT4\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings]\n"
                '"NumPorts"=dword:00000001\n"NumRules"=dword:00000000\n\n'
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Port0]\n"
                '"PortType"="CWWWProxyPort"\n'
                f'"PortNumber"=dword:{port:08x}\n'
                '"IsListening"=dword:00000001\n"KillOnTimeout"=dword:00000001\n"Timeout"=dword:0000003c\n')
    p = procs.start(label, [binary, "--store", store])
    if not wait_port(port, p):
        raise Skip(f"torvane did not start: {procs.stderr_tail(p)}")


def start_tinyproxy(procs, work, port):
    conf = os.path.join(work, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(f"""User root
Group root
Port {port}
Listen {HOST}
Timeout 60
MaxClients 1000
LogLevel Critical
LogFile "{work}/tinyproxy.log"
PidFile "{work}/tinyproxy.pid"
Allow {HOST}
DisableViaHeader Yes
""")
    p = procs.start("tinyproxy", ["tinyproxy", "-d", "-c", conf])
    if not wait_port(port, p):
        raise Skip(f"tinyproxy did not start: {procs.stderr_tail(p)}")


def fetch(via_port, url):
    """One request through a forward proxy (or direct, with url a path); the body."""
    with socket.create_connection((HOST, via_port), timeout=5) as s:
        s.sendall(f"GET {url} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            data += part
    return data.partition(b"\r\n\r\n")[2]


def run_wrk(work, port, path, seconds, conns):
    script = os.path.join(work, "path.lua")
    with open(script, "w") as f:
        f.write(f'wrk.path = "{path}"\nwrk.headers["Connection"] = "close"\n')
    out = subprocess.run(["wrk", "-t1", f"-c{conns}", f"-d{seconds}s", "-s", script, f"http://{HOST}:{port}/"],
                         capture_output=True, text=True, timeout=seconds + 60)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out.stdout)
    if not m:
        raise RuntimeError(f"wrk said: {out.stdout}{out.stderr}")
    errors = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out.stdout))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out.stdout)
    if errors or bad:
        detail = re.findall(r"(Socket errors:.*|Non-2xx or 3xx responses:.*|\d+ requests in .*)", out.stdout)
        log("  wrk: " + "; ".join(d.strip() for d in detail))
    return float(m.group(1)), errors + (int(bad.group(1)) if bad else 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--conns", type=int, default=32)
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    ap.add_argument("--baseline", help="another gateway binary, measured as torvane-base")
    ap.add_argument("--only", default=",".join(ALL[:3]), help="comma-separated subset of " + ",".join(ALL))
    args = ap.parse_args()
    names = [n for n in args.only.split(",") if n in ALL]

    ensure_packages(args.torvane)
    work = tempfile.mkdtemp(prefix="www-bench-")
    os.chmod(work, 0o755)
    procs = Procs(work)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = {n: [] for n in names}
    errors = {n: 0 for n in names}
    skipped = {}
    try:
        origin, tv_port, tp_port, tvb_port = free_ports(4)
        start_nginx(procs, work, origin)
        url = f"http://{HOST}:{origin}/index.html"
        ports = {"direct": origin, "torvane": tv_port, "tinyproxy": tp_port, "torvane-base": tvb_port}
        paths = {"direct": "/index.html", "torvane": url, "tinyproxy": url, "torvane-base": url}
        for n in list(names):
            try:
                if n == "torvane":
                    start_torvane(procs, work, args.torvane, tv_port)
                elif n == "torvane-base":
                    start_torvane(procs, work, args.baseline, tvb_port, n)
                elif n == "tinyproxy":
                    start_tinyproxy(procs, work, tp_port)
                body = fetch(ports[n], paths[n])
                if body != BODY:
                    raise Skip(f"wrong body through {n}: {body[:200]!r}")
            except Skip as e:
                skipped[n] = str(e)
                names.remove(n)
                log(f"skipping {n}: {e}")
        for n in names:  # warm-up
            run_wrk(work, ports[n], paths[n], 1, args.conns)
        for r in range(args.rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for n in order:
                rate, errs = run_wrk(work, ports[n], paths[n], args.seconds, args.conns)
                results[n].append(rate)
                errors[n] += errs
                log(f"round {r + 1}: {n:10s} {rate:10.0f} req/s  errors {errs}")
    except KeyboardInterrupt:
        log("interrupted")
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)

    ratios = {}
    for n in names:
        if "direct" in results and results["direct"] and len(results[n]) == len(results["direct"]):
            ratios[n] = statistics.median(a / d for a, d in zip(results[n], results["direct"]))
    print(f"{'forwarder':12s} {'req/s':>10s} {'x direct':>9s} {'errors':>7s}")
    print("-" * 41)
    for n in names:
        if not results[n]:
            continue
        ratio = f"{ratios[n]:.2f}" if n in ratios else "-"
        print(f"{n:12s} {statistics.median(results[n]):10.0f} {ratio:>9s} {errors[n]:7d}")
    for n, why in skipped.items():
        print(f"{n:12s} skipped: {why}")
    versus = None
    if results.get("torvane") and results.get("tinyproxy"):
        versus = ratio_of_rounds(results["torvane"], results["tinyproxy"])
        print(f"torvane / tinyproxy: {versus:.2f}x (median of per-round ratios)")
    if results.get("torvane") and results.get("torvane-base"):
        print(f"torvane / torvane-base: {ratio_of_rounds(results['torvane'], results['torvane-base']):.2f}x")
    if any(errors[n] for n in names):
        print("errors: socket errors and non-2xx answers as wrk counts them, summed over the rounds; "
              "req/s counts complete answers only.")

    os.makedirs(OUT_DIR, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(OUT_DIR, f"www-{stamp}.json"), "w") as f:
        json.dump({"rounds": results, "errors": errors, "ratios": ratios, "torvane_vs_tinyproxy": versus, "skipped": skipped,
                   "seconds": args.seconds, "conns": args.conns}, f, indent=2)


if __name__ == "__main__":
    main()
