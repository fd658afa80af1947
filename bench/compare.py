#!/usr/bin/env python3
"""Side-by-side benchmark: this server against its replay ceiling and INN.

    bench/compare.py BUILD_DIR [WORK_DIR] [-- nntp_load options]

BUILD_DIR must hold orvex, gen_bench_base and nntp_load (nothing is built
here). WORK_DIR receives the base of run_load.sh (one area of 100,000
messages and 50 of 500: 125,000 messages), two configurations of the server
and, when INN is installed (Debian's inn2) and this runs as root, a scratch
INN in WORK_DIR/inn. Without WORK_DIR a temporary directory is used and
removed at the end; with it, the base and INN's fed spool are kept for the
next run, which then starts at once.

Two servers are started on the base at once, both on 127.0.0.1 only:
  classic  the default settings (classic article form and command set);
  gateway  Headers rfc5536, Charset UTF-8, Commands rfc3977.
EXTRA_CFG (lines) is added to both. INN is fed every article of the gateway
server (fetched by number, sent with TAKETHIS to its innd, on 127.0.0.1 on a
port above 1024), then innd is stopped and a standalone nnrpd serves the
spool. nntp_load --only cmp then runs once against each form, with the INN
reader as the peer: XOVER of the large area, sequential ARTICLE, 16
sessions (GROUP, XOVER, 200 ARTICLEs each) and GROUP of unloaded small areas,
each against the replay of the same server's own reply bytes and against
INN, in turns within every run, the median of the runs' ratios reported.
Every wait is bounded; every process started is stopped at the end.
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

INN_BIN = "/usr/lib/news/bin"
FORMS = [
    ("classic", []),
    ("gateway", ["Headers rfc5536", "Charset UTF-8", "Commands rfc3977"]),
]
BIG = "bench.big"
SMALL_PREFIX = "bench.s"


def die(msg):
    print("compare: " + msg, file=sys.stderr)
    sys.exit(1)


def free_ports(n, start=20600):
    """n ports nothing listens on or is bound to on 127.0.0.1."""
    got = []
    for p in range(start, start + 400):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", p))
            got.append(p)
        except OSError:
            pass
        finally:
            s.close()
        if len(got) == n:
            return got
    die("no free ports found")


def wait_port(port, secs, proc=None):
    """Waits until something accepts on 127.0.0.1:port and sends a greeting."""
    until = time.monotonic() + secs
    while time.monotonic() < until:
        if proc is not None and proc.poll() is not None:
            die("a server ended at start-up (status %s)" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if s.recv(100).startswith(b"20"):
                    return
        except OSError:
            pass
        time.sleep(0.1)
    die("nothing answers on port %d after %d s" % (port, secs))


class Procs:
    """Every process this script starts, stopped in reverse order at the end."""

    def __init__(self):
        self.procs = []

    def start(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, secs=15):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(secs)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.stop(p)


def server_configs(build, work, ports):
    """Writes WORK/<form>.cfg for each form; returns their paths."""
    cfgs = {}
    extra = os.environ.get("EXTRA_CFG", "")
    for (form, lines), port in zip(FORMS, ports):
        subprocess.run([os.path.join(build, "gen_bench_base"), work, str(port), "--config-only"],
                       check=True, timeout=60, stdout=subprocess.DEVNULL)
        text = open(os.path.join(work, "orvex.cfg")).read()
        text += "".join(l + "\n" for l in lines)
        if extra:
            text += extra.rstrip("\n") + "\n"
        path = os.path.join(work, form + ".cfg")
        with open(path, "w") as f:
            f.write(text)
        cfgs[form] = path
    return cfgs


# ------------------------------------------------------------------ INN

def inn_available():
    return os.geteuid() == 0 and os.path.exists(os.path.join(INN_BIN, "innd"))


INN_PATHS = {"pathetc": "etc", "pathdb": "db", "pathspool": "spool",
             "patharticles": "spool/articles", "pathoverview": "spool/overview",
             "pathincoming": "spool/incoming", "pathtmp": "spool/incoming/tmp",
             "pathoutgoing": "spool/outgoing", "patharchive": "spool/archive",
             "pathlog": "log", "pathrun": "run", "pathhttp": "http", "pathfilter": "etc/filter"}


def inn_conf(d, innd_port):
    """INN's inn.conf in d: the package's, with every path inside d."""
    over = {k: os.path.join(d, v) for k, v in INN_PATHS.items()}
    # Loopback only, no article refused for its age, no PGP or keyword work,
    # the default overview method of the package, and readers served
    # whatever the machine's load average (by default nnrpd turns them away
    # above 16, which a busy machine reaches).
    over.update({"port": str(innd_port), "bindaddress": "127.0.0.1", "bindaddress6": '"::1"',
                 "artcutoff": "0", "pathhost": "inn.bench.invalid", "domain": "bench.invalid",
                 "ovmethod": "tradindexed", "hismethod": "hisv6", "pgpverify": "false",
                 "keywords": "false", "status": "0", "timer": "0", "maxconnections": "200",
                 "nnrpdloadlimit": "0"})
    out = []
    for line in open("/etc/news/inn.conf"):
        key = line.split(":", 1)[0].strip().lstrip("#").strip()
        if ":" in line and key in over:
            continue
        out.append(line)
    out += ["%s: %s\n" % kv for kv in over.items()]
    with open(os.path.join(d, "etc/inn.conf"), "w") as f:
        f.writelines(out)
    if subprocess.run([os.path.join(INN_BIN, "innconfval"), "-C"], env=inn_env(d),
                      timeout=30).returncode:
        die("INN does not take %s/etc/inn.conf" % d)


def inn_setup(d, innd_port, groups):
    """A scratch INN in d: its own inn.conf with every path inside d, the
    configuration files of the installed package, an active file naming the
    groups, an empty history. Owned by the news user, as INN wants."""
    if os.path.exists(d):
        shutil.rmtree(d)
    for sub in INN_PATHS.values():
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    for f in os.listdir("/etc/news"):
        src = os.path.join("/etc/news", f)
        if os.path.isfile(src):
            shutil.copy(src, os.path.join(d, "etc", f))
    inn_conf(d, innd_port)
    with open(os.path.join(d, "etc/newsfeeds"), "w") as f:
        f.write("ME:*::\n")
    with open(os.path.join(d, "db/active"), "w") as f:
        for g in ["control", "control.cancel", "junk"] + groups:
            f.write("%s 0000000000 0000000001 y\n" % g)
    for name in ("active.times", "newsgroups", "history"):
        open(os.path.join(d, "db", name), "w").close()
    subprocess.run(["chown", "-R", "news:news", d], check=True, timeout=60)
    subprocess.run([os.path.join(INN_BIN, "makedbz"), "-i", "-o", "-s", "300000"],
                   cwd=os.path.join(d, "db"), env=inn_env(d), user="news", group="news",
                   check=True, timeout=60)


def inn_env(d):
    return dict(os.environ, INNCONF=os.path.join(d, "etc/inn.conf"))


class Reader:
    """A blocking NNTP connection with a large buffered reader."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.f = self.sock.makefile("rb", buffering=1 << 20)
        self.greeting = self.f.readline()

    def status(self):
        line = self.f.readline()
        if not line:
            die("connection closed")
        return line

    def block(self):
        out = []
        while True:
            line = self.f.readline()
            if not line:
                die("connection closed in a block")
            if line == b".\r\n":
                return b"".join(out)
            out.append(line)

    def close(self):
        try:
            self.sock.sendall(b"QUIT\r\n")
            self.f.readline()
        except OSError:
            pass
        self.sock.close()


def inn_feed(src_port, innd_port, groups):
    """Every article of the groups, in number order, from the server (reply
    bytes as sent: dot-stuffed, CR LF) to innd by TAKETHIS. Returns the
    counts offered and accepted."""
    src, dst = Reader(src_port), Reader(innd_port)
    if not dst.greeting.startswith(b"200"):
        die("innd: %r" % dst.greeting)
    dst.sock.sendall(b"MODE STREAM\r\n")
    if not dst.status().startswith(b"203"):
        die("innd refuses streaming")
    offered = accepted = 0
    refusals = {}
    for g in groups:
        src.sock.sendall(b"GROUP %s\r\n" % g.encode())
        st = src.status().split()
        if st[0] != b"211":
            die("GROUP %s: %r" % (g, st))
        lo, hi = int(st[2]), int(st[3])
        for start in range(lo, hi + 1, 200):
            nums = range(start, min(hi, start + 199) + 1)
            src.sock.sendall(b"".join(b"ARTICLE %d\r\n" % k for k in nums))
            arts = []
            for _ in nums:
                st = src.status()
                if st.startswith(b"220"):
                    arts.append((st.split()[2], src.block()))
            dst.sock.sendall(b"".join(b"TAKETHIS %s\r\n%s.\r\n" % a for a in arts))
            for _ in arts:
                st = dst.status()
                if st.startswith(b"239"):
                    accepted += 1
                else:
                    code = st[:3].decode()
                    refusals[code] = refusals.get(code, 0) + 1
            offered += len(arts)
    src.close()
    dst.close()
    if refusals:
        print("compare: innd refused %s" % refusals)
    return offered, accepted


def inn_ready(d, src_port, innd_port, groups, procs):
    """INN fed with the server's articles, once per WORK_DIR."""
    mark = os.path.join(d, "fed")
    if os.path.exists(mark):
        print("compare: INN in %s was fed before: %s" % (d, open(mark).read().strip()))
        inn_conf(d, innd_port)
        return
    print("compare: setting up INN in %s and feeding it" % d)
    inn_setup(d, innd_port, groups)
    innd = procs.start([os.path.join(INN_BIN, "innd"), "-f"], cwd=d, env=inn_env(d),
                       user="news", group="news", stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(d, "innd.err"), "w"))
    wait_port(innd_port, 30, innd)
    t0 = time.monotonic()
    offered, accepted = inn_feed(src_port, innd_port, groups)
    # innd ends on its control command (SIGTERM alone does not stop it),
    # writing its active file and overview on the way out.
    subprocess.run([os.path.join(INN_BIN, "ctlinnd"), "-t", "30", "shutdown", "fed"],
                   env=inn_env(d), user="news", group="news", timeout=60,
                   stdout=subprocess.DEVNULL)
    try:
        innd.wait(60)
    except subprocess.TimeoutExpired:
        pass
    procs.stop(innd)
    what = "%d articles offered, %d accepted in %.0f s" % (offered, accepted, time.monotonic() - t0)
    print("compare: " + what)
    with open(mark, "w") as f:
        f.write(what + "\n")


# ------------------------------------------------------------------ main

def main(argv):
    args, load_opts = argv, []
    if "--" in argv:
        i = argv.index("--")
        args, load_opts = argv[:i], argv[i + 1:]
    if not 1 <= len(args) <= 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    build = os.path.abspath(args[0])
    for b in ("orvex", "gen_bench_base", "nntp_load"):
        if not os.access(os.path.join(build, b), os.X_OK):
            die("%s/%s is missing (build it first)" % (build, b))
    tmp = None
    if len(args) == 2:
        work = os.path.abspath(args[1])
        os.makedirs(work, exist_ok=True)
    else:
        tmp = work = tempfile.mkdtemp(prefix="orvex-compare.")
    procs = Procs()
    try:
        ports = free_ports(len(FORMS) + 2)
        if not os.path.exists(os.path.join(work, "msgbase", "bench.big.sqd")):
            print("compare: generating the base in %s" % work)
            subprocess.run([os.path.join(build, "gen_bench_base"), work, str(ports[0])],
                           check=True, timeout=1200)
        cfgs = server_configs(build, work, ports)
        servers = {}
        for (form, _), port in zip(FORMS, ports):
            log = open(os.environ.get("SERVER_LOG", os.devnull), "a")
            servers[form] = (procs.start([os.path.join(build, "orvex"), "-c", cfgs[form]],
                                         cwd=work, stdout=log, stderr=log), port)
        for p, port in servers.values():
            wait_port(port, 30, p)
        groups = [BIG] + ["%s%02d" % (SMALL_PREFIX, k) for k in range(1, 51)]
        peer = []
        if inn_available():
            innd_port, nnrpd_port = ports[len(FORMS)], ports[len(FORMS) + 1]
            inn = os.path.join(work, "inn")
            inn_ready(inn, servers["gateway"][1], innd_port, groups, procs)
            procs.start([os.path.join(INN_BIN, "nnrpd"), "-D", "-f", "-n", "-b", "127.0.0.1",
                         "-p", str(nnrpd_port)], cwd=inn, env=inn_env(inn), user="news",
                        group="news", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_port(nnrpd_port, 30)
            peer = ["--peer-port", str(nnrpd_port)]
        else:
            print("compare: no INN (needs root and Debian's inn2): the ceiling only")
        status = 0
        for form, _ in FORMS:
            p, port = servers[form]
            print("\n==== %s form (%s)" % (form, cfgs[form]), flush=True)
            cmd = [os.path.join(build, "nntp_load"), "--port", str(port), "--wait-ready", "30",
                   "--big", BIG, "--small-prefix", SMALL_PREFIX, "--only", "cmp",
                   "--runs", "9"] + peer + load_opts
            r = subprocess.run(cmd, timeout=1800)
            status = status or r.returncode
            if p.poll() is not None:
                die("the %s server ended before the benchmark did" % form)
        return status
    finally:
        procs.stop_all()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
