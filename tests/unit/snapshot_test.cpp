// New mail while the server runs: snapshots shared by the sessions of an
// area, fresh ones after a change on disk, rescans of the area list and the
// bases, and article numbers that stay with their messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "harness.h"
#include "served_test.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "jamwrite.h"
#include "sqwrite.h"

using harness::Client;
using harness::Server;
using harness::TempDir;

namespace {

namespace fs = std::filesystem;

const char kHello[] = "201 orvex server ready - no posting allowed\r\n";
const char kNoSuchGroup[] = "411 No such news group\r\n";
const char kNoSuchArticle[] = "423 no such article number in this group\r\n";

// Messages with the given unique numbers; message k's fields name k.
std::vector<SqwMsg> Numbered(const std::vector<int>& ids) {
  std::vector<SqwMsg> v;
  for (int k : ids) {
    SqwMsg m;
    m.id = k;
    m.from = "Sender " + std::to_string(k);
    m.to = "All";
    m.subj = "Subject " + std::to_string(k);
    m.datew = SqwDate(2012, 5, 6, 7, 8, 10);
    m.ctrl = SqwCtrl("2:5020/9", "abc" + std::to_string(k));
    m.text = "Text of " + std::to_string(k) + "\rsecond line\r";
    v.push_back(m);
  }
  return v;
}
std::vector<int> Range(int lo, int hi) {
  std::vector<int> v;
  for (int k = lo; k <= hi; ++k) v.push_back(k);
  return v;
}

// Rewrites the base in place under the writer's lock, as a mail processor
// tossing or purging does.
void Toss(const std::string& base, const std::vector<int>& ids) {
  SqwOptions o;
  o.in_place = true;
  ASSERT_EQ(SqwWrite(base, Numbered(ids), o), 0);
}

// The lines of a multi-line reply after its status line, keyed by their
// first field (the article number), without the final dot.
std::map<int, std::string> ByNumber(const std::string& reply) {
  std::map<int, std::string> m;
  std::istringstream in(reply);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line != ".\r") m[atoi(line.c_str())] = line;
  return m;
}

class Snapshots : public ServedTest {
 protected:
  void WriteList(const std::vector<std::pair<std::string, std::string>>& areas) {
    std::string cfg;
    for (const auto& a : areas) cfg += "EchoArea " + a.first + " msgbase/" + a.second + " -$\n";
    // Written beside and moved into place, as an editor saves it.
    ASSERT_TRUE(dir_.Write("squish.new", cfg));
    fs::rename(dir_ / "squish.new", dir_ / "squish.cfg");
  }
  void Start(const std::vector<std::pair<std::string, std::string>>& areas,
             const std::string& extra) {
    WriteList(areas);
    ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nMaxThreads 8\n" + extra)) << srv_.Output();
  }
  void Connect(Client& c) {
    ASSERT_TRUE(c.Connect(srv_.port()));
    ASSERT_EQ(c.Line(), kHello);
  }
  // Polls LIST until pred holds for its reply (bounded in time); the last
  // reply seen.
  template <class Pred>
  std::string ListUntil(Client& c, Pred pred) {
    std::string r;
    for (int i = 0; i < 400; ++i) {
      r = c.CmdMulti("LIST");
      if (pred(r)) break;
      harness::SleepMs(25);
    }
    return r;
  }
};

// A writer tosses mail into an area two clients keep selected: each sees the
// new mail at its next GROUP, the other keeps reading its own snapshot until
// then, and LIST shows the new counts within a rescan.
TEST_F(Snapshots, NewMailShowsAtTheNextGroupAndInListAfterARescan) {
  ASSERT_EQ(SqwWrite(Base("live"), Numbered(Range(1, 3))), 0);
  Start({{"LIVE.AREA", "live"}}, "Rescan 1\n");
  Client a, b;
  Connect(a);
  Connect(b);
  ASSERT_EQ(a.Cmd("GROUP LIVE.AREA"), "211 3 1 3 LIVE.AREA group selected\r\n");
  ASSERT_EQ(b.Cmd("GROUP LIVE.AREA"), "211 3 1 3 LIVE.AREA group selected\r\n");
  ASSERT_EQ(a.CmdMulti("HEAD 2").substr(0, 6), "221 2 ");

  Toss(Base("live"), Range(1, 5));
  EXPECT_EQ(a.Cmd("GROUP LIVE.AREA"), "211 5 1 5 LIVE.AREA group selected\r\n");
  // The same group again keeps the current article: its message is there.
  EXPECT_EQ(a.CmdMulti("HEAD").substr(0, 6), "221 2 ");
  EXPECT_NE(a.CmdMulti("ARTICLE 5").find("\r\nText of 5\r\nsecond line\r\n"), std::string::npos);
  // b still reads the snapshot it was granted.
  EXPECT_EQ(b.Cmd("HEAD 5"), kNoSuchArticle);
  EXPECT_EQ(ByNumber(b.CmdMulti("XOVER 1-10")).size(), 3u);
  EXPECT_NE(b.CmdMulti("ARTICLE 3").find("\r\nText of 3\r\n"), std::string::npos);
  const std::string list =
      ListUntil(b, [](const std::string& r) { return r.find("LIVE.AREA 5 1 n") != std::string::npos; });
  EXPECT_NE(list.find("LIVE.AREA 5 1 n\r\n"), std::string::npos) << list;
  EXPECT_EQ(b.Cmd("GROUP LIVE.AREA"), "211 5 1 5 LIVE.AREA group selected\r\n");
  EXPECT_EQ(ByNumber(b.CmdMulti("XOVER 1-10")).size(), 5u);

  // With no change on disk, GROUP keeps the snapshot and the current article.
  ASSERT_EQ(b.CmdMulti("HEAD 4").substr(0, 6), "221 4 ");
  EXPECT_EQ(b.Cmd("GROUP LIVE.AREA"), "211 5 1 5 LIVE.AREA group selected\r\n");
  EXPECT_EQ(b.CmdMulti("HEAD").substr(0, 6), "221 4 ");
}

// A purge under stable numbers: every message left keeps its number, its
// Message-ID and its overview line; the low mark rises, gaps are skipped by
// every range, and a current article that was purged is gone.
class PurgeTest : public Snapshots, public testing::WithParamInterface<const char*> {};

// Group names in replies are lower case under the full command set.
std::string Lower(std::string s) {
  for (char& ch : s) ch = char(tolower(static_cast<unsigned char>(ch)));
  return s;
}

TEST_P(PurgeTest, PurgeKeepsNumbersUnderStableNumbering) {
  const bool full = std::string(GetParam()).find("rfc3977") != std::string::npos;
  ASSERT_EQ(SqwWrite(Base("purge"), Numbered(Range(1, 8))), 0);
  Start({{"PURGE.AREA", "purge"}}, std::string("Rescan 1\nArticleNumbers stable\n") + GetParam());
  Client c;
  Connect(c);
  ASSERT_EQ(Lower(c.Cmd("GROUP PURGE.AREA")), "211 8 1 8 purge.area group selected\r\n");
  const auto over = ByNumber(c.CmdMulti("XOVER 1-8"));
  const auto ids = ByNumber(c.CmdMulti("XHDR MESSAGE-ID 1-8"));
  ASSERT_EQ(over.size(), 8u);
  ASSERT_EQ(c.CmdMulti("HEAD 3").substr(0, 6), "221 3 ");

  const std::vector<int> left = {2, 4, 5, 7, 8};
  Toss(Base("purge"), left);
  EXPECT_EQ(Lower(c.Cmd("GROUP PURGE.AREA")), "211 5 2 8 purge.area group selected\r\n");
  if (full) {
    // The full set makes the first article current, and NEXT / LAST step
    // over the gaps.
    EXPECT_EQ(c.Cmd("NEXT").substr(0, 6), "223 4 ");
    EXPECT_EQ(c.Cmd("NEXT").substr(0, 6), "223 5 ");
    EXPECT_EQ(c.Cmd("NEXT").substr(0, 6), "223 7 ");
    EXPECT_EQ(c.Cmd("LAST").substr(0, 6), "223 5 ");
    EXPECT_EQ(c.CmdMulti("LISTGROUP").substr(c.CmdMulti("LISTGROUP").find("\r\n") + 2),
              "2\r\n4\r\n5\r\n7\r\n8\r\n.\r\n");
    const std::string id4 = ids.at(4).substr(ids.at(4).find('<'));
    const std::string byid = c.CmdMulti("ARTICLE " + id4.substr(0, id4.find('>') + 1));
    EXPECT_NE(byid.find("\r\nText of 4\r\n"), std::string::npos) << byid;
  } else {
    EXPECT_EQ(c.Cmd("HEAD"), "420 no current article has been selected\r\n");
  }
  const auto over2 = ByNumber(c.CmdMulti("XOVER 1-20"));
  const auto ids2 = ByNumber(c.CmdMulti("XHDR MESSAGE-ID 1-"));
  ASSERT_EQ(over2.size(), left.size());
  ASSERT_EQ(ids2.size(), left.size());
  for (int k : left) {
    EXPECT_EQ(over2.at(k), over.at(k)) << k;
    EXPECT_EQ(ids2.at(k), ids.at(k)) << k;
    const std::string art = c.CmdMulti("ARTICLE " + std::to_string(k));
    const std::string& x = ids.at(k);
    const std::string id = x.substr(x.find('<'), x.find('>') - x.find('<') + 1);
    EXPECT_EQ(art.substr(0, art.find('>') + 1), "220 " + std::to_string(k) + " " + id) << art;
    EXPECT_NE(art.find("\r\nText of " + std::to_string(k) + "\r\n"), std::string::npos);
    EXPECT_NE(Lower(art).find(" purge.area:" + std::to_string(k) + "\r\n"), std::string::npos) << art;
  }
  for (int k : {1, 3, 6, 9})
    EXPECT_EQ(c.Cmd("HEAD " + std::to_string(k)), kNoSuchArticle) << k;
  // Ranges that start or end in a gap.
  EXPECT_EQ(ByNumber(c.CmdMulti("XOVER 3-6")).size(), 2u);
  EXPECT_EQ(ByNumber(c.CmdMulti("XOVER 6")).size(), 0u);
  EXPECT_EQ(ByNumber(c.CmdMulti("XHDR SUBJECT 6-")).size(), 2u);

  // New mail continues the numbers; LIST gives the new marks after a rescan.
  Toss(Base("purge"), {2, 4, 5, 7, 8, 9, 10});
  const std::string list = ListUntil(
      c, [](const std::string& r) { return Lower(r).find("purge.area 10 2 n") != std::string::npos; });
  EXPECT_NE(Lower(list).find("purge.area 10 2 n\r\n"), std::string::npos) << list;
  EXPECT_EQ(Lower(c.Cmd("GROUP PURGE.AREA")), "211 7 2 10 purge.area group selected\r\n");
  EXPECT_EQ(ByNumber(c.CmdMulti("XOVER 8-")).size(), 3u);
}

// In both article forms.
INSTANTIATE_TEST_SUITE_P(Forms, PurgeTest,
                         testing::Values("", "Headers rfc5536\n", "Commands rfc3977\n",
                                         "Commands rfc3977\nHeaders rfc5536\n"));

// Unique numbers that do not rise in index order are served in rising order,
// and numbers below 1 and repeated ones name no article.
class UnorderedTest : public Snapshots, public testing::WithParamInterface<const char*> {};

TEST_P(UnorderedTest, StableNumbersOfAnUnorderedIndex) {
  std::vector<SqwMsg> msgs = Numbered({7, 3, 0, 12, 3, 5});
  msgs[4].text = "Duplicate\r";
  ASSERT_EQ(SqwWrite(Base("mixed"), msgs), 0);
  Start({{"MIXED.AREA", "mixed"}}, std::string("ArticleNumbers stable\n") + GetParam());
  Client c;
  Connect(c);
  const std::string list = Lower(c.CmdMulti("LIST"));
  EXPECT_NE(list.find("mixed.area 12 3 n\r\n"), std::string::npos) << list;
  EXPECT_EQ(Lower(c.Cmd("GROUP MIXED.AREA")), "211 4 3 12 mixed.area group selected\r\n");
  const std::string over = c.CmdMulti("XOVER 1-20");
  std::vector<int> order;
  for (const auto& [n, line] : ByNumber(over)) {
    order.push_back(n);
    EXPECT_EQ(line.substr(0, line.find('\t', line.find('\t') + 1)),
              std::to_string(n) + "\tSubject " + std::to_string(n));
  }
  EXPECT_EQ(order, (std::vector<int>{3, 5, 7, 12}));
  for (int k : {3, 5, 7, 12}) {
    const std::string art = c.CmdMulti("ARTICLE " + std::to_string(k));
    EXPECT_NE(art.find("\r\nText of " + std::to_string(k) + "\r\n"), std::string::npos) << art;
    EXPECT_NE(Lower(art).find(" mixed.area:" + std::to_string(k) + "\r\n"), std::string::npos) << art;
  }
  if (std::string(GetParam()).find("rfc3977") != std::string::npos) {
    // OVER sends the lines built at the load, in number order.
    std::vector<int> o2;
    for (const auto& [n, line] : ByNumber(c.CmdMulti("OVER 4-12"))) o2.push_back(n);
    EXPECT_EQ(o2, (std::vector<int>{5, 7, 12}));
  }
  // Of the two messages numbered 3, the first is the article.
  EXPECT_EQ(c.CmdMulti("ARTICLE 3").find("Duplicate"), std::string::npos);
  EXPECT_EQ(c.Cmd("HEAD 4"), kNoSuchArticle);
}

INSTANTIATE_TEST_SUITE_P(Forms, UnorderedTest,
                         testing::Values("", "Headers rfc5536\n", "Commands rfc3977\n",
                                         "Commands rfc3977\nHeaders rfc5536\n"));

// Ranges over stable numbers with gaps list exactly the articles inside the
// range, whether the overview goes out as one piece of the block built at
// the load (nothing logs texts) or line by line; OVER answers 423 where
// XOVER sends an empty list.
class GapRangeTest : public Snapshots, public testing::WithParamInterface<const char*> {};

TEST_P(GapRangeTest, OverListsOnlyTheArticlesInsideTheRange) {
  const bool full = std::string(GetParam()).find("rfc3977") != std::string::npos;
  ASSERT_EQ(SqwWrite(Base("gaps"), Numbered({1, 2, 5, 10, 20})), 0);
  Start({{"GAPS.AREA", "gaps"}}, std::string("ArticleNumbers stable\n") + GetParam());
  Client c;
  Connect(c);
  ASSERT_EQ(Lower(c.Cmd("GROUP GAPS.AREA")), "211 5 1 20 gaps.area group selected\r\n");
  struct Case {
    const char* range;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"1-3", {1, 2}},    {"6-8", {}},           {"10-19", {10}},  {"2-5", {2, 5}},
      {"3-", {5, 10, 20}}, {"11-", {20}},         {"21-", {}},      {"0-1", {1}},
      {"5", {5}},         {"4", {}},             {"5-3", {}},      {"20-10", {}},
      {"3-4", {}},        {"1-100", {1, 2, 5, 10, 20}}, {"19-20", {20}},
  };
  for (const Case& k : cases) {
    for (const std::string cmd : {"XOVER ", "OVER "}) {
      if (!full && cmd == "OVER ") continue;
      SCOPED_TRACE(cmd + k.range);
      const std::string status = c.Cmd(cmd + k.range);
      if (cmd == "OVER " && k.want.empty()) {
        EXPECT_EQ(status, "423 no articles in that range\r\n");
        continue;
      }
      ASSERT_EQ(status.substr(0, 4), "224 ");
      std::vector<int> got;
      for (int i = 0; i < 100; ++i) {
        const std::string line = c.Line();
        if (line == ".\r\n" || line.empty()) break;
        const int n = atoi(line.c_str());
        got.push_back(n);
        EXPECT_EQ(line.substr(0, line.find('\t', line.find('\t') + 1)),
                  std::to_string(n) + "\tSubject " + std::to_string(n));
      }
      EXPECT_EQ(got, k.want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, GapRangeTest,
                         testing::Values("LogToScreen 0\n", "LogToScreen 0\nCommands rfc3977\n",
                                         "LogToScreen 0\nCommands rfc3977\nHeaders rfc5536\n",
                                         "Commands rfc3977\n"));

// Areas added to and removed from the area list: after a rescan the new one
// is listed and can be selected, the removed one is neither, while a session
// that holds it keeps reading it; listed again, it comes back.
TEST_F(Snapshots, RescanAddsAndRemovesAreas) {
  ASSERT_EQ(SqwWrite(Base("one"), Numbered(Range(1, 2))), 0);
  ASSERT_EQ(SqwWrite(Base("two"), Numbered(Range(1, 3))), 0);
  ASSERT_EQ(SqwWrite(Base("three"), Numbered(Range(1, 4))), 0);
  Start({{"AREA.ONE", "one"}, {"AREA.TWO", "two"}}, "Rescan 1\n");
  Client c, h;
  Connect(c);
  Connect(h);
  ASSERT_EQ(h.Cmd("GROUP AREA.TWO"), "211 3 1 3 AREA.TWO group selected\r\n");
  EXPECT_EQ(c.Cmd("GROUP AREA.THREE"), kNoSuchGroup);

  WriteList({{"AREA.ONE", "one"}, {"AREA.THREE", "three"}});
  std::string list = ListUntil(c, [](const std::string& r) {
    return r.find("AREA.THREE") != std::string::npos && r.find("AREA.TWO") == std::string::npos;
  });
  EXPECT_EQ(list,
            "215 list of newsgroups follows\r\nAREA.ONE 2 1 n\r\nAREA.THREE 4 1 n\r\n.\r\n");
  EXPECT_EQ(c.Cmd("GROUP AREA.THREE"), "211 4 1 4 AREA.THREE group selected\r\n");
  EXPECT_EQ(c.Cmd("GROUP AREA.TWO"), kNoSuchGroup);
  EXPECT_NE(h.CmdMulti("ARTICLE 3").find("\r\nText of 3\r\n"), std::string::npos);
  EXPECT_EQ(ByNumber(h.CmdMulti("XOVER 1-3")).size(), 3u);

  WriteList({{"AREA.ONE", "one"}, {"AREA.TWO", "two"}, {"AREA.THREE", "three"}});
  list = ListUntil(c, [](const std::string& r) { return r.find("AREA.TWO") != std::string::npos; });
  EXPECT_NE(list.find("AREA.TWO 3 1 n\r\n"), std::string::npos) << list;
  EXPECT_EQ(c.Cmd("GROUP AREA.TWO"), "211 3 1 3 AREA.TWO group selected\r\n");
  EXPECT_NE(srv_.Output().find("Rescan: 1 areas added, 1 removed"), std::string::npos)
      << srv_.Output();
}

// Under the full command set an area added by a rescan is listed in lower
// case and its articles are found by message id once the id index has read
// it; an area removed is no longer searched for new selections.
TEST_F(Snapshots, RescanFeedsTheIdIndex) {
  ASSERT_EQ(SqwWrite(Base("one"), Numbered(Range(1, 2))), 0);
  std::vector<SqwMsg> two = Numbered(Range(1, 3));
  for (SqwMsg& m : two) m.ctrl = SqwCtrl("2:5020/9", "beef" + std::to_string(m.id));
  ASSERT_EQ(SqwWrite(Base("two"), two), 0);
  Start({{"AREA.ONE", "one"}}, "Rescan 1\nCommands rfc3977\n");
  Client c;
  Connect(c);
  EXPECT_EQ(c.Cmd("STAT <beef2@2:5020/9>"), "430 no such article found\r\n");
  WriteList({{"AREA.ONE", "one"}, {"AREA.TWO", "two"}});
  const std::string list =
      ListUntil(c, [](const std::string& r) { return r.find("area.two") != std::string::npos; });
  EXPECT_NE(list.find("area.two 3 1 n\r\n"), std::string::npos) << list;
  std::string stat;
  for (int i = 0; i < 400; ++i) {
    stat = c.Cmd("STAT <beef2@2:5020/9>");
    if (stat.rfind("223 ", 0) == 0) break;
    harness::SleepMs(25);
  }
  EXPECT_EQ(stat, "223 0 <beef2@2:5020/9> article retrieved - request text separately\r\n");
  EXPECT_NE(c.CmdMulti("ARTICLE <beef3@2:5020/9>").find("\r\nText of 3\r\n"), std::string::npos);
}

// The id index follows a rewritten base (one message put in front, so every
// position moves) while a session still holds its group's older snapshot:
// an article of that snapshot is found by its id all the same.
TEST_F(Snapshots, AnIdOfTheHeldSnapshotIsFoundAfterTheIndexMovedOn) {
  ASSERT_EQ(SqwWrite(Base("one"), Numbered(Range(2, 4))), 0);
  Start({{"AREA.ONE", "one"}}, "Rescan 1\nCommands rfc3977\n");
  Client held, other;
  Connect(held);
  Connect(other);
  ASSERT_EQ(held.Cmd("GROUP AREA.ONE"), "211 3 1 3 area.one group selected\r\n");
  Toss(Base("one"), Range(1, 4));
  // The index has the new state once it finds the new message.
  std::string stat;
  for (int i = 0; i < 400; ++i) {
    stat = other.Cmd("STAT <abc1@2:5020/9>");
    if (stat.rfind("223 ", 0) == 0) break;
    harness::SleepMs(25);
  }
  ASSERT_EQ(stat.substr(0, 4), "223 ");
  for (int k = 2; k <= 4; ++k) {
    const std::string id = "<abc" + std::to_string(k) + "@2:5020/9>";
    EXPECT_EQ(held.Cmd("STAT " + id), "223 0 " + id + " article retrieved - request text separately\r\n");
  }
}

// A base truncated, garbled or deleted under sessions that hold it: they go
// on reading their snapshot, a new GROUP keeps the last good state, and the
// server stays up; once whole again, the base is read anew.
TEST_F(Snapshots, DamagedBaseKeepsTheLastGoodSnapshot) {
  struct Case {
    const char* name;
    void (*hurt)(const std::string& base);
  };
  const Case cases[] = {
      {"truncated", [](const std::string& b) { fs::resize_file(b + ".sqd", 300); }},
      {"garbled index",
       [](const std::string& b) {
         int fd = open((b + ".sqi").c_str(), O_WRONLY);
         const std::string junk(36, '\x7f');
         ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
         close(fd);
       }},
      {"deleted",
       [](const std::string& b) {
         fs::remove(b + ".sqd");
         fs::remove(b + ".sqi");
       }},
  };
  std::vector<std::pair<std::string, std::string>> areas;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(SqwWrite(Base("hurt" + std::to_string(i)), Numbered(Range(1, 4))), 0);
    areas.push_back({"HURT.A" + std::to_string(i), "hurt" + std::to_string(i)});
  }
  Start(areas, "Rescan 1\n");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string g = "GROUP HURT.A" + std::to_string(i);
    const std::string ok = "211 4 1 4 HURT.A" + std::to_string(i) + " group selected\r\n";
    Client h, c;
    Connect(h);
    Connect(c);
    ASSERT_EQ(h.Cmd(g), ok);
    cases[i].hurt(Base("hurt" + std::to_string(i)));
    EXPECT_EQ(c.Cmd(g), ok);
    for (int k = 1; k <= 4; ++k)
      EXPECT_NE(h.CmdMulti("ARTICLE " + std::to_string(k)).find("\r\nText of " + std::to_string(k) + "\r\n"),
                std::string::npos);
    EXPECT_EQ(ByNumber(c.CmdMulti("XOVER 1-4")).size(), 4u);
    harness::SleepMs(1100);  // a rescan passes over the damaged base
    EXPECT_EQ(h.Cmd(g), ok);
    Toss(Base("hurt" + std::to_string(i)), Range(1, 6));
    EXPECT_EQ(c.Cmd(g), "211 6 1 6 HURT.A" + std::to_string(i) + " group selected\r\n");
  }
  EXPECT_NE(srv_.Output().find("its last good state is kept"), std::string::npos);
}

// A load that waits for a writer's lock holds up only the session that asked
// for that area: another session's GROUP of an unloaded area and LIST are
// answered meanwhile.
TEST_F(Snapshots, GroupNeverWaitsBehindAnotherAreasLoad) {
  ASSERT_EQ(SqwWrite(Base("big"), Numbered(Range(1, 50))), 0);
  ASSERT_EQ(SqwWrite(Base("small"), Numbered(Range(1, 2))), 0);
  Start({{"BIG.AREA", "big"}, {"SMALL.AREA", "small"}}, "");
  Client a, b;
  Connect(a);
  Connect(b);
  // The mail processor's lock: a write lock on the first byte of the data.
  const int fd = open(Base("big").append(".sqd").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  ASSERT_TRUE(a.Send("GROUP BIG.AREA\r\n"));
  harness::SleepMs(50);
  EXPECT_EQ(b.Cmd("GROUP SMALL.AREA"), "211 2 1 2 SMALL.AREA group selected\r\n");
  EXPECT_NE(b.CmdMulti("LIST").find("BIG.AREA 50 1 n\r\n"), std::string::npos);
  EXPECT_TRUE(a.Quiet(20));  // still waiting for the lock
  fl.l_type = F_UNLCK;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
  close(fd);
  EXPECT_EQ(a.Line(), "211 50 1 50 BIG.AREA group selected\r\n");
}

// AreaCache: an area no session holds stays loaded and is taken again while
// its files are unchanged; a changed one is read anew; the areas used
// longest ago go first when the cache outgrows its size.
TEST_F(Snapshots, AreaCacheKeepsUnheldAreasWithinItsSize) {
  ASSERT_EQ(SqwWrite(Base("a"), Numbered(Range(1, 3))), 0);
  ASSERT_EQ(SqwWrite(Base("b"), Numbered(Range(1, 4))), 0);
  std::vector<SqwMsg> big = Numbered(Range(1, 1200));
  for (SqwMsg& m : big) m.text = std::string(1000, 'x') + "\r";
  ASSERT_EQ(SqwWrite(Base("big"), big), 0);  // more than the cache's megabyte
  Start({{"AREA.A", "a"}, {"AREA.B", "b"}, {"BIG.AREA", "big"}}, "AreaCache 1\n");
  Client c;
  Connect(c);
  ASSERT_EQ(c.Cmd(".ADMIN"), "Admin mode\r\n");
  auto state = [&](const std::string& name) {
    const std::string r = c.CmdMulti(".AREAS " + name);
    const size_t p = r.find("\r\n") + 2;  // the line of the area after the title
    return r.substr(p, r.find("\r\n", p) - p);
  };
  ASSERT_EQ(c.Cmd("GROUP AREA.A"), "211 3 1 3 AREA.A group selected\r\n");
  ASSERT_EQ(c.Cmd("GROUP AREA.B"), "211 4 1 4 AREA.B group selected\r\n");
  // A is held by nobody and stays loaded.
  EXPECT_NE(state("AREA.A").find(" D      0 Y AREA.A"), std::string::npos) << state("AREA.A");
  ASSERT_EQ(c.Cmd("GROUP AREA.A"), "211 3 1 3 AREA.A group selected\r\n");
  EXPECT_TRUE(srv_.WaitOutput("Area AREA.A: taken from the cache", 1));

  // B changed while in the cache: read anew, not taken from it.
  Toss(Base("b"), Range(1, 6));
  EXPECT_EQ(c.Cmd("GROUP AREA.B"), "211 6 1 6 AREA.B group selected\r\n");
  EXPECT_EQ(harness::Count(srv_.Output(), "Area AREA.B: taken from the cache"), 0u);

  // The big area does not fit: it and B, the area left longest ago, go.
  ASSERT_EQ(c.Cmd("GROUP BIG.AREA"), "211 1200 1 1200 BIG.AREA group selected\r\n");
  ASSERT_EQ(c.Cmd("GROUP AREA.A"), "211 3 1 3 AREA.A group selected\r\n");
  EXPECT_TRUE(srv_.WaitOutput("Area AREA.B: dropped from the cache", 1));
  EXPECT_TRUE(srv_.WaitOutput("Area BIG.AREA: dropped from the cache", 1));
  EXPECT_NE(state("AREA.B").find(" U      0 Y AREA.B"), std::string::npos) << state("AREA.B");
  EXPECT_NE(state("BIG.AREA").find(" U      0 Y BIG.AREA"), std::string::npos);
  EXPECT_NE(state("AREA.A").find(" D      1 Y AREA.A"), std::string::npos);
  EXPECT_NE(c.CmdMulti("ARTICLE 2").find("\r\nText of 2\r\n"), std::string::npos);
}

// KeepTexts no: texts are read from the base when sent; a frame that no
// longer holds the message loaded answers 423, never another text, and the
// summaries still serve HEAD and XOVER.
TEST_F(Snapshots, TextsReadWhenSentAnswerGoneOnceTheFrameChanged) {
  struct Case {
    const char* name;
    void (*hurt)(const std::string& base);
  };
  const Case cases[] = {
      {"same layout, other unique numbers",
       [](const std::string& b) {
         std::vector<SqwMsg> m = Numbered(Range(1, 4));
         for (SqwMsg& x : m) x.id += 100;
         SqwOptions o;
         o.in_place = true;
         ASSERT_EQ(SqwWrite(b, m, o), 0);
       }},
      {"same sizes and numbers, other messages",
       [](const std::string& b) {
         std::vector<SqwMsg> m = Numbered(Range(1, 4));
         for (SqwMsg& x : m) {
           x.subj[0] = 's';
           x.text[0] = 't';
         }
         SqwOptions o;
         o.in_place = true;
         ASSERT_EQ(SqwWrite(b, m, o), 0);
       }},
      {"truncated", [](const std::string& b) { fs::resize_file(b + ".sqd", 300); }},
      {"garbled",
       [](const std::string& b) {
         int fd = open((b + ".sqd").c_str(), O_WRONLY);
         const std::string junk(size_t(fs::file_size(b + ".sqd")) - 256, '\x01');
         ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 256), ssize_t(junk.size()));
         close(fd);
       }},
      {"deleted", [](const std::string& b) { fs::remove(b + ".sqd"); }},
  };
  std::vector<std::pair<std::string, std::string>> areas;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(SqwWrite(Base("t" + std::to_string(i)), Numbered(Range(1, 4))), 0);
    areas.push_back({"TEXT.A" + std::to_string(i), "t" + std::to_string(i)});
  }
  Start(areas, "KeepTexts no\n");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Client c;
    Connect(c);
    const std::string g = "GROUP TEXT.A" + std::to_string(i);
    ASSERT_EQ(c.Cmd(g), "211 4 1 4 TEXT.A" + std::to_string(i) + " group selected\r\n");
    const std::string art = c.CmdMulti("ARTICLE 2");
    EXPECT_NE(art.find("\r\n\r\nText of 2\r\nsecond line\r\n\r\n.\r\n"), std::string::npos) << art;
    cases[i].hurt(Base("t" + std::to_string(i)));
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(c.Cmd("ARTICLE " + std::to_string(k)), kNoSuchArticle) << k;
      EXPECT_EQ(c.CmdMulti("HEAD " + std::to_string(k)).substr(0, 4), "221 ") << k;
    }
    EXPECT_EQ(ByNumber(c.CmdMulti("XOVER 1-4")).size(), 4u);
    // The same messages back in place: their texts are served again.
    Toss(Base("t" + std::to_string(i)), Range(1, 4));
    EXPECT_NE(c.CmdMulti("ARTICLE 3").find("\r\n\r\nText of 3\r\n"), std::string::npos);
  }
}

// A JAM area beside a writer: new mail at the next GROUP while another
// session keeps its snapshot, and under unique numbering a purge (a higher
// base number) keeps every remaining message's number.
TEST_F(Snapshots, JamAreaSnapshotsAndStableNumbers) {
  auto jam = [](int basenum, int n) {
    std::vector<JamwMsg> v;
    for (int k = basenum; k < basenum + n; ++k) {
      JamwMsg m;
      m.from = "Jam Sender " + std::to_string(k);
      m.to = "All";
      m.subj = "Jam subject " + std::to_string(k);
      m.datew = JamwTime(2013, 4, 5, 6, 7, 8);
      m.ctrl = "\1MSGID: 2:5020/3 " + std::to_string(1000 + k);
      m.text = "Jam text " + std::to_string(k) + "\r";
      v.push_back(m);
    }
    JamwOptions o;
    o.basenum = uint32_t(basenum);
    return std::make_pair(v, o);
  };
  auto write = [&](int basenum, int n) {
    auto [v, o] = jam(basenum, n);
    ASSERT_EQ(JamwWrite(Base("jam.area"), v, o), 0);
  };
  write(1, 3);
  ASSERT_TRUE(dir_.Write("fido.cfg", "EchoArea JAM.AREA msgbase/jam.area -b Jam\n"));
  ASSERT_TRUE(srv_.Start("FidoConfig fido.cfg\nMaxThreads 8\nRescan 1\nArticleNumbers stable\n"))
      << srv_.Output();
  Client a, b;
  Connect(a);
  Connect(b);
  ASSERT_EQ(a.Cmd("GROUP JAM.AREA"), "211 3 1 3 JAM.AREA group selected\r\n");
  ASSERT_EQ(b.Cmd("GROUP JAM.AREA"), "211 3 1 3 JAM.AREA group selected\r\n");
  const auto over = ByNumber(a.CmdMulti("XOVER 1-3"));
  ASSERT_EQ(over.size(), 3u);

  harness::SleepMs(20);  // a modification time the files did not have
  write(1, 5);
  EXPECT_EQ(a.Cmd("GROUP JAM.AREA"), "211 5 1 5 JAM.AREA group selected\r\n");
  EXPECT_NE(a.CmdMulti("ARTICLE 5").find("\r\nJam text 5\r\n"), std::string::npos);
  EXPECT_EQ(b.Cmd("HEAD 5"), kNoSuchArticle);
  EXPECT_NE(b.CmdMulti("ARTICLE 3").find("\r\nJam text 3\r\n"), std::string::npos);

  harness::SleepMs(20);
  write(3, 3);  // messages 1 and 2 purged
  EXPECT_EQ(b.Cmd("GROUP JAM.AREA"), "211 3 3 5 JAM.AREA group selected\r\n");
  EXPECT_EQ(ByNumber(b.CmdMulti("XOVER 1-5")).at(3), over.at(3));
  EXPECT_EQ(b.Cmd("HEAD 1"), kNoSuchArticle);
  EXPECT_NE(b.CmdMulti("ARTICLE 4").find("\r\nJam text 4\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// In-process: the main thread's event processing hands out snapshots and
// frees each when its last holder has left.

class SnapEvents : public testing::Test {
 protected:
  static constexpr int kSlots = 3;
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    saved_areas_ = pAreas;
    saved_total_ = NArTot.load();
    saved_slots_ = pTId;
    saved_max_ = MaxThreads;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("msgbase");
    ASSERT_EQ(SqwWrite("msgbase/area", Numbered(Range(1, 3))), 0);
    pAreas = new Area_[1];
    NArTot = 1;
    snprintf(pAreas[0].name, sizeof pAreas[0].name, "AREA");
    snprintf(pAreas[0].path, sizeof pAreas[0].path, "MSGBASE/AREA");
    MaxThreads = kSlots;
    pTId = new ThreadId_[kSlots];
    for (int s = 0; s < kSlots; ++s) pTId[s].stat.store('B');
    Rescan = 1;
  }
  void TearDown() override {
    Rescan = 0;
    SqLoad(0, 0);
    delete[] pAreas;
    delete[] pTId;
    pAreas = saved_areas_;
    NArTot = saved_total_;
    pTId = saved_slots_;
    MaxThreads = saved_max_;
    Status.store(0);
    fs::current_path(old_cwd_);
  }
  // Slot s selects the area (again), as GROUP does.
  static void Select(int s) {
    pTId[s].grp_rq.store(0);
    pTId[s].rq_seq.fetch_add(1);
    Status.fetch_or(STAT_GROUPREQ);
    DoEvent();
    ASSERT_EQ(pTId[s].gr_seq.load(), pTId[s].rq_seq.load());
  }
  static int Count(int s) { return pTId[s].snap.load()->rec.nmes.load(); }

  TempDir dir_;
  Area_* saved_areas_ = nullptr;
  int saved_total_ = 0;
  ThreadId_* saved_slots_ = nullptr;
  int saved_max_ = 0;
  fs::path old_cwd_;
};

TEST_F(SnapEvents, OldSnapshotLivesUntilItsLastHolderLeaves) {
  const int before = SnapCount.load();
  Select(0);
  Select(1);
  ASSERT_NE(pTId[0].snap.load(), nullptr);
  EXPECT_EQ(pTId[0].snap.load(), pTId[1].snap.load());
  EXPECT_EQ(SnapCount.load(), before + 1);
  EXPECT_EQ(pAreas[0].pSqh, pTId[0].snap.load()->rec.pSqh);

  ASSERT_EQ(SqwWrite("msgbase/area", Numbered(Range(1, 5))), 0);
  Select(1);  // fresh snapshot for slot 1; slot 0 keeps the old one
  EXPECT_EQ(Count(0), 3);
  EXPECT_EQ(Count(1), 5);
  EXPECT_EQ(SnapCount.load(), before + 2);
  EXPECT_EQ(pAreas[0].links.load(), 2);
  Select(2);  // the current one, not read again
  EXPECT_EQ(pTId[2].snap.load(), pTId[1].snap.load());
  EXPECT_EQ(SnapCount.load(), before + 2);

  Select(0);  // the last holder of the old one moves on: it is freed
  EXPECT_EQ(Count(0), 5);
  EXPECT_EQ(SnapCount.load(), before + 1);

  for (int s = 0; s < kSlots; ++s) pTId[s].stat.store('E');
  Status.fetch_or(STAT_ENDED);
  DoEvent();
  EXPECT_EQ(SnapCount.load(), before);
  EXPECT_EQ(pAreas[0].avail.load(), 'U');
  for (int s = 0; s < kSlots; ++s) EXPECT_EQ(pTId[s].snap.load(), nullptr);
}

}  // namespace

// Resident memory of process pid in kilobytes, or -1.
long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Resident memory of process pid once done(rss) holds, sampled every 100 ms
// for at most 30 s (the last sample when it never does): the heap goes back
// some 10 s after the last snapshot was freed.
template <typename Done>
long RssOnceKb(pid_t pid, Done done) {
  long rss = RssKb(pid);
  for (int i = 0; i < 300 && !done(rss); ++i) {
    harness::SleepMs(100);
    rss = RssKb(pid);
  }
  return rss;
}

// Areas loaded by sessions and unloaded when they leave: the memory their
// snapshots held goes back to the system instead of staying at its peak.
TEST_F(Snapshots, MemoryOfUnloadedAreasGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
  std::vector<std::pair<std::string, std::string>> areas;
  for (int k = 0; k < 4; ++k) {
    std::vector<SqwMsg> m = Numbered(Range(1, 2000));
    for (SqwMsg& x : m) x.text = std::string(4000, char('a' + k)) + "\r";
    ASSERT_EQ(SqwWrite(Base("big" + std::to_string(k)), m), 0);
    areas.push_back({"BIG.A" + std::to_string(k), "big" + std::to_string(k)});
  }
  Start(areas, "");
  const long before = RssKb(srv_.pid());
  long held = 0;
  {
    Client c[4];
    for (int k = 0; k < 4; ++k) {
      Connect(c[k]);
      ASSERT_EQ(c[k].Cmd("GROUP BIG.A" + std::to_string(k)).substr(0, 4), "211 ");
    }
    held = RssKb(srv_.pid());
    // Four bases of 8 MB each are in memory now.
    ASSERT_GT(held - before, 24 * 1024) << before << " " << held;
    for (int k = 0; k < 4; ++k) c[k].Cmd("QUIT");
  }
  // Most of the 32 MB the four snapshots held is given back.
  const long after = RssOnceKb(srv_.pid(), [&](long rss) { return held - rss >= 24 * 1024; });
  EXPECT_GE(held - after, 24 * 1024) << before << " " << held << " " << after;
}

// The same for areas built side by side on threads of their own: under the
// full command set each session builds the area it reads on its own
// thread, and what every one of them used goes back too (not only what a
// heap shared by the main thread held).
TEST_F(Snapshots, MemoryOfAreasBuiltSideBySideGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed memory by design";
#endif
  constexpr int kAreas = 8, kMsgs = 2000;
  std::string text;
  for (int i = 0; i < 24; ++i) text += "A line of text that fills the message body of this test.\r";
  std::vector<std::pair<std::string, std::string>> areas;
  for (int k = 0; k < kAreas; ++k) {
    std::vector<SqwMsg> m = Numbered(Range(1, kMsgs));
    for (SqwMsg& x : m) x.text = text;
    ASSERT_EQ(SqwWrite(Base("side" + std::to_string(k)), m), 0);
    areas.push_back({"SIDE.A" + std::to_string(k), "side" + std::to_string(k)});
  }
  // Slots to spare beside the eight sessions (a later line of a setting
  // replaces the fixture's).
  Start(areas, "MaxThreads 12\nHeaders rfc5536\nCharset UTF-8\nCommands rfc3977\nLogToScreen 1\n");
  // The message-id index reads every base once at start-up: the memory at
  // the start is taken after it, once it stays put.
  {
    Client c;
    Connect(c);
    EXPECT_EQ(c.Cmd("STAT <MSGID_2=3A5020=2F9_abc1@fidonet.org>").substr(0, 4), "223 ");
    EXPECT_EQ(c.Cmd("QUIT").substr(0, 4), "205 ");
  }
  long before = RssKb(srv_.pid());
  for (int i = 0; i < 50; ++i) {
    harness::SleepMs(20);
    const long now = RssKb(srv_.pid());
    if (now == before) break;
    before = now;
  }
  long held = 0;
  {
    Client c[kAreas];
    for (Client& x : c) Connect(x);
    std::vector<std::string> over(kAreas);
    std::vector<std::thread> th;
    for (int k = 0; k < kAreas; ++k)
      th.emplace_back([&, k] {
        if (c[k].Cmd("GROUP SIDE.A" + std::to_string(k)).substr(0, 4) == "211 ")
          over[size_t(k)] = c[k].CmdMulti("XOVER 1-" + std::to_string(kMsgs));
      });
    for (auto& t : th) t.join();
    for (int k = 0; k < kAreas; ++k)
      ASSERT_EQ(harness::Count(over[size_t(k)], "\r\n"), size_t(kMsgs + 2)) << "area " << k;
    held = RssKb(srv_.pid());
    // Eight areas of 2,000 messages of 1.4 kB each are in memory now.
    ASSERT_GT(held - before, 16 * 1024) << before << " " << held;
    for (Client& x : c) x.Cmd("QUIT");
  }
  // Soon after the pause that lets readers who come back reuse it, less
  // than a quarter of it is still resident.
  const long after =
      RssOnceKb(srv_.pid(), [&](long rss) { return rss - before < (held - before) / 4; });
  EXPECT_LT(after - before, (held - before) / 4) << before << " " << held << " " << after;
}
