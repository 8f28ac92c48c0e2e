#!/usr/bin/env python3
"""Relay benchmark: bulk throughput and short-connection rate through TCP forwarders.

Every forwarder listens on its own loopback ports and relays to the same local
servers (a discarding sink and a 16-byte echo that closes first). Each round
measures every forwarder once, in a rotating order, so drift hits all alike.
See bench/README.md.
"""

import argparse
import datetime
import json
import os
import platform
import shlex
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

TCPLOAD = os.path.join(OUT_DIR, "tcpload")
INFLIGHT = 32
ALL_FORWARDERS = ["direct", "torvane", "socat", "haproxy", "haproxy-splice", "copy-relay",
                  "splice-relay", "torvane-base"]
# Reference relays from tcpload: one connection at a time, so bulk only.
BULK_ONLY = {"copy-relay", "splice-relay"}
READY_TIMEOUT = 5.0


def ensure_tools(names):
    """Installs socat/haproxy with apt-get when a selected forwarder needs them."""
    missing = [n for n in names if shutil.which(n) is None]
    if not missing:
        return
    log(f"installing {' '.join(missing)} with apt-get")
    cmd = ["apt-get", "install", "-y", *missing]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL).returncode != 0:
        # The package lists may be missing or stale on a fresh machine.
        subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL)
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL)


def build_tcpload():
    src = os.path.join(BENCH_DIR, "tcpload.c")
    os.makedirs(OUT_DIR, exist_ok=True)
    if os.path.exists(TCPLOAD) and os.path.getmtime(TCPLOAD) >= os.path.getmtime(src):
        return
    cc = os.environ.get("CC", "cc")
    subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-o", TCPLOAD, src], check=True)


class Procs:
    """Every process the benchmark starts, so all of them are stopped on exit."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.started = []

    def start(self, name, argv):
        out = open(os.path.join(self.workdir, f"{name}.out"), "wb")
        err_path = os.path.join(self.workdir, f"{name}.err")
        err = open(err_path, "wb")
        # Own process group: socat forks a child per connection, and those go too.
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             start_new_session=True)
        out.close()
        err.close()
        p.err_path = err_path
        p.label = name
        self.started.append(p)
        return p

    @staticmethod
    def stderr_tail(p, lines=15):
        try:
            with open(p.err_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:]).rstrip()
        except OSError:
            return ""

    def stop(self, p, grace=3.0):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        # Reap what a forking forwarder may have left in its group.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def stop_all(self):
        for p in reversed(self.started):
            self.stop(p)
        self.started.clear()


# ---- forwarders -----------------------------------------------------------

def torvane_store(listen_port, server_port, threads=None):
    # "Threads" sets the number of loop threads; without it, one per core.
    threads_line = f'"Threads"=dword:{threads:08x}\n' if threads else ""
    return (
        "REGEDIT4\n"
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Settings]\n"
        '"RunInSystemTray"=dword:00000001\n'
        '"SocketsOption"=dword:00000001\n'
        '"NumPorts"=dword:00000001\n'
        '"NumRules"=dword:00000000\n'
        # Every load client is 127.0.0.1: no cap on the sessions of one client.
        '"MaxSessionsPerClient"=dword:00000000\n'
        + threads_line +
        "\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\Port0]\n"
        '"PortType"="CMapPort"\n'
        f'"PortNumber"=dword:{listen_port:08x}\n'
        '"SocketType"=dword:00000000\n'
        '"IsListening"=dword:00000001\n'
        '"DefaultHost"="127.0.0.1"\n'
        f'"DefaultPort"=dword:{server_port:08x}\n'
        '"DefaultEnabled"=dword:00000001\n'
        '"NumMappings"=dword:00000000\n'
        '"KillOnTimeout"=dword:00000000\n'
        '"Timeout"=dword:000000b4\n'
    )


def haproxy_config(routes, splice):
    lines = [
        "global",
        "    nbthread 2",
        "    maxconn 4000",
        "",
        "defaults",
        "    mode tcp",
        "    maxconn 4000",
        "    timeout connect 5s",
        "    timeout client 60s",
        "    timeout server 60s",
    ]
    if splice:
        lines.append("    option splice-auto")
    for name, (listen_port, server_port) in routes.items():
        lines += [
            "",
            f"frontend {name}_in",
            f"    bind {HOST}:{listen_port}",
            f"    default_backend {name}_out",
            "",
            f"backend {name}_out",
            f"    server s1 {HOST}:{server_port}",
        ]
    return "\n".join(lines) + "\n"


def start_forwarder(name, procs, servers, args):
    """Starts one forwarder for both servers.

    Returns ({"bulk": port, "rate": port}, [processes]).
    """
    if name == "direct":
        return dict(servers), []
    ports = dict(zip(servers, free_ports(len(servers))))
    started = []
    if name in ("torvane", "torvane-base"):
        if name == "torvane-base" and not args.baseline:
            raise Skip("no --baseline binary given")
        exe = os.path.abspath(args.torvane if name == "torvane" else args.baseline)
        if not (os.path.isfile(exe) and os.access(exe, os.X_OK)):
            raise Skip(f"{exe} not found; build the gateway first or pass --torvane PATH")
        extra = shlex.split(os.environ.get("TORVANE_EXTRA_ARGS", ""))
        for test, server_port in servers.items():
            # One directory per instance: the gateway keeps a single-instance
            # lock file beside its store.
            store_dir = os.path.join(procs.workdir, f"{name}-{test}")
            os.makedirs(store_dir)
            store = os.path.join(store_dir, "torvane.reg")
            with open(store, "w") as f:
                f.write(torvane_store(ports[test], server_port, args.threads))
            started.append((procs.start(f"{name}-{test}", [exe, "--store", store, *extra]),
                            ports[test]))
    elif name in BULK_ONLY:
        mode = name.split("-")[0]
        ports = {"bulk": ports["bulk"]}
        argv = [TCPLOAD, "relay", str(ports["bulk"]), str(servers["bulk"]), mode, "7200"]
        started.append((procs.start(name, argv), ports["bulk"]))
    elif name == "socat":
        for test, server_port in servers.items():
            # socat's default listen backlog of 5 overflows with 32 connections in
            # flight and the dropped SYNs cost a 1 s retransmit each: that would
            # measure the backlog, not the relay.
            argv = ["socat", f"TCP-LISTEN:{ports[test]},fork,reuseaddr,backlog=4096,bind={HOST}",
                    f"TCP:{HOST}:{server_port}"]
            started.append((procs.start(f"socat-{test}", argv), ports[test]))
    elif name in ("haproxy", "haproxy-splice"):
        cfg = os.path.join(procs.workdir, f"{name}.cfg")
        with open(cfg, "w") as f:
            f.write(haproxy_config({t: (ports[t], servers[t]) for t in servers},
                                   splice=name.endswith("splice")))
        p = procs.start(name, ["haproxy", "-db", "-f", cfg])
        started += [(p, port) for port in ports.values()]
    else:
        raise Skip(f"unknown forwarder {name}")
    for p, port in started:
        if not wait_port(port, p):
            tail = procs.stderr_tail(p)
            state = f"exited with {p.returncode}" if p.poll() is not None \
                else f"not accepting on port {port} after {READY_TIMEOUT:.0f} s"
            for q, _ in started:
                procs.stop(q)
            raise Skip(f"{p.label} {state}" + (f"\n    stderr:\n{tail}" if tail else ""))
    return ports, list({id(p): p for p, _ in started}.values())


# ---- measurement ----------------------------------------------------------

def cpu_times():
    """(steal, total) jiffies from /proc/stat, or None where unavailable."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    # user nice system idle iowait irq softirq steal [guest guest_nice are in user]
    return (fields[7] if len(fields) > 7 else 0), sum(fields[:8])


def parse_kv(text):
    words = text.split()
    out = {}
    for k, v in zip(words[::2], words[1::2]):
        try:
            out[k] = float(v)
        except ValueError:
            pass
    return out


def run_tcpload(argv, timeout):
    p = subprocess.Popen([TCPLOAD, *argv], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"timed out after {timeout:.0f} s"
    finally:
        # Also on Ctrl-C: never leave a load client running or unreaped.
        if p.poll() is None:
            p.kill()
            p.wait()
    kv = parse_kv(out)
    if p.returncode != 0 or not kv:
        return None, (err.strip() or f"exit status {p.returncode}")
    return kv, None


def measure_bulk(port, mb):
    kv, err = run_tcpload(["bulk", HOST, str(port), str(mb)], timeout=max(60.0, mb / 20.0))
    return (kv["bulk_mbps"], 0, None) if kv else (None, 0, err)


def measure_rate(port, conns):
    kv, err = run_tcpload(["rate", HOST, str(port), str(conns), str(INFLIGHT)],
                          timeout=max(60.0, conns / 200.0))
    if not kv:
        return None, 0, err, None
    return kv["rate_cps"], int(kv["failed"]), None, kv.get("p50_ms")


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summarize(results, names):
    """Per forwarder and test: median, median of per-round ratios to direct, failures."""
    summary = {}
    for test in ("bulk", "rate"):
        direct = results.get("direct", {}).get(test, [])
        for name in names:
            rounds = results[name][test]
            ratios = []
            for i, r in enumerate(rounds):
                d = direct[i]["value"] if i < len(direct) else None
                if r["value"] is not None and d:
                    ratios.append(r["value"] / d)
            summary.setdefault(name, {})[test] = {
                "median": median_or_none([r["value"] for r in rounds]),
                "ratio_to_direct": median_or_none(ratios),
                "rounds": len(rounds),
                "failed_rounds": sum(1 for r in rounds if r["value"] is None),
                "failed_connections": sum(r["failed"] for r in rounds),
                "p50_ms": median_or_none([r.get("p50_ms") for r in rounds]),
            }
    return summary


def versus_peers(results, names, subject="torvane",
                 peers=("haproxy", "haproxy-splice", "socat", "torvane-base", "copy-relay",
                        "splice-relay")):
    """subject against each peer: the median of per-round ratios, per test."""
    out = {}
    if subject not in names:
        return out
    for peer in peers:
        if peer in names:
            out[peer] = {test: ratio_of_rounds([r["value"] for r in results[subject][test]],
                                               [r["value"] for r in results[peer][test]])
                         for test in ("bulk", "rate")}
    return out


def fmt(v, form):
    return "-" if v is None else format(v, form)


def print_table(summary, names, skipped, died, args, versus):
    print()
    print(f"Relay benchmark: {args.rounds} round(s), bulk {args.mb} MiB, "
          f"{args.conns} short connections x {INFLIGHT} in flight")
    header = f"{'forwarder':<16}{'bulk MB/s':>12}{'x direct':>10}" \
             f"{'conn/s':>12}{'x direct':>10}{'p50 ms':>9}{'failed':>9}"
    print(header)
    print("-" * len(header))
    for name in names:
        b, r = summary[name]["bulk"], summary[name]["rate"]
        failed = r["failed_connections"]
        bad_rounds = b["failed_rounds"] + r["failed_rounds"]
        note = f"  ({bad_rounds} round(s) without a result)" if bad_rounds else ""
        print(f"{name:<16}{fmt(b['median'], '.0f'):>12}{fmt(b['ratio_to_direct'], '.2f'):>10}"
              f"{fmt(r['median'], '.0f'):>12}{fmt(r['ratio_to_direct'], '.2f'):>10}"
              f"{fmt(r['p50_ms'], '.3f'):>9}{failed:>9}{note}")
    for name, why in died.items():
        print(f"{name:<16}died during the run: {why}")
    for name, why in skipped.items():
        print(f"{name:<16}skipped: {why.splitlines()[0]}")
    for peer, v in versus.items():
        print(f"torvane / {peer}: bulk {fmt(v['bulk'], '.2f')}x, conn/s {fmt(v['rate'], '.2f')}x")
    print()


def on_sigterm(signum, frame):
    # SIGTERM takes the same clean-up path as Ctrl-C.
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    ap.add_argument("--mb", type=int, default=1024, help="MiB per bulk transfer (default 1024)")
    ap.add_argument("--conns", type=int, default=100000,
                    help="short connections per rate measurement (default 100000)")
    ap.add_argument("--only", default=",".join(ALL_FORWARDERS[:-1]),
                    help="comma-separated forwarders (default: %(default)s)")
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"),
                    help="gateway binary (default build/torvane)")
    ap.add_argument("--threads", type=int, help="torvane's loop threads (\"Threads\" in "
                    "\"Settings\"); default one per core")
    ap.add_argument("--baseline", help="another gateway binary, measured as torvane-base "
                    "(an earlier build, to compare before and after a change in one run)")
    args = ap.parse_args()
    if args.rounds < 1 or args.mb < 1 or args.conns < 1:
        ap.error("--rounds, --mb and --conns must be positive")
    wanted = [n.strip() for n in args.only.split(",") if n.strip()]
    unknown = [n for n in wanted if n not in ALL_FORWARDERS]
    if unknown or not wanted:
        ap.error(f"unknown forwarder(s) {unknown}; choose from {','.join(ALL_FORWARDERS)}")

    signal.signal(signal.SIGTERM, on_sigterm)

    ensure_tools([t for t in ("socat", "haproxy")
                  if any(n.startswith(t) for n in wanted)])
    build_tcpload()

    workdir = tempfile.mkdtemp(prefix="relay-bench-")
    procs = Procs(workdir)
    skipped, died = {}, {}
    try:
        sink_port, echo_port = free_ports(2)
        for kind, port in (("sink", sink_port), ("echo16", echo_port)):
            p = procs.start(kind, [TCPLOAD, kind, str(port), "7200"])
            if not wait_port(port, p):
                raise SystemExit(f"tcpload {kind} did not start: {procs.stderr_tail(p)}")
        servers = {"bulk": sink_port, "rate": echo_port}

        ports, fwd_procs = {}, {}
        for name in wanted:
            try:
                ports[name], fwd_procs[name] = start_forwarder(name, procs, servers, args)
            except Skip as e:
                skipped[name] = str(e)
                log(f"{name}: skipped: {e}")
        names = [n for n in wanted if n in ports]
        if "direct" not in names:
            log("note: direct is not measured, so there are no ratios")

        results = {n: {"bulk": [], "rate": []} for n in names}
        cpu_start = cpu_times()
        for rnd in range(args.rounds):
            # Rotate the order each round so no forwarder always goes first.
            order = names[rnd % len(names):] + names[:rnd % len(names)]
            for test in ("bulk", "rate"):
                for name in order:
                    if test == "rate" and name in BULK_ONLY:
                        continue
                    dead = [p for p in fwd_procs[name] if p.poll() is not None]
                    if dead:
                        # A forwarder that died is not restarted: its remaining
                        # rounds are recorded as errors.
                        err = f"{dead[0].label} exited with {dead[0].returncode}"
                        if name not in died:
                            died[name] = err
                            tail = procs.stderr_tail(dead[0])
                            log(f"{name}: {err}" + (f"\n    stderr:\n{tail}" if tail else ""))
                        results[name][test].append({"value": None, "failed": 0, "error": err})
                        continue
                    p50 = None
                    if test == "bulk":
                        value, failed, err = measure_bulk(ports[name]["bulk"], args.mb)
                        shown = fmt(value, ".0f") + " MB/s"
                    else:
                        value, failed, err, p50 = measure_rate(ports[name]["rate"], args.conns)
                        shown = fmt(value, ".0f") + f" conn/s, p50 {fmt(p50, '.3f')} ms, {failed} failed"
                    results[name][test].append({"value": value, "failed": failed, "error": err,
                                                "p50_ms": p50 if test == "rate" else None})
                    log(f"round {rnd + 1}/{args.rounds} {test:<4} {name:<15} "
                        + (shown if err is None else f"error: {err}"))
        summary = summarize(results, names)
        versus = versus_peers(results, names)
        splice_gain = {}
        for a, b in (("splice-relay", "copy-relay"), ("haproxy-splice", "haproxy")):
            if a in names and b in names:
                splice_gain[f"{a} / {b}"] = ratio_of_rounds(
                    [r["value"] for r in results[a]["bulk"]], [r["value"] for r in results[b]["bulk"]])
        cpu_end = cpu_times()
        steal = None
        if cpu_start and cpu_end and cpu_end[1] > cpu_start[1]:
            steal = (cpu_end[0] - cpu_start[0]) / (cpu_end[1] - cpu_start[1])
    except KeyboardInterrupt:
        log("interrupted; stopping everything that was started")
        return 130
    finally:
        procs.stop_all()
        if any(os.path.getsize(os.path.join(workdir, f))
               for f in os.listdir(workdir) if f.endswith(".err")):
            log(f"programs wrote to stderr; their logs are kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    print_table(summary, names, skipped, died, args, versus)
    for pair, ratio in splice_gain.items():
        print(f"splice for bulk, {pair}: {fmt(ratio, '.2f')}x")
    if steal is not None and steal >= 0.05:
        print(f"warning: the hypervisor took {steal:.0%} of the CPU time during the run; "
              "figures are noisy, compare ratios rather than absolute values")
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out_path = os.path.join(OUT_DIR, f"relay-{stamp}.json")
    report = {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "machine": {"kernel": platform.release(), "cpus": os.cpu_count(),
                    "cpu_steal_share": steal},
        "settings": {"rounds": args.rounds, "bulk_mib": args.mb, "conns": args.conns,
                     "inflight": INFLIGHT, "torvane": os.path.abspath(args.torvane),
                     "torvane_extra_args": os.environ.get("TORVANE_EXTRA_ARGS", ""),
                     "torvane_threads": args.threads},
        "units": {"bulk": "MiB/s", "rate": "connections/s"},
        "summary": summary,
        "torvane_vs": versus,
        "splice_gain_bulk": splice_gain,
        "rounds": results,
        "skipped": skipped,
        "died": died,
    }
    with open(out_path, "w") as f:
        json.dump(report, f, indent=2)
    print(f"wrote {os.path.relpath(out_path, REPO_DIR)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
