#!/usr/bin/env python3
"""POST benchmark: latency of one post into a small and a large area, and
posts per second from several clients into one area.

Writes a Squish and a JAM area of --small messages and of --big messages
(100 and 100,000 by default) into a scratch directory with sqwrite and
jamwrite, serves them with the built server under Posting yes on a free
loopback port, and then:

  latency   --posts POSTs into each area over one connection, one after the
            other (the areas taken in turn), each timed from the POST line to
            the 240 reply: p50 and p99 per area, and the ratio of the large
            area's p50 to the small one's
  clients   --clients connections posting into the large Squish area at once
            for --seconds seconds: posts per second in all

  python3 bench/post_bench.py --build build [--small 100] [--big 100000]

Every wait is bounded; the server is stopped with SIGTERM and the directory
removed. Figures are printed whatever they are.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))
from scratch_server import free_port, listening  # noqa: E402

TIMEOUT_S = 30


def description(n):
    out = []
    for i in range(n):
        out.append("From: Writer %d\nTo: All\nSubject: Message %d\nDate: 2024-03-02 09:15:40\n"
                   "MsgId: 2:5020/1 %08x\n\n%s\n--- bench\n * Origin: bench (2:5020/1)\n%%%%\n"
                   % (i % 97, i, i + 1, ("Line of text number %d.\n" % i) * 12))
    return "".join(out)


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT_S)
        self.f = self.s.makefile("rb")
        self.f.readline()

    def post(self, group, n):
        art = ("From: Bench <bench@example.org>\r\nNewsgroups: %s\r\nSubject: bench %s\r\n"
               "Message-ID: <bench.%s@example.org>\r\n\r\nA benchmark post.\r\n.\r\n" % (group, n, n)).encode()
        t0 = time.perf_counter()
        self.s.sendall(b"POST\r\n")
        if not self.f.readline().startswith(b"340"):
            raise SystemExit("no 340")
        self.s.sendall(art)
        r = self.f.readline()
        dt = time.perf_counter() - t0
        if not r.startswith(b"240"):
            raise SystemExit("post failed: %r" % r)
        return dt


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--small", type=int, default=100)
    p.add_argument("--big", type=int, default=100000)
    p.add_argument("--posts", type=int, default=300)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--seconds", type=float, default=5)
    a = p.parse_args()
    build = os.path.abspath(a.build)
    home = tempfile.mkdtemp(prefix="orvex-postbench-")
    proc = None
    try:
        mb = os.path.join(home, "msgbase")
        os.mkdir(mb)
        areas = []
        for n, size in (("small", a.small), ("big", a.big)):
            desc = os.path.join(home, "%s.txt" % n)
            with open(desc, "w") as f:
                f.write(description(size))
            for fmt, tool in (("sq", "sqwrite"), ("jam", "jamwrite")):
                tag = "%s.%s" % (fmt, n)
                subprocess.run([os.path.join(build, tool), os.path.join(mb, tag), desc], check=True,
                               stdout=subprocess.DEVNULL)
                areas.append((tag, "Squish" if fmt == "sq" else "Jam", size))
        with open(os.path.join(home, "fido.cfg"), "w") as f:
            f.write("Address 2:5020/1\nOrigin bench\nEchoTossLog echotoss.log\n")
            for tag, fmt, _ in areas:
                f.write("EchoArea %s msgbase/%s -b %s\n" % (tag, tag, fmt))
        port = free_port()
        with open(os.path.join(home, "orvex.cfg"), "w") as f:
            f.write("FidoConfig fido.cfg\nNNTPPort %d\nListen 127.0.0.1\nCommands rfc3977\n"
                    "Headers rfc5536\nCharset UTF-8\nPosting yes\nMaxThreads 16\nLogToScreen 101\n" % port)
        os.symlink(os.path.join(build, "orvex"), os.path.join(home, "orvex"))
        proc = subprocess.Popen(["./orvex"], cwd=home, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        end = time.monotonic() + TIMEOUT_S
        while not listening(proc.pid, port):
            if time.monotonic() > end or proc.poll() is not None:
                raise SystemExit("server did not start")
            time.sleep(0.02)
        c = Client(port)
        # The id index's first build, which the duplicate check waits for.
        c.post(areas[0][0], "warm")
        times = {tag: [] for tag, _, _ in areas}
        for i in range(a.posts):
            for tag, _, _ in areas:
                times[tag].append(c.post(tag, "%s.%d" % (tag, i)))
        print("POST latency, %d posts per area, one connection:" % a.posts)
        p50 = {}
        for tag, fmt, size in areas:
            t = sorted(times[tag])
            p50[tag] = statistics.median(t)
            print("  %-10s %-6s %7d messages  p50 %6.2f ms  p99 %6.2f ms"
                  % (tag, fmt, size, p50[tag] * 1e3, t[int(len(t) * 0.99) - 1] * 1e3))
        for fmt in ("sq", "jam"):
            print("  %s: large/small p50 ratio %.2f" % (fmt, p50[fmt + ".big"] / p50[fmt + ".small"]))
        done = [0] * a.clients
        stop = time.monotonic() + a.seconds

        def run(k):
            cl = Client(port)
            i = 0
            while time.monotonic() < stop:
                cl.post("sq.big", "c%d.%d" % (k, i))
                i += 1
            done[k] = i

        ts = [threading.Thread(target=run, args=(k,)) for k in range(a.clients)]
        t0 = time.monotonic()
        for t in ts:
            t.start()
        for t in ts:
            t.join(a.seconds + TIMEOUT_S)
        dt = time.monotonic() - t0
        print("%d clients into sq.big: %d posts in %.1f s, %.0f posts/s"
              % (a.clients, sum(done), dt, sum(done) / dt))
    finally:
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(TIMEOUT_S)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
