// Area loading: the sample bases against their recorded expectations, the
// date and message-id rules, damaged bases, unloading and the start-up pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture_json.h"
#include "areas/snapshot.h"
#include "sqwrite.h"

namespace fs = std::filesystem;

namespace {

// ---- expected.json (fixture_json.h turns its strings back into bytes).
using nlohmann::json;

int64_t Int(const json& j) { return j.get<int64_t>(); }

// A missing or unreadable file gives an empty string instead of an error. ReadS32 then returns 0,
// and the JSON parse of the sample test reports a discarded value.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Overwrites four bytes in place, lowest byte first: -256 is stored as 00 FF FF FF. Mode "r+b"
// needs an existing file and keeps its length and other bytes. A failed ASSERT returns only from
// this helper, so the calling patch carries on with the test already marked as failed.
void PatchS32(const fs::path& p, long at, int32_t v) {
  FILE* f = fopen(p.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << p;
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(uint32_t(v) >> 24)};
  ASSERT_EQ(fseek(f, at, SEEK_SET), 0);
  ASSERT_EQ(fwrite(b, 1, 4, f), 4u);
  fclose(f);
}

int32_t ReadS32(const fs::path& p, long at) {
  std::string s = ReadFile(p);
  // An offset outside the file yields 0, which the caller cannot tell from a stored zero.
  if (at < 0 || size_t(at) + 4 > s.size()) return 0;
  return GetS32(reinterpret_cast<const unsigned char*>(s.data() + at));
}

// What a loaded area must always satisfy, whatever its base held: every text
// is terminated inside its field and every body lies inside the data block.
void ExpectInsideBlock(const Area_& a) {
  // These three checks are fatal because the loop below dereferences the pointers. They leave only
  // this function, though: a caller goes on to its next statement.
  ASSERT_EQ(a.avail.load(), 'D');
  ASSERT_NE(a.pSqb, nullptr);
  ASSERT_NE(a.pSqh, nullptr);
  const char* lo = a.pSqb;
  // One past the last byte of the block, so a body of length 0 may begin exactly here.
  const char* hi = a.pSqb + a.sqdsize.load();
  for (int i = 0; i < a.nmes.load(); i++) {
    const Sqh_& h = a.pSqh[i];
    SCOPED_TRACE("summary " + std::to_string(i));
    // strnlen returns the full field size when it finds no NUL, so a strictly smaller result
    // proves the text is terminated inside its field.
    EXPECT_LT(strnlen(h.subj, sizeof h.subj), sizeof h.subj);
    EXPECT_LT(strnlen(h.from, sizeof h.from), sizeof h.from);
    EXPECT_LT(strnlen(h.date, sizeof h.date), sizeof h.date);
    EXPECT_LT(strnlen(h.msgid, sizeof h.msgid), sizeof h.msgid);
    EXPECT_GE(h.blen, 0);
    EXPECT_GE(h.p_body, lo);
    EXPECT_LE(h.p_body + h.blen, hi);
    // With blen 0 nothing is scanned and memchr returns null, so empty bodies pass.
    EXPECT_EQ(memchr(h.p_body, 0, size_t(h.blen)), nullptr) << "a body ends at its first NUL";
  }
}

// A message id a newsreader accepts: one '@', no blank or control byte.
bool ValidId(const std::string& id) {
  size_t ats = 0;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
  // rejected as blanks or controls only by accident of the first comparison.
  for (unsigned char c : id) {
    if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>') return false;
    ats += c == '@';
  }
  // The count is tested first, so an empty id has already failed before front() and back(), which
  // need at least one character.
  return ats == 1 && id.front() != '@' && id.back() != '@';
}

// Expected id of a message without a usable one of its own: number 2 in area STRAY gives
// "2.STRAY@" and the host. The name goes in unchanged, so for a name with characters an id cannot
// hold the caller passes the cleaned form.
std::string Synth(int32_t absnum, const std::string& name) {
  return std::to_string(absnum) + "." + name + "@" + PseudoHost;
}

// Each test gets an area table of its own and a scratch directory that is
// also the current directory, so relative base paths resolve inside it.
class SqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory is recorded before anything changes, as an absolute path, so TearDown can
    // return to it even when a test has changed directory again.
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldcwd_ = buf;
    std::string tmpl = (fs::temp_directory_path() / "sqtest.XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the writable buffer of tmpl and dir_
    // is assigned only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    fs::create_directory("msgbase");
  }
  // The order counts: areas are unloaded first, then the process leaves the scratch directory, and
  // only then is the directory deleted.
  void TearDown() override {
    DropTable();
    if (chdir(oldcwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldcwd_;
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, where the other one would throw
    // out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Areas given as {name, path}; the path as stored, upper-cased.
  void Table(const std::vector<std::pair<std::string, std::string>>& areas) {
    // Releases the previous table, so a test may call Table again for each case of a loop without
    // leaking the last one.
    DropTable();
    pAreas = new Area_[areas.size()];
    NArTot = NAreas = int(areas.size());
    for (size_t i = 0; i < areas.size(); i++) {
      // snprintf cuts a name or path that is too long and always terminates the field.
      snprintf(pAreas[i].name, sizeof pAreas[i].name, "%s", areas[i].first.c_str());
      snprintf(pAreas[i].path, sizeof pAreas[i].path, "%s", areas[i].second.c_str());
    }
  }
  void DropTable() {
    if (!pAreas) return;
    // The data blocks hang off raw pointers in the records, so each area is unloaded while its
    // record still exists; delete[] alone would leak them. The null pointer set below makes a
    // second call return at once, as happens when Table is followed by TearDown.
    for (int i = 0; i < NArTot; i++) SqLoad(i, 0);
    delete[] pAreas;
    pAreas = nullptr;
    NArTot = NAreas = 0;
  }
  // Modes 1 and 2 as the main thread runs them; returns the first failure.
  int Load(int num) {
    int rc = SqLoad(num, 1);
    // Mode 2 builds on the index and counts left by mode 1, so it is skipped after a failure.
    // Nothing is unloaded here: after an error the blocks already read stay until mode 0.
    return rc != 0 ? rc : SqLoad(num, 2);
  }

  std::string oldcwd_;
  fs::path dir_;
};

// Messages count from 1 while the vector counts from 0, so v[1] is message 2. Each text differs by
// its number, which lets a test notice a body taken from the wrong frame.
std::vector<SqwMsg> Msgs(int n) {
  std::vector<SqwMsg> v;
  for (int i = 1; i <= n; i++) {
    SqwMsg m;
    m.from = "Sender " + std::to_string(i);
    m.to = "All";
    m.subj = "Subject " + std::to_string(i);
    m.datew = SqwDate(2001, 2, 3, 4, 5, 6);
    // For n up to 9 the serial has eight digits; message 2 loads with the id 00000002@2:5020/1.
    m.ctrl = SqwCtrl("2:5020/1", "0000000" + std::to_string(i), {"PID: test"});
    m.text = "Text of message " + std::to_string(i) + "\rsecond line\r";
    v.push_back(m);
  }
  return v;
}

// ---------------------------------------------------------------------------
// The sample bases: every article against expected.json.

TEST_F(SqTest, SampleBasesMatchTheirExpectations) {
  const fs::path sample = fs::path(ORVEX_SOURCE_DIR) / "tests/fixtures/smapi-sample";
  // Exceptions are off, so a missing or malformed file becomes a discarded value and a plain
  // assertion failure.
  json exp = json::parse(ReadFile(sample / "expected.json"), nullptr, false);
  ASSERT_FALSE(exp.is_discarded());
  // Leaves the scratch directory because the area paths of the sample are relative to its own
  // directory.
  ASSERT_EQ(chdir(sample.c_str()), 0);

  const json& cfg = exp.at("cfg_areas");
  const json& areas = exp.at("areas");
  ASSERT_EQ(cfg.size(), 3u);
  ASSERT_EQ(areas.size(), cfg.size());
  std::vector<std::pair<std::string, std::string>> tab;
  for (const json& c : cfg) tab.emplace_back(Latin1(c.at("tag")), Latin1(c.at("path_upper")));
  Table(tab);

  for (size_t n = 0; n < areas.size(); n++) {
    const json& ea = areas[n];
    const Area_& a = pAreas[n];
    SCOPED_TRACE(Latin1(ea.at("tag")));
    // Entry n of both JSON lists and of the area table must be the same area, since everything
    // below pairs them by index alone.
    ASSERT_EQ(Latin1(ea.at("tag")), a.name);
    ASSERT_EQ(Load(int(n)), 0);
    ASSERT_EQ(a.avail.load(), 'D');
    EXPECT_EQ(a.nmes.load(), Int(ea.at("nummes")));
    EXPECT_EQ(a.sqdsize.load(), Int(ea.at("p_eof")));
    EXPECT_EQ(a.first.load(), 1);
    EXPECT_EQ(a.last.load(), Int(ea.at("nummes")));
    ExpectInsideBlock(a);

    const json& arts = ea.at("articles");
    ASSERT_EQ(int64_t(arts.size()), a.nmes.load());
    for (size_t k = 0; k < arts.size(); k++) {
      const json& e = arts[k];
      const Sqh_& h = a.pSqh[k];
      SCOPED_TRACE("article " + std::to_string(Int(e.at("article"))));
      EXPECT_EQ(h.absnum, Int(e.at("id")));
      EXPECT_EQ(std::string(h.from), B64(Latin1(e.at("from_b64"))));
      EXPECT_EQ(std::string(h.subj), B64(Latin1(e.at("subj_b64"))));
      EXPECT_EQ(std::string(h.date), Latin1(e.at("date")));
      // An empty msgid in the expectations marks an article that has none of its own, so the
      // loader must have made one from its number and the area name.
      if (Latin1(e.at("msgid")).empty())
        EXPECT_EQ(std::string(h.msgid), Synth(h.absnum, a.name));
      else
        EXPECT_EQ(std::string(h.msgid), Latin1(e.at("msgid")));

      // The text as bounded by NUL, frame end and block end, and further by
      // the message length wherever that is consistent.
      const int64_t offs = Int(e.at("offs")), ctrllen = Int(e.at("ctrllen"));
      const int64_t msglen = Int(e.at("msglen")), frlen = Int(e.at("frlen"));
      std::string body = B64(Latin1(e.at("text_b64")));
      ASSERT_EQ(int64_t(body.size()), Int(e.at("text_len")));
      // msglen counts 238 + ctrllen bytes ahead of the text. It is believed only if it covers
      // those and does not exceed frlen: msglen 300 with ctrllen 50 leaves 12 bytes of text.
      // Otherwise the recorded text stands as it is. The min keeps resize from lengthening a
      // shorter text.
      if (msglen >= 238 + ctrllen && msglen <= frlen)
        body.resize(std::min<size_t>(body.size(), size_t(msglen - 238 - ctrllen)));
      // Compares addresses, not contents: the summary points straight into the loaded block, so a
      // body is valid only until the area is unloaded.
      EXPECT_EQ(h.p_body, a.pSqb + offs + 266 + ctrllen);
      EXPECT_EQ(std::string(h.p_body, size_t(h.blen)), body);
      if (Int(e.at("stale_bytes")) > 0) {
        // A reused frame: what follows the new message is a deleted one's.
        EXPECT_EQ(h.blen, Int(e.at("text_len")) - Int(e.at("stale_bytes")));
      }
    }
  }
  // The empty base is a group without articles.
  EXPECT_EQ(pAreas[2].nmes.load(), 0);
  // An empty range is expressed as last one below first, so a walk from first to last makes no
  // step.
  EXPECT_EQ(pAreas[2].first.load(), 1);
  EXPECT_EQ(pAreas[2].last.load(), 0);
}

// ---------------------------------------------------------------------------
// Date and message id.

TEST(SqGetDate, FieldsOfThePackedDate) {
  // Layout from the low bit up: day 5 bits, month 4, years since 1980 7, then seconds halved 5,
  // minutes 6, hours 5. A year of 17 means 1997 and an s2 of 11 means 22 seconds.
  auto pack = [](uint32_t day, uint32_t mon, uint32_t yr, uint32_t h, uint32_t m, uint32_t s2) {
    return day | (mon << 5) | (yr << 9) | (s2 << 16) | (m << 21) | (h << 27);
  };
  // Month 0 prints XXX and months 13 to 15 print xxx; other fields are printed even when out of
  // range, as in 31:63:62. For 0x12345678 the low half 0x5678 gives day 24, month 3, year 43, and
  // the high half 0x1234 gives hour 2, minute 17 and 20 double seconds, hence 02:17:40.
  const struct {
    const char* name;
    uint32_t datew;
    const char* want;
  } cases[] = {
      {"zero", 0, "00 XXX 1980 00:00:00"},
      {"example", pack(5, 3, 17, 14, 3, 11), "05 Mar 1997 14:03:22"},
      {"december", pack(31, 12, 20, 23, 59, 29), "31 Dec 2000 23:59:58"},
      {"month 13", pack(1, 13, 0, 0, 0, 0), "01 xxx 1980 00:00:00"},
      {"month 14", pack(1, 14, 0, 0, 0, 0), "01 xxx 1980 00:00:00"},
      {"month 15", pack(1, 15, 0, 0, 0, 0), "01 xxx 1980 00:00:00"},
      {"every bit", 0xFFFFFFFFu, "31 xxx 2107 31:63:62"},
      {"byte order", 0x12345678u, "24 Mar 2023 02:17:40"},
  };
  for (const auto& c : cases) {
    unsigned char hdr[SQM_SIZE] = {};
    // Stores the value byte by byte, lowest first, so the test does not depend on the byte order
    // of the host.
    hdr[SQM_DATEW] = uint8_t(c.datew);
    hdr[SQM_DATEW + 1] = uint8_t(c.datew >> 8);
    hdr[SQM_DATEW + 2] = uint8_t(c.datew >> 16);
    hdr[SQM_DATEW + 3] = uint8_t(c.datew >> 24);
    char out[30];
    // A non-zero filling ensures that the terminator found by the comparison was written by
    // GetDate and was not there before.
    memset(out, 'Z', sizeof out);
    GetDate(out, hdr);
    EXPECT_STREQ(out, c.want) << c.name;
  }
}

// The id is built as serial, '@', address. The address runs from the keyword to the first blank or
// underscore, and an '@' inside it becomes '_'. The serial follows and stops at a blank, SOH or
// NUL. Without a complete keyword in the block the id is empty; a keyword with nothing after it
// still gives a lone "@".
TEST(SqAsgnId, MessageIdLines) {
  const std::string longaddr(100, 'a');
  const struct {
    const char* name;
    // A std::string, since two cases hold a NUL in the middle and need an explicit length: 24 and
    // 19 count the NUL and what follows it.
    std::string ctrl;
    int ctrllen;  // -1: the whole string
    std::string want;
  } cases[] = {
      {"typical", "\x01MSGID: 1:2/3 0a1b2c3d\x01PID: X", -1, "0a1b2c3d@1:2/3"},
      {"not the first kludge", "\x01PID: X 1\x01MSGID: 2:1/1 5\x01TZUTC: 0200", -1, "5@2:1/1"},
      {"underscore ends the address", "\x01MSGID: AB_CD 12", -1, "CD@AB"},
      {"address runs to the end", "\x01MSGID: 2:5030/204", -1, "@2:5030/204"},
      {"at sign in the address", "\x01MSGID: rortiz@example.org 7bd02c44", -1,
       "7bd02c44@rortiz_example.org"},
      {"serial ends at SOH", "\x01MSGID: 1:2/3 abc\x01PID: X", -1, "abc@1:2/3"},
      {"SOH does not end the address", "\x01MSGID: 1:2/3\x01PID: X 99", -1, "X@1:2/3\x01PID:"},
      {"no message-id line", "\x01PID: X\x01TZUTC: 0200", -1, ""},
      {"NUL ends the block", std::string("\x01PID: X\0\x01MSGID: 1:2/3 ab", 24), -1, ""},
      {"NUL ends the serial", std::string("\x01MSGID: 1:2/3 ab\0cd", 19), -1, "ab@1:2/3"},
      {"length ends the block", "\x01MSGID: 1:2/3 0a1b2c3d", 10, "@1:"},
      {"length cuts the keyword", "\x01MSGID: 1:2/3 0a1b2c3d", 6, ""},
      {"keyword at the end", "\x01MSGID:", -1, "@"},
      {"no control information", "", 0, ""},
      {"negative length", "\x01MSGID: 1:2/3 0a1b2c3d", -5, ""},
      {"cut to 79 characters", "\x01MSGID: " + longaddr + " 1", -1, "1@" + longaddr.substr(0, 77)},
  };
  for (const auto& c : cases) {
    // Because -1 stands for the whole string, the case for a negative length has to use another
    // value, here -5.
    int len = c.ctrllen == -1 ? int(c.ctrl.size()) : c.ctrllen;
    // The block is copied to a buffer of exactly its length, so a scan past
    // it shows under AddressSanitizer.
    std::vector<unsigned char> blk(c.ctrl.begin(), c.ctrl.begin() + std::max(len, 0));
    // Room for 79 characters and the NUL. In the last case "1@" takes two of them, which leaves 77
    // for the address.
    char id[80];
    memset(id, 'Z', sizeof id);
    // A zero or negative length also passes a null pointer, so AsgnId must look at the length
    // before it touches the block.
    AsgnId(id, blk.empty() ? nullptr : blk.data(), len);
    EXPECT_EQ(std::string(id), c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Bases written by the writer.

TEST_F(SqTest, WrittenBaseFieldsAndBodies) {
  std::vector<SqwMsg> m = Msgs(6);
  m[0].from = std::string(36, 'F');          // fills its field: no NUL
  m[0].subj = std::string(72, 'S');
  m[1].ctrl.clear();                          // no control information at all
  m[1].ctrl_nul = false;
  m[2].ctrl_nul = false;                      // ctrllen without a trailing NUL
  m[2].text_nul = false;                      // text runs to the frame's end
  m[3].text_nul = false;                      // reused frame: stale bytes behind
  m[3].slack = 40;
  m[3].stale = "left over from a deleted message";
  m[4].text = "";                             // empty text
  m[5].text = std::string("before\0after", 12);
  // Two spare index entries must not raise the count above 6, and the shuffled file order must not
  // change the article order, which the absnum check at the end confirms.
  SqwOptions opt;
  opt.blank_index_entries = 2;
  opt.file_order = {3, 1, 5, 0, 2, 4};
  ASSERT_EQ(SqwWrite("msgbase/Mixed.Case", m, opt), 0);  // neither as stored nor lower case
  Table({{"FIDO.TEST", "MSGBASE/MIXED.CASE"}});
  ASSERT_EQ(Load(0), 0);
  const Area_& a = pAreas[0];
  EXPECT_EQ(a.nmes.load(), 6);
  ExpectInsideBlock(a);

  const Sqh_* h = a.pSqh;
  // A full field loses its last character to the terminator: 36 becomes 35 here, and 72 becomes 71
  // for the subject.
  EXPECT_EQ(std::string(h[0].from), std::string(35, 'F'));
  EXPECT_EQ(std::string(h[0].subj), std::string(71, 'S'));
  EXPECT_STREQ(h[0].date, "03 Feb 2001 04:05:06");
  EXPECT_STREQ(h[0].msgid, "00000001@2:5020/1");
  EXPECT_EQ(std::string(h[1].msgid), Synth(2, "FIDO.TEST"));
  EXPECT_STREQ(h[2].msgid, "00000003@2:5020/1");
  // Covers a frame without trailing NUL (2) and a reused one with old bytes behind the text (3);
  // both must give back exactly the text that was written.
  for (int i : {0, 1, 2, 3})
    EXPECT_EQ(std::string(h[i].p_body, size_t(h[i].blen)), m[i].text) << "message " << i + 1;
  EXPECT_EQ(h[4].blen, 0);
  EXPECT_EQ(std::string(h[5].p_body, size_t(h[5].blen)), "before");
  for (int i = 0; i < 6; i++) EXPECT_EQ(h[i].absnum, i + 1);
}

// Four areas share two bases with the same message numbers, so only the area name can keep their
// made-up ids apart.
TEST_F(SqTest, SynthesizedIdsAreStableUniqueAndValid) {
  std::vector<SqwMsg> m = Msgs(3);
  for (SqwMsg& x : m) x.ctrl = "\x01PID: test";
  ASSERT_EQ(SqwWrite("msgbase/one", m), 0);
  ASSERT_EQ(SqwWrite("msgbase/two", m), 0);
  // Five characters here cannot stand in an id: '<', '>', '@', 0x7F and 0xC4. Each turns into one
  // underscore, which gives ODD_NAME____X.
  const std::string odd = "ODD<NAME>@\x7F\xC4" "X";
  const std::string longname(127, 'L');
  Table({{"ONE", "MSGBASE/ONE"}, {"TWO", "MSGBASE/TWO"}, {odd, "MSGBASE/ONE"},
         {longname, "MSGBASE/TWO"}});
  for (int i = 0; i < 4; i++) ASSERT_EQ(Load(i), 0);

  std::vector<std::string> first;
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 3; k++) {
      // Ids are collected area by area, three per area, so area i and message k end up at first[i
      // * 3 + k]; first[6] is the first message of the odd name and first[9] that of the long one.
      std::string id = pAreas[i].pSqh[k].msgid;
      EXPECT_TRUE(ValidId(id)) << id;
      EXPECT_LE(id.size(), 79u);
      // Comparing with everything gathered so far covers each pair among the twelve ids once.
      for (const std::string& o : first) EXPECT_NE(id, o);
      first.push_back(id);
    }
  EXPECT_EQ(first[0], Synth(1, "ONE"));
  EXPECT_EQ(first[6], Synth(1, "ODD_NAME____X"));
  // A name too long for the id is shortened; the host stays.
  EXPECT_EQ(first[9].size(), 79u);
  EXPECT_EQ(first[9].substr(first[9].size() - strlen(PseudoHost) - 1),
            std::string("@") + PseudoHost);

  // The same ids after an unload and a fresh load.
  for (int i = 0; i < 4; i++) {
    SqLoad(i, 0);
    ASSERT_EQ(Load(i), 0);
    for (int k = 0; k < 3; k++) EXPECT_EQ(pAreas[i].pSqh[k].msgid, first[size_t(i * 3 + k)]);
  }
}

TEST_F(SqTest, LineBreaksInHeaderFieldsBecomeBlanks) {
  std::vector<SqwMsg> m = Msgs(1);
  m[0].from = "Tab\there";
  m[0].subj = "Sub\twith CR\rand LF\ninside";
  // Tab, CR and LF do not end the address, only the blank after them does, so they belong to it
  // and show up in the id.
  m[0].ctrl = "\x01MSGID: 2:5020/1\t\r\n 1234abcd";
  ASSERT_EQ(SqwWrite("msgbase/odd", m), 0);
  Table({{"ODD", "MSGBASE/ODD"}});
  ASSERT_EQ(Load(0), 0);
  const Sqh_& h = pAreas[0].pSqh[0];
  EXPECT_STREQ(h.from, "Tab here");
  EXPECT_STREQ(h.subj, "Sub with CR and LF inside");
  // In the id the three control bytes become underscores instead of blanks, because an id may not
  // contain a blank.
  EXPECT_STREQ(h.msgid, "1234abcd@2:5020/1___");
}

TEST_F(SqTest, EmptyWrittenBaseIsAGroupWithoutArticles) {
  ASSERT_EQ(SqwWrite("msgbase/empty", {}), 0);
  Table({{"EMPTY", "MSGBASE/EMPTY"}});
  ASSERT_EQ(Load(0), 0);
  EXPECT_EQ(pAreas[0].avail.load(), 'D');
  EXPECT_EQ(pAreas[0].nmes.load(), 0);
  EXPECT_EQ(pAreas[0].first.load(), 1);
  EXPECT_EQ(pAreas[0].last.load(), 0);
}

// ---------------------------------------------------------------------------
// Damaged bases: a valid base of three messages, then one thing broken.

struct Damage {
  const char* name;
  // The lambdas capture nothing and so convert to plain function pointers. They get the data file
  // first and the index file second.
  void (*patch)(const fs::path& sqd, const fs::path& sqi);
  int mode1, mode2;  // expected codes; mode 2 runs only after a mode 1 of 0
};

// Offsets of the frames of the base written by Msgs(3).
int32_t Frame(const fs::path& sqi, int k) { return ReadS32(sqi, k * SQI_SIZE + SQI_OFFS); }

// The codes fall into groups: -1 for a file that is not there, -2 for a file shorter than what is
// to be read, -3 for a negative count or size. Three index entries of 12 bytes take 36, so 35 is
// one short, and a count of 4 would need 48. Damage behind the data header goes unnoticed in mode
// 1 and surfaces in mode 2.
const Damage kDamage[] = {
    {"data file missing", [](const fs::path& d, const fs::path&) { fs::remove(d); }, -1, 0},
    {"index file missing", [](const fs::path&, const fs::path& i) { fs::remove(i); }, -1, 0},
    {"data shorter than its header", [](const fs::path& d, const fs::path&) { fs::resize_file(d, 100); }, -2, 0},
    {"index one byte short", [](const fs::path&, const fs::path& i) { fs::resize_file(i, 35); }, -2, 0},
    {"nummes negative", [](const fs::path& d, const fs::path&) { PatchS32(d, SQHEAD_NUMMES, -1); }, -3, 0},
    {"nummes huge", [](const fs::path& d, const fs::path&) { PatchS32(d, SQHEAD_NUMMES, 0x7FFFFFFF); }, -2, 0},
    {"nummes beyond the index", [](const fs::path& d, const fs::path&) { PatchS32(d, SQHEAD_NUMMES, 4); }, -2, 0},
    {"data truncated", [](const fs::path& d, const fs::path&) { fs::resize_file(d, fs::file_size(d) - 1); }, 0, -2},
    {"p_eof negative", [](const fs::path& d, const fs::path&) { PatchS32(d, SQHEAD_P_EOF, -256); }, 0, -3},
    {"p_eof huge", [](const fs::path& d, const fs::path&) { PatchS32(d, SQHEAD_P_EOF, 0x7FFFFFFF); }, 0, -2},
};

TEST_F(SqTest, DamagedBasesFailWithTheirCode) {
  for (const Damage& c : kDamage) {
    SCOPED_TRACE(c.name);
    // Writes the base anew for every case, so damage from one case does not carry over into the
    // next.
    ASSERT_EQ(SqwWrite("msgbase/bad", Msgs(3)), 0);
    c.patch("msgbase/bad.sqd", "msgbase/bad.sqi");
    Table({{"BAD", "MSGBASE/BAD"}});
    int rc = SqLoad(0, 1);
    EXPECT_EQ(rc, c.mode1);
    if (rc == 0) {
      EXPECT_EQ(SqLoad(0, 2), c.mode2);
    }
    // The error state is reached whichever mode failed, and the unload below must not turn it into
    // 'U'.
    EXPECT_EQ(pAreas[0].avail.load(), 'E');
    SqLoad(0, 0);  // releases what the failed load left; LeakSanitizer checks
    EXPECT_EQ(pAreas[0].avail.load(), 'E');
    EXPECT_EQ(pAreas[0].pSqi, nullptr);
    EXPECT_EQ(pAreas[0].pSqb, nullptr);
  }
}

// Bases whose index or frame headers point outside the data: they load, and
// the broken message shows what lies inside the block, nothing else.
struct Stray {
  const char* name;
  // Each patch touches message 2 only, the entry with index 1, so that messages 1 and 3 can serve
  // as controls.
  void (*patch)(const fs::path& sqd, const fs::path& sqi);
  bool texts;    // from, subject and date of message 2 still read
  bool msgid;    // its own message id still read
  std::string body;
};

// The offset of message 2 lies at 12 + SQI_OFFS, in the second index entry. With a bad offset
// nothing of the message can be read; with a bad length in the frame header, only the parts
// located or bounded by that length are lost.
const Stray kStray[] = {
    {"offs negative", [](const fs::path&, const fs::path& i) { PatchS32(i, 12 + SQI_OFFS, -20); },
     false, false, ""},
    {"offs past the block", [](const fs::path& d, const fs::path& i) {
       PatchS32(i, 12 + SQI_OFFS, int32_t(fs::file_size(d)) + 10); }, false, false, ""},
    {"offs huge", [](const fs::path&, const fs::path& i) { PatchS32(i, 12 + SQI_OFFS, 0x7FFFFFF0); },
     false, false, ""},
    {"message header cut by the block end", [](const fs::path& d, const fs::path& i) {
       // The header would start inside the block but not fit, and then no field of it is read, not
       // even those that lie before the end.
       PatchS32(i, 12 + SQI_OFFS, int32_t(fs::file_size(d)) - 100); }, false, false, ""},
    {"ctrllen huge", [](const fs::path& d, const fs::path& i) {
       // Sender, subject and date precede the control information and survive. The message id and
       // the start of the text depend on ctrllen, so the id is made up and the body is empty.
       PatchS32(d, Frame(i, 1) + SQF_CTRLLEN, 0x7FFFFFF0); }, true, false, ""},
    {"ctrllen negative", [](const fs::path& d, const fs::path& i) {
       PatchS32(d, Frame(i, 1) + SQF_CTRLLEN, -266); }, true, false, ""},
    {"frlen negative", [](const fs::path& d, const fs::path& i) {
       // frlen bounds the text but not the control information, so the message id is still found
       // while the body is empty.
       PatchS32(d, Frame(i, 1) + SQF_FRLEN, -28); }, true, true, ""},
    {"frlen short of the text", [](const fs::path& d, const fs::path& i) {
       // ends the frame 4 bytes into the text; msglen is no longer consistent
       int32_t ctrl = ReadS32(d, Frame(i, 1) + SQF_CTRLLEN);
       PatchS32(d, Frame(i, 1) + SQF_FRLEN, SQM_SIZE + ctrl + 4); }, true, true, "Text"},
    {"msglen inconsistent", [](const fs::path& d, const fs::path& i) {
       // A msglen of 10 is less than the message header alone, so it is ignored and the text runs
       // to its NUL.
       PatchS32(d, Frame(i, 1) + SQF_MSGLEN, 10); }, true, true, "Text of message 2\rsecond line\r"},
    {"msglen ends the text early", [](const fs::path& d, const fs::path& i) {
       int32_t ctrl = ReadS32(d, Frame(i, 1) + SQF_CTRLLEN);
       // Header, control information and 7 bytes make a consistent length, so the text stops after
       // "Text of" although more follows in the frame.
       PatchS32(d, Frame(i, 1) + SQF_MSGLEN, SQM_SIZE + ctrl + 7); }, true, true, "Text of"},
};

TEST_F(SqTest, StrayFramesLoadSafely) {
  for (const Stray& c : kStray) {
    SCOPED_TRACE(c.name);
    std::vector<SqwMsg> m = Msgs(3);
    ASSERT_EQ(SqwWrite("msgbase/stray", m), 0);
    c.patch("msgbase/stray.sqd", "msgbase/stray.sqi");
    Table({{"STRAY", "MSGBASE/STRAY"}});
    ASSERT_EQ(Load(0), 0);
    const Area_& a = pAreas[0];
    ExpectInsideBlock(a);
    const Sqh_* h = a.pSqh;
    // The neighbours are untouched.
    for (int k : {0, 2}) {
      EXPECT_EQ(std::string(h[k].from), m[size_t(k)].from);
      EXPECT_EQ(std::string(h[k].p_body, size_t(h[k].blen)), m[size_t(k)].text);
    }
    // The number survives even when the frame cannot be reached, which is what allows the made-up
    // id to be formed.
    EXPECT_EQ(h[1].absnum, 2);
    EXPECT_EQ(std::string(h[1].from), c.texts ? m[1].from : "");
    EXPECT_EQ(std::string(h[1].subj), c.texts ? m[1].subj : "");
    EXPECT_EQ(std::string(h[1].date), c.texts ? "03 Feb 2001 04:05:06" : "");
    EXPECT_EQ(std::string(h[1].msgid), c.msgid ? "00000002@2:5020/1" : Synth(2, "STRAY"));
    EXPECT_EQ(std::string(h[1].p_body, size_t(h[1].blen)), c.body);
  }
}

// A data block that ends inside the last message: its text ends there.
TEST_F(SqTest, BlockEndBoundsTheLastText) {
  std::vector<SqwMsg> m = Msgs(2);
  // Without a NUL behind it, only the end of the frame or of the block can stop this text.
  m[1].text_nul = false;
  ASSERT_EQ(SqwWrite("msgbase/cut", m), 0);
  const int32_t eof = ReadS32("msgbase/cut.sqd", SQHEAD_P_EOF);
  PatchS32("msgbase/cut.sqd", SQHEAD_P_EOF, eof - 5);  // the file keeps its length
  Table({{"CUT", "MSGBASE/CUT"}});
  ASSERT_EQ(Load(0), 0);
  ExpectInsideBlock(pAreas[0]);
  const Sqh_& h = pAreas[0].pSqh[1];
  // The text has 30 bytes, and the block now ends 5 bytes earlier, so the final "line" and its CR
  // are missing.
  EXPECT_EQ(std::string(h.p_body, size_t(h.blen)), m[1].text.substr(0, m[1].text.size() - 5));
}

// ---------------------------------------------------------------------------
// Unloading and counts.

TEST_F(SqTest, UnloadKeepsCountsAndReleasesBlocks) {
  ASSERT_EQ(SqwWrite("msgbase/area", Msgs(3)), 0);
  Table({{"AREA", "MSGBASE/AREA"}});
  ASSERT_EQ(Load(0), 0);
  Area_& a = pAreas[0];
  // A non-zero use count shows that the unload resets it and does not merely leave a zero alone.
  a.links.store(2);
  EXPECT_EQ(SqLoad(0, 0), 0);
  EXPECT_EQ(a.avail.load(), 'U');
  EXPECT_EQ(a.links.load(), 0);
  EXPECT_EQ(a.pSqi, nullptr);
  EXPECT_EQ(a.pSqh, nullptr);
  EXPECT_EQ(a.pSqb, nullptr);
  EXPECT_EQ(a.nmes.load(), 3);
  EXPECT_EQ(a.first.load(), 1);
  EXPECT_EQ(a.last.load(), 3);

  // A failed re-read takes the new header's counts but keeps first and last.
  ASSERT_EQ(SqwWrite("msgbase/area", Msgs(5)), 0);
  // Four entries for a header that announces five messages, so mode 1 fails on the index after it
  // has already taken the count.
  fs::resize_file("msgbase/area.sqi", 4 * SQI_SIZE);
  EXPECT_EQ(SqLoad(0, 1), -2);
  EXPECT_EQ(a.avail.load(), 'E');
  // In state 'E' the count and the article range may disagree: nmes is 5 from the new header, last
  // is still 3 from the previous good read.
  EXPECT_EQ(a.nmes.load(), 5);
  EXPECT_EQ(a.first.load(), 1);
  EXPECT_EQ(a.last.load(), 3);
  EXPECT_EQ(SqLoad(0, 0), 0);
  EXPECT_EQ(a.avail.load(), 'E');

  // A data read that fails leaves the index block until the unload.
  ASSERT_EQ(SqwWrite("msgbase/area", Msgs(5)), 0);
  ASSERT_EQ(SqLoad(0, 1), 0);
  fs::resize_file("msgbase/area.sqd", 300);
  EXPECT_EQ(SqLoad(0, 2), -2);
  EXPECT_EQ(a.avail.load(), 'E');
  // first and last are settled by a successful mode 1, so last stays 5 although the data read then
  // failed.
  EXPECT_EQ(a.last.load(), 5);
  EXPECT_NE(a.pSqi, nullptr);
  SqLoad(0, 0);
  EXPECT_EQ(a.pSqi, nullptr);
  EXPECT_EQ(a.pSqb, nullptr);
  EXPECT_EQ(a.avail.load(), 'E');
}

TEST_F(SqTest, RefreshReadsCountsOfEveryArea) {
  ASSERT_EQ(SqwWrite("msgbase/a", Msgs(3)), 0);
  ASSERT_EQ(SqwWrite("msgbase/b", Msgs(1)), 0);
  ASSERT_EQ(SqwWrite("msgbase/c", Msgs(2)), 0);
  ASSERT_EQ(SqwWrite("msgbase/d", Msgs(4)), 0);
  // Area D keeps its data file, so its count of 4 is still read from the header before the missing
  // index puts it in state 'E'.
  fs::remove("msgbase/d.sqi");
  ASSERT_EQ(SqwWrite("msgbase/e", {}), 0);
  ASSERT_EQ(SqwWrite("msgbase/f", Msgs(2)), 0);
  Table({{"A", "MSGBASE/A"}, {"B", "MSGBASE/B"}, {"C", "MSGBASE/C"},
         {"D", "MSGBASE/D"}, {"E", "MSGBASE/E"}, {"F", "MSGBASE/F"}});
  pAreas[1].enabl = 'n';     // disabled records are read too
  ASSERT_EQ(Load(5), 0);     // an area in use is left alone
  pAreas[5].links.store(1);

  testing::internal::CaptureStdout();
  // The pass returns 0 even though area D fails; the failure shows only in that area's state.
  EXPECT_EQ(SqRefresh(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "/\b-\b\\\b|\b/\b-\b");

  const char want_state[] = {'U', 'U', 'U', 'E', 'U', 'D'};
  const int want_n[] = {3, 1, 2, 4, 0, 2};
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(pAreas[i].name);
    EXPECT_EQ(pAreas[i].avail.load(), want_state[i]);
    EXPECT_EQ(pAreas[i].nmes.load(), want_n[i]);
    // Area F was loaded beforehand and keeps its blocks; the others are read for their counts only
    // and must hold no memory afterwards.
    if (i != 5) {
      EXPECT_EQ(pAreas[i].pSqi, nullptr);
      EXPECT_EQ(pAreas[i].pSqh, nullptr);
      EXPECT_EQ(pAreas[i].pSqb, nullptr);
    }
  }
  EXPECT_EQ(pAreas[0].last.load(), 3);
  EXPECT_EQ(pAreas[3].last.load(), 0);  // never read successfully
  EXPECT_EQ(pAreas[4].first.load(), 1);
  EXPECT_EQ(pAreas[4].last.load(), 0);
  // An unload would have reset this to 0, so the 1 confirms that the area in use was passed over.
  EXPECT_EQ(pAreas[5].links.load(), 1);
  ExpectInsideBlock(pAreas[5]);
}

}  // namespace
