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
#include "form/article.h"
#include "config/cfg.h"
#include "config/postcfg.h"
#include "nntp/cmdutil.h"
#include "areas/msgid.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "nntp/tcp.h"
#include "config/wildmat.h"


// ---------------------------------------------------------------- numbering

// Under index numbering article n is summary n - 1 of a loaded area; under
// unique numbering the summaries are sorted by their numbers and looked up
// by binary search.
const Sqh_* ArtFind(const Area_& a, int n) {
  const int32_t cnt = a.nmes.load(std::memory_order_relaxed);
  if (!a.pSqh || n < 1) return nullptr;
  if (ArtNumbers == 1) {
    const int32_t p = SqLowerBound(a, n);
    return p < cnt && a.pSqh[p].absnum == n ? &a.pSqh[p] : nullptr;
  }
  if (n > cnt) return nullptr;
  return &a.pSqh[n - 1];
}
int ArtLow(const Area_& a) { return a.first.load(); }
int ArtHigh(const Area_& a) { return a.last.load(); }
int ArtNext(const Area_& a, int n) {
  if (ArtNumbers == 1) {
    if (!a.pSqh || n == INT_MAX) return -1;
    const int32_t p = SqLowerBound(a, n < 0 ? 0 : n + 1);
    return p < a.nmes.load(std::memory_order_relaxed) ? a.pSqh[p].absnum : -1;
  }
  int lo = ArtLow(a), hi = ArtHigh(a);
  if (n >= hi) return -1;
  return n < lo ? lo : n + 1;
}
int ArtPrev(const Area_& a, int n) {
  if (ArtNumbers == 1) {
    if (!a.pSqh) return -1;
    const int32_t p = SqLowerBound(a, n);
    return p > 0 ? a.pSqh[p - 1].absnum : -1;
  }
  int lo = ArtLow(a), hi = ArtHigh(a);
  if (n <= lo || hi < lo) return -1;
  return n > hi ? hi : n - 1;
}
int ArtAt(const Area_& a, int32_t pos) {
  if (ArtNumbers == 1) return a.pSqh ? a.pSqh[pos].absnum : -1;
  return pos + 1;
}
int ArtPos(const Area_& a, int n) {
  if (ArtNumbers == 1) return SqLowerBound(a, n);
  return n - 1;
}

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
    if (a.avail.load() == 'E' || a.enabl != 'Y' || a.gone.load()) continue;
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
    if (a.enabl == 'Y' && !a.gone.load() && strcmp(a.name, w) == 0 &&
        (a.avail.load() != 'E' || SqFilesChanged(a))) {
      an = i;
      break;
    }
  }
  if (an < 0) {
    Reply(id, LOG_REPLY, s_GR1);
    return 0;
  }
  RequestGroup(id, an);
  const Area_* held = SessArea(id);
  if (!held) {
    // The load failed: give the group up again, so that nothing reads
    // summaries that are not there.
    RequestGroup(id, -1);
    Reply(id, LOG_REPLY, s_GR1);
    return 0;
  }
  const Area_& a = *held;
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
  const Area_& a = Held(id);
  if (n < ArtLow(a) || n > ArtHigh(a)) {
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
  SendHeadOf(Held(id), art + 1, s, id);
}

void SendHeadOf(const Area_& a, int n, const Sqh_* s, int id) {
  if (HeadersMode == HDR_RFC5536) {
    ArticleSendHead(id, a, n);
    return;
  }
  const int art = n - 1;
  int sock = Sock(id);
  if (!Logged(LOG_TEXT)) {
    // Not logged line by line: the head is put together in one piece.
    const Name_ g = Shown(a);
    const size_t gl = strlen(g.n);
    char h[1024];
    // Translated are the sender and the subject, not the group's name.
    auto translated = [](char* p, const char* field, size_t size) {
      char* e = Put(p, field, strnlen(field, size - 1));
      *e = 0;
      Encod(reinterpret_cast<unsigned char*>(p));
      return e;
    };
    char* p = Put(h, "From: (", 7);
    p = translated(p, s->from, sizeof s->from);
    p = Put(p, ")\r\nPath: Not!Any!Path\r\nNewsgroups: ", 35);
    p = Put(p, g.n, gl);
    p = Put(p, "\r\nSubject: ", 11);
    p = translated(p, s->subj, sizeof s->subj);
    p = Put(p, "\r\nMessage-ID: <", 15);
    p = Put(p, s->msgid);
    p = Put(p, ">\r\nDate: ", 9);
    p = Put(p, s->date);
    p = Put(p, "\r\nXref: ", 8);
    p = Put(p, PseudoHost, strlen(PseudoHost));
    *p++ = ' ';
    p = Put(p, g.n, gl);
    *p++ = ':';
    p = PutNum(p, art + 1);
    p = Put(p, "\r\n", 2);
    SendBytes(h, size_t(p - h), sock);
    return;
  }
  char tstr[514];
  snprintf(tstr, sizeof tstr, "From: (%.*s)\r\n", int(FromOf(*s).size()), FromOf(*s).data());
  WLog(id, LOG_TEXT, tstr);
  Encod(reinterpret_cast<unsigned char*>(tstr));
  SendStr(tstr, sock);
  Reply(id, LOG_TEXT, "Path: Not!Any!Path\r\n");
  snprintf(tstr, sizeof tstr, "Newsgroups: %s\r\n", Shown(a).n);
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Subject: %.*s\r\n", int(SubjOf(*s).size()), SubjOf(*s).data());
  Encod(reinterpret_cast<unsigned char*>(tstr));
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Message-ID: <%s>\r\n", s->msgid);
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Date: %s\r\n", s->date);
  Reply(id, LOG_TEXT, tstr);
  snprintf(tstr, sizeof tstr, "Xref: %s %s:%d\r\n", PseudoHost, Shown(a).n, art + 1);
  Reply(id, LOG_TEXT, tstr);
}

void ClassicSizes(Sqh_& h, const char* areaname, int n) {
  // Octets of the lines SendHead writes, each with its CR LF: "From: (f)",
  // "Path: Not!Any!Path", "Newsgroups: g", "Subject: s", "Message-ID: <i>",
  // "Date: d", "Xref: host g:n". Translation maps byte to byte, so it keeps
  // every length.
  char num[12];
  size_t nl = size_t(PutNum(num, n) - num);
  size_t gl = strlen(areaname);
  size_t head = (7 + FromOf(h).size() + 3) + 20 + (12 + gl + 2) + (9 + SubjOf(h).size() + 2) +
                (13 + strnlen(h.msgid, sizeof h.msgid - 1) + 3) +
                (6 + strnlen(h.date, sizeof h.date - 1) + 2) +
                (6 + strlen(PseudoHost) + 1 + gl + 1 + nl + 2);
  // The body: SendBody widens every CR to CR LF, and ARTICLE ends the body
  // with one more CR LF, so a text of k CRs is k + 1 lines.
  size_t crs = 0;
  const char* p = h.p_body;
  const char* e = p + (h.blen > 0 ? h.blen : 0);
  while (p < e && (p = static_cast<const char*>(memchr(p, '\r', size_t(e - p))))) {
    ++crs;
    ++p;
  }
  size_t body = size_t(h.blen > 0 ? h.blen : 0) + crs + 2;
  size_t total = head + 2 + body;
  h.bytes = total > size_t(INT32_MAX) ? INT32_MAX : int32_t(total);
  h.lines = crs + 1 > size_t(INT32_MAX) ? INT32_MAX : int32_t(crs + 1);
}

// Sends the text with every CR widened to CR LF. A line that begins with '.'
// gets a second one, so that the text can never end the reply early.
void SendBody(int art, int id) {
  const Sqh_* s = Summary(id, art + 1);
  if (!s) return;
  SendBodyOf(Held(id), art + 1, s, id);
}

const char* BodyEnd() { return HeadersMode == HDR_RFC5536 ? ".\r\n" : "\r\n.\r\n"; }

namespace {
// The body logged line by line: the text goes out in pieces of about 500
// characters, each one translated, logged and sent by itself. Pieces may
// split lines, so line starts are tracked across pieces. A piece ends at a
// NUL byte, as a logged line does.
void SendBodyPieces(const unsigned char* p, const unsigned char* end, int id) {
  int sock = Sock(id);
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

// A text being widened, dot-stuffed and translated straight into the
// output: where it stands, and the next CR and LF at or after that (end when
// there is none).
struct Widening {
  const unsigned char* p;
  const unsigned char* end;
  const unsigned char* cr;
  const unsigned char* lf;
  bool bol = true;
  const unsigned char* xl = nullptr;  // a byte's translation, or null for none
};

const unsigned char* Next(const unsigned char* p, const unsigned char* end, unsigned char c) {
  const void* q = memchr(p, c, static_cast<size_t>(end - p));
  return q ? static_cast<const unsigned char*>(q) : end;
}

// Writes what fits of the rest of the text into o (room bytes, at least two)
// and returns the bytes written.
size_t Widen(Widening& w, unsigned char* o, size_t room) {
  unsigned char* const o0 = o;
  unsigned char* const oe = o + room;
  while (w.p < w.end) {
    if (w.cr < w.p) w.cr = Next(w.p, w.end, '\r');
    // An LF is looked for up to the next CR only: most texts have none.
    if (w.lf < w.p) w.lf = Next(w.p, w.cr, '\n');
    if (w.bol && *w.p == '.') {
      if (oe - o < 2) break;
      *o++ = '.';
      *o++ = '.';
      ++w.p;
      w.bol = false;
      continue;
    }
    const unsigned char* stop = std::min(w.cr, w.lf);
    if (stop > w.p) {
      const size_t k = std::min(static_cast<size_t>(stop - w.p), static_cast<size_t>(oe - o));
      if (!k) break;
      if (w.xl)
        for (size_t i = 0; i < k; ++i) o[i] = w.xl[w.p[i]];
      else
        memcpy(o, w.p, k);
      o += k;
      w.p += k;
      w.bol = false;
      continue;
    }
    if (*w.p == '\r') {
      if (oe - o < 2) break;
      *o++ = '\r';
      *o++ = '\n';
    } else {
      if (o == oe) break;
      *o++ = '\n';
    }
    ++w.p;
    w.bol = true;
  }
  return static_cast<size_t>(o - o0);
}
}  // namespace

void SendBodyOf(const Area_& a, int n, const Sqh_* s, int id) {
  if (HeadersMode == HDR_RFC5536) {
    // Every line of this body ends with CR LF: the terminator is ".\r\n".
    ArticleSendBody(id, a, n);
    return;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s->p_body);
  const unsigned char* end = p ? p + (s->blen > 0 ? s->blen : 0) : nullptr;
  if (!p) {
    // Read from the base: a text that is gone by now is sent empty.
    if (TextFor != s && !FetchText(a, s)) TextBuf.clear();
    TextFor = nullptr;
    p = reinterpret_cast<const unsigned char*>(TextBuf.data());
    end = p + TextBuf.size();
  }
  // A Squish text ends at its first NUL, as loaded and as read when sent;
  // the tail lines of a JAM text may hold one.
  if (Logged(LOG_BODY) || (a.fmt != 'S' && memchr(p, 0, static_cast<size_t>(end - p)))) {
    SendBodyPieces(p, end, id);
    return;
  }
  Widening w{p, end, Next(p, end, '\r'), nullptr};
  w.lf = Next(p, w.cr, '\n');
  unsigned char xl[256];
  if (enc_bf[0]) {
    // Bytes from 0x80 up as Encod maps them: an entry of 0 leaves its byte.
    for (int c = 0; c < 256; ++c)
      xl[c] = static_cast<unsigned char>(c >= 0x80 && enc_bf[c - 0x80] ? enc_bf[c - 0x80] : c);
    w.xl = xl;
  }
  const int sock = Sock(id);
  while (w.p < w.end) {
    size_t room;
    if (char* o = TcpRoom(sock, 2, &room)) {
      TcpCommit(Widen(w, reinterpret_cast<unsigned char*>(o), room));
    } else {
      unsigned char buf[4096];
      SendBytes(reinterpret_cast<char*>(buf), Widen(w, buf, sizeof buf), sock);
    }
  }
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
    const ArtRec_* r = ArticleRec(Held(id), n);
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
  if (body && !FetchText(Held(id), s)) {
    Reply(id, LOG_REPLY, s_A1);  // the base no longer holds it
    return 0;
  }
  if (body && !Logged(LOG_TEXT)) {
    char* p = Put(tstr, "220 ", 4);
    p = PutNum(p, n);
    p = Put(p, " <", 2);
    p = Put(p, s->msgid);
    p = Put(p, "> article retrieved - head and body follow\r\n", 44);
    SendBytes(tstr, size_t(p - tstr), sock);
  } else if (body) {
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
  const Area_& a = Held(id);
  int first = ArtLow(a), last = ArtHigh(a);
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
  const Area_& ha = Held(id);
  for (int n = ArtFind(ha, nb) ? nb : ArtNext(ha, nb); n >= 0 && n <= ne; n = ArtNext(ha, n)) {
    const Sqh_* s = Summary(id, n);
    if (!s) break;
    if (HeadersMode == HDR_RFC5536) {
      ArticleSendOver(id, Held(id), n);
      continue;
    }
    // "%d\t%s\t(%s)\t%s\t<%s>\t\t\t\r\n", built by hand: this is the hot
    // loop of a newsreader entering a group. Every field is bounded by its
    // size, so the line always fits.
    char* p = PutOverFields(tstr, n, s);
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
  const Area_& ha = Held(id);
  for (int n = ArtFind(ha, nb) ? nb : ArtNext(ha, nb); n >= 0 && n <= ne; n = ArtNext(ha, n)) {
    const Sqh_* s = Summary(id, n);
    if (!s) break;
    if (HeadersMode == HDR_RFC5536) {
      ArticleSendHdr(id, Held(id), n, vn);
      continue;
    }
    switch (vn) {
      case 0: snprintf(tstr, sizeof tstr, "%d %.*s\r\n", n, int(SubjOf(*s).size()), SubjOf(*s).data()); break;
      case 1: snprintf(tstr, sizeof tstr, "%d (%.*s)\r\n", n, int(FromOf(*s).size()), FromOf(*s).data()); break;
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
  snprintf(tstr, sizeof tstr, "Total/Enabled %d/%d areas\r\n.\r\n", NArTot.load(), NAreas.load());
  Reply(id, LOG_TEXT, tstr);
  return 0;
}

