// Summaries made from message views, and the names groups are shown under.
#include "form/summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/civil.h"
#include "config/cfg.h"

const char PseudoHost[] = "news.orvex.invalid";

namespace {

// A TAB, CR or LF in a sender, subject or message id would shift the fields
// of an overview line or end a reply line early, and put the client out of
// step: such bytes become `with`.
void NoLineBreaks(char* s, char with) {
  for (; *s; ++s)
    if (*s == '\t' || *s == '\r' || *s == '\n') *s = with;
}


// At most size - 1 bytes of v, NUL-terminated in out.
void CopyField(char* out, std::string_view v, size_t size) {
  size_t n = std::min(v.size(), size - 1);
  memcpy(out, v.data(), n);
  out[n] = '\0';
}




// A message without a message-id line still needs an id that newsreaders
// accept and that names the same message after every reload and restart:
// its number in the area, the area's name made safe, and the pseudo host.
// Only the name is shortened when the whole would exceed 79 characters, so
// the one '@' and the host are always kept.
void SynthId(char* id, int32_t absnum, const char* name) {
  char num[16];
  int nl = snprintf(num, sizeof num, "%d.", absnum);
  size_t room = sizeof(Sqh_::msgid) - 1 - size_t(nl) - 1 - (sizeof PseudoHost - 1);
  char* p = id;
  memcpy(p, num, size_t(nl));
  p += nl;
  for (size_t i = 0; name[i] && i < room; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    *p++ = (c <= 0x20 || c >= 0x7F || c == '@' || c == '<' || c == '>') ? '_' : char(c);
  }
  *p++ = '@';
  memcpy(p, PseudoHost, sizeof PseudoHost);  // with its NUL
}

}  // namespace


void ClassicId(char* id, const MsgView& m, const char* areaname) {
  AsgnId(id, reinterpret_cast<const unsigned char*>(m.ctrl.data()), int(m.ctrl.size()));
  if (!id[0]) SynthId(id, m.umsgid, areaname);
  NoLineBreaks(id, '_');
}

size_t WideBytes(const MsgView& m) {
  if (!m.wide || !m.hdr) return 0;
  if (m.from.size() < sizeof(Sqh_::from) && m.subj.size() < sizeof(Sqh_::subj)) return 0;
  return std::min(m.subj.size(), WIDE_MAX) + 1 + std::min(m.from.size(), WIDE_MAX) + 1;
}

void FillSummaryCore(Sqh_& h, const MsgView& m) {
  h.absnum = m.umsgid;
  h.subj[0] = h.from[0] = h.date[0] = h.msgid[0] = '\0';
  h.wide = nullptr;
  h.p_body = m.text.data();
  h.blen = int32_t(m.text.size());
  h.arrived = m.arrived;
}

void FillSummary(Sqh_& h, const MsgView& m, const char* areaname, char** pool) {
  FillSummaryCore(h, m);
  if (m.hdr) {
    CopyField(h.from, m.from, m.wide ? sizeof h.from : size_t(SQM_FROM_LEN));
    CopyField(h.subj, m.subj, m.wide ? sizeof h.subj : size_t(SQM_SUBJ_LEN));
    ClassicDate(h.date, m.written);
    if (pool && WideBytes(m)) {
      char* w = *pool;
      CopyField(w, m.subj, WIDE_MAX + 1);
      NoLineBreaks(w, ' ');
      char* f = w + strlen(w) + 1;
      CopyField(f, m.from, WIDE_MAX + 1);
      NoLineBreaks(f, ' ');
      *pool = f + strlen(f) + 1;
      h.wide = w;
    }
  }
  ClassicId(h.msgid, m, areaname);
  NoLineBreaks(h.from, ' ');
  NoLineBreaks(h.subj, ' ');
}

// A group's name as clients see it: the tag as it stands under the classic
// command set; in lower case, the usual form of newsgroup names, under the
// full one (clients such as Python's nntplib lower-case the name a GROUP
// reply gives and then look it up in other lists). Case never changes a
// length, so article sizes do not depend on it.
Name_ Shown(const BaseId_& a) {
  Name_ r;
  size_t i = 0;
  const bool low = CmdSet == CMDS_RFC3977;
  for (; a.name[i] && i + 1 < sizeof r.n; ++i) {
    char c = a.name[i];
    r.n[i] = low && c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  r.n[i] = 0;
  return r;
}

int32_t SqLowerBound(const Loaded_& r, int32_t n) {
  int32_t lo = 0, hi = r.nmes.load(std::memory_order_relaxed);
  if (!r.pSqh) return 0;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (r.pSqh[mid].absnum < n)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
