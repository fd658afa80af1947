// The gateway article form: each rule of the header on its own (ids, From,
// dates, encoded-words, charsets), a table of damaged messages that must
// still give a valid header, and the keywords that switch the form on.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "form/article.h"
#include "config/cfg.h"
#include "form/charset.h"
#include "form/form.h"
#include "areas/snapshot.h"

namespace {

// The settings these tests change are globals that outlive a test, so SetUp starts from the
// defaults and TearDown goes back to them; area_ and last_ are fresh for each test. Tests that use
// neither the settings nor area_ are plain TESTs.
class ArticleTest : public testing::Test {
 protected:
  void SetUp() override {
    CfgDefaults();
    // FormChoose has to run after HeadersMode is set, since it acts on that mode. A test that
    // changes the mode later must call it again, as the classic check in IdsFromMsgidOrMadeUp
    // does.
    HeadersMode = HDR_RFC5536;
    FormChoose();
    strcpy(CharsetN, "UTF-8");
    strcpy(HostN, "gw.example");
    // A fixed offset of zero keeps Date values the same on a machine in any zone. Tests about
    // zones set TzSet and TzMin themselves.
    TzSet = true;
    TzMin = 0;
    snprintf(area_.name, sizeof area_.name, "RU.GENERAL");
  }
  void TearDown() override {
    CfgDefaults();
    FormChoose();
    ConvReset();
  }
  // A message from 2:5020/52 with the given control block and text.
  static MsgView Msg(std::string_view ctrl, std::string_view text = "Hi\r") {
    MsgView m;
    m.hdr = true;
    m.umsgid = 7;
    m.from = "Ivan Petrov";
    m.to = "All";
    m.subj = "Hello";
    // Point 0 stands for no point. The made-up id still writes it as "52.0", while the From host
    // leaves out the "p" part.
    m.orig = {2, 5020, 52, 0};
    // Each date and time field has its own value, so a swapped pair shows at once in an expected
    // string such as 010203_040506.
    m.written = {2001, 2, 3, 4, 5, 6};
    m.ctrl = ctrl;
    m.text = text;
    return m;
  }
  // The header of m; rec's spans point into a copy kept until the next call.
  std::string Head(const MsgView& m, ArtRec_* rec) {
    // The string is stored in last_ first and rec->head set afterwards, because the fields are
    // read through that pointer. It must point to the member and not to the copy returned, which
    // may be gone when the test reads rec.
    last_ = ArticleHead(m, area_, 1, rec);
    rec->head = last_.data();
    return last_;
  }
  static std::string Value(const std::string& head, const std::string& name) {
    // The CRLF in front ties the match to the start of a line: "From" is not found inside
    // "X-FTN-From". The first line of the header has no CRLF before it and so is tested on its own
    // below.
    size_t p = head.find("\r\n" + name + ": ");
    if (head.rfind(name + ": ", 0) == 0) p = 0;
    else if (p == std::string::npos) return "<none>";
    else p += 2;
    p += name.size() + 2;
    return head.substr(p, head.find("\r\n", p) - p);
  }
  Area_ area_;
  std::string last_;
};

// Decodes one B encoded-word; empty when it is not one.
std::string DecodeWord(const std::string& w) {
  if (w.size() < 8 || w.compare(0, 2, "=?") != 0 || w.compare(w.size() - 2, 2, "?=") != 0) return {};
  size_t q = w.find('?', 2);
  // Refuses an empty charset name, and a "?B?" that would run into the closing "?=". Just the
  // capital B is taken.
  if (q == std::string::npos || q == 2 || q + 3 > w.size() - 2 || w.compare(q, 3, "?B?") != 0)
    return {};
  // Cuts out what lies between "?B?" and "?=". In "=?A?B?QQ==?=" q is 3 and the size 12, so four
  // characters from position 6 are taken: "QQ==".
  std::string b64 = w.substr(q + 3, w.size() - 2 - q - 3), out;
  if (b64.size() % 4 != 0) return {};
  size_t pad = b64.find('=');
  // Padding may be one or two '=' and nothing may follow it; a '=' in the middle makes the word
  // invalid.
  if (pad != std::string::npos && (b64.size() - pad > 2 || b64.find_first_not_of('=', pad) != std::string::npos))
    return {};
  // With this check done, al.find in the loop below finds a position for each character it is
  // given.
  for (char c : b64.substr(0, pad))
    if (!isalnum(uint8_t(c)) && c != '+' && c != '/') return {};
  static const std::string al = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t v = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    // Six bits come in per character and a byte goes out once eight are there. For "QQ==", Q is
    // 16: after two characters v is 16 * 64 + 16 = 1040 with 12 bits, and 1040 >> 4 is 65, 'A'.
    // The four bits left over are dropped at the '='. Older bits shifted out of the top of v have
    // been written already.
    v = (v << 6) | uint32_t(al.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((v >> bits) & 0xFF));
    }
  }
  // A well-formed word without text gives a single NUL, since an empty result means "not an
  // encoded-word" to the callers.
  return out.empty() ? std::string("\0", 1) : out;
}

// True when iconv reads s as charset cs without a fault.
bool Decodes(const std::string& s, const std::string& cs) {
  // iconv_open takes the target first and the source second. A name iconv does not know counts as
  // a failure to decode.
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == iconv_t(-1)) return false;
  std::string in = s;
  // Four bytes of room for each input byte, so that a full output buffer is not mistaken for bad
  // input.
  std::string out(s.size() * 4 + 16, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  // iconv returns -1 both for an invalid sequence and for one cut short at the end; il == 0 also
  // demands that the whole input was consumed.
  bool ok = iconv(cd, &ip, &il, &op, &ol) != size_t(-1) && il == 0;
  iconv_close(cd);
  return ok;
}

// Checks the structure: a lead byte, then as many continuation bytes as it announces. An empty
// string passes.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // n is the number of continuation bytes to come: 0xD0 >> 5 is 6, so one follows; 0xE2 >> 4 is
    // 14, so two. A stray continuation byte such as 0x80 matches none of the patterns and gives
    // -1.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // The negative n has to be tested first, before it is cast to size_t. For n above 0 a sequence
    // running past the end fails: "\xC3" alone gives 0 + 1 >= 1. The extra (n == 0) lets a plain
    // character stand last.
    if (n < 0 || i + size_t(n) >= s.size() + (n == 0)) return false;
    for (int k = 1; k <= n; k++)
      if ((uint8_t(s[i + size_t(k)]) & 0xC0) != 0x80) return false;
    i += size_t(n) + 1;
  }
  return true;
}

// Every line a header may hold: "Name: value" or a folded continuation; no
// CR, LF or NUL inside; encoded-words valid, at most 75 characters, and
// their text valid UTF-8.
void ExpectValidHeader(const std::string& head, const std::string& what) {
  // A failed ASSERT leaves just this function, and the calling test goes on with its next check.
  ASSERT_GE(head.size(), 2u) << what;
  ASSERT_EQ(head.substr(head.size() - 2), "\r\n") << what;
  size_t p = 0;
  while (p < head.size()) {
    size_t e = head.find("\r\n", p);
    ASSERT_NE(e, std::string::npos) << what;
    std::string line = head.substr(p, e - p);
    p = e + 2;
    // Lines are split at CRLF pairs, so a lone CR or LF stays inside a line and is caught here.
    // The length 3 is needed to get the NUL into the set searched for.
    EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << what << line;
    size_t colon = line.find(": ");
    bool named = colon != std::string::npos && colon > 0;
    // A field name is made of printable ASCII without space or colon. An empty line has no name
    // and does not start with a blank, so it fails below: the blank line that ends a header must
    // not be part of head.
    for (size_t i = 0; named && i < colon; i++) named = line[i] >= '!' && line[i] <= '~' && line[i] != ':';
    EXPECT_TRUE(named || line[0] == ' ' || line[0] == '\t') << what << ": " << line;
    // The longest line mail and news standards allow, not counting its CRLF.
    EXPECT_LE(line.size(), 998u) << what;
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << what << ": " << line;
    for (size_t b = line.find("=?"); b != std::string::npos; b = line.find("=?", b + 2)) {
      // The search for the end starts behind "?B?", as the last '?' of that mark followed by '='
      // would otherwise look like the closing "?=".
      size_t e = line.find("?=", line.find("?B?", b) == std::string::npos ? b + 2 : line.find("?B?", b) + 3);
      ASSERT_NE(e, std::string::npos) << what << ": " << line;
      std::string w = line.substr(b, e + 2 - b);
      // Moving b to the closing mark makes the loop's next search start just behind this word, so
      // its parts are not read as another one.
      b = e;
      EXPECT_LE(w.size(), 75u) << what << ": " << w;
      std::string d = DecodeWord(w);
      EXPECT_FALSE(d.empty()) << what << ": " << w;
      std::string cs = w.substr(2, w.find('?', 2) - 2);
      EXPECT_TRUE(Decodes(d, cs)) << what << ": " << w;
      // Checked word by word and not on the joined text, so a character split between two
      // encoded-words fails.
      if (cs == "UTF-8") {
        EXPECT_TRUE(ValidUtf8(d)) << what << ": " << w;
      }
    }
  }
}

// "<left@right>": left of atext and dots, right a host name.
bool IsMsgId(std::string_view s) {
  if (s.size() < 5 || s.front() != '<' || s.back() != '>') return false;
  size_t at = s.find('@');
  // Both sides of the '@' need at least one character. The shortest id is "<a@b>": at is 2 and 2 +
  // 2 is below the size, 5.
  if (at == std::string_view::npos || at < 2 || at + 2 >= s.size()) return false;
  for (size_t i = 1; i + 1 < s.size(); i++) {
    unsigned char c = s[i];
    if (i == at) continue;
    // A second '@' falls through to here and is in neither set, so it is refused. The test of c
    // before strchr matters: strchr also finds the NUL that ends its string and would let a NUL
    // byte pass.
    bool ok = isalnum(c) || c == '.' || c == '-' ||
              (i < at && c && strchr("!#$%&'*+/=?^_`{|}~", c));
    if (!ok) return false;
  }
  return true;
}

// A From value ending in "<local@host>" with a lower-case host name.
bool EndsWithAddress(std::string_view s) {
  // The last '<' is taken because a quoted name in front may hold one too.
  size_t lt = s.rfind('<');
  if (lt == std::string_view::npos || !IsMsgId(s.substr(lt))) return false;
  // Only the host part is looked at; the local part keeps its capitals, as in "Ivan.Petrov@".
  // IsMsgId has made sure there is an '@' to find.
  for (char c : s.substr(s.rfind('@')))
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

// 0xCBF43926 is the published check value of CRC-32 for "123456789". Passing an earlier result as
// second argument continues the sum, so a text summed in pieces gives the same value as in one go.
TEST(Crc32, CheckValueAndChaining) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("6789", Crc32("12345")), 0xCBF43926u);
}

// The address and the serial are joined by '_', and a space inside a quoted address becomes '_'
// too; a real '_' is therefore written =5F. Other bytes become "=XX", among them '=' itself and
// the second of two dots. An address that already is a message-id is used as it stands and its
// serial dropped. An empty result means there is no usable id.
TEST(GatewayMsgId, Table) {
  const struct {
    std::string value, id;
  } cases[] = {
      {"2:5030/204 1a2b3c4d", "<MSGID_2=3A5030=2F204_1a2b3c4d@fidonet.org>"},
      {"2:2452/110.1@FIDONet 12345678", "<MSGID_2=3A2452=2F110.1=40FIDONet_12345678@fidonet.org>"},
      {"  2:5030/204   1a2b3c4d  ", "<MSGID_2=3A5030=2F204_1a2b3c4d@fidonet.org>"},
      {"<abc.def@example.org> 1234abcd", "<abc.def@example.org>"},
      {"\"<quoted@example.org>\" 0001", "<quoted@example.org>"},
      {"\"2:5030/204 x\"\"y\" 1a2b3c4d", "<MSGID_2=3A5030=2F204_x=22y_1a2b3c4d@fidonet.org>"},
      {"2:5030/204_x 1", "<MSGID_2=3A5030=2F204=5Fx_1@fidonet.org>"},
      {"2:5030/204", "<MSGID_2=3A5030=2F204_@fidonet.org>"},
      {"a\\b..c;[]= 1", "<MSGID_a=5Cb.=2Ec=3B=5B=5D=3D_1@fidonet.org>"},
      {"\x80\x01\x7F 1", "<MSGID_=80=01=7F_1@fidonet.org>"},
      {"<not an id> 1", "<MSGID_=3Cnot_an@fidonet.org>"},
      {"<two@at@signs> 1", "<MSGID_=3Ctwo=40at=40signs=3E_1@fidonet.org>"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayMsgId(c.value), c.id) << c.value;
  // An overlong address or serial still gives an id Usenet takes.
  std::string id = GatewayMsgId(std::string(400, '/') + " " + std::string(300, 'f'));
  // 250 octets is the most NNTP allows for a message-id. The input is far beyond it: 400 slashes
  // at three characters each ("=2F") would make 1200.
  EXPECT_LE(id.size(), 250u);
  EXPECT_TRUE(IsMsgId(id)) << id;
}

TEST_F(ArticleTest, IdsFromMsgidOrMadeUp) {
  ArtRec_ r;
  // No MSGID: the sender's address, the date written and CRC-32 of
  // "Ivan Petrov" "All" "Hello" (0x1a760a3f).
  std::string h = Head(Msg(""), &r);
  // The id is built from the address with its point, then 2001-02-03 as 010203, 04:05:06 as
  // 040506, then the CRC, so it can be worked out again from the message alone.
  EXPECT_EQ(r.Field(AF_ID), "<NOMSGID_2=3A5020=2F52.0_010203_040506_1a760a3f@fidonet.org>");
  // ArticleId gets the id without the caller building a header; both ways must agree, or an
  // article would be listed under one id and sent with another.
  EXPECT_EQ(ArticleId(Msg(""), area_), r.Field(AF_ID));
  EXPECT_EQ(Value(h, "References"), "<none>");
  // Same message read twice: same id; another subject: another id.
  MsgView m2 = Msg("");
  m2.subj = "Hello!";
  EXPECT_NE(ArticleId(m2, area_), r.Field(AF_ID));
  // A MSGID line that names nothing counts as none.
  EXPECT_EQ(ArticleId(Msg("\1MSGID:\1PID: x"), area_).rfind("<NOMSGID_", 0), 0u);
  // References from REPLY, even to a parent never seen here.
  h = Head(Msg("\1MSGID: 2:5020/52 0000beef\1REPLY: 2:5030/204 1a2b3c4d"), &r);
  EXPECT_EQ(r.Field(AF_ID), "<MSGID_2=3A5020=2F52_0000beef@fidonet.org>");
  EXPECT_EQ(r.Field(AF_REFS), "<MSGID_2=3A5030=2F204_1a2b3c4d@fidonet.org>");
  // The REPLY value is also kept as it was written, beside the converted id in References.
  EXPECT_EQ(Value(h, "X-FTN-REPLY"), "2:5030/204 1a2b3c4d");
  // Classic form: the id as the classic summaries have it.
  HeadersMode = HDR_CLASSIC;
  // In the classic form the parts stand the other way round, serial before the '@' and address
  // behind it, with nothing escaped.
  FormChoose();
  EXPECT_EQ(ArticleId(Msg("\1MSGID: 2:5020/52 0000beef"), area_), "<0000beef@2:5020/52>");
}

// Spaces around the address are dropped and the domain is lower-cased. Zone, net and node are all
// required here, and left-over characters or an '@' without a domain refuse the whole address.
TEST(FtnAddr, Table) {
  const struct {
    std::string s;
    bool ok;
    FtnAddr_ a;
    std::string domain;
  } cases[] = {
      {"2:5020/1", true, {2, 5020, 1, 0}, ""},
      {"2:5020/2.7", true, {2, 5020, 2, 7}, ""},
      {"21:1/100.3@FsxNet", true, {21, 1, 100, 3}, "fsxnet"},
      {" 1:2/3 ", true, {1, 2, 3, 0}, ""},
      {"5020/1", false, {}, ""},
      {"2:5020", false, {}, ""},
      {"2:70000/1", false, {}, ""},
      {"2:5020/1x", false, {}, ""},
      {"2:5020/1@", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    Ftn5_ f;
    ASSERT_EQ(ParseFtnAddr(c.s, &f), c.ok) << c.s;
    // For a refused address the result alone is checked; what is left in f is not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(f.a.zone, c.a.zone) << c.s;
    EXPECT_EQ(f.a.net, c.a.net) << c.s;
    EXPECT_EQ(f.a.node, c.a.node) << c.s;
    EXPECT_EQ(f.a.point, c.a.point) << c.s;
    EXPECT_EQ(f.domain, c.domain) << c.s;
  }
}

// The host is the address read backwards, from point up to zone. With a domain it ends in that
// name plus ".org"; without one, zones 1, 2 and 6 give fidonet.org and zones 0 and 7 give ftn.org.
// In the local part, spaces and punctuation between words shrink to one dot, and "sysop" stands in
// when no usable letter is left. A name with dots, quotes or brackets is quoted, one outside ASCII
// encoded.
TEST(GatewayFrom, Table) {
  const struct {
    const char* name;
    FtnAddr_ a;
    const char* domain;
    const char* from;
  } cases[] = {
      {"Ivan Petrov", {2, 5020, 2, 7}, "", "Ivan Petrov <Ivan.Petrov@p7.f2.n5020.z2.fidonet.org>"},
      {"Ivan Petrov", {2, 5020, 2, 0}, "", "Ivan Petrov <Ivan.Petrov@f2.n5020.z2.fidonet.org>"},
      {" Ivan  Petrov ", {2, 5020, 2, 0}, "", "Ivan  Petrov <Ivan.Petrov@f2.n5020.z2.fidonet.org>"},
      {"J. R. Smith", {1, 2, 3, 0}, "", "\"J. R. Smith\" <J.R.Smith@f3.n2.z1.fidonet.org>"},
      {"Ivan \"Vanya\" (P)", {2, 1, 1, 0}, "",
       "\"Ivan \\\"Vanya\\\" (P)\" <Ivan.Vanya.P@f1.n1.z2.fidonet.org>"},
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", {2, 5020, 2, 0}, "",
       "=?UTF-8?B?0JjQstCw0L0=?= <sysop@f2.n5020.z2.fidonet.org>"},
      {"Sysop", {21, 1, 100, 0}, "fsxnet", "Sysop <Sysop@f100.n1.z21.fsxnet.org>"},
      {"Sysop", {2, 1, 100, 0}, "fidonet", "Sysop <Sysop@f100.n1.z2.fidonet.org>"},
      {"Sysop", {7, 1, 1, 0}, "", "Sysop <Sysop@f1.n1.z7.ftn.org>"},
      {"Sysop", {6, 1, 1, 0}, "", "Sysop <Sysop@f1.n1.z6.fidonet.org>"},
      {"Sysop", {0, 0, 0, 0}, "", "Sysop <Sysop@f0.n0.z0.ftn.org>"},
      {"", {2, 5020, 1, 0}, "", "<sysop@f1.n5020.z2.fidonet.org>"},
      {"...", {2, 5020, 1, 0}, "", "\"...\" <sysop@f1.n5020.z2.fidonet.org>"},
  };
  for (const auto& c : cases) {
    Ftn5_ f;
    f.a = c.a;
    f.domain = c.domain;
    EXPECT_EQ(GatewayFrom(c.name, f, "UTF-8"), c.from) << c.name;
  }
}

TEST_F(ArticleTest, FromAddressSources) {
  const struct {
    std::string ctrl, text, from;
  } cases[] = {
      // The last Origin line wins over MSGID and the header's address.
      {"\1MSGID: 2:5030/204 1", "x\r * Origin: one (2:1/1)\rq\r * Origin: Two (2:5020/2.7)\r",
       "Ivan Petrov <Ivan.Petrov@p7.f2.n5020.z2.fidonet.org>"},
      // An Origin address without zone takes the header's zone.
      {"", " * Origin: Somewhere (5020/9)\r", "Ivan Petrov <Ivan.Petrov@f9.n5020.z2.fidonet.org>"},
      // No Origin address: the MSGID address.
      {"\1MSGID: 21:3/4@fsxnet 1", " * Origin: no address\r",
       "Ivan Petrov <Ivan.Petrov@f4.n3.z21.fsxnet.org>"},
      // Neither: the message header's origin.
      {"\1MSGID: <a@b.example> 1", "", "Ivan Petrov <Ivan.Petrov@f52.n5020.z2.fidonet.org>"},
  };
  for (const auto& c : cases) {
    ArtRec_ r;
    // Called for r alone. The fields stay readable after the returned string is dropped, as they
    // point into last_.
    Head(Msg(c.ctrl, c.text), &r);
    EXPECT_EQ(r.Field(AF_FROM), c.from) << c.text;
  }
}

// The offset is in minutes. -30 shows why the sign is worked out apart from the hours: the hour
// part is 0 and could not carry it. The weekday belongs to the corrected date: 30 February 2001
// becomes the 28th, a Wednesday, and month 15 becomes December.
TEST(RfcDate, Table) {
  const struct {
    MsgDate_ d;
    int tz;
    std::string s;
  } cases[] = {
      {{1996, 3, 2, 9, 15, 40}, 180, "Sat, 02 Mar 1996 09:15:40 +0300"},
      {{1996, 3, 2, 9, 15, 40}, -300, "Sat, 02 Mar 1996 09:15:40 -0500"},
      {{1996, 3, 2, 9, 15, 40}, -30, "Sat, 02 Mar 1996 09:15:40 -0030"},
      {{2000, 2, 29, 23, 59, 58}, 0, "Tue, 29 Feb 2000 23:59:58 +0000"},
      {{2107, 12, 31, 0, 0, 0}, 60, "Sat, 31 Dec 2107 00:00:00 +0100"},
      // No calendar date: each field is brought into its range.
      {{1980, 0, 0, 0, 0, 0}, 0, "Tue, 01 Jan 1980 00:00:00 +0000"},
      {{2001, 2, 30, 31, 63, 62}, 0, "Wed, 28 Feb 2001 23:59:59 +0000"},
      {{1999, 15, 31, 12, 0, 0}, 0, "Fri, 31 Dec 1999 12:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(RfcDate(c.d, c.tz), c.s);
}

TEST_F(ArticleTest, DateZoneSources) {
  TzSet = true;
  // One hour differs from each zone given in the lines below and from the fixture's zero, so
  // "+0100" in a result can come from this setting alone.
  TzMin = 60;
  const struct {
    std::string ctrl, zone;
  } cases[] = {
      {"\1TZUTC: 0300", "+0300"},  {"\1TZUTC: -0500", "-0500"}, {"\1TZUTC: +0200", "+0200"},
      {"\1TZUTCINFO: 0400", "+0400"}, {"\1TZUTC: 300", "+0300"},
      // Unreadable or missing: the TimeZone setting.
      {"\1TZUTC: abc", "+0100"},   {"\1TZUTC: 2400", "+0100"}, {"\1TZUTC:", "+0100"},
      {"", "+0100"},
  };
  for (const auto& c : cases) {
    ArtRec_ r;
    Head(Msg(c.ctrl), &r);
    EXPECT_EQ(r.Field(AF_DATE), "Sat, 03 Feb 2001 04:05:06 " + c.zone) << c.ctrl;
  }
}

// Without a TZUTC line and without the TimeZone setting, the Date carries
// the server's own zone at that local time, summer time included, however
// many threads build at once (they share what they learnt of each hour).
TEST_F(ArticleTest, ServerZoneFollowsSummerTimeInEveryBuildingThread) {
  // SetUp has turned the setting on; with it on, the server's zone would not be asked for.
  TzSet = false;
  const char* old = getenv("TZ");
  // Copied because the pointer from getenv may no longer hold the old value once setenv has run.
  const std::string saved = old ? old : "";
  // Central European time, switching at 02:00 on the last Sunday of March
  // and at 03:00 on the last Sunday of October: no zone file needed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library take over the new TZ before any thread starts.
  tzset();
  // The times keep clear of the hour skipped in March and the one repeated in October, both from
  // 02:00 to 03:00, where a local time has no single offset.
  const struct {
    MsgDate_ d;
    const char* date;
  } cases[] = {
      {{2031, 3, 30, 1, 30, 0}, "Sun, 30 Mar 2031 01:30:00 +0100"},
      {{2031, 3, 30, 3, 30, 0}, "Sun, 30 Mar 2031 03:30:00 +0200"},
      {{2031, 7, 1, 12, 0, 0}, "Tue, 01 Jul 2031 12:00:00 +0200"},
      {{2031, 10, 26, 1, 0, 0}, "Sun, 26 Oct 2031 01:00:00 +0200"},
      {{2031, 10, 26, 4, 0, 0}, "Sun, 26 Oct 2031 04:00:00 +0100"},
      {{2031, 12, 1, 0, 0, 0}, "Mon, 01 Dec 2031 00:00:00 +0100"},
      // The same day and hour in other months, on the other side of a switch.
      {{2031, 1, 30, 3, 30, 0}, "Thu, 30 Jan 2031 03:30:00 +0100"},
      {{2031, 8, 26, 4, 0, 0}, "Tue, 26 Aug 2031 04:00:00 +0200"},
      {{2031, 6, 1, 0, 0, 0}, "Sun, 01 Jun 2031 00:00:00 +0200"},
  };
  constexpr int kThreads = 8, kRounds = 50;
  // One slot per thread, all made before the threads start: each writes its own string, so no lock
  // is needed, and the vector does not move under them.
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> th;
  for (int k = 0; k < kThreads; k++)
    th.emplace_back([&, k] {
      // A thread stops at its first mismatch: the break ends the inner loop, and its filled slot
      // ends this one. The start moves with thread and round, so thread 3 in round 2 begins at
      // case 5.
      for (int r = 0; r < kRounds && wrong[size_t(k)].empty(); r++)
        for (size_t i = 0; i < std::size(cases); i++) {
          // Each thread goes through the hours in an order of its own.
          const auto& c = cases[(i + size_t(k) + size_t(r)) % std::size(cases)];
          MsgView m = Msg("");
          m.written = c.d;
          // The record and header are local because Head stores into last_, which the threads
          // would share and overwrite.
          ArtRec_ rec;
          const std::string h = ArticleHead(m, area_, 1, &rec);
          rec.head = h.data();
          if (rec.Field(AF_DATE) != c.date) {
            wrong[size_t(k)] = std::string(rec.Field(AF_DATE)) + " for " + c.date;
            break;
          }
        }
    });
  // All threads must be finished before TZ is put back, since changing the environment while
  // others read it is a data race.
  for (auto& t : th) t.join();
  // A TZ that was not set is removed again and not left as an empty string, which the C library
  // may treat differently.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  for (int k = 0; k < kThreads; k++) EXPECT_EQ(wrong[size_t(k)], "") << "thread " << k;
}

TEST(HeaderText, AsciiStaysEncodedWordsAreShortAndWhole) {
  EXPECT_EQ(HeaderText("Re: Hello", "UTF-8"), "Re: Hello");
  // A control character becomes one space each, so the text keeps its length and needs no
  // encoding.
  EXPECT_EQ(HeaderText("tab\there\x7F", "UTF-8"), "tab here ");
  // 40 Cyrillic letters (80 bytes) in UTF-8: several words, none splitting
  // a character, folded, decoding to the text.
  std::string t = "Re: ";
  // With the "Re: " this makes 84 bytes. "=?UTF-8?B?" and "?=" take 12 of the 75 characters, which
  // leaves 60 of base64 or 45 bytes, so one word cannot hold it all.
  for (int i = 0; i < 40; i++) t += "\xD0\x96";
  std::string v = HeaderText(t, "UTF-8");
  std::string back;
  size_t p = 0;
  int words = 0;
  // Cuts the value at its folds, "\r\n ", three characters each. A reader drops the blank between
  // neighbouring encoded-words, so the decoded pieces joined without it must give the text, "Re: "
  // included.
  while (p <= v.size()) {
    size_t e = v.find("\r\n ", p);
    std::string w = v.substr(p, e == std::string::npos ? std::string::npos : e - p);
    EXPECT_LE(w.size(), 75u) << w;
    std::string d = DecodeWord(w);
    EXPECT_TRUE(ValidUtf8(d)) << w;
    back += d;
    words++;
    if (e == std::string::npos) break;
    p = e + 3;
  }
  EXPECT_GT(words, 1);
  EXPECT_EQ(back, t);
  // A single-byte charset label: words split anywhere, still decode.
  std::string k(100, '\xE1');
  // The charset argument labels bytes that are already in that charset. 100 of them need more than
  // one word, hence the fold looked for below.
  v = HeaderText(k, "KOI8-R");
  EXPECT_EQ(v.rfind("=?KOI8-R?B?", 0), 0u);
  EXPECT_NE(v.find("\r\n =?KOI8-R?B?"), std::string::npos);
}

// The number is a code page given beside the name. It is set just in the IBMPC rows, where it
// picks the charset: 866 gives IBM866, while 0 or an unknown 999 falls back to IBM437. Case does
// not matter, and an unknown or empty name gives a null pointer.
TEST(Charsets, ChrsNames) {
  const struct {
    std::string chrs;
    int cp;
    const char* mime;
  } cases[] = {
      {"CP866", 0, "IBM866"},       {"cp866", 0, "IBM866"},       {"+7_FIDO", 0, "IBM866"},
      {"+7FIDO", 0, "IBM866"},      {"FIDO7", 0, "IBM866"},       {"CP-866", 0, "IBM866"},
      {"IBMPC", 0, "IBM437"},       {"IBMPC", 866, "IBM866"},     {"IBMPC", 850, "IBM850"},
      {"IBMPC", 999, "IBM437"},     {"CP437", 0, "IBM437"},       {"CP850", 0, "IBM850"},
      {"CP852", 0, "IBM852"},       {"CP848", 0, "IBM848"},       {"CP1250", 0, "windows-1250"},
      {"CP1251", 0, "windows-1251"}, {"CP1252", 0, "windows-1252"}, {"LATIN-1", 0, "ISO-8859-1"},
      {"LATIN-2", 0, "ISO-8859-2"}, {"LATIN-5", 0, "ISO-8859-9"},  {"LATIN-9", 0, "ISO-8859-15"},
      {"MAC", 0, "macintosh"},      {"CP10000", 0, "macintosh"},  {"KOI8-R", 0, "KOI8-R"},
      {"UTF-8", 0, "UTF-8"},        {"ASCII", 0, "US-ASCII"},     {"EBCDIC", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    const char* m = ChrsToMime(c.chrs, c.cp);
    if (!c.mime) {
      EXPECT_EQ(m, nullptr) << c.chrs;
      // The checks below need a real name, so a row that expects none ends here.
      continue;
    }
    ASSERT_NE(m, nullptr) << c.chrs;
    EXPECT_STREQ(m, c.mime) << c.chrs;
    EXPECT_TRUE(CharsetUsable("UTF-8", m)) << m;  // every name converts here
  }
}

// The target is the fixture's UTF-8. In the last row the 0xC3 is replaced but the '(' after it is
// kept, and a sequence cut short at the end gives one U+FFFD for each of its two bytes.
TEST_F(ArticleTest, ConversionThroughIconv) {
  const struct {
    const char* src;
    std::string in, out;
  } cases[] = {
      {"IBM866", "\x80\xA0 \xF0", "\xD0\x90\xD0\xB0 \xD0\x81"},
      {"KOI8-R", "\xE1", "\xD0\x90"},
      {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"IBM848", "\xF4", "\xD0\x84"},
      // Bytes that do not convert become U+FFFD.
      {"US-ASCII", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"UTF-8", "\xD0\x96\xC3(\xE2\x82", "\xD0\x96\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const Conv_* cv = ConvFor(c.src);
    ASSERT_NE(cv, nullptr) << c.src;
    std::string o;
    // ConvAppend adds to the string, so each case needs an empty one.
    ConvAppend(*cv, c.in, &o);
    EXPECT_EQ(o, c.out) << c.src;
  }
  // A single-byte charset can be converted byte by byte from a table; UTF-8 cannot, as its
  // characters span several bytes.
  EXPECT_TRUE(ConvFor("IBM866")->table);
  EXPECT_FALSE(ConvFor("UTF-8")->table);
  EXPECT_EQ(ConvFor("NO-SUCH-CHARSET"), nullptr);
  CharsetN[0] = '\0';
  EXPECT_EQ(ConvFor("IBM866"), nullptr);  // no target: bytes as stored
}

TEST_F(ArticleTest, CharsetOfMessageAndFields) {
  // CP866 subject and name under CHRS, converted; X-FTN fields present.
  MsgView m = Msg("\1MSGID: 2:5020/52 1\1CHRS: CP866 2\1PID: Ed 1\1TID: Tos 2\1TZUTC: 0300"
                  "\1FLAGS DIR",
                  "\x8F\xE0\xA8\xA2\xA5\xE2\r\1PATH: 5020/52\rSEEN-BY: 5020/1\r--- Ed\r"
                  " * Origin: \x8D\xAE\xE7\xEC (2:5020/52)\rSEEN-BY: 5020/2\r");
  // The same bytes as the first line of the text, so subject and body have to go through the same
  // charset.
  m.subj = "\x8F\xE0\xA8\xA2\xA5\xE2";
  m.to = "\x82\xE1\xA5\xAC";
  ArtRec_ r;
  std::string h = Head(m, &r);
  ExpectValidHeader(h, "cp866");
  EXPECT_EQ(r.Field(AF_SUBJ), "=?UTF-8?B?0J/RgNC40LLQtdGC?=");  // "Привет"
  // The Organization comes from the Origin line, with the address in brackets taken off.
  EXPECT_EQ(Value(h, "Organization"), "=?UTF-8?B?0J3QvtGH0Yw=?=");  // "Ночь"
  EXPECT_EQ(Value(h, "X-Comment-To"), "=?UTF-8?B?0JLRgdC10Lw=?=");  // "Всем"
  EXPECT_EQ(Value(h, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(Value(h, "Content-Transfer-Encoding"), "8bit");
  EXPECT_EQ(Value(h, "MIME-Version"), "1.0");
  EXPECT_EQ(Value(h, "Path"), "gw.example!not-for-mail");
  EXPECT_EQ(Value(h, "Newsgroups"), "RU.GENERAL");
  EXPECT_EQ(Value(h, "X-FTN-MSGID"), "2:5020/52 1");
  EXPECT_EQ(Value(h, "X-FTN-PID"), "Ed 1");
  EXPECT_EQ(Value(h, "X-FTN-TID"), "Tos 2");
  EXPECT_EQ(Value(h, "X-FTN-CHRS"), "CP866 2");
  EXPECT_EQ(Value(h, "X-FTN-TZUTC"), "0300");
  // A control line with no field of its own is carried whole, name and value, under this general
  // one.
  EXPECT_EQ(Value(h, "X-FTN-Kludge"), "FLAGS DIR");
  EXPECT_EQ(Value(h, "X-FTN-From"), "Ivan Petrov @ 2:5020/52.0");
  // No CHRS: DefaultCharset; no Charset: the source's own bytes and name.
  CharsetN[0] = '\0';
  // With no target the stored bytes 8F E0 A8 A2 A5 E2 go out unchanged, so the label must name
  // their own charset, in the encoded-word as well as in Content-Type.
  m.ctrl = "\1MSGID: 2:5020/52 1";
  h = Head(m, &r);
  EXPECT_EQ(r.Field(AF_SUBJ), "=?IBM866?B?j+CooqXi?=");
  EXPECT_EQ(Value(h, "Content-Type"), "text/plain; charset=IBM866");
}

TEST_F(ArticleTest, BodyAndItsMeasure) {
  // Wire is the body as sent: control and SEEN-BY lines left out, a leading dot doubled, and CR,
  // LF or CRLF each turned into one CRLF. A last line without an end gets one; an empty text stays
  // empty.
  const struct {
    std::string chrs, text, wire;
  } cases[] = {
      {"CP866", "\x8F\xE0\xA8\r.dot\r\1PATH: 1/1\rSEEN-BY: 1/2\r--- t\r * Origin: o (1:1/1)\rSEEN-BY: 1/3\r",
       "\xD0\x9F\xD1\x80\xD0\xB8\r\n..dot\r\n--- t\r\n * Origin: o (1:1/1)\r\n"},
      {"CP866", "no end", "no end\r\n"},
      {"CP866", "a\r\nb\nc\r\r", "a\r\nb\r\nc\r\n\r\n"},
      {"CP866", "", ""},
      {"UTF-8", "\xD0\x96\xFF\r.", "\xD0\x96\xEF\xBF\xBD\r\n..\r\n"},
      {"LATIN-1", std::string(40, 'x') + "\xE9\r", std::string(40, 'x') + "\xC3\xA9\r\n"},
      // A NUL (a JAM text may hold one) ends the body as sent; one in a
      // line that is left out does not.
      {"CP866", std::string("ab\0c\rd\r", 7), "ab"},
      {"CP866", std::string(30, 'x') + std::string("\0\r", 2), std::string(30, 'x')},
      {"CP866", std::string("x\rSEEN-BY: 1\0/2\r\1PA\0TH\ry\r", 25), "x\r\ny\r\n"},
  };
  for (const auto& c : cases) {
    std::string ctrl = "\1CHRS: " + c.chrs + " 2";
    MsgView m = Msg(ctrl, c.text);
    // The smallest message base that BuildArticles can read: one message, handed out whatever
    // number is asked for.
    struct V : BaseView {
      MsgView m;
      int32_t Count() const override { return 1; }
      bool Message(int32_t, MsgView* o) const override {
        *o = m;
        return true;
      }
    } v;
    v.m = m;
    // Goes the full way of the program: the records are built for the area, fetched by index, and
    // the body is then made from the record.
    ASSERT_TRUE(BuildArticles(area_, v, ArtAt));
    const ArtRec_* r = ArticleRecAt(area_, 0);
    ASSERT_NE(r, nullptr);
    std::string body;
    ArticleBody(*r, &body);
    EXPECT_EQ(body, c.wire) << c.text;
    if (c.text.find('\0') != std::string::npos) {
      // The measure is that of the whole body, before the NUL.
      FreeArticles(area_);
      // The articles have to be freed on this path too, or the next round would build over them.
      continue;
    }
    int lines = 0;
    for (size_t p = body.find("\r\n"); p != std::string::npos; p = body.find("\r\n", p + 2)) lines++;
    EXPECT_EQ(r->lines, lines);
    // :bytes counts the article before dot-stuffing: a stuffed line start
    // is one octet more on the wire than in the article.
    size_t stuffed = body.compare(0, 2, "..") == 0;
    // A step of two lands on the dots, so a stuffed line directly after another is still found.
    // The first line has no CRLF before it and was counted above.
    for (size_t p = body.find("\r\n.."); p != std::string::npos; p = body.find("\r\n..", p + 2))
      stuffed++;
    // The 2 is the blank line between header and body. In the first case the body is 44 bytes on
    // the wire with one dot added, so bytes must be hlen + 2 + 43.
    EXPECT_EQ(r->bytes, int32_t(r->hlen + 2 + body.size() - stuffed));
    std::string h(r->head, r->hlen);
    EXPECT_EQ(Value(h, "Lines"), std::to_string(lines));
    ExpectValidHeader(h, c.text);
    FreeArticles(area_);
  }
  // Once freed, the area has no record left to give.
  EXPECT_EQ(ArticleRecAt(area_, 0), nullptr);
}

// The body as sent, byte by byte: the rules ArticleBodyInto applies in its
// word-wide copy.
std::string BodyByBytes(std::string_view t, const Conv_* c, int32_t* lines, size_t* dots) {
  // Kept slow and plain on purpose as the yardstick: it looks at one byte at a time. A null c
  // means the bytes are copied unchanged. A NUL is copied like any other byte and does not end the
  // text.
  std::string o;
  *lines = 0;
  *dots = 0;
  size_t p = 0;
  while (p < t.size()) {
    size_t e = p;
    while (e < t.size() && t[e] != '\r' && t[e] != '\n') e++;
    const std::string_view l = t.substr(p, e - p);
    // A left-out line adds neither text nor to the line count. substr on a line shorter than eight
    // just gives the whole line.
    if (!(l.size() > 0 && l[0] == '\1') && l.substr(0, 8) != "SEEN-BY:") {
      if (!l.empty() && l[0] == '.') {
        o += '.';
        ++*dots;
      }
      // Unsigned, because b is the index into the 256-entry conversion table and a negative char
      // would point before it.
      for (unsigned char b : l) {
        if (c)
          o.append(c->out[b], c->len[b]);
        else
          o += char(b);
      }
      // Added to each kept line, also to a last one that had no end. A text that does end in a
      // line end gets no extra empty line, since the loop is over by then.
      o += "\r\n";
      ++*lines;
    }
    p = e;
    // A CR followed by LF is one line end; LF followed by CR is two, with an empty line between.
    if (p < t.size() && t[p] == '\r' && p + 1 < t.size() && t[p + 1] == '\n') ++p;
    if (p < t.size()) ++p;
  }
  return o;
}

TEST_F(ArticleTest, BodyCopyMatchesTheRulesByteByByte) {
  // Texts of random lines from bytes that each take another path (line ends,
  // dots, control and SEEN-BY starts, NUL, 8-bit bytes), long runs crossing
  // word boundaries, with no table, a table that keeps ASCII and written
  // into a block of exactly the room promised.
  const Conv_* cp866 = ConvFor("IBM866");
  ASSERT_NE(cp866, nullptr);
  // The test relies on these properties: without a table that leaves ASCII alone, the copy would
  // take another path than the one meant here.
  ASSERT_TRUE(cp866->table && cp866->ascii && !cp866->nul);
  static const char* const pieces[] = {"\r", "\n", "\r\n", ".", "\1", "SEEN-BY:", "\xE9",
                                       "\x8F", "abc", "0123456789abcdefghij", " * Origin: x"};
  uint32_t seed = 12345;
  auto next = [&](uint32_t n) {
    // A fixed seed repeats the same texts on each run, so the round number in a failure can be
    // found again. The low bits of such a generator repeat quickly, hence the shift by 8.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 3000; round++) {
    std::string t;
    const uint32_t n = next(40);
    for (uint32_t k = 0; k < n; k++) {
      // 0 to 10 pick a piece, 11 a NUL, and 12 or 13 a run of up to 69 equal letters.
      const uint32_t w = next(14);
      if (w < 11)
        t += pieces[w];
      else if (w == 11)
        t += '\0';
      else
        t += std::string(next(70), char('A' + next(26)));
    }
    // The cast gives both entries the same type; a bare nullptr beside cp866 would leave the list
    // without one.
    for (const Conv_* c : {static_cast<const Conv_*>(nullptr), cp866}) {
      int32_t lines = 0, want_lines = 0;
      size_t dots = 0, want_dots = 0;
      // Starts as true, so a copy that never sets the flag fails for texts without a NUL.
      bool nul = true;
      std::vector<char> out(ArticleBodyRoom(t.size()));
      const size_t got = ArticleBodyInto(t, c, out.data(), &lines, &dots, &nul);
      const std::string want = BodyByBytes(t, c, &want_lines, &want_dots);
      ASSERT_EQ(std::string(out.data(), got), want) << "round " << round;
      EXPECT_EQ(lines, want_lines);
      EXPECT_EQ(dots, want_dots);
      // A NUL written is always reported; none in the text, none reported.
      if (want.find('\0') != std::string::npos) {
        EXPECT_TRUE(nul) << "round " << round;
      }
      // A NUL that stood only in a left-out line falls between the two checks: the text has one,
      // the output does not, and either answer is accepted.
      if (t.find('\0') == std::string::npos) {
        EXPECT_FALSE(nul) << "round " << round;
      }
    }
  }
}

TEST_F(ArticleTest, DamagedMessagesStillGiveValidHeaders) {
  const std::string big(3000, 'Z');
  const struct {
    std::string what, ctrl, text, from, subj;
  } cases[] = {
      {"truncated MSGID", "\1MSGID", "x\r", "A", "s"},
      {"MSGID without value", "\1MSGID: ", "x\r", "A", "s"},
      {"overlong kludge", "\1MSGID: 2:1/1 1\1PID: " + big, "x\r", "A", "s"},
      {"overlong MSGID", "\1MSGID: " + big + " " + big, "x\r", "A", "s"},
      {"line breaks in kludges", "\1MSGID: 2:1/1\r\n 1\1PID: a\rb\nc\1REPLY: \r\n", "x\r", "A", "s"},
      {"NUL in control block", std::string("\1MSGID: 2:1/1 1\0\1PID: x", 24), "x\r", "A", "s"},
      {"many kludges", [] {
         // 300 control lines, each with a name of its own, so none can be dropped as a repeat.
         std::string s;
         for (int i = 0; i < 300; i++) s += "\1K" + std::to_string(i) + ": v";
         return s;
       }(), "x\r", "A", "s"},
      {"Origin without address", "", " * Origin: nowhere\r", "A", "s"},
      {"Origin with garbage address", "", " * Origin: x (2:abc/1.q@@)\r", "A", "s"},
      {"Origin cut short", "", " * Origin:", "A", "s"},
      {"Origin overlong", "", " * Origin: " + big + " (2:1/1)\r", "A", "s"},
      {"Origin with control bytes", "", " * Origin: a\x01\x02\x1b[0m\x7F\x9B (2:1/1)\r", "A", "s"},
      {"C1 bytes in names", "\1CHRS: LATIN-1 2", "x\r", "\x85\x9F\x80", "\x9B[31m"},
      {"control bytes in names", "", "x\r", std::string("a\r\nb\tc\0d", 8), "s\r\n.\r\n"},
      {"unknown CHRS", "\1CHRS: KLINGON 2", "x\r", "\xFF\xFE", "\xC0"},
      {"UTF-8 declared, not UTF-8", "\1CHRS: UTF-8 4", "\xC3\r", "\xC3(", "\xE2\x82"},
      {"empty everything", "", "", "", ""},
      {"quotes and backslashes", "\1MSGID: \"2:1/1 \"\"\\ 1", "x\r", "\"\\\"", "\\"},
      {"SOH only", "\1\1\1", "\1\r\1", "A", "s"},
  };
  for (const auto& c : cases) {
    MsgView m = Msg(c.ctrl, c.text);
    m.from = c.from;
    m.subj = c.subj;
    // Each message is tried with conversion to UTF-8 and with the stored bytes passed through, as
    // bad bytes take a different way in each.
    for (const char* cs : {"UTF-8", ""}) {
      strcpy(CharsetN, cs);
      ArtRec_ r;
      std::string h = Head(m, &r);
      std::string what = c.what + " / charset '" + cs + "'";
      ExpectValidHeader(h, what);
      EXPECT_TRUE(IsMsgId(r.Field(AF_ID))) << what << r.Field(AF_ID);
      EXPECT_LE(r.Field(AF_ID).size(), 250u) << what;
      EXPECT_TRUE(EndsWithAddress(r.Field(AF_FROM))) << what << r.Field(AF_FROM);
      // Bounds the whole header, though the longest control block here has two runs of 3000
      // characters.
      EXPECT_LT(h.size(), 16000u) << what;
    }
  }
}

// ---- The keywords.

int ReadCfgText(const std::string& text, std::string* out) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test programs running at the same time from using one file.
  fs::path p = fs::temp_directory_path() / ("orvex-art-cfg-" + std::to_string(getpid()));
  {
    // The block around the stream closes it, so the text is on disk before ReadConfig opens the
    // file.
    std::ofstream o(p, std::ios::binary);
    o << text;
  }
  // Complaints go to standard output; capturing it lets the test compare them word for word.
  testing::internal::CaptureStdout();
  int rc = ReadConfig(p.c_str());
  *out = testing::internal::GetCapturedStdout();
  fs::remove(p);
  return rc;
}

TEST(GatewayKeywords, ValuesAndRefusals) {
  // This is no fixture test, so it has to set the defaults itself, here and again at its end.
  CfgDefaults();
  std::string out;
  ASSERT_EQ(ReadCfgText("Headers RFC5536\nCharset utf-8\nDefaultCharset +7_FIDO\n"
                        "HostName news.example.org\nTimeZone -0330\n",
                        &out),
            0)
      << out;
  EXPECT_EQ(HeadersMode, HDR_RFC5536);
  // Charset is kept as written, while the FTN name given to DefaultCharset is turned into its MIME
  // name. The zone is held in minutes: -0330 is -(3 * 60 + 30) = -210.
  EXPECT_STREQ(CharsetN, "utf-8");
  EXPECT_STREQ(DefCharsetN, "IBM866");
  EXPECT_STREQ(HostN, "news.example.org");
  EXPECT_TRUE(TzSet);
  EXPECT_EQ(TzMin, -210);
  // Read on top of the first configuration without a reset, so a later value has to replace an
  // earlier one.
  ASSERT_EQ(ReadCfgText("Headers classic\nDefaultCharset windows-1251\n", &out), 0) << out;
  EXPECT_EQ(HeadersMode, HDR_CLASSIC);
  EXPECT_STREQ(DefCharsetN, "windows-1251");
  const struct {
    std::string line, complaint;
  } bad[] = {
      {"Headers rfc822", "- Bad value for HEADERS (classic or rfc5536): rfc822 !\n"},
      {"Headers", "- Bad value for HEADERS (classic or rfc5536):  !\n"},
      {"Charset NO-SUCH", "- Bad value for CHARSET (a charset name iconv knows): NO-SUCH !\n"},
      {"Charset", "- Bad value for CHARSET (a charset name iconv knows):  !\n"},
      {"Charset UTF-8//TRANSLIT",
       "- Bad value for CHARSET (a charset name iconv knows): UTF-8//TRANSLIT !\n"},
      {"DefaultCharset KLINGON",
       "- Bad value for DEFAULTCHARSET (a charset name iconv knows): KLINGON !\n"},
      {"HostName bad!host", "- Bad value for HOSTNAME (letters, digits, '.', '-', '_'): bad!host !\n"},
      {"HostName", "- Bad value for HOSTNAME (letters, digits, '.', '-', '_'):  !\n"},
      {"TimeZone 0300", "- Bad value for TIMEZONE (+hhmm or -hhmm): 0300 !\n"},
      {"TimeZone +1500", "- Bad value for TIMEZONE (+hhmm or -hhmm): +1500 !\n"},
      {"TimeZone +03:00", "- Bad value for TIMEZONE (+hhmm or -hhmm): +03:00 !\n"},
      {"TimeZone +0360", "- Bad value for TIMEZONE (+hhmm or -hhmm): +0360 !\n"},
  };
  // Each line is read as a file of its own, as a bad value makes ReadConfig return -1. A keyword
  // without a value is refused too, and its complaint shows an empty value, hence the two spaces
  // before the '!'.
  for (const auto& b : bad) {
    EXPECT_EQ(ReadCfgText(b.line + "\n", &out), -1) << b.line;
    EXPECT_EQ(out, b.complaint) << b.line;
  }
  CfgDefaults();
}

}  // namespace
