"""Pieces the benchmark scripts share: paths, logging, free loopback ports and waiting
for a server to listen."""

import os
import socket
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
OUT_DIR = os.path.join(BENCH_DIR, "out")
HOST = "127.0.0.1"


class Skip(Exception):
    """A configuration cannot be measured; the message says why."""


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_ports(n):
    """Ports the kernel hands out as free right now (held open until all are chosen)."""
    socks, ports = [], []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind((HOST, 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


def wait_port(port, proc=None, timeout=5.0):
    """Polls connect until the port accepts; False on timeout or if proc exits."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def ratio_of_rounds(values, refs):
    """Median of the per-round ratios values[i] / refs[i], over rounds where both exist."""
    import statistics
    pairs = [v / r for v, r in zip(values, refs) if v is not None and r]
    return statistics.median(pairs) if pairs else None


def raise_nofile():
    """Soft open-file limit up to the hard one (given to children as a preexec_fn too)."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
