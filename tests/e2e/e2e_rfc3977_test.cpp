// End-to-end tests of the full reader command set (Commands rfc3977): the
// real program on loopback over bases written by the writer tool. Replies
// are compared byte for byte; sizes in the overview are checked against the
// articles the server actually sends. Also the wildmat matcher on its own.
#include <gtest/gtest.h>
#include <utime.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "served_test.h"
#include "areas/snapshot.h"
#include "sqwrite.h"
#include "config/wildmat.h"

using harness::Client;
using harness::Server;
using harness::TempDir;

namespace {

// Builds one message for the writer. Calls leave out day to get 3 Feb 2001; TestMsgs passes 4 to 7
// so that its messages differ in date, which the NEWNEWS test relies on.
SqwMsg Msg(const std::string& from, const std::string& subj, const std::string& serial,
           const std::string& text, int day = 3) {
  SqwMsg m;
  m.from = from;
  m.to = "All";
  m.subj = subj;
  m.datew = SqwDate(2001, 2, day, 4, 5, 6);
  // An empty serial leaves just the PID line in the control block. Without a MSGID the server has
  // to make up an id, and kId3 shows the form it takes.
  m.ctrl = serial.empty() ? "\x01PID: test" : SqwCtrl("2:5020/1", serial, {"PID: test"});
  m.text = text;
  return m;
}

// FIDO.TEST: five messages; FIDO.OTHER: two; RU.LOCAL: one, excluded.
std::vector<SqwMsg> TestMsgs() {
  // Each message covers a case of its own: a plain text; an upper-case serial, lines that begin
  // with dots and no final \r; no MSGID; an empty text; a last article. Their order gives the
  // article numbers 1 to 5 and their days run from 3 to 7 Feb, so a change here shifts expected
  // numbers, sizes and dates in many tests.
  return {Msg("Ivan Petrov", "Hello", "0a1b2c01", "First line\rSecond line\r"),
          Msg("Anna", "Re: Hello", "0A1B2C02", ".dot\r..two\rend", 4),
          Msg("Nobody", "No id", "", "Text\r", 5),
          Msg("Empty", "Empty text", "0a1b2c04", "", 6),
          Msg("Last", "Fifth", "0a1b2c05", "Five\r", 7)};
}
std::vector<SqwMsg> OtherMsgs() {
  return {Msg("Other", "Other 1", "0b000001", "Other one\r"),
          Msg("Other", "Other 2", "0b000002", "Other two\r")};
}

// Three of these areas are special. RU.LOCAL has a base but is shut out by the AreaExcl LOCAL line
// in Start, FIDO.GONE has a base without messages, and FIDO.MISSING has no base at all. GROUP
// answers 411 for the excluded and the missing one, but selects the empty one.
const char kSquish[] =
    "EchoArea FIDO.TEST  msgbase/fido.test  -$\n"
    "EchoArea FIDO.OTHER msgbase/fido.other -$\n"
    "EchoArea RU.LOCAL   msgbase/ru.local   -$\n"
    "EchoArea FIDO.GONE  msgbase/fido.gone  -$\n"
    "EchoArea FIDO.MISSING msgbase/fido.missing -$\n";

const char kEchoList[] =
    "; echo list\n"
    "FIDO.TEST     Tests of\tthis system  \n"
    "fido.other Other things\n"
    "RU.LOCAL      Never shown: the area is excluded\n"
    "NO.SUCH       No such area\n";

// Also the expected reply to MODE READER, which repeats the greeting.
const char kHello[] = "201 orvex server ready - no posting allowed\r\n";

// SetUp writes the bases and the configuration but does not start the server, so a test can still
// change files or add settings before it calls Start.
class Rfc3977 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_ / "msgbase");
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.test", TestMsgs()), 0);
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.other", OtherMsgs()), 0);
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/ru.local", {Msg("L", "Local", "0c000001", "x\r")}), 0);
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.gone", {}), 0);  // an empty area
    ASSERT_TRUE(dir_.Write("squish.cfg", kSquish));
    ASSERT_TRUE(dir_.Write("echo.na", kEchoList));
  }
  void TearDown() override {
    // A test may have stopped the server itself or not have started it, so the exit status is
    // checked just for one that still runs.
    if (srv_.running()) {
      EXPECT_EQ(srv_.Stop(SIGTERM), 0) << srv_.Output().substr(0, 4000);
    }
    // Read after the stop, so that reports written while the server shuts down count as well.
    EXPECT_EQ(srv_.SanitizerReport(), "");
  }
  // The settings in extra come after the common ones. An ASSERT that fails in here returns from
  // this helper alone; the test that called it goes on and is marked as failed. The same holds for
  // Connect.
  void Start(const std::string& extra = "") {
    ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nAreaExcl LOCAL\nCommands rfc3977\n"
                           "Descriptions echo.na\n" + extra))
        << srv_.Output();
  }
  void Connect(Client& c) {
    ASSERT_TRUE(c.Connect(srv_.port()));
    // Takes the greeting off the stream. Without this the first Ask would read the greeting as its
    // reply, and each later reply would be one behind.
    ASSERT_EQ(c.Line(), kHello);
  }
  // Must stay above srv_: members are built in the order they are declared, and srv_ is built from
  // dir_.
  TempDir dir_;
  Server srv_{dir_};
};

// Reads one full reply: the status line and, for the codes that announce
// one, the block through its terminator.
std::string Reply(Client& c) {
  std::string r = c.Line();
  // Code 211 answers both GROUP and LISTGROUP, so the code alone does not tell whether a block
  // follows: "211 5 1 5 fido.test group selected" is a single line, "211 5 1 5 fido.test list
  // follows" opens a block. A new multi-line code has to be added here, or its block would be
  // taken for the replies to the next commands.
  static const std::regex multi("^(100|101|215|220|221|222|224|225|230|231) |^211 .* list follows");
  if (!std::regex_search(r, multi)) return r;
  // The bound keeps a reply without a terminator from looping for ever.
  for (int i = 0; i < 100000; ++i) {
    std::string l = c.Line();
    r += l;
    // A text line that is a lone dot arrives as "..", so ".\r\n" can be nothing but the
    // terminator. An empty result means that no further line came, and what was read so far is
    // returned for the comparison to report.
    if (l == ".\r\n" || l.empty()) break;
  }
  return r;
}
// One command, one whole reply. Tests that send several commands at once call Send and then Reply
// or Line for each answer.
std::string Ask(Client& c, const std::string& line) {
  c.Send(line + "\r\n");
  return Reply(c);
}

struct Step {
  // A plain pointer, often taken from a temporary string such as ("STAT " + kId1).c_str(). That
  // string lives until the end of the full expression, so the steps have to be written inside the
  // RunSteps call; kept in a variable first, they would dangle.
  const char* send;
  std::string want;
};

// The steps share one session, so the group and current article left by one step are what the next
// one starts from. A mismatch is reported with its command and the run goes on.
void RunSteps(Client& c, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.send);
    EXPECT_EQ(Ask(c, s.send), s.want);
  }
}

// An id is the serial, "@" and the address of the MSGID, in angle brackets: serial 0a1b2c01 from
// 2:5020/1 gives this one. The case of the serial is kept, hence the capitals in kId2.
const std::string kId1 = "<0a1b2c01@2:5020/1>";
const std::string kId2 = "<0A1B2C02@2:5020/1>";
const std::string kId3 = "<3.FIDO.TEST@news.orvex.invalid>";  // made up: no MSGID line
const std::string kOther1 = "<0b000001@2:5020/1>";

// The head of article 1 byte for byte, without the blank line that ends it, so that HEAD and
// ARTICLE can both be put together from it.
std::string Head1() {
  return "From: (Ivan Petrov)\r\nPath: Not!Any!Path\r\nNewsgroups: fido.test\r\n"
         "Subject: Hello\r\nMessage-ID: " + kId1 + "\r\nDate: 03 Feb 2001 04:05:06\r\n"
         "Xref: news.orvex.invalid fido.test:1\r\n";
}
// The final \r of the stored text yields an empty last line, so two written lines become three in
// the body. A text without a final \r, like "end" in message 2, gets no such extra line.
const std::string kBody1 = "First line\r\nSecond line\r\n\r\n";
// The size is worked out from the strings above: 179 octets of Head1, 2 for the blank line and 27
// of kBody1 make 208. The line count is the 3 lines of kBody1. The empty field before them is
// References.
const std::string kOver1 =
    "1\tHello\t(Ivan Petrov)\t03 Feb 2001 04:05:06\t<0a1b2c01@2:5020/1>\t\t208\t3\r\n";

// ---------------------------------------------------------------------------

TEST_F(Rfc3977, CommandsWithoutGroupAndLists) {
  Start();
  Client c;
  Connect(c);
  // Lists give the highest number before the lowest, so five articles read "5 1" and the empty
  // area "0 1", while GROUP puts the lowest first. Syntax errors and unknown commands echo the
  // line as the client typed it, with its case kept.
  RunSteps(c, {
      {"CAPABILITIES",
       "101 Capability list:\r\nVERSION 2\r\nREADER\r\nHDR\r\nOVER MSGID\r\n"
       "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\nNEWNEWS\r\nIMPLEMENTATION ORVEX 0.13\r\n"
       ".\r\n"},
      {"capabilities extra words", "501 command syntax error (capabilities extra words)\r\n"},
      {"mode reader", kHello},
      {"MODE STREAM", "501 command syntax error (MODE STREAM)\r\n"},
      {"POST", "440 posting not permitted\r\n"},
      {"IHAVE <a@b>", "500 command not recognized (IHAVE <a@b>)\r\n"},
      {"AUTHINFO USER x", "500 command not recognized (AUTHINFO USER x)\r\n"},
      {"XYZZY", "500 command not recognized (XYZZY)\r\n"},
      // No group yet: by number and range 412, by id from any area.
      {"STAT 1", "412 no newsgroup has been selected\r\n"},
      {"NEXT", "412 no newsgroup has been selected\r\n"},
      {"OVER", "412 no newsgroup has been selected\r\n"},
      {"OVER 1-2", "412 no newsgroup has been selected\r\n"},
      {"LISTGROUP", "412 no newsgroup has been selected\r\n"},
      {("STAT " + kId1).c_str(), "223 0 " + kId1 + " article retrieved - request text separately\r\n"},
      {"LIST", "215 list of newsgroups follows\r\nfido.test 5 1 n\r\nfido.other 2 1 n\r\nfido.gone 0 1 n\r\n.\r\n"},
      {"LIST ACTIVE fido.o*", "215 list of newsgroups follows\r\nfido.other 2 1 n\r\n.\r\n"},
      {"list active *,!*.other", "215 list of newsgroups follows\r\nfido.test 5 1 n\r\nfido.gone 0 1 n\r\n.\r\n"},
      {"LIST ACTIVE RU.*", "215 list of newsgroups follows\r\n.\r\n"},
      {"LIST ACTIVE fido.[", "501 command syntax error (LIST ACTIVE fido.[)\r\n"},
      {"LIST ACTIVE a,,b", "501 command syntax error (LIST ACTIVE a,,b)\r\n"},
      {"LIST NEWSGROUPS",
       "215 descriptions follow\r\nfido.test\tTests of this system\r\nfido.other\tOther things\r\n"
       ".\r\n"},
      {"LIST NEWSGROUPS *.TE?T", "215 descriptions follow\r\nfido.test\tTests of this system\r\n.\r\n"},
      {"LIST OVERVIEW.FMT",
       "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
       "References:\r\n:bytes\r\n:lines\r\n.\r\n"},
      {"LIST HEADERS", "215 headers and metadata items supported:\r\n:\r\n:bytes\r\n:lines\r\n.\r\n"},
      {"LIST HEADERS RANGE", "215 headers and metadata items supported:\r\n:\r\n:bytes\r\n:lines\r\n.\r\n"},
      {"LIST ACTIVE.TIMES", "501 command syntax error (LIST ACTIVE.TIMES)\r\n"},
      {"GROUP ru.local", "411 No such news group\r\n"},
      {"GROUP fido.missing", "411 No such news group\r\n"},
      {"GROUP", "501 command syntax error (GROUP)\r\n"},
  });
  // The clock moves, so the form alone is checked: 111 and fourteen digits, with hours up to 23
  // and minutes up to 59.
  std::string date = Ask(c, "DATE");
  EXPECT_TRUE(std::regex_match(date, std::regex("111 20\\d{6}([01]\\d|2[0-3])[0-5]\\d[0-6]\\d\r\n")))
      << date;
  // The opening line and one entry are compared, so other entries of the help text may change
  // without breaking this test.
  std::string help = Ask(c, "HELP");
  EXPECT_EQ(help.rfind("100 help text follows\r\n", 0), 0u) << help;
  EXPECT_NE(help.find("  OVER [range|<message-id>]\r\n"), std::string::npos) << help;
  EXPECT_EQ(Ask(c, "QUIT"), "205 closing connection - goodbye!\r\n");
}

TEST_F(Rfc3977, ArticlesByNumberCurrentAndMessageId) {
  Start();
  Client c;
  Connect(c);
  // The current article moves through the whole list: GROUP sets 1, NEXT goes to 2, STAT 5 to 5, a
  // refused NEXT stays there and LAST steps back to 4. Failed numbers and all lookups by id leave
  // it at 4, which the bare STAT near the end proves. A number too long for an integer gets 423
  // like any absent article, not a syntax error. In BODY of article 2 a line with a leading dot
  // gets one more.
  RunSteps(c, {
      {"group fido.test", "211 5 1 5 fido.test group selected\r\n"},
      // GROUP makes the first article the current one.
      {"STAT", "223 1 " + kId1 + " article retrieved - request text separately\r\n"},
      {"HEAD", "221 1 " + kId1 + " article retrieved - head follows\r\n" + Head1() + ".\r\n"},
      {"BODY 1", "222 1 " + kId1 + " article retrieved - body follows\r\n" + kBody1 + ".\r\n"},
      {"ARTICLE 1", "220 1 " + kId1 + " article retrieved - head and body follow\r\n" + Head1() +
                        "\r\n" + kBody1 + ".\r\n"},
      {"LAST", "422 no previous article in this group\r\n"},
      {"NEXT", "223 2 " + kId2 + " article retrieved - request text separately\r\n"},
      {"BODY", "222 2 " + kId2 + " article retrieved - body follows\r\n..dot\r\n...two\r\nend\r\n.\r\n"},
      {"STAT 5", "223 5 <0a1b2c05@2:5020/1> article retrieved - request text separately\r\n"},
      {"NEXT", "421 no next article in this group\r\n"},
      {"LAST", "223 4 <0a1b2c04@2:5020/1> article retrieved - request text separately\r\n"},
      {"STAT 6", "423 no such article number in this group\r\n"},
      {"STAT 0", "423 no such article number in this group\r\n"},
      {"STAT 99999999999999999999", "423 no such article number in this group\r\n"},
      {"STAT 1x", "501 command syntax error (STAT 1x)\r\n"},
      {"STAT 1 2", "501 command syntax error (STAT 1 2)\r\n"},
      // By message id: number 0, case kept, the current article stays 4.
      {("STAT " + kId2).c_str(), "223 0 " + kId2 + " article retrieved - request text separately\r\n"},
      {"STAT <0a1b2c02@2:5020/1>", "430 no such article found\r\n"},
      {("stat " + kId3).c_str(), "223 0 " + kId3 + " article retrieved - request text separately\r\n"},
      {("BODY " + kOther1).c_str(),
       "222 0 " + kOther1 + " article retrieved - body follows\r\nOther one\r\n\r\n.\r\n"},
      {"HDR Xref <0b000002@2:5020/1>", "225 headers follow\r\n0 news.orvex.invalid fido.other:2\r\n.\r\n"},
      {"STAT", "223 4 <0a1b2c04@2:5020/1> article retrieved - request text separately\r\n"},
      {"STAT <0c000001@2:5020/1>", "430 no such article found\r\n"},  // excluded area
      {"STAT <nobody@nowhere>", "430 no such article found\r\n"},
      {"STAT <>", "501 command syntax error (STAT <>)\r\n"},
      {"STAT <open", "501 command syntax error (STAT <open)\r\n"},
      {"STAT 0a1b2c01@2:5020/1", "501 command syntax error (STAT 0a1b2c01@2:5020/1)\r\n"},
  });
  std::string longid = "<" + std::string(245, 'x') + "@a.b>";  // 251 octets
  EXPECT_EQ(Ask(c, "STAT " + longid), "501 command syntax error (STAT " + longid + ")\r\n");
  // With the case above this pins the limit from both sides: 251 octets are a syntax error, 250
  // are looked up and merely not found.
  std::string maxid = "<" + std::string(244, 'x') + "@a.b>";  // 250 octets: a lookup
  EXPECT_EQ(Ask(c, "STAT " + maxid), "430 no such article found\r\n");
  // An empty group: 211 0 low low-1, and no current article.
  RunSteps(c, {
      {"GROUP FIDO.GONE", "211 0 1 0 fido.gone group selected\r\n"},
      {"STAT", "420 no current article has been selected\r\n"},
      {"NEXT", "420 no current article has been selected\r\n"},
      {"OVER", "420 no current article has been selected\r\n"},
      {"OVER 1-", "423 no articles in that range\r\n"},
      {"LISTGROUP", "211 0 1 0 fido.gone list follows\r\n.\r\n"},
      {("STAT " + kId1).c_str(), "223 0 " + kId1 + " article retrieved - request text separately\r\n"},
  });
}

TEST_F(Rfc3977, OverviewHeadersAndListgroup) {
  // Overview lines go out one by one while a log takes them, else as one
  // piece of the lines built at load: both must send the same bytes.
  for (const char* log : {"", "LogToScreen 10F\n"}) {
    SCOPED_TRACE(*log ? "overview lines sent as one piece" : "lines logged one by one");
    // The second round reuses the same Server object, so the one left from the first round has to
    // end first.
    if (srv_.running()) {
      ASSERT_EQ(srv_.Stop(SIGTERM), 0);
    }
    Start(log);
    Client c;
    Connect(c);
    // LISTGROUP selects the group and makes its first article current even when the range lists
    // nothing, so STAT gives 1 after "9-"; the failed LISTGROUPs in between change nothing. An
    // empty range is 423 for OVER and HDR but an empty list for XOVER and XHDR. By id the number
    // is 0, hence kOver1 with its first digit replaced. A header the article lacks gives a bare
    // number without a trailing blank.
    RunSteps(c, {
        {"LISTGROUP fido.other", "211 2 1 2 fido.other list follows\r\n1\r\n2\r\n.\r\n"},
        {"LISTGROUP FIDO.TEST 2-3", "211 5 1 5 fido.test list follows\r\n2\r\n3\r\n.\r\n"},
        {"LISTGROUP FIDO.TEST 4-", "211 5 1 5 fido.test list follows\r\n4\r\n5\r\n.\r\n"},
        {"LISTGROUP FIDO.TEST 9-", "211 5 1 5 fido.test list follows\r\n.\r\n"},
        {"LISTGROUP FIDO.TEST x-", "501 command syntax error (LISTGROUP FIDO.TEST x-)\r\n"},
        {"LISTGROUP NO.SUCH", "411 No such news group\r\n"},
        {"STAT", "223 1 " + kId1 + " article retrieved - request text separately\r\n"},
        {"OVER", "224 overview information follows\r\n" + kOver1 + ".\r\n"},
        {"OVER 1", "224 overview information follows\r\n" + kOver1 + ".\r\n"},
        {("OVER " + kId1).c_str(),
         "224 overview information follows\r\n0" + kOver1.substr(1) + ".\r\n"},
        {"OVER <none@here>", "430 no such article found\r\n"},
        {"OVER 4-", "224 overview information follows\r\n"
                    "4\tEmpty text\t(Empty)\t06 Feb 2001 04:05:06\t<0a1b2c04@2:5020/1>\t\t182\t1\r\n"
                    "5\tFifth\t(Last)\t07 Feb 2001 04:05:06\t<0a1b2c05@2:5020/1>\t\t182\t2\r\n.\r\n"},
        {"OVER 3-2", "423 no articles in that range\r\n"},
        {"OVER 6-", "423 no articles in that range\r\n"},
        {"OVER 99999999999999999999-99999999999999999999", "423 no articles in that range\r\n"},
        {"XOVER 3-2", "224 overview information follows\r\n.\r\n"},
        {"OVER -3", "501 command syntax error (OVER -3)\r\n"},
        {"OVER 1-2-3", "501 command syntax error (OVER 1-2-3)\r\n"},
        {"OVER 1 2", "501 command syntax error (OVER 1 2)\r\n"},
        {"HDR subject 1-2", "225 headers follow\r\n1 Hello\r\n2 Re: Hello\r\n.\r\n"},
        {"HDR FROM", "225 headers follow\r\n1 (Ivan Petrov)\r\n.\r\n"},
        {"HDR :lines 1-", "225 headers follow\r\n1 3\r\n2 3\r\n3 2\r\n4 1\r\n5 2\r\n.\r\n"},
        {"HDR Newsgroups 2", "225 headers follow\r\n2 fido.test\r\n.\r\n"},
        {"HDR X-No-Such 1-2", "225 headers follow\r\n1\r\n2\r\n.\r\n"},
        {("HDR message-id " + kId2).c_str(), "225 headers follow\r\n0 " + kId2 + "\r\n.\r\n"},
        {"HDR subject 7-", "423 no articles in that range\r\n"},
        {"XHDR subject 7-", "221 subject fields follow\r\n.\r\n"},
        {"XHDR Message-ID 3", "221 Message-ID fields follow\r\n3 " + kId3 + "\r\n.\r\n"},
        {"HDR", "501 command syntax error (HDR)\r\n"},
    });
    // :bytes and :lines agree with the articles as they are sent: octets of
    // the unstuffed article through the last line end, and lines of the body.
    std::string over = Ask(c, "OVER 1-5");
    // Captures the number, the size and the line count. The two tabs in a row stand for the empty
    // References field; a message with references would not match and would be missing from the
    // count in seen.
    std::regex line("(\\d+)\t[^\t]*\t[^\t]*\t[^\t]*\t[^\t]*\t\t(\\d+)\t(\\d+)\r\n");
    int seen = 0;
    // The iterator keeps references to over and line, so neither may change or go away while the
    // loop runs. The replies asked for inside go into strings of their own.
    for (std::sregex_iterator it(over.begin(), over.end(), line), e; it != e; ++it, ++seen) {
      std::string art = Ask(c, "ARTICLE " + (*it)[1].str());
      // Skips the status line, which is not part of the article and so not of its size.
      std::string text = art.substr(art.find("\r\n") + 2);
      text.resize(text.size() - 3);  // the terminating ".\r\n"
      std::string unstuffed;
      size_t pos = 0;
      // Walks line by line with each \r\n included. The text must end in \r\n, which holds once
      // the terminator has been cut off.
      while (pos < text.size()) {
        size_t eol = text.find("\r\n", pos);
        std::string l = text.substr(pos, eol - pos + 2);
        // Takes off the dot added for sending. Article 2 has two such lines, "..dot" and "...two",
        // so it is 2 octets longer on the wire than its overview says.
        if (l[0] == '.') l.erase(0, 1);
        unstuffed += l;
        pos = eol + 2;
      }
      // The first blank line ends the head. For the empty message the body that remains is a
      // single "\r\n", which makes the 1 line the overview gives.
      size_t blank = unstuffed.find("\r\n\r\n");
      ASSERT_NE(blank, std::string::npos);
      int lines = static_cast<int>(harness::Count(unstuffed.substr(blank + 4), "\r\n"));
      EXPECT_EQ(std::to_string(unstuffed.size()), (*it)[2].str()) << "article " << (*it)[1];
      EXPECT_EQ(std::to_string(lines), (*it)[3].str()) << "article " << (*it)[1];
    }
    // Without this count the loop would pass even if no overview line had matched.
    EXPECT_EQ(seen, 5) << over;
  }
}

// A GROUP of an area no session holds is answered from the counts before
// the area is loaded; the session's next command waits for the load, or,
// when it is another GROUP, gives that wait up. Clients that switch groups
// faster than they load, read right after switching or leave at once must
// each get the replies of the groups they asked for last, and once they
// have gone no area may stay held.
TEST_F(Rfc3977, GroupsSwitchedFasterThanTheyLoad) {
  Start();
  const std::string test = "211 5 1 5 fido.test group selected\r\n";
  const std::string other = "211 2 1 2 fido.other group selected\r\n";
  // The replies of a client that waits for each one.
  std::string over_other, art_test;
  {
    // The reference client has a block of its own and quits, so it holds no group when the fast
    // clients begin.
    Client c;
    Connect(c);
    ASSERT_EQ(Ask(c, "GROUP fido.other"), other);
    over_other = Ask(c, "XOVER 1-2");
    ASSERT_EQ(Ask(c, "GROUP fido.test"), test);
    art_test = Ask(c, "ARTICLE 2");
    // Makes sure that the reply kept as the model is an article; a stored error would otherwise be
    // compared with the same error later on.
    ASSERT_EQ(art_test.substr(0, 6), "220 2 ");
    ASSERT_EQ(Ask(c, "QUIT").substr(0, 4), "205 ");
  }
  struct Case {
    const char* lines;
    std::vector<std::string> want;
  };
  // Each case is sent in one piece, so the later commands are already waiting while the first
  // GROUP is answered. The replies must still come one for each command and in the order sent.
  const std::vector<Case> cases = {
      {"GROUP fido.test\r\nGROUP fido.other\r\nXOVER 1-2\r\n", {test, other, over_other}},
      {"GROUP fido.other\r\nGROUP fido.test\r\nGROUP fido.other\r\nGROUP fido.test\r\n"
       "ARTICLE 2\r\n",
       {other, test, other, test, art_test}},
      {"GROUP fido.test\r\nGROUP fido.test\r\nARTICLE 2\r\n", {test, test, art_test}},
      {"GROUP fido.other\r\nGROUP no.such\r\nXOVER 1-2\r\n",
       {other, "411 No such news group\r\n", over_other}},  // the group stays selected
      {"GROUP fido.test\r\n", {test}},  // and the client leaves at once
  };
  // Which step a load has reached when the next command is read depends on timing, so the cases
  // are repeated to meet different moments.
  for (int round = 0; round < 30; ++round) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.lines);
      // The client is destroyed at the end of each pass without a QUIT, so every case also ends in
      // a sudden disconnect.
      Client c;
      Connect(c);
      c.Send(k.lines);
      for (const std::string& w : k.want) ASSERT_EQ(Reply(c), w);
    }
  }
  Client op;
  Connect(op);
  ASSERT_EQ(Ask(op, ".ADMIN"), "Admin mode\r\n");
  std::string areas;
  // The areas are let go some time after the clients have left, so the listing is asked for again,
  // with 10 ms between tries, until " D " is gone from it. After the last try the checks below run
  // on what was read and print it.
  for (int i = 0; i < 500; ++i) {
    areas = op.CmdMulti(".AREAS FIDO.");
    if (areas.find(" D ") == std::string::npos) break;
    harness::SleepMs(10);
  }
  // The whole row is compared with its spacing, so a change to the layout of .AREAS shows up here
  // too. The 5, 1 and 5 are the figures of the GROUP reply.
  EXPECT_NE(areas.find("   0      5      1      5 U      0 Y FIDO.TEST \r\n"), std::string::npos) << areas;
  EXPECT_NE(areas.find("   1      2      1      2 U      0 Y FIDO.OTHER \r\n"), std::string::npos) << areas;
}

TEST_F(Rfc3977, BadInputAndLineEnds) {
  Start();
  Client c;
  Connect(c);
  // Empty, blank and NUL-only lines get 500; LF alone and CR alone end a
  // line, CR LF counts once.
  c.Send("\r\n");
  EXPECT_EQ(c.Line(), "500 command not recognized ()\r\n");
  c.Send("   \t \n");
  EXPECT_EQ(c.Line(), "500 command not recognized (   \t )\r\n");
  // The length is given because a string made from a plain literal would end at the first NUL and
  // send nothing.
  c.Send(std::string("\0\0\0\r\n", 5));
  EXPECT_EQ(c.Line(), "500 command not recognized ()\r\n");
  // Five commands with four kinds of line end in one packet. If the CR LF after "next" counted
  // twice, a 500 for an empty line would come before the answer to DATE.
  c.Send("GROUP FIDO.OTHER\nSTAT\nnext\r\nDATE\rQUIT\r\n");
  EXPECT_EQ(c.Line(), "211 2 1 2 fido.other group selected\r\n");
  EXPECT_EQ(c.Line(), "223 1 " + kOther1 + " article retrieved - request text separately\r\n");
  EXPECT_EQ(c.Line(), "223 2 <0b000002@2:5020/1> article retrieved - request text separately\r\n");
  EXPECT_EQ(c.Line().substr(0, 4), "111 ");
  EXPECT_EQ(c.Line(), "205 closing connection - goodbye!\r\n");
  EXPECT_TRUE(c.ClosedByPeer());

  // An over-long line is cut at 512 characters and then answered; a flood
  // of garbage and a client that vanishes mid-line never hold the slot.
  Client d;
  Connect(d);
  std::string huge(5000, 'A');
  d.Send("STAT <" + huge + ">\r\n");
  // "STAT <" takes 6 of the 512 characters, which leaves 506 of the 5000. The rest of the line,
  // with its ">", is thrown away and not read as a further command: the next reply already belongs
  // to OVER.
  EXPECT_EQ(d.Line(), "501 command syntax error (STAT <" + huge.substr(0, 506) + ")\r\n");
  // Cut to 512 characters this is still a valid range with a very long number, so the answer is
  // about the missing group and not about the syntax.
  d.Send("OVER 1-" + std::string(600, '9') + "\r\n");
  EXPECT_EQ(d.Line(), "412 no newsgroup has been selected\r\n");
  // At 413 characters the line is under the limit and arrives whole. The pattern matches any name
  // of at least one character, and so many stars must not hold the session up.
  d.Send("LIST ACTIVE " + std::string(400, '*') + "?\r\n");
  EXPECT_EQ(Reply(d), "215 list of newsgroups follows\r\nfido.test 5 1 n\r\nfido.other 2 1 n\r\nfido.gone 0 1 n\r\n.\r\n");
  d.Send("GROUP FIDO.TEST\r\nSTAT <unfinished");
  EXPECT_EQ(d.Line(), "211 5 1 5 fido.test group selected\r\n");
  // Breaks the connection while the STAT line has no end yet and the session has a group selected.
  d.Reset();
  // Both slots (the default is two) are free again.
  Client e, f;
  bool both = false;
  for (int k = 0; k < 400 && !both; ++k) {
    // Both greetings must be had at the same time: e keeps its slot while f connects. If either
    // fails, both are closed before the next try, so that the test does not take up the slot it
    // waits for.
    both = e.Connect(srv_.port()) && e.Line() == kHello && f.Connect(srv_.port()) &&
           f.Line() == kHello;
    if (!both) {
      e.Close();
      f.Close();
      harness::SleepMs(10);
    }
  }
  EXPECT_TRUE(both);
}

TEST_F(Rfc3977, NewgroupsByTheTimeOfTheDataFile) {
  // FIDO.TEST appeared in 2000, FIDO.OTHER in 2020.
  auto stamp = [this](const std::string& base, int64_t t) {
    // The first value is the time of access, the second the time of modification; both are set to
    // t.
    utimbuf u{static_cast<time_t>(t), static_cast<time_t>(t)};
    ASSERT_EQ(utime((dir_ / base).c_str(), &u), 0);
  };
  // The times are set after SetUp has written the bases and before Start, so that the server finds
  // them in place when it comes up.
  stamp("msgbase/fido.test.sqd", 946684800);   // 2000-01-01 00:00:00 UTC
  stamp("msgbase/fido.other.sqd", 1577836800);  // 2020-01-01 00:00:00 UTC
  stamp("msgbase/fido.gone.sqd", 631152000);    // 1990
  Start();
  Client c;
  Connect(c);
  // The given moment itself counts: FIDO.TEST is listed for 000000 on 1 Jan 2000 and gone for
  // 000001. The two-digit year 19 is read as 2019, since 1919 would list FIDO.TEST as well. Month
  // 13, a date of seven digits, hour 24 and a zone other than GMT are syntax errors.
  RunSteps(c, {
      {"NEWGROUPS 19991231 235959 GMT",
       "231 list of new newsgroups follows\r\nfido.test 5 1 n\r\nfido.other 2 1 n\r\n.\r\n"},
      {"NEWGROUPS 20000101 000000 GMT",
       "231 list of new newsgroups follows\r\nfido.test 5 1 n\r\nfido.other 2 1 n\r\n.\r\n"},
      {"newgroups 20000101 000001 gmt",
       "231 list of new newsgroups follows\r\nfido.other 2 1 n\r\n.\r\n"},
      {"NEWGROUPS 191231 235959 GMT",
       "231 list of new newsgroups follows\r\nfido.other 2 1 n\r\n.\r\n"},
      {"NEWGROUPS 20200101 000001 GMT", "231 list of new newsgroups follows\r\n.\r\n"},
      {"NEWGROUPS 20201301 000000", "501 command syntax error (NEWGROUPS 20201301 000000)\r\n"},
      {"NEWGROUPS 2020011 000000", "501 command syntax error (NEWGROUPS 2020011 000000)\r\n"},
      {"NEWGROUPS 20200101 240000", "501 command syntax error (NEWGROUPS 20200101 240000)\r\n"},
      {"NEWGROUPS 20200101 000000 UTC", "501 command syntax error (NEWGROUPS 20200101 000000 UTC)\r\n"},
      {"NEWGROUPS 20200101", "501 command syntax error (NEWGROUPS 20200101)\r\n"},
  });
}

TEST_F(Rfc3977, NewnewsByArrival) {
  // The writer stores the date written as the date arrived: FIDO.TEST's
  // messages arrived on 3 to 7 Feb 2001 at 04:05:06, FIDO.OTHER's on 3 Feb.
  Start();
  Client c;
  Connect(c);
  const std::string head = "230 list of new articles by message-id follows\r\n";
  // Here too the given second counts: article 5 arrived on 7 Feb at 04:05:06, so 040506 lists it
  // and 040507 lists nothing. An excluded area gives an empty list and no error. The ids come area
  // by area in the order of the configuration, and by number within an area.
  RunSteps(c, {
      {"NEWNEWS * 20010205 000000 GMT",
       head + kId3 + "\r\n<0a1b2c04@2:5020/1>\r\n<0a1b2c05@2:5020/1>\r\n.\r\n"},
      {"newnews *.TEST,!*.other 010207 040506 gmt", head + "<0a1b2c05@2:5020/1>\r\n.\r\n"},
      {"NEWNEWS fido.other 20010101 000000 GMT",
       head + kOther1 + "\r\n<0b000002@2:5020/1>\r\n.\r\n"},
      {"NEWNEWS ru.* 19900101 000000 GMT", head + ".\r\n"},
      {"NEWNEWS * 20010207 040507 GMT", head + ".\r\n"},
      {"NEWNEWS [ 20010101 000000", "501 command syntax error (NEWNEWS [ 20010101 000000)\r\n"},
      {"NEWNEWS * 20010101", "501 command syntax error (NEWNEWS * 20010101)\r\n"},
      // The session's group and current article are untouched.
      {"GROUP fido.test", "211 5 1 5 fido.test group selected\r\n"},
      {"NEWNEWS fido.* 20010101 000000 GMT",
       head + kId1 + "\r\n" + kId2 + "\r\n" + kId3 +
           "\r\n<0a1b2c04@2:5020/1>\r\n<0a1b2c05@2:5020/1>\r\n" + kOther1 +
           "\r\n<0b000002@2:5020/1>\r\n.\r\n"},
      {"STAT", "223 1 " + kId1 + " article retrieved - request text separately\r\n"},
  });
}

TEST_F(Rfc3977, IdIndexFollowsAGrowingBase) {
  Start();
  Client c;
  Connect(c);
  EXPECT_EQ(Ask(c, "STAT <0b000002@2:5020/1>"),
            "223 0 <0b000002@2:5020/1> article retrieved - request text separately\r\n");
  // Drop the hold, then let FIDO.OTHER grow on disk while nobody holds it.
  EXPECT_EQ(Ask(c, "GROUP FIDO.TEST"), "211 5 1 5 fido.test group selected\r\n");
  // The base is written again in full with the two old messages first, so they keep their numbers
  // and the new one becomes 3.
  std::vector<SqwMsg> more = OtherMsgs();
  more.push_back(Msg("Other", "Other 3", "0b000003", "Other three\r"));
  ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.other", more), 0);
  // Loading the area shows the new message; the index then learns its id.
  EXPECT_EQ(Ask(c, "GROUP FIDO.OTHER"), "211 3 1 3 fido.other group selected\r\n");
  EXPECT_EQ(Ask(c, "GROUP FIDO.TEST"), "211 5 1 5 fido.test group selected\r\n");
  std::string got;
  // The index takes up the new id some time after the load, so a 430 is accepted at first; the
  // loop ends at the first 223.
  for (int i = 0; i < 400; ++i) {
    got = Ask(c, "STAT <0b000003@2:5020/1>");
    if (got.rfind("223 ", 0) == 0) break;
    harness::SleepMs(10);
  }
  EXPECT_EQ(got, "223 0 <0b000003@2:5020/1> article retrieved - request text separately\r\n");
  // Ids of two areas one after the other, from a third group.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Ask(c, "STAT " + kOther1).substr(0, 6), "223 0 ");
    EXPECT_EQ(Ask(c, "STAT " + kId2).substr(0, 6), "223 0 ");
  }
}

// Ids as both article forms show them, of a message with an Internet-origin
// MSGID, one with a FidoNet one and one without: NEWNEWS lists the ids the
// heads and the overview show, and every one of them names its article in
// each command that takes an id.
class ShownIds : public ServedTest, public testing::WithParamInterface<const char*> {};

TEST_P(ShownIds, EveryListedIdNamesItsArticle) {
  std::vector<SqwMsg> msgs = {Msg("Inet", "From the net", "", "Net text\r", 4),
                              Msg("Fido", "From fido", "0a0a0a0a", "Fido text\r", 5),
                              Msg("None", "No id", "", "Bare text\r", 6)};
  // Replaces the control block of the first message with one whose MSGID has an Internet id in the
  // place of the FidoNet address.
  msgs[0].ctrl = SqwCtrl("<abc.def@example.org>", "5e5e5e5e");
  ASSERT_EQ(SqwWrite(Base("fido.net"), msgs), 0);
  ASSERT_TRUE(dir_.Write("squish.cfg", "EchoArea FIDO.NET msgbase/fido.net -$\n"));
  // The parameter goes in as a further settings line: empty for the classic form of articles,
  // "Headers rfc5536" for the other.
  ASSERT_TRUE(srv_.Start(std::string("SquishConfig squish.cfg\nCommands rfc3977\n") + GetParam()))
      << srv_.Output();
  Client c;
  ASSERT_TRUE(c.Connect(srv_.port()));
  ASSERT_EQ(c.Line(), kHello);
  // Asked before any GROUP, so the ids have to be right without a selected group.
  const std::string news = Ask(c, "NEWNEWS * 19900101 000000 GMT");
  ASSERT_EQ(Ask(c, "GROUP fido.net"), "211 3 1 3 fido.net group selected\r\n");
  const std::string hdr = Ask(c, "XHDR Message-ID 1-3");
  std::vector<std::string> ids;
  std::string want = "230 list of new articles by message-id follows\r\n";
  for (int n = 1; n <= 3; ++n) {
    const std::string stat = Ask(c, "STAT " + std::to_string(n));
    // Searched from the end, because a classic id may hold brackets of its own, as in
    // "<5e5e5e5e@<abc.def_example.org>>"; the first ">" would cut it short.
    const size_t end = stat.rfind("> ");  // "223 n <id> article retrieved ..."
    // The id starts at offset 6, after "223 n ", which holds for numbers of one digit. From 6
    // through the ">" at end there are end - 5 characters: with "<a@b>" end is 10 and the length
    // 5.
    ids.push_back(end == std::string::npos ? "" : stat.substr(6, end - 5));
    EXPECT_NE(hdr.find(std::to_string(n) + " " + ids.back() + "\r\n"), std::string::npos) << hdr;
    want += ids.back() + "\r\n";
  }
  // An exact comparison, so each id must be listed once, in the order of the numbers, with nothing
  // besides.
  EXPECT_EQ(news, want + ".\r\n");
  const char* const texts[] = {"Net text", "Fido text", "Bare text"};
  for (int n = 1; n <= 3; ++n) {
    const std::string& id = ids[size_t(n - 1)];
    SCOPED_TRACE(id);
    const std::string art = Ask(c, "ARTICLE " + id);
    // An article asked for by id is numbered 0 in the reply, and the id comes back just as it was
    // sent.
    EXPECT_EQ(art.rfind("220 0 " + id + " ", 0), 0u) << art;
    EXPECT_NE(art.find("\r\nMessage-ID: " + id + "\r\n"), std::string::npos) << art;
    EXPECT_NE(art.find(std::string("\r\n\r\n") + texts[n - 1] + "\r\n"), std::string::npos) << art;
    EXPECT_EQ(Ask(c, "HEAD " + id).rfind("221 0 " + id + " ", 0), 0u);
    EXPECT_EQ(Ask(c, "BODY " + id).rfind("222 0 " + id + " ", 0), 0u);
    EXPECT_EQ(Ask(c, "STAT " + id), "223 0 " + id + " article retrieved - request text separately\r\n");
    const std::string over = Ask(c, "OVER " + id);
    EXPECT_NE(over.find("\r\n0\t"), std::string::npos) << over;
    EXPECT_NE(over.find("\t" + id + "\t"), std::string::npos) << over;
    EXPECT_EQ(Ask(c, "HDR Subject " + id),
              std::string("225 headers follow\r\n0 ") + msgs[size_t(n - 1)].subj + "\r\n.\r\n");
  }
  if (std::string(GetParam()).find("rfc5536") == std::string::npos) {
    // The classic id keeps the Internet id in its angle brackets; a client
    // that cuts an id at its first '>' still gets the article, under its
    // whole id. An id that names no article stays unknown.
    const std::string inet = "<5e5e5e5e@<abc.def_example.org>>";
    // How the classic form arises here: the serial 5e5e5e5e, "@", then the Internet id with its
    // brackets and with its own "@" turned into "_".
    EXPECT_EQ(ids[0], inet);
    const std::string cut = inet.substr(0, inet.size() - 1);
    EXPECT_EQ(Ask(c, "STAT " + cut),
              "223 0 " + inet + " article retrieved - request text separately\r\n");
    const std::string art = Ask(c, "ARTICLE " + cut);
    EXPECT_EQ(art.rfind("220 0 " + inet + " ", 0), 0u) << art;
    EXPECT_NE(art.find("\r\n\r\nNet text\r\n"), std::string::npos) << art;
    // Just the one missing bracket is forgiven. A different host, a bracket too many and an id
    // with unmatched brackets that belongs to no article all stay unknown.
    for (const char* unknown : {"<5e5e5e5e@<abc.def_example.net>", "<5e5e5e5e@<abc.def_example.org>>>",
                                "<x@<<y>"})
      EXPECT_EQ(Ask(c, std::string("STAT ") + unknown), "430 no such article found\r\n") << unknown;
  }
}

// Runs the test twice, once for each form of article.
INSTANTIATE_TEST_SUITE_P(Forms, ShownIds, testing::Values("", "Headers rfc5536\n"));

TEST_F(Rfc3977, BadSettingsAreRefused) {
  struct Case {
    std::string cfg, complaint;
  };
  // A refused keyword is shown in capitals, so rfc977 comes back as RFC977, and a missing one
  // leaves its place blank. A file name keeps its case.
  const std::vector<Case> cases = {
      {"Commands rfc977\n", "- Bad value for COMMANDS (classic or rfc3977): RFC977 !"},
      {"Commands\n", "- Bad value for COMMANDS (classic or rfc3977):  !"},
      {"Descriptions\n", "- No file named for DESCRIPTIONS !"},
      {"Descriptions missing.na\n", "- Cannot open file: <missing.na>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cfg);
    // Each case gets a directory and a server of its own, so no output or file of an earlier case
    // can satisfy the check.
    TempDir d;
    Server s(d);
    ASSERT_TRUE(d.Write("squish.cfg", kSquish));
    ASSERT_TRUE(d.Write("orvex.cfg", "SquishConfig squish.cfg\nNNTPPort 1\n" + k.cfg));
    EXPECT_EQ(s.RunToExit(), 1);
    // The newline is part of what is searched for, so the complaint must end its line with nothing
    // after it.
    EXPECT_NE(s.Output().find(k.complaint + "\n"), std::string::npos) << s.Output();
  }
}

TEST(Wildmat, Table) {
  struct Case {
    const char* pat;
    const char* name;
    bool match;
  };
  // Rules the table pins down: case does not matter; the last pattern that matches decides, so
  // "*,!fido.*,fido.test" takes FIDO.TEST back in; a list of nothing but exclusions matches no
  // name; a "]" placed first in a set stands for itself; a backslash takes away the meaning of the
  // next character.
  const Case cases[] = {
      {"*", "FIDO.TEST", true},
      {"fido.*", "FIDO.TEST", true},
      {"FIDO.*", "fido.test", true},
      {"fido.*", "RU.FIDO.TEST", false},
      {"*.test", "FIDO.TEST", true},
      {"*.tes", "FIDO.TEST", false},
      {"f?do.test", "FIDO.TEST", true},
      {"f?do.test", "FDO.TEST", false},
      {"*?", "", false},
      {"", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYYcZ", false},
      {"a*b*c*", "abcabcabc", true},
      {"[fr]*", "RU.GENERAL", true},
      {"[a-e]*", "FIDO", false},
      {"[a-f]*", "FIDO", true},
      {"[^a-f]*", "FIDO", false},
      {"[]x]*", "]A", true},
      {"\\*", "*", true},
      {"\\*", "A", false},
      {"*,!fido.*", "FIDO.TEST", false},
      {"*,!fido.*", "RU.GENERAL", true},
      {"*,!fido.*,fido.test", "FIDO.TEST", true},
      {"!fido.*", "RU.GENERAL", false},
      {"ru.*,net.*", "NET.TECH", true},
      {"ru.*,net.*", "FIDO.NEW", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pat) + " ~ " + k.name);
    EXPECT_EQ(WildMatch(k.pat, k.name), k.match);
  }
  // Stricter than matching: the empty pattern matches the empty name in the table above, yet is no
  // valid pattern for a command. Empty list items, a lone "!", an open set, a backslash with
  // nothing after it, a stray "]" and blanks are refused too.
  for (const char* bad : {"", "a,,b", "a,", ",a", "!", "fido.[", "a\\", "a]", "a b"})
    EXPECT_FALSE(WildValid(bad)) << bad;
  // "!a" is valid although on its own it can match nothing.
  for (const char* good : {"*", "fido.*,!fido.test", "[a-z]*", "[]]", "\\[x", "!a"})
    EXPECT_TRUE(WildValid(good)) << good;
  // Many stars against a long name that does not match end soon.
  std::string stars;
  for (int i = 0; i < 200; ++i) stars += "*a";
  // The name has no "b", so the match must fail. A matcher that tried each way to share 400
  // letters among 200 stars would not finish in any useful time; this one has to give up early.
  EXPECT_FALSE(WildMatch((stars + "b").c_str(), std::string(400, 'a').c_str()));
}

}  // namespace
