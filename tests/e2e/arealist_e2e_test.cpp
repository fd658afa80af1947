// Hostile area lists against the real server: variables that double line
// after line, includes of a FIFO, descriptions holding tabs and CRs. At
// start-up each is refused with a "- FILE:LINE:" complaint and exit status
// 1; at a rescan the server lives on with the areas it has and says why in
// an error line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"
#include "served_test.h"
#include "sqwrite.h"

using harness::Client;

namespace {

const char kHello[] = "201 orvex server ready - no posting allowed\r\n";

std::string Doubling() {
  std::string s = "set A=x\n";
  for (int i = 0; i < 40; ++i) s += "set A=[A][A]\n";
  return s;
}

class AreaListE2e : public ServedTest {
 protected:
  void SetUp() override {
    ServedTest::SetUp();
    SqwMsg m;
    m.from = "Sender";
    m.subj = "Subject";
    m.ctrl = SqwCtrl("2:5020/1", "0001");
    m.text = "text\r";
    ASSERT_EQ(SqwWrite(Base("one"), {m}), 0);
    ASSERT_EQ(SqwWrite(Base("two"), {m}), 0);
  }
  // Writes fido.cfg beside and moves it into place, as an editor saves it.
  void WriteList(const std::string& text) {
    ASSERT_TRUE(dir_.Write("fido.new", text));
    std::filesystem::rename(dir_ / "fido.new", dir_ / "fido.cfg");
  }
};

TEST_F(AreaListE2e, BadListAtStartUpIsRefusedWithItsPlace) {
  ASSERT_TRUE(mkfifo((dir_ / "fifo").c_str(), 0600) == 0);
  struct Case {
    std::string list;
    const char* complaint;
  } const cases[] = {
      {"EchoArea ONE msgbase/one -b Squish\n" + Doubling(),
       "- fido.cfg:18: line expands to more than 65536 bytes\n"},
      {"EchoArea ONE msgbase/one -b Squish\nInclude fifo\n",
       "- fifo: cannot open file: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    WriteList(c.list);
    ASSERT_TRUE(dir_.Write("orvex.cfg", "FidoConfig fido.cfg\n"));
    EXPECT_EQ(srv_.RunToExit(), 1) << srv_.Output();
    EXPECT_NE(srv_.Output().find(c.complaint), std::string::npos) << srv_.Output();
  }
}

// A rescan that cannot read the new list keeps the old one and says why;
// a good list later is taken as usual. Descriptions keep to one field.
TEST_F(AreaListE2e, RescanOfABadListKeepsTheAreas) {
  WriteList("EchoArea ONE msgbase/one -b Squish -d \"a\tb\rc\"\n");
  ASSERT_TRUE(mkfifo((dir_ / "fifo").c_str(), 0600) == 0);
  ASSERT_TRUE(srv_.Start("FidoConfig fido.cfg\nRescan 1\nCommands rfc3977\n")) << srv_.Output();
  Client c;
  ASSERT_TRUE(c.Connect(srv_.port()));
  ASSERT_EQ(c.Line(), kHello);
  const std::string want = "215 descriptions follow\r\none\ta b c\r\n.\r\n";
  EXPECT_EQ(c.CmdMulti("LIST NEWSGROUPS"), want);

  const std::string two = "EchoArea TWO msgbase/two -b Squish\n";
  WriteList("EchoArea ONE msgbase/one -b Squish\n" + two + Doubling());
  ASSERT_TRUE(srv_.WaitOutput(
      "Rescan: the area list cannot be read (fido.cfg:19: line expands to more than 65536 "
      "bytes), areas kept as they are\r\n"))
      << srv_.Output();
  WriteList("EchoArea ONE msgbase/one -b Squish\n" + two + "Include fifo\n");
  ASSERT_TRUE(srv_.WaitOutput("(fifo: cannot open file: not a regular file)")) << srv_.Output();
  EXPECT_EQ(c.CmdMulti("LIST NEWSGROUPS"), want);
  EXPECT_EQ(c.Cmd("GROUP two"), "411 No such news group\r\n");

  WriteList("EchoArea ONE msgbase/one -b Squish\n" + two);
  ASSERT_TRUE(srv_.WaitOutput("Rescan: 1 areas added")) << srv_.Output();
  EXPECT_EQ(c.Cmd("GROUP two"), "211 1 1 1 two group selected\r\n");
}

}  // namespace
