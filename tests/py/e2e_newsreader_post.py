#!/usr/bin/env python3
"""A reply written in tin and in slrn becomes a message a FidoNet tosser exports.

Copies the bundled demo (the build's demo directory: its configuration with
Posting yes, its fidoconfig and bases) into a scratch directory, starts the
real server there on a free loopback port and drives the newsreaders in a
private tmux server, each logged in as the demo's point (only users post
there): tin follows up an article of RU.GENERAL (a Squish base), slrn one of
BALTIC.JAM (a JAM base). The editor both run is a small script
that appends a reply with Cyrillic in UTF-8. The reply is then read back
through the server (GROUP shows it, ARTICLE threads it under its parent by
References) and through the base with sqdump or jamdump: from name (the
user's), to name (the parent's sender), subject "Re: ...", attributes local and not sent,
MSGID/REPLY/PID/CHRS/TZUTC, the text in CP866, tearline and Origin, and the
area's tag in the echo toss log.

  python3 tests/py/e2e_newsreader_post.py --orvex build/orvex --sqwrite build/sqwrite --source .

Exits with 77 (skipped) when tmux or both newsreaders are missing; a single
missing newsreader skips its own test.
"""
import email.header
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

from scratch_server import ScratchServer, exit_status, test_args
from tmux_screen import SCREEN_WAIT_S, ReaderTest

ARGS = None
WAIT_S = 15
SKIPPED = 77
LOGIN = ("point", "point")  # the demo's point, as its users file says

DEMO_FILES = ("orvex.cfg", "fido.cfg", "squish.cfg", "echolist.na", "koi8.chr", "users",
              "demo-cert.pem", "demo-key.pem")


def escaped(text):
    """text in CP866 as the dump tools print it: bytes above 0x7E as \\xHH."""
    return "".join(c if ord(c) < 0x7F else "".join("\\x%02X" % b for b in c.encode("cp866"))
                   for c in text)


def decoded(value):
    return str(email.header.make_header(email.header.decode_header(value)))


class NewsreaderReply(ReaderTest):
    server_rc = 0  # the server's exit status (the sanitizers' findings end it with another)

    @classmethod
    def setUpClass(cls):
        if not shutil.which("tmux"):
            raise unittest.SkipTest("tmux is not installed (Debian package tmux)")
        demo = os.path.join(os.path.dirname(os.path.abspath(ARGS.orvex)), "demo")
        cls.srv = ScratchServer(ARGS.orvex, "orvex-reply-", WAIT_S)
        try:
            cls.home = cls.srv.home
            for f in DEMO_FILES:
                shutil.copy(os.path.join(demo, f), cls.home)
            for f in os.listdir(os.path.join(demo, "msgbase")):
                shutil.copy(os.path.join(demo, "msgbase", f), os.path.join(cls.home, "msgbase"))
            with open(os.path.join(cls.home, "orvex.cfg")) as f:
                cfg = f.read()
            # The demo itself turns posting on; only the port and the IPv4
            # loopback listener are the test's own.
            assert re.search(r"^Posting\s+yes\b", cfg, re.M | re.I), "the demo does not turn Posting on"
            cfg = re.sub(r"^NNTPPort\s.*$", "NNTPPort %d", cfg.replace("%", "%%"), flags=re.M | re.I)
            cfg = re.sub(r"^(Listen\s+::1|ListenTLS\s).*$", "", cfg, flags=re.M | re.I)
            with open(os.path.join(cls.home, "fido.cfg")) as f:
                cls.origin = re.search(r"^Origin\s+(.*?)\s*$", f.read(), re.M).group(1)
            # Only users post in the demo: the readers log in as its point,
            # whose name and address the messages carry.
            with open(os.path.join(cls.home, "users")) as f:
                m = re.search(r'^%s \S+ "([^"]+)" (\S+)' % LOGIN[0], f.read(), re.M)
            cls.name, cls.point = m.group(1), m.group(2)
            cls.srv.start(cfg)
        except BaseException:
            cls.srv.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server_rc = cls.srv.stop()

    def nntp(self, *commands):
        """Sends commands; the reply lines of each (a multi-line reply whole)."""
        out = []
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=WAIT_S) as c:
            f = c.makefile("rb")
            f.readline()
            for cmd in commands:
                c.sendall(cmd.encode() + b"\r\n")
                lines = [f.readline().rstrip(b"\r\n")]
                if lines[0][:3] in (b"220", b"221", b"222", b"224"):
                    for l in iter(f.readline, b""):
                        if l == b".\r\n":
                            break
                        lines.append(l.rstrip(b"\r\n")[1:] if l.startswith(b"..") else l.rstrip(b"\r\n"))
                out.append([l.decode("utf-8", "replace") for l in lines])
        return out

    def editor(self, name, text):
        """A script that appends text (UTF-8) to the file it is given last."""
        path = os.path.join(self.home, name + "-editor.sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nfor f; do :; done\nprintf "\\n%%s\\n" "%s" >> "$f"\n' % text)
        os.chmod(path, 0o755)
        return path

    def check_through_server(self, group, before, parent_id, subject, sender, reply):
        """The new article is the group's last, threaded under its parent."""
        g = self.nntp("GROUP " + group)[0][0].split()
        self.assertEqual(g[0], "211")
        self.assertEqual(int(g[1]), before + 1)
        got = self.nntp("GROUP " + group, "ARTICLE " + g[3], "OVER " + g[3])
        art, over = got[1], got[2]
        # The overview newsreaders thread by names the parent too.
        self.assertTrue(over[0].startswith("224"), over[0])
        self.assertEqual(over[1].split("\t")[5].split()[-1], parent_id)
        self.assertTrue(art[0].startswith("220 "), art[0])
        head = {}
        for l in re.sub(r"\n[ \t]", " ", "\n".join(art[1:art.index("")])).split("\n"):
            k, _, v = l.partition(": ")
            head.setdefault(k, v)
        self.assertEqual(head["References"].split()[-1], parent_id)
        # A subject longer than an FTN packet's field (71 bytes) may be cut there.
        shown = decoded(head["Subject"])
        self.assertTrue(subject.startswith(shown) and len(shown) >= min(len(subject), 71), shown)
        self.assertTrue(decoded(head["From"]).startswith(sender + " <"), head["From"])
        self.assertIn(reply, art[art.index(""):])

    def check_toss_log(self, tag):
        with open(os.path.join(self.home, "echotoss.log")) as f:
            self.assertIn(tag, f.read().splitlines())

    def dump(self, tool, base):
        r = subprocess.run([os.path.join(os.path.dirname(os.path.abspath(ARGS.sqwrite)), tool), "-t",
                            os.path.join(self.home, "msgbase", base)],
                           capture_output=True, check=True, timeout=WAIT_S)
        out = r.stdout.decode("latin-1")
        # Whole words: a CRC printed in hex may hold the letters BAD.
        self.assertIsNone(re.search(r"\b(BAD|beyond|inconsistent)\b", out), out)
        return out[[m.start() for m in re.finditer(r"^message \d+", out, re.M)][-1]:]

    def check_text(self, msg, reply):
        text = re.findall(r"^  \| (.*)$", msg, re.M)
        self.assertIn(escaped(reply), text)
        self.assertRegex(text[-2], r"^--- ORVEX \S+$")
        self.assertEqual(text[-1], " * Origin: %s (2:5020/1)" % self.origin)
        for banned in ("AREA:", "SEEN-BY", "PATH"):
            self.assertNotIn(banned, msg)
        return text[-2][len("--- "):]

    def test_tin_follow_up_into_squish(self):
        if not shutil.which("tin"):
            self.skipTest("tin is not installed (Debian package tin)")
        group, parent = "ru.general", "<MSGID_2=3A5020=2F1_34089a40@fidonet.org>"
        subject, reply = "Добро пожаловать в RU.GENERAL", "Ответ из tin: привет, Алексей!"
        before = int(self.nntp("GROUP " + group)[0][0].split()[1])
        home = self.reader_home(self.home, "tin")
        os.mkdir(os.path.join(home, ".tin"))
        # tin's defaults but for the poster and the charset, so the Cyrillic
        # name and subject go out as encoded words.
        with open(os.path.join(home, ".tin", "tinrc"), "w", encoding="utf-8") as f:
            f.write("mail_address=%s <point@example.org>\nmm_network_charset=UTF-8\n" % self.name)
        with open(os.path.join(home, ".newsauth"), "w") as f:
            f.write("127.0.0.1 %s %s\n" % (LOGIN[1], LOGIN[0]))
        os.chmod(os.path.join(home, ".newsauth"), 0o600)
        with open(os.path.join(home, ".newsrc"), "w") as f:
            f.write(group + ":\n")
        ed = self.editor("tin", reply)
        s = self.start("tin", "EDITOR=%s VISUAL=%s tin -A -r -g 127.0.0.1 -p %d" % (ed, ed, self.srv.port),
                       home)
        s.wait(r"Group Selection", "group list")
        s.wait(r"^ +1 +\d+ +%s " % group, "subscribed group")
        s.keys("Enter")
        s.wait(r"^ +1 .*%s" % subject, "thread index")
        s.keys("Enter")  # the first thread's first article: the parent
        s.wait(r"Thread +1 of", "parent article")
        self.assertIn(subject, s.last)
        s.keys("f")
        screen = s.wait(r"p=post|q=quit, M=Menu, e=edit", "posting menu")
        self.assertIn("p=post", screen)  # no errors or warnings about the article
        s.keys("p")
        end = time.monotonic() + SCREEN_WAIT_S
        while time.monotonic() < end and int(self.nntp("GROUP " + group)[0][0].split()[1]) == before:
            time.sleep(0.3)
        self.check_through_server(group, before, parent, "Re: " + subject, self.name, reply)
        self.check_toss_log("RU.GENERAL")
        msg = self.dump("sqdump", group)
        self.assertIn('from "%s"' % self.name, msg)
        self.assertIn('to   "%s"' % escaped("Алексей Кузнецов"), msg)
        self.assertIn('subj "%s"' % escaped("Re: " + subject), msg)
        self.assertRegex(msg, r"replyto 1  umsgid")
        kl = re.search(r"ctrl (.*)", msg).group(1).split("^A")[1:]
        version = self.check_text(msg, reply)
        self.assertRegex(kl[0], r"^MSGID: %s [0-9a-f]{8}$" % re.escape(self.point))
        self.assertEqual(kl[1:4], ["REPLY: 2:5020/1 34089a40", "PID: " + version, "CHRS: CP866 2"])
        self.assertRegex(kl[4], r"^TZUTC: -?\d{4}$")
        # Squish attributes of the last frame: local, not sent, not scanned.
        with open(os.path.join(self.home, "msgbase", group + ".sqd"), "rb") as f:
            data = f.read()
        last = int.from_bytes(data[108:112], "little")
        self.assertEqual(int.from_bytes(data[last + 28:last + 32], "little"), 0x100)

    def test_slrn_follow_up_into_jam(self):
        if not shutil.which("slrn"):
            self.skipTest("slrn is not installed (Debian package slrn)")
        group, parent = "baltic.jam", "<MSGID_2=3A5054=2F17_4045a1c3@fidonet.org>"
        subject = "Spring meeting in Klaipeda, at the old port, on the seventeenth of April, bring cables"
        reply = "Ответ из slrn: до встречи в Клайпеде!"
        before = int(self.nntp("GROUP " + group)[0][0].split()[1])
        home = self.reader_home(self.home, "slrn")
        ed = self.editor("slrn", reply)
        with open(os.path.join(home, ".slrnrc"), "w") as f:
            f.write('set charset "utf-8"\nset username "vera"\nset hostname "example.org"\n'
                    'set realname "%s"\nset editor_command "%s \'%%s\'"\n'
                    'set query_read_group_cutoff 400\nset force_authentication 1\n'
                    'nnrpaccess "127.0.0.1" "%s" "%s"\n' % ((self.name, ed) + LOGIN))
        open(os.path.join(home, ".jnewsrc"), "w").close()
        s = self.start("slrn", "slrn --nntp -h 127.0.0.1 -p %d -f '%s' --create" %
                       (self.srv.port, os.path.join(home, ".jnewsrc")), home)
        s.wait(r"News Groups:", "group list")
        s.keys("/")
        s.wait(r"[Ss]earch", "search prompt")
        s.keys(group, "Enter")
        s.wait(r"^->.* %s$" % re.escape(group), "cursor on the group")
        s.keys("Space")
        s.wait(r"Group: %s" % group, "header list")
        s.keys("Space")  # the first article of the list: the parent
        s.wait(r"^ *1 : %s" % subject[:40], "parent article")
        s.keys("f")
        s.wait(r"want to followup", "follow-up question")
        s.keys("y")
        s.wait(r"Post the message\?", "posting question")
        s.keys("y")
        s.wait(r"Posting\.\.\.done", "posting done")
        self.check_through_server(group, before, parent, "Re: " + subject, self.name, reply)
        self.check_toss_log("BALTIC.JAM")
        msg = self.dump("jamdump", group)
        self.assertIn("attribute 0x01000001", msg)  # local echomail, not sent
        self.assertRegex(msg, r"replyto 1 ")
        subs = re.findall(r'sub \d+ (\w+) \(\d+ bytes\) "(.*)"', msg)
        d = dict(subs)
        self.assertEqual((d["SENDERNAME"], d["RECEIVERNAME"], d["OADDRESS"], d["REPLYID"]),
                         (self.name, "Ruta Valaitiene", "2:5020/1", "2:5054/17 4045a1c3"))
        self.assertTrue(("Re: " + subject).startswith(d["SUBJECT"]) and len(d["SUBJECT"]) >= 71,
                        d["SUBJECT"])
        self.assertRegex(d["MSGID"], r"^%s [0-9a-f]{8}$" % re.escape(self.point))
        version = self.check_text(msg, reply)
        self.assertEqual(d["PID"], version)
        self.assertIn(("FTSKLUDGE", "CHRS: CP866 2"), subs)
        self.assertRegex(d["TZUTCINFO"], r"^-?\d{4}$")


def main():
    global ARGS
    ARGS, rest = test_args(__doc__)
    prog = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    return exit_status(prog.result, NewsreaderReply.server_rc, SKIPPED)


if __name__ == "__main__":
    sys.exit(main())
