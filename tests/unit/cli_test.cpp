// End-to-end tests of the command line and of fidoconfig area lists: the real
// program run in a scratch directory, its output and exit status read, and
// two Squish areas of a fidoconfig served over loopback.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "sqwrite.h"

using harness::Client;
using harness::Server;
using harness::TempDir;

namespace {

// Runs ORVEX_BIN with args from dir (its current directory); stdout and
// stderr into the directory's files. The exit code, or -1 when it did not end
// within the wait bound (then it is killed); the process id in *pid when the
// caller wants it running (the caller then stops it).
struct RunResult {
  int rc = -1;
  std::string out, err;
};
pid_t Spawn(const TempDir& dir, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> all = {ORVEX_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawn(&pid, ORVEX_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}
int WaitExit(pid_t pid, int ms = harness::kWaitMs) {
  auto end = harness::Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return harness::ExitCode(st);
    if (harness::MsLeft(end) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    harness::SleepMs(5);
  }
}
RunResult RunOrvex(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r;
  pid_t pid = Spawn(dir, args);
  if (pid < 0) return r;
  r.rc = WaitExit(pid);
  r.out = dir.Read("stdout.txt");
  r.err = dir.Read("stderr.txt");
  return r;
}

SqwMsg Msg(const std::string& subj, const std::string& text, const std::string& serial) {
  SqwMsg m;
  m.from = "Sysop";
  m.to = "All";
  m.subj = subj;
  m.datew = SqwDate(2020, 3, 4, 5, 6, 8);
  m.ctrl = SqwCtrl("2:5020/1", serial);
  m.text = text;
  return m;
}

const char kBanner[] = "ORVEX (too raw, ver. 0.13, created by R.T.)\n";

TEST(Cli, VersionUsageAndWrongCommandLines) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  RunResult v = RunOrvex(dir, {"-V"});
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.out, "orvex 0.13\n");
  EXPECT_EQ(v.err, "");
  RunResult h = RunOrvex(dir, {"-h"});
  EXPECT_EQ(h.rc, 0);
  EXPECT_EQ(h.out.rfind("usage: orvex [-c FILE] [-t] [-V] [-h]\n", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("-t "), std::string::npos);
  EXPECT_EQ(h.err, "");
  const struct {
    std::vector<std::string> args;
    const char* first;
  } wrong[] = {
      {{"-x"}, "orvex: unknown option: -x\n"},
      {{"--version"}, "orvex: unknown option: --version\n"},
      {{"orvex.cfg"}, "orvex: unexpected argument: orvex.cfg\n"},
      {{"-c"}, "orvex: option needs a file name: -c\n"},
      {{"-t", "-q"}, "orvex: unknown option: -q\n"},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.first);
    RunResult r = RunOrvex(dir, w.args);
    EXPECT_EQ(r.rc, 2);
    EXPECT_EQ(r.out, "");  // no banner, no start-up
    EXPECT_EQ(r.err, std::string(w.first) + h.out);
  }
}

// -t: the report of a Squish area list with an offered, an excluded, a
// missing and a truncated area, then with the faulty ones removed; a bad
// configuration; -c from another directory, relative paths then taken from
// the current one and the translation table from beside the configuration.
TEST(Cli, CheckReportsEveryAreaAndExitsWithoutServing) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(dir / "msgbase");
  ASSERT_EQ(SqwWrite(dir / "msgbase/fido.test", {Msg("One", "1\r", "a1"), Msg("Two", "2\r", "a2")}),
            0);
  ASSERT_EQ(SqwWrite(dir / "msgbase/local.hidden", {Msg("H", "h\r", "b1")}), 0);
  ASSERT_EQ(SqwWrite(dir / "msgbase/fido.broken", {Msg("B", std::string(400, 'b'), "c1")}), 0);
  std::filesystem::resize_file(dir / "msgbase/fido.broken.sqd", 300);
  const std::string squish =
      "EchoArea FIDO.TEST msgbase/fido.test -$\n"
      "EchoArea LOCAL.HIDDEN msgbase/local.hidden -$\n"
      "EchoArea FIDO.GONE msgbase/fido.gone -$\n"
      "EchoArea FIDO.BROKEN msgbase/fido.broken -$\n";
  ASSERT_TRUE(dir.Write("squish.cfg", squish));
  ASSERT_TRUE(dir.Write("etc/orvex.cfg", "SquishConfig squish.cfg\nAreaExcl LOCAL\nNNTPPort 1\n"));
  RunResult r = RunOrvex(dir, {"-t", "-c", "etc/orvex.cfg"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "Main configuration: etc/orvex.cfg\n"
                       "Area list: SQUISH.CFG (Squish)\n"
                       "offered  FIDO.TEST MSGBASE/FIDO.TEST (2 messages)\n"
                       "excluded LOCAL.HIDDEN MSGBASE/LOCAL.HIDDEN\n"
                       "failed   FIDO.GONE MSGBASE/FIDO.GONE: cannot open the .sqd or .sqi file\n"
                       "failed   FIDO.BROKEN MSGBASE/FIDO.BROKEN: short read: the base is "
                       "truncated or damaged\n"
                       "Areas offered/excluded/failed: 1/1/2\n");

  ASSERT_TRUE(dir.Write("squish.cfg", squish.substr(0, squish.find("EchoArea FIDO.GONE"))));
  r = RunOrvex(dir, {"-c", "etc/orvex.cfg", "-t"});
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("\nAreas offered/excluded/failed: 1/1/0\n"), std::string::npos) << r.out;

  // The translation table is looked for beside the configuration.
  ASSERT_TRUE(dir.Write("etc/orvex.cfg", "SquishConfig squish.cfg\nEncoding koi8\n"));
  r = RunOrvex(dir, {"-t", "-c", "etc/orvex.cfg"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("- Cannot open etc/KOI8.CHR !\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("?-Main config read error or Wrong parameters\n"), std::string::npos);
  ASSERT_TRUE(dir.Write("etc/koi8.chr", std::string(128, 'x')));
  r = RunOrvex(dir, {"-t", "-c", "etc/orvex.cfg"});
  EXPECT_EQ(r.rc, 0) << r.out;

  const struct {
    const char* cfg;
    const char* tail;
  } bad[] = {
      {"Bogus 1\n", "- Unrecognized keyword, BOGUS !\n?-Main config read error or Wrong parameters\n"},
      {"SquishConfig none.cfg\n", "?-Squish config read error\n"},
      {"MaxThreads 0\n", "?-Memory allocation error\n"},
      {"FidoConfig none.cfg\n", "- none.cfg: cannot open file\n?-FidoConfig read error\n"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.cfg);
    ASSERT_TRUE(dir.Write("etc/orvex.cfg", b.cfg));
    r = RunOrvex(dir, {"-t", "-c", "etc/orvex.cfg"});
    EXPECT_EQ(r.rc, 1);
    ASSERT_GE(r.out.size(), strlen(b.tail)) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - strlen(b.tail)), b.tail);
  }
  r = RunOrvex(dir, {"-t", "-c", "etc/nothere.cfg"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.out.find("- Cannot open file: <etc/nothere.cfg>\n"), std::string::npos) << r.out;
}

// Two Squish areas of a fidoconfig, served: groups, counts, articles from
// the right base (a base of the upper-cased path exists as a decoy), the
// description kept, passthrough and other formats counted in the start-up
// line; then the same served with -c from another directory.
TEST(Cli, ServesTwoSquishAreasFromAFidoConfig) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(dir / "fido/msgbase");
  std::filesystem::create_directories(dir / "FIDO/MSGBASE");
  ASSERT_EQ(SqwWrite(dir / "fido/msgbase/ru.general",
                     {Msg("Privet", "Hello all\r", "11"), Msg("Re: Privet", "Hi\r", "12")}),
            0);
  ASSERT_EQ(SqwWrite(dir / "fido/msgbase/net.tech", {Msg("Modems", "V.34\r", "21")}), 0);
  ASSERT_EQ(SqwWrite(dir / "FIDO/MSGBASE/RU.GENERAL", {Msg("Decoy", "wrong base\r", "99")}), 0);
  ASSERT_TRUE(dir.Write("fido/config",
                        "# areas of the node\n"
                        "set base=fido/msgbase\n"
                        "EchoAreaDefaults -b Squish\n"
                        "Include fido/areas.inc\n"
                        "EchoArea MSG.AREA fido/msgbase/msg -b Msg\n"
                        "EchoArea RELAY.ONLY passthrough\n"));
  ASSERT_TRUE(dir.Write("fido/areas.inc",
                        "EchoArea ru.general [base]/ru.general -d \"General talk\" 2:5020/1\n"
                        "if [OS]==UNIX\n"
                        "EchoArea NET.TECH [base]/net.tech -a 2:5020/1\n"
                        "endif\n"));
  Server srv(dir);
  ASSERT_TRUE(srv.Start("FidoConfig fido/config\nLogToScreen 103\n")) << srv.Output();
  ASSERT_TRUE(srv.WaitOutput("Waiting on port"));
  std::string out = srv.Output();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\n____ Date/time: [^\n]*\n Areas total/enabled: 2/2 skipped "
                      "passthrough/other: 1/1 Waiting on port " +
                      std::to_string(srv.port()) + "\r\n$")))
      << out;
  Client c;
  ASSERT_TRUE(c.Connect(srv.port()));
  EXPECT_EQ(c.Line(), "201 orvex server ready - no posting allowed\r\n");
  EXPECT_EQ(c.CmdMulti("LIST"),
            "215 list of newsgroups follows\r\nRU.GENERAL 2 1 n\r\nNET.TECH 1 1 n\r\n.\r\n");
  EXPECT_EQ(c.Cmd("GROUP ru.general"), "211 2 1 2 RU.GENERAL group selected\r\n");
  std::string a = c.CmdMulti("ARTICLE 1");
  EXPECT_NE(a.find("Subject: Privet\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\n\r\nHello all\r\n\r\n.\r\n"), std::string::npos) << a;
  EXPECT_EQ(c.Cmd("GROUP NET.TECH"), "211 1 1 1 NET.TECH group selected\r\n");
  EXPECT_NE(c.CmdMulti("ARTICLE 1").find("\r\n\r\nV.34\r\n\r\n.\r\n"), std::string::npos);
  EXPECT_EQ(c.Cmd("QUIT"), "205 closing connection - goodbye!\r\n");
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(srv.SanitizerReport(), "");

  // -c: the configuration elsewhere, the fidoconfig relative to the
  // current directory.
  ASSERT_TRUE(dir.Write("etc/main.cfg", "FidoConfig fido/config\nNNTPPort " +
                                            std::to_string(harness::FreePort()) + "\n"));
  RunResult t = RunOrvex(dir, {"-t", "-c", "etc/main.cfg"});
  EXPECT_EQ(t.rc, 0) << t.out;
  EXPECT_NE(t.out.find("Area list: fido/config (fidoconfig)\n"
                       "offered  RU.GENERAL fido/msgbase/ru.general (2 messages)\n"
                       "offered  NET.TECH fido/msgbase/net.tech (1 messages)\n"
                       "Areas offered/excluded/failed: 2/0/0, skipped passthrough/other: 1/1\n"),
            std::string::npos)
      << t.out;
}

}  // namespace
