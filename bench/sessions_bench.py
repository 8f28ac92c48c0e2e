#!/usr/bin/env python3
"""Sessions benchmark: what a relayed session costs, torvane beside haproxy.

Three parts, each through one mapped TCP link (torvane) or one `mode tcp` proxy (haproxy)
to a local server from tcpload.c:

  memory       resident memory and descriptors per idle session: RSS of the relay before
               and after opening --idle connections (default 1,000) to an echo server,
               divided by their number; again after each connection has echoed one
               message; and what is left once they are all closed.
  bursts       memory handed back after bursts: one relay, --bursts bursts (3) of
               --burst sessions (5,000) opened, echoed and closed; RSS at the start, at each
               peak and a second after each burst has closed. RSS that climbs from burst to
               burst is a leak; RSS that stays at the first peak is memory kept, not returned.
  concurrency  the most sessions held byte-exact under the open-file limit: a fresh relay,
               N idle connections, then each echoes a distinct 32-byte message checked
               byte for byte. N starts at --goal (9,000) and is bisected to the largest
               that works. The relay's thread count is read while they are all open.
  cpu          CPU time (utime + stime from /proc/PID/stat) and system calls per short
               connection (connect, 16 bytes each way, the server closes first; 32 in
               flight). System calls are counted with `perf stat -e raw_syscalls:sys_enter`
               on the relay's process, or `strace -c -f` where perf cannot attach.

Rounds interleave the relays in a rotating order; the summary gives medians and the median
of per-round ratios torvane / haproxy. The load client and the servers are processes of
their own, with their soft open-file limit raised to the hard one.

    python3 bench/sessions_bench.py [--rounds 3] [--only memory,bursts,concurrency,cpu]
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
import sys
import tempfile
import time

from benchlib import HOST, OUT_DIR, REPO_DIR, Skip, free_ports, log, raise_nofile, ratio_of_rounds, wait_port
from relay_bench import INFLIGHT, TCPLOAD, Procs, build_tcpload, ensure_tools, torvane_store

PARTS = ["memory", "bursts", "concurrency", "cpu"]
RELAYS = ["torvane", "haproxy", "haproxy-splice"]


# ---- /proc -------------------------------------------------------------------

def status(pid):
    """VmRSS in KiB and the thread count, from /proc/PID/status."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    return out["VmRSS"], out["Threads"]


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    """utime + stime of the whole process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_fds(pid, target, timeout, rising=True):
    """Waits until the descriptor count reaches target (or falls to it); the last count."""
    deadline = time.monotonic() + timeout
    while True:
        n = fd_count(pid)
        if (n >= target if rising else n <= target) or time.monotonic() > deadline:
            return n
        time.sleep(0.1)


# ---- relays ------------------------------------------------------------------

def haproxy_config(listen_port, server_port, splice, maxconn):
    """maxconn None lets haproxy size itself from the open-file limit."""
    lines = ["global", "    nbthread 2"]
    if maxconn:
        lines.append(f"    maxconn {maxconn}")
    lines += ["", "defaults", "    mode tcp", "    timeout connect 5s",
              "    timeout client 120s", "    timeout server 120s"]
    if maxconn:
        lines.append(f"    maxconn {maxconn}")
    if splice:
        lines.append("    option splice-auto")
    lines += ["", "frontend f_in", f"    bind {HOST}:{listen_port}", "    default_backend b_out",
              "", "backend b_out", f"    server s1 {HOST}:{server_port}"]
    return "\n".join(lines) + "\n"


class Relays:
    """Starts relays to one server; each start gets its own directory and port."""

    def __init__(self, procs, torvane, extra, threads=None):
        self.threads = threads
        self.procs = procs
        self.torvane = torvane
        self.extra = extra
        self.count = 0

    def start(self, name, server_port, maxconn=4000):
        self.count += 1
        label = f"{name}-{self.count}"
        port = free_ports(1)[0]
        if name == "torvane":
            if not os.access(self.torvane, os.X_OK):
                raise Skip(f"{self.torvane} not found; build the gateway first")
            d = os.path.join(self.procs.workdir, label)
            os.makedirs(d)
            store = os.path.join(d, "torvane.reg")
            with open(store, "w") as f:
                f.write(torvane_store(port, server_port, self.threads))
            p = self.procs.start(label, [self.torvane, "--store", store, *self.extra])
        else:
            cfg = os.path.join(self.procs.workdir, f"{label}.cfg")
            with open(cfg, "w") as f:
                f.write(haproxy_config(port, server_port, name.endswith("splice"), maxconn))
            p = self.procs.start(label, ["haproxy", "-db", "-f", cfg])
        if not wait_port(port, p):
            tail = self.procs.stderr_tail(p)
            self.procs.stop(p)
            raise Skip(f"{name} did not accept connections" + (f": {tail}" if tail else ""))
        return p, port


class Holder:
    """`tcpload hold`: N idle connections, then one echo each on request, then close."""

    def __init__(self, port, n):
        self.p = subprocess.Popen([TCPLOAD, "hold", HOST, str(port), str(n)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  preexec_fn=raise_nofile)

    def _line(self, pattern):
        line = self.p.stdout.readline()
        m = re.match(pattern, line)
        if not m:
            raise RuntimeError(f"tcpload hold said {line!r} {self.p.stderr.read() if self.p.poll() is not None else ''}")
        return [float(x) for x in m.groups()]

    def opened(self):
        return self._line(r"opened (\d+) failed (\d+) seconds ([\d.]+)")

    def echo(self):
        self.p.stdin.write("go\n")
        self.p.stdin.flush()
        return self._line(r"echoed ok (\d+) bad (\d+) closed (\d+) missing (\d+) seconds ([\d.]+)")

    def close(self):
        try:
            self.p.stdin.write("end\n")
            self.p.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        try:
            self.p.wait(30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def hold_and_echo(proc, port, n, settle_timeout):
    """Opens n idle sessions through the relay, reads its figures, has each echo once.

    Returns a dict of figures; 'ok' says whether all n were opened and echoed byte-exact.
    """
    pid = proc.pid
    rss0, threads0 = status(pid)
    fds0 = fd_count(pid)
    h = Holder(port, n)
    try:
        opened, _, open_secs = h.opened()
        # The relay has every session once it holds two descriptors for each.
        fds1 = wait_fds(pid, fds0 + 2 * n, settle_timeout)
        time.sleep(0.5)
        rss1, threads1 = status(pid)
        fds1 = fd_count(pid)
        ok, bad, closed, missing, echo_secs = h.echo()
        rss2, threads2 = status(pid)
    finally:
        h.close()
    fds3 = wait_fds(pid, fds0 + 2, 10, rising=False)
    time.sleep(1.0)
    rss3, threads3 = status(pid)
    return {
        "n": n, "opened": int(opened), "echoed_ok": int(ok), "echo_bad": int(bad),
        "echo_closed": int(closed), "echo_missing": int(missing),
        "ok": opened == n and ok == n,
        "open_seconds": open_secs, "echo_seconds": echo_secs,
        "rss_kib": {"before": rss0, "idle": rss1, "after_echo": rss2, "after_close": rss3},
        "fds": {"before": fds0, "idle": fds1, "after_close": fds3},
        "threads": {"before": threads0, "idle": threads1, "after_echo": threads2, "after_close": threads3},
        "kib_per_session_idle": (rss1 - rss0) / n,
        "kib_per_session_after_echo": (rss2 - rss0) / n,
        "fds_per_session": (fds1 - fds0) / n,
    }


# ---- parts -------------------------------------------------------------------

def part_memory(relays, echo_port, names, rounds, n):
    results = {name: [] for name in names}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            # A fresh relay each round, so that no earlier round's freed memory is reused.
            p, port = relays.start(name, echo_port)
            try:
                hold_and_echo(p, port, 10, 5)  # first use: lazy set-up is not per session
                fig = hold_and_echo(p, port, n, 15)
            finally:
                relays.procs.stop(p)
            results[name].append(fig)
            log(f"memory round {r + 1} {name:15s} {fig['kib_per_session_idle']:6.2f} KiB/session idle, "
                f"{fig['kib_per_session_after_echo']:6.2f} after echo, {fig['fds_per_session']:.2f} fds/session, "
                f"threads {fig['threads']['idle']}, echoed {fig['echoed_ok']}/{n}")
    return results


def part_bursts(relays, echo_port, names, bursts, n):
    results = {}
    for name in names:
        p, port = relays.start(name, echo_port)
        try:
            hold_and_echo(p, port, 10, 5)
            start = status(p.pid)[0]
            figs = [hold_and_echo(p, port, n, 30) for _ in range(bursts)]
        finally:
            relays.procs.stop(p)
        results[name] = {"start_kib": start, "peak_kib": [f["rss_kib"]["idle"] for f in figs],
                         "after_close_kib": [f["rss_kib"]["after_close"] for f in figs],
                         "echoed_ok": [f["echoed_ok"] for f in figs], "n": n}
        log(f"bursts {name:15s} start {start} KiB, peaks {results[name]['peak_kib']}, "
            f"after close {results[name]['after_close_kib']}, echoed {results[name]['echoed_ok']}")
    return results


def part_concurrency(relays, echo_port, names, goal, step):
    hard = __import__("resource").getrlimit(__import__("resource").RLIMIT_NOFILE)[1]
    results = {}
    for name in names:
        tries = []

        def attempt(n):
            # haproxy sizes maxconn from the open-file limit when given none.
            p, port = relays.start(name, echo_port, maxconn=None)
            try:
                fig = hold_and_echo(p, port, n, 30)
            finally:
                relays.procs.stop(p)
            tries.append(fig)
            log(f"concurrency {name:15s} N={n:6d}: opened {fig['opened']}, echoed ok {fig['echoed_ok']} "
                f"(bad {fig['echo_bad']}, closed {fig['echo_closed']}, missing {fig['echo_missing']}), "
                f"threads {fig['threads']['idle']}, fds {fig['fds']['idle']}, "
                f"RSS {fig['rss_kib']['idle']} KiB -> {fig['rss_kib']['after_close']} KiB after close")
            return fig["ok"]

        if attempt(goal):
            lo, hi = goal, hard // 2 + 1  # two descriptors a session at the very least
        else:
            lo, hi = 0, goal
        while hi - lo > step:
            mid = (lo + hi) // 2
            if attempt(mid):
                lo = mid
            else:
                hi = mid
        best = next((t for t in tries if t["n"] == lo), None)
        results[name] = {"largest_ok": lo, "smallest_failed": hi, "nofile_limit": hard,
                         "at_largest": best, "tries": tries}
    return results


def count_syscalls(pid, run):
    """System calls the process makes while run() runs: (total, {name: count}, tool)."""
    out = os.path.join(OUT_DIR, f".syscalls-{os.getpid()}.txt")
    if shutil.which("perf"):
        perf = subprocess.Popen(["perf", "stat", "-x,", "-o", out, "-e", "raw_syscalls:sys_enter",
                                 "-e", "syscalls:sys_enter_*", "-p", str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.0)  # attaching to every tracepoint takes a moment
        if perf.poll() is None:
            try:
                run()
            finally:
                perf.send_signal(signal.SIGINT)
                perf.wait(30)
            counts = {}
            with open(out) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) > 2 and parts[0].isdigit():
                        counts[parts[2]] = int(parts[0])
            os.unlink(out)
            total = counts.pop("raw_syscalls:sys_enter", None)
            if total is not None:
                per = {k.replace("syscalls:sys_enter_", ""): v for k, v in counts.items() if v}
                return total, per, "perf"
    strace = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    try:
        run()
    finally:
        strace.send_signal(signal.SIGINT)
        strace.wait(60)
    per = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                per[parts[-1]] = int(parts[3])
    os.unlink(out)
    return sum(per.values()), per, "strace"


def run_rate(port, conns):
    out = subprocess.run([TCPLOAD, "rate", HOST, str(port), str(conns), str(INFLIGHT)],
                         capture_output=True, text=True, timeout=max(60, conns / 200))
    m = re.search(r"rate_cps ([\d.]+) ok (\d+) failed (\d+)", out.stdout)
    if not m:
        raise RuntimeError(f"tcpload rate: {out.stdout}{out.stderr}")
    return float(m.group(1)), int(m.group(2)), int(m.group(3))


def part_cpu(relays, echo16_port, names, rounds, conns, syscall_conns):
    started = {name: relays.start(name, echo16_port) for name in names}
    results = {name: {"cpu_us_per_conn": [], "rate_cps": [], "failed": 0, "syscalls_per_conn": [],
                      "syscalls_by_name": None, "syscall_tool": None} for name in names}
    try:
        for name, (p, port) in started.items():
            run_rate(port, 2000)  # warm-up
        for r in range(rounds):
            order = names[r % len(names):] + names[:r % len(names)]
            for name in order:
                p, port = started[name]
                c0 = cpu_seconds(p.pid)
                rate, ok, failed = run_rate(port, conns)
                c1 = cpu_seconds(p.pid)
                res = results[name]
                res["cpu_us_per_conn"].append((c1 - c0) / max(ok, 1) * 1e6)
                res["rate_cps"].append(rate)
                res["failed"] += failed
                got = {}
                total, per, tool = count_syscalls(p.pid, lambda: got.update(zip(("rate", "ok", "failed"),
                                                                                 run_rate(port, syscall_conns))))
                res["syscalls_per_conn"].append(total / max(got["ok"], 1))
                res["failed"] += got["failed"]
                res["syscall_tool"] = tool
                if res["syscalls_by_name"] is None:
                    res["syscalls_by_name"] = {k: v / max(got["ok"], 1) for k, v in
                                               sorted(per.items(), key=lambda kv: -kv[1])}
                log(f"cpu round {r + 1} {name:15s} {res['cpu_us_per_conn'][-1]:7.1f} us CPU/conn at "
                    f"{rate:8.0f} conn/s, {res['syscalls_per_conn'][-1]:5.1f} syscalls/conn ({tool}), "
                    f"failed {failed + got['failed']}")
    finally:
        for p, _ in started.values():
            relays.procs.stop(p)
    return results


# ---- report ------------------------------------------------------------------

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, form):
    return "-" if v is None else format(v, form)


def report(results, args):
    lines = []
    mem = results.get("memory")
    if mem:
        lines.append(f"Memory per idle session, {args.idle} sessions, {args.rounds} round(s), medians:")
        lines.append(f"{'relay':16s}{'KiB idle':>10s}{'KiB echoed':>12s}{'fds':>6s}{'threads':>9s}"
                     f"{'RSS before':>12s}{'after close':>13s}{'failed':>8s}")
        for name, rounds in mem.items():
            failed = sum(args.idle - r["echoed_ok"] for r in rounds)
            lines.append(f"{name:16s}{fmt(med([r['kib_per_session_idle'] for r in rounds]), '.2f'):>10s}"
                         f"{fmt(med([r['kib_per_session_after_echo'] for r in rounds]), '.2f'):>12s}"
                         f"{fmt(med([r['fds_per_session'] for r in rounds]), '.2f'):>6s}"
                         f"{fmt(med([r['threads']['idle'] for r in rounds]), '.0f'):>9s}"
                         f"{fmt(med([r['rss_kib']['before'] for r in rounds]), '.0f'):>12s}"
                         f"{fmt(med([r['rss_kib']['after_close'] for r in rounds]), '.0f'):>13s}"
                         f"{failed:>8d}")
        if "torvane" in mem and "haproxy" in mem:
            ratio = ratio_of_rounds([r["kib_per_session_idle"] for r in mem["torvane"]],
                                    [r["kib_per_session_idle"] for r in mem["haproxy"]])
            lines.append(f"torvane / haproxy, KiB per idle session: {fmt(ratio, '.2f')}x")
        lines.append("")
    bursts = results.get("bursts")
    if bursts:
        lines.append(f"RSS (KiB) over {args.bursts} bursts of {args.burst} sessions (opened, echoed, closed):")
        lines.append(f"{'relay':16s}{'start':>8s}  {'peak, then a second after close, per burst'}")
        for name, b in bursts.items():
            seq = "   ".join(f"{pk} -> {ac}" for pk, ac in zip(b["peak_kib"], b["after_close_kib"]))
            lines.append(f"{name:16s}{b['start_kib']:>8d}  {seq}")
        lines.append("")
    conc = results.get("concurrency")
    if conc:
        lines.append("Most concurrent sessions held byte-exact (open-file limit "
                     f"{next(iter(conc.values()))['nofile_limit']}):")
        lines.append(f"{'relay':16s}{'largest ok':>11s}{'failed at':>11s}{'threads':>9s}{'fds':>7s}"
                     f"{'RSS KiB':>9s}{'after close':>13s}")
        for name, c in conc.items():
            b = c["at_largest"] or {}
            lines.append(f"{name:16s}{c['largest_ok']:>11d}{c['smallest_failed']:>11d}"
                         f"{fmt(b.get('threads', {}).get('idle'), 'd'):>9s}{fmt(b.get('fds', {}).get('idle'), 'd'):>7s}"
                         f"{fmt(b.get('rss_kib', {}).get('idle'), 'd'):>9s}"
                         f"{fmt(b.get('rss_kib', {}).get('after_close'), 'd'):>13s}")
        lines.append("")
    cpu = results.get("cpu")
    if cpu:
        lines.append(f"CPU and system calls per short connection ({args.conns} / {args.syscall_conns} "
                     f"connections a round, {args.rounds} round(s), medians):")
        lines.append(f"{'relay':16s}{'us CPU':>8s}{'conn/s':>9s}{'syscalls':>10s}{'failed':>8s}  top calls per connection")
        for name, c in cpu.items():
            top = ", ".join(f"{k} {v:.1f}" for k, v in list((c["syscalls_by_name"] or {}).items())[:8])
            lines.append(f"{name:16s}{fmt(med(c['cpu_us_per_conn']), '.1f'):>8s}{fmt(med(c['rate_cps']), '.0f'):>9s}"
                         f"{fmt(med(c['syscalls_per_conn']), '.1f'):>10s}{c['failed']:>8d}  {top}")
        if "torvane" in cpu and "haproxy" in cpu:
            lines.append("torvane / haproxy: CPU per connection "
                         f"{fmt(ratio_of_rounds(cpu['torvane']['cpu_us_per_conn'], cpu['haproxy']['cpu_us_per_conn']), '.2f')}x, "
                         "system calls per connection "
                         f"{fmt(ratio_of_rounds(cpu['torvane']['syscalls_per_conn'], cpu['haproxy']['syscalls_per_conn']), '.2f')}x, "
                         f"conn/s {fmt(ratio_of_rounds(cpu['torvane']['rate_cps'], cpu['haproxy']['rate_cps']), '.2f')}x "
                         f"(system calls counted with {cpu['torvane']['syscall_tool']})")
        lines.append("")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, help='torvane\'s loop threads ("Threads"; default one per core)')
    ap.add_argument("--only", default=",".join(PARTS), help="parts: " + ",".join(PARTS))
    ap.add_argument("--relays", default="torvane,haproxy,haproxy-splice",
                    help="relays for memory and cpu (default: %(default)s)")
    ap.add_argument("--concurrency-relays", default="torvane,haproxy",
                    help="relays for the concurrency search (default: %(default)s)")
    ap.add_argument("--idle", type=int, default=1000, help="idle sessions for memory (1000)")
    ap.add_argument("--bursts", type=int, default=3, help="bursts for the bursts part (3)")
    ap.add_argument("--burst", type=int, default=5000, help="sessions per burst (5000)")
    ap.add_argument("--goal", type=int, default=9000, help="first N of the concurrency search (9000)")
    ap.add_argument("--step", type=int, default=10, help="resolution of the concurrency search (10)")
    ap.add_argument("--conns", type=int, default=50000, help="short connections per CPU round (50000)")
    ap.add_argument("--syscall-conns", type=int, default=10000,
                    help="short connections per system-call count (10000)")
    ap.add_argument("--torvane", default=os.path.join(REPO_DIR, "build", "torvane"))
    args = ap.parse_args()
    parts = [p for p in args.only.split(",") if p in PARTS]
    names = [n for n in args.relays.split(",") if n in RELAYS]
    conc_names = [n for n in args.concurrency_relays.split(",") if n in RELAYS]

    raise_nofile()
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    ensure_tools(["haproxy"] if any(n.startswith("haproxy") for n in names + conc_names) else [])
    build_tcpload()
    workdir = tempfile.mkdtemp(prefix="sessions-bench-")
    procs = Procs(workdir)
    relays = Relays(procs, os.path.abspath(args.torvane),
                    os.environ.get("TORVANE_EXTRA_ARGS", "").split(), args.threads)
    results = {}
    try:
        echo_port, echo16_port = free_ports(2)
        for kind, port in (("echo", echo_port), ("echo16", echo16_port)):
            p = procs.start(kind, [TCPLOAD, kind, str(port), "7200"])
            if not wait_port(port, p):
                raise SystemExit(f"tcpload {kind} did not start: {procs.stderr_tail(p)}")
        if "memory" in parts:
            results["memory"] = part_memory(relays, echo_port, names, args.rounds, args.idle)
        if "bursts" in parts:
            results["bursts"] = part_bursts(relays, echo_port, names, args.bursts, args.burst)
        if "concurrency" in parts:
            results["concurrency"] = part_concurrency(relays, echo_port, conc_names, args.goal, args.step)
        if "cpu" in parts:
            results["cpu"] = part_cpu(relays, echo16_port, names, args.rounds, args.conns,
                                      args.syscall_conns)
    except KeyboardInterrupt:
        log("interrupted; stopping everything that was started")
        return 130
    finally:
        procs.stop_all()
        shutil.rmtree(workdir, ignore_errors=True)

    text = report(results, args)
    print(text)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(OUT_DIR, f"sessions-{stamp}.json")
    with open(path, "w") as f:
        json.dump({"date": datetime.datetime.now().isoformat(timespec="seconds"), "settings": vars(args),
                   "results": results, "table": text}, f, indent=2)
    print(f"wrote {os.path.relpath(path, REPO_DIR)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
