#!/usr/bin/env python3
"""End-to-end test of posting: newsreaders' articles become messages in the
Squish and JAM bases, as a FidoNet message editor writes them.

Writes a Squish, a JAM and a read-only Squish area with sqwrite and
jamwrite into a scratch directory, names them in a fidoconfig (the node's
Address, an area's -a address, Origin, EchoTossLog), starts the real
server with Posting yes and posts with Python's nntplib, with suck's rpost
and over a raw socket. Each post is read back through the server (GROUP,
ARTICLE by the poster's own Message-ID) and through the base with sqdump
and jamdump (every header field, attribute and control line). Bad posts
(a table), a refused crosspost, a duplicate and an article over
MaxPostSize must leave the bases as they were; a locking writer appending
in a loop beside posting clients must lose nothing.

  python3 tests/py/e2e_post.py --orvex build/orvex --sqwrite build/sqwrite --source .
"""
import io
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import threading
import unittest
import zlib

from scratch_server import ScratchServer, import_nntplib, test_args

nntplib = import_nntplib()

ARGS = None
WAIT_S = 15
IO_TIMEOUT_S = 20
PARENT_ID = "<MSGID_2=3A5020=2F1_1a2b3c4d@fidonet.org>"

SEED = """From: Ivan Petrov
To: All
Subject: Hello
Date: 2024-03-02 09:15:40
MsgId: 2:5020/1 1a2b3c4d

Hello All!
%%
"""

FIDO_CFG = """Address 2:5020/1
Address 2:5020/99
Sysop Test Sysop
Origin Test node, Moscow
EchoTossLog echotoss.log
SeqDir seq
EchoArea SQ.AREA msgbase/sq.area -b Squish -a 2:5020/7
EchoArea Jam.Area msgbase/jam.area -b Jam
EchoArea RO.AREA msgbase/ro.area -b Squish
EchoArea LOOP.AREA msgbase/loop.area -b Squish
"""

ORVEX_CFG = """FidoConfig fido.cfg
NNTPPort %d
Listen 127.0.0.1
Commands rfc3977
Headers rfc5536
Charset UTF-8
Posting yes
PostAreas *,!ro.*
PostCharset CP866
MaxPostSize 8192
IdleTimeout 5
MaxThreads 16
"""


def tool(name):
    return os.path.join(os.path.dirname(os.path.abspath(ARGS.sqwrite)), name)


def article(groups, subject, body, extra=b"", msgid=None, charset=b"UTF-8", cte=b"8bit",
            frm=b"Anna Smirnova <anna@example.org>"):
    h = b"From: " + frm + b"\r\nNewsgroups: " + groups + b"\r\nSubject: " + subject + b"\r\n"
    if msgid:
        h += b"Message-ID: " + msgid + b"\r\n"
    h += (b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + charset +
          b"\r\nContent-Transfer-Encoding: " + cte + b"\r\n" + extra)
    return h + b"\r\n" + body


class PostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if nntplib is None:
            raise unittest.SkipTest("nntplib is not available")
        cls.srv = ScratchServer(ARGS.orvex, "orvex-post-", WAIT_S)
        cls.home = cls.srv.home
        mb = os.path.join(cls.home, "msgbase")
        seed = os.path.join(cls.home, "seed.txt")
        with open(seed, "w") as f:
            f.write(SEED)
        for name, writer in (("sq.area", "sqwrite"), ("jam.area", "jamwrite"),
                             ("ro.area", "sqwrite"), ("loop.area", "sqwrite")):
            subprocess.run([tool(writer), os.path.join(mb, name), seed], check=True,
                           stdout=subprocess.DEVNULL)
        with open(os.path.join(cls.home, "fido.cfg"), "w") as f:
            f.write(FIDO_CFG)
        # The serial generator's directory as other tools left it: an old
        # counter and one far ahead of the time, both to be dropped.
        os.mkdir(os.path.join(cls.home, "seq"))
        for n in ("00000010.seq", "ffffff00.seq"):
            open(os.path.join(cls.home, "seq", n), "w").close()
        cls.srv.start(ORVEX_CFG)

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()

    def connect(self):
        return nntplib.NNTP("127.0.0.1", self.srv.port, timeout=IO_TIMEOUT_S)

    def dump(self, name, jam=False):
        r = subprocess.run([tool("jamdump" if jam else "sqdump"), "-t",
                            os.path.join(self.home, "msgbase", name)],
                           capture_output=True, check=True)
        out = r.stdout.decode("latin-1")
        # Whole words: a CRC printed in hex may hold the letters BAD.
        self.assertIsNone(re.search(r"\b(BAD|beyond|inconsistent)\b", out), out)
        return out

    def count(self, group):
        with self.connect() as s:
            return s.group(group)[1]

    def raw_post(self, art, lines_only=False):
        """POST over a raw socket: the replies to POST and to the article."""
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=IO_TIMEOUT_S) as c:
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"POST\r\n")
            first = f.readline()
            if not first.startswith(b"340"):
                return first, b""
            stuffed = b"".join((b"." + l if l.startswith(b".") else l)
                               for l in art.splitlines(keepends=True))
            if not stuffed.endswith(b"\n"):
                stuffed += b"\r\n"
            c.sendall(stuffed + b".\r\n")
            return first, f.readline()

    def test_greeting_capabilities_and_active_flags(self):
        with self.connect() as s:
            self.assertTrue(s.getwelcome().startswith("200 "))
            self.assertIn("POST", s.getcapabilities())
            self.assertIn("  POST", s.help()[1])
            flags = {g.group: g.flag for g in s.list()[1]}
        self.assertEqual(flags, {"sq.area": "y", "jam.area": "y", "ro.area": "n", "loop.area": "y"})

    def test_reply_into_squish_reads_back_through_server_and_base(self):
        before = self.count("sq.area")
        body = (b"Hi Ivan, this paragraph is=20\r\nflowed =D0=BF=D1=80=D0=B8=D0=B2=D0=B5=D1=82.\r\n"
                b".a line with a dot\r\n")
        art = (b"From: =?UTF-8?B?0JDQvdC90LAg0KHQvNC40YDQvdC+0LLQsA==?= <anna@example.org>\r\n"
               b"Newsgroups: sq.area\r\nSubject: =?UTF-8?Q?Re:_=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?=\r\n"
               b"Message-ID: <reply1@example.org>\r\nReferences: " + PARENT_ID.encode() + b"\r\n"
               b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8; format=flowed\r\n"
               b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + body)
        with self.connect() as s:
            s.group("sq.area")  # the parent is in the group held: the reply goes to its sender
            self.assertTrue(s.post(io.BytesIO(art)).startswith("240"))
            g = s.group("sq.area")
            self.assertEqual(g[1], before + 1)
            _, info = s.article("<reply1@example.org>")
            head = b"\n".join(info.lines).decode("utf-8")
            self.assertIn("References: " + PARENT_ID, head)
            self.assertIn("Message-ID: <reply1@example.org>", head)
            subj = [l for l in info.lines if l.startswith(b"Subject:")][0].decode()
            self.assertEqual(nntplib.decode_header(subj[9:]), "Re: Привет")
            frm = [l for l in info.lines if l.startswith(b"From:")][0].decode()
            self.assertIn("Анна Смирнова", nntplib.decode_header(frm[6:]))
            self.assertIn("<sysop@f7.n5020.z2.fidonet.org>", frm)
            self.assertIn("Hi Ivan, this paragraph is flowed привет.", head)
            self.assertIn("\n.a line with a dot\n", head)
        out = self.dump("sq.area")
        msg = out[out.rindex("message "):]
        self.assertIn('to   "Ivan Petrov"', msg)
        self.assertIn("replyto 1  umsgid", msg)
        self.assertIn('from "' + "".join("\\x%02X" % b for b in "Анна".encode("cp866")) + " ", msg)
        ctrl = re.search(r"ctrl (.*)", msg).group(1)
        kl = ctrl.split("^A")[1:]
        self.assertRegex(kl[0], r"^MSGID: 2:5020/7 [0-9a-f]{8}$")
        self.assertEqual(kl[1:], ["REPLY: 2:5020/1 1a2b3c4d", "PID: ORVEX 0.13", "CHRS: CP866 2",
                                  kl[4], "ORIGID: <reply1@example.org>", "ORIGREF: " + PARENT_ID])
        self.assertRegex(kl[4], r"^TZUTC: -?\d{4}$")
        for banned in ("AREA:", "SEEN-BY", "PATH:"):
            self.assertNotIn(banned, msg)
        text = re.findall(r"^  \| (.*)$", msg, re.M)
        self.assertEqual(text[-2:], ["--- ORVEX 0.13", " * Origin: Test node, Moscow (2:5020/7)"])
        self.assertEqual(text[:2], ["Hi Ivan, this paragraph is flowed " +
                                    "".join("\\x%02X" % b for b in "привет".encode("cp866")) + ".",
                                    ".a line with a dot"])
        # Squish attributes: local, not sent, not scanned.
        with open(os.path.join(self.home, "msgbase", "sq.area.sqd"), "rb") as f:
            data = f.read()
        last = int.from_bytes(data[108:112], "little")
        self.assertEqual(int.from_bytes(data[last + 28:last + 32], "little"), 0x100)
        with open(os.path.join(self.home, "echotoss.log")) as f:
            self.assertIn("SQ.AREA\n", f.read())
        # A reply to that post: REPLY is its MSGID, To its sender.
        with self.connect() as s:
            s.group("sq.area")
            self.assertTrue(s.post(io.BytesIO(article(b"sq.area", b"Re: Re", b"Yes.\r\n",
                                                      extra=b"References: <reply1@example.org>\r\n",
                                                      frm=b"Ivan <ivan@example.org>"))).startswith("240"))
        out = self.dump("sq.area")
        last = out[out.rindex("message "):]
        self.assertIn("REPLY: " + kl[0][len("MSGID: "):] + "^A", last)
        self.assertIn("replyto %s  umsgid" % re.search(r"umsgid (\d+)", msg).group(1), last)
        self.assertIn('to   "' + "".join("\\x%02X" % b for b in "Анна".encode("cp866")) + " ", last)

    def test_jam_post_falls_back_to_utf8(self):
        before = self.count("jam.area")
        art = article(b"jam.area", b"Price", "Costs 5 \u20ac, no CP866 for that.\r\n".encode(),
                      msgid=b"<jam1@example.org>")
        with self.connect() as s:
            self.assertTrue(s.post(io.BytesIO(art)).startswith("240"))
            self.assertEqual(s.group("jam.area")[1], before + 1)
            _, info = s.article("<jam1@example.org>")
            self.assertIn("Costs 5 \u20ac", b"\n".join(info.lines).decode())
        out = self.dump("jam.area", jam=True)
        msg = out[[m.start() for m in re.finditer(r"^message \d+", out, re.M)][-1]:]
        self.assertIn("attribute 0x01000001", msg)
        subs = re.findall(r'sub \d+ (\w+) \(\d+ bytes\) "(.*)"', msg)
        kinds = [k for k, _ in subs]
        self.assertEqual(kinds[:4], ["SENDERNAME", "RECEIVERNAME", "SUBJECT", "OADDRESS"])
        d = dict(subs)
        self.assertEqual((d["SENDERNAME"], d["RECEIVERNAME"], d["SUBJECT"], d["OADDRESS"]),
                         ("Anna Smirnova", "All", "Price", "2:5020/1"))
        self.assertRegex(d["MSGID"], r"^2:5020/1 [0-9a-f]{8}$")
        crcs = re.search(r"msgidcrc 0x([0-9A-F]{8})  replycrc 0x([0-9A-F]{8})", msg)
        self.assertEqual(int(crcs.group(1), 16), zlib.crc32(d["MSGID"].lower().encode()) ^ 0xFFFFFFFF)
        self.assertEqual(crcs.group(2), "FFFFFFFF")
        self.assertEqual(d["PID"], "ORVEX 0.13")
        kl = [v for k, v in subs if k == "FTSKLUDGE"]
        self.assertEqual(kl, ["CHRS: UTF-8 4", "ORIGID: <jam1@example.org>"])
        self.assertIn("TZUTCINFO", kinds)
        self.assertNotIn("REPLYID", kinds)
        with open(os.path.join(self.home, "echotoss.log")) as f:
            self.assertIn("Jam.Area\n", f.read())

    def test_rpost_posts_into_squish_and_jam(self):
        if not shutil.which("rpost"):
            self.skipTest("suck's rpost is not installed")
        for group, jam in ((b"sq.area", False), (b"jam.area", True)):
            with self.subTest(group=group):
                before = self.count(group.decode())
                art = article(group, b"From rpost", b"Posted by rpost.\n",
                              msgid=b"<rpost." + group + b"@example.org>")
                r = subprocess.run(["rpost", "127.0.0.1:%d" % self.srv.port],
                                   input=art.replace(b"\r\n", b"\n"), capture_output=True,
                                   timeout=IO_TIMEOUT_S, cwd=self.home)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(self.count(group.decode()), before + 1)
                out = self.dump(group.decode(), jam=jam)
                self.assertIn("From rpost", out[-3000:])
                self.assertIn("Posted by rpost.", out[-3000:])

    def test_crosspost_and_refused_crosspost(self):
        sq, jam = self.count("sq.area"), self.count("jam.area")
        with self.connect() as s:
            self.assertTrue(s.post(io.BytesIO(article(b"sq.area, jam.area", b"Both", b"Twice.\r\n",
                                                      msgid=b"<x1@example.org>"))).startswith("240"))
        self.assertEqual((self.count("sq.area"), self.count("jam.area")), (sq + 1, jam + 1))
        ids = re.findall(r"MSGID: (\S+ [0-9a-f]{8})", self.dump("sq.area")[-2000:])
        jids = re.findall(r'MSGID \(\d+ bytes\) "([^"]+)"', self.dump("jam.area", jam=True)[-2000:])
        self.assertNotEqual(ids[-1].split()[1], jids[-1].split()[1])
        for groups, names in ((b"sq.area,ro.area", "ro.area"), (b"jam.area,no.such", "no.such"),
                              (b"no.such,ro.area", "no.such")):
            with self.subTest(groups=groups):
                _, r = self.raw_post(article(groups, b"Refused", b"Not written.\r\n"))
                self.assertTrue(r.startswith(b"441 "), r)
                self.assertIn(names.encode(), r)
        self.assertEqual((self.count("sq.area"), self.count("jam.area")), (sq + 1, jam + 1))

    def test_serials_come_from_the_shared_generator(self):
        with self.connect() as s:
            for i in range(3):
                s.post(io.BytesIO(article(b"sq.area,jam.area", b"Serial %d" % i, b"x\r\n")))
        serials = [int(x, 16) for x in re.findall(r"MSGID: 2:5020/7 ([0-9a-f]{8})", self.dump("sq.area"))]
        serials += [int(x, 16) for x in re.findall(r'MSGID \(\d+ bytes\) "2:5020/1 ([0-9a-f]{8})"',
                                                   self.dump("jam.area", jam=True))]
        self.assertGreaterEqual(len(serials), 6)
        self.assertEqual(len(set(serials)), len(serials))
        left = os.listdir(os.path.join(self.home, "seq"))
        self.assertEqual(len(left), 1, left)
        self.assertGreater(int(left[0][:8], 16), max(serials))
        self.assertLess(int(left[0][:8], 16), 0xff000000)

    def test_duplicate_message_id_is_refused(self):
        art = article(b"sq.area", b"Once", b"Only once.\r\n", msgid=b"<dup1@example.org>")
        _, r = self.raw_post(art)
        self.assertTrue(r.startswith(b"240"), r)
        n = self.count("sq.area")
        for again in (art, article(b"jam.area", b"Again", b"x\r\n", msgid=b"<dup1@example.org>"),
                      article(b"jam.area", b"Old", b"x\r\n", msgid=PARENT_ID.encode())):
            _, r = self.raw_post(again)
            self.assertTrue(r.startswith(b"441 duplicate"), r)
        self.assertEqual(self.count("sq.area"), n)

    def test_bad_posts_are_refused_and_write_nothing(self):
        ok = article(b"sq.area", b"Fine", b"Text.\r\n")
        cases = [
            ("no Newsgroups", ok.replace(b"Newsgroups: sq.area\r\n", b""), b"Newsgroups"),
            ("no Subject", ok.replace(b"Subject: Fine\r\n", b""), b"Subject"),
            ("no From", ok.replace(b"From: Anna Smirnova <anna@example.org>\r\n", b""), b"From"),
            ("empty body", article(b"sq.area", b"x", b"\r\n \r\n"), b"empty body"),
            ("long line", article(b"sq.area", b"x", b"a" * 2000 + b"\r\n"), b"longer than"),
            ("NUL byte", article(b"sq.area", b"x", b"a\x00b\r\n"), b"NUL"),
            ("bad encoded word", article(b"sq.area", b"=?UTF-8?B?!!!?=", b"x\r\n"), b"Subject"),
            ("bad UTF-8", article(b"sq.area", b"x", b"\xff\xfe\r\n"), b"not valid"),
            ("unknown charset", article(b"sq.area", b"x", b"y\r\n", charset=b"x-nothing"), b"charset"),
            ("no header end", b"From: a <a@b.c>\r\nNewsgroups: sq.area\r\nSubject: x", b"without an end"),
            ("control article", article(b"sq.area", b"cancel", b"x\r\n", extra=b"Control: cancel <a@b>\r\n"),
             b"control"),
            ("Approved", article(b"sq.area", b"x", b"y\r\n", extra=b"Approved: mod@example.org\r\n"),
             b"Approved"),
            ("attachment", article(b"sq.area", b"x", b"--b\r\n\r\nx\r\n--b--\r\n").replace(
                b"text/plain; charset=UTF-8", b"multipart/mixed; boundary=b"), b"attachments"),
            ("html only", article(b"sq.area", b"x", b"<p>x</p>\r\n").replace(b"text/plain", b"text/html"),
             b"text/plain"),
            ("control byte", article(b"sq.area", b"x", b"a\x01MSGID: 1:1/1 1\r\n"), b"control"),
        ]
        before = (self.count("sq.area"), os.path.getsize(os.path.join(self.home, "msgbase", "sq.area.sqd")))
        for name, art, why in cases:
            with self.subTest(case=name):
                first, r = self.raw_post(art)
                self.assertTrue(first.startswith(b"340"), first)
                self.assertTrue(r.startswith(b"441 "), r)
                self.assertIn(why, r)
        after = (self.count("sq.area"), os.path.getsize(os.path.join(self.home, "msgbase", "sq.area.sqd")))
        self.assertEqual(before, after)

    def test_article_over_max_post_size_is_refused_after_its_end(self):
        n = self.count("sq.area")
        _, r = self.raw_post(article(b"sq.area", b"Big", b"a" * 100000 + b"\r\n"))
        self.assertTrue(r.startswith(b"441 article too large"), r)
        self.assertEqual(self.count("sq.area"), n)

    def test_article_that_never_ends_closes_the_session(self):
        """Past MaxPostSize the end must come within IdleTimeout (5 s here),
        however steadily the client goes on sending."""
        n = self.count("sq.area")
        with socket.create_connection(("127.0.0.1", self.srv.port), timeout=IO_TIMEOUT_S) as c:
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"POST\r\n")
            self.assertTrue(f.readline().startswith(b"340"))
            c.sendall(article(b"sq.area", b"Endless", (b"x" * 500 + b"\r\n") * 20))
            closed = False
            for _ in range(60):  # 30 s at most, a line every half second
                try:
                    c.sendall(b"more\r\n")
                except OSError:
                    closed = True
                    break
                r, _, _ = select.select([c], [], [], 0.5)
                if r and not c.recv(4096):
                    closed = True
                    break
            self.assertTrue(closed)
        self.assertEqual(self.count("sq.area"), n)

    def test_writer_loop_beside_posting_loses_nothing(self):
        writes, posts, clients = 20, 8, 4
        desc = os.path.join(self.home, "loop%d.txt")
        for i in range(writes):
            with open(desc % i, "w") as f:
                f.write("From: Tosser\nTo: All\nSubject: tossed %d\nMsgId: 2:5020/5 %08x\n\nTossed.\n" % (i, i))
        errors = []

        def tosser():
            for i in range(writes):
                r = subprocess.run([ARGS.sqwrite, "-a", os.path.join(self.home, "msgbase", "loop.area"),
                                    desc % i], capture_output=True, timeout=IO_TIMEOUT_S)
                if r.returncode != 0:
                    errors.append(r.stderr)

        def poster(c):
            for i in range(posts):
                _, r = self.raw_post(article(b"loop.area", b"posted %d.%d" % (c, i), b"Posted.\r\n"))
                if not r.startswith(b"240"):
                    errors.append(r)

        ts = [threading.Thread(target=tosser)] + [threading.Thread(target=poster, args=(c,))
                                                  for c in range(clients)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(120)
        self.assertEqual(errors, [])
        out = self.dump("loop.area")
        subjects = re.findall(r'^  subj "(.*)"$', out, re.M)
        want = ["Hello"] + ["tossed %d" % i for i in range(writes)] + \
               ["posted %d.%d" % (c, i) for c in range(clients) for i in range(posts)]
        self.assertEqual(sorted(subjects), sorted(want))
        self.assertEqual(self.count("loop.area"), len(want))


def main():
    global ARGS
    ARGS, rest = test_args(__doc__)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
