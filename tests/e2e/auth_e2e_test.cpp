// End-to-end tests of TLS and logins: implicit TLS on a ListenTLS address,
// STARTTLS (and the command pipelined behind it, which must never run inside
// TLS), clients that send no handshake or garbage, certificates that do not
// load, AUTHINFO with its 483 outside TLS, the pause and the lock-out after
// failed logins, per-group read access for a guest, a user and a point, and
// the reload of the users file. Certificates are made by the test with
// openssl req.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/users.h"
#include "harness.h"
#include "sqwrite.h"
#include "tls_client.h"

using harness::Client;
using harness::Server;
using harness::TempDir;
using harness::TlsClient;

namespace {

const char kHello[] = "201 orvex server ready - no posting allowed\r\n";
const char kHelloPost[] = "200 orvex server ready - posting allowed\r\n";
const std::string kPubId = "<0a000001@2:5020/1>";
const std::string kClubId = "<0c000001@2:5020/1>";

SqwMsg Msg(const std::string& subj, const std::string& serial) {
  SqwMsg m;
  m.from = "Ivan";
  m.to = "All";
  m.subj = subj;
  m.datew = SqwDate(2001, 2, 3, 4, 5, 6);
  m.ctrl = SqwCtrl("2:5020/1", serial, {"PID: test"});
  m.text = "Text\r";
  return m;
}

// Makes a self-signed certificate and its key in dir; true on success.
bool MakeCert(const TempDir& dir, const std::string& cert, const std::string& key) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                    (dir / key) + "' -out '" + (dir / cert) + "' >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Waits until the server listens on port as well.
bool Listens(const Server& s, int port) {
  for (int i = 0; i < 4000; ++i) {
    if (harness::Listening(s.pid(), port)) return true;
    harness::SleepMs(5);
  }
  return false;
}

// Two areas: FIDO.TEST for everyone, CLUB.PRIV for the members. Users:
// "point" reads and posts everything, "user" reads fido.* only.
class Auth : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    std::filesystem::create_directories(dir_ / "msgbase");
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/fido.test", {Msg("Public", "0a000001")}), 0);
    ASSERT_EQ(SqwWrite(dir_ / "msgbase/club.priv", {Msg("Secret", "0c000001")}), 0);
    ASSERT_TRUE(dir_.Write("squish.cfg",
                           "EchoArea FIDO.TEST msgbase/fido.test -$\n"
                           "EchoArea CLUB.PRIV msgbase/club.priv -$\n"));
    static const std::string* hash = new std::string(HashPassword("secret"));
    ASSERT_FALSE(hash->empty());
    hash_ = *hash;
    ASSERT_TRUE(dir_.Write("users", "# members\n"
                                    "point " + hash_ + " \"Pavel Point\" 2:5020/1.7\n"
                                    "user  " + hash_ + " \"Una User\" read=fido.*\n"));
    ASSERT_TRUE(MakeCert(dir_, "cert.pem", "key.pem"));
  }
  void TearDown() override {
    if (srv_.running()) {
      EXPECT_EQ(srv_.Stop(SIGTERM), 0) << srv_.Output().substr(0, 4000);
    }
    EXPECT_EQ(srv_.SanitizerReport(), "");
  }
  // Starts with TLS on a second port and the users file, plus extra.
  void Start(const std::string& extra = "") {
    tls_port_ = harness::FreePort();
    ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nCommands rfc3977\nMaxThreads 16\n"
                           "Listen 127.0.0.1\nTLSCertificate cert.pem\nTLSKey key.pem\n"
                           "ListenTLS 127.0.0.1\nNNTPSPort " + std::to_string(tls_port_) +
                           "\nUsers users\n" + extra))
        << srv_.Output();
    ASSERT_TRUE(Listens(srv_, tls_port_)) << srv_.Output();
  }
  // A session over implicit TLS, greeted.
  void OpenTls(Client& c, TlsClient& t) {
    ASSERT_TRUE(c.Connect(tls_port_));
    ASSERT_TRUE(t.Start(c.fd()));
    ASSERT_EQ(t.Line(), kHello);
  }
  // A plain session from address `from`, greeted.
  void OpenPlain(Client& c, const char* from = nullptr) {
    ASSERT_TRUE(c.Connect(srv_.port(), from));
    ASSERT_EQ(c.Line(), posting_ ? kHelloPost : kHello);
  }
  template <typename C>
  static std::string Login(C& c, const std::string& user, const std::string& pass) {
    std::string r = c.Cmd("AUTHINFO USER " + user);
    if (r.compare(0, 3, "381") != 0) return r;
    return c.Cmd("AUTHINFO PASS " + pass);
  }

  TempDir dir_;
  Server srv_{dir_};
  int tls_port_ = -1;
  std::string hash_;
  bool posting_ = false;  // Posting yes: the greeting says so
};

TEST_F(Auth, ImplicitTlsGreetsAfterTheHandshakeAndServes) {
  Start();
  Client c;
  TlsClient t;
  OpenTls(c, t);
  EXPECT_TRUE(t.Version() == "TLSv1.3" || t.Version() == "TLSv1.2") << t.Version();
  std::string caps = t.CmdMulti("CAPABILITIES");
  EXPECT_NE(caps.find("\r\nAUTHINFO USER\r\n"), std::string::npos) << caps;
  EXPECT_EQ(caps.find("STARTTLS"), std::string::npos) << caps;  // inside TLS already
  EXPECT_EQ(t.Cmd("STARTTLS"), "502 command unavailable\r\n");
  EXPECT_EQ(Login(t, "point", "secret"), "281 authentication accepted\r\n");
  caps = t.CmdMulti("CAPABILITIES");
  EXPECT_EQ(caps.find("AUTHINFO"), std::string::npos) << caps;
  EXPECT_EQ(t.Cmd("AUTHINFO USER point"), "502 command unavailable\r\n");
  EXPECT_EQ(t.Cmd("GROUP club.priv"), "211 1 1 1 club.priv group selected\r\n");
  std::string art = t.CmdMulti("ARTICLE 1");
  EXPECT_EQ(art.rfind("220 1 <0c000001@2:5020/1>", 0), 0u) << art;
  EXPECT_NE(art.find("\r\nText\r\n"), std::string::npos) << art;
  EXPECT_EQ(t.Cmd("QUIT"), "205 closing connection - goodbye!\r\n");
  EXPECT_TRUE(srv_.WaitOutput("TLS started: TLSv1."));
  EXPECT_TRUE(srv_.WaitOutput("kernel TLS "));
  EXPECT_TRUE(srv_.WaitOutput("(point) Logged in as point (Pavel Point)"));
  EXPECT_EQ(srv_.Output().find("secret"), std::string::npos);
}

// Replies far longer than the socket takes at once (a long overview sent in
// one piece, long articles), to a client that reads slowly through a small
// receive buffer, arrive whole over TLS: the same bytes as in clear.
TEST_F(Auth, LongRepliesOverTlsArriveWhole) {
  std::vector<SqwMsg> msgs;
  for (int i = 1; i <= 3000; ++i) {
    char serial[9];
    snprintf(serial, sizeof serial, "0b%06x", i);
    SqwMsg m = Msg("Subject " + std::to_string(i) + " " + std::string(40, char('a' + i % 26)), serial);
    if (i <= 70) {
      m.text.clear();
      for (int l = 0; l < 900; ++l)
        m.text += "Line " + std::to_string(l) + " of message " + std::to_string(i) + ": " +
                  std::string(50, char('a' + i)) + "\r";
    }
    msgs.push_back(m);
  }
  ASSERT_EQ(SqwWrite(dir_ / "msgbase/big.texts", msgs), 0);
  ASSERT_TRUE(dir_.Write("squish.cfg", "EchoArea BIG.TEXTS msgbase/big.texts -$\n"));
  Start();
  // More than the server's socket buffer holds (4 MB at most) before the
  // overview, so that the overview's last piece waits for the socket.
  std::string ask = "GROUP big.texts\r\n";
  for (int i = 1; i <= 70; ++i) ask += "ARTICLE " + std::to_string(i) + "\r\n";
  ask += "XOVER 1-3000\r\n";
  // Everything the session answers, read after a pause.
  auto answers = [](auto& c) {
    harness::SleepMs(300);
    std::string all = c.Line();
    for (int i = 0; i < 71; ++i) all += c.ReadUntil("\r\n.\r\n");
    return all;
  };
  Client plain;
  ASSERT_TRUE(plain.Connect(srv_.port(), nullptr, 4096));
  ASSERT_EQ(plain.Line(), kHello);
  ASSERT_TRUE(plain.Send(ask));
  const std::string want = answers(plain);
  ASSERT_GT(want.size(), 3000u * 90 + 70 * 900 * 70);
  Client c;
  ASSERT_TRUE(c.Connect(tls_port_, nullptr, 4096));
  TlsClient t;
  ASSERT_TRUE(t.Start(c.fd()));
  ASSERT_EQ(t.Line(), kHello);
  ASSERT_TRUE(t.Send(ask));
  const std::string got = answers(t);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << got.substr(0, 300);
}

// Implicit TLS needs no logins and serves the classic command set as well;
// STARTTLS is a command of the full set only.
TEST_F(Auth, ImplicitTlsUnderTheClassicCommandSet) {
  tls_port_ = harness::FreePort();
  ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nListen 127.0.0.1\nTLSCertificate cert.pem\n"
                         "TLSKey key.pem\nListenTLS 127.0.0.1\nNNTPSPort " + std::to_string(tls_port_) + "\n"))
      << srv_.Output();
  ASSERT_TRUE(Listens(srv_, tls_port_));
  Client c;
  TlsClient t;
  OpenTls(c, t);
  EXPECT_EQ(t.CmdMulti("LIST"), "215 list of newsgroups follows\r\nFIDO.TEST 1 1 n\r\nCLUB.PRIV 1 1 n\r\n.\r\n");
  Client plain;
  OpenPlain(plain);
  EXPECT_EQ(plain.Cmd("STARTTLS"), "500 command not recognized (STARTTLS)\r\n");
}

// A command sent in the same packet as STARTTLS is thrown away: the client
// sees 382, the handshake, and then nothing until it speaks inside TLS. The
// session starts afresh: the group selected before is gone.
TEST_F(Auth, StartTlsForgetsWhatCameBeforeTheHandshake) {
  Start();
  Client c;
  OpenPlain(c);
  std::string caps = c.CmdMulti("CAPABILITIES");
  EXPECT_NE(caps.find("\r\nSTARTTLS\r\n"), std::string::npos) << caps;
  EXPECT_EQ(c.Cmd("GROUP fido.test"), "211 1 1 1 fido.test group selected\r\n");
  ASSERT_TRUE(c.Send("STARTTLS\r\nGROUP club.priv\r\nDATE\r\n"));
  ASSERT_EQ(c.Line(), "382 continue with TLS negotiation\r\n");
  TlsClient t;
  ASSERT_TRUE(t.Start(c.fd()));
  EXPECT_TRUE(t.Quiet(500));
  EXPECT_EQ(t.Cmd("STAT 1"), "412 no newsgroup has been selected\r\n");
  caps = t.CmdMulti("CAPABILITIES");
  EXPECT_EQ(caps.find("STARTTLS"), std::string::npos) << caps;
  EXPECT_EQ(t.Cmd("STARTTLS"), "502 command unavailable\r\n");
  EXPECT_EQ(Login(t, "user", "secret"), "281 authentication accepted\r\n");
  EXPECT_EQ(t.Cmd("QUIT"), "205 closing connection - goodbye!\r\n");
  std::string out = srv_.Output();
  EXPECT_EQ(out.find("GROUP club.priv"), std::string::npos) << out;
}

// A client that sends no handshake, or something else, is closed and
// logged; its slot is free again.
TEST_F(Auth, NoHandshakeOrGarbageIsClosed) {
  Start("IdleTimeout 1\nMaxThreads 1\n");
  Client quiet;
  ASSERT_TRUE(quiet.Connect(tls_port_));
  EXPECT_TRUE(quiet.ClosedByPeer());
  EXPECT_TRUE(srv_.WaitOutput("TLS handshake failed: no handshake within 1 s"));
  // The one slot is free again once the main thread has released it: until
  // then a client is turned away, so each step is tried a few times.
  for (int i = 0; i < 200 && !srv_.WaitOutput("TLS handshake failed: error:", 1, 0); ++i) {
    Client web;
    ASSERT_TRUE(web.Connect(tls_port_));
    web.Send("GET / HTTP/1.0\r\n\r\n");
    web.ReadToClose();
    harness::SleepMs(10);
  }
  EXPECT_TRUE(srv_.WaitOutput("TLS handshake failed: error:"));
  EXPECT_TRUE(srv_.WaitOutput("(TLS handshake failed)", 2));
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    Client c;
    TlsClient t;
    served = c.Connect(tls_port_) && t.Start(c.fd(), 2000) && t.Line() == kHello;
    if (!served) harness::SleepMs(10);
  }
  EXPECT_TRUE(served);
}

TEST_F(Auth, PasswordsNeedTlsExceptFromLoopback) {
  Start();
  Client remote;
  OpenPlain(remote, "127.0.0.2");
  std::string caps = remote.CmdMulti("CAPABILITIES");
  EXPECT_EQ(caps.find("AUTHINFO"), std::string::npos) << caps;
  EXPECT_EQ(remote.Cmd("AUTHINFO USER point"),
            "483 encryption required: use STARTTLS or the TLS port\r\n");
  Client local;
  OpenPlain(local);
  caps = local.CmdMulti("CAPABILITIES");
  EXPECT_NE(caps.find("AUTHINFO USER"), std::string::npos) << caps;
  EXPECT_EQ(local.Cmd("AUTHINFO PASS secret"), "482 authentication commands issued out of sequence\r\n");
  EXPECT_EQ(Login(local, "point", "secret"), "281 authentication accepted\r\n");
}

TEST_F(Auth, AllowPlainAuthTakesPasswordsFromAnywhere) {
  Start("AllowPlainAuth yes\n");
  Client remote;
  OpenPlain(remote, "127.0.0.2");
  EXPECT_EQ(Login(remote, "user", "secret"), "281 authentication accepted\r\n");
}

// What a guest, a user limited to fido.* and a point see of the two areas.
TEST_F(Auth, ReadAccessOfGuestUserAndPoint) {
  Start("Access read=fido.*\n");
  struct Case {
    const char* who;
    const char* list;
    const char* club;     // GROUP club.priv
    const char* nosuch;   // GROUP no.such
    const char* byid;     // STAT of the club's article by id
  } cases[] = {
      {"", "fido.test 1 1 n\r\n", "480 authentication required\r\n",
       "480 authentication required\r\n", "480 authentication required\r\n"},
      {"user", "fido.test 1 1 n\r\n", "411 No such news group\r\n", "411 No such news group\r\n",
       "430 no such article found\r\n"},
      {"point", "fido.test 1 1 n\r\nclub.priv 1 1 n\r\n", "211 1 1 1 club.priv group selected\r\n",
       "411 No such news group\r\n",
       "223 0 <0c000001@2:5020/1> article retrieved - request text separately\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.who);
    Client c;
    OpenPlain(c);
    if (*k.who) {
      ASSERT_EQ(Login(c, k.who, "secret"), "281 authentication accepted\r\n");
    }
    EXPECT_EQ(c.CmdMulti("LIST"), std::string("215 list of newsgroups follows\r\n") + k.list + ".\r\n");
    EXPECT_EQ(c.CmdMulti("LIST ACTIVE club.*"), "215 list of newsgroups follows\r\n" +
                                                    std::string(k.who[0] == 'p' ? "club.priv 1 1 n\r\n" : "") +
                                                    ".\r\n");
    EXPECT_EQ(c.Cmd("GROUP club.priv"), k.club);
    EXPECT_EQ(c.Cmd("GROUP no.such"), k.nosuch);
    EXPECT_EQ(c.Cmd("STAT " + kClubId), k.byid);
    EXPECT_EQ(c.Cmd("STAT " + kPubId).substr(0, 3), "223");
    std::string nn = c.CmdMulti("NEWNEWS * 19900101 000000 GMT");
    EXPECT_EQ(nn.find(kClubId) != std::string::npos, k.who[0] == 'p') << nn;
    EXPECT_NE(nn.find(kPubId), std::string::npos) << nn;
  }
}

// Each failure from an address doubles the pause before its answer; ten in
// a row lock the address out, while other addresses still log in.
TEST_F(Auth, FailedLoginsPauseAndLockOut) {
  Start("AllowPlainAuth yes\n");
  using Clock = std::chrono::steady_clock;
  Client c;
  OpenPlain(c, "127.0.0.3");
  for (int want_s : {1, 2}) {
    auto t0 = Clock::now();
    EXPECT_EQ(Login(c, want_s == 1 ? "po\x1b[2Jint" : "point", "wrong"), "481 authentication failed\r\n");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(took, want_s * 1000 - 50) << "failure after " << want_s;
  }
  // Eight more at once, from eight sessions: the pauses run side by side.
  std::vector<std::thread> th;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    th.emplace_back([&, i] {
      Client k;
      if (!k.Connect(srv_.port(), "127.0.0.3") || k.Line() != kHello) return;
      if (k.Cmd("AUTHINFO USER user") != "381 password required\r\n") return;
      k.Send("AUTHINFO PASS nope\r\n");
      got[size_t(i)] = k.ReadUntil("\r\n", 45000);  // pauses of up to 30 s
    });
  for (auto& x : th) x.join();
  for (const std::string& g : got) EXPECT_EQ(g, "481 authentication failed\r\n");
  EXPECT_EQ(Login(c, "point", "secret"), "502 too many failed logins, try again later\r\n");
  EXPECT_TRUE(srv_.WaitOutput("Address locked out for 10 minutes after 10 failed logins"));
  EXPECT_NE(srv_.Output().find("Login failed for po?[2Jint"), std::string::npos);
  Client other;
  OpenPlain(other, "127.0.0.4");
  EXPECT_EQ(Login(other, "point", "secret"), "281 authentication accepted\r\n");
}

TEST_F(Auth, UsersFileReadAgainOnSighup) {
  Start();
  ASSERT_TRUE(dir_.Write("users", "new " + hash_ + " \"New Member\"\n"));
  kill(srv_.pid(), SIGHUP);
  Client c;
  bool in = false;
  for (int i = 0; i < 400 && !in; ++i) {
    OpenPlain(c);
    in = Login(c, "new", "secret") == "281 authentication accepted\r\n";
    if (!in) harness::SleepMs(10);
  }
  EXPECT_TRUE(in);
  // A file that does not parse keeps the users there are.
  ASSERT_TRUE(dir_.Write("users", "broken line\n"));
  kill(srv_.pid(), SIGHUP);
  EXPECT_TRUE(srv_.WaitOutput("Users file not read again, the old users stay: users:1:"));
  Client d;
  OpenPlain(d);
  EXPECT_EQ(Login(d, "new", "secret"), "281 authentication accepted\r\n");
}

// Posting under logins: a guest is asked to log in, a user without posting
// rights is refused, a point's message is written under its real name and
// point address whatever the From header says, and PostLimit holds.
TEST_F(Auth, PostingTakesTheLoginsName) {
  ASSERT_TRUE(dir_.Write("squish.cfg", "Address 2:5020/1\n"
                                       "EchoArea FIDO.TEST msgbase/fido.test -$\n"
                                       "EchoArea CLUB.PRIV msgbase/club.priv -$\n"));
  ASSERT_TRUE(dir_.Write("users", "point " + hash_ + " \"Pavel Point\" 2:5020/1.7\n"
                                  "user  " + hash_ + " \"Una User\" read=fido.* post=\n"));
  posting_ = true;
  Start("Headers rfc5536\nPosting yes\nPostLimit 2/10\n");
  auto post = [](Client& c, const std::string& msgid) {
    std::string r = c.Cmd("POST");
    if (r.compare(0, 3, "340") != 0) return r;
    return c.Cmd("From: Mallory <m@example.org>\r\nNewsgroups: fido.test\r\nSubject: Hi\r\n"
                 "Message-ID: " + msgid + "\r\n\r\nHello from a point\r\n.");
  };
  Client guest;
  OpenPlain(guest);
  EXPECT_EQ(guest.CmdMulti("LIST ACTIVE fido.*"), "215 list of newsgroups follows\r\nfido.test 1 1 n\r\n.\r\n");
  EXPECT_EQ(guest.Cmd("POST"), "480 authentication required\r\n");
  Client user;
  OpenPlain(user);
  ASSERT_EQ(Login(user, "user", "secret"), "281 authentication accepted\r\n");
  EXPECT_EQ(post(user, "<u1@example.org>"), "441 posting not permitted to this user\r\n");
  Client point;
  OpenPlain(point);
  ASSERT_EQ(Login(point, "point", "secret"), "281 authentication accepted\r\n");
  EXPECT_EQ(point.CmdMulti("LIST ACTIVE fido.*"), "215 list of newsgroups follows\r\nfido.test 1 1 y\r\n.\r\n");
  EXPECT_EQ(post(point, "<p1@example.org>").substr(0, 3), "240");
  EXPECT_EQ(post(point, "<p2@example.org>").substr(0, 3), "240");
  EXPECT_EQ(post(point, "<p3@example.org>"), "441 posting limit reached\r\n");
  const std::string base = dir_.Read("msgbase/fido.test.sqd");
  EXPECT_EQ(harness::Count(base, "Pavel Point"), 2u);
  EXPECT_EQ(harness::Count(base, "MSGID: 2:5020/1.7 "), 2u);
  EXPECT_EQ(base.find("Mallory"), std::string::npos);
  EXPECT_EQ(base.find("<p3@example.org>"), std::string::npos);
}

// SIGHUP reads the certificate again: a new one serves the next sessions, one
// that does not load keeps the old.
TEST_F(Auth, CertificateReadAgainOnSighup) {
  Start();
  auto digest = [&]() {
    Client c;
    TlsClient t;
    OpenTls(c, t);
    return t.PeerDigest();
  };
  const std::string first = digest();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(MakeCert(dir_, "cert.pem", "key.pem"));
  kill(srv_.pid(), SIGHUP);
  std::string now = first;
  for (int i = 0; i < 400 && now == first; ++i) {
    harness::SleepMs(10);
    now = digest();
  }
  EXPECT_NE(now, first);
  ASSERT_TRUE(dir_.Write("cert.pem", "not a certificate\n"));
  kill(srv_.pid(), SIGHUP);
  EXPECT_TRUE(srv_.WaitOutput("Certificate not read again, the old one stays: cannot load the certificate cert.pem"));
  EXPECT_EQ(digest(), now);
}

// Without Users, a client set up with a login carries on as a guest.
TEST_F(Auth, WithoutUsersAuthinfoSaysLoginsAreNotUsed) {
  ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\nCommands rfc3977\nAccess read=*\n")) << srv_.Output();
  Client c;
  OpenPlain(c);
  EXPECT_EQ(c.Cmd("AUTHINFO USER someone"), "281 logins are not used here\r\n");
  EXPECT_EQ(c.Cmd("AUTHINFO PASS something"), "281 logins are not used here\r\n");
  std::string caps = c.CmdMulti("CAPABILITIES");
  EXPECT_EQ(caps.find("AUTHINFO"), std::string::npos) << caps;
  EXPECT_EQ(c.Cmd("GROUP club.priv"), "211 1 1 1 club.priv group selected\r\n");
  EXPECT_TRUE(srv_.WaitOutput("logins are not used here", 1));
  EXPECT_EQ(srv_.Output().find("something"), std::string::npos);
}

// The password of AUTHINFO PASS never reaches a log or an echo, in either
// command set.
TEST_F(Auth, PasswordMaskedInEchoAndLog) {
  ASSERT_TRUE(srv_.Start("SquishConfig squish.cfg\n")) << srv_.Output();
  Client c;
  OpenPlain(c);
  EXPECT_EQ(c.Cmd("AUTHINFO PASS hunter2"), "500 command not recognized (AUTHINFO PASS *****)\r\n");
  EXPECT_TRUE(srv_.WaitOutput("AUTHINFO PASS *****"));
  EXPECT_EQ(srv_.Output().find("hunter2"), std::string::npos);
  // Bytes a terminal would act on reach neither the screen log nor the echo.
  EXPECT_EQ(c.Cmd("XYZZY \x1b]0;t\x07"), "500 command not recognized (XYZZY ?]0;T?)\r\n");
  EXPECT_TRUE(srv_.WaitOutput("XYZZY ?]0;T?"));
  EXPECT_EQ(srv_.Output().find_first_of("\x1b\x07"), std::string::npos);
}

// Settings that cannot work stop the start-up with a "- " line.
TEST_F(Auth, BadTlsAndLoginSettingsStopStartUp) {
  ASSERT_TRUE(dir_.Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  ASSERT_TRUE(MakeCert(dir_, "other.pem", "otherkey.pem"));
  ASSERT_TRUE(dir_.Write("badusers", "# ok\npoint " + hash_ + " \"Pavel\"\nx plain \"X\"\n"));
  struct Case {
    const char* cfg;
    const char* says;
  } cases[] = {
      {"TLSCertificate missing.pem\n", "- cannot load the certificate missing.pem"},
      {"TLSCertificate garbage.pem\n", "- cannot load the certificate garbage.pem"},
      {"TLSCertificate cert.pem\nTLSKey otherkey.pem\n", "- cannot load the key otherkey.pem: error:05800074:x509 certificate routines::key values mismatch"},
      {"TLSCertificate cert.pem\n", "- cannot load the key cert.pem"},
      {"ListenTLS 127.0.0.1\n", "- ListenTLS needs TLSCertificate !"},
      {"Users badusers\n", "- badusers:3: not a yescrypt, SHA-512 or bcrypt hash !"},
      {"Users nofile\n", "- nofile: cannot open the users file !"},
      {"Access read=[\n", "- Bad value for ACCESS"},
      {"PostLimit 10\n", "- Bad value for POSTLIMIT"},
      {"NNTPSPort 0\n", "- Bad value for NNTPSPORT"},
      {"AllowPlainAuth maybe\n", "- Bad value for ALLOWPLAINAUTH"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cfg);
    ASSERT_TRUE(dir_.Write("orvex.cfg", std::string("SquishConfig squish.cfg\nCommands rfc3977\n") + k.cfg));
    EXPECT_EQ(srv_.RunToExit(), 1);
    EXPECT_NE(srv_.Output().find(k.says), std::string::npos) << srv_.Output();
  }
  ASSERT_TRUE(dir_.Write("orvex.cfg", "SquishConfig squish.cfg\nUsers users\n"));
  EXPECT_EQ(srv_.RunToExit(), 1);
  EXPECT_NE(srv_.Output().find("- Users and Access need Commands rfc3977 !"), std::string::npos);
}

}  // namespace
