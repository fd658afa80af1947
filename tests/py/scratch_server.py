"""The real server in a scratch directory, for the Python end-to-end tests.

A test writes its bases and area list under `home`, then calls start() with
the main configuration (a format with one %d for the port); start() picks a
free loopback port, starts the program and waits until it listens. stop()
ends it with SIGTERM, removes the directory and returns the exit status.
make_cert() and password_hash() make the certificate and the users' hashes
of the TLS and login tests.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import warnings


def import_nntplib():
    """Python's nntplib without its deprecation warning (3.11, 3.12); None
    where it is gone (3.13 on)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            import nntplib
        except ImportError:
            return None
    return nntplib


def test_args(doc):
    """The options every end-to-end script takes (--orvex, --sqwrite,
    --source), and the rest of the command line, for unittest."""
    p = argparse.ArgumentParser(description=(doc or "").split("\n")[0])
    p.add_argument("--orvex", required=True)
    p.add_argument("--sqwrite", required=True)
    p.add_argument("--source", required=True)
    return p.parse_known_args()


def exit_status(result, server_rc=0, skipped=77):
    """1 when a test failed or the server did not exit cleanly; `skipped`
    when no test ran or every one was skipped; else 0."""
    if server_rc != 0:
        print("server exit status %r" % server_rc)
        return 1
    if not result.wasSuccessful():
        return 1
    return skipped if result.testsRun == 0 or len(result.skipped) == result.testsRun else 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(pid, port):
    """True once process pid listens on the loopback port, over IPv4 or IPv6
    (read from /proc)."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                t = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if t.startswith("socket:["):
                inodes.add(t[8:-1])
    except OSError:
        return False
    want = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            f = open(table)
        except OSError:
            continue
        with f:
            next(f)
            for line in f:
                col = line.split()
                if col[1].endswith(want) and col[3] == "0A" and col[9] in inodes:
                    return True
    return False


def make_cert(home, *ips, timeout=60):
    """A self-signed certificate for CN=localhost and the given IP addresses,
    written with its key as cert.pem and key.pem in home; returns the
    certificate's path (the file a client is told to trust)."""
    cert = os.path.join(home, "cert.pem")
    alt = ",".join(["DNS:localhost"] + ["IP:" + ip for ip in ips])
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=" + alt,
                    "-keyout", os.path.join(home, "key.pem"), "-out", cert],
                   check=True, capture_output=True, timeout=timeout)
    return cert


def password_hash(orvex, password, timeout=15):
    """The hash of a users file line, made by the server's own `orvex -p`."""
    return subprocess.run([orvex, "-p"], input=password + "\n", capture_output=True, text=True,
                          check=True, timeout=timeout).stdout.strip()


class ScratchServer:
    def __init__(self, orvex, prefix, wait_s):
        self.home = tempfile.mkdtemp(prefix=prefix)
        os.mkdir(os.path.join(self.home, "msgbase"))
        os.symlink(os.path.abspath(orvex), os.path.join(self.home, "orvex"))
        self.wait_s = wait_s
        self.proc = None
        self.port = None

    def start(self, cfg):
        # A port taken between the probe and the bind ends the server with
        # "?-TCP/IP error": another port is tried then.
        for _ in range(5):
            self.port = free_port()
            with open(os.path.join(self.home, "orvex.cfg"), "w") as f:
                f.write(cfg % self.port)
            self.out = open(os.path.join(self.home, "out.txt"), "wb")
            self.proc = subprocess.Popen(["./orvex"], cwd=self.home,
                                         executable=os.path.join(self.home, "orvex"),
                                         stdin=subprocess.DEVNULL, stdout=self.out,
                                         stderr=subprocess.STDOUT)
            end = time.monotonic() + self.wait_s
            while time.monotonic() < end and self.proc.poll() is None:
                if listening(self.proc.pid, self.port):
                    return
                time.sleep(0.02)
            self.out.close()
            if self.proc.poll() is None or "?-TCP/IP error" not in self.output():
                out = self.output()  # stop() removes the directory
                self.stop()
                raise AssertionError("server did not start:\n" + out)
        raise AssertionError("no free port found")

    def output(self):
        with open(os.path.join(self.home, "out.txt"), "rb") as f:
            return f.read().decode("latin-1")[-4000:]

    def stop(self):
        p, self.proc = self.proc, None
        rc = 0
        if p:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                rc = p.wait(self.wait_s)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(self.wait_s)
                rc = None
            self.out.close()
        shutil.rmtree(self.home, ignore_errors=True)
        return rc
