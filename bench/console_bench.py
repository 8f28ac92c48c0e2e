#!/usr/bin/env python3
"""The web console under load: how long GET /api/users takes with many idle sessions open,
and whether a console that is polled (plus an open event stream) slows relaying down.

Starts its own gateway on a temporary store with a mapped TCP link to a local sink, all on
loopback. Figures go to standard output and bench/out/console.txt."""

import argparse
import http.client
import os
import resource
import socket
import statistics
import subprocess
import tempfile
import threading
import time

from benchlib import HOST, OUT_DIR, REPO_DIR, free_ports, log, wait_port


def store_text(console, link, sink):
    key = lambda s: "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\%s]" % s
    return "\n".join([
        "REGEDIT4", "", key("Settings"), '"ConsolePort"=dword:%08x' % console, '"NumPorts"=dword:00000001', "",
        key("Port0"), '"PortType"="CMapPort"', '"PortNumber"=dword:%08x' % link, '"IsListening"=dword:00000001',
        '"DefaultHost"="127.0.0.1"', '"DefaultPort"=dword:%08x' % sink, '"DefaultEnabled"=dword:00000001', ""])


class Sink(threading.Thread):
    """Accepts connections; reads and discards until the peer closes, then closes."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((HOST, 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []

    def run(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.drain, args=(c,), daemon=True).start()

    @staticmethod
    def drain(c):
        while c.recv(1 << 16):
            pass
        c.close()


def request(port, token, path):
    conn = http.client.HTTPConnection(HOST, port, timeout=30)
    conn.request("GET", path, headers={"Authorization": "Bearer " + token})
    body = conn.getresponse().read()
    conn.close()
    return body


def time_users(port, token, n=30):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        request(port, token, "/api/users")
        times.append(time.perf_counter() - t0)
    return statistics.median(times), max(times)


def bulk(link, mb):
    block = b"x" * 65536
    s = socket.create_connection((HOST, link))
    t0 = time.perf_counter()
    for _ in range(mb * 16):
        s.sendall(block)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)  # the close that follows the sink's close
    s.close()
    return mb / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=2000)
    ap.add_argument("--mb", type=int, default=512)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    binary = os.path.join(REPO_DIR, "build", "torvane")
    sink = Sink()
    sink.start()
    console, link = free_ports(2)
    tmp = tempfile.mkdtemp(prefix="tvbench.")
    store = os.path.join(tmp, "torvane.reg")
    with open(store, "w") as f:
        f.write(store_text(console, link, sink.port))
    proc = subprocess.Popen([binary, "--store", store], stderr=subprocess.DEVNULL)
    lines = []
    try:
        if not wait_port(console, proc) or not wait_port(link, proc):
            raise SystemExit("the gateway did not start")
        token = open(os.path.join(tmp, "console.token")).read().strip()

        # Relay speed with the console idle, and with it polled 10 times a second (users and
        # state) while an event stream stays open.
        def polled_round():
            stop = threading.Event()
            stream = http.client.HTTPConnection(HOST, console, timeout=30)
            stream.request("GET", "/api/events", headers={"Authorization": "Bearer " + token})
            resp = stream.getresponse()

            def poll():
                while not stop.is_set():
                    request(console, token, "/api/users")
                    request(console, token, "/api/state")
                    stop.wait(0.1)

            def read_stream():
                try:
                    while not stop.is_set() and resp.read1(4096):
                        pass
                except (OSError, AttributeError, ValueError):
                    pass  # the stream was closed under the reader

            threads = [threading.Thread(target=poll, daemon=True), threading.Thread(target=read_stream, daemon=True)]
            for t in threads:
                t.start()
            try:
                return bulk(link, args.mb)
            finally:
                stop.set()
                stream.close()

        quiet, polled = [], []
        for r in range(args.rounds):
            quiet.append(bulk(link, args.mb))
            polled.append(polled_round())
            log("round %d: %.0f MB/s quiet, %.0f MB/s polled" % (r + 1, quiet[-1], polled[-1]))
        lines.append("relay %d MiB, median of %d: console idle %.0f MB/s, console polled %.0f MB/s (ratio %.2f)" % (
            args.mb, args.rounds, statistics.median(quiet), statistics.median(polled),
            statistics.median(polled) / statistics.median(quiet)))

        # Users with many idle sessions.
        empty = time_users(console, token)
        clients = []
        for i in range(args.sessions):
            clients.append(socket.create_connection((HOST, link)))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if b"has %d open sessions" % args.sessions in request(console, token, "/api/users"):
                break
            time.sleep(0.1)
        else:
            raise SystemExit("the sessions did not all register")
        busy = time_users(console, token)
        lines.append("GET /api/users, median (max) of 30: %.2f ms (%.2f ms) with no session, %.2f ms (%.2f ms) with %d idle sessions" % (
            empty[0] * 1e3, empty[1] * 1e3, busy[0] * 1e3, busy[1] * 1e3, args.sessions))
        for c in clients:
            c.close()
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    os.makedirs(OUT_DIR, exist_ok=True)
    with open(os.path.join(OUT_DIR, "console.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
