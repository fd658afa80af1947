#!/usr/bin/env python3
"""Real clients against the server with Commands rfc3977.

suck in its default mode (XHDR Message-ID, then ARTICLE <id> for each) must
fetch every article of a group, also of one whose ids hold angle brackets, and Perl's Net::NNTP must get what each of
its methods behind the advertised capabilities asks for. The server runs in a
scratch directory on a free loopback port over bases written by sqwrite.

  python3 tests/py/e2e_clients.py --orvex build/orvex --sqwrite build/sqwrite --source .

A client that is not installed is skipped, saying so.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from scratch_server import ScratchServer, test_args

ARGS = None
WAIT_S = 15
SERVER = None


def record(i, area, inet=False):
    """Message i of area; inet: its MSGID names an Internet origin."""
    lines = [b"Text %d of %s" % (i, area.encode()), b".dot line", b""]
    origin = b"<%d.%s@example.org>" % (i, area.encode()) if inet else b"2:5020/%d" % len(area)
    return b"\n".join([b"From: Sender %d" % i, b"To: All", b"Subject: %s %d" % (area.encode(), i),
                       b"Date: 2003-04-05 06:07:08",
                       b"MsgId: %s %08x" % (origin, 0x1000 + i), b""] + lines +
                      [b"%%"]) + b"\n"


AREAS = {"FIDO.TEST": 7, "FIDO.OTHER": 3}


class Orvex(ScratchServer):
    def __init__(self, areas=AREAS, inet=False):
        super().__init__(ARGS.orvex, "orvex-e2e-cl-", WAIT_S)
        cfg = []
        for area, n in areas.items():
            path = os.path.join(self.home, "msgbase", area.lower())
            with open(path + ".txt", "wb") as f:
                f.write(b"".join(record(i, area, inet) for i in range(1, n + 1)))
            subprocess.run([ARGS.sqwrite, path, path + ".txt"], check=True, timeout=WAIT_S,
                           capture_output=True)
            cfg.append("EchoArea %s msgbase/%s -$\n" % (area, area.lower()))
        with open(os.path.join(self.home, "squish.cfg"), "w") as f:
            f.write("".join(cfg))
        with open(os.path.join(self.home, "echo.na"), "w") as f:
            f.write("FIDO.TEST   The test area\nFIDO.OTHER  Other things\n")
        self.start("SquishConfig squish.cfg\nNNTPPort %d\nMaxThreads 4\nLogToScreen 0\n"
                   "Commands rfc3977\nDescriptions echo.na\n")


PERL = r'''
use strict; use warnings; use Net::NNTP;
my $n = Net::NNTP->new('127.0.0.1', Port => $ARGV[0], Timeout => 10) or die "connect";
sub out { my ($k, $v) = @_; print "$k=", (defined $v ? $v : 'undef'), "\n"; }
my $l = $n->list; out('list', join(',', map { "$_:$l->{$_}[0]:$l->{$_}[1]" } sort keys %$l));
my $a = $n->active('*.other'); out('active', join(',', sort keys %$a));
my $d = $n->newsgroups('fido.*'); out('newsgroups', join(',', map { "$_=$d->{$_}" } sort keys %$d));
my $o = $n->overview_fmt; out('overview_fmt', join(',', @$o));
my @g = $n->group('FIDO.TEST'); out('group', join(',', @g));
my $lg = $n->listgroup('fido.test'); out('listgroup', join(',', @$lg));
out('nntpstat', scalar $n->nntpstat(3));
out('next', scalar $n->next);
out('last', scalar $n->last);
my $h = $n->head(2); out('head', join('|', map { s/\r?\n$//r } grep { /^(Subject|Newsgroups):/ } @$h));
my $b = $n->body(2); out('body', join('|', map { s/\r?\n$//r } @$b));
my $ar = $n->article('<00001001@2:5020/10>'); out('article_by_id', join('|', map { s/\r?\n$//r } grep { /^Subject:|^Text/ } @$ar));
my $x = $n->xover([1, 2]); out('xover', join(',', map { "$_:$x->{$_}[0]:$x->{$_}[5]:$x->{$_}[6]" } sort keys %$x));
my $xh = $n->xhdr('Subject', [6, 7]); out('xhdr', join(',', map { "$_:$xh->{$_}" } sort keys %$xh));
out('date', $n->date > 1500000000 ? 'recent' : 'wrong');
my $ng = $n->newgroups(0); out('newgroups', join(',', sort keys %$ng));
out('postok', $n->postok ? 1 : 0);
out('post', $n->post(['Subject: x', '', 'y']) ? 'accepted' : $n->code);
$n->quit;
'''


class RealClients(unittest.TestCase):
    def suck_group(self, port, group, count):
        """Runs suck in its default mode on group; the texts of what it fetched."""
        if not shutil.which("suck"):
            self.skipTest("suck is not installed (Debian package suck)")
        w = tempfile.mkdtemp(prefix="orvex-suck-")
        self.addCleanup(shutil.rmtree, w, ignore_errors=True)
        for d in ("data", "tmp", "msgs"):
            os.mkdir(os.path.join(w, d))
        with open(os.path.join(w, "data", "sucknewsrc"), "w") as f:
            f.write("%s 0\n" % group.lower())
        r = subprocess.run(["suck", "127.0.0.1", "-N", str(port), "-dd",
                            os.path.join(w, "data"), "-dt", os.path.join(w, "tmp"), "-dm",
                            os.path.join(w, "msgs"), "-m", "-M"],
                           capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        msgs = sorted(os.listdir(os.path.join(w, "msgs")))
        self.assertEqual(len(msgs), count, r.stderr.decode("latin-1")[-2000:])
        texts = set()
        for m in msgs:
            with open(os.path.join(w, "msgs", m), "rb") as f:
                art = f.read()
            self.assertIn(b"\n.dot line", art)
            texts.add(art.split(b"\nText ", 1)[1].split(b"\n", 1)[0])
        return texts

    def test_suck_default_mode_fetches_every_article(self):
        texts = self.suck_group(SERVER.port, "FIDO.TEST", AREAS["FIDO.TEST"])
        self.assertEqual(texts, {b"%d of FIDO.TEST" % i for i in range(1, 8)})

    def test_suck_fetches_articles_of_internet_origin(self):
        # Their ids hold the origin's id in angle brackets, which suck cuts
        # at the first '>' when it asks for them.
        if not shutil.which("suck"):
            self.skipTest("suck is not installed (Debian package suck)")
        srv = Orvex({"FIDO.INET": 3}, inet=True)
        try:
            texts = self.suck_group(srv.port, "FIDO.INET", 3)
        finally:
            self.assertEqual(srv.stop(), 0)
        self.assertEqual(texts, {b"%d of FIDO.INET" % i for i in range(1, 4)})

    def test_net_nntp_methods(self):
        if not shutil.which("perl") or subprocess.run(
                ["perl", "-MNet::NNTP", "-e", "1"], capture_output=True).returncode != 0:
            self.skipTest("perl with Net::NNTP is not installed")
        r = subprocess.run(["perl", "-e", PERL, str(SERVER.port)], capture_output=True,
                           timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr.decode("latin-1"))
        got = dict(l.split("=", 1) for l in r.stdout.decode("latin-1").splitlines())
        want = {
            "list": "fido.other:3:1,fido.test:7:1",
            "active": "fido.other",
            "newsgroups": "fido.other=Other things,fido.test=The test area",
            "overview_fmt": "Subject:,From:,Date:,Message-ID:,References:,:bytes,:lines",
            "group": "7,1,7,fido.test",
            "listgroup": "1,2,3,4,5,6,7",
            "nntpstat": "<00001003@2:5020/9>",
            "next": "<00001004@2:5020/9>",
            "last": "<00001003@2:5020/9>",
            "head": "Newsgroups: fido.test|Subject: FIDO.TEST 2",
            "body": "Text 2 of FIDO.TEST|.dot line||",
            "article_by_id": "Subject: FIDO.OTHER 1|Text 1 of FIDO.OTHER",
            "xhdr": "6:FIDO.TEST 6,7:FIDO.TEST 7",
            "date": "recent",
            "newgroups": "fido.other,fido.test",
            "postok": "0",
            "post": "440",
        }
        for k, v in want.items():
            self.assertEqual(got.get(k), v, k)
        # Overview: subject, :bytes and :lines of articles 1 and 2; the sizes
        # are those of the article as sent.
        x = dict((f.split(":")[0], f.split(":")[1:]) for f in got["xover"].split(","))
        self.assertEqual(sorted(x), ["1", "2"])
        self.assertEqual(x["1"][0], "FIDO.TEST 1")
        self.assertEqual(x["1"][2], "4")  # three lines and the empty one that ends the body
        with socket.create_connection(("127.0.0.1", SERVER.port), timeout=WAIT_S) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"GROUP fido.test\r\nARTICLE 1\r\nQUIT\r\n")
            f.readline()
            f.readline()
            size = 0
            for line in iter(f.readline, b""):
                if line == b".\r\n":
                    break
                size += len(line) - (1 if line.startswith(b"..") else 0)
        self.assertEqual(x["1"][1], str(size))


def main():
    global ARGS, SERVER
    ARGS, rest = test_args(__doc__)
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
