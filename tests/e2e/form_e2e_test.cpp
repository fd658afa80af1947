// End-to-end tests of the article forms: what is built at load and sent in
// one piece (overview lines, heads, bodies converted straight into the
// session's buffer) must be byte for byte what goes out line by line while
// a log takes the text and the bodies (both forms, both command sets, both
// numberings, on a base whose stable numbers have gaps); and the gateway
// form's builder, whose caches JAM and Squish loads share, is used by one
// load at a time (a data race the sanitizer build reports otherwise).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "jamwrite.h"
#include "sqwrite.h"

using harness::Client;
using harness::Server;
using harness::TempDir;

namespace {

SqwMsg Msg(const std::string& from, const std::string& subj, uint32_t datew,
           const std::string& ctrl, const std::string& text, int32_t id) {
  SqwMsg m;
  m.from = from;
  m.to = "All";
  m.subj = subj;
  m.datew = datew;
  m.ctrl = ctrl;
  m.text = text;
  m.id = id;
  return m;
}

// Stable numbers 1, 2, 5, 6 and 9.
std::vector<SqwMsg> FormMsgs() {
  // Long: some 100 KB of lines with 8-bit bytes, more than the session's
  // buffer holds.
  std::string lng;
  for (int i = 0; i < 3000; ++i) lng += "line " + std::to_string(i) + " \x8F\xE0\xA8\xA2\xA5\xE2 text\r";
  return {
      Msg("Ann", "Dots", SqwDate(2001, 2, 3, 4, 5, 6), SqwCtrl("2:5020/1", "00000001", {}),
          ".starts with a dot\r..two\rplain\r", 1),
      Msg("Bob", "Long", SqwDate(2002, 3, 4, 5, 6, 7),
          SqwCtrl("2:5020/2", "00000002", {"CHRS: CP866 2"}), lng, 2),
      Msg("\x88\xA2\xA0\xAD", "\x8F\xE0\xA8\xA2\xA5\xE2", SqwDate(1996, 3, 2, 9, 15, 40),
          SqwCtrl("2:5020/2.7", "1a2b3c4d", {"CHRS: CP866 2", "TZUTC: 0300"}),
          "\x84\xAE\xA1\xE0\xEB\xA9\r.\r--- Ed 1\r * Origin: Home (2:5020/2.7)\rSEEN-BY: 5020/1\r", 5),
      // Declared UTF-8 with a broken sequence: converted at load.
      Msg("U", "\xD0\x96", SqwDate(2003, 1, 1, 0, 0, 0),
          SqwCtrl("2:5020/3", "00000006", {"CHRS: UTF-8 4"}), "\xD0\x96\xFF\r.x\r", 6),
      // One line of 20,000 8-bit bytes in KOI8-R.
      Msg("Olga", "Wide", SqwDate(2004, 5, 6, 7, 8, 9),
          SqwCtrl("2:5020/52", "0000beef", {"CHRS: KOI8-R 2"}), std::string(20000, '\xC1') + "\r", 9),
  };
}

struct Setting {
  const char* name;
  const char* cfg;
  bool full;    // Commands rfc3977
  bool stable;  // ArticleNumbers stable
};

class FormWays : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(dir_.Write("msgbase/.keep", ""));
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/form.test", FormMsgs()), 0);
    ASSERT_TRUE(dir_.Write("squish.cfg", "EchoArea FORM.TEST msgbase/form.test -$\n"));
  }

  // The replies to the commands of setting s from a server whose screen log
  // takes the lines given by mask (hex).
  std::vector<std::string> Replies(const Setting& s, const char* mask) {
    std::vector<std::string> out;
    Server srv(dir_);
    if (!srv.Start(std::string("SquishConfig squish.cfg\nMaxThreads 2\nLogToScreen ") + mask +
                   "\n" + s.cfg)) {
      ADD_FAILURE() << s.name << ": " << srv.Output();
      return out;
    }
    Client c;
    if (!c.Connect(srv.port())) {
      ADD_FAILURE() << s.name << ": no connection";
      return out;
    }
    c.Line();
    out.push_back(c.Cmd("GROUP FORM.TEST"));
    const char* ranges[] = {"1-3", "2-", "1-100", "6"};
    for (const char* r : ranges) out.push_back(c.CmdMulti(std::string("XOVER ") + r));
    const std::vector<int> nums = s.stable ? std::vector<int>{1, 2, 5, 6, 9}
                                           : std::vector<int>{1, 2, 3, 4, 5};
    for (int n : nums) {
      out.push_back(c.CmdMulti("ARTICLE " + std::to_string(n)));
      out.push_back(c.CmdMulti("HEAD " + std::to_string(n)));
      if (s.full) out.push_back(c.CmdMulti("BODY " + std::to_string(n)));
    }
    out.push_back(c.CmdMulti(s.full ? "HDR Subject 1-9" : "XHDR SUBJECT 1-9"));
    if (s.full) out.push_back(c.CmdMulti("OVER 1-3"));
    c.Cmd("QUIT");
    EXPECT_EQ(srv.Stop(), 0) << s.name;
    EXPECT_EQ(srv.SanitizerReport(), "") << s.name;
    return out;
  }

  TempDir dir_;
};

TEST_F(FormWays, BuiltAtLoadEqualsLineByLine) {
  static const Setting kSettings[] = {
      {"classic", "", false, false},
      {"classic, stable", "ArticleNumbers stable\n", false, true},
      {"classic full", "Commands rfc3977\n", true, false},
      {"classic full, stable", "Commands rfc3977\nArticleNumbers stable\n", true, true},
      {"gateway", "Headers rfc5536\nCharset UTF-8\n", false, false},
      {"gateway, stable", "Headers rfc5536\nCharset UTF-8\nArticleNumbers stable\n", false, true},
      {"gateway full", "Headers rfc5536\nCharset UTF-8\nCommands rfc3977\n", true, false},
      {"gateway full, stable",
       "Headers rfc5536\nCharset UTF-8\nCommands rfc3977\nArticleNumbers stable\n", true, true},
  };
  for (const Setting& s : kSettings) {
    const std::vector<std::string> built = Replies(s, "0");
    const std::vector<std::string> lines = Replies(s, "30");
    ASSERT_EQ(built.size(), lines.size()) << s.name;
    for (size_t i = 0; i < built.size(); ++i)
      EXPECT_EQ(built[i], lines[i]) << s.name << ", reply " << i;
    ASSERT_GT(built.size(), 2u) << s.name;
    // XOVER 1-3 lists 1 and 2 only under stable numbers, where 3 is a gap
    // before 5; the first three under index numbers.
    const std::string& x = built[1];
    size_t ends = 0;
    for (size_t p = x.find("\r\n"); p != std::string::npos; p = x.find("\r\n", p + 2)) ++ends;
    EXPECT_EQ(ends, (s.stable ? 2u : 3u) + 2) << s.name << ": " << x.substr(0, 400);
    // The long body went out whole: its last line is there (ARTICLE 2).
    EXPECT_NE(built[s.full ? 8 : 7].find("line 2999 "), std::string::npos) << s.name;
  }
}

// Sessions switch between a JAM area and Squish areas whose messages name
// other charsets, so that every switch loads an area and the builder's
// caches of converters and time zones change hands between the loads.
TEST(FormBuild, JamAndSquishLoadsTakeTurnsAtTheGatewayBuilder) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(dir.Write("msgbase/.keep", ""));
  const char* charsets[] = {"CP866 2", "KOI8-R 2", "LATIN-1 2"};
  std::vector<JamwMsg> jam;
  for (int i = 0; i < 40; ++i) {
    JamwMsg m;
    m.from = "Sender";
    m.to = "All";
    m.subj = "Subject \xE9";
    m.datew = JamwTime(2004, 3, 2, 9, 15, 40) + uint32_t(i) * 3600;
    m.ctrl = "\x01MSGID: 2:5020/1 " + std::to_string(1000 + i) + "\x01CHRS: " + charsets[i % 3];
    m.text = "Text \xE9\xF0\r";
    jam.push_back(m);
  }
  ASSERT_EQ(JamwWrite(dir / "msgbase/jam.area", jam), 0);
  std::string cfg = "EchoArea JAM.AREA msgbase/jam.area -b Jam\n";
  for (int k = 0; k < 3; ++k) {
    std::vector<SqwMsg> sq;
    for (int i = 0; i < 40; ++i)
      sq.push_back(Msg("Squish", "Re \xE9", SqwDate(2005, 1 + k, 1 + i % 28, 10, 0, 0),
                       SqwCtrl("2:5020/2", std::to_string(2000 + i),
                               {std::string("CHRS: ") + charsets[(i + k + 1) % 3]}),
                       "More \xE9\r", -1));
    const std::string name = "sq.area" + std::to_string(k);
    ASSERT_EQ(SqwWrite(dir / ("msgbase/" + name), sq), 0);
    cfg += "EchoArea SQ.AREA" + std::to_string(k) + " msgbase/" + name + " -b Squish\n";
  }
  ASSERT_TRUE(dir.Write("fido.cfg", cfg));
  Server srv(dir);
  ASSERT_TRUE(srv.Start("FidoConfig fido.cfg\nHeaders rfc5536\nCharset UTF-8\nMaxThreads 16\n"
                        "LogToScreen 0\n"))
      << srv.Output();
  std::atomic<int> selected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      Client c;
      if (!c.Connect(srv.port())) return;
      c.Line();
      for (int i = 0; i < 25; ++i) {
        const std::string g = (i + t) % 2 ? "JAM.AREA" : "SQ.AREA" + std::to_string((i + t) % 3);
        if (c.Cmd("GROUP " + g).rfind("211 ", 0) == 0) selected++;
      }
      c.Cmd("QUIT");
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(selected.load(), 8 * 25);
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(srv.SanitizerReport(), "") << srv.Output().substr(0, 6000);
}

}  // namespace
