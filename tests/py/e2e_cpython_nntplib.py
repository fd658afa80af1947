#!/usr/bin/env python3
"""CPython's own networked nntplib tests against a local server.

Runs the NetworkedNNTPTestsMixin of the standard library's test_nntplib,
including the two tests it skips by default (OVER, and ARTICLE = HEAD + blank
line + BODY), against the real server started with Commands rfc3977 and a
descriptions file in a scratch directory on a free loopback port. A second
class drives every nntplib method the server advertises and checks what
comes back against the bases written here.

  python3 tests/py/e2e_cpython_nntplib.py --orvex build/orvex --sqwrite build/sqwrite \
      --source .

Skips, saying why, when this Python has no nntplib or no test package.
"""
import datetime
import inspect
import os
import subprocess
import sys
import unittest
import warnings

from scratch_server import ScratchServer, test_args

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import nntplib  # deprecated since Python 3.11, gone in 3.13
    except ImportError:
        nntplib = None
    try:
        from test import test_nntplib
        from test.support import socket_helper  # noqa: F401 (used by the mixin)
        MIXIN = test_nntplib.NetworkedNNTPTestsMixin
        WHY = None
    except Exception as e:  # ImportError, or a test package of another layout
        class MIXIN:  # stands in for the mixin, so that the class below can be made
            pass
        WHY = ("CPython's test.test_nntplib cannot be imported (%s); on Debian it "
               "comes with the python3 test package" % e)

ARGS = None
WAIT_S = 15
GROUP = "fido.test"
DESC = "Tests of the test system"


def record(frm, subj, date, serial, lines):
    out = [b"From: " + frm, b"To: All", b"Subject: " + subj,
           b"Date: %04d-%02d-%02d %02d:%02d:%02d" % date]
    if serial:
        out.append(b"MsgId: 2:5020/1 " + serial)
    out.append(b"")
    out += lines
    out.append(b"%%")
    return b"\n".join(out) + b"\n"


def test_msgs():
    """Fifteen messages: the mixin looks at the last ten and at first/last."""
    msgs = []
    for i in range(1, 16):
        lines = [b"Line %d of message %d" % (k, i) for k in range(1, 1 + i % 4)]
        if i == 7:
            lines += [b".", b"..two", b""]
        msgs.append(record(b"Sender %d" % i, b"Subject %d" % i,
                           (2001, 2, 1 + i, 4, 5, 6),
                           None if i == 9 else b"%08x" % (0x0a1b2c00 + i), lines))
    return msgs


def other_msgs():
    return [record(b"Other", b"Other %d" % i, (2005, 6, 7, 8, 9, 10), b"0b00000%d" % i,
                   [b"Other text %d" % i]) for i in (1, 2)]


class Orvex(ScratchServer):
    """The real program in a scratch directory with two areas."""

    def __init__(self, extra=""):
        super().__init__(ARGS.orvex, "orvex-e2e-cpy-", WAIT_S)
        for name, msgs in (("fido.test", test_msgs()), ("fido.other", other_msgs())):
            path = os.path.join(self.home, "msgbase", name)
            with open(path + ".txt", "wb") as f:
                f.write(b"".join(msgs))
            subprocess.run([ARGS.sqwrite, path, path + ".txt"], check=True, timeout=WAIT_S,
                           capture_output=True)
        with open(os.path.join(self.home, "squish.cfg"), "w") as f:
            f.write("EchoArea FIDO.TEST msgbase/fido.test -$\n"
                    "EchoArea FIDO.OTHER msgbase/fido.other -$\n")
        with open(os.path.join(self.home, "echolist.na"), "w") as f:
            f.write("; descriptions\nFIDO.TEST  %s\nFIDO.OTHER Other things\n" % DESC)
        self.start("SquishConfig squish.cfg\nNNTPPort %d\nMaxThreads 6\n"
                   "LogToScreen 0\nCommands rfc3977\nDescriptions echolist.na\n" + extra)


SERVER = None


def client_class(port):
    class LocalNNTP(nntplib.NNTP):
        def __init__(self, host, *args, **kwargs):
            super().__init__(host, port, *args, **kwargs)
    return LocalNNTP


def unskipped(name):
    """The mixin's test function itself, below its skip decorator."""
    return inspect.unwrap(getattr(test_nntplib.NetworkedNNTPTestsMixin, name))


@unittest.skipIf(nntplib is None, "this Python has no nntplib (removed in 3.13)")
@unittest.skipIf(WHY is not None, WHY or "")
class CPythonNetworkedTests(MIXIN, unittest.TestCase):
    NNTP_HOST = "127.0.0.1"
    GROUP_NAME = GROUP
    GROUP_PAT = "fido.*"
    DESC = DESC

    @classmethod
    def setUpClass(cls):
        cls.NNTP_CLASS = client_class(SERVER.port)
        cls.server = cls.NNTP_CLASS(cls.NNTP_HOST, timeout=WAIT_S, usenetrc=False)

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.quit()

    # Skipped by default in the standard library because public servers
    # differ; this one must pass them.
    def test_over(self):
        unskipped("test_over")(self)

    def test_article_head_body(self):
        unskipped("test_article_head_body")(self)


@unittest.skipIf(nntplib is None, "this Python has no nntplib (removed in 3.13)")
class AdvertisedMethods(unittest.TestCase):
    """Every nntplib method behind what CAPABILITIES advertises."""

    def setUp(self):
        self.s = client_class(SERVER.port)("127.0.0.1", timeout=WAIT_S, usenetrc=False)
        self.addCleanup(self.s.quit)

    def test_capabilities_as_advertised(self):
        caps = self.s.getcapabilities()
        self.assertEqual(caps["VERSION"], ["2"])
        self.assertEqual(sorted(caps["LIST"]), ["ACTIVE", "HEADERS", "NEWSGROUPS", "OVERVIEW.FMT"])
        self.assertEqual(caps["OVER"], ["MSGID"])
        self.assertIn("HDR", caps)
        self.assertIn("READER", caps)
        self.assertIn("NEWNEWS", caps)
        for absent in ("POST", "IHAVE", "MODE-READER", "AUTHINFO"):
            self.assertNotIn(absent, caps)

    def test_group_navigation(self):
        resp, count, first, last, name = self.s.group("fido.test")
        self.assertEqual((count, first, last, name), (15, 1, 15, GROUP))
        resp, num, mid = self.s.stat()
        self.assertEqual((num, mid), (1, "<0a1b2c01@2:5020/1>"))
        self.assertEqual(self.s.next()[1:], (2, "<0a1b2c02@2:5020/1>"))
        self.assertEqual(self.s.last()[1:], (1, "<0a1b2c01@2:5020/1>"))
        with self.assertRaises(nntplib.NNTPTemporaryError) as cm:
            self.s.last()
        self.assertTrue(cm.exception.response.startswith("422 "))
        resp, info = self.s.body(7)
        self.assertEqual(info.lines, [b"Line 1 of message 7", b"Line 2 of message 7",
                                      b"Line 3 of message 7", b".", b"..two", b"", b""])
        resp, count, first, last, name = self.s.group(GROUP)
        self.assertEqual(first, 1)

    def test_by_message_id_in_another_group(self):
        self.s.group(GROUP)
        resp, num, mid = self.s.stat("<0b000002@2:5020/1>")
        self.assertEqual((num, mid), (0, "<0b000002@2:5020/1>"))
        resp, info = self.s.article("<0b000001@2:5020/1>")
        self.assertEqual(info.number, 0)
        self.assertIn(b"Newsgroups: fido.other", info.lines)
        self.assertEqual(info.lines[-2:], [b"Other text 1", b""])
        resp, ov = self.s.over("<0b000002@2:5020/1>")
        self.assertEqual(ov[0][0], 0)
        self.assertEqual(ov[0][1]["subject"], "Other 2")
        # The current article of the group did not move.
        self.assertEqual(self.s.stat()[1], 1)
        with self.assertRaises(nntplib.NNTPTemporaryError) as cm:
            self.s.stat("<0B000002@2:5020/1>")
        self.assertTrue(cm.exception.response.startswith("430 "))

    def test_overview_sizes_match_articles(self):
        self.s.group(GROUP)
        resp, ov = self.s.over((1, 15))
        self.assertEqual([n for n, _ in ov], list(range(1, 16)))
        for n, f in ov:
            resp, art = self.s.article(n)
            # nntplib has taken the dot-stuffing off and the CR LFs away.
            octets = sum(len(ln) + 2 for ln in art.lines)
            body = art.lines[art.lines.index(b"") + 1:]
            self.assertEqual(int(f[":bytes"]), octets, n)
            self.assertEqual(int(f[":lines"]), len(body), n)
        resp, hdrs = self.s.xhdr(":lines", "1-3")
        self.assertEqual([h[0] for h in hdrs], ["1", "2", "3"])
        self.assertEqual([h[1] for h in hdrs], [ov[i][1][":lines"] for i in range(3)])

    def test_lists_and_dates(self):
        resp, groups = self.s.list("*.other")
        self.assertEqual([(g.group, g.last, g.first, g.flag) for g in groups],
                         [("fido.other", "2", "1", "n")])
        self.assertEqual(self.s.descriptions("fido.*")[1],
                         {"fido.test": DESC, "fido.other": "Other things"})
        resp, groups = self.s.newgroups(datetime.datetime(1990, 1, 1))
        self.assertEqual(sorted(g.group for g in groups), ["fido.other", GROUP])
        future = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
        self.assertEqual(self.s.newgroups(future)[1], [])
        # Arrival dates are those written: 2 to 16 Feb 2001, 04:05:06 UTC.
        # nntplib sends the time without GMT, so the server reads it as its
        # local time: half a day from the messages holds for any zone.
        resp, ids = self.s.newnews("fido.test", datetime.datetime(2001, 2, 13, 16, 5, 6))
        self.assertEqual(ids, ["<0a1b2c0d@2:5020/1>", "<0a1b2c0e@2:5020/1>",
                               "<0a1b2c0f@2:5020/1>"])
        self.assertEqual(self.s.newnews("*", datetime.datetime(2030, 1, 1))[1], [])
        resp, date = self.s.date()
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((date - now).total_seconds()), 300)
        with self.assertRaises(nntplib.NNTPError):
            self.s.post(b"Subject: x\r\n\r\nbody\r\n")


@unittest.skipIf(nntplib is None, "this Python has no nntplib (removed in 3.13)")
class IdsThenArticle(unittest.TestCase):
    """The ids that newnews, next and last give name their articles, in both
    article forms."""

    @classmethod
    def setUpClass(cls):
        cls.gateway = Orvex("Headers rfc5536\n")

    @classmethod
    def tearDownClass(cls):
        assert cls.gateway.stop() == 0, "the gateway server did not end cleanly"

    def each_form(self):
        """A client of the classic server, then one of the gateway form's,
        each with the name of its form (for the caller's subtest)."""
        for name, srv in (("classic", SERVER), ("rfc5536", self.gateway)):
            yield name, client_class(srv.port)("127.0.0.1", timeout=WAIT_S, usenetrc=False)

    def test_every_new_id_names_its_article(self):
        for name, client in self.each_form():
            with self.subTest(form=name), client as s:
                resp, ids = s.newnews("fido.*", datetime.datetime(1990, 1, 1))
                self.assertEqual(len(set(ids)), 17, ids)
                for mid in ids:
                    resp, info = s.article(mid)
                    self.assertEqual(info.message_id, mid)
                    self.assertIn(b"Message-ID: " + mid.encode(), info.lines)
                # The same ids as the overview shows.
                s.group(GROUP)
                resp, ov = s.over((1, 15))
                self.assertEqual([f["message-id"] for n, f in ov], ids[:15])

    def test_next_and_last_give_the_id_stat_gives(self):
        for name, client in self.each_form():
            with self.subTest(form=name), client as s:
                s.group(GROUP)
                s.stat(1)
                seen = [s.next()[1:] for _ in range(3)] + [s.last()[1:]]
                self.assertEqual([n for n, _ in seen], [2, 3, 4, 3])
                for num, mid in seen:
                    self.assertEqual(s.stat(num)[2], mid)
                    # By its id the same article is found.
                    self.assertEqual(s.stat(mid)[2], mid)
                    self.assertIn(b"Message-ID: " + mid.encode(), s.head(mid)[1].lines)


def main():
    global ARGS, SERVER
    ARGS, rest = test_args(__doc__)
    if nntplib is None:
        print("skipped: this Python has no nntplib (removed in 3.13)")
        return 0
    if WHY:
        print("note:", WHY)
    SERVER = Orvex()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        rc = SERVER.stop()
    if rc != 0:
        print("server exit status %r" % rc)
        return 1
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
