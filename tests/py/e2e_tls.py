#!/usr/bin/env python3
"""End-to-end test of TLS and logins with real clients.

Makes a certificate with openssl req and a users file with the server's own
`orvex -p`, writes a base with sqwrite and starts the real server with a plain
port (on 127.0.0.1 and ::1) and a ListenTLS port. Then: nntplib over implicit
TLS (NNTP_SSL) and with starttls(), each logging in; a login in clear from
::1, which counts as local as 127.0.0.1 does; `openssl s_client` on the TLS
port and with `-starttls nntp`; and, when it is installed, sslscan: no
protocol below TLS 1.2, no compression, no weak cipher.

  python3 tests/py/e2e_tls.py --orvex build/orvex --sqwrite build/sqwrite --source .
"""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import time
import unittest

from scratch_server import ScratchServer, free_port, import_nntplib, listening, make_cert, password_hash, test_args

nntplib = import_nntplib()

ARGS = None
WAIT_S = 15
IO_TIMEOUT_S = 20
PASSWORD = "pass word"


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


@unittest.skipIf(nntplib is None, "nntplib is not available")
class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ScratchServer(ARGS.orvex, "orvex-e2e-tls-", WAIT_S)
        home = cls.srv.home
        make_cert(home)
        h = password_hash(ARGS.orvex, PASSWORD, WAIT_S)
        with open(os.path.join(home, "users"), "w") as f:
            f.write('point %s "Pavel Point" 2:5020/1.7\n' % h)
            f.write('guest %s "Gina Guest" read=fido.* post=\n' % h)
        desc = os.path.join(home, "m.txt")
        with open(desc, "wb") as f:
            f.write(b"From: Ivan\nSubject: Hello\nMsgId: 2:5020/1 0a000001\n\ntext\n")
        for area in ("fido.test", "club.priv"):
            subprocess.run([ARGS.sqwrite, os.path.join(home, "msgbase", area), desc],
                           check=True, capture_output=True, timeout=WAIT_S)
        with open(os.path.join(home, "squish.cfg"), "w") as f:
            f.write("EchoArea FIDO.TEST msgbase/fido.test -$\nEchoArea CLUB.PRIV msgbase/club.priv -$\n")
        cls.tls_port = free_port()
        cls.srv.start("SquishConfig squish.cfg\nCommands rfc3977\nNNTPPort %%d\nMaxThreads 8\n"
                      "Listen 127.0.0.1\nListen ::1\nTLSCertificate cert.pem\nTLSKey key.pem\n"
                      "ListenTLS 127.0.0.1\nNNTPSPort %d\nUsers users\nAccess read=fido.*\n"
                      % cls.tls_port)
        end = time.monotonic() + WAIT_S
        while not listening(cls.srv.proc.pid, cls.tls_port):
            if time.monotonic() > end:
                raise AssertionError("TLS port not listening:\n" + cls.srv.output())
            time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        out = cls.srv.output()
        rc = cls.srv.stop()
        if rc != 0:
            raise AssertionError("server exit status %r\n%s" % (rc, out))

    def groups(self, s):
        return sorted(g.group for g in s.list()[1])

    def test_nntp_ssl_with_login(self):
        s = nntplib.NNTP_SSL("127.0.0.1", self.tls_port, ssl_context=client_context(),
                             readermode=False, timeout=IO_TIMEOUT_S)
        self.addCleanup(s.quit)
        self.assertIn(s.sock.version(), ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(self.groups(s), ["fido.test"])
        s.login("point", PASSWORD, usenetrc=False)
        self.assertEqual(self.groups(s), ["club.priv", "fido.test"])
        resp, count, first, last, name = s.group("club.priv")
        self.assertEqual((count, name), (1, "club.priv"))
        self.assertEqual(s.body(1)[1].lines[0], b"text")

    def test_starttls_then_login(self):
        s = nntplib.NNTP("127.0.0.1", self.srv.port, readermode=False, timeout=IO_TIMEOUT_S)
        self.addCleanup(s.quit)
        self.assertIn("STARTTLS", s.getcapabilities())
        s.starttls(client_context())
        self.assertNotIn("STARTTLS", s.getcapabilities())
        s.login("guest", PASSWORD, usenetrc=False)
        self.assertEqual(self.groups(s), ["fido.test"])
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            s.group("club.priv")
        self.assertTrue(str(e.exception).startswith("411"), e.exception)

    def test_wrong_password(self):
        s = nntplib.NNTP_SSL("127.0.0.1", self.tls_port, ssl_context=client_context(),
                             readermode=False, timeout=IO_TIMEOUT_S)
        self.addCleanup(s.quit)
        with self.assertRaises(nntplib.NNTPTemporaryError) as e:
            s.login("point", "not it", usenetrc=False)
        self.assertTrue(str(e.exception).startswith("481"), e.exception)

    def test_login_in_clear_from_ipv6_loopback(self):
        # ::1 is as local as 127.0.0.1: a password sent there in clear is
        # taken although AllowPlainAuth is off (127.0.0.2 gets 483, as the
        # C++ end-to-end tests show).
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError as e:
            self.skipTest("no IPv6 loopback here: %s" % e)
        c = socket.create_connection(("::1", self.srv.port), timeout=IO_TIMEOUT_S)
        self.addCleanup(c.close)
        f = c.makefile("rb")

        def cmd(line):
            c.sendall(line.encode() + b"\r\n")
            return f.readline().decode("latin-1")

        self.assertTrue(f.readline().startswith(b"201 "))
        self.assertEqual(cmd("GROUP club.priv"), "480 authentication required\r\n")
        self.assertEqual(cmd("AUTHINFO USER point"), "381 password required\r\n")
        self.assertEqual(cmd("AUTHINFO PASS " + PASSWORD), "281 authentication accepted\r\n")
        self.assertEqual(cmd("GROUP club.priv"), "211 1 1 1 club.priv group selected\r\n")
        self.assertEqual(cmd("QUIT"), "205 closing connection - goodbye!\r\n")
        with open(os.path.join(self.srv.home, "out.txt"), "rb") as log:
            self.assertRegex(log.read().decode("latin-1"),
                             r"Line \[(\d+)\] Ord \[\d+\]  Client connected: ::1 .*\n"
                             r"(?:(?!Line \[\1\] TLS started).*\n)*?"
                             r"Line \[\1\] \(point\) Logged in as point ")

    def s_client(self, extra, port):
        r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-quiet",
                            "-ign_eof"] + extra,
                           input=b"CAPABILITIES\r\nLIST\r\nQUIT\r\n", capture_output=True,
                           timeout=60)
        return r.stdout.decode("latin-1")

    def test_openssl_s_client(self):
        for extra, port in (([], self.tls_port), (["-starttls", "nntp"], self.srv.port)):
            with self.subTest(extra=extra):
                out = self.s_client(extra, port)
                self.assertIn("AUTHINFO USER\r\n", out)
                self.assertNotIn("STARTTLS\r\n", out.split("101 Capability list:")[-1])
                self.assertIn("215 list of newsgroups follows\r\nfido.test 1 1 n\r\n.\r\n", out)
                self.assertIn("205 closing connection", out)

    @unittest.skipIf(shutil.which("sslscan") is None, "sslscan is not installed")
    def test_sslscan(self):
        r = subprocess.run(["sslscan", "--no-colour", "127.0.0.1:%d" % self.tls_port],
                           capture_output=True, text=True, timeout=120)
        out = r.stdout
        for proto in ("SSLv2", "SSLv3", "TLSv1.0", "TLSv1.1"):
            self.assertRegex(out, r"%s\s+disabled" % proto.replace(".", r"\."))
        self.assertRegex(out, r"TLSv1\.2\s+enabled")
        self.assertRegex(out, r"TLSv1\.3\s+enabled")
        self.assertNotIn("Compression enabled", out)
        self.assertIn("Session renegotiation not supported", out)
        accepted = [l for l in out.splitlines() if l.startswith(("Accepted", "Preferred"))]
        self.assertTrue(accepted, out)
        for l in accepted:
            for weak in ("RC4", "DES", "NULL", "MD5", "EXP", "CBC", "SHA1 ", "anon"):
                self.assertNotIn(weak, l)
            bits = int(l.split()[2])
            self.assertGreaterEqual(bits, 128, l)


def main():
    global ARGS
    ARGS, rest = test_args(__doc__)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
