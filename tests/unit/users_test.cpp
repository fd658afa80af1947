// The users file: lines that parse and what they give, lines that do not and
// the "FILE:LINE: reason" they are refused with; password hashes.
#include <gtest/gtest.h>

#include <crypt.h>

#include <string>

#include "config/users.h"
#include "harness.h"

using harness::TempDir;

namespace {

// Hashing is slow by design, so one hash is made on first use and shared by the tests. The string
// is never freed, which avoids any destruction order at exit.
std::string Hash() {
  static const std::string* h = new std::string(HashPassword("pw"));
  return *h;
}

TEST(Users, PasswordHashes) {
  const std::string h = Hash();
  EXPECT_EQ(h.rfind("$y$", 0), 0u) << h;
  EXPECT_TRUE(PasswordOk(h, "pw"));
  EXPECT_FALSE(PasswordOk(h, "pW"));
  EXPECT_FALSE(PasswordOk(h, ""));
  // Because of the salt, two hashes of one password cannot be compared as strings; a check has to
  // go through PasswordOk.
  EXPECT_NE(HashPassword("pw"), h);  // a fresh salt each time
  // SHA-512 and bcrypt strings as mkpasswd makes them are checked as well.
  for (const char* setting : {"$6$", "$2b$"}) {
    char s[CRYPT_GENSALT_OUTPUT_SIZE];
    // Count 0 asks for the default cost, and the null pointer makes the library fetch its own
    // random bytes for the salt.
    ASSERT_NE(crypt_gensalt_rn(setting, 0, nullptr, 0, s, sizeof s), nullptr);
    // crypt_r wants its work area zeroed before the first call.
    crypt_data d{};
    std::string other = crypt_r("pw", s, &d);
    EXPECT_TRUE(PasswordOk(other, "pw")) << other;
    EXPECT_FALSE(PasswordOk(other, "px")) << other;
  }
}

// Covers spaces and a tab as separators, a trailing comment, and the optional fields. A missing
// read= gives "*", whereas post= with nothing after it is still recorded as given; post_given is
// what separates that from a line without post=.
TEST(Users, LinesThatParse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string h = Hash();
  ASSERT_TRUE(dir.Write("u", "# comment\n\n"
                             "guest " + h + " \"Guest Reader\" read=fido.*,!fido.private\n"
                             "point\t" + h + "\t\"Pavel Point\" 2:5020/100.7 read=* post=fido.* # note\n"
                             "sysop " + h + " \"Sam Sysop\" 2:5020/100@fidonet post=\n"));
  UserTable_ t;
  std::string err;
  ASSERT_TRUE(ParseUsers((dir / "u").c_str(), &t, &err)) << err;
  ASSERT_EQ(t.users.size(), 3u);
  const User_* g = t.Find("guest");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->name, "Guest Reader");
  EXPECT_EQ(g->addr, "");
  EXPECT_EQ(g->read, "fido.*,!fido.private");
  EXPECT_FALSE(g->post_given);
  const User_* p = t.Find("point");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->addr, "2:5020/100.7");
  EXPECT_EQ(p->post, "fido.*");
  EXPECT_TRUE(p->post_given);
  const User_* s = t.Find("sysop");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "2:5020/100@fidonet");
  EXPECT_EQ(s->read, "*");
  EXPECT_TRUE(s->post_given);
  EXPECT_EQ(s->post, "");
  EXPECT_EQ(t.Find("Guest"), nullptr);  // logins are case-sensitive
}

TEST(Users, LinesThatDoNotParse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string h = Hash();
  // Each reason is compared whole, so rewording a message in the parser means changing it here.
  // The address after read=* is well formed and refused only for its place: it must come before
  // the rules.
  struct Case {
    std::string line;
    const char* reason;
  } cases[] = {
      {"guest", "LOGIN HASH \"Real Name\" expected"},
      {"guest " + h + " Guest", "LOGIN HASH \"Real Name\" expected"},
      {"guest " + h + " \"Guest", "unclosed quote"},
      {"guest plain \"Guest\"", "not a yescrypt, SHA-512 or bcrypt hash"},
      {"guest $1$abc$def \"Guest\"", "not a yescrypt, SHA-512 or bcrypt hash"},
      {"guest " + h + " \"\"", "real name empty or longer than 35 characters"},
      {"guest " + h + " \"Guest\" 2:5020", "not a FidoNet address: 2:5020"},
      {"guest " + h + " \"Guest\" read=fido.[", "bad rule read=fido.["},
      {"guest " + h + " \"Guest\" write=*", "bad rule write=*"},
      {"guest " + h + " \"Guest\" read=* 2:5020/1", "not a FidoNet address: 2:5020/1"},
      {"guest " + h + " \"Guest\"\nguest " + h + " \"Again\"", "login guest given twice"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    // The leading comment puts the tested line at 2, which shows that comment lines are counted.
    ASSERT_TRUE(dir.Write("u", "# first\n" + k.line + "\n"));
    UserTable_ t;
    std::string err;
    EXPECT_FALSE(ParseUsers((dir / "u").c_str(), &t, &err));
    const std::string at = dir / "u";
    const std::string want_line = k.line.find('\n') != std::string::npos ? ":3: " : ":2: ";
    EXPECT_EQ(err, at + want_line + k.reason);
  }
}

}  // namespace
