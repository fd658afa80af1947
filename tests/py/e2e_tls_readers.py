#!/usr/bin/env python3
"""tin, slrn and neomutt log in over TLS and read a group only users may read.

Makes a self-signed certificate (openssl req) and a users file (`orvex -p`),
writes two Squish bases with sqwrite, fido.test for everyone and club.priv
for users only (`Access read=fido.*`), and starts the real server with a
plain port (which offers STARTTLS) and a ListenTLS port. Each newsreader runs
in a private tmux server with a login of its own and reads the article of
club.priv:

- tin with NNTPS (-T), the certificate trusted through tls_ca_cert_file;
- slrn on snews://, its login in nnrpaccess;
- neomutt with STARTTLS (ssl_starttls, ssl_force_tls) on the plain port, and
  over implicit TLS (snews://), nntp_user and nntp_pass, the certificate
  trusted through ssl_ca_certificates_file. This neomutt connects to port
  563 for every snews:// address, whatever port the address names, so that
  case runs a second server with ListenTLS on port 563 of an address of
  127/8 of its own; it is skipped where this user may not listen there.

Each case checks the screen (the article's text, which a reader without a
login cannot get) and the server's log: the reader's session started TLS
before the password was sent, logged in as the reader's user, and selected
club.priv.

  python3 tests/py/e2e_tls_readers.py --orvex build/orvex --sqwrite build/sqwrite --source .

Exits with 77 (skipped) when tmux or every newsreader is missing; a single
missing newsreader skips its own test.
"""
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

from scratch_server import ScratchServer, exit_status, free_port, listening, make_cert, password_hash, test_args
from tmux_screen import ReaderTest

ARGS = None
WAIT_S = 15
SKIPPED = 77
SUBJECT = "Members only"
TEXT = "Only the club's members read this line."
# One login per reader, so that each session is found in the log by its user.
PASSWORDS = {"tinuser": "tin secret", "slrnuser": "slrn secret", "muttuser": "mutt secret"}
# The one port this neomutt uses for NNTP over TLS.
NEOMUTT_TLS_PORT = 563


def write_bases(home):
    """fido.test for everyone, club.priv for users; the area list for both."""
    for area, serial, subject, text in (("fido.test", 1, "Hello", "Public text."),
                                        ("club.priv", 2, SUBJECT, TEXT)):
        desc = os.path.join(home, area + ".txt")
        with open(desc, "w") as f:
            f.write("From: Ivan Ivanov\nTo: All\nSubject: %s\nDate: 2026-03-02 09:15:40\n"
                    "MsgId: 2:5020/1 0a00000%d\n\n%s\n" % (subject, serial, text))
        subprocess.run([ARGS.sqwrite, os.path.join(home, "msgbase", area), desc],
                       check=True, capture_output=True, timeout=WAIT_S)
    with open(os.path.join(home, "squish.cfg"), "w") as f:
        f.write("EchoArea FIDO.TEST msgbase/fido.test -$\nEchoArea CLUB.PRIV msgbase/club.priv -$\n")
    with open(os.path.join(home, "users"), "w") as f:
        for user, password in PASSWORDS.items():
            f.write('%s %s "%s"\n' % (user, password_hash(ARGS.orvex, password, WAIT_S),
                                      user.capitalize()))


def tls_server(home_prefix, tls_addr, tls_port, cert_ips):
    """A server with a plain port on 127.0.0.1 (STARTTLS offered) and TLS on
    tls_addr:tls_port, users reading club.priv and guests only fido.test."""
    srv = ScratchServer(ARGS.orvex, home_prefix, WAIT_S)
    try:
        srv.cert = make_cert(srv.home, *cert_ips)
        write_bases(srv.home)
        srv.start("SquishConfig squish.cfg\nCommands rfc3977\nNNTPPort %%d\nMaxThreads 8\n"
                  "Listen 127.0.0.1\nTLSCertificate cert.pem\nTLSKey key.pem\n"
                  "ListenTLS %s\nNNTPSPort %d\nUsers users\nAccess read=fido.*\n"
                  % (tls_addr, tls_port))
        end = time.monotonic() + WAIT_S
        while not listening(srv.proc.pid, tls_port):
            if time.monotonic() > end:
                raise AssertionError("TLS port not listening:\n" + srv.output())
            time.sleep(0.02)
    except BaseException:
        srv.stop()
        raise
    return srv


def tls_port_address():
    """An address of 127/8 whose port 563 this user may listen on, or None."""
    for _ in range(20):
        addr = "127.%d.%d.%d" % (random.randint(64, 250), random.randint(0, 255),
                                 random.randint(1, 254))
        with socket.socket() as s:
            try:
                s.bind((addr, NEOMUTT_TLS_PORT))
                return addr
            except PermissionError:
                return None
            except OSError:
                continue
    return None


class TlsReaders(ReaderTest):
    server_rc = 0  # the servers' exit status (the sanitizers' findings end them with another)

    @classmethod
    def setUpClass(cls):
        if not shutil.which("tmux"):
            raise unittest.SkipTest("tmux is not installed (Debian package tmux)")
        cls.tls_port = free_port()
        cls.srv = tls_server("orvex-tls-readers-", "127.0.0.1", cls.tls_port, ["127.0.0.1"])

    @classmethod
    def tearDownClass(cls):
        rc = cls.srv.stop()
        if rc != 0:
            cls.server_rc = rc

    def check_session(self, srv, user):
        """The server's log: user's session started TLS before its password
        came, logged in as user and selected club.priv."""
        log = os.path.join(srv.home, "out.txt")
        login = "] (%s) Logged in as %s " % (user, user)
        end = time.monotonic() + WAIT_S
        while True:
            with open(log, "rb") as f:
                lines = f.read().decode("latin-1").splitlines()
            at = [i for i, l in enumerate(lines) if login in l]
            if at:
                n = re.match(r"Line \[(\d+)\]", lines[at[0]]).group(1)
                mine = "Line [%s] " % n
                # The session: from its connection on, the lines of its slot.
                start = max((i for i in range(at[0]) if lines[i].startswith(mine) and
                             "Client connected: " in lines[i]), default=0)
                session = [l[len(mine):] for l in lines[start:] if l.startswith(mine)]
                if "(%s) 211 1 1 1 club.priv group selected" % user in session:
                    break
            if time.monotonic() > end:
                self.fail("no login of %s reading club.priv in the log:\n%s" %
                          (user, "\n".join(lines[-60:])))
            time.sleep(0.2)
        tls = [i for i, l in enumerate(session) if re.match(r"TLS started: TLSv1\.[23] ", l)]
        password = session.index("AUTHINFO PASS *****")
        self.assertTrue(tls and tls[0] < password, session[:password + 1])
        return session

    def test_tin_over_tls(self):
        if not shutil.which("tin"):
            self.skipTest("tin is not installed (Debian package tin)")
        home = self.reader_home(self.srv.home, "tin")
        os.mkdir(os.path.join(home, ".tin"))
        with open(os.path.join(home, ".tin", "tinrc"), "w") as f:
            f.write("tls_ca_cert_file=%s\n" % self.srv.cert)
        # .newsauth: server, password (quoted: it holds a blank), login.
        with open(os.path.join(home, ".newsauth"), "w") as f:
            f.write('127.0.0.1 "%s" tinuser\n' % PASSWORDS["tinuser"])
        os.chmod(os.path.join(home, ".newsauth"), 0o600)
        with open(os.path.join(home, ".newsrc"), "w") as f:
            f.write("club.priv:\n")
        s = self.start("tin", "tin -T -A -r -q -g 127.0.0.1 -p %d" % self.tls_port, home)
        # "[T]": tin reads over NNTPS with the certificate checked ("[k]"
        # would say unchecked).
        s.wait(r"Group Selection \(127\.0\.0\.1\[T\]", "group list over TLS")
        s.wait(r"^\S* +1 +\d+ +club\.priv", "subscribed group")
        s.keys("Enter")
        s.wait(r"^ +1 .*%s" % SUBJECT, "thread index")
        s.keys("Enter")
        s.wait(re.escape(TEXT), "article text")
        self.check_session(self.srv, "tinuser")

    def test_slrn_over_tls(self):
        if not shutil.which("slrn"):
            self.skipTest("slrn is not installed (Debian package slrn)")
        home = self.reader_home(self.srv.home, "slrn")
        server = "snews://127.0.0.1:%d" % self.tls_port
        # slrn (1.0.3) does not check the server's certificate at all: it has
        # no setting for one to trust.
        with open(os.path.join(home, ".slrnrc"), "w") as f:
            f.write('set username "sven"\nset hostname "example.org"\n'
                    'set force_authentication 1\nnnrpaccess "%s" "slrnuser" "%s"\n'
                    % (server, PASSWORDS["slrnuser"]))
        open(os.path.join(home, ".jnewsrc"), "w").close()
        s = self.start("slrn", "slrn --nntp -h %s -f '%s' --create" %
                       (server, os.path.join(home, ".jnewsrc")), home)
        s.wait(r"News Groups: %s" % re.escape(server), "group list")
        s.keys("/")
        s.wait(r"[Ss]earch", "search prompt")
        s.keys("club.priv", "Enter")
        s.wait(r"^->.* club\.priv$", "cursor on the group")
        s.keys("Space")
        s.wait(r"Group: club\.priv", "header list")
        s.keys("Space")
        s.wait(re.escape(TEXT), "article text")
        self.check_session(self.srv, "slrnuser")

    def neomutt(self, srv, url, settings):
        """neomutt, logged in as muttuser, opens club.priv at url and shows
        its article; returns the server's log of the session."""
        home = self.reader_home(srv.home, "neomutt")
        os.mkdir(os.path.join(home, "cache"))
        open(os.path.join(home, "newsrc"), "w").close()
        rc = os.path.join(home, "muttrc")
        with open(rc, "w") as f:
            f.write('set folder = "%s"\nset spoolfile = ""\nset news_cache_dir = "%s/cache"\n'
                    'set newsrc = "%s/newsrc"\nset certificate_file = "%s/certificates"\n'
                    'set ssl_ca_certificates_file = "%s"\nset ssl_verify_host = yes\n'
                    'set ssl_force_tls = yes\nset nntp_user = "muttuser"\nset nntp_pass = "%s"\n'
                    % (home, home, home, home, srv.cert, PASSWORDS["muttuser"]))
            f.write(settings)
        s = self.start("neomutt", "neomutt -n -F '%s' -f '%s/club.priv'" % (rc, url), home)
        s.wait(r"NeoMutt: %s/club\.priv \[Msgs:1 " % re.escape(url), "article index")
        s.wait(r"^ +1 .*%s" % SUBJECT, "article in the index")
        s.keys("Enter")
        s.wait(re.escape(TEXT), "article text")
        return self.check_session(srv, "muttuser")

    def test_neomutt_starttls(self):
        if not shutil.which("neomutt"):
            self.skipTest("neomutt is not installed (Debian package neomutt)")
        url = "news://127.0.0.1:%d" % self.srv.port
        session = self.neomutt(self.srv, url, 'set news_server = "%s"\nset ssl_starttls = yes\n'
                               % url)
        self.assertLess(session.index("STARTTLS"), session.index("AUTHINFO PASS *****"))
        self.assertIn("382 continue with TLS negotiation", session)

    def test_neomutt_over_tls(self):
        if not shutil.which("neomutt"):
            self.skipTest("neomutt is not installed (Debian package neomutt)")
        addr = tls_port_address()
        if addr is None:
            self.skipTest("neomutt reads over TLS from port %d only, which this user may not"
                          " listen on" % NEOMUTT_TLS_PORT)
        srv = tls_server("orvex-tls-neomutt-", addr, NEOMUTT_TLS_PORT, [addr])

        def stop():
            rc = srv.stop()
            if rc != 0:
                TlsReaders.server_rc = rc
        self.addCleanup(stop)
        url = "snews://%s" % addr
        session = self.neomutt(srv, url, 'set news_server = "%s"\n' % url)
        # The session began inside TLS: nothing before the handshake.
        self.assertRegex(session[1], r"^TLS started: ")


def main():
    global ARGS
    ARGS, rest = test_args(__doc__)
    prog = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return exit_status(prog.result, TlsReaders.server_rc, SKIPPED)


if __name__ == "__main__":
    sys.exit(main())
