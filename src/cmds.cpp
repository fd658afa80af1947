#include "cmds.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "access.h"
#include "article.h"
#include "cfg.h"
#include "server.h"
#include "sq.h"
#include "tcp.h"

// ---------------------------------------------------------------- replies

namespace {
const char s_HELLO[] = "201 orvex server ready - no posting allowed\r\n";
const char s_QUIT[] = "205 closing connection - goodbye!\r\n";
const char s_LI1[] = "215 list of newsgroups follows\r\n";
const char s_LI2[] = "215 Order of fields in overview database.\r\n";
const char s_GR1[] = "411 No such news group\r\n";
const char s_G1[] = "412 no newsgroup has been selected\r\n";
const char s_A2[] = "420 no current article has been selected\r\n";
const char s_A1[] = "423 no such article number in this group\r\n";
const char s_A3[] = "430 no such article found\r\n";
const char s_XO1[] = "224 data follows \r\n";
const char s_ADM[] = "Admin mode\r\n";
const char s_DOWN[] = "Down\r\n";
const char s_END[] = ".\r\n";

// The fields of the overview lines that XOVER sends, in their order.
const char* const OverviewFields[] = {"Subject", "From", "Date", "Message-ID",
                                      "References", "Bytes", "Lines", ""};

int Sock(int id) { return pTId[id].socket.load(std::memory_order_relaxed); }

void Reply(int id, int mask, const char* text) {
  WLog(id, mask, text);
  SendStr(text, Sock(id));
}

// Summary of article n of the session's group, or null when there is none.
const Sqh_* Summary(int id, int n) {
  int g = pTId[id].grp_gr.load(std::memory_order_acquire);
  if (g < 0 || g >= NArTot) return nullptr;
  Area_& a = pAreas[g];
  if (!a.pSqh || n < 1 || n > a.nmes.load(std::memory_order_relaxed)) return nullptr;
  return &a.pSqh[n - 1];
}

// Decimal digits of s (already checked to be digits), saturating at INT_MAX.
int Digits(const char* s, const char* e) {
  long long v = 0;
  for (; s < e; ++s) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) v = INT_MAX;
  }
  return static_cast<int>(v);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the text of a summary field (at most its size - 1 characters).
template <size_t N>
char* Put(char* p, const char (&field)[N]) {
  size_t n = strnlen(field, N - 1);
  memcpy(p, field, n);
  return p + n;
}
char* Put(char* p, const char* s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}
char* PutNum(char* p, int v) {
  char d[12];
  int k = 0;
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  do {
    d[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *p++ = '-';
  while (k) *p++ = d[--k];
  return p;
}
}  // namespace

const char* const OvFmt[6] = {"Subject", "From", "Date", "Message-ID", "Xref", ""};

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
  Reply(id, LOG_REPLY, s_HELLO);
  return 0;
}

int F_MODE(char* rstr, int id) {
  Tok(rstr);
  char* w = Tok(nullptr);
  if (!w || strcmp(w, "READER") != 0) return RC_SYNTAX;
  Reply(id, LOG_REPLY, s_HELLO);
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
    Reply(id, LOG_REPLY, s_LI2);
    for (const char* const* f = OverviewFields; **f; ++f) {
      snprintf(tstr, sizeof tstr, "%s:\r\n", *f);
      Reply(id, LOG_TEXT, tstr);
    }
    SendStr(s_END, sock);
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
    if (a.avail.load() == 'E' || a.enabl != 'Y') continue;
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
  int an = -1;
  for (int i = 0; i < NArTot; ++i) {
    Area_& a = pAreas[i];
    // An area whose load failed is tried again once its files have changed.
    if (a.enabl == 'Y' && strcmp(a.name, w) == 0 && (a.avail.load() != 'E' || SqFilesChanged(a))) {
      an = i;
      break;
    }
  }
  if (an < 0) {
    Reply(id, LOG_REPLY, s_GR1);
    return 0;
  }
  RequestGroup(id, an);
  Area_& a = pAreas[an];
  if (a.avail.load() != 'D') {
    // The load failed: give the group up again, so that nothing reads
    // summaries that are not there.
    RequestGroup(id, -1);
    Reply(id, LOG_REPLY, s_GR1);
    return 0;
  }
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
  Area_& a = pAreas[g];
  if (n < a.first.load() || n > a.last.load()) {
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

void SendHead(int art, int id) {
  const Sqh_* s = Summary(id, art + 1);
  if (!s) return;
  const Area_& a = pAreas[pTId[id].grp_gr.load(std::memory_order_acquire)];
  if (HeadersMode == HDR_RFC5536) {
    ArticleSendHead(id, a, art + 1);
    return;
  }
  int sock = Sock(id);
  char tstr[514];
  snprintf(tstr, sizeof tstr, "From: (%s)\r\n", s->from);
  WLog(id, LOG_TEXT, tstr);
  Encod(reinterpret_cast<unsigned char*>(tstr));
  SendStr(tstr, sock);
  Reply(id, LOG_TEXT, "Path: Not!Any!Path\r\n");
  snprintf(tstr, sizeof tstr, "Newsgroups: %s\r\n", a.name);
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Subject: %s\r\n", s->subj);
  Encod(reinterpret_cast<unsigned char*>(tstr));
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Message-ID: <%s>\r\n", s->msgid);
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Date: %s\r\n", s->date);
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Xref: %s %s:%d\r\n", PseudoHost, a.name, art + 1);
  Reply(id, LOG_TEXT, tstr);
}

// Sends the text in pieces of about 500 characters, CR widened to CR LF. A
// line that begins with '.' gets a second one, so that the text can never end
// the reply early; pieces may split lines, so line starts are tracked across
// pieces.
void SendBody(int art, int id) {
  const Sqh_* s = Summary(id, art + 1);
  if (!s) return;
  if (HeadersMode == HDR_RFC5536) {
    // Every line of this body ends with CR LF: the terminator is ".\r\n".
    ArticleSendBody(id, pAreas[pTId[id].grp_gr.load(std::memory_order_acquire)], art + 1);
    return;
  }
  int sock = Sock(id);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s->p_body);
  const unsigned char* end = p + (s->blen > 0 ? s->blen : 0);
  bool bol = true;
  unsigned char tstr[514];
  do {
    size_t k = 0;
    while (p < end && k < 500) {
      if (bol && *p == '.') tstr[k++] = '.';
      // A run of bytes up to the next line end, at least one byte, filling
      // the piece to 500 characters at most.
      const size_t lim = k + 1 < 500 ? 500 - k : 1;
      const unsigned char* stop = p + std::min<size_t>(lim, static_cast<size_t>(end - p));
      const unsigned char* q = p + 1;
      if (*p != '\r' && *p != '\n')
        while (q < stop && *q != '\r' && *q != '\n') ++q;
      memcpy(tstr + k, p, static_cast<size_t>(q - p));
      k += static_cast<size_t>(q - p);
      const unsigned char c = q[-1];
      p = q;
      bol = c == '\n';
      if (c == '\r') {
        tstr[k++] = '\n';
        bol = true;
      }
    }
    tstr[k] = 0;
    Encod(tstr);
    WLog(id, LOG_BODY, reinterpret_cast<char*>(tstr));
    SendStr(reinterpret_cast<char*>(tstr), sock);
  } while (p < end);
}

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
  int sock = Sock(id);
  char tstr[514];
  const bool gw = HeadersMode == HDR_RFC5536;
  if (gw) {
    const ArtRec_* r = ArticleRec(pAreas[pTId[id].grp_gr.load(std::memory_order_acquire)], n);
    std::string_view mid = r ? r->Field(AF_ID) : std::string_view("<>");
    snprintf(tstr, sizeof tstr, "%d %d %.*s article retrieved - head%s follow%s\r\n",
             body ? 220 : 221, n, int(mid.size()), mid.data(), body ? " and body" : "",
             body ? "" : "s");
    Reply(id, body ? LOG_TEXT : LOG_REPLY, tstr);
    SendHead(n - 1, id);
    SendStr(body ? "\r\n" : s_END, sock);
    if (body) {
      SendBody(n - 1, id);
      SendStr(s_END, sock);
    }
    return 0;
  }
  if (body) {
    snprintf(tstr, sizeof tstr, "220 %d <%s> article retrieved - head and body follow\r\n", n,
             s->msgid);
    Reply(id, LOG_TEXT, tstr);
  } else {
    snprintf(tstr, sizeof tstr, "221 %d <%s> article retrieved - head follows\r\n", n, s->msgid);
    Reply(id, LOG_REPLY, tstr);
  }
  SendHead(n - 1, id);
  if (body) {
    SendStr("\r\n", sock);
    SendBody(n - 1, id);
    SendStr("\r\n.\r\n", sock);
  } else {
    SendStr(s_END, sock);
  }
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
  Area_& a = pAreas[t.grp_gr.load(std::memory_order_acquire)];
  int first = a.first.load(), last = a.last.load();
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
  char tstr[514];
  for (int n = nb; n <= ne; ++n) {
    const Sqh_* s = Summary(id, n);
    if (!s) break;
    if (HeadersMode == HDR_RFC5536) {
      ArticleSendOver(id, pAreas[pTId[id].grp_gr.load(std::memory_order_acquire)], n);
      continue;
    }
    // "%d\t%s\t(%s)\t%s\t<%s>\t\t\t\r\n", built by hand: this is the hot
    // loop of a newsreader entering a group. Every field is bounded by its
    // size, so the line always fits.
    char* p = PutNum(tstr, n);
    p = Put(p, "\t", 1);
    p = Put(p, s->subj);
    p = Put(p, "\t(", 2);
    p = Put(p, s->from);
    p = Put(p, ")\t", 2);
    p = Put(p, s->date);
    p = Put(p, "\t<", 2);
    p = Put(p, s->msgid);
    p = Put(p, ">\t\t\t\r\n", 6);
    *p = 0;
    Encod(reinterpret_cast<unsigned char*>(tstr));
    Reply(id, LOG_TEXT, tstr);
  }
  SendStr(s_END, Sock(id));
  return 0;
}

int F_XHDR(char* rstr, int id) {
  static const char* const words[5] = {"SUBJECT", "FROM", "DATE", "MESSAGE-ID", "XREF"};
  Tok(rstr);
  char* field = Tok(nullptr);
  char* arg = Tok(nullptr);
  int g = pTId[id].grp_gr.load(std::memory_order_acquire);
  if (g < 0) {
    Reply(id, LOG_REPLY, s_G1);
    return 0;
  }
  if (!field) return RC_SYNTAX;
  int vn = -1;
  for (int i = 0; i < 5; ++i)
    if (strcmp(field, words[i]) == 0) vn = i;
  if (vn < 0) return RC_SYNTAX;
  int nb, ne;
  int r = SelectRange(id, arg, &nb, &ne);
  if (r < 0) return RC_SYNTAX;
  if (r > 0) return 0;
  char tstr[514];
  snprintf(tstr, sizeof tstr, "221 %s fields follow\r\n", OvFmt[vn]);
  Reply(id, LOG_TEXT, tstr);
  const char* gname = pAreas[g].name;
  for (int n = nb; n <= ne; ++n) {
    const Sqh_* s = Summary(id, n);
    if (!s) break;
    if (HeadersMode == HDR_RFC5536) {
      ArticleSendHdr(id, pAreas[g], n, vn);
      continue;
    }
    switch (vn) {
      case 0: snprintf(tstr, sizeof tstr, "%d %s\r\n", n, s->subj); break;
      case 1: snprintf(tstr, sizeof tstr, "%d (%s)\r\n", n, s->from); break;
      case 2: snprintf(tstr, sizeof tstr, "%d %s\r\n", n, s->date); break;
      case 3: snprintf(tstr, sizeof tstr, "%d <%s>\r\n", n, s->msgid); break;
      default: snprintf(tstr, sizeof tstr, "%d %s %s:%d\r\n", n, PseudoHost, gname, n); break;
    }
    Encod(reinterpret_cast<unsigned char*>(tstr));
    Reply(id, LOG_TEXT, tstr);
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
  snprintf(tstr, sizeof tstr, "Total/Enabled %d/%d areas\r\n.\r\n", NArTot, NAreas);
  Reply(id, LOG_TEXT, tstr);
  return 0;
}
