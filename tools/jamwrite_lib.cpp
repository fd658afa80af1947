// Writer of JAM message bases (see jamwrite.h).
//
// The layout and the split of control lines into subfields are the ones the
// server uses (base/jam.h, base/append.h), shared so that they are written
// down once. Integers are little-endian.
#include "jamwrite.h"

#include "base/append.h"
#include "base/jam.h"

#include <cstdio>
#include <cstring>

namespace {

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

// One kludge line (without SOH) as the subfield a tosser makes of it;
// false for a line that is dropped.
bool Kludge(const std::string& l, std::vector<std::pair<uint16_t, std::string>>* subs) {
  std::pair<uint16_t, std::string> sub;
  if (!JamKludge(l, &sub)) return false;
  subs->push_back(std::move(sub));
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
  return JamTime(MsgDate_{year, mon, day, hour, min, sec});
}

uint32_t JamwCrc(const std::string& s) { return JamCrc(s); }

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
      subs->emplace_back(JAMSF_SEENBY, l.substr(9));
    } else {
      *text += l;
      *text += '\r';
    }
  }
}

int JamwWrite(const std::string& base, const std::vector<JamwMsg>& msgs, const JamwOptions& opt) {
  std::string jhr(JAMHEAD_SIZE, '\0'), jdt, jdx;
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
    allsubs[i] = {{JAMSF_SENDER, msgs[i].from}, {JAMSF_RECEIVER, msgs[i].to}, {JAMSF_SUBJECT, msgs[i].subj}};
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
      if (id == JAMSF_MSGID) idcrc = JamCrc(data);
      if (id == JAMSF_REPLYID) replycrc = JamCrc(data);
    }
    std::string h(JAMMSG_SIZE, '\0');
    memcpy(h.data(), "JAM", 4);
    Put16(h, JAMMSG_REV, 1);
    Put32(h, JAMMSG_SUBLEN, uint32_t(sf.size()));
    Put32(h, JAMMSG_MSGIDCRC, idcrc);
    Put32(h, JAMMSG_REPLYCRC, replycrc);
    Put32(h, JAMMSG_DATEW, m.datew);
    Put32(h, JAMMSG_DATEP, m.datep ? m.datep : m.datew);
    Put32(h, JAMMSG_NUMBER, opt.basenum + uint32_t(i));
    Put32(h, JAMMSG_ATTR, JAM_ATTR_TYPEECHO | (m.deleted ? JAM_ATTR_DELETED : 0));
    Put32(h, JAMMSG_TXTOFS, txtofs[i]);
    Put32(h, JAMMSG_TXTLEN, m.deleted ? 0 : uint32_t(text.size()));
    Put32(h, JAMMSG_PWCRC, 0xFFFFFFFFu);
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
      Put32(old, JAMMSG_ATTR, JAM_ATTR_TYPEECHO | JAM_ATTR_DELETED);
      Put32(old, JAMMSG_TXTLEN, 0);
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
  Put32(jhr, JAMHEAD_CREATED, 1700000000u);
  Put32(jhr, JAMHEAD_MODCOUNT, 1);
  Put32(jhr, JAMHEAD_ACTIVE, opt.active >= 0 ? uint32_t(opt.active) : active);
  Put32(jhr, JAMHEAD_PWCRC, 0xFFFFFFFFu);
  Put32(jhr, JAMHEAD_BASENUM, opt.basenum);

  if (WriteFile(base + ".jhr", jhr) != 0) return -1;
  if (WriteFile(base + ".jdt", jdt) != 0) return -1;
  if (WriteFile(base + ".jdx", jdx) != 0) return -1;
  return 0;
}
