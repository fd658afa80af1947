// The full reader command set (Commands rfc3977): its handlers, the message-id
// lookups across areas, ranges with gaps, and the overview and header queries.
#include "nntp/cmds.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "config/access.h"
#include "nntp/auth.h"
#include "form/article.h"
#include "config/cfg.h"
#include "config/postcfg.h"
#include "nntp/cmdutil.h"
#include "areas/msgid.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "nntp/tcp.h"
#include "config/wildmat.h"

// Arguments keep the case the client sent; command words, keywords and
// group names are matched regardless of case.

namespace {

// How long a lookup by message id waits for the first build of the index
// when the current group does not hold the article.
constexpr int kIdxWaitMs = 10000;

// The arguments after the command word: at most max of them into w. False
// when there are more.
bool Args(char* rstr, char** w, int max) {
  Tok(rstr);
  for (int i = 0; i < max; ++i) w[i] = Tok(nullptr);
  return Tok(nullptr) == nullptr;
}

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!IsDigit(*s)) return false;
  return true;
}

// 1: a message id in angle brackets; 0: not one (no '<'); -1: malformed
// (too long, unclosed, control bytes).
int MsgIdArg(const char* w) {
  if (w[0] != '<') return 0;
  size_t n = strlen(w);
  if (n < 3 || n > 250 || w[n - 1] != '>') return -1;
  for (size_t i = 1; i + 1 < n; ++i) {
    unsigned char c = static_cast<unsigned char>(w[i]);
    if (c < 0x21 || c == 0x7F) return -1;
  }
  return 1;
}

// The article of snapshot sn that holds the id, which the message-id index
// saw at index position pos (see Snapshot::FindId).
bool Verify(const Snapshot& sn, int32_t pos, const char* core, size_t len, Target_* t) {
  if (sn.rec.avail.load() != 'D' || !sn.rec.pSqh) return false;
  pos = sn.FindId(pos, core, len);
  if (pos < 0) return false;
  t->snap = &sn;
  t->n = sn.At(pos);
  t->s = sn.Find(t->n);
  t->byid = true;
  return t->s != nullptr;
}

// Looks the id up across all offered areas. An article of the session's
// group is served from it; one of another area is served after the session
// has taken a hold of that area (the hold stays until the next lookup in yet
// another area, a group selection or the end of the session).
// Areas the reader may not read are passed over; *login tells whether a
// login could have found the article in one of them.
bool FindExactId(int id, const char* arg, Target_* t, bool* login) {
  ThreadId_& th = pTId[id];
  const char* core = arg + 1;
  const size_t len = strlen(arg) - 2;
  const int g = th.grp_gr.load(std::memory_order_acquire);
  // The session's group first, from its own snapshot: the index may not yet
  // (or no longer) know the state of the base that snapshot holds.
  if (g >= 0 && Held(id).rec.pIds && Verify(Held(id), 0, core, len, t)) return true;
  IdHit_ hits[8];
  int k = MsgIdxFind(core, len, hits, 8, 0);
  if (k < 0) {
    // The index is still being built: the current group first, then wait.
    if (g >= 0 && !Held(id).rec.pIds) {
      const int32_t n = Held(id).rec.nmes.load();
      for (int32_t pos = 0; pos < n; ++pos)
        if (Verify(Held(id), pos, core, len, t)) return true;
    }
    k = MsgIdxFind(core, len, hits, 8, kIdxWaitMs);
    if (k < 0) return false;
  }
  if (AccessRestricted()) {
    int kept = 0;
    for (int i = 0; i < k; ++i) {
      const char* tag = pAreas[hits[i].an].name;
      if (MayRead(tag)) hits[kept++] = hits[i];
      else *login = *login || LoginHelps(tag);
    }
    k = kept;
  }
  for (int i = 0; i < k; ++i)
    if (hits[i].an == g && Verify(Held(id), hits[i].pos, core, len, t)) return true;
  for (int i = 0; i < k; ++i) {
    if (hits[i].an == g) continue;
    RequestHold(id, hits[i].an);
    if (Verify(HeldBeside(id), hits[i].pos, core, len, t)) return true;
  }
  return false;
}

// An id from an Internet-origin MSGID holds one in angle brackets itself
// ("<5e5e5e5e@<abc.def_example.org>>"); a client that takes an id to end at
// its first '>' asks for "<5e5e5e5e@<abc.def_example.org>". The argument is
// looked up as it stands; when no article has it and its inner '<' are not
// all closed, the id with the missing '>' appended is looked up too.
bool FindById(int id, const char* arg, Target_* t, bool* login) {
  if (FindExactId(id, arg, t, login)) return true;
  const size_t n = strlen(arg);
  int open = 0;
  for (size_t i = 1; i + 1 < n; ++i) {
    if (arg[i] == '<') ++open;
    if (arg[i] == '>' && open > 0) --open;
  }
  char whole[300];
  if (open == 0 || n + size_t(open) >= sizeof whole) return false;
  memcpy(whole, arg, n);
  memset(whole + n, '>', size_t(open));
  whole[n + size_t(open)] = '\0';
  return FindExactId(id, whole, t, login);
}

// Resolves an article argument: none (the current article), a number in the
// group or a message id. 0 with *t filled, 1 when a reply has been sent, -1
// for a malformed argument. A number that names an article becomes the
// current article.
int Resolve(int id, const char* arg, Target_* t) {
  ThreadId_& th = pTId[id];
  if (arg) {
    int m = MsgIdArg(arg);
    if (m < 0) return -1;
    if (m > 0) {
      bool login = false;
      if (FindById(id, arg, t, &login)) return 0;
      Reply(id, LOG_REPLY, login ? s_LOGIN : s_A3);
      return 1;
    }
    if (!AllDigits(arg)) return -1;
  }
  int g = th.grp_gr.load(std::memory_order_acquire);
  if (g < 0) {
    Reply(id, LOG_REPLY, s_G1);
    return 1;
  }
  const Snapshot& sn = Held(id);
  int n;
  if (!arg) {
    n = th.article.load(std::memory_order_relaxed);
    if (n < 0 || !sn.Find(n)) {
      Reply(id, LOG_REPLY, s_A2);
      return 1;
    }
  } else {
    n = Digits(arg, arg + strlen(arg));
    if (!sn.Find(n)) {
      Reply(id, LOG_REPLY, s_A1);
      return 1;
    }
    th.article.store(n, std::memory_order_relaxed);
  }
  t->snap = &sn;
  t->n = n;
  t->s = sn.Find(n);
  return 0;
}

// A range argument "n", "n-" or "n-m" of the group. False when malformed.
bool Range3(const Snapshot& sn, const char* arg, int* nb, int* ne) {
  switch (ReadRange(arg, nb, ne)) {
    case 1: *ne = *nb; break;
    case 2:
      // "n-" followed by anything but the end is no range.
      if (arg[strlen(arg) - 1] != '-') return false;
      *ne = sn.High();
      break;
    case 3: break;
    default: return false;
  }
  return true;
}

// The current article becomes the group's first, or none when it is empty.
void SetFirst(int id, const Snapshot& sn) {
  int lo = sn.Low();
  pTId[id].article.store(sn.Find(lo) ? lo : -1, std::memory_order_relaxed);
}

// The counts of a group given before its area was loaded (on: given).
struct EarlyCounts_ {
  bool on = false;
  int32_t n = 0, lo = 0, hi = 0;
};

// Selects group w for the session. The area's number, or -1 when a 411 has
// been sent. With early (GROUP), the group's counts may come before its
// load is done: early->on tells, and the selection is finished by
// SettleSelect at the next command.
int Select(int id, const char* w, EarlyCounts_* early = nullptr) {
  if (!MayRead(w)) {
    Reply(id, LOG_REPLY, LoginHelps(w) ? s_LOGIN : s_GR1);
    return -1;
  }
  int an = FindGroup(w, [](const char* x, const char* y) { return strcasecmp(x, y) == 0; });
  bool counted = false;
  if (an >= 0) {
    if (early)
      counted = early->on = RequestGroupCounts(id, an, &early->n, &early->lo, &early->hi);
    else
      RequestGroup(id, an);
    if (!counted && !SessSnap(id)) {
      RequestGroup(id, -1);
      an = -1;
    }
  }
  if (pTId[id].hold_gr.load(std::memory_order_acquire) >= 0) RequestHold(id, -1);
  if (an < 0) {
    Reply(id, LOG_REPLY, s_GR1);
    return -1;
  }
  if (!counted) SetFirst(id, Held(id));
  return an;
}

int Fetch3(char* rstr, int id, FetchKind k) {
  char* w[1];
  if (!Args(rstr, w, 1)) return RC_SYNTAX;
  Target_ t;
  int r = Resolve(id, w[0], &t);
  if (r < 0) return RC_SYNTAX;
  if (r > 0) return 0;
  SendArticle(id, t, k, LOG_REPLY);
  return 0;
}

// OVER and HDR: by message id, by range or for the current article. Calls
// line(snapshot, number shown, real number, summary) for each article, between
// the status line `ok` and the end line. legacy: an empty range gets an
// empty list (XOVER, XHDR) instead of 423.
// block: the area's overview lines built at load may be sent instead (OVER).
template <typename Line>
int Listing(int id, const char* arg, const char* ok, bool legacy, Line line, bool block = false) {
  ThreadId_& th = pTId[id];
  if (arg && MsgIdArg(arg) != 0) {
    Target_ t;
    int r = Resolve(id, arg, &t);
    if (r < 0) return RC_SYNTAX;
    if (r > 0) return 0;
    Reply(id, LOG_REPLY, ok);
    line(*t.snap, 0, t.n, t.s);
    SendStr(s_END, Sock(id));
    return 0;
  }
  int g = th.grp_gr.load(std::memory_order_acquire);
  if (g < 0) {
    if (arg) {
      int x, y;
      if (ReadRange(arg, &x, &y) < 0) return RC_SYNTAX;
    }
    Reply(id, LOG_REPLY, s_G1);
    return 0;
  }
  const Snapshot& sn = Held(id);
  int nb, ne;
  if (!arg) {
    Target_ t;
    int r = Resolve(id, nullptr, &t);
    if (r > 0) return 0;
    nb = ne = t.n;
  } else if (!Range3(sn, arg, &nb, &ne)) {
    return RC_SYNTAX;
  }
  int n = sn.Find(nb) ? nb : sn.Next(nb);
  if (n < 0 || n > ne) {
    if (!legacy) {
      Reply(id, LOG_REPLY, s_RANGE);
      return 0;
    }
    Reply(id, LOG_REPLY, ok);
    SendStr(s_END, Sock(id));
    return 0;
  }
  Reply(id, LOG_REPLY, ok);
  if (block) {
    SendOverview(id, sn, n, ne);
    return 0;
  }
  for (int guard = 0; n >= 0 && n <= ne && guard <= ne - nb; ++guard) {
    const Sqh_* s = sn.Find(n);
    if (s) line(sn, n, n, s);
    n = sn.Next(n);
  }
  SendStr(s_END, Sock(id));
  return 0;
}

bool IsWord(const char* w, const char* word) { return w && strcasecmp(w, word) == 0; }

// "yymmdd" or "yyyymmdd", "hhmmss" and an optional "GMT" as a Unix time.
bool ParseWhen(const char* d, const char* tm, const char* gmt, int64_t* out) {
  if (!d || !tm || !AllDigits(d) || !AllDigits(tm)) return false;
  size_t dl = strlen(d);
  if ((dl != 6 && dl != 8) || strlen(tm) != 6) return false;
  if (gmt && strcasecmp(gmt, "GMT") != 0) return false;
  auto num = [](const char* p, int k) {
    int v = 0;
    for (int i = 0; i < k; ++i) v = v * 10 + (p[i] - '0');
    return v;
  };
  struct tm t{};
  int year;
  if (dl == 8) {
    year = num(d, 4);
    d += 4;
  } else {
    // Two digits: this century when not after the current year, else the
    // previous one.
    time_t now = time(nullptr);
    struct tm nt{};
    gmtime_r(&now, &nt);
    int cur = nt.tm_year + 1900;
    year = cur / 100 * 100 + num(d, 2);
    if (year > cur) year -= 100;
    d += 2;
  }
  int mon = num(d, 2), day = num(d + 2, 2);
  int hh = num(tm, 2), mm = num(tm + 2, 2), ss = num(tm + 4, 2);
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return false;
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  t.tm_isdst = -1;
  *out = gmt ? int64_t(timegm(&t)) : int64_t(mktime(&t));
  return true;
}

void ActiveLine(int id, const Area_& a) {
  char tstr[514];
  snprintf(tstr, sizeof tstr, "%s %d %d %c\r\n", Shown(a).n, ArtHigh(a), ArtLow(a),
           PostAllowed(a.name) && MayPost(a.name) ? 'y' : 'n');
  Reply(id, LOG_TEXT, tstr);
}

}  // namespace

namespace {
// Sizes and overview lines of every article, once per load.
void CompleteSummaries(Area_& a) {
  TheForm().Sizes(a, ArtAt);
  BuildOverview(a, ArtAt);
}
}  // namespace

void FullSetStart() {
  for (int i = 0; i < NArTot; ++i) {
    int64_t size;
    BaseStamp(pAreas[i], &pAreas[i].born, &size);
  }
  SummaryHook = CompleteSummaries;
  MsgIdxStart();
}

int F_ARTICLE3(char* rstr, int id) { return Fetch3(rstr, id, F_ART); }
int F_HEAD3(char* rstr, int id) { return Fetch3(rstr, id, F_HD); }
int F_BODY3(char* rstr, int id) { return Fetch3(rstr, id, F_BD); }
int F_STAT3(char* rstr, int id) { return Fetch3(rstr, id, F_ST); }

void SettleSelect(int id) {
  if (!SettleGroup(id)) return;
  if (!SessSnap(id)) {
    // The load failed after all (no memory): nothing reads summaries that
    // are not there.
    RequestGroup(id, -1);
    return;
  }
  SetFirst(id, Held(id));
}

int F_GROUP3(char* rstr, int id) {
  char* w[1];
  if (!Args(rstr, w, 1) || !w[0]) return RC_SYNTAX;
  EarlyCounts_ c;
  int an = Select(id, w[0], &c);
  if (an < 0) return 0;
  char tstr[514];
  if (c.on) {
    snprintf(tstr, sizeof tstr, "211 %d %d %d %s group selected\r\n", int(c.n), int(c.lo),
             int(c.hi), Shown(pAreas[an]).n);
  } else {
    const Snapshot& sn = Held(id);
    snprintf(tstr, sizeof tstr, "211 %d %d %d %s group selected\r\n", sn.rec.nmes.load(), sn.Low(),
             sn.High(), Shown(sn.rec).n);
  }
  Reply(id, LOG_REPLY, tstr);
  return 0;
}

int F_LISTGROUP(char* rstr, int id) {
  char* w[2];
  if (!Args(rstr, w, 2)) return RC_SYNTAX;
  int nb = 0, ne = 0;
  if (w[1]) {
    int x, y;
    if (ReadRange(w[1], &x, &y) < 0) return RC_SYNTAX;
  }
  int an;
  if (w[0]) {
    an = Select(id, w[0]);
    if (an < 0) return 0;
  } else {
    an = pTId[id].grp_gr.load(std::memory_order_acquire);
    if (an < 0) {
      Reply(id, LOG_REPLY, s_G1);
      return 0;
    }
    SetFirst(id, Held(id));
  }
  const Snapshot& sn = Held(id);
  if (w[1]) {
    if (!Range3(sn, w[1], &nb, &ne)) return RC_SYNTAX;
  } else {
    nb = sn.Low();
    ne = sn.High();
  }
  char tstr[514];
  snprintf(tstr, sizeof tstr, "211 %d %d %d %s list follows\r\n", sn.rec.nmes.load(), sn.Low(),
           sn.High(), Shown(sn.rec).n);
  Reply(id, LOG_REPLY, tstr);
  int n = sn.Find(nb) ? nb : sn.Next(nb);
  for (int guard = 0; n >= 0 && n <= ne && guard <= ne - nb; ++guard) {
    char* p = PutNum(tstr, n);
    Put(p, "\r\n", 3);
    Reply(id, LOG_TEXT, tstr);
    n = sn.Next(n);
  }
  SendStr(s_END, Sock(id));
  return 0;
}

namespace {
int Step(char* rstr, int id, bool next) {
  char* w[1];
  if (!Args(rstr, w, 0)) return RC_SYNTAX;
  ThreadId_& th = pTId[id];
  int g = th.grp_gr.load(std::memory_order_acquire);
  if (g < 0) {
    Reply(id, LOG_REPLY, s_G1);
    return 0;
  }
  const Snapshot& sn = Held(id);
  int cur = th.article.load(std::memory_order_relaxed);
  if (cur < 0 || !sn.Find(cur)) {
    Reply(id, LOG_REPLY, s_A2);
    return 0;
  }
  int n = next ? sn.Next(cur) : sn.Prev(cur);
  const Sqh_* s = n >= 0 ? sn.Find(n) : nullptr;
  if (!s) {
    Reply(id, LOG_REPLY, next ? s_NEXT : s_LAST);
    return 0;
  }
  th.article.store(n, std::memory_order_relaxed);
  // The id the article form shows, as STAT of the same number answers: the
  // one a later ARTICLE <id> finds.
  const Name_ shown = Shown(sn.rec);
  char tstr[514];
  FetchStatus(tstr, F_ST, n, TheForm().Id(ArtOf(sn, s, n, shown)));
  Reply(id, LOG_REPLY, tstr);
  return 0;
}
}  // namespace

int F_NEXT(char* rstr, int id) { return Step(rstr, id, true); }
int F_LAST(char* rstr, int id) { return Step(rstr, id, false); }

int F_OVER(char* rstr, int id) {
  const bool legacy = toupper(static_cast<unsigned char>(rstr[strspn(rstr, " \t")])) == 'X';
  char* w[1];
  if (!Args(rstr, w, 1)) return RC_SYNTAX;
  return Listing(id, w[0], s_OVER, legacy,
                 [id](const Snapshot& sn, int shown, int, const Sqh_* s) {
                   static thread_local std::string l;
                   l.clear();
                   TheForm().OverLine(ArtOf(sn, s, shown, Shown(sn.rec)), &l);
                   Reply(id, LOG_TEXT, l.c_str());
                 },
                 true);
}

int F_HDR(char* rstr, int id) {
  const bool legacy = toupper(static_cast<unsigned char>(rstr[strspn(rstr, " \t")])) == 'X';
  char* w[2];
  if (!Args(rstr, w, 2) || !w[0]) return RC_SYNTAX;
  char ok[300];
  if (legacy)
    snprintf(ok, sizeof ok, "221 %.200s fields follow\r\n", w[0]);
  else
    snprintf(ok, sizeof ok, "%s", s_HDR);
  const char* field = w[0];
  return Listing(id, w[1], ok, legacy,
                 [id, field](const Snapshot& sn, int shown, int real, const Sqh_* s) {
                   // The value as sent (translated under the classic form).
                   char v[2048], tstr[2100];
                   std::string value;
                   if (TheForm().HeaderValue(ArtOf(sn, s, real, Shown(sn.rec)), field, &value))
                     snprintf(v, sizeof v, "%s", value.c_str());
                   else
                     v[0] = 0;
                   if (v[0])
                     snprintf(tstr, sizeof tstr, "%d %s\r\n", shown, v);
                   else
                     snprintf(tstr, sizeof tstr, "%d\r\n", shown);
                   Reply(id, LOG_TEXT, tstr);
                 });
}

int F_LIST3(char* rstr, int id) {
  char* w[2];
  if (!Args(rstr, w, 2)) return RC_SYNTAX;
  int sock = Sock(id);
  char tstr[700];
  if (!w[0] || IsWord(w[0], "ACTIVE")) {
    if (w[1] && !WildValid(w[1])) return RC_SYNTAX;
    Reply(id, LOG_REPLY, s_LI1);
    for (int i = 0; i < NArTot; ++i) {
      const Area_& a = pAreas[i];
      if (Offered(a) && MayRead(a.name) && (!w[1] || WildMatch(w[1], a.name))) ActiveLine(id, a);
    }
    SendStr(s_END, sock);
    return 0;
  }
  if (IsWord(w[0], "NEWSGROUPS")) {
    if (w[1] && !WildValid(w[1])) return RC_SYNTAX;
    Reply(id, LOG_REPLY, s_DESC);
    for (int i = 0; i < NArTot; ++i) {
      const Area_& a = pAreas[i];
      if (!Offered(a) || !a.desc || !MayRead(a.name) || (w[1] && !WildMatch(w[1], a.name))) continue;
      snprintf(tstr, sizeof tstr, "%s\t%.500s\r\n", Shown(a).n, a.desc);
      Encod(reinterpret_cast<unsigned char*>(tstr));
      Reply(id, LOG_TEXT, tstr);
    }
    SendStr(s_END, sock);
    return 0;
  }
  if (IsWord(w[0], "OVERVIEW.FMT") && !w[1]) {
    SendOverviewFmt(id, true);
    return 0;
  }
  if (IsWord(w[0], "HEADERS") && (!w[1] || IsWord(w[1], "MSGID") || IsWord(w[1], "RANGE"))) {
    // Any header field may be asked for; those the head lacks come back empty.
    Reply(id, LOG_REPLY, s_HDRS);
    Reply(id, LOG_TEXT, ":\r\n:bytes\r\n:lines\r\n");
    SendStr(s_END, sock);
    return 0;
  }
  return RC_SYNTAX;
}

int F_NEWGROUPS(char* rstr, int id) {
  char* w[3];
  if (!Args(rstr, w, 3)) return RC_SYNTAX;
  int64_t since;
  if (!ParseWhen(w[0], w[1], w[2], &since)) return RC_SYNTAX;
  Reply(id, LOG_REPLY, s_NEWGR);
  for (int i = 0; i < NArTot; ++i) {
    const Area_& a = pAreas[i];
    if (Offered(a) && MayRead(a.name) && a.born > 0 && a.born >= since) ActiveLine(id, a);
  }
  SendStr(s_END, Sock(id));
  return 0;
}

int F_NEWNEWS(char* rstr, int id) {
  char* w[4];
  if (!Args(rstr, w, 4) || !w[0] || !WildValid(w[0])) return RC_SYNTAX;
  int64_t since;
  if (!ParseWhen(w[1], w[2], w[3], &since)) return RC_SYNTAX;
  Reply(id, LOG_REPLY, s_NEWNEWS);
  ThreadId_& th = pTId[id];
  const int g = th.grp_gr.load(std::memory_order_acquire);
  char tstr[310];
  for (int an = 0; an < NArTot; ++an) {
    const Area_& a = pAreas[an];
    // Areas the index knows to hold nothing as new are not loaded.
    if (!Offered(a) || !MayRead(a.name) || !WildMatch(w[0], a.name) || MsgIdxNewest(an) < since)
      continue;
    if (an != g) RequestHold(id, an);
    const Snapshot& h = an == g ? Held(id) : HeldBeside(id);
    if (h.rec.avail.load() != 'D') continue;
    const Name_ hn = Shown(h.rec);
    for (int n = h.Low(); n >= 0 && n <= h.High(); n = h.Next(n)) {
      const Sqh_* s = h.Find(n);
      if (!s || s->arrived < since) continue;
      // The id of the article's head, which a lookup by id finds.
      const std::string_view v = TheForm().Id(ArtOf(h, s, n, hn));
      snprintf(tstr, sizeof tstr, "<%.*s>\r\n", int(std::min<size_t>(v.size(), 299)), v.data());
      Reply(id, LOG_TEXT, tstr);
    }
  }
  SendStr(s_END, Sock(id));
  return 0;
}

int F_CAPS(char* rstr, int id) {
  char* w[1];
  if (!Args(rstr, w, 1)) return RC_SYNTAX;
  Reply(id, LOG_REPLY, "101 Capability list:\r\n");
  char tstr[300];
  snprintf(tstr, sizeof tstr,
           "VERSION 2\r\nREADER\r\nHDR\r\nOVER MSGID\r\n"
           "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\nNEWNEWS\r\n%s%sIMPLEMENTATION ORVEX %s\r\n"
           ".\r\n",
           PostingOn ? "POST\r\n" : "", AuthCapabilities().c_str(), VerStr);
  Reply(id, LOG_TEXT, tstr);
  return 0;
}

int F_HELP(char* rstr, int id) {
  char* w[1];
  if (!Args(rstr, w, 0)) return RC_SYNTAX;
  Reply(id, LOG_REPLY, "100 help text follows\r\n");
  std::string t =
        "  ARTICLE [number|<message-id>]\r\n"
        "  BODY [number|<message-id>]\r\n"
        "  CAPABILITIES\r\n"
        "  DATE\r\n"
        "  GROUP newsgroup\r\n"
        "  HDR field [range|<message-id>]\r\n"
        "  HEAD [number|<message-id>]\r\n"
        "  HELP\r\n"
        "  LAST\r\n"
        "  LIST [ACTIVE [wildmat]|NEWSGROUPS [wildmat]|OVERVIEW.FMT|HEADERS]\r\n"
        "  LISTGROUP [newsgroup [range]]\r\n"
        "  MODE READER\r\n"
        "  NEWGROUPS [yy]yymmdd hhmmss [GMT]\r\n"
        "  NEWNEWS wildmat [yy]yymmdd hhmmss [GMT]\r\n"
        "  NEXT\r\n"
        "  OVER [range|<message-id>]\r\n";
  if (PostingOn) t += "  POST\r\n";
  t += "  QUIT\r\n"
       "  STAT [number|<message-id>]\r\n"
       "  XHDR field [range|<message-id>]\r\n"
       "  XOVER [range]\r\n"
       ".\r\n";
  Reply(id, LOG_TEXT, t.c_str());
  return 0;
}

int F_DATE(char* rstr, int id) {
  char* w[1];
  if (!Args(rstr, w, 0)) return RC_SYNTAX;
  time_t now = time(nullptr);
  struct tm t{};
  gmtime_r(&now, &t);
  char tstr[64];
  snprintf(tstr, sizeof tstr, "111 %04d%02d%02d%02d%02d%02d\r\n", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  Reply(id, LOG_REPLY, tstr);
  return 0;
}
