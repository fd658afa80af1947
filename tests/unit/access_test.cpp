// Listening and access: the keywords and their bad values, the address
// rules, and end-to-end the listening addresses (IPv6 as well when the
// machine has it), refusals, time-outs, the per-address limit, the kept
// operator slot and its password, SIGHUP, and a screen output nobody reads.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/access.h"
#include "config/cfg.h"
#include "harness.h"
#include "sqwrite.h"

using harness::Client;
using harness::Count;
using harness::Server;
using harness::TempDir;

namespace {

// Replies are compared whole, CR LF included. The server gives this same line in answer to MODE
// READER, so the tests check that reply against kHello too.
const char kHello[] = "201 orvex server ready - no posting allowed\r\n";
const char kBye[] = "205 closing connection - goodbye!\r\n";
// One refusal covers a full table, the per-address limit and the per-network limit. To tell them
// apart, a test has to look at the reason in the server's log line.
const char kFull[] = "500 Cannot work\r\n";
const char kDenied[] = "502 access denied\r\n";

// Message i carries i in its sender, subject, control id and body, and becomes article i of the
// area. That is why XHDR SUBJECT 2 can be expected to return "Number 2 with a subject...".
std::vector<SqwMsg> Numbered(int n) {
  std::vector<SqwMsg> v;
  for (int i = 1; i <= n; ++i) {
    SqwMsg m;
    m.from = "Sender " + std::to_string(i);
    // The subject is padded so that an overview of many messages gets large. At 40000 messages the
    // subjects alone come to over 2 MB, which the test of the non-reading client depends on.
    m.subj = "Number " + std::to_string(i) + " with a subject of some length for the overview";
    m.datew = SqwDate(2010, 1, 2, 3, 4, 6);
    m.ctrl = SqwCtrl("2:5020/1", "c" + std::to_string(i));
    m.text = "Body " + std::to_string(i) + "\r";
    v.push_back(m);
  }
  return v;
}

// A search, not a full match: the expression may hit anywhere in the text unless it is anchored.
// Dots, brackets and stars of the expected text therefore need a doubled backslash in the literal.
bool Matches(const std::string& text, const std::string& re) {
  return std::regex_search(text, std::regex(re));
}

// Polls because the server's log line may appear after the client already has its reply. The whole
// output so far is searched each time, so a line that was logged before the call counts as well.
bool WaitMatch(const Server& srv, const std::string& re) {
  std::regex r(re);
  auto end = harness::Clock::now() + std::chrono::milliseconds(harness::kWaitMs);
  for (;;) {
    if (std::regex_search(srv.Output(), r)) return true;
    if (harness::MsLeft(end) == 0) return false;
    harness::SleepMs(10);
  }
}

// True when this machine can listen on and reach ::1.
bool HaveIpv6Loopback() {
  int s = socket(AF_INET6, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // The port is still 0 from the zeroed structure, so the kernel picks a free one. A failing bind
  // then says something about the address and not about a port already in use.
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(s);
  return ok;
}

// ---------------------------------------------------------------------------
// Keywords

class AccessCfg : public testing::Test {
 protected:
  // The settings are globals of the test process (NListen, IdleTimeout, AdminPassword and so on).
  // They are put back before and after each test so that no test sees the values another one read.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    CfgDefaults();
  }
  void TearDown() override { CfgDefaults(); }
  // Reads text as the main configuration; what it printed.
  std::string Read(const std::string& text, int* rc) {
    // EXPECT and not ASSERT: the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_TRUE(dir_.Write("orvex.cfg", text));
    // Each call starts from the defaults, so rules and listening addresses do not pile up over the
    // cases of a loop. Read("", &rc) thus serves to clear a password or a limit set earlier in the
    // same test.
    CfgDefaults();
    testing::internal::CaptureStdout();
    *rc = ReadConfig((dir_ / "orvex.cfg").c_str());
    return testing::internal::GetCapturedStdout();
  }
  TempDir dir_;
};

// The list goes one step past the limits: /33 for IPv4, /129 for IPv6, 2000001 for IdleTimeout. It
// also holds missing values, trailing characters (10s, /8x), negative numbers, host names where an
// address is needed, and a password of 200 characters.
TEST_F(AccessCfg, BadValuesAreRefusedWithAComplaint) {
  const std::string bad[] = {
      "Listen\n",           "Listen 1.2.3\n",        "Listen 256.1.1.1\n",  "Listen ::g\n",
      "Listen localhost\n", "Allow\n",               "Allow 10.0.0.0/33\n", "Deny ::1/129\n",
      "Deny 10.0.0.0/\n",   "Allow 10.0.0.0/8x\n",   "Deny 10.0.0.0/-1\n",  "Allow nohost/8\n",
      "IdleTimeout\n",      "IdleTimeout -5\n",      "IdleTimeout 10s\n",   "IdleTimeout 2000001\n",
      "MaxPerHost x\n",     "MaxPerHost -1\n",       "AdminPassword\n",     "ResolveHosts maybe\n",
      "ResolveHosts\n",     "AdminPassword " + std::string(200, 'x') + "\n",
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    int rc = 0;
    std::string out = Read(line, &rc);
    EXPECT_EQ(rc, -1);
    // rfind with position 0 can match at the very start only, which makes this a "begins with"
    // test. The same idiom is used further down for longer prefixes.
    EXPECT_EQ(out.rfind("- ", 0), 0u) << out;
  }
}

// Keywords and the value NO are accepted in either letter case, and Listen lines add up instead of
// replacing one another.
TEST_F(AccessCfg, GoodValuesAreTaken) {
  int rc = 0;
  std::string out = Read(
      "listen 127.0.0.1\nLISTEN [::1]\nListen *\nIdleTimeout 600\nMaxPerHost 3\n"
      "AdminPassword Open;Sesame\nResolveHosts NO\nAllow 10.1.2.3/8\nDeny 2001:db8::/32\n",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
  // Three Listen lines give four entries, since "*" stands for one address of each family: 1 + 1 +
  // 2. ASSERT, because the elements are read next.
  ASSERT_EQ(NListen, 4);
  EXPECT_FALSE(ListenAddrs[0].v6);
  EXPECT_TRUE(ListenAddrs[1].v6);
  EXPECT_FALSE(ListenAddrs[2].v6);  // "*": 0.0.0.0 and ::
  EXPECT_TRUE(ListenAddrs[3].v6);
  EXPECT_EQ(IdleTimeout, 600);
  EXPECT_EQ(MaxPerHost, 3);
  EXPECT_STREQ(AdminPassword, "Open");  // ';' starts a comment
  EXPECT_FALSE(ResolveHosts);
  EXPECT_EQ(NAccRules, 2);
  // Absent keywords: as before.
  rc = 0;
  Read("NNTPPort 119\n", &rc);
  EXPECT_EQ(NListen, 0);
  EXPECT_EQ(IdleTimeout, 0);
  EXPECT_EQ(MaxPerHost, 0);
  EXPECT_STREQ(AdminPassword, "");
  EXPECT_TRUE(ResolveHosts);
}

// Which addresses a set of rules lets in.
TEST_F(AccessCfg, RulesFirstMatchWinsAndAnAllowLineClosesTheRest) {
  struct Case {
    const char* rules;
    const char* addr;
    bool in;
  } cases[] = {
      {"", "203.0.113.9", true},
      {"", "2001:db8::1", true},
      {"Deny 203.0.113.0/24\n", "203.0.113.9", false},
      {"Deny 203.0.113.0/24\n", "203.0.114.9", true},
      {"Deny 203.0.113.9\n", "203.0.113.10", true},
      {"Allow 10.0.0.0/8\n", "10.200.1.1", true},
      {"Allow 10.0.0.0/8\n", "11.0.0.1", false},
      {"Allow 10.0.0.0/8\n", "::1", false},
      {"Deny 10.9.0.0/16\nAllow 10.0.0.0/8\n", "10.9.3.4", false},
      {"Allow 10.9.0.0/16\nDeny 10.0.0.0/8\n", "10.9.3.4", true},
      {"Allow 10.77.1.1/8\n", "10.1.1.1", true},  // bits past the prefix do not count
      {"Deny 0.0.0.0/0\n", "198.51.100.7", false},
      {"Deny 0.0.0.0/0\n", "2001:db8::1", true},  // an IPv4 rule leaves IPv6 alone
      {"Deny ::/0\n", "2001:db8::1", false},
      {"Deny 2001:db8::/33\n", "2001:db8:7fff::1", false},
      {"Deny 2001:db8::/33\n", "2001:db8:8000::1", true},
      {"Deny ::1\nAllow ::/0\n", "::1", false},
      {"Allow ::ffff:192.0.2.0/120\n", "192.0.2.44", true},  // the mapped form is the IPv4 address
      {"Allow 192.0.2.0/24\n", "::ffff:192.0.2.44", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.addr);
    int rc = 0;
    Read(c.rules, &rc);
    ASSERT_EQ(rc, 0);
    sockaddr_storage ss{};
    // Two views of the same storage, which is large enough for either family. inet_pton does not
    // take IPv6 text, the ::ffff: form included, as AF_INET, so such text falls through to the
    // second branch. The family has to be set there because AddrKey gets only a plain sockaddr.
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET, c.addr, &s4->sin_addr) == 1) {
      s4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &s6->sin6_addr), 1);
      s6->sin6_family = AF_INET6;
    }
    unsigned char key[16];
    ASSERT_TRUE(AddrKey(reinterpret_cast<sockaddr*>(&ss), key));
    EXPECT_EQ(AccessAllowed(key), c.in);
  }
}

TEST_F(AccessCfg, OperatorAddressesAndPassword) {
  struct Case {
    const char* addr;
    bool oper;
  } cases[] = {{"127.0.0.1", true}, {"::1", true},       {"::ffff:127.0.0.1", true},
               {"127.0.0.2", false}, {"10.0.0.1", false}, {"::2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    sockaddr_storage ss{};
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET, c.addr, &s4->sin_addr) == 1) {
      s4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &s6->sin6_addr), 1);
      s6->sin6_family = AF_INET6;
    }
    unsigned char key[16];
    ASSERT_TRUE(AddrKey(reinterpret_cast<sockaddr*>(&ss), key));
    EXPECT_EQ(IsOperatorAddr(key), c.oper);
  }
  int rc = 0;
  Read("AdminPassword Sesame\n", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(AdminPasswordOk("Sesame"));
  // Letter case does not matter in the password, but length does: a missing last letter, an extra
  // character and a trailing blank are all wrong, and so are an empty word and a null pointer.
  EXPECT_TRUE(AdminPasswordOk("SESAME"));
  const char* wrong[] = {"", "Sesam", "Sesame1", "Sesamf", "Sesame ", nullptr};
  for (const char* no : wrong) EXPECT_FALSE(AdminPasswordOk(no)) << (no ? no : "null");
  char buf[600];
  // Everything after the command word becomes exactly five stars, so the echo does not give away
  // the length of the password. The blanks before it and the line end stay; ".admin  x y" comes
  // out as one group of stars, not two.
  EXPECT_STREQ(MaskAdminLine(".ADMIN SESAME\r\n", buf, sizeof buf), ".ADMIN *****\r\n");
  EXPECT_STREQ(MaskAdminLine(".admin  x y", buf, sizeof buf), ".admin  *****");
  EXPECT_STREQ(MaskAdminLine(".ADMIN\r\n", buf, sizeof buf), ".ADMIN\r\n");
  EXPECT_STREQ(MaskAdminLine(".ADMINX SESAME\r\n", buf, sizeof buf), ".ADMINX SESAME\r\n");
  EXPECT_STREQ(MaskAdminLine("GROUP SESAME\r\n", buf, sizeof buf), "GROUP SESAME\r\n");
  // An empty configuration leaves no password, so the word after .ADMIN is no secret and the line
  // comes back unchanged.
  Read("", &rc);
  EXPECT_STREQ(MaskAdminLine(".ADMIN SESAME\r\n", buf, sizeof buf), ".ADMIN SESAME\r\n");
}

// The key of an IPv4 or IPv6 address text.
bool KeyOf(const char* addr, unsigned char key[16]) {
  sockaddr_storage ss{};
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, addr, &s4->sin_addr) == 1)
    s4->sin_family = AF_INET;
  else if (inet_pton(AF_INET6, addr, &s6->sin6_addr) == 1)
    s6->sin6_family = AF_INET6;
  else
    return false;
  return AddrKey(reinterpret_cast<sockaddr*>(&ss), key);
}

TEST_F(AccessCfg, RulesOfOneFamilyNeverMatchClientsOfTheOther) {
  struct Case {
    const char* rules;
    const char* addr;
    bool in;
  } cases[] = {
      {"Allow ::/0\nDeny 0.0.0.0/0\n", "127.0.0.1", false},
      {"Allow ::/0\nDeny 0.0.0.0/0\n", "::1", true},
      {"Deny ::/0\n", "127.0.0.1", true},
      {"Deny ::/0\n", "::ffff:127.0.0.1", true},  // mapped: an IPv4 client
      {"Deny ::/0\n", "::1", false},
      {"Allow ::1\nDeny ::/0\nAllow 127.0.0.1\n", "127.0.0.1", true},
      {"Allow ::1\nDeny ::/0\nAllow 127.0.0.1\n", "127.0.0.2", false},
      {"Allow ::1\nDeny ::/0\nAllow 127.0.0.1\n", "::1", true},
      {"Deny ::/1\n", "10.0.0.1", true},
      {"Deny ::ffff:0:0/95\n", "10.0.0.1", true},         // wider than the mapped range: IPv6
      {"Deny ::ffff:10.0.0.0/104\n", "10.1.2.3", false},  // inside it: IPv4
      {"Deny ::ffff:10.0.0.0/104\n", "::a01:203", true},
      {"Deny 0.0.0.0/0\n", "::ffff:10.1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.addr);
    int rc = 0;
    Read(c.rules, &rc);
    ASSERT_EQ(rc, 0);
    unsigned char key[16];
    ASSERT_TRUE(KeyOf(c.addr, key));
    EXPECT_EQ(AccessAllowed(key), c.in);
  }
}

// Both lengths are required, IPv4 first, up to 32 and 128. A lone value, a third value or the two
// joined by a slash are refused, and the complaint names the keyword in capitals.
TEST_F(AccessCfg, MaxPerNetTakesTwoPrefixLengths) {
  const std::string bad[] = {"MaxPerNet\n",          "MaxPerNet 24\n",       "MaxPerNet 33 64\n",
                             "MaxPerNet 24 129\n",   "MaxPerNet x 64\n",     "MaxPerNet 24 64 1\n",
                             "MaxPerNet -1 64\n",    "MaxPerNet 24 6x4\n",   "MaxPerNet 24/64\n"};
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    int rc = 0;
    std::string out = Read(line, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.rfind("- Bad value for MAXPERNET, ", 0), 0u) << out;
  }
  int rc = 0;
  // Tabs and repeated blanks separate the values, and a semicolon ends them.
  EXPECT_EQ(Read("MaxPerNet\t20  48 ; per network\n", &rc), "");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(PerNet4, 20);
  EXPECT_EQ(PerNet6, 48);
  Read("", &rc);
  // The defaults are the full address lengths, so without the keyword a network is a single
  // address and the limit works per host.
  EXPECT_EQ(PerNet4, 32);
  EXPECT_EQ(PerNet6, 128);
}

// With /20 only the upper four bits of the third octet count: 15 is 0000 1111 and falls together
// with 0, while 16 is 0001 0000 and does not. With /64 the first four groups decide, so
// 2001:db8:0:1::1 is another network than 2001:db8::1.
TEST_F(AccessCfg, MaxPerNetGroupsTheAddressesOfOneNetwork) {
  struct Case {
    const char* cfg;
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"", "127.0.0.2", "127.0.0.2", true},
      {"", "127.0.0.2", "127.0.0.3", false},
      {"", "127.0.0.1", "::ffff:127.0.0.1", true},
      {"MaxPerNet 24 64\n", "127.0.0.2", "127.0.0.250", true},
      {"MaxPerNet 24 64\n", "127.0.0.2", "127.0.1.2", false},
      {"MaxPerNet 24 64\n", "2001:db8::1", "2001:db8::ffff:1", true},
      {"MaxPerNet 24 64\n", "2001:db8::1", "2001:db8:0:1::1", false},
      {"MaxPerNet 20 48\n", "127.0.15.1", "127.0.0.1", true},
      {"MaxPerNet 20 48\n", "127.0.16.1", "127.0.0.1", false},
      {"MaxPerNet 0 0\n", "10.0.0.1", "192.0.2.1", true},
      {"MaxPerNet 0 0\n", "0.0.0.0", "::", false},  // never across the families
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cfg) + c.a + " / " + c.b);
    int rc = 0;
    Read(c.cfg, &rc);
    ASSERT_EQ(rc, 0);
    unsigned char a[16], b[16];
    ASSERT_TRUE(KeyOf(c.a, a));
    ASSERT_TRUE(KeyOf(c.b, b));
    EXPECT_EQ(SameNet(a, b), c.same);
    // The comparison must not depend on which of the two addresses comes first.
    EXPECT_EQ(SameNet(b, a), c.same);
  }
}

// Leading blanks and tabs are skipped and the words are matched in either letter case, but only as
// whole words at the start: .ADMINX, PASSWORD and XAUTHINFO are left alone. AUTHINFO secrets are
// masked even when no AdminPassword is set. Separately, control bytes turn into question marks,
// except tabs and the closing CR LF.
TEST_F(AccessCfg, MaskOfSecretsFindsTheWordsAsTheDispatcherDoes) {
  // A vertical tab does not separate words: "AUTHINFO\x0b" is a different word, so its argument is
  // shown. The literal with "cret" is written in two pieces because a hex escape takes in every
  // hex digit that follows, and the c would become part of it.
  struct Case {
    const char* cfg;
    const char* line;
    const char* shown;  // null: the line as it is
  } cases[] = {
      {"AdminPassword s3cret\n", " .ADMIN s3cret\r\n", " .ADMIN *****\r\n"},
      {"AdminPassword s3cret\n", "\t.admin\ts3cret", "\t.admin\t*****"},
      {"AdminPassword s3cret\n", "  \t .ADMIN   s3cret extra\r\n", "  \t .ADMIN   *****\r\n"},
      {"AdminPassword s3cret\n", " .ADMINX s3cret", nullptr},
      {"AdminPassword s3cret\n", "GROUP .ADMIN s3cret", nullptr},
      {"", " .ADMIN s3cret", nullptr},  // without a password the word is no secret
      {"", "AUTHINFO PASS secret\r\n", "AUTHINFO PASS *****\r\n"},
      {"", " authinfo\tpass  secret", " authinfo\tpass  *****"},
      {"", "AUTHINFO SASL PLAIN AHVzZXIAcGFzcw==\r\n", "AUTHINFO SASL *****\r\n"},
      {"", "AUTHINFO USER joe\r\n", nullptr},
      {"", "AUTHINFO PASS\r\n", nullptr},
      {"", "AUTHINFO PASSWORD x", nullptr},
      {"", "XAUTHINFO PASS x", nullptr},
      // Bytes a terminal acts on, from any command, secret or not.
      {"", "GROUP \x1b]0;owned\x07x\r\n", "GROUP ?]0;owned?x\r\n"},
      {"", "X\x01\x7f\tY\x1f", "X??\tY?"},
      {"", "AUTHINFO\x0b PASS x\x1b[2J\r\n", "AUTHINFO? PASS x?[2J\r\n"},  // no AUTHINFO
      {"", "AUTHINFO PASS se\x1b[2Jcret\r\n", "AUTHINFO PASS *****\r\n"},
      {"AdminPassword s3cret\n", " .ADMIN s3\x1b" "cret\x08\r\n", " .ADMIN *****\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cfg) + c.line);
    int rc = 0;
    Read(c.cfg, &rc);
    ASSERT_EQ(rc, 0);
    char buf[600];
    EXPECT_STREQ(MaskSecrets(c.line, buf, sizeof buf), c.shown ? c.shown : c.line);
  }
}

// ---------------------------------------------------------------------------
// End to end

class AccessE2e : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // A test may have stopped the server itself, so only one still running is ended here, and it has
  // to exit with 0. The sanitizer report is checked in both cases.
  void TearDown() override {
    if (srv_.running()) {
      EXPECT_EQ(srv_.Stop(SIGTERM), 0) << srv_.Output().substr(0, 4000);
    }
    EXPECT_EQ(srv_.SanitizerReport(), "");
  }
  // FIDO.NET with n messages.
  void WriteBase(int n = 3) {
    // Start() runs several times in the tests that loop over configurations, so the directory may
    // exist already, which create_directories does not treat as an error.
    std::filesystem::create_directories(dir_ / "msgbase");
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.net", Numbered(n)), 0);
    ASSERT_TRUE(dir_.Write("squish.cfg", "EchoArea FIDO.NET msgbase/fido.net -$\n"));
  }
  // Lines in extra need their own line ends, and the server must have been stopped before a second
  // call in one test. An ASSERT failing in here leaves this helper only; the test that called it
  // goes on.
  void Start(const std::string& extra, int n = 3) {
    WriteBase(n);
    ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\n" + extra)) << srv_.Output();
  }
  // Start() with the hanging resolver of slowresolve.cpp preloaded.
  void StartSlowResolver(const std::string& extra) {
    // Copied into a string, since setenv below may invalidate the pointer that getenv returned.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("LD_PRELOAD", SLOWRESOLVE_LIB, 1);
    // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, as a
    // preloaded one is; this option turns that check off. It is appended after a colon so that
    // options already given stay in force.
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    Start(extra);
    // The variables matter only while the server is being spawned. They are put back so that
    // programs started later do not get the slow resolver, and a variable that was empty or absent
    // is removed.
    unsetenv("LD_PRELOAD");
    if (asan.empty()) unsetenv("ASAN_OPTIONS");
    else setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  // Connects from `from` and returns the first line.
  std::string First(Client& c, const char* from = nullptr) {
    if (!c.Connect(srv_.port(), from)) return "no connection";
    return c.Line();
  }
  // Connects from `from` until greeted (a slot may take a moment to come back).
  bool Greeted(Client& c, const char* from = nullptr) {
    // Up to 500 tries with 10 ms between them, so at least five seconds of refusals before giving
    // up. A client can see its connection close before the server has freed the slot, which is why
    // a single attempt would be unreliable.
    for (int i = 0; i < 500; ++i) {
      if (First(c, from) == kHello) return true;
      harness::SleepMs(10);
    }
    return false;
  }
  TempDir dir_;
  // Declared after dir_, so it is built from a finished directory object and destroyed before that
  // directory goes away.
  Server srv_{dir_};
};

TEST_F(AccessE2e, ListenOnIpv4AndIpv6Loopback) {
  const bool v6 = HaveIpv6Loopback();
  Start(std::string(v6 ? "Listen ::1\n" : "") + "Listen 127.0.0.1\nMaxThreads 3\n");
  Client c4;
  ASSERT_EQ(First(c4), kHello);
  // Only the address listed listens.
  Client other;
  EXPECT_FALSE(other.ConnectTo("127.0.0.2", srv_.port()));
  // The skip comes only here so that the IPv4 half is still checked on a machine without IPv6.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Client c6;
  ASSERT_TRUE(c6.ConnectTo("::1", srv_.port()));
  ASSERT_EQ(c6.Line(), kHello);
  EXPECT_EQ(c6.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
  EXPECT_EQ(c6.CmdMulti("XHDR SUBJECT 2"),
            "221 Subject fields follow\r\n2 Number 2 with a subject of some length for the overview\r\n.\r\n");
  ASSERT_EQ(c6.Cmd(".ADMIN"), "Admin mode\r\n");
  std::string r;
  // The listing is asked for again until both sessions count as active; the last one fetched is
  // then checked in full.
  for (int i = 0; i < 500; ++i) {
    r = c6.CmdMulti(".LINES");
    if (r.find("Active 2 ") != std::string::npos) break;
    harness::SleepMs(10);
  }
  // The ">" marks the session that asks. The first number after the host name is 0 for the client
  // that has selected the area and -1 for the one that has selected none.
  EXPECT_TRUE(Matches(r, "\r\n  +\\d+ +\\d+      1 127\\.0\\.0\\.1 \\([^)]*\\)      -1      -1 \\.\r\n"
                         "> +\\d+ +\\d+      2 +::1 \\([^)]*\\)       0      -1 \\.\r\n"
                         "Active 2 Reached 2\r\n"))
      << r;
  EXPECT_EQ(c6.Cmd("QUIT"), kBye);
  EXPECT_TRUE(WaitMatch(srv_, "Line \\[2\\] Ord \\[2\\]  Client connected: ::1 \\([^)]*\\) "));
  EXPECT_TRUE(WaitMatch(srv_, "Line \\[2\\] Ord \\[2\\]  Closing session with ::1 \\([^)]*\\)  \\(QUIT received\\)"));
}

TEST_F(AccessE2e, ListenAddressMissingFromTheMachineIsSkipped) {
  // 192.0.2.1 is on no machine: a complaint, and the other address serves.
  Start("Listen 192.0.2.1\nListen 127.0.0.1\n");
  EXPECT_TRUE(WaitMatch(srv_, "____ Cannot listen on 192\\.0\\.2\\.1: no such address on this machine\r\n"));
  Client c;
  EXPECT_EQ(First(c), kHello);
}

TEST_F(AccessE2e, AllowAndDenyDecideWhoIsServed) {
  struct Case {
    const char* rules;
    std::vector<std::pair<const char*, bool>> from;  // source address, served
  } cases[] = {
      {"Deny 127.0.0.3\n", {{"127.0.0.1", true}, {"127.0.0.3", false}, {"127.0.0.4", true}}},
      {"Deny 127.0.0.3\nAllow 127.0.0.0/30\n",
       {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.4", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    // With name lookup off the host name in the log is Unknown, so the expected lines do not
    // depend on the machine's resolver.
    Start(std::string(c.rules) + "ResolveHosts no\nMaxThreads 8\n");
    for (auto& [from, served] : c.from) {
      SCOPED_TRACE(from);
      Client k;
      std::string first = First(k, from);
      if (served) {
        EXPECT_EQ(first, kHello);
        EXPECT_EQ(k.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
      } else {
        EXPECT_EQ(first, kDenied);
        EXPECT_TRUE(k.ClosedByPeer());
        EXPECT_TRUE(WaitMatch(srv_, std::string("____ Cannot connect: ") + from + " \\(Unknown\\) , access denied\r\n"));
      }
    }
    std::string out = srv_.Output();
    // A refusal uses up no ordinal and logs no session.
    size_t served_n = 0;
    for (auto& f : c.from) served_n += f.second;
    EXPECT_EQ(Count(out, "Client connected"), served_n);
    EXPECT_NE(out.find("Ord [" + std::to_string(served_n) + "]  Client connected"), std::string::npos);
    EXPECT_TRUE(Matches(out, "Line \\[1\\] Ord \\[1\\]  Client connected: 127\\.0\\.0\\.1 \\(Unknown\\)  "));
    EXPECT_EQ(srv_.Stop(SIGTERM), 0);
  }
}

TEST_F(AccessE2e, IdleTimeoutClosesSilentAndNonReadingSessions) {
  // A base whose overview outgrows every socket buffer.
  Start("MaxThreads 1\nIdleTimeout 1\nLogToScreen 103\n", 40000);
  // A client that goes on talking is never cut off.
  Client busy;
  ASSERT_EQ(First(busy), kHello);
  // Five pauses of 400 ms make 2 s, twice the limit, but each one stays below it. The session
  // survives only if every command starts the time anew.
  for (int i = 0; i < 5; ++i) {
    harness::SleepMs(400);
    ASSERT_EQ(busy.Cmd("MODE READER"), kHello) << i;
  }
  // Silent: closed after a second, with its reason, and the slot serves again.
  EXPECT_TRUE(busy.ClosedByPeer());
  EXPECT_TRUE(WaitMatch(srv_, "Ord \\[1\\]  Closing session with 127\\.0\\.0\\.1 \\([^)]*\\)  \\(No command for 1 s\\)\r\n"));
  // Not reading: a long reply that makes no progress for a second ends it,
  // and the slot serves again.
  Client stuck;
  bool greeted = false;
  for (int i = 0; i < 500 && !greeted; ++i) {
    ASSERT_TRUE(stuck.Connect(srv_.port(), nullptr, 4096));
    greeted = stuck.Line() == kHello;
    if (!greeted) harness::SleepMs(10);
  }
  ASSERT_TRUE(greeted);
  ASSERT_EQ(stuck.Cmd("GROUP FIDO.NET"), "211 40000 1 40000 FIDO.NET group selected\r\n");
  // Send() and not Cmd(), as nothing may read the reply here. The range may reach past the last
  // article, 40000.
  ASSERT_TRUE(stuck.Send("XOVER 1-100000\r\n"));
  EXPECT_TRUE(WaitMatch(srv_, "Ord \\[2\\]  Closing session with 127\\.0\\.0\\.1 \\([^)]*\\)  \\(Reply not taken for 1 s\\)\r\n"));
  Client next;
  ASSERT_TRUE(Greeted(next));
  EXPECT_EQ(next.Cmd("GROUP FIDO.NET"), "211 40000 1 40000 FIDO.NET group selected\r\n");
}

TEST_F(AccessE2e, MaxPerHostRefusesLikeAFullTable) {
  Start("MaxThreads 4\nMaxPerHost 2\nResolveHosts no\n");
  Client a, b, c, d;
  ASSERT_EQ(First(a, "127.0.0.2"), kHello);
  ASSERT_EQ(First(b, "127.0.0.2"), kHello);
  EXPECT_EQ(First(c, "127.0.0.2"), kFull);
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(WaitMatch(srv_, "____ Cannot connect: 127\\.0\\.0\\.2 \\(Unknown\\) , too many sessions from this address\r\n"));
  EXPECT_EQ(First(d, "127.0.0.1"), kHello);  // another address still has room
  EXPECT_EQ(a.Cmd("QUIT"), kBye);
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_TRUE(Greeted(c, "127.0.0.2"));
  EXPECT_EQ(c.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
}

TEST_F(AccessE2e, KeptOperatorSlotAndPassword) {
  Start("MaxThreads 1\nAdminPassword Sesame\n");
  Client reader, op, late, other;
  ASSERT_EQ(First(reader, "127.0.0.2"), kHello);
  // The table is full; the kept slot takes one client from 127.0.0.1 only.
  ASSERT_EQ(First(op), kHello);
  EXPECT_EQ(First(late), kFull);
  EXPECT_EQ(First(other, "127.0.0.2"), kFull);
  // The order matters: .LINES has to be refused before the right password is given, because it
  // works from then on. The reader sends the right password and is still refused, since it comes
  // from 127.0.0.2.
  struct Case {
    Client* c;
    const char* cmd;
    const char* reply;
  } cases[] = {
      {&op, ".ADMIN", "500 command not recognized (.ADMIN)\r\n"},
      {&op, ".ADMIN wrong", "500 command not recognized (.ADMIN *****)\r\n"},
      {&op, ".ADMIN Sesame1", "500 command not recognized (.ADMIN *****)\r\n"},
      {&reader, ".ADMIN Sesame", "500 command not recognized (.ADMIN *****)\r\n"},  // not a loopback operator
      {&op, ".LINES", "500 command not recognized (.LINES)\r\n"},
      {&op, ".ADMIN Sesame", "Admin mode\r\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.c->Cmd(k.cmd), k.reply) << k.cmd;
  std::string r;
  for (int i = 0; i < 500; ++i) {
    r = op.CmdMulti(".LINES");
    if (r.find("Active 2 ") != std::string::npos) break;
    harness::SleepMs(10);
  }
  EXPECT_TRUE(Matches(r, "\r\n  +\\d+ +\\d+      1 127\\.0\\.0\\.2 \\([^)]*\\)      -1      -1 \\.\r\n"
                         "> +\\d+ +\\d+      2 127\\.0\\.0\\.1 \\([^)]*\\)      -1      -1 \\.\r\n"
                         "Active 2 Reached 2\r\n"))
      << r;
  ASSERT_TRUE(WaitMatch(srv_, "Line \\[2\\] \\.ADMIN \\*\\*\\*\\*\\*\r\n"));
  std::string out = srv_.Output();
  // Both spellings are looked for, since the echoed command can appear in capitals. The snapshot
  // is taken after the masked line has arrived, so the echo in question is in it.
  for (const char* secret : {"SESAME", "Sesame", "WRONG"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(op.Cmd(".DOWN"), "Down\r\n");
  // .DOWN ends the whole server with code 0; TearDown then finds nothing left to stop.
  EXPECT_EQ(srv_.Wait(harness::kWaitMs), 0);
}

TEST_F(AccessE2e, SighupMovesTheLogToAFileMadeAnew) {
  ASSERT_TRUE(dir_.Write("orvex.log", ""));
  Start("LogFile orvex.log\nLogToScreen 0\n");
  Client c;
  ASSERT_EQ(First(c), kHello);
  ASSERT_EQ(c.Cmd("MODE READER"), kHello);
  ASSERT_TRUE(harness::WaitFile(dir_ / "orvex.log", "Line [1] MODE READER\r\n"));
  // Renaming does not touch the file the server holds open: it would go on writing to orvex.log.1
  // until SIGHUP makes it open the name again.
  std::filesystem::rename(dir_ / "orvex.log", dir_ / "orvex.log.1");
  // The first round finds the log moved away and has to create it; the second sends SIGHUP with
  // the file in place, and logging must simply continue. LIST has a reply of several lines and so
  // needs CmdMulti.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kill(srv_.pid(), SIGHUP), 0);
    const std::string cmd = round ? "GROUP FIDO.NET" : "LIST";
    EXPECT_EQ((round ? c.Cmd(cmd) : c.CmdMulti(cmd)).substr(0, 4), round ? "211 " : "215 ");
    EXPECT_TRUE(harness::WaitFile(dir_ / "orvex.log", "Line [1] " + cmd + "\r\n"));
    EXPECT_TRUE(srv_.running());
  }
  std::string old = dir_.Read("orvex.log.1");
  EXPECT_NE(old.find("Line [1] MODE READER\r\n"), std::string::npos);
  EXPECT_EQ(old.find("LIST"), std::string::npos) << old;
  // SIGHUP leaves nothing on the screen.
  EXPECT_EQ(srv_.Output(), "ORVEX (too raw, ver. 0.13, created by R.T.)\n(Reading echoareas) /\b\n");
  EXPECT_EQ(c.Cmd("QUIT"), kBye);
}

TEST_F(AccessE2e, HostLookupHoldsUpOnlyItsOwnClient) {
  // The lookup of 127.0.0.5 hangs for three seconds. Meanwhile another
  // client is greeted and served, and a denied one refused, at once.
  StartSlowResolver("MaxThreads 4\nDeny 127.0.0.6\nLogToScreen 103\n");
  Client slow, quick, denied;
  // Only connects. Reading the greeting here would wait for the lookup and hide whether the other
  // clients are held up by it.
  ASSERT_TRUE(slow.Connect(srv_.port(), "127.0.0.5"));
  EXPECT_EQ(First(quick), kHello);
  EXPECT_EQ(quick.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
  EXPECT_EQ(First(denied, "127.0.0.6"), kDenied);
  // All of that while the lookup was still going on.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "slowlookup.done"));
  EXPECT_TRUE(slow.Quiet(0));
  EXPECT_EQ(slow.Line(), kHello);
  EXPECT_EQ(slow.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
  // Its connection line is logged after the lookup, with what that found.
  EXPECT_TRUE(WaitMatch(srv_, "Ord \\[1\\]  Client connected: 127\\.0\\.0\\.5 \\(Unknown\\)  "));
  std::string out = srv_.Output();
  // The slow client keeps ordinal 1, which it got before its lookup, although its line is logged
  // after that of ordinal 2. Log order and ordinal order may therefore differ.
  EXPECT_LT(out.find("Ord [2]  Client connected: 127.0.0.1 ("), out.find("Ord [1]  Client connected: 127.0.0.5 ("))
      << out;
}

// The server with its standard output and error on a pipe that the test
// reads only when it wants to.
class PipedServer {
 public:
  // Keeps a reference, so the directory must outlive this object.
  explicit PipedServer(const TempDir& dir) : dir_(dir) {}
  ~PipedServer() {
    // pid_ is positive only while a child is unreaped. A server that Stop() did not see end is
    // killed here and waited for, so that no process stays behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (rd_ >= 0) close(rd_);
  }
  bool Start(const std::string& cfg) {
    port_ = harness::FreePort();
    // The port line is added after cfg, which must therefore end with a line end.
    if (!dir_.Write("orvex.cfg", cfg + "NNTPPort " + std::to_string(port_) + "\n")) return false;
    const std::string prog = dir_ / "orvex";
    std::error_code ec;
    // The error is ignored on purpose of the loop below: its second pass uses the same directory,
    // where the link exists already.
    std::filesystem::create_symlink(ORVEX_BIN, prog, ec);
    int p[2];
    if (pipe(p) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child carries out these actions in the order added: the working directory first, for the
    // relative paths of the configuration, then the pipe onto 1 and 2, and only after that the
    // closing of the original descriptors.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addclose(&fa, p[1]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char> arg0(prog.begin(), prog.end());
    arg0.push_back('\0');
    char* argv[] = {arg0.data(), nullptr};
    int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must let go of the writing end, or read would not report the end of the output
    // after the server has gone.
    close(p[1]);
    rd_ = p[0];
    if (rc != 0) {
      // After a failed spawn the content of pid_ is unspecified; -1 keeps the destructor from
      // signalling some other process.
      pid_ = -1;
      return false;
    }
    // Only the test's end is made non-blocking, so that Drain() returns on an empty pipe. The
    // server's end has its own flags and still blocks when the pipe is full, which is the
    // condition under test.
    fcntl(rd_, F_SETFL, fcntl(rd_, F_GETFL) | O_NONBLOCK);
    auto end = harness::Clock::now() + std::chrono::milliseconds(harness::kWaitMs);
    while (harness::MsLeft(end) > 0) {
      if (harness::Listening(pid_, port_)) return true;
      harness::SleepMs(5);
    }
    return false;
  }
  // Reads what the pipe holds now.
  void Drain() {
    char b[65536];
    for (;;) {
      ssize_t n = read(rd_, b, sizeof b);
      // Covers the end of the output, a pipe that is empty for now, and errors alike; what was
      // read before is kept in out_.
      if (n <= 0) return;
      out_.append(b, size_t(n));
    }
  }
  // Reads until the output holds text.
  bool DrainUntil(const std::string& text) {
    auto end = harness::Clock::now() + std::chrono::milliseconds(harness::kWaitMs);
    for (;;) {
      Drain();
      if (out_.find(text) != std::string::npos) return true;
      if (harness::MsLeft(end) == 0) return false;
      harness::SleepMs(5);
    }
  }
  // SIGTERM, then the exit code (-1 when it does not end in time).
  int Stop(bool drain) {
    kill(pid_, SIGTERM);
    auto end = harness::Clock::now() + std::chrono::milliseconds(harness::kWaitMs);
    for (;;) {
      if (drain) Drain();
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        // What the server wrote just before exiting is still in the pipe after its end, so one
        // more read is needed to get the last lines.
        if (drain) Drain();
        return harness::ExitCode(st);
      }
      if (harness::MsLeft(end) == 0) return -1;
      harness::SleepMs(5);
    }
  }
  int port() const { return port_; }
  const std::string& out() const { return out_; }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  int rd_ = -1;
  int port_ = -1;
  std::string out_;
};

TEST_F(AccessE2e, ScreenOutputNobodyReadsStopsNoSession) {
  // Written once for both passes. The fixture's own srv_ is not started here, so TearDown has no
  // server to stop.
  WriteBase(20000);
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drained later" : "stopped while stalled");
    PipedServer srv(dir_);
    ASSERT_TRUE(srv.Start("SquishConfig squish.cfg\nMaxThreads 4\n"));
    // Every overview line is logged to the screen: far more than the pipe
    // and the queue hold.
    Client a;
    ASSERT_TRUE(a.Connect(srv.port()));
    ASSERT_EQ(a.Line(), kHello);
    ASSERT_EQ(a.Cmd("GROUP FIDO.NET"), "211 20000 1 20000 FIDO.NET group selected\r\n");
    // The full reply has to arrive although nobody has read the pipe since the start; a session
    // that waited for its log lines to be written would hang here.
    std::string x = a.CmdMulti("XOVER 1-20000");
    EXPECT_EQ(x.substr(0, 4), "224 ");
    EXPECT_NE(x.find("\r\n20000\tNumber 20000 "), std::string::npos);
    // New clients are greeted and served all the same.
    Client b;
    ASSERT_TRUE(b.Connect(srv.port()));
    ASSERT_EQ(b.Line(), kHello);
    EXPECT_EQ(b.Cmd("GROUP FIDO.NET"), "211 20000 1 20000 FIDO.NET group selected\r\n");
    if (!drain) {
      EXPECT_EQ(srv.Stop(false), 0);
      continue;
    }
    // Once read again, the screen says how much it lost, then goes on in order.
    ASSERT_TRUE(srv.DrainUntil("log lines dropped\r\n"));
    EXPECT_EQ(b.Cmd("MODE READER"), kHello);
    ASSERT_TRUE(srv.DrainUntil("Line [2] MODE READER\r\n"));
    std::smatch note;
    ASSERT_TRUE(std::regex_search(srv.out(), note, std::regex("\r\n____ [1-9]\\d* log lines dropped\r\n")));
    // The note must stand before the new command's line, so the loss is reported at the place
    // where it happened. The next check shows that the beginning of the output was kept.
    EXPECT_LT(size_t(note.position(0)), srv.out().rfind("Line [2] MODE READER\r\n"));
    EXPECT_EQ(srv.out().rfind("ORVEX (too raw", 0), 0u);
    EXPECT_EQ(srv.Stop(true), 0);
    EXPECT_TRUE(Matches(srv.out(), "\n\\^C\n____ Ctrl/C or Ctrl/Break pressed\r\n____ Date/time: [^\r]* Exiting\r\n$"))
        << srv.out().substr(srv.out().size() > 2000 ? srv.out().size() - 2000 : 0);
  }
}

TEST_F(AccessE2e, HostileClientsCannotShutOutAPermittedOne) {
  // Two slots and one session per address: the silent address can take one, and the other stays
  // open for the permitted client.
  Start("MaxThreads 2\nMaxPerHost 1\nDeny 127.0.0.3\nIdleTimeout 2\nResolveHosts no\nLogToScreen 103\n");
  // Many silent connections from one address hold one slot at most.
  std::vector<Client> idle(20);
  int greeted = 0;
  for (Client& c : idle) {
    std::string first = First(c, "127.0.0.2");
    if (first == kHello) ++greeted;
    else EXPECT_EQ(first, kFull);
  }
  EXPECT_EQ(greeted, 1);
  // A denied address keeps connecting meanwhile.
  std::atomic<bool> stop{false};
  std::atomic<int> denied{0}, odd{0};
  std::thread flood([&] {
    // At least 20 attempts are made even if the main thread is done early, so that the count of
    // denials cannot be zero just by timing; 300 is the upper end.
    for (int i = 0; i < 300 && (i < 20 || !stop.load()); ++i) {
      Client d;
      if (!d.Connect(srv_.port(), "127.0.0.3")) continue;
      (d.Line() == kDenied ? denied : odd).fetch_add(1);
    }
  });
  Client ok;
  // Only EXPECT between the start of the thread and its join: an ASSERT would return from the
  // test, and destroying a std::thread that was not joined ends the program.
  EXPECT_EQ(First(ok), kHello);
  EXPECT_EQ(ok.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
  EXPECT_EQ(ok.CmdMulti("XHDR SUBJECT 3"),
            "221 Subject fields follow\r\n3 Number 3 with a subject of some length for the overview\r\n.\r\n");
  stop.store(true);
  // The counters are read after the join, when no attempt is still under way.
  flood.join();
  EXPECT_GT(denied.load(), 0);
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(ok.Cmd("QUIT"), kBye);
  // The silent one is closed in time; the table serves again.
  for (Client& c : idle) c.ReadToClose();
  EXPECT_TRUE(WaitMatch(srv_, "Closing session with 127\\.0\\.0\\.2 \\(Unknown\\)  \\(No command for 2 s\\)"));
  Client again;
  EXPECT_TRUE(Greeted(again, "127.0.0.4"));
}

// Seconds since t, for the figures the attacks below print.
double Since(harness::Clock::time_point t) {
  return std::chrono::duration<double>(harness::Clock::now() - t).count();
}

// Rules of the kind checked above on bare keys, here through a real connection to 127.0.0.1. In
// the first case the Allow line does not apply to an IPv4 client and the Deny line refuses it.
TEST_F(AccessE2e, Ipv6RulesLeaveIpv4ClientsAlone) {
  struct Case {
    const char* rules;
    bool served;  // 127.0.0.1
  } cases[] = {
      {"Allow ::/0\nDeny 0.0.0.0/0\n", false},
      {"Deny ::/0\n", true},
      {"Allow ::1\nDeny ::/0\nAllow 127.0.0.1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    Start(std::string(c.rules) + "ResolveHosts no\n");
    Client k;
    EXPECT_EQ(First(k), c.served ? kHello : kDenied);
    EXPECT_EQ(srv_.Stop(SIGTERM), 0);
  }
}

TEST_F(AccessE2e, ACommandLineMustBeCompleteWithinIdleTimeout) {
  Start("MaxThreads 2\nIdleTimeout 2\nResolveHosts no\nLogToScreen 103\n");
  const std::string trickle = "MODE READER\r\n";
  struct Case {
    const char* name;
    int chunks;                     // sent one after the other, until closed
    std::string (*chunk)(int i);    // the i-th
    int every_ms;
  } cases[] = {
      // Without the bound, the line is complete after 13 x 0.3 s and answered.
      {"slow loris, one byte every 0.3 s", 13,
       [](int i) { return std::string(1, "MODE READER\r\n"[i]); }, 300},
      // Bytes beyond the 512th are dropped as they come, and never end the wait.
      {"a line without end, 512 bytes every 50 ms", 200, [](int) { return std::string(512, 'X'); }, 50},
  };
  // Each greeted session takes the next ordinal, so the count gives the number under which this
  // case's closing is logged.
  int ord = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client k;
    ASSERT_TRUE(Greeted(k));
    ++ord;
    const auto t0 = harness::Clock::now();
    // In the first case no pause exceeds 0.3 s, yet the session must end at 2 s, after about seven
    // of the 13 bytes. The second would run 200 x 50 ms = 10 s if nothing closed it.
    for (int i = 0; i < c.chunks; ++i) {
      k.Send(c.chunk(i));
      // Quiet() is both the pause between chunks and the check that ends the loop as soon as the
      // server does something.
      if (!k.Quiet(c.every_ms)) break;
    }
    EXPECT_TRUE(k.ClosedByPeer(3000));  // closed, and not one byte of a reply
    const double secs = Since(t0);
    printf("[ figure ] %s: closed after %.2f s (IdleTimeout 2)\n", c.name, secs);
    EXPECT_TRUE(WaitMatch(srv_, "Ord \\[" + std::to_string(ord) +
                                    "\\]  Closing session with 127\\.0\\.0\\.1 \\(Unknown\\)  \\(No command for 2 s\\)\r\n"));
  }
  // A line that comes whole is served as before.
  Client ok;
  ASSERT_TRUE(Greeted(ok));
  EXPECT_EQ(ok.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
}

TEST_F(AccessE2e, AHangingHostLookupIsCutShortAndCountsAgainstIdleTimeout) {
  // The lookups of 127.0.0.7 hang for 30 s. Without IdleTimeout the wait is
  // cut after 3 s; with it, also to what is left of the first line's time.
  for (const char* idle : {"", "IdleTimeout 4\n"}) {
    SCOPED_TRACE(idle);
    StartSlowResolver(std::string("MaxThreads 2\nLogToScreen 103\n") + idle);
    // Two clients for two slots, both from the hanging address, so the whole table is taken up by
    // lookups.
    Client a, b;
    const auto t0 = harness::Clock::now();
    ASSERT_TRUE(a.Connect(srv_.port(), "127.0.0.7"));
    ASSERT_TRUE(b.Connect(srv_.port(), "127.0.0.7"));
    EXPECT_EQ(a.Line(), kHello);
    EXPECT_EQ(b.Line(), kHello);
    const double greeted = Since(t0);
    EXPECT_TRUE(WaitMatch(srv_, "Ord \\[2\\]  Client connected: 127\\.0\\.0\\.7 \\(Unknown\\)  "));
    if (!*idle) {
      EXPECT_EQ(a.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
      printf("[ figure ] lookups hanging 30 s: greeted after %.2f s\n", greeted);
      EXPECT_EQ(srv_.Stop(SIGTERM), 0);
      continue;
    }
    // Both slots are free again after the 4 s, the lookup's 3 s included.
    EXPECT_TRUE(a.ClosedByPeer());
    EXPECT_TRUE(b.ClosedByPeer());
    const double closed = Since(t0);
    // The two ways of counting give 4 s and 3 + 4 = 7 s; the bound lies between them with some
    // room for a slow machine.
    EXPECT_LT(closed, 6.5);  // not 3 + 4 s
    Client c;
    EXPECT_TRUE(Greeted(c));
    EXPECT_EQ(c.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
    printf("[ figure ] lookups hanging 30 s, IdleTimeout 4: greeted after %.2f s, slots free after %.2f s, "
           "next client served after %.2f s\n", greeted, closed, Since(t0));
    EXPECT_EQ(Count(srv_.Output(), "Closing session with 127.0.0.7 (Unknown)  (No command for 4 s)\r\n"), 2u);
  }
}

TEST_F(AccessE2e, SecretsAreMaskedInEveryEchoAndLogLine) {
  // The correct login comes last, so the refusals before it are all met without admin mode.
  struct Case {
    const char* line;
    const char* quoted;  // in the 500 reply; null: admin mode is granted
  } cases[] = {
      {"\t.ADMIN wrongpass", "\t.ADMIN *****"},
      {" .ADMIN wrongpass", " .ADMIN *****"},
      {"AUTHINFO PASS secretpw", "AUTHINFO PASS *****"},
      {" authinfo\tpass  secretpw", " authinfo\tpass  *****"},
      {"AUTHINFO SASL PLAIN AGpvZQBzZWNyZXRwdw==", "AUTHINFO SASL *****"},
      {" .ADMIN s3cret", nullptr},
  };
  auto up = [](std::string t) {
    // toupper is undefined for negative values, which a plain char may have, hence the detour
    // through unsigned char.
    for (char& ch : t) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return t;
  };
  // The classic set echoes a command in capitals, the other one as it was typed. The expected text
  // is converted accordingly, and the secrets are searched for in both spellings.
  for (const char* set : {"classic", "rfc3977"}) {
    SCOPED_TRACE(set);
    const bool classic = set[0] == 'c';
    ASSERT_TRUE(dir_.Write("orvex.log", ""));  // made anew for each command set
    Start(std::string("Commands ") + set + "\nAdminPassword s3cret\nLogFile orvex.log\nResolveHosts no\n");
    Client op;
    ASSERT_EQ(First(op), kHello);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      const std::string q = c.quoted ? (classic ? up(c.quoted) : c.quoted) : "";
      EXPECT_EQ(op.Cmd(c.line), c.quoted ? "500 command not recognized (" + q + ")\r\n" : "Admin mode\r\n");
      if (c.quoted) {
        EXPECT_TRUE(srv_.WaitOutput("Line [1] " + q + "\r\n"));
        EXPECT_TRUE(harness::WaitFile(dir_ / "orvex.log", "Line [1] " + q + "\r\n"));
      }
    }
    EXPECT_EQ(op.Cmd("QUIT"), kBye);
    ASSERT_TRUE(harness::WaitFile(dir_ / "orvex.log", "QUIT received"));
    for (const std::string& where : {srv_.Output(), dir_.Read("orvex.log")})
      for (const char* secret : {"s3cret", "wrongpass", "secretpw", "AGpvZQBzZWNyZXRwdw"}) {
        EXPECT_EQ(where.find(secret), std::string::npos) << secret;
        EXPECT_EQ(where.find(up(secret)), std::string::npos) << secret;
      }
    // A command word cut by the dispatcher's 39 characters is no command at
    // all, though the password follows it.
    Client cut;
    ASSERT_EQ(First(cut), kHello);
    // 33 blanks and the seven characters of .ADMINX make 40, so a cut after 39 leaves what looks
    // like .ADMIN. It must not log the client in, as the refused .LINES confirms. The echo shows
    // the password word here, so this has to come after the search for secrets.
    const std::string line = std::string(33, ' ') + ".ADMINX s3cret";
    EXPECT_EQ(cut.Cmd(line), "500 command not recognized (" + (classic ? up(line) : line) + ")\r\n");
    EXPECT_EQ(cut.Cmd(".LINES"), "500 command not recognized (.LINES)\r\n");
    EXPECT_EQ(srv_.Stop(SIGTERM), 0);
  }
}

TEST_F(AccessE2e, KeptOperatorSlotClosesAClientWithoutThePassword) {
  // No IdleTimeout is set, so the closing below can come only from the limit of the kept slot. The
  // squatter's commands do not extend it.
  Start("MaxThreads 1\nAdminPassword Sesame\nResolveHosts no\nLogToScreen 103\n");
  Client reader, squatter, op;
  ASSERT_EQ(First(reader, "127.0.0.2"), kHello);
  // A loopback client in the kept slot that talks but never logs in.
  ASSERT_EQ(First(squatter), kHello);
  const auto t0 = harness::Clock::now();
  EXPECT_EQ(squatter.Cmd(".ADMIN wrong"), "500 command not recognized (.ADMIN *****)\r\n");
  EXPECT_EQ(squatter.Cmd("MODE READER"), kHello);
  EXPECT_EQ(First(op), kFull);  // while it holds the slot
  EXPECT_TRUE(squatter.ClosedByPeer());
  printf("[ figure ] kept slot squatter closed after %.2f s\n", Since(t0));
  EXPECT_TRUE(WaitMatch(srv_, "Closing session with 127\\.0\\.0\\.1 \\(Unknown\\)  \\(No \\.ADMIN for 5 s\\)\r\n"));
  // The operator then gets the slot and, logged in, keeps it.
  ASSERT_TRUE(Greeted(op));
  ASSERT_EQ(op.Cmd(".ADMIN Sesame"), "Admin mode\r\n");
  // Longer than the 5 s limit: the operator is still served afterwards because the login lifted
  // it.
  harness::SleepMs(5500);
  const std::string r = op.CmdMulti(".LINES");
  EXPECT_NE(r.find("Active 2 "), std::string::npos) << r;
  EXPECT_EQ(reader.Cmd("MODE READER"), kHello);  // a normal slot has no such limit
}

TEST_F(AccessE2e, KeptOperatorSlotCountsInMaxPerHost) {
  Start("MaxThreads 1\nMaxPerHost 1\nAdminPassword Sesame\nResolveHosts no\n");
  Client first, second;
  ASSERT_EQ(First(first), kHello);
  EXPECT_EQ(First(second), kFull);
  EXPECT_TRUE(WaitMatch(srv_, "____ Cannot connect: 127\\.0\\.0\\.1 \\(Unknown\\) , too many sessions from this address\r\n"));
  EXPECT_EQ(first.Cmd(".ADMIN Sesame"), "Admin mode\r\n");
}

TEST_F(AccessE2e, MaxPerNetCountsTheSessionsOfOneNetworkTogether) {
  Start("MaxThreads 8\nMaxPerHost 2\nMaxPerNet 24 64\nResolveHosts no\n");
  // One local user tries every slot through 20 addresses of one /24.
  std::vector<Client> many(20);
  int greeted = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string from = "127.0.0." + std::to_string(i + 2);
    const std::string first = First(many[size_t(i)], from.c_str());
    if (first == kHello) ++greeted;
    else EXPECT_EQ(first, kFull) << from;
  }
  printf("[ figure ] 20 addresses of one /24 hold %d of 8 slots (MaxPerHost 2, MaxPerNet 24 64)\n", greeted);
  EXPECT_EQ(greeted, 2);
  EXPECT_TRUE(WaitMatch(srv_, "____ Cannot connect: 127\\.0\\.0\\.4 \\(Unknown\\) , too many sessions from this network\r\n"));
  // Another network still has room.
  Client other;
  EXPECT_EQ(First(other, "127.0.1.2"), kHello);
  EXPECT_EQ(other.Cmd("GROUP FIDO.NET"), "211 3 1 3 FIDO.NET group selected\r\n");
  // A session that ends makes room for its network again.
  EXPECT_EQ(many[0].Cmd("QUIT"), kBye);
  EXPECT_TRUE(many[0].ClosedByPeer());
  Client again;
  // An address not used before, so its own count is zero and only the place freed in the network
  // can let it in.
  EXPECT_TRUE(Greeted(again, "127.0.0.99"));
}

}  // namespace
