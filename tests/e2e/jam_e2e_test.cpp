// JAM areas through the protocol: the real server serves the shared JAM
// samples beside a Squish area, all named by one fidoconfig, and every
// article is checked against expected.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture_json.h"
#include "harness.h"
#include "areas/snapshot.h"
#include "sqwrite.h"

namespace {

using harness::Client;
using harness::Server;
using harness::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// CR-ended lines as the wire carries them: CR LF, a leading '.' doubled.
std::string Wire(const std::string& text) {
  std::string w;
  // Starts true so that a dot opening the text is doubled as well. For example, "a\r.b\r" becomes
  // "a\r\n..b\r\n".
  bool bol = true;
  for (char c : text) {
    if (bol && c == '.') w += '.';
    w += c;
    bol = c == '\r';
    if (c == '\r') w += '\n';
  }
  return w;
}

// Turns "1996-03-02 09:15:40" into "02 Mar 1996 09:15:40", the form of the classic Date header.
std::string Classic(const std::string& t) {
  static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int y = 0, mo = 1, d = 0, h = 0, mi = 0, s = 0;
  sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  char out[40];
  // Adding 11 modulo 12 makes the month a zero-based index: 3 gives 14 % 12 = 2, Mar, and 12 gives
  // 11, Dec. A month of 0 gives 11 too and stays inside the table.
  snprintf(out, sizeof out, "%02d %s %04d %02d:%02d:%02d", d, kMon[(mo + 11) % 12], y, h, mi, s);
  return out;
}

TEST(JamE2e, SamplesServedFromAFidoConfigBesideSquish) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path sample = fs::path(ORVEX_SOURCE_DIR) / "tests/fixtures/jam-sample";
  // The server runs on a copy, so the Squish base and the configs written here never touch the
  // source tree.
  fs::copy(sample / "msgbase", dir / "msgbase", fs::copy_options::recursive);
  SqwMsg sq;
  sq.from = "Squish Sender";
  sq.subj = "A Squish message";
  sq.ctrl = SqwCtrl("2:5020/1", "0badcafe");
  sq.text = "squish text\r";
  ASSERT_EQ(SqwWrite(dir / "msgbase/sq.area", {sq}), 0);
  // The Squish area goes in front of the sample areas; LIST below must show the groups in this
  // order.
  ASSERT_TRUE(dir.Write("fido.cfg", "EchoArea SQ.AREA msgbase/sq.area -b Squish\n" +
                                        harness::ReadFile((sample / "areas.cfg").string())));

  Server srv(dir);
  ASSERT_TRUE(srv.Start("FidoConfig fido.cfg\n")) << srv.Output();
  // Waiting for this line makes sure the server listens before the client connects.
  ASSERT_TRUE(srv.WaitOutput("Waiting on port")) << srv.Output();
  Client c;
  ASSERT_TRUE(c.Connect(srv.port()));
  ASSERT_EQ(c.Line(), "201 orvex server ready - no posting allowed\r\n");
  // Each line gives the last number before the first, so the 15 and 5 are also the sizes of the
  // two sample areas.
  EXPECT_EQ(c.CmdMulti("LIST"),
            "215 list of newsgroups follows\r\nSQ.AREA 1 1 n\r\nBALTIC.CHAT 15 1 n\r\n"
            "BALTIC.TRADE 5 1 n\r\n.\r\n");

  const json exp = json::parse(harness::ReadFile((sample / "expected.json").string()));
  for (const json& ea : exp.at("areas")) {
    const std::string tag = ea.at("tag");
    SCOPED_TRACE(tag);
    const int count = ea.at("count");
    EXPECT_EQ(c.Cmd("GROUP " + tag), "211 " + std::to_string(count) + " 1 " +
                                          std::to_string(count) + " " + tag + " group selected\r\n");
    // Articles are asked for by their position in the area, counted from 1. The message's own
    // number goes only into made-up ids and the trace.
    int art = 0;
    for (const json& e : ea.at("messages")) {
      ++art;
      SCOPED_TRACE("message " + std::to_string(e.at("number").get<int>()));
      std::string id;
      if (e.at("msgid").is_null()) {
        // Message 7 of BALTIC.CHAT without a MSGID would get 7.BALTIC.CHAT, an @ and PseudoHost.
        id = std::to_string(e.at("number").get<int>()) + "." + tag + "@" + PseudoHost;
      } else {
        // The classic id puts the serial before the address, and an @ inside the address becomes
        // an underscore so that only the joining one is added. For example, "2:5020/1@net
        // 0badcafe" gives "0badcafe@2:5020/1_net".
        std::string m = Latin1(e.at("msgid"));
        std::string addr = m.substr(0, m.find(' '));
        for (char& ch : addr) ch = ch == '@' ? '_' : ch;
        id = m.substr(m.find(' ') + 1) + "@" + addr;
      }
      // The tail lines follow the text in the article; each gets a CR here so that Wire ends it
      // with CR LF.
      std::string text = B64(e.at("text_b64"));
      for (const json& t : e.at("tail")) text += Latin1(t) + "\r";
      const std::string a = std::to_string(art);
      // The whole reply is compared, so the order of the headers counts too. After the last line
      // of text the classic form sends one more CR LF before the final dot.
      const std::string want =
          "220 " + a + " <" + id + "> article retrieved - head and body follow\r\n" +
          "From: (" + Latin1(e.at("from")) + ")\r\n" +
          "Path: Not!Any!Path\r\nNewsgroups: " + tag + "\r\n" +
          "Subject: " + Latin1(e.at("subject")) + "\r\n" +
          "Message-ID: <" + id + ">\r\n" +
          "Date: " + Classic(e.at("date_written_text")) + "\r\n" +
          "Xref: " + PseudoHost + " " + tag + ":" + a + "\r\n" +
          "\r\n" + Wire(text) + "\r\n.\r\n";
      EXPECT_EQ(c.CmdMulti("ARTICLE " + a), want);
    }
    // One past the last article must be refused, which shows that the group ends where its count
    // says.
    EXPECT_EQ(c.Cmd("ARTICLE " + std::to_string(count + 1)).substr(0, 4), "423 ");
  }
  EXPECT_EQ(c.Cmd("QUIT"), "205 closing connection - goodbye!\r\n");
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(srv.SanitizerReport(), "");
}

// "BALTIC.CHAT" -> "SQUISH.CHAT".
std::string Twin(const std::string& tag) { return "SQUISH" + tag.substr(tag.find('.')); }

// In both article forms and both command sets a JAM message gives the same
// article as the same message in a Squish base: Squish twins of the samples (same numbers,
// fields, control lines, and text with its tail) are served beside them and
// every article is compared, the group name aside.
TEST(JamE2e, ArticlesEqualThoseOfTheSameMessagesInSquish) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const fs::path sample = fs::path(ORVEX_SOURCE_DIR) / "tests/fixtures/jam-sample";
  fs::copy(sample / "msgbase", dir / "msgbase", fs::copy_options::recursive);
  const json exp = json::parse(harness::ReadFile((sample / "expected.json").string()));
  // The twins are appended to the JAM areas' own config, so one server offers both and one session
  // can compare them.
  std::string cfg = harness::ReadFile((sample / "areas.cfg").string());
  for (const json& ea : exp.at("areas")) {
    std::vector<SqwMsg> twins;
    for (const json& e : ea.at("messages")) {
      SqwMsg m;
      m.from = Latin1(e.at("from"));
      m.to = Latin1(e.at("to"));
      m.subj = Latin1(e.at("subject"));
      int y, mo, d, h, mi, sec;
      sscanf(e.at("date_written_text").get<std::string>().c_str(), "%d-%d-%d %d:%d:%d", &y, &mo,
             &d, &h, &mi, &sec);
      m.datew = SqwDate(y, mo, d, h, mi, sec);
      // Each control line starts with the byte 01 and has no end mark of its own. MSGID and REPLY
      // are kept apart from the other kludges in the JSON and are put first here.
      if (!e.at("msgid").is_null()) m.ctrl += "\x01MSGID: " + Latin1(e.at("msgid"));
      if (!e.at("reply").is_null()) m.ctrl += "\x01REPLY: " + Latin1(e.at("reply"));
      for (const json& k : e.at("kludges")) {
        m.ctrl += '\x01';
        m.ctrl += Latin1(k);
      }
      m.ctrl_nul = !m.ctrl.empty();
      m.text = B64(e.at("text_b64"));
      for (const json& t : e.at("tail")) m.text += Latin1(t) + "\r";
      // The twin takes over the JAM message's number, because a made-up classic id contains it;
      // another number would make those articles differ.
      m.id = e.at("number");
      twins.push_back(m);
    }
    // The twin's name is as long as the original's, so that the sizes of
    // the articles, which name their group, agree.
    const std::string tag = ea.at("tag"), twin = Twin(tag);
    ASSERT_EQ(SqwWrite(dir / ("msgbase/" + twin), twins), 0);
    cfg += "EchoArea " + twin + " msgbase/" + twin + " -b Squish\n";
  }
  ASSERT_TRUE(dir.Write("fido.cfg", cfg));
  // Each form gets a fresh server on the same bases, and the one before is stopped at the end of
  // the round.
  for (const std::string form : {"Headers classic\n", "Headers rfc5536\n",
                                 "Headers rfc5536\nCommands rfc3977\n"}) {
    Server srv(dir);
    ASSERT_TRUE(srv.Start("FidoConfig fido.cfg\n" + form)) << srv.Output();
    ASSERT_TRUE(srv.WaitOutput("Waiting on port")) << srv.Output();
    Client c;
    ASSERT_TRUE(c.Connect(srv.port()));
    ASSERT_EQ(c.Line().substr(0, 4), "201 ");
    for (const json& ea : exp.at("areas")) {
      const std::string tag = ea.at("tag");
      const int count = ea.at("count");
      SCOPED_TRACE(tag + " under " + form);
      // Both lists are filled alike: element 0 is the overview of the group and element n is
      // article n, which the failure message below relies on.
      std::vector<std::string> jam, twin;
      for (const std::string& g : {tag, Twin(tag)}) {
        // This has to be an ASSERT: if the group weren't selected, the commands below would not be
        // reading it.
        ASSERT_EQ(c.Cmd("GROUP " + g).substr(0, 4), "211 ");
        std::vector<std::string>& out = g == tag ? jam : twin;
        std::string over = c.CmdMulti("XOVER 1-" + std::to_string(count));
        out.push_back(over);
        for (int n = 1; n <= count; n++) out.push_back(c.CmdMulti("ARTICLE " + std::to_string(n)));
      }
      for (size_t k = 0; k < jam.size(); k++) {
        std::string t = twin[k];
        // The group name is replaced in its lower-case spelling as well as in the configured one,
        // so neither counts as a difference.
        std::string low = tag, twinlow = Twin(tag);
        for (char& ch : low) ch = char(tolower(static_cast<unsigned char>(ch)));
        for (char& ch : twinlow) ch = char(tolower(static_cast<unsigned char>(ch)));
        // BALTIC and SQUISH both have six letters, so tag.size() is also the length of the name
        // being replaced. The loop ends because the new name doesn't contain the old one.
        for (size_t p; (p = t.find(Twin(tag))) != std::string::npos;) t.replace(p, tag.size(), tag);
        for (size_t p; (p = t.find(twinlow)) != std::string::npos;) t.replace(p, low.size(), low);
        EXPECT_EQ(jam[k], t) << (k == 0 ? "overview" : "article " + std::to_string(k));
        // Equality alone would also hold for two identical one-line errors; the closing dot line
        // proves that a full reply came.
        EXPECT_NE(jam[k].find("\r\n.\r\n"), std::string::npos);
      }
    }
    EXPECT_EQ(c.Cmd("QUIT").substr(0, 4), "205 ");
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_EQ(srv.SanitizerReport(), "");
  }
}

}  // namespace
