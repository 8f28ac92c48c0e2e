#!/usr/bin/env python3
"""A stand-in for pppd in the dialler's tests, run inside the test's own network namespace.

It reads what to do from the file "plan" beside itself, one line per run ("up SECONDS",
"exit CODE SECONDS" or "hold"; the last line repeats), and appends one JSON line per run to
"log" beside itself: its arguments, the password read from the passwordfd descriptor, and
how it ended. "up" holds a tun device open as the link's interface, gives it an address,
brings it up, writes pppd's pid file for its link name (pid, then the interface), and stays
until SIGTERM, when it removes the pid file and exits 5 as pppd does. "hold" stays without
a link. Words after a plan change it: "fork" starts a child process that sleeps until it is
killed (its pid is logged as a "child" event), "stubborn" ignores SIGTERM, in the child too.
"""

import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def arg_after(args, name):
    return args[args.index(name) + 1] if name in args and args.index(name) + 1 < len(args) else None


def log(entry):
    with open(os.path.join(HERE, "log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def next_plan():
    with open(os.path.join(HERE, "plan")) as f:
        lines = [l.split() for l in f if l.strip()]
    runs = 0
    if os.path.exists(os.path.join(HERE, "log")):
        with open(os.path.join(HERE, "log")) as f:
            runs = sum(1 for l in f if '"start"' in l)
    return lines[min(runs, len(lines) - 1)]


def main():
    args = sys.argv[1:]
    password = None
    fd = arg_after(args, "passwordfd")
    if fd is not None:
        chunks = []
        while True:
            b = os.read(int(fd), 4096)
            if not b:
                break
            chunks.append(b)
        password = b"".join(chunks).decode("latin-1")
    link = arg_after(args, "linkname") or arg_after(args, "call")
    pidfile = os.path.join(HERE, "run", "ppp-%s.pid" % link)

    def on_term(signum, frame):
        if os.path.exists(pidfile):
            os.unlink(pidfile)
        log({"event": "term"})
        sys.exit(5)

    plan = next_plan()
    stubborn = "stubborn" in plan
    signal.signal(signal.SIGTERM, signal.SIG_IGN if stubborn else on_term)
    log({"event": "start", "pid": os.getpid(), "args": args, "password": password})
    if "fork" in plan:
        child = os.fork()
        if child == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN if stubborn else signal.SIG_DFL)
            while True:
                time.sleep(3600)
        log({"event": "child", "pid": child})

    if plan[0] == "hold":
        while True:
            signal.pause()

    if plan[0] == "exit":
        time.sleep(float(plan[2]))
        log({"event": "exit", "code": int(plan[1])})
        sys.exit(int(plan[1]))

    time.sleep(float(plan[1]))
    ifname = "ppp" + str(os.getpid() % 1000)
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", ifname.encode(), IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "addr", "add", "192.0.2.1/32", "dev", ifname], check=True)
    subprocess.run(["ip", "link", "set", ifname, "up"], check=True)
    with open(pidfile + ".tmp", "w") as f:
        f.write("%d\n%s\n" % (os.getpid(), ifname))
    os.rename(pidfile + ".tmp", pidfile)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
