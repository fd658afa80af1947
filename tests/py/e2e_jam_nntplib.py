#!/usr/bin/env python3
"""End-to-end test of JAM areas with Python's own NNTP client library.

Copies the shared JAM sample bases into a scratch directory, writes a Squish
base beside them with sqwrite, names all of them in one fidoconfig, starts
the real server there on a free loopback port and reads every article of
the JAM groups with nntplib: the group list, GROUP, the overview and ARTICLE
for each number, each checked against the samples' expected.json. A second
server serves the same areas under Headers rfc5536, beside Squish twins of
the samples written by sqwrite; every JAM article and overview line must
equal its twin's.

  python3 tests/py/e2e_jam_nntplib.py --orvex build/orvex --sqwrite build/sqwrite \
      --source .
"""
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

from scratch_server import free_port, import_nntplib, test_args

nntplib = import_nntplib()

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
        cls.write_twins()
        cls.servers = []
        cls.port = cls.start_server("")
        cls.gw_port = cls.start_server("Headers rfc5536\n")

    @classmethod
    def write_twins(cls):
        """Squish twins of the JAM samples: same numbers, fields, control
        lines, and text with its tail, written by sqwrite."""
        lines = []
        for area in cls.exp["areas"]:
            tag = area["tag"]
            desc = []
            for e in area["messages"]:
                rec = [b"From: " + raw(e["from"]), b"To: " + raw(e["to"]),
                       b"Subject: " + raw(e["subject"]), b"Date: " + e["date_written_text"].encode(),
                       b"Id: %d" % e["number"]]
                ctrl = []
                if e["msgid"] is not None:
                    rec.append(b"MsgId: " + raw(e["msgid"]))
                if e["reply"] is not None:
                    ctrl.append(b"REPLY: " + raw(e["reply"]))
                ctrl += [raw(k) for k in e["kludges"]]
                rec += [b"Kludge: " + k for k in ctrl]
                text = base64.b64decode(e["text_b64"]) + b"".join(raw(t) + b"\r" for t in e["tail"])
                body = text.split(b"\r")[:-1] if text else []
                desc.append(b"\n".join(rec) + b"\n\n" + b"".join(
                    (b"%" + l if l.startswith(b"%%") else l) + b"\n" for l in body))
            path = os.path.join(cls.home, "twin.txt")
            with open(path, "wb") as f:
                f.write(b"%%\n".join(desc))
            subprocess.run([ARGS.sqwrite, os.path.join(cls.home, "msgbase", twin_name(tag)), path],
                           check=True, capture_output=True, timeout=WAIT_S)
            lines.append("EchoArea %s msgbase/%s -b Squish\n" % (twin_name(tag), twin_name(tag)))
        with open(os.path.join(cls.home, "fido.cfg"), "a") as f:
            f.write("".join(lines))

    @classmethod
    def start_server(cls, extra):
        """Starts a server from a configuration of its own; returns its port."""
        for k in range(5):
            port = free_port()
            name = "orvex%d.cfg" % len(cls.servers)
            with open(os.path.join(cls.home, name), "w") as f:
                f.write("FidoConfig fido.cfg\nNNTPPort %d\nMaxThreads 4\nLogToScreen 0\n%s"
                        % (port, extra))
            out = open(os.path.join(cls.home, "out%d.txt" % len(cls.servers)), "wb")
            proc = subprocess.Popen(["./orvex", "-c", name], executable=os.path.join(cls.home, "orvex"),
                                    cwd=cls.home, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT)
            cls.servers.append((proc, out))
            end = time.monotonic() + WAIT_S
            while time.monotonic() < end and proc.poll() is None:
                if accepting(port):
                    return port
                time.sleep(0.05)
            if proc.poll() is None:
                raise AssertionError("server did not listen within %ds" % WAIT_S)
        raise AssertionError("no free port found")

    @classmethod
    def tearDownClass(cls):
        bad = []
        for proc, out in cls.servers:
            rc = None
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    rc = proc.wait(WAIT_S)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(WAIT_S)
            else:
                rc = proc.returncode
            out.close()
            if rc != 0:
                bad.append(rc)
        shutil.rmtree(cls.home, ignore_errors=True)
        if bad:
            raise AssertionError("server exit status %r" % bad)

    def connect(self, port=None):
        s = nntplib.NNTP("127.0.0.1", port or self.port, readermode=False, timeout=IO_TIMEOUT_S)
        self.addCleanup(s.quit)
        return s

    def test_group_list_mixes_squish_and_jam(self):
        s = self.connect()
        _, groups = s.list()
        self.assertEqual([(g.group, g.last, g.first) for g in groups],
                         [("SQ.AREA", "1", "1"), ("BALTIC.CHAT", "15", "1"),
                          ("BALTIC.TRADE", "5", "1"), ("SQUISH.CHAT", "15", "1"),
                          ("SQUISH.TRADE", "5", "1")])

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


    def test_gateway_form_equals_the_squish_twins(self):
        s = self.connect(self.gw_port)
        for area in self.exp["areas"]:
            tag, count = area["tag"], area["count"]
            got = {}
            for g in (tag, twin_name(tag)):
                s.group(g)
                _, over = s.over((1, count))
                arts = [s.article(n)[1].lines for n in range(1, count + 1)]
                got[g] = (over, arts)
            jam_over, jam_arts = got[tag]
            tw_over, tw_arts = got[twin_name(tag)]
            self.assertEqual(len(jam_arts), count)
            for n, (a, b) in enumerate(zip(jam_arts, tw_arts), 1):
                b = [l.replace(twin_name(tag).encode(), tag.encode()) for l in b]
                self.assertEqual(a, b, "%s article %d" % (tag, n))
                self.assertIn(b"", a)
            # The gateway form is in effect: ids of that form.
            self.assertTrue(any(l.startswith(b"Message-ID: <MSGID_") for l in jam_arts[0]), tag)
            self.assertEqual(jam_over, tw_over, tag)


def twin_name(tag):
    """BALTIC.CHAT -> SQUISH.CHAT: as long, so that :bytes agree."""
    return "SQUISH" + tag[tag.index("."):]


def main():
    global ARGS
    ARGS, rest = test_args(__doc__)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
