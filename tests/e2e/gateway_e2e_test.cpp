// End-to-end tests of the gateway article form: the real server over
// loopback with Headers rfc5536 and Charset UTF-8, bases written by the
// project's writer; and the settings that must leave the classic form alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "sqwrite.h"

using harness::Client;
using harness::Server;
using harness::TempDir;

namespace {

// SetUp writes this line to squish.cfg, which the server reads through SquishConfig. The tag
// GW.TEST is what the tests later expect in GROUP, Newsgroups and Xref.
const char kSquish[] = "EchoArea GW.TEST msgbase/gw.test -$\n";

// The order matters: message k of the vector is served as article k + 1, and the want table of
// ArticlesHeadersAndBodies is indexed the same way. A message put in the middle shifts both, and
// the ranges 1-5 have to grow with the set.
std::vector<SqwMsg> GwMsgs() {
  std::vector<SqwMsg> v(5);
  // 1: CP866 with routing lines in the text and a point in the Origin.
  v[0].from = "\x88\xA2\xA0\xAD \x8F\xA5\xE2\xE0\xAE\xA2";  // Иван Петров
  v[0].to = "All";
  v[0].subj = "\x8F\xE0\xA8\xA2\xA5\xE2";                  // Привет
  v[0].datew = SqwDate(1996, 3, 2, 9, 15, 40);
  v[0].ctrl = SqwCtrl("2:5020/2.7", "1a2b3c4d", {"CHRS: CP866 2", "TZUTC: 0300", "PID: Ed 1"});
  // Six stored lines become four on the wire: the PATH and SEEN-BY lines are dropped, and the lone
  // dot goes out as two.
  v[0].text = "\x84\xAE\xA1\xE0\xEB\xA9 \xA4\xA5\xAD\xEC!\r.\r\x01PATH: 5020/2\r--- Ed 1\r"
              " * Origin: \x84\xAE\xAC (2:5020/2.7)\rSEEN-BY: 5020/1 2\r";
  // 2: a KOI8-R reply to 1.
  v[1].from = "Olga";
  v[1].to = "Ivan";
  v[1].subj = "Re: \xF0\xD2\xC9\xD7\xC5\xD4";  // Re: Привет in KOI8-R
  v[1].datew = SqwDate(1996, 3, 2, 10, 0, 0);
  // REPLY repeats the address and serial of message 1's MSGID, so References must equal the
  // Message-ID of article 1. The negative zone must come out in Date as -0500.
  v[1].ctrl = SqwCtrl("2:5020/52", "0000beef",
                      {"REPLY: 2:5020/2.7 1a2b3c4d", "CHRS: KOI8-R 2", "TZUTC: -0500"});
  // A line that already starts with two dots still gets one more, so the wire carries three.
  v[1].text = "\xE4\xC1\r..x\r";
  // 3: no control lines at all: default charset CP866, made-up id.
  v[2].from = "Nobody";
  v[2].to = "All";
  v[2].subj = "Plain";
  // With no MSGID to use, the id is made from this date: 2001-02-03 04:05:06 shows up in it as
  // 010203_040506.
  v[2].datew = SqwDate(2001, 2, 3, 4, 5, 6);
  v[2].text = "\xE0\xA0\xA7\r";  // раз
  // 4: from the Internet, Latin-1.
  v[3].from = "J\xE9r\xF4me";
  v[3].to = "All";
  v[3].subj = "Caf\xE9";
  v[3].datew = SqwDate(2002, 12, 31, 23, 59, 58);
  // An id already in Internet form is kept as it is, without the serial. It holds no FTN address,
  // so From falls back to the zero address f0.n0.z0.
  v[3].ctrl = SqwCtrl("<abc@example.org>", "0badf00d", {"CHRS: LATIN-1 2"});
  v[3].text = "cr\xE8me\r";
  // 5: declared UTF-8 with a broken sequence.
  v[4].from = "U";
  v[4].to = "All";
  // The last byte opens a two-byte sequence that never ends. In the body below, FF can't occur in
  // UTF-8 at all and must come out as the replacement character EF BF BD.
  v[4].subj = "\xD0\x96\xC3";
  v[4].datew = SqwDate(2003, 1, 1, 0, 0, 0);
  v[4].ctrl = SqwCtrl("2:5020/1", "00000005", {"CHRS: UTF-8 4"});
  v[4].text = "\xD0\x96\xFF\r";
  return v;
}

class GatewayE2E : public testing::Test {
 protected:
  // The server isn't started here, because each test picks its own settings and some write further
  // files first.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(dir_.Write("msgbase/.keep", ""));
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/gw.test", GwMsgs()), 0);
    ASSERT_TRUE(dir_.Write("squish.cfg", kSquish));
  }
  // A test may have stopped the server itself or never had it running, so the stop is conditional.
  // The sanitizer report is read after it, since some findings, such as leaks, are only reported
  // at exit.
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.Stop(), 0);
    }
    EXPECT_EQ(server_.SanitizerReport(), "");
  }
  // Leaves c_ connected with GW.TEST selected, so that tests can ask for articles by number at
  // once. A failed ASSERT here returns from Start only; the calling test goes on.
  void Start(const std::string& extra) {
    ASSERT_TRUE(server_.Start("SquishConfig squish.cfg\nMaxThreads 2\nLogToScreen 0\n" + extra))
        << server_.Output();
    ASSERT_TRUE(c_.Connect(server_.port()));
    ASSERT_EQ(c_.Line().substr(0, 3), "201");
    ASSERT_EQ(c_.Cmd("GROUP GW.TEST").substr(0, 3), "211");
  }
  // The reply to ARTICLE n split into status line, header and body.
  struct Art {
    std::string status, head, body;
  };
  // The status keeps its CR LF, and the head keeps the CR LF of its last field but not the empty
  // line. The body loses the three bytes of the final dot line and stays dot-stuffed. A reply
  // without an empty line, such as an error, fills the status only.
  Art Article(int n) {
    std::string r = c_.CmdMulti("ARTICLE " + std::to_string(n));
    Art a;
    size_t e = r.find("\r\n");
    a.status = r.substr(0, e + 2);
    size_t b = r.find("\r\n\r\n", e);
    if (b == std::string::npos) return a;
    a.head = r.substr(e + 2, b + 2 - e - 2);
    a.body = r.substr(b + 4, r.size() - 3 - b - 4);
    return a;
  }
  static std::string Value(const std::string& head, const std::string& name) {
    std::string h = "\r\n" + head;
    size_t p = h.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "<none>";
    p += name.size() + 4;
    // This takes the first line only. Continuations are then appended with their leading space, so
    // "a", CR LF, " b" gives "a b".
    std::string v = h.substr(p, h.find("\r\n", p) - p);
    // Folded continuations belong to the value (unfolded here).
    for (size_t q = h.find("\r\n", p); q + 2 < h.size() && h[q + 2] == ' ';
         q = h.find("\r\n", q + 2))
      v += h.substr(q + 2, h.find("\r\n", q + 2) - q - 2);
    return v;
  }
  // The order of these members counts: server_ is constructed from dir_, and destruction runs
  // backwards, so the directory outlives both the server and the client.
  TempDir dir_;
  Server server_{dir_};
  Client c_;
};

// The zone applies to messages without TZUTC, so articles 3 to 5 are expected with +0100 while 1
// and 2 keep their own. The host name shows up in Path and Xref.
const char kGw[] = "Headers rfc5536\nCharset UTF-8\nHostName gw.example\nTimeZone +0100\n";

TEST_F(GatewayE2E, ArticlesHeadersAndBodies) {
  Start(kGw);
  const struct {
    std::string id, from, subj, date, refs, body;
  } want[] = {
      {"<MSGID_2=3A5020=2F2.7_1a2b3c4d@fidonet.org>",
       "=?UTF-8?B?0JjQstCw0L0g0J/QtdGC0YDQvtCy?= <sysop@p7.f2.n5020.z2.fidonet.org>",
       "=?UTF-8?B?0J/RgNC40LLQtdGC?=", "Sat, 02 Mar 1996 09:15:40 +0300", "<none>",
       "\xD0\x94\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B\xD0\xB9 \xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C!\r\n"
       "..\r\n--- Ed 1\r\n * Origin: \xD0\x94\xD0\xBE\xD0\xBC (2:5020/2.7)\r\n"},
      {"<MSGID_2=3A5020=2F52_0000beef@fidonet.org>", "Olga <Olga@f52.n5020.z2.fidonet.org>",
       "=?UTF-8?B?UmU6INCf0YDQuNCy0LXRgg==?=", "Sat, 02 Mar 1996 10:00:00 -0500",
       "<MSGID_2=3A5020=2F2.7_1a2b3c4d@fidonet.org>", "\xD0\x94\xD0\xB0\r\n...x\r\n"},
      {"<NOMSGID_0=3A0=2F0.0_010203_040506_", "Nobody <Nobody@f0.n0.z0.ftn.org>", "Plain",
       "Sat, 03 Feb 2001 04:05:06 +0100", "<none>", "\xD1\x80\xD0\xB0\xD0\xB7\r\n"},
      {"<abc@example.org>", "=?UTF-8?B?SsOpcsO0bWU=?= <sysop@f0.n0.z0.ftn.org>",
       "=?UTF-8?B?Q2Fmw6k=?=", "Tue, 31 Dec 2002 23:59:58 +0100", "<none>",
       "cr\xC3\xA8me\r\n"},
      {"<MSGID_2=3A5020=2F1_00000005@fidonet.org>", "U <U@f1.n5020.z2.fidonet.org>",
       "=?UTF-8?B?0Jbvv70=?=", "Wed, 01 Jan 2003 00:00:00 +0100", "<none>",
       "\xD0\x96\xEF\xBF\xBD\r\n"},
  };
  std::string ov = c_.CmdMulti("XOVER 1-5");
  ASSERT_EQ(ov.substr(0, 3), "224") << ov;
  std::string subjects = c_.CmdMulti("XHDR SUBJECT 1-5");
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const auto& w = want[n - 1];
    Art a = Article(n);
    std::string id = Value(a.head, "Message-ID");
    // Only the start is compared, because the table leaves the tail of article 3's made-up id
    // open. The full id read from the head is then required in the status line, HEAD and the
    // overview.
    EXPECT_EQ(id.substr(0, w.id.size()), w.id);
    EXPECT_EQ(a.status, "220 " + std::to_string(n) + " " + id +
                            " article retrieved - head and body follow\r\n");
    EXPECT_EQ(Value(a.head, "From"), w.from);
    EXPECT_EQ(Value(a.head, "Subject"), w.subj);
    EXPECT_EQ(Value(a.head, "Date"), w.date);
    EXPECT_EQ(Value(a.head, "References"), w.refs);
    EXPECT_EQ(Value(a.head, "Path"), "gw.example!not-for-mail");
    EXPECT_EQ(Value(a.head, "Newsgroups"), "GW.TEST");
    EXPECT_EQ(Value(a.head, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(a.body, w.body);
    int lines = 0;
    for (size_t p = a.body.find("\r\n"); p != std::string::npos; p = a.body.find("\r\n", p + 2))
      ++lines;
    EXPECT_EQ(Value(a.head, "Lines"), std::to_string(lines));
    // HEAD sends the same header; the overview and XHDR summarise it.
    EXPECT_EQ(c_.CmdMulti("HEAD " + std::to_string(n)),
              "221 " + std::to_string(n) + " " + id + " article retrieved - head follows\r\n" +
                  a.head + ".\r\n");
    // :bytes counts the article before dot-stuffing.
    size_t stuffed = a.body.compare(0, 2, "..") == 0;
    // A stuffed line at the very start of the body has no CR LF before it, so it was counted
    // above; this loop finds the others.
    for (size_t p = a.body.find("\r\n.."); p != std::string::npos; p = a.body.find("\r\n..", p + 2))
      stuffed++;
    // The 2 is the empty line between head and body. In article 2 the body takes 12 bytes on the
    // wire, one of them a stuffed dot, so it adds 11. A missing References leaves its field empty,
    // but the tab stays.
    std::string line = std::to_string(n) + "\t" + w.subj + "\t" + w.from + "\t" + w.date + "\t" +
                       id + "\t" + (w.refs == "<none>" ? "" : w.refs) + "\t" +
                       std::to_string(a.head.size() + 2 + a.body.size() - stuffed) + "\t" +
                       std::to_string(lines) + "\r\n";
    // The leading CR LF ties the match to the start of a line, which also holds for the first
    // record, as the status line comes before it.
    EXPECT_NE(ov.find("\r\n" + line), std::string::npos) << ov;
    EXPECT_NE(subjects.find("\r\n" + std::to_string(n) + " " + w.subj + "\r\n"), std::string::npos)
        << subjects;
  }
  EXPECT_EQ(c_.CmdMulti("XHDR MESSAGE-ID 4"),
            "221 Message-ID fields follow\r\n4 <abc@example.org>\r\n.\r\n");
  EXPECT_EQ(c_.CmdMulti("XHDR XREF 2"), "221 Xref fields follow\r\n2 gw.example GW.TEST:2\r\n.\r\n");
}

TEST_F(GatewayE2E, WithoutCharsetBytesGoAsStoredUnderTheirOwnName) {
  // A table that would turn every 8-bit byte into 'Q'.
  ASSERT_TRUE(dir_.Write("koi8.chr", std::string(128, 'Q')));
  Start("Headers rfc5536\nHostName gw.example\nEncoding koi8\n");
  Art a = Article(1);
  EXPECT_EQ(Value(a.head, "Content-Type"), "text/plain; charset=IBM866");
  EXPECT_EQ(Value(a.head, "Subject"), "=?IBM866?B?j+CooqXi?=");
  // The translation table is not applied: the header names what is sent.
  EXPECT_EQ(a.body.substr(0, 6), "\x84\xAE\xA1\xE0\xEB\xA9");
  // A second article in another charset shows that the label follows each message and isn't one
  // setting for the whole group.
  Art k = Article(2);
  EXPECT_EQ(Value(k.head, "Content-Type"), "text/plain; charset=KOI8-R");
}

TEST_F(GatewayE2E, CharsetAloneLeavesTheClassicForm) {
  Start("");
  std::string plain = c_.CmdMulti("ARTICLE 1") + c_.CmdMulti("XOVER 1-5");
  // The fixture has a single server_, so the first run must end before Start can launch the second
  // on the same base.
  ASSERT_EQ(server_.Stop(), 0);
  // The gateway form would show the host and zone in its headers; here the replies must stay
  // identical byte for byte. The check for "From: (" then proves that the equal replies are in the
  // classic form.
  Start("Charset UTF-8\nDefaultCharset KOI8-R\nHostName x.example\nTimeZone -0100\n");
  EXPECT_EQ(c_.CmdMulti("ARTICLE 1") + c_.CmdMulti("XOVER 1-5"), plain);
  EXPECT_NE(plain.find("From: ("), std::string::npos);
}

// RunToExit is used instead of Start, because the server is expected to end by itself. Both a
// non-zero exit and the message are required, so an exit for some other reason doesn't pass.
TEST_F(GatewayE2E, BadValuesStopTheStart) {
  for (const char* bad : {"Headers usenet\n", "Charset NO-SUCH-SET\n", "TimeZone 3\n",
                          "HostName a/b\n", "DefaultCharset NONE\n"}) {
    ASSERT_TRUE(dir_.Write("orvex.cfg", std::string("SquishConfig squish.cfg\n") + bad));
    EXPECT_NE(server_.RunToExit(), 0) << bad;
    EXPECT_NE(server_.Output().find("- Bad value for "), std::string::npos) << server_.Output();
  }
}

}  // namespace
