// The base writer's layout, read back as raw bytes at the format's offsets,
// and the sqwrite tool's text format.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <string>
#include <vector>

#include "sqwrite.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing output is first noticed by
// the size and offset checks of the tests.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds the value byte by byte, low byte first, so neither host byte order nor alignment matters.
// A read past the end records a failure and returns a marker, letting the rest of the test run
// without touching memory outside the string.
uint32_t U32(const std::string& b, size_t at) {
  EXPECT_LE(at + 4, b.size()) << "read at " << at;
  if (at + 4 > b.size()) return 0xDEADBEEF;
  auto p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
int32_t S32(const std::string& b, size_t at) { return int32_t(U32(b, at)); }
// Unlike U32, an out-of-range read records no failure here; the marker has to fail the caller's
// comparison.
uint16_t U16(const std::string& b, size_t at) {
  if (at + 2 > b.size()) return 0xDEAD;
  return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

// Offsets of the format, written out here once more on purpose.
constexpr size_t kFrame = 28, kMsgHdr = 238, kCtrl = kFrame + kMsgHdr;

// Gives each test its own directory and the bytes of the base last read back. Frame() looks
// offsets up in sqi, so it means something only after Write(), or after a test has loaded both
// strings itself.
class SqwriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, which needs a writable string; dir takes the finished
    // name only after the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "sqwrite-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes msgs and reads both files back.
  void Write(const std::vector<SqwMsg>& msgs, const SqwOptions& opt = {}) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with
    // whatever sqd and sqi held before.
    ASSERT_EQ(SqwWrite((dir / "base").string(), msgs, opt), 0);
    sqd = Slurp(dir / "base.sqd");
    sqi = Slurp(dir / "base.sqi");
  }
  // The frame of the i-th index entry (from 0).
  size_t Frame(size_t i) { return U32(sqi, i * 12); }

  fs::path dir;
  std::string sqd, sqi;
};

// Leaves id alone, so the writer numbers the message unless the test sets one. The fixed date,
// addressee and control lines let tests compare against known bytes.
SqwMsg Msg(const std::string& from, const std::string& subj, const std::string& text) {
  SqwMsg m;
  m.from = from;
  m.to = "All";
  m.subj = subj;
  m.datew = SqwDate(1996, 3, 2, 9, 15, 40);
  m.ctrl = SqwCtrl("2:5030/204", "31c8a0f4", {"PID: Test 1"});
  m.text = text;
  return m;
}

// The first case by hand: the date half is 16<<9 | 3<<5 | 2 = 8290, the time half 9<<11 | 15<<5 |
// 40/2 = 18932, and 18932 * 65536 + 8290 = 1240735842. Second 41 also halves to 20, hence the same
// value. The cases with month 0 or 15 show that fields are packed as given, without a calendar
// check.
TEST(SqwDateTest, PacksEveryField) {
  struct Case {
    const char* name;
    int y, mo, d, h, mi, s;
    uint32_t want;
  } cases[] = {
      // The value a mail processor stored for this date in the sample bases.
      {"sample base date", 1996, 3, 2, 9, 15, 40, 1240735842u},
      {"odd second rounds down", 1996, 3, 2, 9, 15, 41, 1240735842u},
      {"earliest", 1980, 0, 0, 0, 0, 0, 0u},
      {"every bit set", 2107, 15, 31, 31, 63, 63, 0xFFFFFFFFu},
      {"day bits 0-4", 1980, 0, 17, 0, 0, 0, 17u},
      {"month bits 5-8", 1980, 12, 0, 0, 0, 0, 12u << 5},
      {"year bits 9-15", 2000, 0, 0, 0, 0, 0, 20u << 9},
      {"seconds/2 bits 16-20", 1980, 0, 0, 0, 0, 58, 29u << 16},
      {"minutes bits 21-26", 1980, 0, 0, 0, 45, 0, 45u << 21},
      {"hours bits 27-31", 1980, 0, 0, 23, 0, 0, 23u << 27},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SqwDate(c.y, c.mo, c.d, c.h, c.mi, c.s), c.want) << c.name;
}

TEST(SqwCtrlTest, MsgIdFirstThenKludgesEachAfterSoh) {
  // A hex escape takes in every hex digit that follows, so these literals work because M, R and P
  // are not hex digits. A kludge starting with A to F needs the literal split after \x01.
  EXPECT_EQ(SqwCtrl("2:5020/1", "0a1b2c3d"), "\x01MSGID: 2:5020/1 0a1b2c3d");
  EXPECT_EQ(SqwCtrl("2:5020/1", "0a1b2c3d", {"REPLY: 2:5030/204 31c8a0f4", "PID: X"}),
            "\x01MSGID: 2:5020/1 0a1b2c3d\x01REPLY: 2:5030/204 31c8a0f4\x01PID: X");
}

TEST_F(SqwriteTest, BaseHeaderIndexAndFramesAtTheirOffsets) {
  std::vector<SqwMsg> msgs = {Msg("Lidia Korneeva", "Welcome", "Hello All!\rBye\r"),
                              Msg("Oskar Brandt", "Re: Welcome", "Hi\r")};
  // Only the second message gets a number, leaving a gap from 1 to 40. That tells the highest
  // number and the next one (40 and 41) apart from the message count of 2.
  msgs[1].id = 40;
  Write(msgs);

  // Base header.
  ASSERT_GE(sqd.size(), 256u);
  EXPECT_EQ(U16(sqd, 0), 256);
  EXPECT_EQ(S32(sqd, 4), 2);               // nummes
  EXPECT_EQ(U32(sqd, 8), 40u);             // highest
  EXPECT_EQ(U32(sqd, 20), 41u);            // next unique number
  EXPECT_EQ(sqd.substr(24, 5), std::string("base\0", 5));
  EXPECT_EQ(S32(sqd, 120), int32_t(sqd.size()));  // p_eof: the whole file is in use
  EXPECT_EQ(U16(sqd, 130), 28);            // fr_size

  // Index: one entry per message, ids as given or numbered; the first frame
  // directly follows the header, the next one directly follows it.
  ASSERT_EQ(sqi.size(), 24u);
  // An index entry is 12 bytes: frame offset at 0, message number at 4, hash of the addressee at
  // 8. The second entry therefore has its number at 12 + 4 = 16.
  EXPECT_EQ(S32(sqi, 4), 1);
  EXPECT_EQ(S32(sqi, 16), 40);
  // The value follows from shifting left by four bits and adding each lower-cased letter: 0x61,
  // then 0x610 + 0x6C = 0x67C, then 0x67C0 + 0x6C = 0x682C.
  EXPECT_EQ(U32(sqi, 8), 0x682Cu);         // the hash a mail processor stores for "All"
  const size_t f0 = Frame(0), f1 = Frame(1);
  EXPECT_EQ(f0, 256u);
  // frlen does not count the 28-byte frame header, so it has to be added when stepping. Here the
  // first message takes 238 + 40 + 16 = 294 bytes, and the second frame starts at 256 + 28 + 294 =
  // 578.
  EXPECT_EQ(f1, f0 + kFrame + U32(sqd, f0 + 12));
  EXPECT_EQ(U32(sqd, 104), f0);            // off_first
  EXPECT_EQ(U32(sqd, 108), f1);            // off_last
  EXPECT_EQ(f1 + kFrame + U32(sqd, f1 + 12), sqd.size());

  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const SqwMsg& m = msgs[i];
    const size_t f = Frame(i);
    const size_t ctrllen = m.ctrl.size() + 1;  // the NUL is counted
    EXPECT_EQ(U32(sqd, f), 0xAFAE4453u);
    EXPECT_EQ(U32(sqd, f + 4), i == 0 ? f1 : 0u);   // next
    EXPECT_EQ(U32(sqd, f + 8), i == 0 ? 0u : f0);   // prev
    EXPECT_EQ(U32(sqd, f + 16), kMsgHdr + ctrllen + m.text.size() + 1);  // msglen
    EXPECT_EQ(U32(sqd, f + 12), U32(sqd, f + 16));  // frlen: no slack
    EXPECT_EQ(U32(sqd, f + 20), ctrllen);
    EXPECT_EQ(U16(sqd, f + 24), 0);                 // type: normal frame

    const size_t h = f + kFrame;
    // Comparing one byte more than the name also checks the terminating NUL.
    EXPECT_EQ(sqd.substr(h + 4, m.from.size() + 1), m.from + '\0');
    EXPECT_EQ(sqd.substr(h + 40, 4), std::string("All\0", 4));
    EXPECT_EQ(sqd.substr(h + 76, m.subj.size() + 1), m.subj + '\0');
    EXPECT_EQ(U32(sqd, h + 164), m.datew);
    EXPECT_EQ(U32(sqd, h + 214), uint32_t(i == 0 ? 1 : 40));  // umsgid

    EXPECT_EQ(sqd.substr(f + kCtrl, ctrllen), m.ctrl + '\0');
    EXPECT_EQ(sqd.substr(f + kCtrl + ctrllen, m.text.size() + 1), m.text + '\0');
  }
}

// The fields lie back to back: 4 + 36 = 40, 40 + 36 = 76, 76 + 72 = 148. Sender and addressee are
// probed at exactly 36 bytes and at 50, the subject at 80, so a cut one byte off would show in the
// neighbouring field.
TEST_F(SqwriteTest, TextFieldsAreCutToTheirWidthAndMayFillIt) {
  SqwMsg m = Msg(std::string(36, 'F'), std::string(80, 'S'), "x\r");
  m.to = std::string(50, 'T');
  Write({m});
  const size_t h = Frame(0) + kFrame;
  EXPECT_EQ(sqd.substr(h + 4, 36), std::string(36, 'F'));   // no NUL: fills the field
  EXPECT_EQ(sqd.substr(h + 40, 36), std::string(36, 'T'));
  EXPECT_EQ(sqd.substr(h + 76, 72), std::string(72, 'S'));
  EXPECT_EQ(U32(sqd, h + 148), 0u);                           // nothing spilled past subj
  EXPECT_EQ(sqd.substr(Frame(0) + kCtrl, 8), "\x01MSGID: ");
}

TEST_F(SqwriteTest, SlackStaleBytesAndMissingNuls) {
  SqwMsg a = Msg("A", "reused frame", "new\r");
  // Without either NUL, ctrllen is the only thing that marks where control information ends and
  // text begins, and msglen the only end of the text.
  a.text_nul = false;
  a.ctrl_nul = false;
  a.slack = 20;
  // Eight stale bytes in 20 bytes of slack leave 12 to be filled with zeros.
  a.stale = "OLD TEXT";
  SqwMsg b = Msg("B", "no control", "plain\r");
  // Both the lines and the NUL must go for ctrllen to be 0, since a written NUL is counted in it.
  b.ctrl.clear();
  b.ctrl_nul = false;
  Write({a, b});

  const size_t f = Frame(0);
  const uint32_t ctrllen = U32(sqd, f + 20), msglen = U32(sqd, f + 16);
  EXPECT_EQ(ctrllen, a.ctrl.size());
  EXPECT_EQ(msglen, kMsgHdr + a.ctrl.size() + a.text.size());
  EXPECT_EQ(U32(sqd, f + 12), msglen + 20);                     // frlen = msglen + slack
  // The text runs straight into the stale bytes; the rest of the slack is zero.
  EXPECT_EQ(sqd.substr(f + kCtrl + ctrllen, 4 + 20), "new\rOLD TEXT" + std::string(12, '\0'));
  // The next frame starts after the slack, so a walk through the file must step by frlen; msglen
  // would land inside the old bytes.
  EXPECT_EQ(Frame(1), f + kFrame + msglen + 20);

  const size_t g = Frame(1);
  EXPECT_EQ(U32(sqd, g + 20), 0u);                              // ctrllen 0
  EXPECT_EQ(sqd.substr(g + kCtrl, 7), std::string("plain\r\0", 7));
}

TEST_F(SqwriteTest, BlankIndexEntriesBeyondNummes) {
  SqwOptions opt;
  opt.blank_index_entries = 2;
  Write({Msg("A", "one", "1\r")}, opt);
  EXPECT_EQ(S32(sqd, 4), 1);
  ASSERT_EQ(sqi.size(), 36u);
  // The index has 36 / 12 = 3 entries while the header counts one message, so the index size alone
  // does not give the message count.
  for (size_t e : {1u, 2u}) {
    EXPECT_EQ(S32(sqi, e * 12), 0) << e;
    EXPECT_EQ(S32(sqi, e * 12 + 4), -1) << e;
    EXPECT_EQ(U32(sqi, e * 12 + 8), 0xFFFFFFFFu) << e;
  }
}

TEST_F(SqwriteTest, FileOrderPlacesFramesButIndexAndChainKeepMessageOrder) {
  std::vector<SqwMsg> msgs = {Msg("A", "first", "aaaa\r"), Msg("B", "second", "bb\r"),
                              Msg("C", "third", "c\r")};
  SqwOptions opt;
  // Lists message positions from 0 in the order their frames are laid down: the third message
  // first, then the first, then the second.
  opt.file_order = {2, 0, 1};
  Write(msgs, opt);

  // First byte after a frame, slack included; it reads sqd and sqi at the time of the call.
  auto end = [&](size_t i) { return Frame(i) + kFrame + U32(sqd, Frame(i) + 12); };
  EXPECT_EQ(Frame(2), 256u);                 // message 3 is first in the file
  EXPECT_EQ(Frame(0), end(2));
  EXPECT_EQ(Frame(1), end(0));
  EXPECT_EQ(S32(sqd, 120), int32_t(end(1)));
  EXPECT_EQ(end(1), sqd.size());
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(S32(sqi, i * 12 + 4), int32_t(i + 1));
    EXPECT_EQ(sqd.substr(Frame(i) + kFrame + 4, 2), msgs[i].from + '\0');
  }
  EXPECT_EQ(U32(sqd, 104), Frame(0));        // chain: 1 -> 2 -> 3
  EXPECT_EQ(U32(sqd, Frame(0) + 4), Frame(1));
  EXPECT_EQ(U32(sqd, Frame(1) + 4), Frame(2));
  EXPECT_EQ(U32(sqd, Frame(2) + 8), Frame(1));
  EXPECT_EQ(U32(sqd, 108), Frame(2));

  // The order must name every message exactly once: these are too short, name one twice, and name
  // a position that does not exist.
  for (std::vector<int> bad : {std::vector<int>{0, 1}, {0, 0, 1}, {0, 1, 3}}) {
    opt.file_order = bad;
    EXPECT_EQ(SqwWrite((dir / "bad").string(), msgs, opt), -1);
  }
}

TEST_F(SqwriteTest, EmptyBaseIsAHeaderAndAnEmptyIndex) {
  Write({});
  ASSERT_EQ(sqd.size(), 256u);
  EXPECT_EQ(S32(sqd, 4), 0);
  EXPECT_EQ(S32(sqd, 120), 256);
  EXPECT_EQ(U32(sqd, 104), 0u);
  EXPECT_TRUE(sqi.empty());
  // The writer does not create directories; a path it cannot open gives -1 even with no messages.
  EXPECT_EQ(SqwWrite((dir / "no-such-dir" / "base").string(), {}), -1);
}

// ---- The sqwrite tool.

int RunSqwrite(const fs::path& base, const fs::path& src) {
  std::string cmd = std::string("'") + SQWRITE_BIN + "' '" + base.string() + "' '" +
                    src.string() + "' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // A tool ended by a signal gives -1, which matches neither the success nor the refusal status
  // the tests expect.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Keys match in any case and blanks before a value are dropped. LF and CRLF both become CR, a lone
// dot is ordinary text, and a line of three percent signs loses one so that text can hold the
// separator. Bytes above 0x7F pass unchanged.
TEST_F(SqwriteTest, ToolBuildsMessagesFromTheTextFormat) {
  const std::string desc =
      "# comment\n"
      "From: Lidia\n"
      "to: All\n"
      "SUBJECT:   Welcome\n"
      "Date: 1996-03-02 09:15:41\n"
      "MsgId: 2:5030/204 31c8a0f4\n"
      "Kludge: REPLY: 2:5030/204 31c8a0e1\n"
      "Kludge: PID: Test 1\n"
      "\n"
      "Hello\r\n"
      ".\n"
      "\x8f\xe0\xa8\xa2\xa5\xe2\n"
      "%%%\n"
      "%%\n"
      "\n"
      "From: Arno\n"
      "Id: 9\n"
      "Date: 1996-14-00 09:15\n"
      "\n"
      "no msgid\n"
      "%%\n";
  // The temporary stream is closed at the end of the statement, so the tool finds the file
  // complete.
  std::ofstream(dir / "in.txt", std::ios::binary) << desc;
  ASSERT_EQ(RunSqwrite(dir / "base", dir / "in.txt"), 0);
  sqd = Slurp(dir / "base.sqd");
  sqi = Slurp(dir / "base.sqi");

  EXPECT_EQ(S32(sqd, 4), 2);
  ASSERT_EQ(sqi.size(), 24u);
  const size_t f = Frame(0), h = f + kFrame;
  EXPECT_EQ(sqd.substr(h + 4, 6), std::string("Lidia\0", 6));
  EXPECT_EQ(sqd.substr(h + 40, 4), std::string("All\0", 4));
  EXPECT_EQ(sqd.substr(h + 76, 8), std::string("Welcome\0", 8));
  EXPECT_EQ(U32(sqd, h + 164), 1240735842u);
  const std::string ctrl = "\x01MSGID: 2:5030/204 31c8a0f4\x01REPLY: 2:5030/204 31c8a0e1\x01PID: Test 1";
  ASSERT_EQ(U32(sqd, f + 20), ctrl.size() + 1);
  EXPECT_EQ(sqd.substr(f + kCtrl, ctrl.size() + 1), ctrl + '\0');
  const std::string text = "Hello\r.\r\x8f\xe0\xa8\xa2\xa5\xe2\r%%\r";
  EXPECT_EQ(sqd.substr(f + kCtrl + ctrl.size() + 1, text.size() + 1), text + '\0');

  const size_t g = Frame(1);
  EXPECT_EQ(S32(sqi, 16), 9);
  EXPECT_EQ(U32(sqd, g + 20), 0u);  // neither MsgId nor Kludge: no control information
  // Month 14 and day 0 are packed as they stand, and missing seconds count as 0.
  EXPECT_EQ(U32(sqd, g + kFrame + 164), SqwDate(1996, 14, 0, 9, 15, 0));
  EXPECT_EQ(sqd.substr(g + kCtrl, 10), std::string("no msgid\r\0", 10));
}

// In order: an unknown key, a date without a time, a year before 1980, a MsgId without its serial,
// a number with trailing letters, and a header line without a colon.
TEST_F(SqwriteTest, ToolRefusesBadRecordsAndWritesNothing) {
  const char* bad[] = {
      "From: A\nColour: red\n\ntext\n",
      "From: A\nDate: 1996-03-02\n\ntext\n",
      "From: A\nDate: 1979-12-31 23:59:59\n\ntext\n",
      "From: A\nMsgId: 2:5020/1\n\ntext\n",
      "From: A\nId: 12x\n\ntext\n",
      "no colon here\n\ntext\n",
  };
  for (const char* d : bad) {
    std::ofstream(dir / "in.txt", std::ios::binary | std::ios::trunc) << d;
    EXPECT_EQ(RunSqwrite(dir / "bad", dir / "in.txt"), 1) << d;
    // All cases share one output name, so a file left by one of them would fail the later ones
    // too.
    EXPECT_FALSE(fs::exists(dir / "bad.sqd")) << d;
  }
  // A record holding nothing but a comment is no message and no error: the result is an empty
  // base.
  std::ofstream(dir / "empty.txt", std::ios::binary) << "# only a comment\n%%\n";
  ASSERT_EQ(RunSqwrite(dir / "empty", dir / "empty.txt"), 0);
  EXPECT_EQ(fs::file_size(dir / "empty.sqd"), 256u);
  EXPECT_EQ(fs::file_size(dir / "empty.sqi"), 0u);
}

}  // namespace
