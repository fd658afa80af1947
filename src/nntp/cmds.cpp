// The classic command set and the operator commands, the start-up of the
// command sets, the tokenizer and the range parser both sets use. Session threads, but for CommandsStart (main
// thread, at start-up).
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
#include "config/cfg.h"
#include "config/postcfg.h"
#include "nntp/cmdutil.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "nntp/tcp.h"
#include "config/wildmat.h"



namespace {
// The classic set's overview lines, built at each load.
void ClassicSetLoad(Area_& a) { BuildOverview(a, ArtAt); }
}  // namespace

void CommandsStart() {
  if (CmdSet == CMDS_RFC3977) {
    FullSetStart();
    return;
  }
  // Without the texts (KeepTexts no) the memory of the lines is spared too;
  // each XOVER then builds them line by line.
  if (KeepTexts || TheForm().Records()) SummaryHook = ClassicSetLoad;
}

thread_local char* TokPos = nullptr;

char* Tok(char* s) {
  char* p = s ? s : TokPos;
  if (!p) return nullptr;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) {
    TokPos = p;
    return nullptr;
  }
  char* t = p;
  while (*p && *p != ' ' && *p != '\t') ++p;
  if (*p) *p++ = 0;
  TokPos = p;
  return t;
}

// ---------------------------------------------------------------- basics

int F_HELLO(char*, int id) {
  Reply(id, LOG_REPLY, PostingOn ? s_HELLO_POST : s_HELLO);
  return 0;
}

int F_MODE(char* rstr, int id) {
  Tok(rstr);
  char* w = Tok(nullptr);
  if (!w || strcasecmp(w, "READER") != 0) return RC_SYNTAX;
  Reply(id, LOG_REPLY, PostingOn ? s_HELLO_POST : s_HELLO);
  return 0;
}

int F_QUIT(char*, int id) {
  Reply(id, LOG_REPLY, s_QUIT);
  return RC_QUIT;
}

// ---------------------------------------------------------------- groups

int F_LIST(char* rstr, int id) {
  Tok(rstr);
  char* w = Tok(nullptr);
  int sock = Sock(id);
  char tstr[514];
  if (w && strcmp(w, "OVERVIEW.FMT") == 0) {
    SendOverviewFmt(id, false);
    return 0;
  }
  if (w && strcmp(w, "NEWSGROUPS") == 0) {
    // The area list holds no descriptions: the list is empty.
    Reply(id, LOG_REPLY, s_LI1);
    SendStr(s_END, sock);
    return 0;
  }
  if (w && strcmp(w, "ACTIVE") != 0) return RC_SYNTAX;
  Reply(id, LOG_REPLY, s_LI1);
  for (int i = 0; i < NArTot; ++i) {
    Area_& a = pAreas[i];
    if (!Offered(a)) continue;
    snprintf(tstr, sizeof tstr, "%s %d %d n\r\n", a.name, a.last.load(), a.first.load());
    Reply(id, LOG_TEXT, tstr);
  }
  SendStr(s_END, sock);
  return 0;
}

int F_GROUP(char* rstr, int id) {
  Tok(rstr);
  char* w = Tok(nullptr);
  if (!w) return RC_SYNTAX;
  const int an = FindGroup(w, [](const char* x, const char* y) { return strcmp(x, y) == 0; });
  if (an < 0) {
    Reply(id, LOG_REPLY, s_GR1);
    return 0;
  }
  RequestGroup(id, an);
  const Snapshot* held = SessSnap(id);
  if (!held) {
    // The load failed: give the group up again, so that nothing reads
    // summaries that are not there.
    RequestGroup(id, -1);
    Reply(id, LOG_REPLY, s_GR1);
    return 0;
  }
  const Area_& a = held->rec;
  char tstr[514];
  snprintf(tstr, sizeof tstr, "211 %d %d %d %s group selected\r\n", a.nmes.load(), a.first.load(),
           a.last.load(), a.name);
  Reply(id, LOG_TEXT, tstr);
  return 0;
}

// ---------------------------------------------------------------- addressing

int GetNum(char* msg, int id) {
  ThreadId_& t = pTId[id];
  int g = t.grp_gr.load(std::memory_order_acquire);
  if (g < 0) {
    Reply(id, LOG_REPLY, s_G1);
    return -1;
  }
  if (!msg) {
    int cur = t.article.load(std::memory_order_relaxed);
    if (cur >= 0) return cur;
    Reply(id, LOG_REPLY, s_A2);
    return -1;
  }
  if (msg[0] == '<') {
    Reply(id, LOG_REPLY, s_A3);
    return -1;
  }
  const char* e = msg;
  while (*e) {
    if (!IsDigit(*e)) return -2;
    ++e;
  }
  int n = Digits(msg, e);
  const Snapshot& s = Held(id);
  if (n < s.Low() || n > s.High()) {
    Reply(id, LOG_REPLY, s_A1);
    return -1;
  }
  t.article.store(n, std::memory_order_relaxed);
  return n;
}

// Accepted forms: "n" (1), "n-" and "n-" followed by a non-digit (2),
// "n-m" (3); anything else -1.
int ReadRange(const char* src, int* n1, int* n2) {
  const char* p = src;
  while (IsDigit(*p)) ++p;
  if (p == src || (*p != '-' && *p != 0)) return -1;
  *n1 = Digits(src, p);
  if (!*p) return 1;
  const char* q = ++p;
  while (IsDigit(*q)) ++q;
  if (q == p) return 2;
  if (*q) return -1;
  *n2 = Digits(p, q);
  return 3;
}

// ---------------------------------------------------------------- articles

namespace {
// HEAD and ARTICLE differ only in their status line and in the body.
int Fetch(char* rstr, int id, bool body) {
  Tok(rstr);
  int n = GetNum(Tok(nullptr), id);
  if (n == -1) return 0;
  if (n == -2) return RC_SYNTAX;
  const Sqh_* s = Summary(id, n);
  if (!s) {
    Reply(id, LOG_REPLY, s_A1);
    return 0;
  }
  Target_ t;
  t.snap = &Held(id);
  t.n = n;
  t.s = s;
  SendArticle(id, t, body ? F_ART : F_HD, body ? LOG_TEXT : LOG_REPLY);
  return 0;
}
}  // namespace

int F_HEAD(char* rstr, int id) { return Fetch(rstr, id, false); }
int F_ARTICLE(char* rstr, int id) { return Fetch(rstr, id, true); }

// ---------------------------------------------------------------- overview

namespace {
// Turns the range argument into nb..ne within the group. 0 when the range is
// ready, 1 when a reply has been sent, -1 for a malformed range.
int SelectRange(int id, const char* arg, int* nb, int* ne) {
  ThreadId_& t = pTId[id];
  const Snapshot& s = Held(id);
  int first = s.Low(), last = s.High();
  if (!arg) {
    int cur = t.article.load(std::memory_order_relaxed);
    if (cur < 0) {
      Reply(id, LOG_REPLY, s_A2);
      return 1;
    }
    *nb = *ne = cur;
  } else {
    switch (ReadRange(arg, nb, ne)) {
      case 1: *ne = *nb; break;
      case 2: *ne = last; break;
      case 3: break;
      default: return -1;
    }
  }
  if (*nb < first) *nb = first;
  if (*ne > last) *ne = last;
  return 0;
}
}  // namespace

int F_XOVER(char* rstr, int id) {
  Tok(rstr);
  char* arg = Tok(nullptr);
  if (pTId[id].grp_gr.load(std::memory_order_acquire) < 0) {
    Reply(id, LOG_REPLY, s_G1);
    return 0;
  }
  int nb, ne;
  int r = SelectRange(id, arg, &nb, &ne);
  if (r < 0) return RC_SYNTAX;
  if (r > 0) return 0;
  Reply(id, LOG_REPLY, s_XO1);
  const Snapshot& hs = Held(id);
  const int n = hs.Find(nb) ? nb : hs.Next(nb);
  if (n < 0 || n > ne) {
    SendStr(s_END, Sock(id));
    return 0;
  }
  SendOverview(id, hs, n, ne);
  return 0;
}

int F_XHDR(char* rstr, int id) {
  Tok(rstr);
  char* field = Tok(nullptr);
  char* arg = Tok(nullptr);
  int g = pTId[id].grp_gr.load(std::memory_order_acquire);
  if (g < 0) {
    Reply(id, LOG_REPLY, s_G1);
    return 0;
  }
  if (!field) return RC_SYNTAX;
  // The line is upper-cased: the field's name is matched in any case.
  int vn = -1;
  for (int i = 0; i < 5; ++i)
    if (strcasecmp(field, OverviewFields[XhdrField[i]].name) == 0) vn = i;
  if (vn < 0) return RC_SYNTAX;
  int nb, ne;
  int r = SelectRange(id, arg, &nb, &ne);
  if (r < 0) return RC_SYNTAX;
  if (r > 0) return 0;
  char tstr[514];
  snprintf(tstr, sizeof tstr, "221 %s fields follow\r\n", OverviewFields[XhdrField[vn]].name);
  Reply(id, LOG_TEXT, tstr);
  const Snapshot& hs = Held(id);
  const Form& form = TheForm();
  const Name_ gn = Shown(hs.rec);
  std::string l;
  for (int n = hs.Find(nb) ? nb : hs.Next(nb); n >= 0 && n <= ne; n = hs.Next(n)) {
    const Sqh_* s = hs.Find(n);
    if (!s) break;
    form.XhdrLine(ArtOf(hs, s, n, gn), vn, &l);
    if (!l.empty()) Reply(id, LOG_TEXT, l.c_str());
  }
  SendStr(s_END, Sock(id));
  return 0;
}

// ---------------------------------------------------------------- operator

int F_ADMIN(char* rstr, int id) {
  if (!pTId[id].oper.load()) return RC_UNKNOWN;
  if (AdminPassword[0]) {
    // Taken apart in a copy: a refusal echoes the line as it came.
    char line[520];
    snprintf(line, sizeof line, "%s", rstr);
    Tok(line);
    if (!AdminPasswordOk(Tok(nullptr))) return RC_UNKNOWN;
  }
  Reply(id, LOG_REPLY, s_ADM);
  return RC_ADMIN;
}

int F_DOWN(char*, int id) {
  Reply(id, LOG_REPLY, s_DOWN);
  return RC_DOWN;
}

int F_LINES(char*, int id) {
  Reply(id, LOG_REPLY, ". Socket Thread OrdNum  Client_Address Grpoup Article .\r\n");
  int me = Sock(id);
  char tstr[514];
  for (int i = 0; i < MaxThreads + ReserveSlots; ++i) {
    ThreadId_& t = pTId[i];
    if (t.stat.load(std::memory_order_acquire) != 'B') continue;
    int s = t.socket.load();
    char addr[sizeof t.remoteaddr];
    SlotAddr(i, addr);
    snprintf(tstr, sizeof tstr, "%c %6d %6d %6d %15s %6d  %6d .\r\n", s == me ? '>' : ' ', s,
             t.id.load(), t.ordn.load(), addr, t.grp_gr.load(), t.article.load());
    Reply(id, LOG_TEXT, tstr);
  }
  snprintf(tstr, sizeof tstr, "Active %d Reached %d\r\n.\r\n", ThActive.load(), ThReached.load());
  Reply(id, LOG_TEXT, tstr);
  return 0;
}

int F_AREAS(char* rstr, int id) {
  Tok(rstr);
  char* filter = Tok(nullptr);
  Reply(id, LOG_REPLY, " Grp  Art.N  First   Last S  Links E Name\r\n");
  char tstr[514];
  for (int i = 0; i < NArTot; ++i) {
    Area_& a = pAreas[i];
    if (filter && !strstr(a.name, filter)) continue;
    snprintf(tstr, sizeof tstr, "%4d %6d %6d %6d %c %6d %c %s \r\n", i, a.nmes.load(),
             a.first.load(), a.last.load(), a.avail.load(), a.links.load(), a.enabl, a.name);
    Reply(id, LOG_TEXT, tstr);
  }
  snprintf(tstr, sizeof tstr, "Total/Enabled %d/%d areas\r\n.\r\n", NArTot.load(), NAreas.load());
  Reply(id, LOG_TEXT, tstr);
  return 0;
}

