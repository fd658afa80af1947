// The appending writer: a message added to a Squish or a JAM base reads back
// whole; a write that fails at any step leaves the base readable with every
// old message as it was, and the next append works; a base another writer
// holds locked is waited for a bounded time; a damaged header is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/append.h"
#include "base/msgbase.h"
#include "jamwrite.h"
#include "sqwrite.h"

namespace fs = std::filesystem;

namespace {

// The strings are owned copies, so a result stays usable after Read has destroyed the view it came
// from.
struct Seen_ {
  std::string from, to, subj, ctrl, text;
};

// The parameter is the format letter: 'S' builds a Squish base, the other value a JAM base, and
// the same letter goes into area_.fmt. The test bodies are shared, and they branch on GetParam()
// just where the formats differ.
class AppendTest : public ::testing::TestWithParam<char> {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer. The
    // path is copied to dir_ only after that.
    std::string tmpl = (fs::temp_directory_path() / "orvex-append-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    base_ = (dir_ / "area").string();
    if (GetParam() == 'S') {
      // The old messages are laid down by the test writers, not by BaseAppend, so ExpectOld
      // compares against data that the tested code did not produce.
      std::vector<SqwMsg> msgs(3);
      for (int i = 0; i < 3; i++) {
        msgs[i].from = "Old " + std::to_string(i);
        msgs[i].to = "All";
        msgs[i].subj = "Subject " + std::to_string(i);
        // The loop digit completes an eight-digit serial. Message 1 gets 00000001, the very id
        // that the REPLY line of msg_ names.
        msgs[i].ctrl = SqwCtrl("2:5020/1", "0000000" + std::to_string(i));
        msgs[i].text = "Text " + std::to_string(i) + "\r";
      }
      ASSERT_EQ(SqwWrite(base_, msgs), 0);
    } else {
      std::vector<JamwMsg> msgs(3);
      for (int i = 0; i < 3; i++) {
        msgs[i].from = "Old " + std::to_string(i);
        msgs[i].to = "All";
        msgs[i].subj = "Subject " + std::to_string(i);
        msgs[i].ctrl = "\1MSGID: 2:5020/1 0000000" + std::to_string(i);
        msgs[i].text = "Text " + std::to_string(i) + "\r";
      }
      ASSERT_EQ(JamwWrite(base_, msgs), 0);
    }
    // The path carries no extension. Tests that touch a file directly add .sqd or .jhr to base_
    // themselves.
    snprintf(area_.path, sizeof area_.path, "%s", base_.c_str());
    area_.fmt = GetParam();
    msg_.from = "Anna Smirnova";
    msg_.to = "Ivan Petrov";
    msg_.subj = "Re: Hello";
    msg_.written = MsgDate_{2026, 12, 24, 13, 5, 30};
    // The same moment as written, read as UTC: 24 December 2026 13:05:30 is 1798117530 seconds
    // after 1970.
    msg_.now = 1798117530;
    msg_.orig = FtnAddr_{2, 5020, 7, 0};
    // Each kludge starts with \1 and nothing separates or ends them. The tests compare this string
    // exactly, so its order and spacing are part of the expectation.
    msg_.ctrl = "\1MSGID: 2:5020/7 6b2d1e98\1REPLY: 2:5020/1 00000001\1PID: ORVEX 0.13"
                "\1CHRS: CP866 2\1TZUTC: 0300";
    msg_.text = "Hello Ivan!\r--- ORVEX 0.13\r * Origin: Test (2:5020/7)\r";
  }
  void TearDown() override {
    // AppendFailStep is shared by the whole process. It is cleared here too, because this runs
    // even when an ASSERT has left the test early.
    AppendFailStep = 0;
    fs::remove_all(dir_);
  }

  // A new view is opened on each call, so the result shows what the files hold now. A failed open
  // gives an empty list, and a message the view declines is skipped, so the size counts readable
  // messages and may be below Count().
  std::vector<Seen_> Read() {
    std::unique_ptr<BaseView> v;
    EXPECT_EQ(OpenBaseView(area_, &v), 0);
    std::vector<Seen_> out;
    if (!v) return out;
    for (int32_t i = 0; i < v->Count(); i++) {
      MsgView m;
      if (!v->Message(i, &m)) continue;
      // NULs at the end of the control block are dropped and the text is cut at its first NUL, so
      // padding in the stored form does not upset the comparisons.
      std::string ctrl(m.ctrl);
      while (!ctrl.empty() && ctrl.back() == '\0') ctrl.pop_back();
      std::string text(m.text.substr(0, m.text.find('\0')));
      out.push_back({std::string(m.from), std::string(m.to), std::string(m.subj), ctrl, text});
    }
    return out;
  }

  fs::path dir_;
  std::string base_;
  BaseId_ area_;
  AppendMsg_ msg_;
};

// The ASSERT keeps the loop from indexing past the end. It leaves this helper only, and the
// calling test goes on.
void ExpectOld(const std::vector<Seen_>& got, size_t n) {
  ASSERT_GE(got.size(), n);
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(got[i].from, "Old " + std::to_string(i));
    EXPECT_EQ(got[i].subj, "Subject " + std::to_string(i));
    EXPECT_EQ(got[i].text, "Text " + std::to_string(i) + "\r");
  }
}

// The second append runs on the base the first one left, so it also shows that the updated header
// and index are accepted again. Numbers go on from the three old messages: 4, then 5.
TEST_P(AppendTest, AppendedMessageReadsBackWhole) {
  uint32_t num = 0;
  ASSERT_EQ(BaseAppend(area_, msg_, 1000, &num), APPEND_OK);
  EXPECT_EQ(num, 4u);
  ASSERT_EQ(BaseAppend(area_, msg_, 1000, &num), APPEND_OK);
  EXPECT_EQ(num, 5u);
  std::vector<Seen_> got = Read();
  ASSERT_EQ(got.size(), 5u);
  ExpectOld(got, 3);
  for (size_t i = 3; i < 5; i++) {
    EXPECT_EQ(got[i].from, msg_.from);
    EXPECT_EQ(got[i].to, msg_.to);
    EXPECT_EQ(got[i].subj, msg_.subj);
    EXPECT_EQ(got[i].ctrl, msg_.ctrl);
    EXPECT_EQ(got[i].text, msg_.text);
  }
}

// A failure before each step: the old messages stay and nothing new is
// offered (JAM: a failed write of the base header after the index record
// only leaves its counts lagging, and the message stands); the next append
// then works and the base holds each message once.
TEST_P(AppendTest, FailedStepLeavesTheBaseAsItWas) {
  // The rounds share one base, which grows by one message each time. Squish goes from 3 to 7; JAM
  // ends at 8, since the append broken at step 4 stands as well.
  for (int step = 1; step <= 4; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    const size_t before = Read().size();
    AppendFailStep = step;
    uint32_t num = 0;
    const bool stands = GetParam() == 'J' && step == 4;
    EXPECT_EQ(BaseAppend(area_, msg_, 1000, &num), stands ? APPEND_OK : APPEND_WRITE);
    // Cleared before the next append, which has to run without an injected failure.
    AppendFailStep = 0;
    std::vector<Seen_> got = Read();
    EXPECT_EQ(got.size(), before + (stands ? 1 : 0));
    ExpectOld(got, 3);
    ASSERT_EQ(BaseAppend(area_, msg_, 1000, &num), APPEND_OK);
    got = Read();
    ASSERT_EQ(got.size(), before + (stands ? 2 : 1));
    EXPECT_EQ(got.back().text, msg_.text);
    EXPECT_EQ(got.back().ctrl, msg_.ctrl);
  }
}

TEST_P(AppendTest, LockedBaseIsWaitedForThenBusy) {
  const std::string lockfile = base_ + (GetParam() == 'S' ? ".sqd" : ".jhr");
  int fd = open(lockfile.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The zeroed structure matters: l_start stays at 0, so the lock covers the first byte, and l_pid
  // must be 0 for the F_OFD commands.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // An OFD lock belongs to this open file, not to the process. A classic process lock could not
  // keep out BaseAppend, which runs in the same process.
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  uint32_t num = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(BaseAppend(area_, msg_, 200, &num), APPEND_BUSY);
  // Just the lower bound is checked, as a loaded machine may take longer. The steady clock is not
  // moved by changes of the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  // Closing the one descriptor releases the lock, so the later append succeeds with the same 200
  // ms limit.
  close(fd);
  EXPECT_EQ(Read().size(), 3u);
  EXPECT_EQ(BaseAppend(area_, msg_, 200, &num), APPEND_OK);
  EXPECT_EQ(Read().size(), 4u);
}

TEST_P(AppendTest, DamagedHeaderIsRefused) {
  const std::string head = base_ + (GetParam() == 'S' ? ".sqd" : ".jhr");
  int fd = open(head.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Squish: more messages than the index holds; JAM: no signature.
  const unsigned char bad[4] = {0x40, 0, 0, 0};
  // The bytes read as 64 in little-endian order, against three messages in the base. They go to
  // offset 4 in Squish and over the start of the file in JAM.
  ASSERT_EQ(pwrite(fd, bad, 4, GetParam() == 'S' ? 4 : 0), 4);
  close(fd);
  uint32_t num = 0;
  EXPECT_EQ(BaseAppend(area_, msg_, 200, &num), APPEND_DAMAGED);
}

INSTANTIATE_TEST_SUITE_P(Formats, AppendTest, ::testing::Values('S', 'J'),
                         [](const ::testing::TestParamInfo<char>& i) {
                           return std::string(i.param == 'S' ? "Squish" : "Jam");
                         });

// The shared encodings against values worked by hand.
TEST(AppendEncodings, HashCrcAndDates) {
  EXPECT_EQ(JamCrc("all"), 0xC4E78E22u);
  EXPECT_EQ(JamCrc("ALL"), 0xC4E78E22u);
  EXPECT_EQ(SqNameHash("All"), SqNameHash("all"));
  // The date is in the low half and the time in the high half. 44 years after 1980, month 3 and
  // day 2 give 0x5862; 9 hours, 15 minutes and 40/2 seconds give 0x49F4.
  EXPECT_EQ(SqPackDate(MsgDate_{2024, 3, 2, 9, 15, 40}), 0x49F45862u);
  EXPECT_EQ(SqAzDate(MsgDate_{2024, 3, 2, 9, 15, 40}), "02 Mar 24  09:15:40");
  // The fields are taken as UTC, so the value does not depend on the zone of the machine.
  EXPECT_EQ(JamTime(MsgDate_{2024, 3, 2, 9, 15, 40}), 1709370940u);
  std::pair<uint16_t, std::string> sub;
  // A known kludge loses its name and gets its own id. CHRS, and a MSGID with no value, are kept
  // whole under 2000. INTL is refused.
  const struct {
    const char* line;
    bool kept;
    uint16_t id;
    const char* data;
  } cases[] = {{"MSGID: 2:5020/1 1", true, 4, "2:5020/1 1"}, {"REPLY: 2:5020/1 2", true, 5, "2:5020/1 2"},
               {"PID: X 1", true, 7, "X 1"},                 {"TZUTC: 0300", true, 2004, "0300"},
               {"CHRS: CP866 2", true, 2000, "CHRS: CP866 2"}, {"MSGID: ", true, 2000, "MSGID: "},
               {"INTL 2:1/1 2:1/2", false, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(JamKludge(c.line, &sub), c.kept);
    // A refused line has no result to compare, and sub is shared by the rounds.
    if (!c.kept) continue;
    EXPECT_EQ(sub.first, c.id);
    EXPECT_EQ(sub.second, c.data);
  }
}

}  // namespace
