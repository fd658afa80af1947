// JAM areas: the sample bases against their recorded expectations, damaged
// bases, numbering over deleted and moved headers, and the writer's round
// trip through the reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_json.h"
#include "base/jam.h"
#include "jamwrite.h"
#include "areas/snapshot.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(s.data(), std::streamsize(s.size()));
}

void Patch32(const fs::path& p, size_t at, uint32_t v) {
  std::string s = ReadFile(p);
  ASSERT_LE(at + 4, s.size()) << p;
  for (int i = 0; i < 4; i++) s[at + i] = char((v >> (8 * i)) & 0xFF);
  WriteFile(p, s);
}

uint32_t Get32(const fs::path& p, size_t at) {
  std::string s = ReadFile(p);
  if (at + 4 > s.size()) return 0;
  return GetU32(reinterpret_cast<const unsigned char*>(s.data() + at));
}

// "YYYY-MM-DD HH:MM:SS" as the summary's classic date text.
std::string ClassicOf(const std::string& t) {
  static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int y, mo, d, h, mi, s;
  EXPECT_EQ(sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s), 6) << t;
  char out[40];
  snprintf(out, sizeof out, "%02d %s %04d %02d:%02d:%02d", d, kMon[(mo + 11) % 12], y, h, mi, s);
  return out;
}

// The control block split at SOH into its lines.
std::vector<std::string> CtrlLines(std::string_view c) {
  std::vector<std::string> v;
  for (size_t p = 0; p < c.size();) {
    EXPECT_EQ(c[p], '\x01') << "a control line starts with SOH";
    size_t e = c.find('\x01', p + 1);
    if (e == std::string_view::npos) e = c.size();
    v.emplace_back(c.substr(p + 1, e - p - 1));
    p = e;
  }
  return v;
}

class JamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldcwd_ = buf;
    std::string tmpl = (fs::temp_directory_path() / "jamtest.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    DropTable();
    if (chdir(oldcwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldcwd_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // JAM areas given as {name, path}; the path as stored, upper-cased.
  void Table(const std::vector<std::pair<std::string, std::string>>& areas) {
    DropTable();
    pAreas = new Area_[areas.size()];
    NArTot = NAreas = int(areas.size());
    for (size_t i = 0; i < areas.size(); i++) {
      snprintf(pAreas[i].name, sizeof pAreas[i].name, "%s", areas[i].first.c_str());
      std::string up = areas[i].second;
      for (char& c : up) c = char(toupper(static_cast<unsigned char>(c)));
      snprintf(pAreas[i].path, sizeof pAreas[i].path, "%s", up.c_str());
      pAreas[i].fmt = 'J';
    }
  }
  void DropTable() {
    if (!pAreas) return;
    for (int i = 0; i < NArTot; i++) SqLoad(i, 0);
    delete[] pAreas;
    pAreas = nullptr;
    NArTot = NAreas = 0;
  }
  int Load(int num) {
    int rc = SqLoad(num, 1);
    return rc != 0 ? rc : SqLoad(num, 2);
  }
  // Numbers of the articles the loaded area 0 offers, in article order.
  std::vector<int32_t> Numbers() {
    std::vector<int32_t> v;
    for (int i = 0; i < pAreas[0].nmes.load(); i++) v.push_back(pAreas[0].pSqh[i].absnum);
    return v;
  }

  std::string oldcwd_;
  fs::path dir_;
};

JamwMsg Msg(int i) {
  JamwMsg m;
  m.from = "Sender " + std::to_string(i);
  m.to = "All";
  m.subj = "Subject " + std::to_string(i);
  m.datew = JamwTime(2004, 3, 2, 9, 15, 40) + uint32_t(i) * 60;
  m.ctrl = "\x01MSGID: 2:5020/1 0000000" + std::to_string(i) + "\x01PID: test";
  m.text = "Text of message " + std::to_string(i) + "\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r";
  return m;
}

std::vector<JamwMsg> Msgs(int n) {
  std::vector<JamwMsg> v;
  for (int i = 1; i <= n; i++) v.push_back(Msg(i));
  return v;
}

// ---------------------------------------------------------------------------
// The sample bases: every message against expected.json, as summaries of the
// loaded area and as the view presents them.

TEST_F(JamTest, SampleBasesMatchTheirExpectations) {
  const fs::path sample = fs::path(ORVEX_SOURCE_DIR) / "tests/fixtures/jam-sample";
  const json exp = json::parse(ReadFile(sample / "expected.json"));
  ASSERT_EQ(chdir(sample.c_str()), 0);
  const json& areas = exp.at("areas");
  ASSERT_EQ(areas.size(), 2u);
  std::vector<std::pair<std::string, std::string>> tab;
  for (const json& c : exp.at("cfg_areas")) tab.emplace_back(c.at("tag"), c.at("path"));
  Table(tab);

  for (size_t n = 0; n < areas.size(); n++) {
    const json& ea = areas[n];
    Area_& a = pAreas[n];
    SCOPED_TRACE(ea.at("tag").get<std::string>());
    ASSERT_EQ(Load(int(n)), 0);
    ASSERT_EQ(a.avail.load(), 'D');
    const int count = ea.at("count");
    EXPECT_EQ(a.nmes.load(), count);
    EXPECT_EQ(a.first.load(), 1);
    EXPECT_EQ(a.last.load(), count);

    std::unique_ptr<JamView> v;
    ASSERT_EQ(JamOpen(a, true, &v), 0);
    EXPECT_EQ(v->Count(), ea.at("jdx_entries").get<int>());
    EXPECT_EQ(v->Visible(), count);
    MsgView m;
    for (int num : ea.at("numbers_without_message"))
      EXPECT_FALSE(v->Message(num - 1, &m)) << "number " << num << " is a gap";

    const json& msgs = ea.at("messages");
    ASSERT_EQ(int(msgs.size()), count);
    for (size_t k = 0; k < msgs.size(); k++) {
      const json& e = msgs[k];
      const int number = e.at("number");
      SCOPED_TRACE("message " + std::to_string(number));
      std::string text = B64(e.at("text_b64"));
      ASSERT_EQ(int64_t(text.size()), e.at("text_len").get<int64_t>());
      for (const json& t : e.at("tail")) text += Latin1(t) + "\r";

      // The view: fields whole, control lines in stored order.
      ASSERT_TRUE(v->Message(e.at("index_pos"), &m));
      EXPECT_TRUE(m.hdr);
      EXPECT_EQ(m.umsgid, number);
      EXPECT_EQ(std::string(m.from), Latin1(e.at("from")));
      EXPECT_EQ(std::string(m.to), Latin1(e.at("to")));
      EXPECT_EQ(std::string(m.subj), Latin1(e.at("subject")));
      EXPECT_EQ(std::string(m.text), text);
      std::string msgid, reply;
      bool has_msgid = false, has_reply = false;
      std::vector<std::string> kludges;
      for (const std::string& l : CtrlLines(m.ctrl)) {
        if (l.rfind("MSGID: ", 0) == 0) msgid = l.substr(7), has_msgid = true;
        else if (l.rfind("REPLY: ", 0) == 0) reply = l.substr(7), has_reply = true;
        else kludges.push_back(l);
      }
      EXPECT_EQ(has_msgid, !e.at("msgid").is_null());
      if (has_msgid) {
        EXPECT_EQ(msgid, Latin1(e.at("msgid")));
      }
      EXPECT_EQ(has_reply, !e.at("reply").is_null());
      if (has_reply) {
        EXPECT_EQ(reply, Latin1(e.at("reply")));
      }
      std::vector<std::string> want;
      for (const json& kl : e.at("kludges")) want.push_back(Latin1(kl));
      EXPECT_EQ(kludges, want);
      char wt[32];
      snprintf(wt, sizeof wt, "%04d-%02d-%02d %02d:%02d:%02d", m.written.year, m.written.mon,
               m.written.day, m.written.hour, m.written.min, m.written.sec);
      EXPECT_EQ(std::string(wt), e.at("date_written_text").get<std::string>());
      EXPECT_EQ(m.arrived, e.at("date_processed").get<int64_t>());

      // The summary the commands use.
      const Sqh_& h = a.pSqh[k];
      EXPECT_EQ(h.absnum, number);
      EXPECT_EQ(std::string(FromOf(h)), Latin1(e.at("from")));
      EXPECT_EQ(std::string(SubjOf(h)), Latin1(e.at("subject")));
      EXPECT_EQ(std::string(h.date), ClassicOf(e.at("date_written_text")));
      if (e.at("msgid").is_null()) {
        EXPECT_EQ(std::string(h.msgid),
                  std::to_string(number) + "." + a.name + "@" + PseudoHost);
      } else {
        std::string id = Latin1(e.at("msgid"));
        std::string addr = id.substr(0, id.find(' ')), serial = id.substr(id.find(' ') + 1);
        for (char& c : addr) c = c == '@' ? '_' : c;
        EXPECT_EQ(std::string(h.msgid), serial + "@" + addr);
      }
      EXPECT_EQ(std::string(h.p_body, size_t(h.blen)), text);
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged bases: a message that cannot be read whole is not offered, an area
// whose files are missing or not JAM is not offered, and nothing is read
// outside what the files hold (AddressSanitizer builds check that).

TEST_F(JamTest, DamagedBasesGiveAClearResult) {
  // Three messages; header offsets 1024, h2, h3 in .jhr.
  const fs::path jhr = "base.jhr", jdt = "base.jdt", jdx = "base.jdx";
  struct Case {
    const char* name;
    std::function<void()> damage;
    int rc;                      // of the load
    std::vector<int32_t> nums;   // articles offered
  };
  auto hdr = [&](int i) { return size_t(Get32(jdx, size_t(i) * 8 + 4)); };
  const std::vector<Case> cases = {
      {"intact", [] {}, 0, {1, 2, 3}},
      {"truncated text file", [&] { fs::resize_file(jdt, fs::file_size(jdt) - 5); }, 0, {1, 2}},
      {"text offset past the text file", [&] { Patch32(jhr, hdr(1) + 60, 1u << 30); }, 0, {1, 3}},
      {"subfields past the end of the header file",
       [&] { Patch32(jhr, hdr(2) + 8, Get32(jhr, hdr(2) + 8) + 1); }, 0, {1, 2}},
      {"subfield past the subfields' end",
       [&] { Patch32(jhr, hdr(0) + 76 + 4, 0xFFFFFFF0u); }, 0, {2, 3}},
      {"subfield head cut by the subfields' end",
       [&] { Patch32(jhr, hdr(1) + 8, Get32(jhr, hdr(1) + 8) + 4); }, 0, {1, 3}},
      {"index record past the header file",
       [&] { Patch32(jdx, 8 + 4, uint32_t(fs::file_size(jhr))); }, 0, {1, 3}},
      {"index record inside the base header", [&] { Patch32(jdx, 4, 16); }, 0, {2, 3}},
      {"header without its signature", [&] { Patch32(jhr, hdr(1), 0x214D414A); }, 0, {1, 3}},
      {"partial index record", [&] { WriteFile(jdx, ReadFile(jdx) + "xyz"); }, 0, {1, 2, 3}},
      {"index lists no message", [&] { WriteFile(jdx, ""); }, 0, {}},
      {"ActiveMsgs larger than the index", [&] { Patch32(jhr, 12, 1000); }, 0, {1, 2, 3}},
      {"missing index", [&] { fs::remove(jdx); }, -1, {}},
      {"missing text file", [&] { fs::remove(jdt); }, -1, {}},
      {"missing header file", [&] { fs::remove(jhr); }, -1, {}},
      {"wrong base signature", [&] { Patch32(jhr, 0, 0x004D414B); }, -2, {}},
      {"header file shorter than its base header",
       [&] { fs::resize_file(jhr, 1000); }, -2, {}},
  };
  Table({{"DAMAGED.AREA", "base"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(JamwWrite("base", Msgs(3)), 0);
    c.damage();
    EXPECT_EQ(Load(0), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(pAreas[0].avail.load(), 'E');
      EXPECT_EQ(pAreas[0].pSqh, nullptr);
      EXPECT_EQ(pAreas[0].view, nullptr);
      continue;
    }
    ASSERT_EQ(pAreas[0].avail.load(), 'D');
    EXPECT_EQ(Numbers(), c.nums);
    EXPECT_EQ(pAreas[0].last.load(), int32_t(c.nums.size()));
    for (int i = 0; i < pAreas[0].nmes.load(); i++) {
      const Sqh_& h = pAreas[0].pSqh[i];
      EXPECT_EQ(std::string(FromOf(h)), "Sender " + std::to_string(h.absnum));
      EXPECT_EQ(std::string(h.p_body, size_t(h.blen)),
                "Text of message " + std::to_string(h.absnum) + "\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r");
    }
    SqLoad(0, 0);
    EXPECT_EQ(pAreas[0].view, nullptr);
  }
}

// A failed area is worth loading again once its header file or index changes.
TEST_F(JamTest, FailedAreaIsRetriedWhenItsFilesChange) {
  ASSERT_EQ(JamwWrite("base", Msgs(2)), 0);
  fs::remove("base.jdx");
  Table({{"RETRY.AREA", "base"}});
  EXPECT_EQ(Load(0), -1);
  EXPECT_EQ(pAreas[0].avail.load(), 'E');
  EXPECT_FALSE(SqFilesChanged(pAreas[0]));
  ASSERT_EQ(JamwWrite("base", Msgs(3)), 0);
  EXPECT_TRUE(SqFilesChanged(pAreas[0]));
  EXPECT_EQ(Load(0), 0);
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(SqFilesChanged(pAreas[0]));
}

// ---------------------------------------------------------------------------
// Numbering: deleted messages are gaps, headers are reached through the
// index only, the count is the index's and the first number the base's.

TEST_F(JamTest, NumbersFollowTheIndexOverDeletedAndMovedHeaders) {
  std::vector<JamwMsg> v = Msgs(6);
  v[1].deleted = true;                       // index record emptied
  v[3].deleted = v[3].keep_index = true;     // DELETED, record still names it
  v[4].moved = true;                         // rewritten at the end, old copy left
  JamwOptions opt;
  opt.basenum = 100;
  opt.active = 9;                            // stale, larger than the truth
  ASSERT_EQ(JamwWrite("base", v, opt), 0);
  Table({{"NUMBERED.AREA", "base"}});

  ASSERT_EQ(SqLoad(0, 1), 0);
  EXPECT_EQ(pAreas[0].avail.load(), 'I');
  EXPECT_EQ(pAreas[0].nmes.load(), 4);
  EXPECT_EQ(pAreas[0].last.load(), 4);
  ASSERT_EQ(SqLoad(0, 2), 0);
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{100, 102, 104, 105}));
  EXPECT_EQ(std::string(FromOf(pAreas[0].pSqh[3])), "Sender 6");
  // The moved header's old copy lies before it in .jhr; only the index's copy counts.
  EXPECT_EQ(std::string(FromOf(pAreas[0].pSqh[2])), "Sender 5");

  // A synthesized id names the JAM number.
  v[0].ctrl = "\x01PID: test";
  ASSERT_EQ(JamwWrite("base", v, opt), 0);
  ASSERT_EQ(Load(0), 0);
  EXPECT_EQ(std::string(pAreas[0].pSqh[0].msgid),
            std::string("100.NUMBERED.AREA@") + PseudoHost);
}

// ---------------------------------------------------------------------------
// Locking: a writer holds the first byte of .jhr while it changes the base;
// a load that starts meanwhile waits for it and reads the base as changed.

TEST_F(JamTest, LoadWaitsForTheWritersLock) {
  ASSERT_EQ(JamwWrite("base", Msgs(3)), 0);
  ASSERT_EQ(JamwWrite("next", Msgs(4)), 0);
  Table({{"LOCKED.AREA", "base"}});
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer: lock, let the reader start, change every file in place
    // (the header file through the locked descriptor), then exit, which
    // drops the lock.
    int fd = open("base.jhr", O_RDWR);
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(2);
    if (write(go[1], "x", 1) != 1) _exit(3);
    usleep(300000);
    WriteFile("base.jdt", ReadFile("next.jdt"));
    const std::string h = ReadFile("next.jhr");
    if (pwrite(fd, h.data(), h.size(), 0) != ssize_t(h.size()) || ftruncate(fd, off_t(h.size())) != 0)
      _exit(4);
    WriteFile("base.jdx", ReadFile("next.jdx"));
    _exit(0);
  }
  close(go[1]);
  char c = 0;
  ASSERT_EQ(read(go[0], &c, 1), 1);
  close(go[0]);
  EXPECT_EQ(Load(0), 0);
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{1, 2, 3, 4}));
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// ---------------------------------------------------------------------------
// The writer's round trip: what a tosser splits into subfields comes back
// as the control block and the text a Squish base would hold.

TEST_F(JamTest, WriterRoundTripThroughTheReader) {
  const std::string long200(200, 'n'), long300(300, 's');
  struct Case {
    const char* name;
    JamwMsg in;
    std::string ctrl, text, from, subj;
  };
  auto msg = [](std::string ctrl, std::string text) {
    JamwMsg m;
    m.from = "Ruta";
    m.to = "All";
    m.subj = "Hi";
    m.datew = JamwTime(2004, 3, 7, 3, 33, 32);
    m.ctrl = std::move(ctrl);
    m.text = std::move(text);
    return m;
  };
  std::vector<Case> cases = {
      {"control lines in order; INTL dropped",
       msg("\x01MSGID: 2:5054/20@fidonet 4049a0aa\x01REPLY: 2:5054/17 1\x01INTL 2:1/1 2:1/2"
           "\x01PID: Ed 1\x01TZUTC: -0500\x01""CHRS: CP866 2\x01""FLAGS DIR",
           "Hello\r"),
       "\x01MSGID: 2:5054/20@fidonet 4049a0aa\x01REPLY: 2:5054/17 1\x01PID: Ed 1"
       "\x01TZUTC: -0500\x01""CHRS: CP866 2\x01""FLAGS DIR",
       "Hello\r", "Ruta", "Hi"},
      {"SEEN-BY, PATH and Via move to the tail",
       msg("\x01MSGID: 1:2/3 4",
           "Body\rSEEN-BY: 1/2 3\r\x01PATH: 1/2\rSEEN-BY: 4/5\r\x01Via 1:2/3 @20040101\r"),
       "\x01MSGID: 1:2/3 4", "Body\rSEEN-BY: 1/2 3\r\x01PATH: 1/2\rSEEN-BY: 4/5\r\x01Via 1:2/3 @20040101\r",
       "Ruta", "Hi"},
      {"kludge inside the text joins the control lines",
       msg("\x01MSGID: 1:2/3 4", "Body\r\x01TID: x 1\rmore\r"), "\x01MSGID: 1:2/3 4\x01TID: x 1",
       "Body\rmore\r", "Ruta", "Hi"},
      {"empty MSGID is another kludge", msg("\x01MSGID: ", "x\r"), "\x01MSGID: ", "x\r", "Ruta",
       "Hi"},
      {"no control, no tail, empty text", msg("", ""), "", "", "Ruta", "Hi"},
      {"missing final CR is added", msg("", "a\rb"), "", "a\rb\r", "Ruta", "Hi"},
      {"text ends at a NUL, the tail follows",
       msg("", std::string("a\0b\rSEEN-BY: 1/1\r", 17)), "", "aSEEN-BY: 1/1\r", "Ruta", "Hi"},
  };
  cases.push_back({"long sender kept whole; subject cut at 255", msg("", "x\r"), "", "x\r",
                   long200, long300.substr(0, 255)});
  cases.back().in.from = long200;
  cases.back().in.subj = long300;

  std::vector<JamwMsg> in;
  for (const Case& c : cases) in.push_back(c.in);
  Table({{"ROUND.TRIP", "base"}});
  std::unique_ptr<JamView> v;
  // Texts in index order are moved into place within one block, others
  // copied: both layouts give the same messages.
  for (bool backwards : {false, true}) {
    JamwOptions opt;
    opt.texts_backwards = backwards;
    ASSERT_EQ(JamwWrite("base", in, opt), 0);
    ASSERT_EQ(JamOpen(pAreas[0], true, &v), 0);
    ASSERT_EQ(v->Count(), int32_t(cases.size()));
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + (backwards ? ", texts backwards" : ""));
      MsgView m;
      ASSERT_TRUE(v->Message(int32_t(i), &m));
      EXPECT_EQ(std::string(m.ctrl), c.ctrl);
      EXPECT_EQ(std::string(m.text), c.text);
      EXPECT_EQ(std::string(m.from), c.from);
      EXPECT_EQ(std::string(m.subj), c.subj);
      EXPECT_EQ(std::string(m.to), "All");
      EXPECT_EQ(m.written.year, 2004);
      EXPECT_EQ(m.written.mon, 3);
      EXPECT_EQ(m.written.day, 7);
      EXPECT_EQ(m.written.hour * 3600 + m.written.min * 60 + m.written.sec, 3 * 3600 + 33 * 60 + 32);
    }
  }
  // Addresses come from their subfields; attachments, reserved kinds and
  // subfields with a HiID are no part of the message.
  JamwMsg odd = msg("", "x\r");
  odd.raw = {{0, "2:5054/17.3@fidonet"}, {1, "1:2/3"}, {9, "file.zip"}, {1000, "bin"}};
  std::vector<JamwMsg> one = {odd};
  ASSERT_EQ(JamwWrite("odd", one), 0);
  {
    // A subfield whose HiID is not 0: its head's second word.
    std::string h = ReadFile("odd.jhr");
    const size_t sub = 1024 + 76;  // the first subfield, the sender
    h[sub + 2] = 1;
    WriteFile("odd.jhr", h);
  }
  Table({{"ODD.AREA", "odd"}});
  std::unique_ptr<JamView> ov;
  ASSERT_EQ(JamOpen(pAreas[0], true, &ov), 0);
  MsgView om;
  ASSERT_TRUE(ov->Message(0, &om));
  EXPECT_EQ(std::string(om.from), "");
  EXPECT_EQ(std::string(om.to), "All");
  EXPECT_EQ(std::string(om.text), "x\r");
  EXPECT_EQ(std::string(om.ctrl), "");
  EXPECT_EQ((std::vector<int>{om.orig.zone, om.orig.net, om.orig.node, om.orig.point}),
            (std::vector<int>{2, 5054, 17, 3}));
  EXPECT_EQ((std::vector<int>{om.dest.zone, om.dest.net, om.dest.node, om.dest.point}),
            (std::vector<int>{1, 2, 3, 0}));
  Table({{"ROUND.TRIP", "base"}});

  // The summary keeps 103 bytes of a longer sender or subject.
  {
    Sqh_ h;
    MsgView lm;
    ASSERT_TRUE(v->Message(int32_t(cases.size() - 1), &lm));
    std::string pool(WideBytes(lm), '\xff');
    char* at = pool.data();
    FillSummary(h, lm, "ROUND.TRIP", &at);
    EXPECT_EQ(at, pool.data() + pool.size()) << "the names fill what WideBytes asked for";
    EXPECT_EQ(std::string(FromOf(h)), long200.substr(0, 103));
    EXPECT_EQ(std::string(SubjOf(h)), long300.substr(0, 103));
    // The fixed fields hold their own cut of the names.
    EXPECT_EQ(std::string(h.from), long200.substr(0, 35));
  }
  // Without texts the counts are the same and the texts empty.
  std::unique_ptr<JamView> bare;
  ASSERT_EQ(JamOpen(pAreas[0], false, &bare), 0);
  EXPECT_EQ(bare->Visible(), v->Visible());
  MsgView m;
  ASSERT_TRUE(bare->Message(0, &m));
  EXPECT_TRUE(m.text.empty());
  EXPECT_TRUE(m.ctrl.empty());
  EXPECT_EQ(std::string(m.from), "Ruta");
}

// ---------------------------------------------------------------------------
// The jamwrite tool: sqwrite's description, names kept whole, a tosser's split.

int RunJamwrite(const std::string& base, const std::string& src) {
  std::string cmd = std::string("'") + JAMWRITE_BIN + "' '" + base + "' '" + src + "' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST_F(JamTest, ToolBuildsABaseFromTheTextFormat) {
  const std::string subj(100, 'S');
  WriteFile("in.txt",
            "From: Ruta Valaitiene\n"
            "To: All\n"
            "Subject: " + subj + "\n"
            "Date: 2004-03-02 09:15:40\n"
            "MsgId: 2:5054/17 4045a1c3\n"
            "Kludge: PID: QuillEdit 1.4\n"
            "Kludge: TZUTC: 0200\n"
            "\n"
            "Hello\n"
            "%%%\n"
            "SEEN-BY: 5020/1 5054/17\n"
            "\x01PATH: 5054/17\n"
            "%%\n"
            "From: Gone\n"
            "Deleted: yes\n"
            "\n"
            "killed\n"
            "%%\n"
            "From: Third\n"
            "\n"
            "no control lines\n");
  ASSERT_EQ(RunJamwrite("base", "in.txt"), 0);
  Table({{"TOOL.AREA", "base"}});
  ASSERT_EQ(Load(0), 0);
  EXPECT_EQ(Numbers(), (std::vector<int32_t>{1, 3}));
  const Sqh_& h = pAreas[0].pSqh[0];
  EXPECT_STREQ(h.from, "Ruta Valaitiene");
  EXPECT_EQ(std::string(SubjOf(h)), subj) << "a subject longer than a Squish field, whole";
  EXPECT_STREQ(h.date, "02 Mar 2004 09:15:40");
  EXPECT_STREQ(h.msgid, "4045a1c3@2:5054/17");
  EXPECT_EQ(std::string(h.p_body, size_t(h.blen)), "Hello\r%%\rSEEN-BY: 5020/1 5054/17\r\x01PATH: 5054/17\r");
  MsgView m;
  ASSERT_TRUE(pAreas[0].view->Message(0, &m));
  EXPECT_EQ(std::string(m.subj), subj);
  EXPECT_EQ(std::string(m.ctrl), "\x01MSGID: 2:5054/17 4045a1c3\x01PID: QuillEdit 1.4\x01TZUTC: 0200");
  EXPECT_EQ(std::string(pAreas[0].pSqh[1].p_body, size_t(pAreas[0].pSqh[1].blen)), "no control lines\r");

  for (const char* bad : {"From: A\nId: 3\n\ntext\n", "From: A\nDeleted: maybe\n\ntext\n",
                          "From: A\nColour: red\n\ntext\n"}) {
    WriteFile("bad.txt", bad);
    EXPECT_EQ(RunJamwrite("bad", "bad.txt"), 1) << bad;
    EXPECT_FALSE(fs::exists("bad.jhr")) << bad;
  }
}

// The writer's CRC is the one the format names (the index's ToCRC): "all"
// lower-cased first, no final inversion.
TEST(JamwCrc, KnownValues) {
  EXPECT_EQ(JamwCrc("all"), 0xC4E78E22u);
  EXPECT_EQ(JamwCrc("ALL"), 0xC4E78E22u);
  EXPECT_EQ(JamwCrc(""), 0xFFFFFFFFu);
}

}  // namespace
