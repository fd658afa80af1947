#!/usr/bin/env python3
"""Start-up time of the server on a generated base, with either command set.

  bench/startup_time.py BUILD_DIR BASE_DIR [--runs N]

BASE_DIR holds a base made by gen_bench_base (run bench/run_load.sh once with
it, or gen_bench_base itself). For Commands classic and rfc3977 in turn the
server is started RUNS times on a free loopback port; printed are the medians
of the time from the start of the process to its greeting and, for rfc3977,
to the first answer of STAT <id> for a message of an area that no session
holds, which waits for the message-id index. Every wait is bounded; the
server is stopped with SIGTERM after each run.
"""
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

WAIT_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def greet(port, until):
    while time.monotonic() < until:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            f = s.makefile("rb")
            if f.readline().startswith(b"201 "):
                return s, f
            s.close()
        except OSError:
            time.sleep(0.001)
    raise SystemExit("startup_time: no greeting within %d s" % WAIT_S)


def one(build, base, commands, msgid):
    port = free_port()
    cfg = open(os.path.join(base, "orvex.cfg")).read()
    cfg = re.sub(r"(?im)^(NNTPPort|Commands)\b.*\n?", "", cfg)
    with open(os.path.join(base, "orvex.cfg"), "w") as f:
        f.write(cfg + "NNTPPort %d\nCommands %s\n" % (port, commands))
    link = os.path.join(base, "orvex")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.join(os.path.abspath(build), "orvex"), link)
    t0 = time.monotonic()
    p = subprocess.Popen(["./orvex"], cwd=base, executable=link, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        s, f = greet(port, t0 + WAIT_S)
        t_greet = time.monotonic() - t0
        t_index = None
        if commands == "rfc3977":
            s.sendall(b"STAT " + msgid + b"\r\n")
            line = f.readline()
            if not line.startswith(b"223 0 "):
                raise SystemExit("startup_time: STAT by id answered %r" % line)
            t_index = time.monotonic() - t0
        s.sendall(b"QUIT\r\n")
        f.readline()
        s.close()
        return t_greet, t_index
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(WAIT_S)
        os.remove(link)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    build, base = sys.argv[1], os.path.abspath(sys.argv[2])
    runs = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--runs" else 7
    saved = open(os.path.join(base, "orvex.cfg")).read()
    try:
        # An id to look for: the last message of the last area, as the
        # server itself names it.
        area = re.findall(r"(?im)^EchoArea\s+(\S+)",
                          open(os.path.join(base, "squish.cfg")).read())[-1]
        port = free_port()
        with open(os.path.join(base, "orvex.cfg"), "w") as f:
            f.write(re.sub(r"(?im)^(NNTPPort|Commands)\b.*\n?", "", saved) +
                    "NNTPPort %d\n" % port)
        link = os.path.join(base, "orvex")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join(os.path.abspath(build), "orvex"), link)
        p = subprocess.Popen(["./orvex"], cwd=base, executable=link, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            s, f = greet(port, time.monotonic() + WAIT_S)
            s.sendall(b"GROUP " + area.encode() + b"\r\n")
            n = int(f.readline().split()[3])
            s.sendall(b"XHDR MESSAGE-ID %d\r\n" % n)
            f.readline()
            msgid = f.readline().split()[1]
            f.readline()
            s.close()
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(WAIT_S)
            os.remove(link)
        for commands in ("classic", "rfc3977"):
            g, i = [], []
            for _ in range(runs):
                tg, ti = one(build, base, commands, msgid)
                g.append(tg * 1e3)
                if ti is not None:
                    i.append(ti * 1e3)
            print("Commands %-8s greeting after %.1f ms%s (medians of %d runs)" % (
                commands, statistics.median(g),
                ", index answers after %.1f ms" % statistics.median(i) if i else "", runs))
    finally:
        with open(os.path.join(base, "orvex.cfg"), "w") as f:
            f.write(saved)


if __name__ == "__main__":
    main()
