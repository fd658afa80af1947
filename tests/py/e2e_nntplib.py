#!/usr/bin/env python3
"""End-to-end test with Python's own NNTP client library.

Writes message bases with the sqwrite tool into a scratch directory, starts
the real server there on a free loopback port, and reads every article of
every group with nntplib: the group list, GROUP, the overview of the whole
group and ARTICLE for each number. Every body must come back as the lines that
were written (lines beginning with '.' included), every overview and header
field as stored, 8-bit texts translated through the table.

  python3 tests/py/e2e_nntplib.py --orvex build/orvex --sqwrite build/sqwrite \
      --source .

Only the standard library is used; the server is always stopped with SIGTERM
at the end and must then exit with status 0.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from scratch_server import free_port, import_nntplib, listening, test_args

nntplib = import_nntplib()

ARGS = None          # command-line paths, set in main()
WAIT_S = 15          # bound of every wait for the server
IO_TIMEOUT_S = 20    # bound of every client socket operation

MONTHS = ["XXX", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
          "Oct", "Nov", "Dec"]


# --------------------------------------------------------------- test bases

class Msg:
    """One message as written into a base and as a client must see it."""

    def __init__(self, frm, subj, date=(2001, 2, 3, 4, 5, 6), msgid=None,
                 kludges=(), lines=(), to="All"):
        self.frm = frm            # bytes
        self.subj = subj          # bytes
        self.to = to
        self.date = date          # (y, mo, d, h, mi, s), s even
        self.msgid = msgid        # (address, serial) or None: no MSGID line
        self.kludges = list(kludges)
        self.lines = list(lines)  # text lines as bytes, without line ends

    def record(self):
        """The message in sqwrite's text format."""
        out = [b"From: " + self.frm, b"To: " + self.to.encode(),
               b"Subject: " + self.subj]
        if self.date:
            out.append(b"Date: %04d-%02d-%02d %02d:%02d:%02d" % self.date)
        if self.msgid:
            out.append(("MsgId: %s %s" % self.msgid).encode())
        out += [b"Kludge: " + k.encode() for k in self.kludges]
        out.append(b"")
        for ln in self.lines:
            # sqwrite takes a first '%' away from a line beginning with "%%"
            out.append(b"%" + ln if ln.startswith(b"%%") else ln)
        out.append(b"%%")
        return b"\n".join(out) + b"\n"

    def stored_text(self):
        """The text as the base holds it: every line followed by CR."""
        return b"".join(ln + b"\r" for ln in self.lines)

    def body_lines(self):
        """The body lines a client must get: the text ends at its first NUL
        and is split at CR. A text ending in CR gives a last empty line (the
        empty line before the terminator); a text without a final CR has its
        last line ended by the terminator."""
        return self.stored_text().split(b"\0", 1)[0].split(b"\r")

    def date_text(self):
        y, mo, d, h, mi, s = self.date
        return "%02d %s %04d %02d:%02d:%02d" % (d, MONTHS[mo], y, h, mi, s)

    def stored_msgid(self):
        """The message id the server shows for a MSGID line: serial@address."""
        return "<%s@%s>" % (self.msgid[1], self.msgid[0]) if self.msgid else None


def fido_test():
    long_plain = bytes(b"0123456789"[i % 10] for i in range(1300))
    words = b" ".join(b"word%03d" % i for i in range(200))
    # A first line of 498 characters fills a 500-character piece with its
    # CR LF: the '.' line after it starts the next piece.
    edge = [b"x" * 498, b".after a piece edge", b"y" * 499, b".after 501", b"end"]
    return [
        Msg(b"Ivan Petrov", b"Plain", msgid=("2:5020/1", "0a1b2c01"),
            kludges=["PID: test 1"], lines=[b"First line", b"Second line"]),
        Msg(b"Anna Smirnova", b"Re: Dots", (2001, 2, 4, 10, 20, 30),
            ("2:5020/1", "0a1b2c02"), ["REPLY: 2:5020/1 0a1b2c01"],
            [b"Above a lone dot", b".", b"..two dots", b"...three", b".x", b"below"]),
        # Positions 3 in this area and in FIDO.OTHER hold a message without
        # MSGID: their made-up ids must differ.
        Msg(b"Nobody", b"No MSGID, other kludges", (2002, 12, 31, 23, 59, 58),
            None, ["PID: test 3", "TZUTC: 0300"], [b"Text without an id"]),
        Msg(b"Empty", b"Empty text", (2004, 5, 6, 7, 8, 10), ("2:5020/1", "0a1b2c04")),
        Msg(b"No Final CR", b"Text without a CR at its end", (2004, 5, 6, 7, 8, 12),
            ("2:5020/1", "0a1b2c05"), lines=[b"line one", b"no final CR\0"]),
        Msg(b"Long", b"A line of 1300 characters", (2004, 5, 6, 7, 8, 14),
            ("2:5020/1", "0a1b2c06"), lines=[long_plain]),
        Msg(b"Long Too", b"A long line without its CR", (2004, 5, 6, 7, 8, 16),
            ("2:5020/1", "0a1b2c07"), lines=[long_plain + b"\0"]),
        Msg(b"Many", b"1200+ characters in many lines", (2004, 5, 6, 7, 8, 18),
            ("2:5020/1", "0a1b2c08"),
            lines=[words[i:i + 70] for i in range(0, len(words), 70)] + [b". tail"]),
        Msg(b"Edge", b"Dot lines at piece edges", (2004, 5, 6, 7, 8, 20),
            ("2:5020/1", "0a1b2c09"), lines=edge),
        Msg(b"Bare", b"No control information at all", (2005, 1, 1, 0, 0, 0),
            None, (), [b"Neither MSGID nor kludges", b""]),
        Msg(b"A sender who fills all of 36 bytes..",
            b"A subject of exactly seventy-two characters, which is the whole field ..",
            (2006, 7, 8, 9, 10, 12), ("2:5020/1", "0a1b2c11"),
            lines=[b"Fields cut to 35 and 71 characters"]),
        Msg(b"Blank Lines", b"Empty lines only", (2107, 12, 31, 23, 59, 58),
            ("2:5020/1", "0a1b2c12"), lines=[b"", b"", b"%% not a separator", b""]),
    ]


def fido_other():
    return [
        Msg(b"Other %d" % i, b"Other subject %d" % i, (2005, 6, 7, 8, 9, 10),
            ("2:5020/2", "0b00000%d" % i) if i != 3 else None, (),
            [b"Other text %d" % i])
        for i in (1, 2, 3)
    ]


# Translation table: entry k is sent for byte 0x80 + k. Entry 0 must be
# nonzero (it switches translation on); entry 0x1F is 0, so byte 0x9F is
# sent unchanged instead of cutting the line.
TABLE = bytes(0 if k == 0x1F else 0xFF - k for k in range(128))


def translate(b):
    return bytes(c if c < 0x80 or TABLE[c - 0x80] == 0 else TABLE[c - 0x80] for c in b)


def koi_area():
    return [
        Msg(b"\x88\xa2\xa0\xad \x8f\xa5\xe2\xe0\xae\xa2", b"\x8f\xe0\xa8\xa2\xa5\xe2 \x80\x9f\xff",
            (1997, 9, 8, 15, 40, 2), ("2:5020/52.3", "3414a1a1"), ["CHRS: CP866 2"],
            [b"\x8f\xe0\xa8\xa2\xa5\xe2, \xa2\xe1\xa5\xac!", b".\x80 dot and 8 bit",
             bytes(range(0x80, 0x100)), b"ascii only"]),
        Msg(b"Plain Name", b"ascii subject", (1997, 9, 9, 1, 2, 4),
            ("2:5020/52.3", "3414a1a2"), lines=[b"\x9f\x9f unchanged \x9f"]),
    ]


def big_area(n=200):
    rnd = random.Random(5)
    msgs = []
    for i in range(1, n + 1):
        lines = []
        for _ in range(rnd.randrange(0, 40)):
            ln = bytes(rnd.choice(b"abcdefghij .,-") for _ in range(rnd.randrange(0, 120)))
            if rnd.random() < 0.15:
                ln = b"." * rnd.randrange(1, 4) + ln
            lines.append(ln)
        msgs.append(Msg(b"Sender %d" % i, b"Bulk message %d" % i,
                        (2010, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (2 * i) % 60),
                        ("2:5020/%d" % (i % 7), "%08x" % (0x10000000 + i)),
                        lines=lines))
    return msgs


AREAS = {               # group name: (base file name, messages)
    "FIDO.TEST": ("fido.test", fido_test()),
    "FIDO.OTHER": ("Fido.Other", fido_other()),
    "RU.KOI8": ("ru.koi8", koi_area()),
    "EMPTY.AREA": ("empty", []),
    "BIG.AREA": ("big", big_area()),
}
EXCLUDED = ("LOCAL.PRIVATE", "local.private",
            [Msg(b"Sysop", b"private", lines=[b"secret"])])


# --------------------------------------------------------------- the server

class Server:
    """The real program, run as ./orvex from the scratch directory, so that it
    reads orvex.cfg and the table from there and finds the bases below it."""

    def __init__(self, home):
        self.home = home
        self.proc = None
        self.port = None
        self.out = None

    def start(self):
        for _ in range(5):
            self.port = free_port()
            with open(os.path.join(self.home, "orvex.cfg"), "w") as f:
                f.write("; written by the end-to-end test\n"
                        "SquishConfig squish.cfg\n"
                        "NNTPPort %d\n"
                        "MaxThreads 4\n"
                        "LogFile orvex.log\n"
                        "LogToScreen 0\n"
                        "LogToFile 1FF\n"
                        "Encoding koi8\n"
                        "AreaExcl LOCAL.\n" % self.port)
            self.out = open(os.path.join(self.home, "out.txt"), "wb")
            self.proc = subprocess.Popen(
                ["./orvex"], executable=os.path.join(self.home, "orvex"),
                cwd=self.home, stdin=subprocess.DEVNULL, stdout=self.out,
                stderr=subprocess.STDOUT)
            end = time.monotonic() + WAIT_S
            while time.monotonic() < end and self.proc.poll() is None:
                if listening(self.proc.pid, self.port):
                    return
                time.sleep(0.02)
            if self.proc.poll() is None:
                raise AssertionError("server did not listen within %ds:\n%s"
                                     % (WAIT_S, self.output()))
            self.out.close()
            # Someone else may have taken the port in the meantime.
            if "?-TCP/IP error" not in self.output():
                raise AssertionError("server ended at start-up (status %d):\n%s"
                                     % (self.proc.returncode, self.output()))
        raise AssertionError("no free port found")

    def output(self):
        try:
            with open(os.path.join(self.home, "out.txt"), "rb") as f:
                return f.read().decode("latin-1")[-4000:]
        except OSError:
            return ""

    def stop(self):
        """SIGTERM, then the exit status (killed and None after the bound)."""
        if not self.proc:
            return 0
        p, self.proc = self.proc, None
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        try:
            rc = p.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(WAIT_S)
            rc = None
        self.out.close()
        return rc


def write_base(home, name, msgs):
    path = os.path.join(home, "msgbase", name)
    desc = path + ".txt"
    with open(desc, "wb") as f:
        f.write(b"# written by the end-to-end test\n")
        for m in msgs:
            f.write(m.record())
    r = subprocess.run([ARGS.sqwrite, path, desc], capture_output=True, timeout=WAIT_S)
    if r.returncode != 0:
        raise AssertionError("sqwrite %s failed: %s" % (name, r.stderr.decode("latin-1")))


def close(s):
    """QUIT unless the session has already ended."""
    if getattr(s, "file", None) is None:
        return
    try:
        s.quit()
    except (OSError, EOFError, ValueError, nntplib.NNTPError):
        pass


def overview_bytes(s):
    """nntplib decodes overview lines as UTF-8 with surrogate escapes: back to
    the bytes that were sent."""
    return s.encode("utf-8", "surrogateescape")


class NntplibEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if nntplib is None:
            raise unittest.SkipTest("this Python has no nntplib (removed in 3.13)")
        cls.home = tempfile.mkdtemp(prefix="orvex-e2e-py-")
        cls.addClassCleanup(shutil.rmtree, cls.home, ignore_errors=True)
        os.mkdir(os.path.join(cls.home, "msgbase"))
        cfg = ["; areas of the end-to-end test"]
        for group, (name, msgs) in list(AREAS.items()) + [(EXCLUDED[0], EXCLUDED[1:])]:
            write_base(cls.home, name, msgs)
            cfg.append("EchoArea %s msgbase/%s -$ 2:5020/1" % (group, name))
        with open(os.path.join(cls.home, "squish.cfg"), "w") as f:
            f.write("\n".join(cfg) + "\n")
        with open(os.path.join(cls.home, "koi8.chr"), "wb") as f:
            f.write(TABLE)
        os.symlink(os.path.abspath(ARGS.orvex), os.path.join(cls.home, "orvex"))
        cls.server = Server(cls.home)
        cls.addClassCleanup(cls.check_stop)
        cls.server.start()

    @classmethod
    def check_stop(cls):
        rc = cls.server.stop()
        if rc != 0:
            raise AssertionError("server exit status after SIGTERM: %r\n%s"
                                 % (rc, cls.server.output()))

    def connect(self):
        s = nntplib.NNTP("127.0.0.1", self.server.port, timeout=IO_TIMEOUT_S)
        self.addCleanup(close, s)
        return s

    # One pass over everything, the way a downloading client reads a server.
    def test_every_article_of_every_group(self):
        s = self.connect()
        self.assertTrue(s.getwelcome().startswith("201 "))
        _, groups = s.list()
        listed = {g.group: g for g in groups}
        self.assertEqual(sorted(listed), sorted(AREAS))
        for group, (_, msgs) in AREAS.items():
            with self.subTest(group=group):
                gi = listed[group]
                self.assertEqual((int(gi.first), int(gi.last), gi.flag), (1, len(msgs), "n"))
                _, count, first, last, name = s.group(group)
                self.assertEqual((count, first, last, name.upper()), (len(msgs), 1, len(msgs), group))
                _, over = s.over((first, last))
                self.assertEqual([n for n, _ in over], list(range(1, len(msgs) + 1)))
                for (n, ov), m in zip(over, msgs):
                    self.check_article(s, group, n, m, ov)

    def check_article(self, s, group, n, m, ov):
        tr = translate if group == "RU.KOI8" else (lambda b: b)
        want_from = b"(" + tr(m.frm[:35]) + b")"
        want_subj = tr(m.subj[:71])
        where = "%s:%d" % (group, n)
        self.assertEqual(overview_bytes(ov["subject"]), want_subj, where)
        self.assertEqual(overview_bytes(ov["from"]), want_from, where)
        self.assertEqual(ov["date"], m.date_text(), where)

        _, info = s.article(n)
        self.assertEqual(info.number, n, where)
        sep = info.lines.index(b"")
        head, body = info.lines[:sep], info.lines[sep + 1:]
        self.assertEqual(body, [tr(ln) for ln in m.body_lines()], where)
        hdr = {}
        for h in head:
            k, _, v = h.partition(b": ")
            self.assertNotIn(k.decode(), hdr, where)
            hdr[k.decode()] = v
        self.assertEqual(hdr["From"], want_from, where)
        self.assertEqual(hdr["Subject"], want_subj, where)
        self.assertEqual(hdr["Date"], m.date_text().encode(), where)
        self.assertEqual(hdr["Newsgroups"], group.encode(), where)
        self.assertTrue(hdr["Xref"].endswith(b" %s:%d" % (group.encode(), n)), where)

        mid = ov["message-id"]
        self.assertEqual(hdr["Message-ID"].decode(), mid, where)
        self.assertEqual(info.message_id, mid, where)
        if m.msgid:
            self.assertEqual(mid, m.stored_msgid(), where)
        else:
            self.assertRegex(mid, r"^<[^@<>\s]+@[^@<>\s]+>$", where)
            self.assertTrue(all(0x21 <= ord(c) < 0x7F for c in mid), where)

    def test_made_up_ids_are_unique_and_stable(self):
        def ids():
            s = self.connect()
            out = {}
            for group, (_, msgs) in AREAS.items():
                if not msgs:
                    continue
                _, _, first, last, _ = s.group(group)
                _, over = s.over((first, last))
                out.update({(group, n): ov["message-id"] for n, ov in over})
            s.quit()
            return out

        first = ids()
        made = [(k, v) for k, v in first.items() if AREAS[k[0]][1][k[1] - 1].msgid is None]
        self.assertEqual(len(made), 3)  # FIDO.TEST 3 and 10, FIDO.OTHER 3
        self.assertEqual(len(set(first.values())), len(first), "ids repeat across the areas")
        # The areas were unloaded when the session ended; a new session loads
        # them again and must see the same ids.
        self.assertEqual(ids(), first)

    def test_excluded_and_unknown_groups(self):
        s = self.connect()
        for g in (EXCLUDED[0], "NO.SUCH.GROUP"):
            with self.subTest(group=g):
                with self.assertRaises(nntplib.NNTPTemporaryError) as e:
                    s.group(g)
                self.assertTrue(str(e.exception).startswith("411"))

    def test_descriptions_and_overview_format(self):
        s = self.connect()
        # The area list has no descriptions: an empty list, not the groups.
        _, desc = s.descriptions("*")
        self.assertEqual(desc, {})
        s.group("FIDO.TEST")
        _, over = s.over((2, 2))
        self.assertEqual(len(over), 1)
        n, ov = over[0]
        self.assertEqual(sorted(ov), sorted(["subject", "from", "date", "message-id",
                                             "references", ":bytes", ":lines"]))
        self.assertEqual((ov["references"], ov[":bytes"], ov[":lines"]), ("", "", ""))


def main():
    global ARGS
    ARGS, rest = test_args(__doc__)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
