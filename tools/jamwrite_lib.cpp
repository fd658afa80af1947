// Writer of JAM message bases (see jamwrite.h).
//
// The layout is spelled out here on its own, independent of the server's
// reader, so that tests built with this writer check the reader against a
// second description of the same files. Integers are little-endian.
#include "jamwrite.h"

#include <cstdio>
#include <cstring>

namespace {

// ---- Base header: 1024 bytes at the start of .jhr.
constexpr size_t kHeadSize = 1024;
constexpr size_t kHeadCreated = 4, kHeadModCounter = 8, kHeadActive = 12;
constexpr size_t kHeadPwCrc = 16, kHeadBaseNum = 20;
// ---- Message header: 76 bytes, then SubfieldLen bytes of subfields.
constexpr size_t kMsgSize = 76;
constexpr size_t kMsgRev = 4, kMsgSubLen = 8, kMsgIdCrc = 16, kMsgReplyCrc = 20;
constexpr size_t kMsgDateW = 36, kMsgDateP = 44, kMsgNumber = 48, kMsgAttr = 52;
constexpr size_t kMsgTxtOfs = 60, kMsgTxtLen = 64, kMsgPwCrc = 68;
constexpr uint32_t kAttrEcho = 0x01000000u, kAttrDeleted = 0x80000000u;

void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
void App32(std::string& b, uint32_t v) {
  b.append(4, '\0');
  Put32(b, b.size() - 4, v);
}

bool Prefix(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// One kludge line (without SOH) as a subfield; false for a line that is dropped.
bool Kludge(const std::string& l, std::vector<std::pair<uint16_t, std::string>>* subs) {
  static const struct { const char* key; uint16_t id; } kMap[] = {
      {"MSGID: ", 4}, {"REPLY: ", 5}, {"PID: ", 7}, {"TZUTC: ", 2004},
      {"FLAGS ", 2003}, {"Via ", 8},  {"PATH: ", 2002}};
  if (Prefix(l, "INTL ") || Prefix(l, "FMPT ") || Prefix(l, "TOPT ")) return false;
  for (const auto& k : kMap) {
    size_t n = strlen(k.key);
    if (l.size() > n && Prefix(l, k.key)) {
      subs->emplace_back(k.id, l.substr(n));
      return true;
    }
  }
  subs->emplace_back(2000, l);
  return true;
}

int WriteFile(const std::string& name, const std::string& data) {
  FILE* f = fopen(name.c_str(), "wb");
  if (!f) return -1;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  if (fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace

uint32_t JamwTime(int year, int mon, int day, int hour, int min, int sec) {
  const int y = year - (mon <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * ((mon + 9) % 12) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t(era) * 146097 + doe - 719468;
  return uint32_t(days * 86400 + hour * 3600 + min * 60 + sec);
}

uint32_t JamwCrc(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = uint8_t(ch - 'A' + 'a');
    c ^= ch;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return c;
}

void JamwSplit(const JamwMsg& m, std::vector<std::pair<uint16_t, std::string>>* subs,
               std::string* text) {
  // Control lines: SOH-separated, trailing CRs and a NUL taken off.
  std::string c = m.ctrl;
  while (!c.empty() && c.back() == '\0') c.pop_back();
  for (size_t p = 0; p < c.size();) {
    size_t e = c.find('\x01', p + 1);
    if (e == std::string::npos) e = c.size();
    std::string l = c.substr(p, e - p);
    if (!l.empty() && l[0] == '\x01') l.erase(0, 1);
    while (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) Kludge(l, subs);
    p = e;
  }
  // Text lines: kludges and SEEN-BY lines go to subfields in order.
  text->clear();
  for (size_t p = 0; p < m.text.size();) {
    size_t e = m.text.find('\r', p);
    if (e == std::string::npos) e = m.text.size();
    std::string l = m.text.substr(p, e - p);
    p = e + 1;
    if (!l.empty() && l[0] == '\x01') {
      Kludge(l.substr(1), subs);
    } else if (Prefix(l, "SEEN-BY: ")) {
      subs->emplace_back(2001, l.substr(9));
    } else {
      *text += l;
      *text += '\r';
    }
  }
}

int JamwWrite(const std::string& base, const std::vector<JamwMsg>& msgs, const JamwOptions& opt) {
  std::string jhr(kHeadSize, '\0'), jdt, jdx;
  memcpy(jhr.data(), "JAM", 4);
  uint32_t active = 0;
  std::vector<std::string> moved;  // headers appended after all others
  std::vector<size_t> moved_idx;
  // Texts first, so that their offsets are known: in message order, or
  // backwards; a killed message's text stays behind in the file.
  std::vector<std::vector<std::pair<uint16_t, std::string>>> allsubs(msgs.size());
  std::vector<std::string> texts(msgs.size());
  std::vector<uint32_t> txtofs(msgs.size());
  for (size_t i = 0; i < msgs.size(); i++) {
    allsubs[i] = {{2, msgs[i].from}, {3, msgs[i].to}, {6, msgs[i].subj}};
    JamwSplit(msgs[i], &allsubs[i], &texts[i]);
    for (const auto& r : msgs[i].raw) allsubs[i].push_back(r);
  }
  for (size_t k = 0; k < msgs.size(); k++) {
    const size_t i = opt.texts_backwards ? msgs.size() - 1 - k : k;
    txtofs[i] = uint32_t(jdt.size());
    jdt += texts[i];
  }
  for (size_t i = 0; i < msgs.size(); i++) {
    const JamwMsg& m = msgs[i];
    const auto& subs = allsubs[i];
    const std::string& text = texts[i];

    std::string sf;
    uint32_t idcrc = 0xFFFFFFFFu, replycrc = 0xFFFFFFFFu;
    for (const auto& [id, data] : subs) {
      sf.append(4, '\0');
      Put16(sf, sf.size() - 4, id);
      App32(sf, uint32_t(data.size()));
      sf += data;
      if (id == 4) idcrc = JamwCrc(data);
      if (id == 5) replycrc = JamwCrc(data);
    }
    std::string h(kMsgSize, '\0');
    memcpy(h.data(), "JAM", 4);
    Put16(h, kMsgRev, 1);
    Put32(h, kMsgSubLen, uint32_t(sf.size()));
    Put32(h, kMsgIdCrc, idcrc);
    Put32(h, kMsgReplyCrc, replycrc);
    Put32(h, kMsgDateW, m.datew);
    Put32(h, kMsgDateP, m.datep ? m.datep : m.datew);
    Put32(h, kMsgNumber, opt.basenum + uint32_t(i));
    Put32(h, kMsgAttr, kAttrEcho | (m.deleted ? kAttrDeleted : 0));
    Put32(h, kMsgTxtOfs, txtofs[i]);
    Put32(h, kMsgTxtLen, m.deleted ? 0 : uint32_t(text.size()));
    Put32(h, kMsgPwCrc, 0xFFFFFFFFu);
    h += sf;
    if (!m.deleted) active++;

    const uint32_t tocrc = JamwCrc(m.to);
    const bool emptied = m.deleted && !m.keep_index;
    App32(jdx, emptied ? 0xFFFFFFFFu : tocrc);
    App32(jdx, emptied ? 0xFFFFFFFFu : uint32_t(jhr.size()));
    if (m.moved && !m.deleted) {
      // The old copy stays, marked deleted with TxtLen 0; the index names
      // the new one at the end of the file.
      std::string old = h;
      Put32(old, kMsgAttr, kAttrEcho | kAttrDeleted);
      Put32(old, kMsgTxtLen, 0);
      jhr += old;
      moved.push_back(h);
      moved_idx.push_back(i);
    } else {
      jhr += h;
    }
  }
  for (size_t k = 0; k < moved.size(); k++) {
    Put32(jdx, moved_idx[k] * 8 + 4, uint32_t(jhr.size()));
    jhr += moved[k];
  }
  Put32(jhr, kHeadCreated, 1700000000u);
  Put32(jhr, kHeadModCounter, 1);
  Put32(jhr, kHeadActive, opt.active >= 0 ? uint32_t(opt.active) : active);
  Put32(jhr, kHeadPwCrc, 0xFFFFFFFFu);
  Put32(jhr, kHeadBaseNum, opt.basenum);

  if (WriteFile(base + ".jhr", jhr) != 0) return -1;
  if (WriteFile(base + ".jdt", jdt) != 0) return -1;
  if (WriteFile(base + ".jdx", jdx) != 0) return -1;
  return 0;
}
