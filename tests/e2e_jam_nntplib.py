#!/usr/bin/env python3
"""End-to-end test of JAM areas with Python's own NNTP client library.

Copies the shared JAM sample bases into a scratch directory, writes a Squish
base beside them with sqwrite, names all of them in one fidoconfig, starts
the real server there on a free loopback port and reads every article of
the JAM groups with nntplib: the group list, GROUP, the overview and ARTICLE
for each number, each checked against the samples' expected.json.

  python3 tests/e2e_jam_nntplib.py --orvex build/orvex --sqwrite build/sqwrite \
      --source .
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    try:
        import nntplib  # deprecated since Python 3.11, gone in 3.13
    except ImportError:
        nntplib = None

ARGS = None
WAIT_S = 15
IO_TIMEOUT_S = 20
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def raw(s):
    """The fixture's code points U+0000..U+00FF back to bytes."""
    return s.encode("latin-1")


def classic_date(t):
    """'2004-03-02 09:15:40' as the server's Date text '02 Mar 2004 09:15:40'."""
    d, h = t.split(" ")
    y, mo, day = d.split("-")
    return "%s %s %s %s" % (day, MONTHS[int(mo) - 1], y, h)


def classic_id(number, tag, msgid):
    if msgid is None:
        return "<%d.%s@news.orvex.invalid>" % (number, tag)
    addr, serial = msgid.split(" ", 1)
    return "<%s@%s>" % (serial, addr.replace("@", "_"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            return s.recv(3) == b"201"
    except OSError:
        return False


@unittest.skipIf(nntplib is None, "nntplib is not available")
class JamAreas(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="orvex-e2e-jam-")
        sample = os.path.join(ARGS.source, "tests", "fixtures", "jam-sample")
        with open(os.path.join(sample, "expected.json"), encoding="utf-8") as f:
            cls.exp = json.load(f)
        shutil.copytree(os.path.join(sample, "msgbase"), os.path.join(cls.home, "msgbase"))
        desc = os.path.join(cls.home, "sq.txt")
        with open(desc, "wb") as f:
            f.write(b"From: Squish Sender\nSubject: Squish\nMsgId: 2:5020/1 0badcafe\n\ntext\n")
        subprocess.run([ARGS.sqwrite, os.path.join(cls.home, "msgbase", "sq.area"), desc],
                       check=True, capture_output=True, timeout=WAIT_S)
        with open(os.path.join(sample, "areas.cfg"), "rb") as f:
            areas = f.read()
        with open(os.path.join(cls.home, "fido.cfg"), "wb") as f:
            f.write(b"EchoArea SQ.AREA msgbase/sq.area -b Squish\n" + areas)
        os.symlink(os.path.abspath(ARGS.orvex), os.path.join(cls.home, "orvex"))
        cls.proc = None
        for _ in range(5):
            cls.port = free_port()
            with open(os.path.join(cls.home, "orvex.cfg"), "w") as f:
                f.write("FidoConfig fido.cfg\nNNTPPort %d\nMaxThreads 4\nLogToScreen 0\n"
                        % cls.port)
            cls.out = open(os.path.join(cls.home, "out.txt"), "wb")
            cls.proc = subprocess.Popen(["./orvex"], executable=os.path.join(cls.home, "orvex"),
                                        cwd=cls.home, stdin=subprocess.DEVNULL,
                                        stdout=cls.out, stderr=subprocess.STDOUT)
            end = time.monotonic() + WAIT_S
            while time.monotonic() < end and cls.proc.poll() is None:
                if accepting(cls.port):
                    return
                time.sleep(0.05)
            cls.out.close()
            if cls.proc.poll() is None:
                cls.proc.kill()
                cls.proc.wait(WAIT_S)
                raise AssertionError("server did not listen within %ds" % WAIT_S)
        raise AssertionError("no free port found")

    @classmethod
    def tearDownClass(cls):
        rc = None
        if cls.proc and cls.proc.poll() is None:
            cls.proc.send_signal(signal.SIGTERM)
            try:
                rc = cls.proc.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait(WAIT_S)
        cls.out.close()
        shutil.rmtree(cls.home, ignore_errors=True)
        if rc != 0:
            raise AssertionError("server exit status %r" % rc)

    def connect(self):
        s = nntplib.NNTP("127.0.0.1", self.port, readermode=False, timeout=IO_TIMEOUT_S)
        self.addCleanup(s.quit)
        return s

    def test_group_list_mixes_squish_and_jam(self):
        s = self.connect()
        _, groups = s.list()
        self.assertEqual([(g.group, g.last, g.first) for g in groups],
                         [("SQ.AREA", "1", "1"), ("BALTIC.CHAT", "15", "1"),
                          ("BALTIC.TRADE", "5", "1")])

    def test_every_article_matches_the_samples(self):
        s = self.connect()
        for area in self.exp["areas"]:
            tag, count = area["tag"], area["count"]
            _, n, first, last, name = s.group(tag)
            self.assertEqual((n, first, last, name.upper()), (count, 1, count, tag))
            _, over = s.over((1, count))
            self.assertEqual([num for num, _ in over], list(range(1, count + 1)))
            for art, (e, (num, ov)) in enumerate(zip(area["messages"], over), 1):
                where = "%s article %d (message %d)" % (tag, art, e["number"])
                mid = classic_id(e["number"], tag, e["msgid"])
                self.assertEqual(ov["message-id"], mid, where)
                self.assertEqual(ov["date"], classic_date(e["date_written_text"]), where)

                _, info = s.article(art)
                self.assertEqual((info.number, info.message_id), (art, mid), where)
                sep = info.lines.index(b"")
                head, body = info.lines[:sep], info.lines[sep + 1:]
                text = base64.b64decode(e["text_b64"]) + b"".join(
                    raw(t) + b"\r" for t in e["tail"])
                want = text.split(b"\r")
                if want and want[-1] == b"":
                    want.pop()
                # The body ends with one more line end than the text.
                self.assertEqual(body, want + [b""], where)
                hdr = dict(h.partition(b": ")[::2] for h in head)
                self.assertEqual(hdr[b"From"], b"(" + raw(e["from"]) + b")", where)
                self.assertEqual(hdr[b"Subject"], raw(e["subject"]), where)
                self.assertEqual(hdr[b"Message-ID"], mid.encode(), where)
                self.assertEqual(hdr[b"Newsgroups"], tag.encode(), where)
            with self.assertRaises(nntplib.NNTPTemporaryError):
                s.article(count + 1)


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--orvex", required=True)
    p.add_argument("--sqwrite", required=True)
    p.add_argument("--source", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
