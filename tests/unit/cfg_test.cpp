// Configuration readers: the main configuration and the area list, read from
// files written into a temporary directory that is also the current directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "areas/arealist.h"
#include "config/cfg.h"
#include "config/postcfg.h"
#include "nntp/server.h"
#include "areas/snapshot.h"

namespace fs = std::filesystem;

namespace {

// A literal with embedded NUL bytes, all of it.
template <size_t N>
std::string Bytes(const char (&a)[N]) {
  // N counts the terminating NUL the compiler adds to a literal, so N - 1 drops that one byte and
  // keeps the embedded ones: Bytes("\0\0\0\n") has N = 5 and yields 4 bytes.
  return std::string(a, N - 1);
}

// The settings under test are process-wide globals, so the fixture resets them both before and
// after a test; otherwise a port or pattern set by one test would show up as a "default" in the
// next.
class CfgTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvex-cfg-XXXXXX").string();
    // mkdtemp replaces the X characters in place and needs a NUL-terminated, writable buffer,
    // hence the copy of the template into a vector.
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    ASSERT_NE(mkdtemp(b.data()), nullptr);
    dir_ = b.data();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    saved_gen_ = GenN;
    // The trailing slash is part of the value: the encoding tests expect the table's path to be
    // GenN, the name and ".CHR" joined with nothing in between. GenN is set once here, and tests
    // that call CfgDefaults between cases still rely on it afterwards.
    snprintf(GenN, sizeof GenN, "%s/", dir_.c_str());
    CfgDefaults();
    FreeAreas();
  }
  void TearDown() override {
    FreeAreas();
    CfgDefaults();
    snprintf(GenN, sizeof GenN, "%s", saved_gen_.c_str());
    // The old directory has to be restored before the temporary one is deleted, because the next
    // SetUp asks for the current path, and that fails in a directory that no longer exists.
    fs::current_path(old_cwd_);
    std::error_code ec;
    // With an error code the call reports failure instead of throwing, so leftovers in the
    // temporary directory do not fail a test.
    fs::remove_all(dir_, ec);
  }
  // Setting the pointer to null makes repeated calls harmless, as delete[] accepts null, and lets
  // a test tell "no list was built" from a list left by an earlier reading.
  static void FreeAreas() {
    delete[] pAreas;
    pAreas = nullptr;
  }
  void Write(const std::string& name, const std::string& bytes) {
    fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    // Binary mode and an explicit length put CR, Ctrl-Z and NUL bytes into the file exactly as the
    // test gives them. An existing file is truncated, so each call replaces the previous text.
    std::ofstream o(p, std::ios::binary);
    o.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(o.good()) << name;
  }
  // Writes the main configuration and reads it; returns the result and
  // leaves the console output in out_.
  int Config(const std::string& text) {
    // Settings are not reset here, so a test that runs several cases calls CfgDefaults itself
    // whenever a case depends on the default values.
    Write("orvex.cfg", text);
    testing::internal::CaptureStdout();
    int rc = ReadConfig("orvex.cfg");
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  // The file is written in lower case and opened in upper case, so every call also needs the name
  // lookup to ignore case. A result above zero packs two counts: all areas in the upper 16 bits
  // and the enabled ones in the lower 16, so (5 << 16) | 3 means five areas, three enabled.
  int Squish(const std::string& text) {
    Write("squish.cfg", text);
    // The previous list is released first, so that pAreas is null afterwards if this reading finds
    // no area.
    FreeAreas();
    testing::internal::CaptureStdout();
    int rc = ReadSquishCfg("SQUISH.CFG");
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  static int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    // The search resumes one character after the last hit, so overlapping matches would count
    // separately: "aa" occurs twice in "aaa". The needles used in these tests cannot overlap
    // themselves.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  std::string dir_;
  fs::path old_cwd_;
  std::string saved_gen_;
  std::string out_;
};

void ExpectDefaults() {
  EXPECT_STREQ(SquishConfigN, "SQUISH.CFG");
  EXPECT_STREQ(LogFN, "");
  EXPECT_STREQ(LogPath, "");
  EXPECT_EQ(NNTPPort, 119);
  EXPECT_EQ(MaxThreads, 2);
  EXPECT_STREQ(EncN, "");
  // ASSERT stops at the first wrong entry instead of printing up to 128 failures; it returns from
  // this function only, so the calling test carries on.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(enc_bf[i], 0) << "entry " << i;
  EXPECT_EQ(ELogS, -1);
  EXPECT_EQ(ELogF, -1);
  EXPECT_EQ(notn, 0);
}

// ---- Main configuration -------------------------------------------------

TEST_F(CfgTest, EmptyOrCommentOnlyKeepsDefaults) {
  // All of these must be accepted without output. The indented comment contains a real keyword,
  // which shows that everything after the semicolon is dropped, and the line of NUL bytes counts
  // as an empty line.
  const std::string cases[] = {
      "",
      "\n\n\n",
      "; nothing but a comment\n",
      "   \t  \n\t\n;x\n   ; indented comment with NNTPPORT 5\n",
      Bytes("\0\0\0\n"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(Config(text), 0);
    EXPECT_EQ(out_, "");
    ExpectDefaults();
  }
}

TEST_F(CfgTest, KeywordsAndValues) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void()> check;
  };
  // Several rows first set a value that differs from the default, so that an ignored line cannot
  // pass by accident. NNTPPORT 1190 comes before "abc" because 119 is the default, and LOGTOFILE 0
  // comes before the overflowing number because -1 is both the default and the saturated result
  // 0xFFFFFFFF. Masks are read as hexadecimal with or without 0x, so 101 means 0x101 and -10 wraps
  // to 0xFFFFFFF0.
  const Case cases[] = {
      {"mixed-case keyword, value upper-cased", "squishConfig areas/Squish.Cfg\n",
       [] { EXPECT_STREQ(SquishConfigN, "AREAS/SQUISH.CFG"); }},
      {"no value empties the setting", "SQUISHCONFIG\n", [] { EXPECT_STREQ(SquishConfigN, ""); }},
      {"third token ignored", "LogFile orvex.log more tokens here\n",
       [] { EXPECT_STREQ(LogFN, "ORVEX.LOG"); }},
      {"later line wins, empty switches the log off", "LOGFILE a.log\nLOGFILE\n",
       [] { EXPECT_STREQ(LogFN, ""); EXPECT_STREQ(LogPath, ""); }},
      {"tabs as separators", "\tNNTPPORT\t\t4000\t9\n", [] { EXPECT_EQ(NNTPPort, 4000); }},
      {"comment right after the value", "MAXTHREADS 8;five\n", [] { EXPECT_EQ(MaxThreads, 8); }},
      {"number followed by junk", "nntpport 2000abc\n", [] { EXPECT_EQ(NNTPPort, 2000); }},
      {"not a number keeps the value", "NNTPPORT 1190\nNNTPPORT abc\n",
       [] { EXPECT_EQ(NNTPPort, 1190); }},
      {"no value keeps the value", "MaxThreads\n", [] { EXPECT_EQ(MaxThreads, 2); }},
      {"sign alone is not a number", "MAXTHREADS -\n", [] { EXPECT_EQ(MaxThreads, 2); }},
      {"signs", "NNTPPORT +7\nMAXTHREADS -5\n",
       [] { EXPECT_EQ(NNTPPort, 7); EXPECT_EQ(MaxThreads, -5); }},
      {"decimal saturates", "NNTPPORT 99999999999999999999\nMAXTHREADS -99999999999999999999\n",
       [] { EXPECT_EQ(NNTPPort, INT_MAX); EXPECT_EQ(MaxThreads, INT_MIN); }},
      {"hex masks", "LOGTOSCREEN 1F\nLOGTOFILE 0x10\n",
       [] { EXPECT_EQ(ELogS, 0x1F); EXPECT_EQ(ELogF, 0x10); }},
      {"hex with junk and upper-case prefix", "LOGTOSCREEN 0X1fzz\nLOGTOFILE 101;c\n",
       [] { EXPECT_EQ(ELogS, 0x1F); EXPECT_EQ(ELogF, 0x101); }},
      {"hex not a number keeps the mask", "LOGTOSCREEN 3\nLOGTOSCREEN zz\n",
       [] { EXPECT_EQ(ELogS, 3); }},
      {"hex lone prefix is zero", "LOGTOFILE 0x\n", [] { EXPECT_EQ(ELogF, 0); }},
      {"hex negative wraps", "LOGTOSCREEN -1\nLOGTOFILE -10\n",
       [] { EXPECT_EQ(ELogS, -1); EXPECT_EQ(ELogF, int(0xFFFFFFF0u)); }},
      {"hex saturates", "LOGTOFILE 0\nLOGTOFILE 123456789ABC\n", [] { EXPECT_EQ(ELogF, -1); }},
      {"patterns in order, upper-cased", "AreaExcl fido\nareaincl Fido.Local\nAREAEXCL\n",
       [] {
         // The count is asserted before the entries are looked at, so a short table ends this
         // check instead of comparing unused entries. '-' marks an exclusion and '+' an inclusion.
         ASSERT_EQ(notn, 3);
         EXPECT_STREQ(ar_note[0].artag, "FIDO");
         EXPECT_EQ(ar_note[0].mod, '-');
         EXPECT_STREQ(ar_note[1].artag, "FIDO.LOCAL");
         EXPECT_EQ(ar_note[1].mod, '+');
         EXPECT_STREQ(ar_note[2].artag, "");
         EXPECT_EQ(ar_note[2].mod, '-');
       }},
      {"CR LF line ends", "NNTPPORT 1234\r\nLOGFILE x.log\r\n",
       [] { EXPECT_EQ(NNTPPort, 1234); EXPECT_STREQ(LogFN, "X.LOG"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from the defaults, which rows such as "no value keeps the value" compare
    // against.
    CfgDefaults();
    EXPECT_EQ(Config(c.text), 0);
    EXPECT_EQ(out_, "");
    c.check();
  }
}

TEST_F(CfgTest, NulBytesEndTheLineText) {
  // BOGUS stands behind a NUL on the first line. Were it read as a keyword, the result would be
  // -1, so a result of 0 shows that the line's text ends at the NUL while reading still resumes
  // after the line feed.
  std::string text = Bytes("NNTPPORT 77\0BOGUS\nMAXTHREADS 4\n\0\0\0\n");
  EXPECT_EQ(Config(text), 0);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(NNTPPort, 77);
  EXPECT_EQ(MaxThreads, 4);
}

TEST_F(CfgTest, UnrecognizedKeywordStopsReading) {
  EXPECT_EQ(Config("NNTPPORT 1\nbogus value\nMAXTHREADS 9\n"), -1);
  // The keyword is reported in upper case although the file has it in lower case.
  EXPECT_EQ(out_, "- Unrecognized keyword, BOGUS !\n");
  EXPECT_EQ(NNTPPort, 1);     // earlier lines stay in effect
  EXPECT_EQ(MaxThreads, 2);   // later lines are not read
}

TEST_F(CfgTest, PatternsBeyondTheHundredthAreDropped) {
  std::string text;
  // This writes p0 to p101, exclusions at even numbers and inclusions at odd ones. p100 and p101
  // find the table full and give one complaint each, while entry 99 is the last one kept and,
  // being odd, must carry '+'.
  for (int i = 0; i < 102; ++i)
    text += std::string(i % 2 ? "AREAINCL" : "AREAEXCL") + " p" + std::to_string(i) + "\n";
  text += "NNTPPORT 555\n";
  EXPECT_EQ(Config(text), 0);
  EXPECT_EQ(Count(out_, "- Too many AreaExcl/Incl!\n"), 2);
  // Comparing the total length as well shows that the two complaints are the whole output.
  EXPECT_EQ(out_.size(), 2 * strlen("- Too many AreaExcl/Incl!\n"));
  ASSERT_EQ(notn, 100);
  EXPECT_STREQ(ar_note[99].artag, "P99");
  EXPECT_EQ(ar_note[99].mod, '+');
  EXPECT_EQ(NNTPPort, 555);  // reading went on
  // A new reading starts with an empty pattern table.
  EXPECT_EQ(Config("\n"), 0);
  EXPECT_EQ(notn, 0);
}

TEST_F(CfgTest, LastLineWithoutLineFeedIsIgnored) {
  EXPECT_EQ(Config("NNTPPORT 1\nMAXTHREADS 5"), 0);
  EXPECT_EQ(NNTPPort, 1);
  EXPECT_EQ(MaxThreads, 2);
  // The unknown keyword would give -1 if it were read, but a last line is taken only when a line
  // feed ends it.
  EXPECT_EQ(Config("NNTPPORT 3\nBOGUS"), 0);
  EXPECT_EQ(out_, "");
}

TEST_F(CfgTest, LongLineIsReadIn511CharacterPieces) {
  // 511 characters, then the rest of the same line, which holds a keyword.
  std::string first = "AREAEXCL " + std::string(502, 'a');
  // "AREAEXCL " is 9 characters and the pattern 502, which fills one piece exactly. The keyword
  // glued on behind it therefore starts the next piece and is obeyed as if it stood on its own
  // line.
  ASSERT_EQ(first.size(), 511u);
  EXPECT_EQ(Config(first + "NNTPPORT 1234\n"), 0);
  ASSERT_EQ(notn, 1);
  EXPECT_EQ(std::string(ar_note[0].artag), std::string(502, 'A'));
  EXPECT_EQ(NNTPPort, 1234);
  // A 600-character comment line: its tail is a line of its own.
  std::string comment = ";" + std::string(510, 'c');
  // The first piece is the semicolon and 510 characters. The tail, 83 x's and " tail" with its
  // line feed, makes up the other 89 bytes of the 600. It no longer begins with a semicolon, so
  // its first word is taken for a keyword.
  EXPECT_EQ(Config(comment + std::string(89 - 6, 'x') + " tail\n"), -1);
  EXPECT_EQ(out_, "- Unrecognized keyword, " + std::string(83, 'X') + " !\n");
}

TEST_F(CfgTest, ValueTooLongIsRefused) {
  // EncN holds GenN, the value and ".CHR" in at most 255 characters, so the longest value that
  // fits depends on the directory: 255 - 4 - gen, that is 251 - gen.
  size_t gen = strlen(GenN);
  // The lengths below are unsigned differences, so a path longer than 251 would wrap them to huge
  // numbers; this check stops the test well before that.
  ASSERT_LT(gen + 4, 200u) << "temporary directory path too long for this test";
  // The longest accepted ENCODING value must name a file that exists, or the case would fail for a
  // different reason than its length.
  Write(std::string(251 - gen, 'e') + ".chr", std::string(128, 'z'));
  struct Case {
    const char* kw;
    size_t len;
    int rc;
  };
  // Each pair sits on the limit: the longest value that still fits, then one character more.
  const Case cases[] = {
      {"SQUISHCONFIG", 255, 0}, {"SQUISHCONFIG", 256, -1}, {"SQUISHCONFIG", 510, -1},
      {"LOGFILE", 255, 0},      {"LOGFILE", 256, -1},
      {"ENCODING", 251 - gen, 0}, {"ENCODING", 252 - gen, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kw) + " " + std::to_string(c.len));
    CfgDefaults();
    // An ENCODING value is made of e's to match the table file written above; for the other
    // keywords the letter does not matter.
    char ch = c.kw[0] == 'E' ? 'e' : 'v';
    int rc = Config(std::string(c.kw) + " " + std::string(c.len, ch) + "\nNNTPPORT 9\n");
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(out_, "");
      EXPECT_EQ(NNTPPort, 9);
    } else {
      EXPECT_EQ(out_.rfind("- ", 0), 0u) << out_;
      EXPECT_NE(out_.find(c.kw), std::string::npos) << out_;
      // The line after the refused one is not read, so the port keeps its default.
      EXPECT_EQ(NNTPPort, 119);
      // Nothing is cut into the field.
      EXPECT_STREQ(SquishConfigN, "SQUISH.CFG");
      EXPECT_STREQ(LogFN, "");
      EXPECT_STREQ(EncN, "");
    }
  }
  // The loop only shows that the longest values are accepted; these readings show that they are
  // also stored at full length, 255 characters.
  EXPECT_EQ(Config("LOGFILE " + std::string(255, 'v') + "\n"), 0);
  EXPECT_EQ(strlen(LogFN), 255u);
  EXPECT_EQ(Config("ENCODING " + std::string(251 - gen, 'e') + "\n"), 0);
  EXPECT_EQ(strlen(EncN), 255u);
}

TEST_F(CfgTest, EncodingLoadsTheTable) {
  std::string full(200, '\0');
  // Byte i is 0x80 + i for the first 128 bytes. The file is deliberately longer than the 128-entry
  // table, so the surplus has to be ignored.
  for (int i = 0; i < 200; ++i) full[i] = char(0x80 + (i % 128));
  Write("full.chr", full);
  Write("Short.CHR", std::string(10, '\x41'));
  // The second table has only 10 bytes and is laid over the first: entries 0 to 9 become 0x41 and
  // the rest stay as the full table left them, entry 10 being 0x8A.
  EXPECT_EQ(Config("ENCODING full\nencoding short\n"), 0);
  EXPECT_EQ(out_, "");
  // EncN keeps the upper-case name built from the setting, not the spelling Short.CHR found on
  // disk.
  EXPECT_EQ(std::string(EncN), std::string(GenN) + "SHORT.CHR");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(enc_bf[i], 0x41) << i;
  for (int i = 10; i < 128; ++i) ASSERT_EQ(enc_bf[i], 0x80 + i) << i;
}

TEST_F(CfgTest, EncodingWithoutValueReadsDotChr) {
  // Without a value only the extension follows the directory, so the file looked for is ".CHR",
  // and this one matches regardless of case.
  Write(".chr", std::string(128, '\x55'));
  EXPECT_EQ(Config("ENCODING\n"), 0);
  EXPECT_EQ(std::string(EncN), std::string(GenN) + ".CHR");
  EXPECT_EQ(enc_bf[0], 0x55);
  EXPECT_EQ(enc_bf[127], 0x55);
}

TEST_F(CfgTest, EncodingMissingOrDirectoryFails) {
  // A directory can be found by name but is not a table file; it must give the same complaint as a
  // missing file.
  fs::create_directory(fs::path(dir_) / "dir.chr");
  for (const char* name : {"nope", "dir"}) {
    SCOPED_TRACE(name);
    CfgDefaults();
    std::string upper = name;
    for (char& c : upper) c = char(toupper(c));
    EXPECT_EQ(Config(std::string("ENCODING ") + name + "\nNNTPPORT 9\n"), -1);
    EXPECT_EQ(out_, "- Cannot open " + std::string(GenN) + upper + ".CHR !\n");
    EXPECT_EQ(NNTPPort, 119);
    // A failed load leaves the table at its default zeros.
    EXPECT_EQ(enc_bf[0], 0);
  }
}

TEST_F(CfgTest, ConfigFileMissingOrDirectory) {
  fs::create_directory(fs::path(dir_) / "adir");
  for (const char* name : {"missing.cfg", "adir"}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadConfig(name), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("- Cannot open file: <") + name + ">\n");
  }
}

// Only a regular file of at most 64 MB is read, by every reader of a file
// the configuration names: a FIFO would hold the start-up (or a rescan) for
// as long as it stays silent, a device would be read without end.
TEST_F(CfgTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  ASSERT_EQ(mkfifo((fs::path(dir_) / "fifo").c_str(), 0600), 0);
  Write("big.cfg", "");
  // One byte over the limit: 64 << 20 is 67108864, and the edge file below has exactly that size
  // and must still be read.
  fs::resize_file(fs::path(dir_) / "big.cfg", (64u << 20) + 1);  // sparse: no blocks written
  Write("edge.cfg", "");
  fs::resize_file(fs::path(dir_) / "edge.cfg", 64u << 20);
  struct Case {
    const char* name;
    const char* complaint;  // "" = read
  } const cases[] = {
      {"fifo", ", not a regular file"},
      {"/dev/zero", ", not a regular file"},
      {"big.cfg", ", larger than 64 MB"},
      {"edge.cfg", ""},
  };
  using Reader = int (*)(const char*);
  // The three readers share one signature, so the same files and the same expected messages apply
  // to each. A reader that opened the FIFO in the ordinary blocking way would hang the test rather
  // than fail it, since no writer ever appears.
  const std::pair<const char*, Reader> readers[] = {
      {"main configuration", ReadConfig},
      {"Squish area list", ReadSquishCfg},
      {"Descriptions", ReadDescriptions},
  };
  for (const auto& [what, read] : readers)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(what) + ": " + c.name);
      CfgDefaults();
      testing::internal::CaptureStdout();
      const int rc = read(c.name);
      const std::string out = testing::internal::GetCapturedStdout();
      if (*c.complaint) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, std::string("- Cannot open file: <") + c.name + ">" + c.complaint + "\n");
      } else {
        EXPECT_EQ(rc, 0);  // NUL bytes only: no keyword, no area line
        EXPECT_EQ(out, "");
      }
    }
  // The translation table, and the area list a rescan reads, the same.
  ASSERT_EQ(mkfifo((fs::path(dir_) / "FIFO.CHR").c_str(), 0600), 0);
  CfgDefaults();
  EXPECT_EQ(Config("ENCODING fifo\n"), -1);
  // For the translation table the complaint is the same as for a missing file, without the reason.
  EXPECT_EQ(out_, "- Cannot open " + std::string(GenN) + "FIFO.CHR !\n");
  std::vector<AreaDef_> defs;
  std::string why;
  // ReadAreaDefs takes no file name, so the setting is written directly. It hands the complaint
  // back in a string instead of printing it, and names the file as configured, in upper case,
  // although the FIFO on disk is "fifo".
  snprintf(SquishConfigN, sizeof SquishConfigN, "FIFO");
  EXPECT_EQ(ReadAreaDefs(&defs, &why), -1);
  EXPECT_EQ(why, "FIFO: not a regular file");
}

TEST_F(CfgTest, ConfigFileFoundRegardlessOfCase) {
  Write("orvex.cfg", "NNTPPORT 4119\n");
  EXPECT_EQ(ReadConfig("ORVEX.CFG"), 0);
  EXPECT_EQ(NNTPPort, 4119);
}

TEST_F(CfgTest, LogPathIsResolved) {
  fs::create_directory(fs::path(dir_) / "Logs");
  Write("old/Server.Log", "x\n");
  struct Case {
    const char* text;
    const char* path;
  };
  // Values are upper-cased before the lookup, so LOGS/ORVEX.LOG has to be matched with the real
  // directory Logs; a file that does not exist yet keeps its upper-case name. A path whose
  // directory is absent leaves LogPath empty, but the configuration itself is still accepted.
  const Case cases[] = {
      {"LOGFILE logs/orvex.log\n", "Logs/ORVEX.LOG"},     // created later, spelled as given
      {"LOGFILE old/server.log\n", "old/Server.Log"},     // existing file found
      {"LOGFILE nodir/orvex.log\n", ""},                 // no such directory: no log
      {"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A leftover path is planted so that the cases expecting an empty LogPath show that it was
    // really cleared.
    snprintf(LogPath, sizeof LogPath, "stale");
    CfgDefaults();
    EXPECT_EQ(Config(c.text), 0);
    EXPECT_EQ(out_, "");
    EXPECT_STREQ(LogPath, c.path);
  }
}

// ---- Area list ------------------------------------------------------------

struct AreaView {
  std::string name, path;
  char enabl;
};

// Copies the records into strings that can be compared. The count comes from the upper half of rc,
// so rc must belong to the list pAreas currently holds; zero or a failure gives an empty vector
// without touching pAreas.
std::vector<AreaView> Areas(int rc) {
  std::vector<AreaView> v;
  if (rc <= 0) return v;
  for (int i = 0; i < (rc >> 16); ++i) v.push_back({pAreas[i].name, pAreas[i].path, pAreas[i].enabl});
  return v;
}

TEST_F(CfgTest, SquishPicksEchoAreasWithTheFlag) {
  // Four lines qualify. The others fall out because the keyword differs (NetArea, BadArea,
  // EchoAreas), because the flag is absent (NOSQUISH), or because it stands behind a semicolon
  // (OLD). None of the message base paths exists here, so an area is listed without its base being
  // present.
  int rc = Squish(
      "; area list\n"
      "NetArea    NET.MAIL    msgbase/net      -$\n"
      "BadArea    BAD_ECHO    msgbase/bad      -$\n"
      "EchoArea   fido.test   msgbase/Fido.Test -$ 2:5020/1\n"
      "ECHOAREA   NOSQUISH    msgbase/nosq         2:5020/1\n"
      "echoarea   OLD         msgbase/old      2:5020/1 ; -$ once\n"
      "EchoAreas  PLURAL      msgbase/plural   -$\n"
      " \t echoarea\tTabbed\tp/t\t-$\n"
      "ECHOAREA   A-$         B\n"
      "EchoArea   fido.test   other            -$\n");
  EXPECT_EQ(out_, "");
  // This must hold before the records are indexed below, as a shorter list would be read past its
  // end.
  ASSERT_EQ(rc, (4 << 16) | 4);
  auto a = Areas(rc);
  EXPECT_EQ(a[0].name, "FIDO.TEST");
  EXPECT_EQ(a[0].path, "MSGBASE/FIDO.TEST");
  EXPECT_EQ(a[1].name, "TABBED");
  EXPECT_EQ(a[1].path, "P/T");
  EXPECT_EQ(a[2].name, "A-$");  // the flag may stand anywhere in the line
  EXPECT_EQ(a[2].path, "B");
  EXPECT_EQ(a[3].name, "FIDO.TEST");  // same tag twice: two records
  EXPECT_EQ(a[3].path, "OTHER");
  for (int i = 0; i < 4; ++i) {
    const Area_& r = pAreas[i];
    EXPECT_EQ(r.enabl, 'Y');
    EXPECT_EQ(r.avail.load(), '-');
    EXPECT_EQ(r.nmes.load(), 0);
    EXPECT_EQ(r.sqdsize.load(), 0);
    EXPECT_EQ(r.first.load(), 0);
    EXPECT_EQ(r.last.load(), 0);
    EXPECT_EQ(r.links.load(), 0);
    EXPECT_EQ(r.pSqi, nullptr);
    EXPECT_EQ(r.pSqh, nullptr);
    EXPECT_EQ(r.pSqb, nullptr);
  }
}

TEST_F(CfgTest, SquishMissingTokens) {
  // Tokens are taken by position and the flag is looked for separately, so in the first line "-$"
  // is the tag and the path is empty, and in the second it is the path. Both lines still count as
  // flagged.
  int rc = Squish("ECHOAREA -$\nEchoArea TAG -$ 2:5020/1\n");
  ASSERT_EQ(rc, (2 << 16) | 2);
  auto a = Areas(rc);
  EXPECT_EQ(a[0].name, "-$");
  EXPECT_EQ(a[0].path, "");
  EXPECT_EQ(a[1].name, "TAG");
  EXPECT_EQ(a[1].path, "-$");
}

TEST_F(CfgTest, SquishNoAreaLine) {
  const char* cases[] = {"", "; only\n", "NetArea X y -$\nEchoArea Z z\n",
                         "EchoArea LAST last -$"};  // no line feed: ignored
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Finding no area is a result of 0, distinct from the -1 of a file that cannot be opened.
    EXPECT_EQ(Squish(text), 0);
    EXPECT_EQ(pAreas, nullptr);
    EXPECT_EQ(out_, "");
  }
}

TEST_F(CfgTest, SquishCannotOpen) {
  fs::create_directory(fs::path(dir_) / "sqdir");
  for (const char* name : {"absent.cfg", "sqdir", ""}) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadSquishCfg(name), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("- Cannot open file: <") + name + ">\n");
  }
}

TEST_F(CfgTest, SquishPatterns) {
  struct Case {
    const char* name;
    const char* patterns;  // main configuration lines
    const char* enabl;     // expected flag per tag below
  };
  // Tags, in order: FIDO.LOCAL FIDO.GENERAL FIDO.TEST TESTAREA OTHER
  const Case cases[] = {
      {"no patterns", "", "YYYYY"},
      {"exclude then include", "AREAEXCL fido\nAREAINCL fido.local\n", "YnnYY"},
      {"include then exclude", "AREAINCL fido.local\nAREAEXCL fido\n", "nnnYY"},
      {"substring anywhere", "AREAEXCL TEST\n", "YYnnY"},
      {"empty pattern matches all", "AREAEXCL\n", "nnnnn"},
      {"empty then include", "AREAEXCL\nAREAINCL LOCAL\nAREAINCL OTHER\n", "YnnnY"},
      {"no match stays enabled", "AREAEXCL NOWHERE\n", "YYYYY"},
  };
  const char* list =
      "EchoArea fido.local   p/l -$\n"
      "EchoArea fido.general p/g -$\n"
      "EchoArea fido.test    p/t -$\n"
      "EchoArea testarea     p/a -$\n"
      "EchoArea other        p/o -$\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CfgDefaults();
    // The patterns have to be loaded before the list, because the flag is set while the areas are
    // read.
    ASSERT_EQ(Config(c.patterns), 0);
    int rc = Squish(list);
    int enabled = int(std::count(c.enabl, c.enabl + 5, 'Y'));
    // Excluded areas stay in the list and count in the upper half; only the lower half drops.
    // "YnnYY" gives five areas with three enabled.
    ASSERT_EQ(rc, (5 << 16) | enabled);
    std::string got;
    for (const AreaView& a : Areas(rc)) got += a.enabl;
    EXPECT_EQ(got, c.enabl);
  }
}

TEST_F(CfgTest, SquishLineEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tags;
  };
  // The literal is split after \x1A because the E of EchoArea is a hexadecimal digit and would be
  // taken into the escape. A Ctrl-Z inside a line cuts off its line feed too, so that line is
  // dropped as unfinished. In the last row 16 characters and 495 spaces fill one 511-character
  // piece; the tail naming M is a line without a flag, so M is not listed.
  const Case cases[] = {
      {"CR LF", "EchoArea A pa -$\r\nEchoArea B pb\r -$\r\n", {"A", "B"}},
      {"Ctrl-Z ends the file", "EchoArea A pa -$\n\x1A" "EchoArea B pb -$\n", {"A"}},
      {"Ctrl-Z inside the last line", "EchoArea A pa -$\nEchoArea B pb -$\x1A\n", {"A"}},
      {"last line without line feed", "EchoArea A pa -$\nEchoArea B pb -$", {"A"}},
      {"NUL ends the line text", Bytes("EchoArea A pa -$\0x\nEchoArea B\0 -$\n"), {"A"}},
      {"long comment line, tail is a line", ";" + std::string(510, 'c') + "EchoArea T pt -$\n", {"T"}},
      {"long area line, tail is a line",
       "EchoArea L pl -$" + std::string(495, ' ') + "EchoArea M pm\n", {"L"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = Squish(c.text);
    std::vector<std::string> got;
    for (const AreaView& a : Areas(rc)) got.push_back(a.name);
    EXPECT_EQ(got, c.tags);
    if (rc > 0) {
      // Each path in the table is 'p' and the tag in lower case, so upper-casing gives 'P'
      // followed by the tag.
      EXPECT_EQ(Areas(rc)[0].path, "P" + c.tags[0]);
    }
  }
}

TEST_F(CfgTest, SquishTooLongTagOrPathIsSkipped) {
  struct Case {
    size_t tag, path;
    bool taken;
  };
  // The longest accepted tag is 127 characters and the longest accepted path 251; each is tried at
  // the limit and one above it.
  const Case cases[] = {{127, 10, true}, {128, 10, false}, {10, 251, true}, {10, 252, false},
                        {300, 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.path));
    std::string line = "EchoArea " + std::string(c.tag, 't') + " " + std::string(c.path, 'p') + " -$\n";
    // The long line sits between two ordinary ones, so finding LAST at the end shows that skipping
    // it did not stop the reading.
    int rc = Squish("EchoArea FIRST f -$\n" + line + "EchoArea LAST l -$\n");
    auto a = Areas(rc);
    ASSERT_EQ(a.size(), c.taken ? 3u : 2u);
    EXPECT_EQ(a.back().name, "LAST");
    if (c.taken) {
      EXPECT_EQ(out_, "");
      EXPECT_EQ(a[1].name, std::string(c.tag, 'T'));
      EXPECT_EQ(a[1].path, std::string(c.path, 'P'));
    } else {
      EXPECT_EQ(out_.rfind("- ", 0), 0u) << out_;
      EXPECT_EQ(Count(out_, "\n"), 1) << out_;  // one complaint, not one per pass
    }
  }
}

TEST_F(CfgTest, SquishTooManyAreas) {
  // The area count sits in the upper half of a signed int, where 32767 is the largest value that
  // keeps the result positive; one more would look like a failure. The three lines beyond it are
  // dropped with a single complaint.
  const int lines = 32767 + 3;
  std::string text;
  for (int i = 0; i < lines; ++i) text += "EchoArea A" + std::to_string(i) + " p -$\n";
  ASSERT_EQ(Config("AREAEXCL A1\n"), 0);
  int rc = Squish(text);
  EXPECT_GT(rc, 0);
  EXPECT_EQ(rc >> 16, 32767);
  // A1, A10..A19, A100..A199, A1000..A1999, A10000..A19999 are excluded.
  EXPECT_EQ(rc & 0xFFFF, 32767 - (1 + 10 + 100 + 1000 + 10000));
  EXPECT_STREQ(pAreas[32766].name, "A32766");
  EXPECT_EQ(out_.rfind("- ", 0), 0u) << out_;
  EXPECT_EQ(Count(out_, "\n"), 1) << out_;
}

TEST_F(CfgTest, SquishSampleConfiguration) {
  fs::path src = fs::path(ORVEX_SOURCE_DIR) / "tests" / "fixtures" / "smapi-sample" / "squish.cfg";
  ASSERT_TRUE(fs::exists(src)) << src;
  // The copy makes the sample the file that SQUISH.CFG finds in the current directory.
  fs::copy_file(src, fs::path(dir_) / "squish.cfg");
  testing::internal::CaptureStdout();
  int rc = ReadSquishCfg("SQUISH.CFG");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(rc, (3 << 16) | 3);
  auto a = Areas(rc);
  EXPECT_EQ(a[0].name, "SAMPLE.GENERAL");
  EXPECT_EQ(a[0].path, "MSGBASE/SAMPLE.GENERAL");
  EXPECT_EQ(a[1].name, "SAMPLE.REUSE");
  EXPECT_EQ(a[1].path, "MSGBASE/SAMPLE.REUSE");
  EXPECT_EQ(a[2].name, "SAMPLE.EMPTY");
  EXPECT_EQ(a[2].path, "MSGBASE/SAMPLE.EMPTY");
}

// The settings for a running mail processor: good values taken, bad ones
// refused with a complaint that names the keyword.
TEST_F(CfgTest, LiveMailSettings) {
  struct Case {
    const char* text;
    int rc;
    int rescan, numbers, cache;
    bool keep;
  };
  // The upper limits are tried from both sides for Rescan (86400 taken, 86401 refused) and from
  // above for AreaCache. These keywords are stricter than NNTPPORT, which reads 2000abc as 2000:
  // here "10s" and a missing value are errors. The expected settings in refused rows are not
  // compared.
  const Case cases[] = {
      {"Rescan 60\nArticleNumbers stable\nAreaCache 256\nKeepTexts no\n", 0, 60, 1, 256, false},
      {"RESCAN 0\narticlenumbers INDEX\nareacache 0\nkeeptexts YES\n", 0, 0, 0, 0, true},
      {"Rescan 86400\n", 0, 86400, 0, 0, true},
      {"Rescan -5\n", -1, 0, 0, 0, true},
      {"Rescan 10s\n", -1, 0, 0, 0, true},
      {"Rescan\n", -1, 0, 0, 0, true},
      {"Rescan 86401\n", -1, 0, 0, 0, true},
      {"ArticleNumbers unique\n", -1, 0, 0, 0, true},
      {"ArticleNumbers\n", -1, 0, 0, 0, true},
      {"AreaCache lots\n", -1, 0, 0, 0, true},
      {"AreaCache 1048577\n", -1, 0, 0, 0, true},
      {"KeepTexts maybe\n", -1, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CfgDefaults();
    EXPECT_EQ(Config(c.text), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out_, "");
      EXPECT_EQ(Rescan, c.rescan);
      EXPECT_EQ(ArtNumbers, c.numbers);
      EXPECT_EQ(AreaCacheMb, c.cache);
      EXPECT_EQ(KeepTexts, c.keep);
    } else {
      EXPECT_EQ(out_.rfind("- ", 0), 0u) << out_;
      // The keyword is everything before the first space or line feed. The search is
      // case-sensitive, so the complaint must spell it as the refused rows do.
      std::string kw(c.text, strcspn(c.text, " \n"));
      EXPECT_NE(out_.find(kw), std::string::npos) << out_;
    }
  }
}

}  // namespace

// ---- Posting ------------------------------------------------------------

TEST_F(CfgTest, PostingKeywordsAndTheNodesData) {
  ASSERT_EQ(Config("Commands rfc3977\nHeaders rfc5536\nPosting yes\nPostAreas fido.*,!fido.local\n"
                   "PostCharset LATIN-1\nMaxPostSize 10000\nOrigin   My node, the city  ; note\n"),
            0)
      << out_;
  // The charset alias is stored under its canonical name, and Origin keeps its inner spaces and
  // comma but loses the blanks around it and the comment.
  EXPECT_TRUE(PostingOn);
  EXPECT_STREQ(PostAreasN, "fido.*,!fido.local");
  EXPECT_STREQ(PostCharsetN, "ISO-8859-1");
  EXPECT_EQ(MaxPostSize, 10000);
  EXPECT_STREQ(OriginN, "My node, the city");
  Write("fido.cfg",
        "Address 2:5020/1.0@fidonet\nAddress 2:5020/9\nSysop Test Sysop\nOrigin From fidoconfig\n"
        "EchoTossLog toss.log\nSeqOutrun 2y\n"
        "EchoArea FIDO.TEST base/test -b Squish -a 2:5020/7\nEchoArea Fido.Local base/l -b Jam\n");
  testing::internal::CaptureStdout();
  // The captured text is fetched exactly once either way: the streamed message is evaluated only
  // when the assertion fails, and the test then ends; otherwise the next line closes the capture.
  ASSERT_EQ(PostSetup(true, "fido.cfg"), 0) << testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStdout();
  // Of the two Address lines the first is the node's own. An area's -a option replaces it for that
  // area only, as FIDO.TEST shows next, and areas are looked up regardless of case.
  EXPECT_EQ(PostNode.addr, "2:5020/1.0@fidonet");
  EXPECT_EQ(PostAddrFor("fido.test"), "2:5020/7");
  EXPECT_EQ(PostAddrFor("FIDO.LOCAL"), "2:5020/1.0@fidonet");
  // The tag comes back in the spelling of the node's configuration, not in that of the query.
  EXPECT_EQ(PostTagFor("FIDO.LOCAL"), "Fido.Local");
  // Both files give an origin, and the one from the main configuration wins.
  EXPECT_EQ(PostNode.origin, "My node, the city");
  EXPECT_EQ(PostNode.tosslog, "toss.log");
  // A year counts as 365 days, so 2y is 63072000 seconds.
  EXPECT_EQ(PostNode.outrun, int64_t(2) * 365 * 86400);
  EXPECT_TRUE(PostAllowed("FIDO.TEST"));
  // FIDO.LOCAL matches fido.* but is taken out by !fido.local; RU.TEST matches no pattern at all,
  // so it is not allowed either.
  EXPECT_FALSE(PostAllowed("FIDO.LOCAL"));
  EXPECT_FALSE(PostAllowed("RU.TEST"));
}

TEST_F(CfgTest, PostingBadValuesAreRefused) {
  // The rows mix unknown words, a malformed pattern, a number that is well formed but too small,
  // and missing values. IBM1047 is an existing charset, an EBCDIC one, and is refused like an
  // unknown name.
  const char* const bad[] = {"Posting maybe", "PostAreas a[b", "PostCharset X-NO-SUCH", "PostCharset IBM1047",
                             "MaxPostSize 10", "MaxPostSize 12x", "Origin", "EchoTossLog"};
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Config(std::string(line) + "\n"), -1);
    EXPECT_EQ(out_.rfind("- ", 0), 0u) << out_;
  }
}

TEST_F(CfgTest, PostingNeedsTheFullSetAndAnAddress) {
  // This file has no Address line, which is what the third case below depends on.
  Write("fido.cfg", "Sysop Nobody\nEchoArea A base/a -b Squish\n");
  Write("squish.cfg", "Address 2:5030/204\nEchoToss echotoss.log\nOrigin Amber Coast\n");
  const struct {
    const char* cfg;
    bool fido;
    const char* file;
    const char* complaint;  // "" when accepted
  } cases[] = {
      {"Posting yes\n", true, "fido.cfg", "needs Commands rfc3977 and Headers rfc5536"},
      {"Commands rfc3977\nPosting yes\n", true, "fido.cfg", "needs Commands rfc3977"},
      {"Commands rfc3977\nHeaders rfc5536\nPosting yes\n", true, "fido.cfg", "needs the node's address"},
      {"Commands rfc3977\nHeaders rfc5536\nPosting yes\n", false, "squish.cfg", ""},
      {"Posting no\n", true, "fido.cfg", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg);
    CfgDefaults();
    // Every text here is accepted by the reader; what posting needs from several settings together
    // is judged only by PostSetup.
    ASSERT_EQ(Config(c.cfg), 0) << out_;
    testing::internal::CaptureStdout();
    int rc = PostSetup(c.fido, c.file);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, *c.complaint ? -1 : 0) << out;
    if (*c.complaint) {
      EXPECT_NE(out.find(c.complaint), std::string::npos) << out;
    }
  }
  EXPECT_EQ(PostNode.addr, "");  // the last case: posting off, nothing read
  // The last case left PostNode empty, so the accepted Squish setup is repeated to look at what it
  // takes from the file.
  CfgDefaults();
  ASSERT_EQ(Config("Commands rfc3977\nHeaders rfc5536\nPosting yes\n"), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(PostSetup(false, "squish.cfg"), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(PostNode.addr, "2:5030/204");
  EXPECT_EQ(PostNode.tosslog, "echotoss.log");
  EXPECT_EQ(PostNode.origin, "Amber Coast");
  // No PostCharset was configured, so the setup has to supply the value.
  EXPECT_STREQ(PostCharsetN, "IBM866");  // DefaultCharset
}
