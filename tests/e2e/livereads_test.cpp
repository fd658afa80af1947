// A base changed under the running server: a writer that rewrites it under
// the mail processor's lock while clients and an in-process reader load it
// again and again, bases damaged under sessions that hold them, and areas
// whose load failed coming back once their files are whole again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "served_test.h"
#include "base/msgbase.h"
#include "areas/snapshot.h"
#include "sqwrite.h"

using harness::Client;
using harness::Server;
using harness::TempDir;

namespace {

namespace fs = std::filesystem;

const char kHello[] = "201 orvex server ready - no posting allowed\r\n";
const char kNoSuchGroup[] = "411 No such news group\r\n";

std::vector<SqwMsg> Msgs(int n, const std::string& what) {
  std::vector<SqwMsg> v;
  for (int i = 1; i <= n; ++i) {
    SqwMsg m;
    m.from = "Sender " + std::to_string(i);
    m.to = "All";
    m.subj = what + " subject " + std::to_string(i);
    m.datew = SqwDate(2011, 3, 4, 5, 6, 8);
    m.ctrl = SqwCtrl("2:5020/7", what + std::to_string(i));
    m.text = what + " text " + std::to_string(i) + "\rsecond line\r";
    v.push_back(m);
  }
  return v;
}

void PatchS32(const std::string& path, off_t at, int32_t v) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(uint32_t(v) >> 24)};
  ASSERT_EQ(pwrite(fd, b, 4, at), 4);
  close(fd);
}

// Runs sqchurn with args; its process id, or -1.
pid_t Churn(const std::vector<std::string>& args) {
  std::vector<std::string> all = {SQCHURN_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : all) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, SQCHURN_BIN, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Exit code of process pid, waited for at most ms; -1 on a time-out.
int WaitChild(pid_t pid, int ms) {
  auto end = harness::Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return harness::ExitCode(st);
    if (r < 0 || harness::MsLeft(end) == 0) return -1;
    harness::SleepMs(2);
  }
}

// A child process killed and reaped when the test leaves early.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

class LiveReads : public ServedTest {
 protected:
  // Starts the server on the areas {tag, base name under msgbase/}.
  void Start(const std::vector<std::pair<std::string, std::string>>& areas,
             const std::string& extra = "") {
    std::string cfg;
    for (const auto& a : areas) cfg += "EchoArea " + a.first + " msgbase/" + a.second + " -$\n";
    ASSERT_TRUE(dir_.Write("squish.cfg", cfg));
    ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nMaxThreads 8\n" + extra)) << srv_.Output();
  }
  // A writer rewrites the base of LIVE.TEST from 11 to 99 messages while
  // one client selects it, reads it and leaves it for another area, over
  // and over, and an in-process reader reads it whole: every state either
  // gets is a generation the writer completed, and a GROUP's counts are
  // those of the articles read after it. live / other: the group names as
  // the server shows them.
  void ReadWhileRewritten(const std::string& extra, const std::string& live,
                          const std::string& other);
  void Connect(Client& c) {
    ASSERT_TRUE(c.Connect(srv_.port()));
    ASSERT_EQ(c.Line(), kHello);
  }
};

// What a reader must find of generation k: k messages, message i with its
// subject and text naming k and i.
std::string GenSubj(int k, int i) {
  return "Generation " + std::to_string(k) + " message " + std::to_string(i);
}

// ---------------------------------------------------------------------------
// A writer rewriting the base under the lock, readers loading it meanwhile:
// every state a reader gets is a generation the writer completed.

void LiveReads::ReadWhileRewritten(const std::string& extra, const std::string& live,
                                   const std::string& other) {
  const std::string base = Base("live");
  pid_t first = Churn({base, "10", "10"});
  ASSERT_GT(first, 0);
  ASSERT_EQ(WaitChild(first, harness::kWaitMs), 0);
  ASSERT_EQ(SqwWrite(Base("other"), Msgs(3, "Other")), 0);
  Start({{"LIVE.TEST", "live"}, {"OTHER.AREA", "other"}}, extra);

  // The same base as an area record of this process, read as a whole view.
  Area_ rec;
  snprintf(rec.name, sizeof rec.name, "LIVE.TEST");
  snprintf(rec.path, sizeof rec.path, "%s", base.c_str());

  Client c;
  Connect(c);
  // Generations of 10 to 99 messages keep every frame at the same offset
  // from one generation to the next, so a read that mixed two of them would
  // show subjects of one under the count of the other. Pauses inside the
  // writer's steps keep its lock held long enough to be met.
  const int kLast = 99;
  Child w;
  w.pid = Churn({base, "11", std::to_string(kLast), "300", "2000"});
  ASSERT_GT(w.pid, 0);
  std::set<int> seen;
  int rc = -1;
  for (int round = 0; round < 20000 && rc < 0; ++round) {
    const std::string g = c.Cmd("GROUP LIVE.TEST");
    const int k = atoi(g.c_str() + std::min<size_t>(g.size(), 4));
    ASSERT_EQ(g, "211 " + std::to_string(k) + " 1 " + std::to_string(k) +
                     " " + live + " group selected\r\n");
    seen.insert(k);
    const std::string over = c.CmdMulti("XOVER 1-" + std::to_string(k));
    std::istringstream lines(over);
    std::string line;
    std::getline(lines, line);
    for (int i = 1; i <= k; ++i) {
      ASSERT_TRUE(std::getline(lines, line)) << over;
      ASSERT_EQ(line.substr(0, line.find('\t', line.find('\t') + 1)),
                std::to_string(i) + "\t" + GenSubj(k, i))
          << "generation " << k;
    }
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(line, ".\r");
    const std::string body = c.CmdMulti("ARTICLE " + std::to_string(k));
    ASSERT_NE(body.find("\r\nGeneration " + std::to_string(k) + " body " + std::to_string(k) +
                        "\r\n\r\n.\r\n"),
              std::string::npos)
        << body;
    ASSERT_EQ(c.Cmd("GROUP OTHER.AREA"), "211 3 1 3 " + other + " group selected\r\n");

    std::unique_ptr<BaseView> v;
    ASSERT_EQ(SqOpenView(rec, &v), 0);
    const int32_t n = v->Count();
    ASSERT_GE(n, 10);
    for (int32_t i = 0; i < n; ++i) {
      MsgView mv;
      ASSERT_TRUE(v->Message(i, &mv));
      ASSERT_EQ(std::string(mv.subj), GenSubj(n, i + 1)) << "view of generation " << n;
      ASSERT_EQ(std::string(mv.text),
                "Generation " + std::to_string(n) + " body " + std::to_string(i + 1) + "\r");
    }
    rc = WaitChild(w.pid, 0);
  }
  w.pid = -1;
  ASSERT_EQ(rc, 0);
  // The readers met the writer at work, not only before or after it.
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(c.Cmd("GROUP LIVE.TEST"), "211 99 1 99 " + live + " group selected\r\n");
  EXPECT_EQ(srv_.Output().find("load failed"), std::string::npos) << srv_.Output();
}

TEST_F(LiveReads, EveryReadIsAGenerationTheWriterCompleted) {
  ReadWhileRewritten("", "LIVE.TEST", "OTHER.AREA");
}

// Under the full command set a GROUP of an area no session holds is
// answered from the counts known for the base's state before the area is
// loaded again: they must be those of the state the session then reads.
TEST_F(LiveReads, GroupCountsBeforeTheLoadAreThoseOfTheStateRead) {
  ReadWhileRewritten("Commands rfc3977\n", "live.test", "other.area");
}

// True while another process holds a write lock on byte 0 of the file.
bool WriteLocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
  close(fd);
  return held;
}

// A writer that keeps its lock longer than a reader waits: the load fails
// with an error line, and the area loads once the writer is done.
TEST_F(LiveReads, ABaseLockedTooLongFailsItsLoadUntilTheWriterIsDone) {
  const std::string base = Base("live");
  pid_t first = Churn({base, "3", "3"});
  ASSERT_GT(first, 0);
  ASSERT_EQ(WaitChild(first, harness::kWaitMs), 0);
  Start({{"LIVE.TEST", "live"}});
  Client c;
  Connect(c);
  // Three steps of 1.5 s each under the lock, against a reader's 2 s.
  Child w;
  w.pid = Churn({base, "4", "4", "1500000"});
  ASSERT_GT(w.pid, 0);
  for (int i = 0; i < 2000 && !WriteLocked(base + ".sqd"); ++i) harness::SleepMs(1);
  ASSERT_TRUE(WriteLocked(base + ".sqd"));
  EXPECT_EQ(c.Cmd("GROUP LIVE.TEST"), kNoSuchGroup);
  EXPECT_TRUE(srv_.WaitOutput("Area LIVE.TEST: base locked by a writer too long, load failed\r\n"))
      << srv_.Output();
  ASSERT_EQ(WaitChild(w.pid, harness::kWaitMs), 0);
  w.pid = -1;
  EXPECT_EQ(c.Cmd("GROUP LIVE.TEST"), "211 4 1 4 LIVE.TEST group selected\r\n");
  EXPECT_EQ(c.CmdMulti("XHDR SUBJECT 4"), "221 Subject fields follow\r\n4 " + GenSubj(4, 4) + "\r\n.\r\n");
}

// A process that holds the write lock of a mail processor on byte 0 of the
// file until it is killed (at most 60 s).
pid_t HoldLock(const std::string& path) {
  pid_t p = fork();
  if (p != 0) return p;
  int fd = open(path.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fd >= 0 && fcntl(fd, F_SETLKW, &fl) == 0) sleep(60);
  _exit(0);
}

// New areas whose bases a writer keeps locked are read by the rescan on a
// thread of its own: a GROUP of another area is answered while that rescan
// still waits for their locks, not after it.
TEST_F(LiveReads, AGroupIsAnsweredWhileARescanWaitsForLockedBases) {
  ASSERT_EQ(SqwWrite(Base("live"), Msgs(2, "live")), 0);
  std::string cfg = "EchoArea LIVE.TEST msgbase/live -$\n";
  ASSERT_TRUE(dir_.Write("squish.cfg", cfg));
  ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nMaxThreads 8\nRescan 1\n")) << srv_.Output();
  Client c;
  Connect(c);
  ASSERT_EQ(c.Cmd("GROUP LIVE.TEST"), "211 2 1 2 LIVE.TEST group selected\r\n");
  Child held[2];
  for (int i = 0; i < 2; ++i) {
    const std::string b = Base("locked" + std::to_string(i));
    ASSERT_EQ(SqwWrite(b, Msgs(1, "locked")), 0);
    held[i].pid = HoldLock(b + ".sqd");
    ASSERT_GT(held[i].pid, 0);
    for (int k = 0; k < 2000 && !WriteLocked(b + ".sqd"); ++k) harness::SleepMs(1);
    ASSERT_TRUE(WriteLocked(b + ".sqd"));
    cfg += "EchoArea LOCKED." + std::to_string(i) + " msgbase/locked" + std::to_string(i) + " -$\n";
  }
  ASSERT_TRUE(dir_.Write("squish.cfg", cfg));
  // The rescan has given up on the first base; one more lock wait of 2 s is
  // ahead of it.
  ASSERT_TRUE(srv_.WaitOutput("base locked by a writer too long, load failed")) << srv_.Output();
  EXPECT_EQ(c.Cmd("GROUP LIVE.TEST"), "211 2 1 2 LIVE.TEST group selected\r\n");
  EXPECT_EQ(srv_.Output().find("Rescan: 2 areas added"), std::string::npos) << srv_.Output();
  EXPECT_TRUE(srv_.WaitOutput("Rescan: 2 areas added")) << srv_.Output();
}

// A base changed between the index read (mode 1) and the data read (mode
// 2): the area holds the counts, index, data and summaries of one state, the
// later one.
TEST_F(LiveReads, ABaseChangedBetweenIndexAndDataLoadsOneState) {
  struct Change {
    const char* name;
    int after;       // messages of the base at mode 2
    bool replace;    // new files renamed over the old ones
  };
  const Change kChanges[] = {{"appended", 7, false}, {"purged", 2, false}, {"replaced", 4, true}};
  const std::string base = Base("area");
  for (const Change& ch : kChanges) {
    SCOPED_TRACE(ch.name);
    ASSERT_EQ(SqwWrite(base, Msgs(5, "Before")), 0);
    pAreas = new Area_[1];
    NArTot = NAreas = 1;
    Area_& a = pAreas[0];
    snprintf(a.name, sizeof a.name, "AREA");
    snprintf(a.path, sizeof a.path, "%s", base.c_str());
    ASSERT_EQ(SqLoad(0, 1), 0);
    ASSERT_EQ(a.nmes.load(), 5);
    if (ch.replace) {
      ASSERT_EQ(SqwWrite(base + "-new", Msgs(ch.after, "After")), 0);
      fs::rename(base + "-new.sqd", base + ".sqd");
      fs::rename(base + "-new.sqi", base + ".sqi");
    } else {
      SqwOptions opt;
      opt.in_place = true;
      ASSERT_EQ(SqwWrite(base, Msgs(ch.after, "After"), opt), 0);
    }
    EXPECT_EQ(SqLoad(0, 2), 0);
    EXPECT_EQ(a.avail.load(), 'D');
    EXPECT_EQ(a.nmes.load(), ch.after);
    EXPECT_EQ(a.last.load(), ch.after);
    EXPECT_EQ(int64_t(a.sqdsize.load()), int64_t(fs::file_size(base + ".sqd")));
    const std::string sqi = harness::ReadFile(base + ".sqi");
    ASSERT_EQ(sqi.size(), size_t(ch.after) * SQI_SIZE);
    EXPECT_EQ(memcmp(a.pSqi, sqi.data(), sqi.size()), 0);
    for (int i = 0; i < ch.after && a.pSqh; ++i) {
      const Sqh_& h = a.pSqh[i];
      EXPECT_EQ(std::string(h.subj), "After subject " + std::to_string(i + 1));
      EXPECT_EQ(std::string(h.p_body, size_t(h.blen)),
                "After text " + std::to_string(i + 1) + "\rsecond line\r");
    }
    SqLoad(0, 0);
    delete[] pAreas;
    pAreas = nullptr;
    NArTot = NAreas = 0;
  }
}

// ---------------------------------------------------------------------------
// Bases damaged while sessions hold them: the sessions go on being sent
// exactly what they were sent before; a later selection reads the damage.

struct Damage {
  const char* area;
  void (*harm)(const std::string& base);
  const char* later;  // the GROUP reply once nobody holds the area
};

const Damage kDamage[] = {
    {"DMG.TRUNC",
     [](const std::string& b) {
       fs::resize_file(b + ".sqd", 300);
       fs::resize_file(b + ".sqi", 12);
     },
     kNoSuchGroup},
    {"DMG.GARBLE",
     [](const std::string& b) {
       for (const char* ext : {".sqd", ".sqi"}) {
         std::string junk(fs::file_size(b + ext), '\xA5');
         ASSERT_TRUE(harness::WriteFile(b + ext, junk));
       }
     },
     kNoSuchGroup},
    {"DMG.GONE",
     [](const std::string& b) {
       fs::remove(b + ".sqd");
       fs::remove(b + ".sqi");
     },
     kNoSuchGroup},
    {"DMG.SWAP",
     [](const std::string& b) {
       ASSERT_EQ(SqwWrite(b + "-new", Msgs(2, "New")), 0);
       fs::rename(b + "-new.sqd", b + ".sqd");
       fs::rename(b + "-new.sqi", b + ".sqi");
     },
     "211 2 1 2 DMG.SWAP group selected\r\n"},
};

TEST_F(LiveReads, SessionsKeepTheirViewOfADamagedBase) {
  std::vector<std::pair<std::string, std::string>> areas = {{"OTHER.AREA", "other"}};
  ASSERT_EQ(SqwWrite(Base("other"), Msgs(3, "Other")), 0);
  for (const Damage& d : kDamage) {
    std::string name = d.area;
    ASSERT_EQ(SqwWrite(Base(name), Msgs(5, name)), 0);
    areas.emplace_back(name, name);
  }
  Start(areas);

  auto replies = [](Client& c) {
    std::vector<std::string> r = {c.CmdMulti("XOVER 1-5")};
    for (int n = 1; n <= 5; ++n) r.push_back(c.CmdMulti("ARTICLE " + std::to_string(n)));
    r.push_back(c.CmdMulti("XHDR SUBJECT 1-5"));
    return r;
  };
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.area);
    const std::string name = d.area;
    const std::string selected = "211 5 1 5 " + name + " group selected\r\n";
    Client a, b, later;
    Connect(a);
    ASSERT_EQ(a.Cmd("GROUP " + name), selected);
    const std::vector<std::string> before = replies(a);
    ASSERT_NE(before[1].find(name + " text 1\r\nsecond line\r\n"), std::string::npos);

    d.harm(Base(name));
    EXPECT_EQ(replies(a), before);
    // A second session joins the held area and is sent the same.
    Connect(b);
    ASSERT_EQ(b.Cmd("GROUP " + name), selected);
    EXPECT_EQ(replies(b), before);
    EXPECT_EQ(a.Cmd("QUIT").substr(0, 4), "205 ");
    EXPECT_EQ(replies(b), before);
    EXPECT_EQ(b.Cmd("GROUP OTHER.AREA"), "211 3 1 3 OTHER.AREA group selected\r\n");

    // Nobody holds it any more: the next selection reads the files as they are.
    Connect(later);
    EXPECT_EQ(later.Cmd("GROUP " + name), d.later);
    EXPECT_EQ(later.Cmd("GROUP OTHER.AREA"), "211 3 1 3 OTHER.AREA group selected\r\n");
  }
}

// ---------------------------------------------------------------------------
// An area whose load failed, at start-up or at a selection, is loaded again
// at the next selection once its files have changed.

struct Break {
  const char* area;
  void (*harm)(const std::string& base);
};

const Break kBreak[] = {
    // Fails at start-up: no data file.
    {"MEND.NOSQD", [](const std::string& b) { fs::remove(b + ".sqd"); }},
    // Fails at start-up: the index is shorter than the header's count.
    {"MEND.SHORTSQI", [](const std::string& b) { fs::resize_file(b + ".sqi", 20); }},
    // Listed at start-up, fails at the first selection: the data in use
    // reaches past the file's end.
    {"MEND.BIGEOF", [](const std::string& b) { PatchS32(b + ".sqd", SQHEAD_P_EOF, 0x7FFFFFF0); }},
};

TEST_F(LiveReads, FailedAreaLoadsAgainOnceItsFilesChange) {
  std::vector<std::pair<std::string, std::string>> areas = {{"OTHER.AREA", "other"}};
  ASSERT_EQ(SqwWrite(Base("other"), Msgs(3, "Other")), 0);
  for (const Break& k : kBreak) {
    ASSERT_EQ(SqwWrite(Base(k.area), Msgs(3, k.area)), 0);
    k.harm(Base(k.area));
    areas.emplace_back(k.area, k.area);
  }
  Start(areas);
  Client c;
  Connect(c);
  for (const Break& k : kBreak) {
    SCOPED_TRACE(k.area);
    const std::string name = k.area;
    EXPECT_EQ(c.Cmd("GROUP " + name), kNoSuchGroup);
    // Unchanged files stay failed.
    EXPECT_EQ(c.Cmd("GROUP " + name), kNoSuchGroup);
    EXPECT_EQ(c.CmdMulti("LIST").find("\r\n" + name + " "), std::string::npos);

    ASSERT_EQ(SqwWrite(Base(name), Msgs(4, name)), 0);
    EXPECT_EQ(c.Cmd("GROUP " + name), "211 4 1 4 " + name + " group selected\r\n");
    EXPECT_NE(c.CmdMulti("XOVER 4").find("\t" + name + " subject 4\t"), std::string::npos);
    EXPECT_NE(c.CmdMulti("LIST").find("\r\n" + name + " 4 1 n\r\n"), std::string::npos);

    // Broken again while loaded, then given up: the next selection fails,
    // and a repair brings it back once more.
    k.harm(Base(name));
    EXPECT_EQ(c.Cmd("GROUP OTHER.AREA"), "211 3 1 3 OTHER.AREA group selected\r\n");
    EXPECT_EQ(c.Cmd("GROUP " + name), kNoSuchGroup);
    ASSERT_EQ(SqwWrite(Base(name), Msgs(2, name)), 0);
    EXPECT_EQ(c.Cmd("GROUP " + name), "211 2 1 2 " + name + " group selected\r\n");
  }
}

}  // namespace
