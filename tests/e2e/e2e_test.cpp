// End-to-end tests: the real program started in a scratch directory on a
// free loopback port, talked to with raw bytes. Start-up and shutdown, the
// session loop, every command byte for byte, the translation table, the
// operator commands, the slot limit and clients that misbehave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "areas/snapshot.h"
#include "sqwrite.h"

using harness::Client;
using harness::Count;
using harness::Server;
using harness::TempDir;

namespace {

// ---------------------------------------------------------------------------
// Test bases

// One message as the writer stores it and as a client must see it.
struct Art {
  std::string from, subj;  // as stored
  int y, mo, d, h, mi, s;  // date written (even seconds: the base keeps 2-second steps)
  std::string serial;      // serial of the MSGID line; empty: no MSGID line
  std::string text;        // as stored, CR line ends
  std::string wire;        // the body as sent: CR LF, dot-stuffed
  // As shown: from and subject cut to their fields.
  std::string From() const { return from.substr(0, 35); }
  std::string Subj() const { return subj.substr(0, 71); }
  std::string Id() const { return serial + "@2:5020/1"; }
  std::string Date() const {
    static const char* mon[] = {"", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char b[40];
    snprintf(b, sizeof b, "%02d %s %04d %02d:%02d:%02d", d, mon[mo], y, h, mi, s);
    return b;
  }
};

std::string Digits1200() {
  std::string s;
  for (int i = 0; i < 120; ++i) s += "0123456789";
  return s;
}

// FIDO.TEST, area 0: ten messages, each showing one way a text can look.
const std::vector<Art>& TestArts() {
  static const std::vector<Art> v = {
      {"Ivan Petrov", "Hello", 2001, 2, 3, 4, 5, 6, "0a1b2c01", "First line\rSecond line\r",
       "First line\r\nSecond line\r\n"},
      {"Anna Smirnova", "Re: Hello", 2001, 2, 4, 10, 20, 30, "0a1b2c02", ".\r..two\r.three\rlast",
       "..\r\n...two\r\n..three\r\nlast"},
      {"Nobody", "No id", 2002, 12, 31, 23, 59, 58, "", "Text\r", "Text\r\n"},
      {"J\xE9r\xF4me", "Caf\xE9 \xC1 cr\xE8me", 2003, 1, 1, 0, 0, 0, "ab\xE9",
       "Cr\xE8me br\xFBl\xE9" "e\r", "Cr\xE8me br\xFBl\xE9" "e\r\n"},
      {"Empty", "Empty text", 2004, 5, 6, 7, 8, 10, "0a1b2c05", "", ""},
      {"Long", "No line ends", 2004, 5, 6, 7, 8, 12, "0a1b2c06", Digits1200(), Digits1200()},
      {"Edge", "Dot at a piece edge", 2004, 5, 6, 7, 8, 14, "0a1b2c07",
       std::string(499, 'x') + "\r.dot\r", std::string(499, 'x') + "\r\n..dot\r\n"},
      {"Lf", "Bare LF", 2004, 5, 6, 7, 8, 16, "0a1b2c08", "a\nb\r", "a\nb\r\n"},
      {"A Sender Name Much Longer Than Its Field Holds",
       "A subject line that runs on and on, well past the seventy-one characters a field keeps",
       2005, 11, 30, 12, 0, 0, "0a1b2c09", "Nine\r", "Nine\r\n"},
      {"Last", "Tenth", 2006, 7, 8, 9, 10, 12, "0a1b2c10", "Ten\r", "Ten\r\n"},
  };
  return v;
}

// FIDO.OTHER, area 1: three messages; the third has no MSGID line, like
// article 3 of FIDO.TEST.
const std::vector<Art>& OtherArts() {
  static const std::vector<Art> v = {
      {"Other 1", "Other subject 1", 2005, 6, 7, 8, 9, 10, "0b000001", "Other 1\r", "Other 1\r\n"},
      {"Other 2", "Other subject 2", 2005, 6, 7, 8, 9, 10, "0b000002", "Other 2\r", "Other 2\r\n"},
      {"Other 3", "Other subject 3", 2005, 6, 7, 8, 9, 10, "", "Other 3\r", "Other 3\r\n"},
  };
  return v;
}

std::vector<SqwMsg> ToMsgs(const std::vector<Art>& arts) {
  std::vector<SqwMsg> v;
  for (const Art& a : arts) {
    SqwMsg m;
    m.from = a.from;
    m.to = "All";
    m.subj = a.subj;
    m.datew = SqwDate(a.y, a.mo, a.d, a.h, a.mi, a.s);
    m.ctrl = a.serial.empty() ? "\x01PID: test" : SqwCtrl("2:5020/1", a.serial, {"PID: test"});
    m.text = a.text;
    v.push_back(m);
  }
  return v;
}

std::vector<SqwMsg> Numbered(int n, const std::string& what) {
  std::vector<SqwMsg> v;
  for (int i = 1; i <= n; ++i) {
    SqwMsg m;
    m.from = "Sender " + std::to_string(i);
    m.subj = what + " number " + std::to_string(i) + " with a subject of some length for the overview";
    m.datew = SqwDate(2010, 1, 2, 3, 4, 6);
    m.ctrl = SqwCtrl("2:5020/1", "c" + std::to_string(i));
    m.text = "Body " + std::to_string(i) + "\r";
    v.push_back(m);
  }
  return v;
}

const char kSquishCfg[] =
    "; areas of the test system\n"
    "EchoArea FIDO.TEST   msgbase/fido.test   -$\n"
    "EchoArea FIDO.OTHER  msgbase/fido.other  -$\n"
    "EchoArea FIDO.HIDDEN msgbase/fido.hidden -$\n"
    "EchoArea FIDO.BROKEN msgbase/fido.broken -$\n"
    "EchoArea FIDO.GONE   msgbase/fido.gone   -$\n";

// The expected header lines of article n of a group.
std::string Headers(const std::string& group, int n, const Art& a, const std::string& id) {
  return "From: (" + a.From() + ")\r\n" + "Path: Not!Any!Path\r\n" + "Newsgroups: " + group +
         "\r\n" + "Subject: " + a.Subj() + "\r\n" + "Message-ID: <" + id + ">\r\n" +
         "Date: " + a.Date() + "\r\n" + "Xref: " + PseudoHost + " " + group + ":" +
         std::to_string(n) + "\r\n";
}
std::string HeadReply(const std::string& group, int n, const Art& a, const std::string& id) {
  return "221 " + std::to_string(n) + " <" + id + "> article retrieved - head follows\r\n" +
         Headers(group, n, a, id) + ".\r\n";
}
std::string ArticleReply(const std::string& group, int n, const Art& a, const std::string& id) {
  return "220 " + std::to_string(n) + " <" + id +
         "> article retrieved - head and body follow\r\n" + Headers(group, n, a, id) + "\r\n" +
         a.wire + "\r\n.\r\n";
}
std::string OverLine(int n, const Art& a, const std::string& id) {
  return std::to_string(n) + "\t" + a.Subj() + "\t(" + a.From() + ")\t" + a.Date() + "\t<" + id +
         ">\t\t\t\r\n";
}

const char kHello[] = "201 orvex server ready - no posting allowed\r\n";
const char kBye[] = "205 closing connection - goodbye!\r\n";
const char kNoGroup[] = "412 no newsgroup has been selected\r\n";
const char kNoCurrent[] = "420 no current article has been selected\r\n";
const char kNoNumber[] = "423 no such article number in this group\r\n";
const char kNoSuchId[] = "430 no such article found\r\n";
const char kNoSuchGroup[] = "411 No such news group\r\n";

const char kTimeRe[] =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "\\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n";

bool Matches(const std::string& text, const std::string& re) {
  return std::regex_search(text, std::regex(re));
}

// Waits until the server's output matches re.
bool WaitMatch(const Server& srv, const std::string& re, int ms = harness::kWaitMs) {
  std::regex r(re);
  auto end = harness::Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (std::regex_search(srv.Output(), r)) return true;
    if (harness::MsLeft(end) == 0) return false;
    harness::SleepMs(10);
  }
}

// ---------------------------------------------------------------------------
// Fixture: a scratch directory with the test bases and a server in it. The
// server is stopped after each test, which must then exit with status 0 and
// without any sanitizer report.

class E2e : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void TearDown() override {
    if (srv_.running()) {
      EXPECT_EQ(srv_.Stop(SIGTERM), 0) << srv_.Output().substr(0, 4000);
    }
    EXPECT_EQ(srv_.SanitizerReport(), "");
  }

  // The five areas of kSquishCfg: FIDO.TEST and FIDO.OTHER as above,
  // FIDO.HIDDEN (excluded by the configuration when `exclude`), FIDO.BROKEN
  // (header and index fine, data file cut: its full load fails) and
  // FIDO.GONE (no files at all).
  void WriteBases() {
    std::filesystem::create_directories(dir_ / "msgbase");
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.test", ToMsgs(TestArts())), 0);
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.other", ToMsgs(OtherArts())), 0);
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.hidden", Numbered(4, "Hidden")), 0);
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.broken", Numbered(2, "Broken")), 0);
    std::filesystem::resize_file(dir_ / "msgbase/fido.broken.sqd", 300);
    ASSERT_TRUE(dir_.Write("squish.cfg", kSquishCfg));
  }
  // Starts the server on the test bases with extra configuration lines.
  void StartRoad(const std::string& extra = "") {
    WriteBases();
    ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nAreaExcl HIDDEN\n" + extra))
        << srv_.Output();
  }
  void Connect(Client& c, const char* from = nullptr) {
    ASSERT_TRUE(c.Connect(srv_.port(), from));
    ASSERT_EQ(c.Line(), kHello);
  }
  // The message id that the server gives article n of its current group.
  std::string IdOf(Client& c, int n) {
    std::string r = c.CmdMulti("XHDR MESSAGE-ID " + std::to_string(n));
    std::smatch m;
    std::string pat = "^221 Message-ID fields follow\r\n" + std::to_string(n) + " <([^>]*)>\r\n\\.\r\n$";
    if (!std::regex_match(r, m, std::regex(pat))) {
      ADD_FAILURE() << "XHDR MESSAGE-ID " << n << ": " << r;
      return {};
    }
    return m[1];
  }

  // Sends .LINES until its reply matches re, and returns the last reply. The
  // listener counts a session (and logs its connection) only after starting
  // it, so a session may briefly run before it is counted.
  static std::string LinesUntil(Client& c, const std::string& re) {
    std::regex r(re);
    std::string got;
    for (int i = 0; i < 500; ++i) {
      got = c.CmdMulti(".LINES");
      if (std::regex_search(got, r)) break;
      harness::SleepMs(10);
    }
    return got;
  }

  TempDir dir_;
  Server srv_{dir_};
};

// ---------------------------------------------------------------------------
// Start-up and shutdown

TEST_F(E2e, BannerStartLineAndStopBySignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    Server srv(dir);
    std::filesystem::create_directories(dir / "msgbase");
    ASSERT_EQ(SqwWrite(dir / "msgbase/fido.test", ToMsgs(TestArts())), 0);
    ASSERT_TRUE(dir.Write("squish.cfg", kSquishCfg));
    ASSERT_TRUE(srv.Start("AreaExcl HIDDEN\n")) << srv.Output();  // default SQUISH.CFG in the cwd
    const std::string port = std::to_string(srv.port());
    ASSERT_TRUE(srv.WaitOutput("Waiting on port"));
    std::string out = srv.Output();
    EXPECT_EQ(out.rfind("ORVEX (too raw, ver. 0.13, created by R.T.)\n(Reading echoareas) ", 0), 0u)
        << out;
    // Every area is counted, the missing ones too; the hidden one is not enabled.
    EXPECT_TRUE(Matches(out, std::string("\n____ \r\n____ Date/time: ") + kTimeRe +
                                 " Areas total/enabled: 5/4 Waiting on port " + port + "\r\n$"))
        << out;
    EXPECT_EQ(srv.Stop(sig), 0);
    out = srv.Output();
    EXPECT_TRUE(Matches(out, std::string("Waiting on port ") + port +
                                 "\r\n\n\\^C\n____ Ctrl/C or Ctrl/Break pressed\r\n"
                                 "____ Date/time: " + kTimeRe + " Exiting\r\n$"))
        << out;
    EXPECT_EQ(srv.SanitizerReport(), "");
  }
}

TEST_F(E2e, StartupFailuresPrintTheirLineAndExitOne) {
  struct Case {
    const char* name;
    const char* cfg;     // orvex.cfg; null: none
    const char* squish;  // squish.cfg; null: none
    const char* tail;    // the output ends with this
  } cases[] = {
      {"no main configuration", nullptr, kSquishCfg,
       "?-Main config read error or Wrong parameters\n"},
      {"unknown keyword", "NNTPPort 1\nBogus 1\n", kSquishCfg,
       "- Unrecognized keyword, BOGUS !\n?-Main config read error or Wrong parameters\n"},
      {"missing translation table", "Encoding nosuch\n", kSquishCfg,
       "?-Main config read error or Wrong parameters\n"},
      {"no squish configuration", "SquishConfig nosuch.cfg\n", nullptr,
       "?-Squish config read error\n"},
      {"no area line", "", "EchoArea FIDO.TEST msgbase/fido.test\n; nothing with -$\n",
       "?-No valid areas found\n"},
      {"no slots", "MaxThreads 0\n", kSquishCfg, "?-Memory allocation error\n"},
      {"negative slots", "MaxThreads -3\n", kSquishCfg, "?-Memory allocation error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Server srv(dir);
    if (c.cfg) {
      ASSERT_TRUE(dir.Write("orvex.cfg", c.cfg));
    }
    if (c.squish) {
      ASSERT_TRUE(dir.Write("squish.cfg", c.squish));
    }
    EXPECT_EQ(srv.RunToExit(), 1);
    std::string out = srv.Output();
    EXPECT_EQ(out.rfind("ORVEX (too raw, ver. 0.13, created by R.T.)\n", 0), 0u) << out;
    ASSERT_GE(out.size(), strlen(c.tail));
    EXPECT_EQ(out.substr(out.size() - strlen(c.tail)), c.tail) << out;
    EXPECT_EQ(Count(out, "?-"), 1u) << out;
    EXPECT_EQ(out.find("Date/time"), std::string::npos) << out;
    EXPECT_EQ(srv.SanitizerReport(), "");
  }
}

TEST_F(E2e, PortInUseStopsWithTcpErrorAndStatusZero) {
  // Somebody else listens on the port.
  int hold = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hold, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(hold, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(hold, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  WriteBases();
  ASSERT_TRUE(dir_.Write("orvex.cfg", "NNTPPort " + std::to_string(ntohs(sa.sin_port)) + "\n"));
  int rc = srv_.RunToExit();
  close(hold);
  EXPECT_EQ(rc, 0);
  std::string out = srv_.Output();
  size_t err = out.find("?-TCP/IP error\n");
  ASSERT_NE(err, std::string::npos) << out;
  EXPECT_TRUE(Matches(out.substr(err), std::string("____ Date/time: ") + kTimeRe + " Exiting\r\n$"))
      << out;
}

TEST_F(E2e, AllAreasDisabledStillStarts) {
  WriteBases();
  ASSERT_TRUE(srv_.Start("AreaExcl FIDO\n")) << srv_.Output();
  EXPECT_TRUE(srv_.WaitOutput("Areas total/enabled: 5/0 Waiting on port"));
  Client c;
  Connect(c);
  EXPECT_EQ(c.CmdMulti("LIST"), "215 list of newsgroups follows\r\n.\r\n");
  EXPECT_EQ(c.Cmd("GROUP FIDO.TEST"), kNoSuchGroup);
}

TEST_F(E2e, ScreenAndFileLogMasks) {
  // Nothing of the log on the screen, only program, connection and error
  // lines in the file; the direct console texts still appear.
  ASSERT_TRUE(dir_.Write("orvex.log", ""));  // found regardless of case
  StartRoad("LogFile ORVEX.LOG\nLogToScreen 0\nLogToFile 103\n");
  Client c;
  Connect(c);
  EXPECT_EQ(c.Cmd("HELLO"), "500 command not recognized (HELLO)\r\n");
  EXPECT_EQ(c.CmdMulti("LIST").substr(0, 5), "215 l");
  EXPECT_EQ(c.Cmd("QUIT"), kBye);
  EXPECT_TRUE(c.ClosedByPeer());
  ASSERT_TRUE(harness::WaitFile(dir_ / "orvex.log", "Closing session"));
  ASSERT_TRUE(harness::WaitFile(dir_ / "orvex.log", "Client connected"));
  EXPECT_EQ(srv_.Stop(SIGINT), 0);
  EXPECT_EQ(srv_.Output(),
            "ORVEX (too raw, ver. 0.13, created by R.T.)\n(Reading echoareas) /\b-\b\\\b|\b/\b\n"
            "\n^C\n");
  // The listener logs a connection after it has started the session, so
  // that line may stand after lines of the session.
  std::string log = dir_.Read("orvex.log");
  // A start that found its port taken meanwhile and was tried again on
  // another one left its own lines before those of the server that ran.
  const size_t ran = log.find("Waiting on port " + std::to_string(srv_.port()) + "\r\n");
  ASSERT_NE(ran, std::string::npos) << log;
  const size_t from = log.rfind("____ \r\n____ Date/time: ", ran);
  ASSERT_NE(from, std::string::npos) << log;
  log.erase(0, from);
  std::smatch conn;
  ASSERT_TRUE(std::regex_search(log, conn, std::regex(std::string("Line \\[1\\] Ord \\[1\\]  Client connected: "
                                                               "127\\.0\\.0\\.1 \\([^)]*\\)  ") + kTimeRe + "\r\n")))
      << log;
  log.erase(size_t(conn.position(0)), size_t(conn.length(0)));
  std::string re = std::string("^____ \r\n____ Date/time: ") + kTimeRe +
                   " Areas total/enabled: 5/4 Waiting on port \\d+\r\n"
                   "Line \\[1\\] 500 command not recognized \\(HELLO\\)\r\n"
                   "Line \\[1\\] Ord \\[1\\]  Closing session with 127\\.0\\.0\\.1 \\([^)]*\\)  "
                   "\\(QUIT received\\)\r\n"
                   "____ Ctrl/C or Ctrl/Break pressed\r\n"
                   "____ Date/time: " + kTimeRe + " Exiting\r\n$";
  EXPECT_TRUE(Matches(log, re)) << log;
}

TEST_F(E2e, StopWhileSessionsAreBusy) {
  // One session blocked in the middle of a long overview, one holding a
  // group and idle: the stop neither waits for them nor pulls their data
  // away while they run; their connections close when the process ends.
  std::filesystem::create_directories(dir_ / "msgbase");
  ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.big", Numbered(40000, "Big")), 0);
  ASSERT_TRUE(dir_.Write("squish.cfg", "EchoArea FIDO.BIG msgbase/fido.big -$\n"));
  for (int sig : {SIGTERM, 0}) {
    SCOPED_TRACE(sig ? "SIGTERM" : ".DOWN");
    ASSERT_TRUE(srv_.Start("MaxThreads 3\nLogToScreen 103\n")) << srv_.Output();
    Client busy, idle, op;
    ASSERT_TRUE(busy.Connect(srv_.port(), nullptr, 4096));
    ASSERT_EQ(busy.Line(), kHello);
    Connect(idle);
    ASSERT_EQ(busy.Cmd("GROUP FIDO.BIG"), "211 40000 1 40000 FIDO.BIG group selected\r\n");
    ASSERT_EQ(idle.Cmd("GROUP FIDO.BIG"), "211 40000 1 40000 FIDO.BIG group selected\r\n");
    busy.Send("XOVER 1-\r\n");
    EXPECT_EQ(busy.ReadUntil("\r\n1\t").substr(0, 4), "224 ");
    if (sig) {
      EXPECT_EQ(srv_.Stop(sig), 0);
    } else {
      Connect(op);
      ASSERT_EQ(op.Cmd(".ADMIN"), "Admin mode\r\n");
      EXPECT_EQ(op.Cmd(".DOWN"), "Down\r\n");
      EXPECT_EQ(srv_.Wait(harness::kWaitMs), 0);
    }
    EXPECT_TRUE(idle.ClosedByPeer());
    busy.ReadToClose();  // whatever was still on its way, then the close
    // Lines of the sessions cut off by the stop may follow the exit line.
    EXPECT_TRUE(Matches(srv_.Output(), std::string("____ Date/time: ") + kTimeRe + " Exiting\r\n"))
        << srv_.Output().substr(0, 4000);
    EXPECT_EQ(srv_.SanitizerReport(), "");
  }
}

// ---------------------------------------------------------------------------
// Session loop and dispatch

TEST_F(E2e, GreetingModeReaderAndQuit) {
  StartRoad();
  Client c;
  Connect(c);
  EXPECT_EQ(c.Cmd("MODE READER"), kHello);
  EXPECT_EQ(c.Cmd("mode reader please"), kHello);  // further words ignored
  EXPECT_EQ(c.Cmd("quit now"), kBye);
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(WaitMatch(srv_, "Line \\[1\\] Ord \\[1\\]  Closing session with 127\\.0\\.0\\.1 "
                              "\\([^)]*\\)  \\(QUIT received\\)\r\n"))
      << srv_.Output();
  EXPECT_TRUE(WaitMatch(srv_, std::string("Line \\[1\\] Ord \\[1\\]  Client connected: 127\\.0\\.0\\.1 "
                                          "\\([^)]*\\)  ") + kTimeRe + "\r\n"))
      << srv_.Output();
  std::string out = srv_.Output();
  EXPECT_NE(out.find("Line [1] 201 orvex server ready - no posting allowed\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Line [1] MODE READER\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Line [1] QUIT NOW\r\nLine [1] 205 closing connection - goodbye!\r\n"),
            std::string::npos)
      << out;

  // A client that just goes away.
  Client d;
  Connect(d);
  d.Close();
  EXPECT_TRUE(WaitMatch(srv_, "Line \\[\\d\\] Ord \\[2\\]  Closing session with 127\\.0\\.0\\.1 "
                              "\\([^)]*\\)  \\(Connection lost/terminated\\)\r\n"))
      << srv_.Output();
}

TEST_F(E2e, UnknownAndMalformedLines) {
  StartRoad();
  Client c;
  Connect(c);
  const std::string long600(600, 'z');
  struct Case {
    std::string sent, reply;
  } cases[] = {
      {"foo bar", "500 command not recognized (FOO BAR)\r\n"},
      {"HELLO", "500 command not recognized (HELLO)\r\n"},
      {"POST", "500 command not recognized (POST)\r\n"},
      {"body 1", "500 command not recognized (BODY 1)\r\n"},
      {"%s%n%x %d", "500 command not recognized (%S%N%X %D)\r\n"},
      {"mode %s%n", "501 command syntax error (MODE)\r\n"},
      {long600, "500 command not recognized (" + std::string(512, 'Z') + ")\r\n"},
      {"MODE", "501 command syntax error (MODE)\r\n"},
      {"MODE XYZ", "501 command syntax error (MODE)\r\n"},
      {"  mode   xyz", "501 command syntax error (  MODE)\r\n"},
      {"GROUP", "501 command syntax error (GROUP)\r\n"},
      {"LIST ACTIVE.TIMES", "501 command syntax error (LIST)\r\n"},
      {".LINES", "500 command not recognized (.LINES)\r\n"},
      {".AREAS", "500 command not recognized (.AREAS)\r\n"},
      {".DOWN", "500 command not recognized (.DOWN)\r\n"},
      // The command word is looked for in the first 39 characters only.
      {std::string(39, ' ') + "QUIT", ""},
      {std::string(36, ' ') + "GROUP FIDO.TEST",
       "500 command not recognized (" + std::string(36, ' ') + "GROUP FIDO.TEST)\r\n"},
  };
  for (const Case& k : cases) {
    c.Send(k.sent + "\r\n");
    // Empty replies are checked by what follows: the next reply must be the
    // one to MODE READER.
    c.Send("MODE READER\r\n");
    EXPECT_EQ(c.ReadUntil(kHello), k.reply + kHello) << k.sent.substr(0, 60);
  }
  // Empty lines, blanks and tabs get nothing at all.
  c.Send("\r\n   \t \r\n\t\r\nQUIT\r\n");
  EXPECT_EQ(c.Line(), kBye);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(E2e, LineTransport) {
  StartRoad();
  Client c;
  Connect(c);
  // A CR alone ends a line; an LF alone never does.
  c.Send("mode reader\rlist\ngroup x\r\n");
  EXPECT_EQ(c.Line(), kHello);
  EXPECT_EQ(c.Line(), "500 command not recognized (LISTGROUP X)\r\n");
  // A NUL ends the text of a line; bytes from 0x80 up arrive unchanged.
  c.Send(std::string("MODE READER\0junk\r\n", 18));
  EXPECT_EQ(c.Line(), kHello);
  EXPECT_EQ(c.Cmd("caf\xE9 \xC1"), "500 command not recognized (CAF\xE9 \xC1)\r\n");
  // A line in many small pieces.
  for (char ch : std::string("group fido.test\r\n")) c.Send(std::string(1, ch));
  EXPECT_EQ(c.Line(), "211 10 1 10 FIDO.TEST group selected\r\n");
  // Several commands in one packet are all answered, in order.
  c.Send("HEAD 1\r\nXHDR SUBJECT 2\r\nQUIT\r\n");
  std::string all = c.ReadToClose();
  EXPECT_EQ(all, HeadReply("FIDO.TEST", 1, TestArts()[0], TestArts()[0].Id()) +
                     "221 Subject fields follow\r\n2 Re: Hello\r\n.\r\n" + kBye);
  std::string out = srv_.Output();
  EXPECT_NE(out.find("Line [1] MODE READER\r\n"), std::string::npos);
  EXPECT_NE(out.find("Line [1] LISTGROUP X\r\n"), std::string::npos);
}

TEST_F(E2e, IdleClientKeepsItsSlot) {
  StartRoad("MaxThreads 1\n");
  Client idle;
  Connect(idle);
  EXPECT_TRUE(idle.Quiet(300));
  Client other;
  ASSERT_TRUE(other.Connect(srv_.port()));
  EXPECT_EQ(other.ReadToClose(), "500 Cannot work\r\n");
  EXPECT_EQ(idle.Cmd("MODE READER"), kHello);
}

// A client that leaves and comes back at once takes the slot it has just
// given up, however it left: hung up silently, hung up with a command
// unanswered, or after QUIT and the goodbye. Its session may not have seen
// it go when it comes back; it must not be refused for its own last
// connection.
TEST_F(E2e, ClientThatComesBackAtOnceIsServedInItsOldSlot) {
  StartRoad("MaxThreads 1\n");
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Client c;
    Connect(c);
    if (HasFatalFailure()) return;
    if (round % 3 == 1) c.Send("GROUP FIDO.TEST\r\n");
    if (round % 3 == 2) {
      ASSERT_EQ(c.Cmd("QUIT"), kBye);
    }
  }
  Client last;
  Connect(last);
  EXPECT_EQ(last.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
}

// ---------------------------------------------------------------------------
// The road of a typical session: listing, selection, articles, overview

TEST_F(E2e, ListAndGroup) {
  StartRoad();
  Client c;
  Connect(c);
  // Excluded (HIDDEN) and failed (GONE) areas are not offered; BROKEN is,
  // until a load shows it broken.
  const std::string groups =
      "215 list of newsgroups follows\r\n"
      "FIDO.TEST 10 1 n\r\n"
      "FIDO.OTHER 3 1 n\r\n"
      "FIDO.BROKEN 2 1 n\r\n"
      ".\r\n";
  EXPECT_EQ(c.CmdMulti("LIST"), groups);
  EXPECT_EQ(c.CmdMulti("list active"), groups);
  EXPECT_EQ(c.CmdMulti("LIST NEWSGROUPS"), "215 list of newsgroups follows\r\n.\r\n");
  EXPECT_EQ(c.CmdMulti("list overview.fmt"),
            "215 Order of fields in overview database.\r\n"
            "Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\nBytes:\r\nLines:\r\n"
            ".\r\n");

  EXPECT_EQ(c.Cmd("GROUP NO.SUCH"), kNoSuchGroup);
  EXPECT_EQ(c.Cmd("GROUP FIDO.HIDDEN"), kNoSuchGroup);
  EXPECT_EQ(c.Cmd("GROUP FIDO.GONE"), kNoSuchGroup);
  EXPECT_EQ(c.Cmd("GROUP FIDO.TES"), kNoSuchGroup);
  EXPECT_EQ(c.Cmd("group fido.test extra words"), "211 10 1 10 FIDO.TEST group selected\r\n");
  EXPECT_EQ(c.Cmd("GROUP FIDO.OTHER"), "211 3 1 3 FIDO.OTHER group selected\r\n");
  // 411 keeps the current group.
  EXPECT_EQ(c.Cmd("GROUP NO.SUCH"), kNoSuchGroup);
  EXPECT_EQ(c.CmdMulti("XHDR SUBJECT 3"), "221 Subject fields follow\r\n3 Other subject 3\r\n.\r\n");

  // Many switches in a row: each answers at once (a slow handshake shows
  // as a test that takes a long time, not as a failure here).
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
    EXPECT_EQ(c.Cmd("GROUP FIDO.OTHER"), "211 3 1 3 FIDO.OTHER group selected\r\n");
  }
  std::string out = srv_.Output();
  EXPECT_NE(out.find("Line [1] 211 3 1 3 FIDO.OTHER group selected\r\n"), std::string::npos);
  EXPECT_NE(out.find("Line [1] FIDO.TEST 10 1 n\r\n"), std::string::npos);
}

TEST_F(E2e, FailedLoadAnswers411AndHoldsNoGroup) {
  StartRoad();
  Client c;
  Connect(c);
  EXPECT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  EXPECT_EQ(c.Cmd("GROUP FIDO.BROKEN"), kNoSuchGroup);
  // The old group was given up for the failed one, which was given up too.
  EXPECT_EQ(c.Cmd("HEAD 1"), kNoGroup);
  EXPECT_EQ(c.Cmd("XOVER 1-2"), kNoGroup);
  EXPECT_EQ(c.Cmd("GROUP FIDO.BROKEN"), kNoSuchGroup);
  EXPECT_EQ(c.CmdMulti("LIST"),
            "215 list of newsgroups follows\r\nFIDO.TEST 10 1 n\r\nFIDO.OTHER 3 1 n\r\n.\r\n");
  EXPECT_EQ(c.Cmd(".ADMIN"), "Admin mode\r\n");
  std::string areas = c.CmdMulti(".AREAS BROKEN");
  EXPECT_EQ(areas, " Grp  Art.N  First   Last S  Links E Name\r\n"
                   "   3      2      1      2 E      0 Y FIDO.BROKEN \r\n"
                   "Total/Enabled 5/4 areas\r\n.\r\n");
  // The session goes on normally.
  EXPECT_EQ(c.Cmd("GROUP FIDO.OTHER"), "211 3 1 3 FIDO.OTHER group selected\r\n");
}

TEST_F(E2e, HeadAndArticleByteForByte) {
  StartRoad();
  Client c;
  Connect(c);
  ASSERT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  const auto& arts = TestArts();
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE("article " + std::to_string(n));
    const Art& a = arts[n - 1];
    std::string id = a.serial.empty() ? IdOf(c, n) : a.Id();
    EXPECT_EQ(c.CmdMulti("HEAD " + std::to_string(n)), HeadReply("FIDO.TEST", n, a, id));
    EXPECT_EQ(c.CmdMulti("ARTICLE " + std::to_string(n)), ArticleReply("FIDO.TEST", n, a, id));
  }
  EXPECT_TRUE(c.Quiet(50)) << "nothing may follow the last reply";
  // The body passes through untranslated without a table; the log shows it.
  std::string out = srv_.Output();
  EXPECT_NE(out.find("Line [1] From: (J\xE9r\xF4me)\r\n"), std::string::npos);
  EXPECT_NE(out.find("Line [1] Cr\xE8me br\xFBl\xE9" "e\r\n"), std::string::npos);
  EXPECT_NE(out.find("Line [1] ..\r\n...two\r\n..three\r\nlast"), std::string::npos)
      << "the body log shows the text as sent";
}

TEST_F(E2e, ArticleAddressing) {
  StartRoad();
  Client c;
  Connect(c);
  const auto& arts = TestArts();
  // Outside a group, whatever the argument.
  for (const char* cmd : {"HEAD", "HEAD 1", "HEAD <a@b>", "HEAD X", "ARTICLE", "ARTICLE 3"})
    EXPECT_EQ(c.Cmd(cmd), kNoGroup) << cmd;
  ASSERT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  EXPECT_EQ(c.Cmd("HEAD"), kNoCurrent);
  EXPECT_EQ(c.Cmd("ARTICLE"), kNoCurrent);
  struct Case {
    const char* cmd;
    std::string reply;
  } errors[] = {
      {"HEAD 0", kNoNumber},
      {"HEAD 11", kNoNumber},
      {"ARTICLE 11", kNoNumber},
      {"HEAD 99999999999999", kNoNumber},
      {"HEAD <0a1b2c01@2:5020/1>", kNoSuchId},
      {"ARTICLE <x@y>", kNoSuchId},
      {"HEAD 5X", "501 command syntax error (HEAD)\r\n"},
      {"HEAD -5", "501 command syntax error (HEAD)\r\n"},
      {"ARTICLE 1-2", "501 command syntax error (ARTICLE)\r\n"},
  };
  for (const Case& k : errors) EXPECT_EQ(c.Cmd(k.cmd), k.reply) << k.cmd;
  // HEAD 5 makes 5 current; failures leave it; ARTICLE then sends 5.
  EXPECT_EQ(c.CmdMulti("HEAD 5"), HeadReply("FIDO.TEST", 5, arts[4], arts[4].Id()));
  for (const Case& k : errors) EXPECT_EQ(c.Cmd(k.cmd), k.reply) << k.cmd;
  EXPECT_EQ(c.CmdMulti("ARTICLE"), ArticleReply("FIDO.TEST", 5, arts[4], arts[4].Id()));
  // Leading zeros.
  EXPECT_EQ(c.CmdMulti("head 007"), HeadReply("FIDO.TEST", 7, arts[6], arts[6].Id()));
  EXPECT_EQ(c.CmdMulti("HEAD"), HeadReply("FIDO.TEST", 7, arts[6], arts[6].Id()));
  // The same group again keeps the current article; another one clears it.
  EXPECT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  EXPECT_EQ(c.CmdMulti("HEAD"), HeadReply("FIDO.TEST", 7, arts[6], arts[6].Id()));
  EXPECT_EQ(c.Cmd("GROUP FIDO.OTHER"), "211 3 1 3 FIDO.OTHER group selected\r\n");
  EXPECT_EQ(c.Cmd("HEAD"), kNoCurrent);
  EXPECT_EQ(c.Cmd("HEAD 4"), kNoNumber);
  const Art& o2 = OtherArts()[1];
  EXPECT_EQ(c.CmdMulti("ARTICLE 2"), ArticleReply("FIDO.OTHER", 2, o2, o2.Id()));
}

TEST_F(E2e, OverviewAndHeaderQueries) {
  StartRoad();
  Client c;
  Connect(c);
  for (const char* cmd : {"XOVER", "XOVER 1-2", "XOVER garbage", "XHDR", "XHDR BOGUS", "XHDR SUBJECT 1"})
    EXPECT_EQ(c.Cmd(cmd), kNoGroup) << cmd;
  ASSERT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  const auto& arts = TestArts();
  const std::string id3 = IdOf(c, 3);
  auto over = [&](int n) { return OverLine(n, arts[n - 1], n == 3 ? id3 : arts[n - 1].Id()); };
  auto overs = [&](int from, int to) {
    std::string s = "224 data follows \r\n";
    for (int n = from; n <= to; ++n) s += over(n);
    return s + ".\r\n";
  };
  EXPECT_EQ(c.Cmd("XOVER"), kNoCurrent);
  EXPECT_EQ(c.Cmd("XHDR SUBJECT"), kNoCurrent);
  struct Case {
    const char* cmd;
    std::string reply;
  } cases[] = {
      {"XOVER 1-3", overs(1, 3)},
      {"XOVER 8-", overs(8, 10)},
      {"XOVER 0-2", overs(1, 2)},
      {"XOVER 1-X", overs(1, 10)},
      {"XOVER 4", overs(4, 4)},
      {"XOVER 20-30", overs(1, 0)},
      {"XOVER 5-3", overs(1, 0)},
      {"XOVER 0", overs(1, 0)},
      {"XOVER 1-99999999999", overs(1, 10)},
      {"xhdr subject 1-2", "221 Subject fields follow\r\n1 Hello\r\n2 Re: Hello\r\n.\r\n"},
      {"XHDR FROM 2", "221 From fields follow\r\n2 (Anna Smirnova)\r\n.\r\n"},
      {"XHDR DATE 9-", "221 Date fields follow\r\n9 30 Nov 2005 12:00:00\r\n10 08 Jul 2006 09:10:12\r\n.\r\n"},
      {"XHDR MESSAGE-ID 1", "221 Message-ID fields follow\r\n1 <0a1b2c01@2:5020/1>\r\n.\r\n"},
      {"XHDR XREF 2", std::string("221 Xref fields follow\r\n2 ") + PseudoHost + " FIDO.TEST:2\r\n.\r\n"},
      {"XHDR SUBJECT 11-", "221 Subject fields follow\r\n.\r\n"},
      {"XHDR FROM 9", "221 From fields follow\r\n9 (" + arts[8].From() + ")\r\n.\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(c.CmdMulti(k.cmd), k.reply) << k.cmd;
  struct Bad {
    const char* cmd;
    const char* word;
  } bad[] = {{"XOVER -5", "XOVER"}, {"XOVER 5-7X", "XOVER"}, {"XOVER X", "XOVER"},
             {"XHDR", "XHDR"},      {"XHDR LINES", "XHDR"},  {"XHDR REFERENCES 1", "XHDR"},
             {"XHDR SUBJECT -1", "XHDR"}};
  for (const Bad& k : bad)
    EXPECT_EQ(c.Cmd(k.cmd), std::string("501 command syntax error (") + k.word + ")\r\n") << k.cmd;

  // Neither changes the current article; with one, no argument means it.
  ASSERT_EQ(c.CmdMulti("HEAD 4").substr(0, 6), "221 4 ");
  EXPECT_EQ(c.CmdMulti("XOVER 1-5"), overs(1, 5));
  EXPECT_EQ(c.CmdMulti("XOVER"), overs(4, 4));
  EXPECT_EQ(c.CmdMulti("XHDR SUBJECT"),
            "221 Subject fields follow\r\n4 Caf\xE9 \xC1 cr\xE8me\r\n.\r\n");
  EXPECT_EQ(c.CmdMulti("HEAD").substr(0, 6), "221 4 ");
}

TEST_F(E2e, MessagesWithoutIdGetAStableUniqueOne) {
  StartRoad();
  std::string first, other;
  {
    Client c;
    Connect(c);
    ASSERT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
    first = IdOf(c, 3);
    // A valid message id: one '@', something on each side, no blank or
    // control byte, no angle bracket inside.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(Count(first, "@"), 1u) << first;
    EXPECT_NE(first.front(), '@');
    EXPECT_NE(first.back(), '@');
    for (unsigned char ch : first) EXPECT_TRUE(ch > 0x20 && ch < 0x7F && ch != '<' && ch != '>') << first;
    EXPECT_LE(first.size() + 2, 250u);
    // The same id wherever the id stands.
    const Art& a = TestArts()[2];
    EXPECT_EQ(c.CmdMulti("HEAD 3"), HeadReply("FIDO.TEST", 3, a, first));
    EXPECT_EQ(c.CmdMulti("ARTICLE 3"), ArticleReply("FIDO.TEST", 3, a, first));
    EXPECT_EQ(c.CmdMulti("XOVER 3"), "224 data follows \r\n" + OverLine(3, a, first) + ".\r\n");
    // Article 3 of another area has an id of its own.
    ASSERT_EQ(c.Cmd("GROUP FIDO.OTHER"), "211 3 1 3 FIDO.OTHER group selected\r\n");
    other = IdOf(c, 3);
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, first);
    EXPECT_EQ(c.Cmd("QUIT"), kBye);
  }
  // In a new session, and after a restart.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      ASSERT_EQ(srv_.Stop(), 0);
      ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nAreaExcl HIDDEN\n")) << srv_.Output();
    }
    Client c;
    Connect(c);
    ASSERT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
    EXPECT_EQ(IdOf(c, 3), first) << "round " << round;
    ASSERT_EQ(c.Cmd("GROUP FIDO.OTHER"), "211 3 1 3 FIDO.OTHER group selected\r\n");
    EXPECT_EQ(IdOf(c, 3), other) << "round " << round;
  }
}

TEST_F(E2e, TranslationTableAtTheRightPlaces) {
  // Identity, except: 0xE9 -> 'e', 0xC1 -> 'A', 0xF4 -> 'o', and 0 for 0xE8,
  // which leaves that byte as it is.
  std::string table;
  for (int k = 0; k < 128; ++k) table += char(0x80 + k);
  table[0xE9 - 0x80] = 'e';
  table[0xC1 - 0x80] = 'A';
  table[0xF4 - 0x80] = 'o';
  table[0xE8 - 0x80] = 0;
  ASSERT_TRUE(dir_.Write("xlat.chr", table));
  ASSERT_TRUE(dir_.Write("orvex.log", ""));
  StartRoad("Encoding xlat\nLogFile orvex.log\n");
  Client c;
  Connect(c);
  ASSERT_EQ(c.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  const std::string id = "ab\xE9@2:5020/1";  // untranslated in status and header lines
  EXPECT_EQ(c.CmdMulti("ARTICLE 4"),
            "220 4 <" + id + "> article retrieved - head and body follow\r\n"
            "From: (Jerome)\r\n"
            "Path: Not!Any!Path\r\n"
            "Newsgroups: FIDO.TEST\r\n"
            "Subject: Cafe A cr\xE8me\r\n"
            "Message-ID: <" + id + ">\r\n"
            "Date: 01 Jan 2003 00:00:00\r\n"
            "Xref: " + PseudoHost + " FIDO.TEST:4\r\n"
            "\r\n"
            "Cr\xE8me br\xFBlee\r\n"
            "\r\n.\r\n");
  EXPECT_EQ(c.CmdMulti("HEAD 4"),
            "221 4 <" + id + "> article retrieved - head follows\r\n"
            "From: (Jerome)\r\n"
            "Path: Not!Any!Path\r\n"
            "Newsgroups: FIDO.TEST\r\n"
            "Subject: Cafe A cr\xE8me\r\n"
            "Message-ID: <" + id + ">\r\n"
            "Date: 01 Jan 2003 00:00:00\r\n"
            "Xref: " + PseudoHost + " FIDO.TEST:4\r\n"
            ".\r\n");
  EXPECT_EQ(c.CmdMulti("XOVER 4"),
            "224 data follows \r\n4\tCafe A cr\xE8me\t(Jerome)\t01 Jan 2003 00:00:00\t<abe@2:5020/1>\t\t\t\r\n.\r\n");
  EXPECT_EQ(c.CmdMulti("XHDR SUBJECT 4"), "221 Subject fields follow\r\n4 Cafe A cr\xE8me\r\n.\r\n");
  EXPECT_EQ(c.CmdMulti("XHDR FROM 4"), "221 From fields follow\r\n4 (Jerome)\r\n.\r\n");
  EXPECT_EQ(c.CmdMulti("XHDR MESSAGE-ID 4"), "221 Message-ID fields follow\r\n4 <abe@2:5020/1>\r\n.\r\n");
  // ASCII articles pass unchanged.
  const Art& a1 = TestArts()[0];
  EXPECT_EQ(c.CmdMulti("ARTICLE 1"), ArticleReply("FIDO.TEST", 1, a1, a1.Id()));
  EXPECT_EQ(c.Cmd("QUIT"), kBye);
  ASSERT_TRUE(harness::WaitFile(dir_ / "orvex.log", "Closing session"));
  // The From line is logged before it is translated; everything else after.
  std::string log = dir_.Read("orvex.log");
  EXPECT_NE(log.find("Line [1] From: (J\xE9r\xF4me)\r\nLine [1] Path: Not!Any!Path\r\n"), std::string::npos);
  EXPECT_EQ(log.find("Line [1] From: (Jerome)"), std::string::npos);
  EXPECT_NE(log.find("Line [1] Subject: Cafe A cr\xE8me\r\n"), std::string::npos);
  EXPECT_NE(log.find("Line [1] Message-ID: <" + id + ">\r\n"), std::string::npos);
  EXPECT_NE(log.find("Line [1] Cr\xE8me br\xFBlee\r\n"), std::string::npos);
  EXPECT_NE(log.find("Line [1] 4\tCafe A cr\xE8me\t(Jerome)\t"), std::string::npos);
}

TEST_F(E2e, ArticleBodiesWithAndWithoutBodyLogging) {
  // The same bytes go out whether the texts are logged piece by piece or
  // not, with and without a translation table: bare LFs and CR LF pairs
  // before dots, and long texts that fill the session's output buffer many
  // times with line ends and dots at every offset.
  std::vector<Art> arts = TestArts();
  arts.push_back({"Mixed", "LF before dots", 2007, 1, 2, 3, 4, 6, "0c000001", "a\n.b\r\n.c\r.",
                  "a\n..b\r\n\n..c\r\n.."});
  std::string text, wire;
  for (int i = 0; text.size() < 70000; ++i) {
    std::string run(size_t(i % 97), char(i % 2 ? 'y' : '\xE9'));
    text += "." + run + "\r";
    wire += ".." + run + "\r\n";
  }
  arts.push_back({"Long", "Dots everywhere", 2007, 1, 2, 3, 4, 8, "0c000002", text, wire});
  arts.push_back({"Long", "Ends in a CR", 2007, 1, 2, 3, 4, 10, "0c000003",
                  std::string(40000, 'z') + "\r", std::string(40000, 'z') + "\r\n"});
  std::filesystem::create_directories(dir_ / "msgbase");
  ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.body", ToMsgs(arts)), 0);
  ASSERT_TRUE(dir_.Write("squish.cfg", "EchoArea FIDO.BODY msgbase/fido.body -$\n"));
  std::string table;
  for (int k = 0; k < 128; ++k) table += char(0x80 + k);
  table[0xE9 - 0x80] = 'e';
  table[0xE8 - 0x80] = 0;
  ASSERT_TRUE(dir_.Write("xlat.chr", table));
  std::vector<std::string> translated;  // of the server that logs every body piece
  for (const char* xlat : {"", "Encoding xlat\n"}) {
    for (const char* log : {"", "LogToScreen 103\n"}) {
      SCOPED_TRACE(std::string(xlat) + "/" + log);
      ASSERT_TRUE(srv_.Start(std::string("SquishConfig squish.cfg\n") + xlat + log)) << srv_.Output();
      Client c;
      Connect(c);
      ASSERT_EQ(c.Cmd("GROUP FIDO.BODY"), "211 13 1 13 FIDO.BODY group selected\r\n");
      for (size_t i = 0; i < arts.size(); ++i) {
        const int n = int(i + 1);
        const std::string got = c.CmdMulti("ARTICLE " + std::to_string(n));
        const Art& a = arts[i];
        if (!*xlat) {
          EXPECT_EQ(got, ArticleReply("FIDO.BODY", n, a, a.serial.empty() ? IdOf(c, n) : a.Id()))
              << "article " << n;
        } else if (!*log) {
          translated.push_back(got);
        } else {
          ASSERT_EQ(translated.size(), arts.size());
          EXPECT_EQ(got, translated[i]) << "article " << n;
        }
      }
      EXPECT_EQ(c.Cmd("QUIT"), kBye);
      EXPECT_EQ(srv_.Stop(SIGTERM), 0);
    }
  }
  // The translated long text: every 0xE9 became 'e'.
  std::string want = wire;
  std::replace(want.begin(), want.end(), '\xE9', 'e');
  ASSERT_EQ(translated.size(), arts.size());
  EXPECT_NE(translated[arts.size() - 2].find("\r\n\r\n" + want + "\r\n.\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Operator commands

TEST_F(E2e, OperatorCommands) {
  StartRoad();
  Client c;
  Connect(c);
  EXPECT_EQ(c.Cmd(".LINES"), "500 command not recognized (.LINES)\r\n");
  EXPECT_EQ(c.Cmd(".admin extra"), "Admin mode\r\n");
  EXPECT_EQ(c.Cmd(".ADMIN"), "Admin mode\r\n");
  const std::string lines_head = ". Socket Thread OrdNum  Client_Address Grpoup Article .\r\n";
  const std::string one = "^" + std::string("\\. Socket Thread OrdNum  Client_Address Grpoup Article \\.\r\n") +
                          "> +\\d+ +\\d+      1 127\\.0\\.0\\.1 \\([^)]*\\)      -1      -1 \\.\r\n"
                          "Active 1 Reached 1\r\n\\.\r\n$";
  std::string r = LinesUntil(c, one);
  EXPECT_TRUE(Matches(r, one)) << r;

  const std::string areas_head = " Grp  Art.N  First   Last S  Links E Name\r\n";
  const std::string all_rows =
      "   0     10      1     10 U      0 Y FIDO.TEST \r\n"
      "   1      3      1      3 U      0 Y FIDO.OTHER \r\n"
      "   2      4      1      4 U      0 n FIDO.HIDDEN \r\n"
      "   3      2      1      2 U      0 Y FIDO.BROKEN \r\n"
      "   4      0      0      0 E      0 Y FIDO.GONE \r\n";
  const std::string total = "Total/Enabled 5/4 areas\r\n.\r\n";
  EXPECT_EQ(c.CmdMulti(".AREAS"), areas_head + all_rows + total);
  EXPECT_EQ(c.CmdMulti(".areas other"), areas_head + "   1      3      1      3 U      0 Y FIDO.OTHER \r\n" + total);
  EXPECT_EQ(c.CmdMulti(".AREAS FIDO.T second"), areas_head + "   0     10      1     10 U      0 Y FIDO.TEST \r\n" + total);
  EXPECT_EQ(c.CmdMulti(".AREAS NOTHING"), areas_head + total);
  EXPECT_EQ(c.CmdMulti(".AREAS " + std::string(500, 'f')), areas_head + total);

  // A second session: not in admin mode; selecting a group shows in both lists.
  Client d;
  Connect(d);
  EXPECT_EQ(d.Cmd(".LINES"), "500 command not recognized (.LINES)\r\n");
  EXPECT_EQ(d.Cmd("GROUP FIDO.OTHER"), "211 3 1 3 FIDO.OTHER group selected\r\n");
  ASSERT_EQ(d.CmdMulti("HEAD 2").substr(0, 6), "221 2 ");
  const std::string two = "^\\. Socket.*\r\n"
                          "> +\\d+ +\\d+      1 127\\.0\\.0\\.1 \\([^)]*\\)      -1      -1 \\.\r\n"
                          "  +\\d+ +[1-9]\\d*      2 127\\.0\\.0\\.1 \\([^)]*\\)       1       2 \\.\r\n"
                          "Active 2 Reached 2\r\n\\.\r\n$";
  r = LinesUntil(c, two);
  EXPECT_TRUE(Matches(r, two)) << r;
  EXPECT_EQ(c.CmdMulti(".AREAS OTHER"), areas_head + "   1      3      1      3 D      1 Y FIDO.OTHER \r\n" + total);
  EXPECT_EQ(d.Cmd("QUIT"), kBye);
  EXPECT_TRUE(d.ClosedByPeer());
  // Once the main thread has released it, the area is unloaded again.
  std::string a;
  for (int i = 0; i < 500; ++i) {
    a = c.CmdMulti(".AREAS OTHER");
    if (a.find(" U      0 Y") != std::string::npos) break;
    harness::SleepMs(10);
  }
  EXPECT_EQ(a, areas_head + "   1      3      1      3 U      0 Y FIDO.OTHER \r\n" + total);

  // .DOWN: the reply, the close, the exit with status 0.
  EXPECT_EQ(c.Cmd(".DOWN now"), "Down\r\n");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(srv_.Wait(harness::kWaitMs), 0);
  // The closing line of the session that stopped the server may come after
  // the exit line, or not at all.
  EXPECT_TRUE(Matches(srv_.Output(), std::string("____ Date/time: ") + kTimeRe + " Exiting\r\n"))
      << srv_.Output();
}

TEST_F(E2e, AdminOnlyFromLoopbackOne) {
  StartRoad();
  Client other;
  ASSERT_TRUE(other.Connect(srv_.port(), "127.0.0.2"));
  ASSERT_EQ(other.Line(), kHello);
  EXPECT_EQ(other.Cmd(".ADMIN"), "500 command not recognized (.ADMIN)\r\n");
  EXPECT_EQ(other.Cmd(".LINES"), "500 command not recognized (.LINES)\r\n");
  EXPECT_EQ(other.Cmd(".DOWN"), "500 command not recognized (.DOWN)\r\n");
  EXPECT_EQ(other.Cmd("MODE READER"), kHello);
  EXPECT_TRUE(srv_.running());
}

// .LINES reads every slot while the listener fills slots for new clients.
TEST_F(E2e, LinesWhileSessionsComeAndGo) {
  StartRoad("MaxThreads 4\nLogToScreen 103\n");
  Client adm;
  Connect(adm);
  ASSERT_EQ(adm.Cmd(".ADMIN"), "Admin mode\r\n");
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> th;
  for (int k = 0; k < 3; ++k)
    th.emplace_back([&] {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        Client c;
        if (!c.Connect(srv_.port())) continue;
        if (c.Line() == kHello && c.Cmd("QUIT") == kBye) served.fetch_add(1);
      }
    });
  int listed = 0;
  for (int i = 0; i < 200; ++i) {
    std::string r = adm.CmdMulti(".LINES");
    if (r.rfind(". Socket", 0) == 0 && r.find("\r\nActive ") != std::string::npos) ++listed;
  }
  stop.store(true);
  for (auto& t : th) t.join();
  EXPECT_EQ(listed, 200);
  EXPECT_GT(served.load(), 0);
}

// ---------------------------------------------------------------------------
// Slots and clients that misbehave

TEST_F(E2e, ClientBeyondTheSlotsIsRefusedAndAFreedSlotIsReused) {
  StartRoad("MaxThreads 2\n");
  Client a, b;
  Connect(a);
  Connect(b);
  EXPECT_EQ(b.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  for (int i = 0; i < 3; ++i) {
    Client c;
    ASSERT_TRUE(c.Connect(srv_.port()));
    EXPECT_EQ(c.ReadToClose(), "500 Cannot work\r\n");
  }
  EXPECT_TRUE(WaitMatch(srv_, "____ Cannot connect: 127\\.0\\.0\\.1 \\([^)]*\\) , no free threads\r\n"));
  EXPECT_EQ(a.Cmd("QUIT"), kBye);
  EXPECT_TRUE(a.ClosedByPeer());
  // Once the main thread has released slot 0, a new client gets it; the
  // refused ones used up no ordinal.
  bool served = false;
  Client d;
  for (int i = 0; i < 500 && !served; ++i) {
    ASSERT_TRUE(d.Connect(srv_.port()));
    std::string first = d.Line();
    served = first == kHello;
    if (!served) {
      EXPECT_EQ(first, "500 Cannot work\r\n");
      harness::SleepMs(10);
    }
  }
  ASSERT_TRUE(served);
  EXPECT_TRUE(WaitMatch(srv_, "Line \\[1\\] Ord \\[3\\]  Client connected: "));
  EXPECT_EQ(d.Cmd("GROUP FIDO.TEST"), "211 10 1 10 FIDO.TEST group selected\r\n");
  EXPECT_EQ(b.CmdMulti("XHDR SUBJECT 1"), "221 Subject fields follow\r\n1 Hello\r\n.\r\n");
  EXPECT_EQ(d.Cmd(".ADMIN"), "Admin mode\r\n");
  const std::string rows = "\r\n> +\\d+ +\\d+      3 127\\.0\\.0\\.1 \\([^)]*\\)       0      -1 \\.\r\n"
                           "  +\\d+ +\\d+      2 127\\.0\\.0\\.1 \\([^)]*\\)       0      -1 \\.\r\n"
                           "Active 2 Reached 2\r\n";
  std::string r = LinesUntil(d, rows);
  EXPECT_TRUE(Matches(r, rows)) << r;
  EXPECT_EQ(Count(srv_.Output(), "Client connected"), 3u);
}

TEST_F(E2e, ClientsThatVanishDoNotStopTheServer) {
  // A group large enough that its overview outgrows every socket buffer.
  std::filesystem::create_directories(dir_ / "msgbase");
  ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.big", Numbered(40000, "Big")), 0);
  ASSERT_TRUE(dir_.Write("squish.cfg", "EchoArea FIDO.BIG msgbase/fido.big -$\n"));
  ASSERT_TRUE(srv_.Start("MaxThreads 2\nLogToScreen 103\n")) << srv_.Output();

  // Clients that connect and go at once, some with a reset.
  for (int i = 0; i < 20; ++i) {
    Client c;
    ASSERT_TRUE(c.Connect(srv_.port()));
    if (i % 2) c.Reset();
  }
  // A client that resets in the middle of a long reply: its small receive
  // buffer holds the server in the middle of sending.
  for (int round = 0; round < 2; ++round) {
    Client c;
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
      ASSERT_TRUE(c.Connect(srv_.port(), nullptr, 4096));
      served = c.Line() == kHello;
      if (!served) harness::SleepMs(10);
    }
    ASSERT_TRUE(served);
    ASSERT_EQ(c.Cmd("GROUP FIDO.BIG"), "211 40000 1 40000 FIDO.BIG group selected\r\n");
    c.Send("XOVER 1-\r\n");
    EXPECT_EQ(c.ReadUntil("\r\n1\t").substr(0, 4), "224 ");
    c.Reset();
  }
  // The server goes on serving, and every slot comes back.
  Client c;
  bool served = false;
  for (int i = 0; i < 1000 && !served; ++i) {
    ASSERT_TRUE(c.Connect(srv_.port()));
    served = c.Line() == kHello;
    if (!served) harness::SleepMs(10);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(c.Cmd("GROUP FIDO.BIG"), "211 40000 1 40000 FIDO.BIG group selected\r\n");
  EXPECT_EQ(c.CmdMulti("XHDR SUBJECT 39999-"),
            "221 Subject fields follow\r\n"
            "39999 Big number 39999 with a subject of some length for the overview\r\n"
            "40000 Big number 40000 with a subject of some length for the overview\r\n.\r\n");
  ASSERT_EQ(c.Cmd(".ADMIN"), "Admin mode\r\n");
  std::string r = LinesUntil(c, "\r\nActive 1 ");
  EXPECT_TRUE(Matches(r, "^\\. Socket[^\r]*\r\n> [^\r]*\r\nActive 1 Reached 2\r\n\\.\r\n$")) << r;
  std::string out = srv_.Output();
  size_t served_n = Count(out, "Client connected");
  EXPECT_EQ(Count(out, "Closing session"), served_n - 1);
  EXPECT_EQ(Count(out, "(Connection lost/terminated)"), served_n - 1);
}

TEST_F(E2e, FiftyConcurrentClientsAreAllServed) {
  StartRoad("MaxThreads 60\nLogToScreen 103\n");
  constexpr int kClients = 50;
  const auto& arts = TestArts();
  const auto& others = OtherArts();
  std::mutex mu;
  std::vector<std::string> errors;
  std::atomic<int> done{0};
  auto expect = [&](int k, const std::string& what, const std::string& got, const std::string& want) {
    if (got == want) return true;
    std::lock_guard<std::mutex> lk(mu);
    errors.push_back("client " + std::to_string(k) + " " + what + ": got [" + got.substr(0, 200) + "]");
    return false;
  };
  std::vector<std::thread> th;
  for (int k = 0; k < kClients; ++k)
    th.emplace_back([&, k] {
      Client c;
      if (!c.Connect(srv_.port())) {
        expect(k, "connect", "failed", "");
        return;
      }
      if (!expect(k, "greeting", c.Line(), kHello)) return;
      bool test = k % 2 == 0;
      for (int round = 0; round < 3; ++round) {
        const std::string g = test ? "FIDO.TEST" : "FIDO.OTHER";
        const Art& a = test ? arts[0] : others[1];
        int n = test ? 1 : 2;
        expect(k, "group", c.Cmd("GROUP " + g),
               test ? "211 10 1 10 FIDO.TEST group selected\r\n" : "211 3 1 3 FIDO.OTHER group selected\r\n");
        expect(k, "article", c.CmdMulti("ARTICLE " + std::to_string(n)), ArticleReply(g, n, a, a.Id()));
        expect(k, "xover", c.CmdMulti("XOVER " + std::to_string(n)),
               "224 data follows \r\n" + OverLine(n, a, a.Id()) + ".\r\n");
        test = !test;
      }
      expect(k, "quit", c.Cmd("QUIT"), kBye);
      if (c.ClosedByPeer()) done.fetch_add(1);
    });
  for (auto& t : th) t.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failures, first: " << errors[0];
  EXPECT_EQ(done.load(), kClients);

  // Every session ended and was released: only the asking one is listed,
  // and no area is held any more.
  Client adm;
  Connect(adm);
  ASSERT_EQ(adm.Cmd(".ADMIN"), "Admin mode\r\n");
  std::string r = LinesUntil(adm, "\r\nActive 1 ");
  EXPECT_TRUE(Matches(r, "^\\. Socket[^\r]*\r\n> +\\d+ +\\d+     51 [^\r]*\r\nActive 1 Reached \\d+\r\n\\.\r\n$"))
      << r;
  std::string areas = adm.CmdMulti(".AREAS FIDO.");
  EXPECT_EQ(Count(areas, " U      0 "), 4u) << areas;
  std::string out = srv_.Output();
  EXPECT_EQ(Count(out, "Client connected"), size_t(kClients + 1));
  EXPECT_EQ(Count(out, "(QUIT received)"), size_t(kClients));
}

TEST_F(E2e, HundredConnectionsAtOnceAgainstTwoSlots) {
  StartRoad("MaxThreads 2\nLogToScreen 103\n");
  constexpr int kClients = 100;
  std::latch connected(kClients);
  std::atomic<int> greeted{0}, refused{0}, other{0};
  std::vector<std::thread> th;
  for (int k = 0; k < kClients; ++k)
    th.emplace_back([&] {
      Client c;
      bool ok = c.Connect(srv_.port());
      connected.count_down();
      if (!ok) {
        other.fetch_add(1);
        return;
      }
      connected.wait();
      std::string first = c.Line();
      if (first == kHello) {
        if (c.Cmd("QUIT") == kBye && c.ClosedByPeer()) greeted.fetch_add(1);
        else other.fetch_add(1);
      } else if (first == "500 Cannot work\r\n" && c.ClosedByPeer()) {
        refused.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(greeted.load() + refused.load(), kClients);
  EXPECT_GE(greeted.load(), 2);
  EXPECT_GE(refused.load(), 1);

  // The server still serves, and every slot has come back.
  Client c;
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    ASSERT_TRUE(c.Connect(srv_.port()));
    served = c.Line() == kHello;
    if (!served) harness::SleepMs(10);
  }
  ASSERT_TRUE(served);
  ASSERT_EQ(c.Cmd(".ADMIN"), "Admin mode\r\n");
  std::string r = LinesUntil(c, "\r\nActive 1 ");
  EXPECT_TRUE(Matches(r, "^\\. Socket[^\r]*\r\n> [^\r]*\r\nActive 1 Reached 2\r\n\\.\r\n$")) << r;
  Client d;
  ASSERT_TRUE(d.Connect(srv_.port()));
  EXPECT_EQ(d.Line(), kHello);
  // Refusals are logged as such, and use up no ordinal.
  std::string out = srv_.Output();
  const size_t served_n = Count(out, "Client connected");
  EXPECT_GE(served_n, size_t(greeted.load() + 1));
  EXPECT_NE(out.find("Ord [" + std::to_string(served_n) + "]  Client connected"), std::string::npos);
  EXPECT_EQ(out.find("Ord [" + std::to_string(served_n + 1) + "]"), std::string::npos);
  EXPECT_GE(Count(out, "no free threads"), size_t(refused.load()));
}

}  // namespace
