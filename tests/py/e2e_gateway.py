#!/usr/bin/env python3
"""End-to-end test of the gateway article form (Headers rfc5536, Charset UTF-8).

Writes the demo's areas with sqwrite and copies the smapi-written sample
bases into a scratch directory, starts the real server there on a free
loopback port and fetches every article of every group over a socket. Each
article must parse with Python's email package (policy.default) without a
single defect in any part or header; its header must be what HEAD and the
overview show; no header line may hold a bare CR, LF or NUL; every
encoded-word must be at most 75 characters and decode. For RU.GENERAL the
decoded subjects, names and bodies must equal the CP866 source, and every
reply must name its parent in References.

  python3 tests/py/e2e_gateway.py --orvex build/orvex --sqwrite build/sqwrite \
      --source .
"""
import base64
import email
import email.policy
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from scratch_server import free_port, test_args

ARGS = None
WAIT_S = 15
IO_TIMEOUT_S = 20

EW = re.compile(rb"=\?([^?\s]+)\?([BbQq])\?([^?\s]*)\?=")
ID = re.compile(r"^<[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~.]+@[A-Za-z0-9.\-]+>$")


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT_S)
        self.f = self.s.makefile("rb")
        self.f.readline()

    def cmd(self, line):
        self.s.sendall(line.encode() + b"\r\n")
        return self.f.readline()

    def multi(self, line):
        st = self.cmd(line)
        out = []
        if st[:1] != b"2":
            return st, None
        for _ in range(1000000):
            ln = self.f.readline()
            if not ln:
                raise AssertionError("connection closed in a multi-line reply")
            if ln == b".\r\n":
                return st, b"".join(out)
            out.append(ln)
        raise AssertionError("reply never ended")

    def close(self):
        try:
            self.cmd("QUIT")
        finally:
            self.f.close()
            self.s.close()


def unstuff(wire):
    return b"".join(l[1:] if l.startswith(b".") else l for l in wire.splitlines(True))


def demo_messages(path):
    """Records of a sqwrite description: (headers dict of bytes, kludges, body lines)."""
    with open(path, "rb") as f:
        data = f.read().replace(b"\r\n", b"\n")
    out = []
    for rec in data.split(b"\n%%\n"):
        lines = rec.split(b"\n")
        while lines and not lines[0].strip():
            lines.pop(0)
        hdr, kl, i = {}, [], 0
        while i < len(lines) and lines[i]:
            ln = lines[i]
            i += 1
            if ln.startswith(b"#"):
                continue
            k, _, v = ln.partition(b":")
            v = v.lstrip(b" ")
            if k.lower() == b"kludge":
                kl.append(v)
            else:
                hdr[k.lower()] = v
        if not hdr:
            continue
        body = lines[i + 1:]
        if body and body[-1] == b"" and rec.endswith(b"\n"):
            body.pop()
        out.append((hdr, kl, [b[1:] if b.startswith(b"%%") else b for b in body]))
    return out


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="orvex-gw-")
        mb = os.path.join(cls.home, "msgbase")
        os.makedirs(mb)
        cfg = []
        for src in sorted(glob.glob(os.path.join(ARGS.source, "demo", "areas", "*.txt"))):
            name = os.path.basename(src)[:-4]
            subprocess.run([ARGS.sqwrite, os.path.join(mb, name), src], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cfg.append("EchoArea %s msgbase/%s -$\n" % (name.upper(), name))
        fx = os.path.join(ARGS.source, "tests", "fixtures", "smapi-sample", "msgbase")
        for f in os.listdir(fx):
            shutil.copy(os.path.join(fx, f), mb)
        for name in ("sample.general", "sample.reuse", "sample.empty"):
            cfg.append("EchoArea %s msgbase/%s -$\n" % (name.upper(), name))
        with open(os.path.join(cls.home, "squish.cfg"), "w") as f:
            f.writelines(cfg)
        os.symlink(os.path.abspath(ARGS.orvex), os.path.join(cls.home, "orvex"))
        cls.port = free_port()
        with open(os.path.join(cls.home, "orvex.cfg"), "w") as f:
            f.write("SquishConfig squish.cfg\nNNTPPort %d\nMaxThreads 4\nLogToScreen 0\n"
                    "Headers rfc5536\nCharset UTF-8\nHostName gw.example\n"
                    "AreaExcl LOCAL.\n" % cls.port)
        cls.out = open(os.path.join(cls.home, "out.txt"), "wb")
        cls.proc = subprocess.Popen(["./orvex"], executable=os.path.join(cls.home, "orvex"),
                                    cwd=cls.home, stdin=subprocess.DEVNULL, stdout=cls.out,
                                    stderr=subprocess.STDOUT)
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.proc.poll() is not None:
                    raise AssertionError("server ended at start-up")
                time.sleep(0.05)
        cls.conn = Conn(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.conn.close()
        cls.proc.send_signal(signal.SIGTERM)
        rc = cls.proc.wait(WAIT_S)
        cls.out.close()
        shutil.rmtree(cls.home, ignore_errors=True)
        assert rc == 0, "server exit status %r" % rc

    def groups(self):
        st, body = self.conn.multi("LIST")
        return [l.split()[0].decode() for l in body.splitlines()]

    def articles(self, group):
        """(n, raw header, raw body as sent, overview fields) of every article."""
        st = self.conn.cmd("GROUP " + group)
        self.assertTrue(st.startswith(b"211"), st)
        count, first, last = (int(x) for x in st.split()[1:4])
        if count == 0:
            return
        st, ov = self.conn.multi("XOVER %d-%d" % (first, last))
        ovs = {}
        for l in ov.splitlines():
            f = l.split(b"\t")
            ovs[int(f[0])] = f
        for n in range(first, last + 1):
            st, art = self.conn.multi("ARTICLE %d" % n)
            self.assertTrue(st.startswith(b"220 %d <" % n), st)
            head, sep, body = art.partition(b"\r\n\r\n")
            self.assertEqual(sep, b"\r\n\r\n")
            st2, h2 = self.conn.multi("HEAD %d" % n)
            self.assertEqual(h2, head + b"\r\n", "HEAD and ARTICLE differ")
            self.assertIn(st.split()[2], head)
            yield n, head + b"\r\n", body, ovs[n], len(art)

    def check_header_lines(self, where, head):
        for ln in head.split(b"\r\n")[:-1]:
            for bad in (b"\r", b"\n", b"\0"):
                self.assertNotIn(bad, ln, "%s: bare control byte in %r" % (where, ln))
            self.assertLessEqual(len(ln), 998, where)
            self.assertFalse(any(c >= 0x80 for c in ln), "%s: raw 8-bit header %r" % (where, ln))
            for m in EW.finditer(ln):
                self.assertLessEqual(len(m.group(0)), 75, "%s: %r" % (where, m.group(0)))
                self.assertIn(m.group(2), (b"B", b"b"))
                raw = base64.b64decode(m.group(3), validate=True)
                raw.decode(m.group(1).decode(), "strict")

    def test_every_article_parses_without_defects(self):
        seen = 0
        for g in self.groups():
            for n, head, body, ov, size in self.articles(g):
                where = "%s:%d" % (g, n)
                seen += 1
                self.check_header_lines(where, head)
                msg = email.message_from_bytes(head + b"\r\n" + unstuff(body),
                                               policy=email.policy.default)
                for part in msg.walk():
                    self.assertEqual(part.defects, [], where)
                for k, v in msg.items():
                    self.assertEqual(list(v.defects), [], "%s %s: %r" % (where, k, v))
                self.assertEqual(len(msg["From"].addresses), 1, where)
                addr = msg["From"].addresses[0]
                self.assertRegex(addr.domain, r"^([pf]\d+\.)+n\d+\.z\d+\.[a-z0-9-]+\.org$", where)
                self.assertRegex(msg["Message-ID"], ID, where)
                if msg["References"]:
                    self.assertRegex(msg["References"], ID, where)
                self.assertEqual(msg.get_content_charset(), "utf-8", where)
                msg.get_content()  # the body decodes as the charset named
                # The overview is the header, unfolded; bytes are those of
                # the article before dot-stuffing, lines those of its body.
                unf = {k.lower(): v for k, v in
                       (l.split(b": ", 1) for l in re.sub(rb"\r\n[ \t]", b" ", head)
                        .split(b"\r\n") if l)}
                self.assertEqual(ov[1], unf[b"subject"], where)
                self.assertEqual(ov[2], unf[b"from"], where)
                self.assertEqual(ov[3], unf[b"date"], where)
                self.assertEqual(ov[4], unf[b"message-id"], where)
                self.assertEqual(ov[5], unf.get(b"references", b""), where)
                self.assertEqual(int(ov[6]), len(head) + 2 + len(unstuff(body)), where)
                self.assertEqual(int(ov[7]), body.count(b"\r\n"), where)
                self.assertEqual(int(msg["Lines"]), int(ov[7]), where)
                self.assertTrue(body == b"" or body.endswith(b"\r\n"), where)
                self.assertNotIn(b"\x01", body, where)
                self.assertNotIn(b"\r\nSEEN-BY:", b"\r\n" + body, where)
        self.assertGreater(seen, 0)

    def test_demo_texts_and_threads(self):
        src = demo_messages(os.path.join(ARGS.source, "demo", "areas", "ru.general.txt"))
        arts = list(self.articles("RU.GENERAL"))
        self.assertEqual(len(arts), len(src))
        ids = {}
        for (hdr, kl, lines), (n, head, body, ov, size) in zip(src, arts):
            msg = email.message_from_bytes(head + b"\r\n" + unstuff(body),
                                           policy=email.policy.default)
            self.assertEqual(str(msg["Subject"]), hdr[b"subject"].decode("cp866"))
            self.assertEqual(msg["From"].addresses[0].display_name, hdr[b"from"].decode("cp866"))
            self.assertEqual(str(msg["X-Comment-To"]), hdr[b"to"].decode("cp866"))
            want = [l.decode("cp866") for l in lines if not l.startswith(b"SEEN-BY:")]
            self.assertEqual(msg.get_content().splitlines(), want, n)
            ids[hdr.get(b"msgid")] = msg["Message-ID"]
            for k in kl:
                if k.startswith(b"REPLY: ") and k[7:] in ids:
                    self.assertEqual(msg["References"], ids[k[7:]], n)


def main():
    global ARGS
    ARGS, rest = test_args(__doc__)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
