// Server control without a network: log lines, their prefixes and masks, the
// outgoing character translation, the home directory of the program path,
// article ranges, and the main thread's event processing on a small area
// table built from real bases.
//
// Every test here works on the program's globals; each fixture saves what it
// changes and puts it back, because all tests share one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg.h"
#include "nntp/cmds.h"
#include "harness.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "sqwrite.h"

namespace fs = std::filesystem;
using harness::ReadFile;
using harness::TempDir;

namespace {

// ---------------------------------------------------------------------------
// Logging

class LogTest : public testing::Test {
 protected:
  // Copies both log masks, the log path and the translation table before a test overwrites them.
  // log_ is only a name here: no file exists until a test or WLog makes one.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    saved_s_ = ELogS;
    saved_f_ = ELogF;
    memcpy(saved_path_, LogPath, sizeof LogPath);
    memcpy(saved_enc_, enc_bf, sizeof enc_bf);
    log_ = dir_ / "orvex.log";
  }
  // Puts the saved values back, both arrays with memcpy over their full size, so bytes behind a
  // string's terminator return as well.
  void TearDown() override {
    ELogS = saved_s_;
    ELogF = saved_f_;
    memcpy(LogPath, saved_path_, sizeof LogPath);
    memcpy(enc_bf, saved_enc_, sizeof enc_bf);
  }
  void UseLogFile(const std::string& path) { snprintf(LogPath, sizeof LogPath, "%s", path.c_str()); }

  // One line for each category, in table order; the text names it.
  static void OneOfEach() {
    // Slot -1 gets the prefix "____ " and a slot n from 0 up gets "Line [n+1] ", so the two -1
    // calls here are told apart from the session lines by prefix alone.
    WLog(-1, LOG_MAIN, "main\r\n");
    WLog(0, LOG_CONN, "conn\r\n");
    WLog(0, LOG_INPUT, "input\r\n");
    WLog(0, LOG_REPLY, "reply\r\n");
    WLog(0, LOG_TEXT, "text\r\n");
    WLog(0, LOG_BODY, "body\r\n");
    WLog(-1, LOG_ERROR, "error\r\n");
  }

  TempDir dir_;
  std::string log_;
  int saved_s_ = 0, saved_f_ = 0;
  char saved_path_[sizeof LogPath];
  unsigned char saved_enc_[sizeof enc_bf];
};

TEST_F(LogTest, PrefixNamesProgramOrSessionAndNoLineEndIsAdded) {
  // -1 has all bits set, so no category is masked from the screen, while the file mask of 0 keeps
  // the file out of this test.
  ELogS = -1;
  ELogF = 0;
  testing::internal::CaptureStdout();
  // A text that is nothing but a line end still gets its prefix. The third call below has no line
  // end, so the fourth prefix follows it directly on the same output line.
  WLog(-1, LOG_MAIN, "\r\n");
  WLog(0, LOG_CONN, "slot zero\r\n");
  WLog(41, LOG_INPUT, "no line end");
  WLog(1, LOG_REPLY, "|\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "____ \r\n"
            "Line [1] slot zero\r\n"
            "Line [42] no line end"
            "Line [2] |\r\n");
}

TEST_F(LogTest, ScreenMaskSelectsCategories) {
  // The rows go from no bit, through pairs of bits, to all bits. The wanted text follows the call
  // order of OneOfEach, whatever order the bits have in the mask.
  struct Case {
    int mask;
    const char* want;
  } cases[] = {
      {0, ""},
      {LOG_INPUT | LOG_ERROR, "Line [1] input\r\n____ error\r\n"},
      {LOG_TEXT | LOG_BODY, "Line [1] text\r\nLine [1] body\r\n"},
      {-1,
       "____ main\r\nLine [1] conn\r\nLine [1] input\r\nLine [1] reply\r\n"
       "Line [1] text\r\nLine [1] body\r\n____ error\r\n"},
  };
  ELogF = 0;
  for (const Case& c : cases) {
    ELogS = c.mask;
    // GetCapturedStdout ends a capture, so each mask needs one of its own; otherwise the output of
    // one row could not be told from that of the next.
    testing::internal::CaptureStdout();
    OneOfEach();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want) << "screen mask " << c.mask;
  }
}

TEST_F(LogTest, FileMask103WritesOnlyMainConnAndError) {
  ELogS = 0;
  // 0x103 is 0x100 + 0x02 + 0x01, three bits, and three of the seven lines are expected in the
  // file: main, conn and error. The screen mask of 0 must silence stdout independently of it.
  ELogF = 0x103;
  UseLogFile(log_);
  testing::internal::CaptureStdout();
  OneOfEach();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ReadFile(log_), "____ main\r\nLine [1] conn\r\n____ error\r\n");
}

TEST_F(LogTest, FileIsAppendedAndMadeAgainWhenRemoved) {
  ELogS = 0;
  ELogF = -1;
  UseLogFile(log_);
  // Text already in the file must survive, which shows that the first write appends and does not
  // truncate.
  ASSERT_TRUE(dir_.Write("orvex.log", "earlier\n"));
  WLog(2, LOG_TEXT, "one\r\n");
  EXPECT_EQ(ReadFile(log_), "earlier\nLine [3] one\r\n");
  // Removing the file between two calls shows that WLog does not go on writing to a file it opened
  // earlier: such a descriptor would still point at the removed file, and the second line would
  // not appear under this path.
  fs::remove(log_);
  WLog(2, LOG_TEXT, "two\r\n");
  EXPECT_EQ(ReadFile(log_), "Line [3] two\r\n");
}

TEST_F(LogTest, NoFileWithoutPathOrDirectory) {
  ELogS = 0;
  ELogF = -1;
  // Two ways to have no usable file: an empty path, then a path whose directory does not exist.
  // Both calls must return quietly, and the second must not create the directory.
  LogPath[0] = 0;
  testing::internal::CaptureStdout();
  WLog(-1, LOG_MAIN, "nowhere\r\n");
  UseLogFile(dir_ / "missing/orvex.log");
  WLog(-1, LOG_MAIN, "nowhere either\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // and no complaint
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(LogTest, TextIsNeverTranslated) {
  // Gives all 128 high bytes a replacement. If WLog used the table, the byte 0xE8 below would
  // reach the file as '?'.
  for (int k = 0; k < 128; ++k) enc_bf[k] = '?';
  ELogS = 0;
  ELogF = -1;
  UseLogFile(log_);
  WLog(0, LOG_BODY, "Cr\xE8me\r\n");
  EXPECT_EQ(ReadFile(log_), "Line [1] Cr\xE8me\r\n");
}

// Lines of many threads reach the file whole, each exactly once.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  ELogS = 0;
  ELogF = -1;
  UseLogFile(log_);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t)
    th.emplace_back([t] {
      // The longest line is 19 characters up to the letters, 60 letters and 2 for the line end, 81
      // in all, so 200 bytes never cut it.
      char line[200];
      for (int i = 0; i < kLines; ++i) {
        snprintf(line, sizeof line, "thread %d line %04d %s\r\n", t, i,
                 std::string(60, char('a' + t)).c_str());
        WLog(t, LOG_TEXT, line);
      }
    });
  // The file is read only after all writers are done, so a line missing below was lost and is not
  // merely late.
  for (auto& x : th) x.join();
  std::string all = ReadFile(log_);
  // next[t] is the line number expected next from thread t. Lines of different threads may
  // interleave freely, but those of one thread must come as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  size_t pos = 0, lines = 0;
  // The count may go one past the expected 2400 and then stops, which is enough for the final
  // check to fail on surplus lines.
  while (pos < all.size() && lines <= size_t(kThreads * kLines)) {
    size_t e = all.find("\r\n", pos);
    ASSERT_NE(e, std::string::npos) << "unterminated tail at " << pos;
    std::string line = all.substr(pos, e - pos);
    int slot = 0, t = 0, i = 0;
    char tail[100] = "";
    // All four fields must parse, so a line torn by another thread's output is caught here. %99s
    // leaves room in tail for the terminator.
    ASSERT_EQ(sscanf(line.c_str(), "Line [%d] thread %d line %d %99s", &slot, &t, &i, tail), 4)
        << line;
    // An assertion, not an expectation, because t indexes next below and a bad value would read
    // outside it.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(slot, t + 1) << line;
    // A lost, repeated or swapped line makes i differ from the expected number, so this one
    // comparison covers all three.
    EXPECT_EQ(i, next[t]++) << "lines of one thread out of order: " << line;
    EXPECT_EQ(std::string(tail), std::string(60, char('a' + t))) << line;
    pos = e + 2;
    ++lines;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

// ---------------------------------------------------------------------------
// Character translation

class EncodTest : public testing::Test {
 protected:
  void SetUp() override { memcpy(saved_, enc_bf, sizeof enc_bf); }
  void TearDown() override { memcpy(enc_bf, saved_, sizeof enc_bf); }
  // Every byte from 1 to 255 once, in order.
  static std::string AllBytes() {
    // Byte 0 is left out because it would end the string that Encod is given. The counter is an
    // int so that it can reach 256 and end the loop.
    std::string s;
    for (int c = 1; c < 256; ++c) s += char(c);
    return s;
  }
  // Works on its own copy, since Encod changes the bytes in place. The result keeps the length of
  // the input, so a zero byte written into the middle would show in the comparison and not just
  // shorten the text.
  static std::string Run(std::string s) {
    Encod(reinterpret_cast<unsigned char*>(s.data()));
    return s;
  }
  unsigned char saved_[sizeof enc_bf];
};

TEST_F(EncodTest, NoTableChangesNothing) {
  memset(enc_bf, 0, sizeof enc_bf);
  EXPECT_EQ(Run(AllBytes()), AllBytes());
}

TEST_F(EncodTest, FirstEntryZeroSwitchesTheTableOff) {
  // Each other entry would turn its byte into 'x', so an unchanged result can only come from the
  // zero in entry 0.
  for (int k = 0; k < 128; ++k) enc_bf[k] = 'x';
  enc_bf[0] = 0;
  EXPECT_EQ(Run(AllBytes()), AllBytes());
}

TEST_F(EncodTest, HighBytesAreReplacedLowBytesKept) {
  // Reverses the upper half: 0x80 <-> 0xFF, 0x81 <-> 0xFE, ...
  for (int k = 0; k < 128; ++k) enc_bf[k] = static_cast<unsigned char>(0xFF - k);
  // Builds the result expected byte by byte: 1 to 127 stay, and for example 0x82 (130) becomes
  // 0xFF - 2 = 0xFD.
  std::string want;
  for (int c = 1; c < 128; ++c) want += char(c);
  for (int c = 128; c < 256; ++c) want += char(0xFF - (c - 128));
  EXPECT_EQ(Run(AllBytes()), want);
  EXPECT_EQ(Run(".\r\n"), ".\r\n");
  EXPECT_EQ(Run(""), "");
}

TEST_F(EncodTest, ZeroEntryLeavesItsByteAndKeepsTheLineEnd) {
  for (int k = 0; k < 128; ++k) enc_bf[k] = static_cast<unsigned char>(0x80 + k);  // identity
  // Entry k serves byte 0x80 + k, hence the subtraction: 0xE9 is entry 0x69. Entry 0 holds 0x80
  // here, not zero, so the table stays switched on.
  enc_bf[0xE9 - 0x80] = 'e';
  // A zero in a later entry does not switch the table off; it only means that this byte has no
  // replacement. Copying the zero would cut the text after "Cr".
  enc_bf[0xE8 - 0x80] = 0;
  // The literal is split after \xE9 because the letter e is a hexadecimal digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(Run("Cr\xE8me br\xFBl\xE9" "e\t\t\t\r\n"), "Cr\xE8me br\xFBlee\t\t\t\r\n");
  EXPECT_EQ(Run("\xE8\xE8\xE9"), "\xE8\xE8" "e");
}

// ---------------------------------------------------------------------------
// Home directory and main configuration path

class HomeTest : public testing::Test {
 protected:
  void SetUp() override {
    memcpy(gen_, GenN, sizeof GenN);
    memcpy(main_, MainConfigN, sizeof MainConfigN);
  }
  void TearDown() override {
    memcpy(GenN, gen_, sizeof GenN);
    memcpy(MainConfigN, main_, sizeof MainConfigN);
  }
  char gen_[sizeof GenN];
  char main_[sizeof MainConfigN];
};

TEST_F(HomeTest, CGenNamKeepsTheLastSlash) {
  // Everything after the last slash is dropped and the slash stays. A path without a slash gives
  // an empty string, so a file name can be appended to the result in all these cases.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/usr/local/news/orvex", "/usr/local/news/"},
      {"/orvex", "/"},
      {"rel/dir/orvex", "rel/dir/"},
      {"dir/", "dir/"},
      {"orvex", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    CGenNam(c.in);
    EXPECT_STREQ(GenN, c.want) << c.in;
  }
}

TEST_F(HomeTest, SetHomeDerivesDirectoryAndConfigName) {
  // Only the last dot of the file name counts as the start of an extension, and the extension is
  // replaced, not extended: "orvex.bin.old" becomes "orvex.bin.cfg".
  struct Case {
    const char* prog;
    const char* home;
    const char* cfg;
  } cases[] = {
      {"/srv/news/orvex", "/srv/news/", "/srv/news/orvex.cfg"},
      {"/srv/news/ORVEX.EXE", "/srv/news/", "/srv/news/ORVEX.cfg"},
      {"/srv/news/orvex.bin.old", "/srv/news/", "/srv/news/orvex.bin.cfg"},
      {"/srv/news.d/orvex", "/srv/news.d/", "/srv/news.d/orvex.cfg"},  // a dot in a directory
      {"/srv/news/.orvex", "/srv/news/", "/srv/news/.orvex.cfg"},      // a leading dot is no extension
      {"./orvex", "./", "./orvex.cfg"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetHome(c.prog), 0) << c.prog;
    EXPECT_STREQ(GenN, c.home) << c.prog;
    EXPECT_STREQ(MainConfigN, c.cfg) << c.prog;
  }
}

TEST_F(HomeTest, SetHomeWithoutSlashUsesTheRunningProgram) {
  // On Linux this link names the file of the running process. The expected values are taken from
  // it because the argument has no directory to derive them from.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  ASSERT_EQ(SetHome("orvex_tests"), 0);
  EXPECT_EQ(std::string(GenN), exe.parent_path().string() + "/");
  // stem() drops the last extension, if there is one, which is the same rule as for a path given
  // with a slash.
  EXPECT_EQ(std::string(MainConfigN), (exe.parent_path() / exe.stem()).string() + ".cfg");
}

TEST_F(HomeTest, SetHomeRefusesPathsThatDoNotFit) {
  // The configuration path is the longer one when the program has no
  // extension: 251 characters give a 255-character path, 252 do not fit.
  std::string fits = "/" + std::string(245, 'd') + "/orve";  // 251 characters
  ASSERT_EQ(fits.size(), 251u);
  ASSERT_EQ(SetHome(fits.c_str()), 0);
  // 251 characters plus the 4 of ".cfg" make 255, the longest path accepted.
  EXPECT_EQ(strlen(MainConfigN), 255u);

  // The accepted call above has filled both globals, so known values are put in to show that a
  // refused call writes neither.
  strcpy(GenN, "untouched/");
  strcpy(MainConfigN, "untouched.cfg");
  // The first path is one character too long only for the configuration name: its directory part,
  // 247 characters, was accepted above. GenN must stay as it was even so, which rules out a
  // half-done update. The others are far too long in every part.
  for (const std::string& p : {fits + "x", "/" + std::string(300, 'p'), "/" + std::string(5000, 'q')}) {
    EXPECT_EQ(SetHome(p.c_str()), -1) << p.size() << " characters";
    EXPECT_STREQ(GenN, "untouched/");
    EXPECT_STREQ(MainConfigN, "untouched.cfg");
  }
}

// ---------------------------------------------------------------------------
// Article ranges

TEST(ReadRangeTest, Forms) {
  // A value that no row parses to. Finding it in n2 afterwards proves that ReadRange leaves n2
  // alone for a single number (1) and for an open range (2).
  const int kUntouched = -777;
  // The result is 1 for a number, 2 for a range without an end, 3 for a full range and -1 for a
  // malformed one. After the dash, text that starts with no digit is ignored ("5-X" is 2), but
  // junk behind a second number is refused ("5-7X" is -1). A reversed range such as "5-3" is
  // handed back as it stands.
  struct Case {
    const char* src;
    int rc, n1, n2;  // n1, n2 checked only where the result defines them
  } cases[] = {
      {"5", 1, 5, kUntouched},
      {"007", 1, 7, kUntouched},
      {"0", 1, 0, kUntouched},
      {"5-", 2, 5, kUntouched},
      {"5-X", 2, 5, kUntouched},
      {"5--", 2, 5, kUntouched},
      {"5-7", 3, 5, 7},
      {"5-3", 3, 5, 3},
      {"0-2", 3, 0, 2},
      {"5-7X", -1, 0, 0},
      {"-5", -1, 0, 0},
      {"X", -1, 0, 0},
      {"5X", -1, 0, 0},
      {"", -1, 0, 0},
      {"99999999999", 1, INT_MAX, kUntouched},
      {"99999999999999999999999-", 2, INT_MAX, kUntouched},
      {"1-99999999999", 3, 1, INT_MAX},
      {"2147483647-2147483648", 3, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    int n1 = kUntouched, n2 = kUntouched;
    // Numbers too large for an int are expected to stop at INT_MAX and not wrap:
    // "2147483647-2147483648" gives INT_MAX twice.
    int rc = ReadRange(c.src, &n1, &n2);
    EXPECT_EQ(rc, c.rc) << '"' << c.src << '"';
    // The outputs are not defined for -1, and after a wrong result code, already reported above,
    // comparing them would only add noise.
    if (rc < 0 || rc != c.rc) continue;
    EXPECT_EQ(n1, c.n1) << '"' << c.src << '"';
    EXPECT_EQ(n2, c.n2) << '"' << c.src << '"';
  }
}

// ---------------------------------------------------------------------------
// Main-thread event processing: group switches and ended sessions, with the
// areas' reference counts, on three areas of real bases (the third has no
// files, so its load fails).

class EventTest : public testing::Test {
 protected:
  static constexpr int kSlots = 3;
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The values must follow the member order of Saved, as this is aggregate initialization;
    // several neighbours are ints, so a swapped pair would still compile.
    saved_ = {pAreas, NArTot, NAreas, MaxThreads, pTId, Status.load(), ThActive.load(),
              ThReached.load()};
    old_cwd_ = fs::current_path();
    // The base paths below are relative, so the working directory must change before the first
    // SqwWrite and stay until TearDown.
    fs::current_path(dir_.path());
    fs::create_directory("msgbase");
    ASSERT_EQ(SqwWrite("msgbase/area.a", Msgs(3)), 0);
    ASSERT_EQ(SqwWrite("msgbase/area.b", Msgs(2)), 0);
    const char* names[] = {"AREA.A", "AREA.B", "AREA.GONE"};
    pAreas = new Area_[3];
    NArTot = NAreas = 3;
    for (int i = 0; i < 3; ++i) {
      snprintf(pAreas[i].name, sizeof pAreas[i].name, "%s", names[i]);
      // The files were written in lower case while these paths are in upper case. The tests expect
      // the first two areas to load, so they also depend on the lookup matching names without
      // regard to case.
      snprintf(pAreas[i].path, sizeof pAreas[i].path, "MSGBASE/%s", names[i]);
    }
    MaxThreads = kSlots;
    pTId = new ThreadId_[kSlots];
    Status.store(0);
    ThActive.store(0);
    ThReached.store(0);
  }
  void TearDown() override {
    // The areas are unloaded first, while pAreas and NArTot still describe this fixture's table.
    // Comparing with the saved pointers keeps a table that was there before SetUp from being
    // freed.
    if (pAreas && pAreas != saved_.areas)
      for (int i = 0; i < NArTot; ++i) SqLoad(i, 0);
    if (pAreas != saved_.areas) delete[] pAreas;
    if (pTId != saved_.slots) delete[] pTId;
    pAreas = saved_.areas;
    NArTot = saved_.total;
    NAreas = saved_.enabled;
    MaxThreads = saved_.max;
    pTId = saved_.slots;
    Status.store(saved_.status);
    ThActive.store(saved_.active);
    ThReached.store(saved_.reached);
    // Leaves the temporary directory before dir_ is destroyed, so later tests do not run with a
    // working directory that may be gone.
    fs::current_path(old_cwd_);
  }

  static std::vector<SqwMsg> Msgs(int n) {
    std::vector<SqwMsg> v;
    for (int i = 1; i <= n; ++i) {
      SqwMsg m;
      m.from = "Sender " + std::to_string(i);
      m.subj = "Subject " + std::to_string(i);
      m.datew = SqwDate(2001, 2, 3, 4, 5, 6);
      m.ctrl = SqwCtrl("2:5020/1", "1000000" + std::to_string(i));
      m.text = "Text " + std::to_string(i) + "\r";
      v.push_back(m);
    }
    return v;
  }
  // Rewrites area a's base with n messages: a later load of the area shows n,
  // so a count that stays as it was proves the area was not loaded again.
  static void Regrow(int a, int n) {
    // Any index but 0 means area.b, so only 0 and 1 may be passed; area 2 has no files to rewrite.
    ASSERT_EQ(SqwWrite(std::string("msgbase/") + (a == 0 ? "area.a" : "area.b"), Msgs(n)), 0);
  }
  // A session runs on slot s (as the listener leaves it).
  static void Begin(int s) {
    // 'B' marks the slot busy. -1 in the other fields means no request, no area held and no
    // current article.
    pTId[s].stat.store('B');
    pTId[s].grp_rq.store(-1);
    pTId[s].grp_gr.store(-1);
    pTId[s].article.store(-1);
    // Counted here because DoEvent takes one off for each ended slot that it frees.
    ThActive.fetch_add(1);
  }
  // Session s asks for area a, as GROUP does.
  static void Ask(int s, int a) {
    // The request is stored before the flag is raised, so whoever acts on the flag finds it.
    // fetch_or keeps an ended flag that is already pending.
    pTId[s].grp_rq.store(a);
    Status.fetch_or(STAT_GROUPREQ);
  }
  // Session s has ended.
  static void End(int s) {
    // The slot keeps grp_gr: its link on the area counts until DoEvent has handled the ending.
    pTId[s].stat.store('E');
    Status.fetch_or(STAT_ENDED);
  }
  // Every area's links equal the slots in 'B' or 'E' that hold it.
  static void ExpectLinksMatchSlots() {
    for (int a = 0; a < NArTot; ++a) {
      int n = 0;
      for (int s = 0; s < MaxThreads; ++s) {
        char st = pTId[s].stat.load();
        if ((st == 'B' || st == 'E') && pTId[s].grp_gr.load() == a) ++n;
      }
      EXPECT_EQ(pAreas[a].links.load(), n) << pAreas[a].name;
    }
  }
  // Checks the state, the message count and both buffers, since a count alone could be left over
  // from an earlier load.
  static void ExpectLoaded(int a, int nmes) {
    EXPECT_EQ(pAreas[a].avail.load(), 'D') << pAreas[a].name;
    EXPECT_EQ(pAreas[a].nmes.load(), nmes) << pAreas[a].name;
    EXPECT_NE(pAreas[a].pSqh, nullptr) << pAreas[a].name;
    EXPECT_NE(pAreas[a].pSqb, nullptr) << pAreas[a].name;
  }
  // 'U' is not the state of an area that was never loaded, which is '-'. Seeing it proves that the
  // area was loaded and then released.
  static void ExpectUnloaded(int a) {
    EXPECT_EQ(pAreas[a].avail.load(), 'U') << pAreas[a].name;
    EXPECT_EQ(pAreas[a].links.load(), 0) << pAreas[a].name;
    EXPECT_EQ(pAreas[a].pSqh, nullptr) << pAreas[a].name;
    EXPECT_EQ(pAreas[a].pSqb, nullptr) << pAreas[a].name;
    EXPECT_EQ(pAreas[a].pSqi, nullptr) << pAreas[a].name;
  }

  struct Saved {
    Area_* areas;
    int total, enabled, max;
    ThreadId_* slots;
    int status, active, reached;
  } saved_{};
  TempDir dir_;
  fs::path old_cwd_;
};

TEST_F(EventTest, SecondSessionOnTheSameGroupOnlyRaisesLinks) {
  Begin(0);
  Begin(1);
  Ask(0, 0);
  DoEvent();
  EXPECT_EQ(Status.load(), 0);
  EXPECT_EQ(pTId[0].grp_gr.load(), 0);
  EXPECT_EQ(pTId[0].article.load(), -1);
  EXPECT_EQ(pAreas[0].links.load(), 1);
  ExpectLoaded(0, 3);
  // pSqh counts from 0 and the messages from 1, so index 2 is message 3.
  EXPECT_STREQ(pAreas[0].pSqh[2].subj, "Subject 3");
  // Compared after the second request: the same address together with the old count shows that the
  // loaded data was left in place.
  const Sqh_* summaries = pAreas[0].pSqh;

  Regrow(0, 5);
  Ask(1, 0);
  DoEvent();
  EXPECT_EQ(pTId[1].grp_gr.load(), 0);
  EXPECT_EQ(pAreas[0].links.load(), 2);
  ExpectLoaded(0, 3);  // not read again
  EXPECT_EQ(pAreas[0].pSqh, summaries);
  EXPECT_EQ(pAreas[1].avail.load(), '-');
  ExpectLinksMatchSlots();
}

TEST_F(EventTest, SwitchToAnotherGroupUnloadsTheOldOne) {
  Begin(0);
  Ask(0, 0);
  DoEvent();
  // A position in the old area means nothing in the new one, so the switch has to reset it to -1.
  pTId[0].article.store(2);  // as after HEAD 2
  Ask(0, 1);
  DoEvent();
  ExpectUnloaded(0);
  ExpectLoaded(1, 2);
  EXPECT_EQ(pAreas[1].links.load(), 1);
  EXPECT_EQ(pTId[0].grp_gr.load(), 1);
  EXPECT_EQ(pTId[0].article.load(), -1);
  ExpectLinksMatchSlots();
}

TEST_F(EventTest, SwitchAwayKeepsAnAreaOthersStillHold) {
  Begin(0);
  Begin(1);
  Ask(0, 0);
  Ask(1, 0);
  DoEvent();
  // Links on area 0 go from 2 to 1 here. Only a drop to 0 may unload it.
  Ask(0, 1);
  DoEvent();
  ExpectLoaded(0, 3);
  EXPECT_EQ(pAreas[0].links.load(), 1);
  ExpectLoaded(1, 2);
  ExpectLinksMatchSlots();
}

TEST_F(EventTest, RequestForTheHeldGroupChangesNothing) {
  Begin(0);
  Ask(0, 0);
  DoEvent();
  // Unlike a real switch, asking for the held group must keep this position, and links must stay
  // at 1 and not rise to 2.
  pTId[0].article.store(2);
  Regrow(0, 5);
  Ask(0, 0);
  DoEvent();
  EXPECT_EQ(Status.load(), 0);
  EXPECT_EQ(pTId[0].grp_gr.load(), 0);
  EXPECT_EQ(pTId[0].article.load(), 2);
  EXPECT_EQ(pAreas[0].links.load(), 1);
  ExpectLoaded(0, 3);
}

TEST_F(EventTest, SeveralRequestsAreServedInOneCall) {
  for (int s = 0; s < kSlots; ++s) Begin(s);
  Ask(0, 0);
  Ask(1, 1);
  Ask(2, 0);
  // One flag stands for the requests of all slots, so a single pass has to look at each slot; a
  // request it missed would have no flag left to bring it back.
  DoEvent();
  EXPECT_EQ(Status.load(), 0);
  EXPECT_EQ(pTId[0].grp_gr.load(), 0);
  EXPECT_EQ(pTId[1].grp_gr.load(), 1);
  EXPECT_EQ(pTId[2].grp_gr.load(), 0);
  EXPECT_EQ(pAreas[0].links.load(), 2);
  EXPECT_EQ(pAreas[1].links.load(), 1);
  ExpectLoaded(0, 3);
  ExpectLoaded(1, 2);
  ExpectLinksMatchSlots();
}

TEST_F(EventTest, MinusOneGivesTheGroupUp) {
  Begin(0);
  Ask(0, 1);
  DoEvent();
  // -1 is a request like any other here: it differs from the held area 1, so that area loses its
  // only link and is unloaded.
  Ask(0, -1);
  DoEvent();
  EXPECT_EQ(pTId[0].grp_gr.load(), -1);
  EXPECT_EQ(pTId[0].article.load(), -1);
  ExpectUnloaded(1);
  ExpectLinksMatchSlots();
}

TEST_F(EventTest, OnlyBusySlotsAreSwitched) {
  pTId[0].stat.store('F');  // stale request of a free slot
  pTId[0].grp_rq.store(0);
  Begin(1);
  pTId[1].stat.store('E');  // an ended session's last request
  pTId[1].grp_rq.store(1);
  // The flag is raised by hand because Ask was not used, and STAT_ENDED stays clear, so only the
  // handling of group requests is exercised.
  Status.fetch_or(STAT_GROUPREQ);
  DoEvent();
  EXPECT_EQ(pTId[0].grp_gr.load(), -1);
  EXPECT_EQ(pTId[1].grp_gr.load(), -1);
  EXPECT_EQ(pAreas[0].avail.load(), '-');
  EXPECT_EQ(pAreas[1].avail.load(), '-');
  EXPECT_EQ(pAreas[0].links.load(), 0);
  EXPECT_EQ(pAreas[1].links.load(), 0);
}

TEST_F(EventTest, EndedSessionsReleaseTheirAreaAndSlot) {
  for (int s = 0; s < kSlots; ++s) Begin(s);
  // Set by hand because Begin does not raise it. It must still be 3 at the end, when ThActive has
  // fallen to 0.
  ThReached.store(3);
  Ask(0, 0);
  Ask(1, 0);  // slot 2 never selects a group
  DoEvent();

  End(1);
  DoEvent();
  EXPECT_EQ(Status.load(), 0);
  EXPECT_EQ(pTId[1].stat.load(), 'F');
  EXPECT_EQ(ThActive.load(), 2);
  EXPECT_EQ(pAreas[0].links.load(), 1);
  ExpectLoaded(0, 3);  // slot 0 still holds it

  // Two endings in one pass: slot 0 is the last holder of area 0, while slot 2 holds -1 and must
  // be freed without any area being touched.
  End(0);
  End(2);
  DoEvent();
  EXPECT_EQ(Status.load(), 0);
  for (int s = 0; s < kSlots; ++s) EXPECT_EQ(pTId[s].stat.load(), 'F') << "slot " << s;
  EXPECT_EQ(ThActive.load(), 0);
  EXPECT_EQ(ThReached.load(), 3);
  ExpectUnloaded(0);
  EXPECT_EQ(pAreas[1].avail.load(), '-');
}

TEST_F(EventTest, SwitchesComeBeforeEndingsInOneCall) {
  // Slot 0 ends holding A while slot 1 asks for A in the same pass: A must
  // go from one holder to the other without being unloaded and read again.
  Begin(0);
  Begin(1);
  Ask(0, 0);
  DoEvent();
  // Makes a reload visible. With switches first, links go 1, 2, 1 and the count stays 3; with
  // endings first they would reach 0, and the area would be unloaded and come back with 5
  // messages.
  Regrow(0, 5);
  End(0);
  Ask(1, 0);
  DoEvent();
  EXPECT_EQ(pTId[0].stat.load(), 'F');
  EXPECT_EQ(pTId[1].grp_gr.load(), 0);
  EXPECT_EQ(pAreas[0].links.load(), 1);
  ExpectLoaded(0, 3);
  ExpectLinksMatchSlots();
}

TEST_F(EventTest, FailedLoadIsGrantedAndKeepsItsErrorState) {
  Begin(0);
  Ask(0, 2);
  DoEvent();
  // The slot holds the area although its load failed, and links counts it, so giving it up later
  // balances as for any other area.
  EXPECT_EQ(pTId[0].grp_gr.load(), 2);
  EXPECT_EQ(pAreas[2].avail.load(), 'E');
  EXPECT_EQ(pAreas[2].links.load(), 1);
  EXPECT_EQ(pAreas[2].pSqh, nullptr);
  Ask(0, -1);
  DoEvent();
  EXPECT_EQ(pTId[0].grp_gr.load(), -1);
  // Dropping the last link leaves 'E' in place and does not turn it into 'U', so the failure stays
  // on record with nobody holding the area.
  EXPECT_EQ(pAreas[2].avail.load(), 'E');
  EXPECT_EQ(pAreas[2].links.load(), 0);
  // The area can still be switched to and away from, and the next area
  // loads normally.
  Ask(0, 0);
  DoEvent();
  ExpectLoaded(0, 3);
  ExpectLinksMatchSlots();
}

}  // namespace
