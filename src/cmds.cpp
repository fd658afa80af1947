#include "cmds.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "access.h"
#include "article.h"
#include "cfg.h"
#include "msgid.h"
#include "server.h"
#include "sq.h"
#include "tcp.h"
#include "wildmat.h"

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

// The snapshot of the session's group, or of the area it holds besides its
// group; an empty record when there is none.
const Area_& Held(int id) {
  static const Area_* none = new Area_;
  const Area_* a = SessArea(id);
  return a ? *a : *none;
}
const Area_& HeldBeside(int id) {
  static const Area_* none = new Area_;
  const Area_* a = HoldArea(id);
  return a ? *a : *none;
}

// The text of a snapshot that keeps no texts, read from the base for the
// summary TextFor (session thread).
thread_local std::string TextBuf;
thread_local const Sqh_* TextFor = nullptr;

// Reads the text of summary s of snapshot a when the snapshot keeps no
// texts. False when the article is gone from the base.
bool FetchText(const Area_& a, const Sqh_* s) {
  if (s->p_body || !a.pTxt || !a.pSqh) return true;
  TextFor = s;
  if (SqReadText(a, int32_t(s - a.pSqh), &TextBuf)) return true;
  TextFor = nullptr;
  return false;
}

// Summary of article n of the session's group, or null when there is none.
const Sqh_* Summary(int id, int n) {
  const Area_* a = SessArea(id);
  return a ? ArtFind(*a, n) : nullptr;
}

// The gateway-form record of summary s of area a, or null.
const ArtRec_* RecOf(const Area_& a, const Sqh_* s) {
  if (!a.pSqh || s < a.pSqh) return nullptr;
  return ArticleRecAt(a, int32_t(s - a.pSqh));
}

// The Message-ID of article n (summary s) of a as its head shows it, without
// angle brackets, NUL-terminated in buf (size bytes) when it must be copied.
const char* ShownId(const Area_& a, int, const Sqh_* s, char* buf, size_t size) {
  if (HeadersMode != HDR_RFC5536) return s->msgid;
  const ArtRec_* r = RecOf(a, s);
  std::string_view v = r ? ArticleIdCore(*r) : std::string_view();
  snprintf(buf, size, "%.*s", int(v.size()), v.data());
  return buf;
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
char* Put(char* p, std::string_view v) {
  memcpy(p, v.data(), v.size());
  return p + v.size();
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
  Reply(id, LOG_REPLY, s_HELLO);
  return 0;
}

int F_MODE(char* rstr, int id) {
  Tok(rstr);
  char* w = Tok(nullptr);
  if (!w || strcasecmp(w, "READER") != 0) return RC_SYNTAX;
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
  const unsigned char* end = p + (s->blen > 0 ? s->blen : 0);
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
    char* p = PutNum(tstr, n);
    p = Put(p, "\t", 1);
    p = Put(p, SubjOf(*s));
    p = Put(p, "\t(", 2);
    p = Put(p, FromOf(*s));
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

// ================================================================ full set
//
// The reader commands of RFC 3977 (Commands rfc3977). Arguments keep the
// case the client sent; command words, keywords and group names are matched
// regardless of case.

namespace {

const char s_POST[] = "440 posting not permitted\r\n";
const char s_NEXT[] = "421 no next article in this group\r\n";
const char s_LAST[] = "422 no previous article in this group\r\n";
const char s_RANGE[] = "423 no articles in that range\r\n";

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

bool Offered(const Area_& a) {
  return a.avail.load() != 'E' && a.enabl == 'Y' && !a.gone.load();
}

// An area whose load failed is tried again once its files have changed.
int FindGroup(const char* w) {
  for (int i = 0; i < NArTot; ++i) {
    const Area_& a = pAreas[i];
    if (a.enabl == 'Y' && !a.gone.load() && strcasecmp(a.name, w) == 0 &&
        (a.avail.load() != 'E' || SqFilesChanged(a)))
      return i;
  }
  return -1;
}

// An article that a command names: the area, its number there, its summary;
// byid when named by message id (the reply then shows number 0).
struct Target_ {
  const Area_* a = nullptr;
  int n = 0;
  const Sqh_* s = nullptr;
  bool byid = false;
};

// The article of index position pos of snapshot a, when that position holds
// the id. Under unique numbering the summaries may stand in another order
// than the index: the id is then looked for among all of them.
bool Verify(const Area_& a, int32_t pos, const char* core, size_t len, Target_* t) {
  const int32_t cnt = a.nmes.load();
  if (a.avail.load() != 'D' || !a.pSqh) return false;
  auto holds = [&](int32_t p) {
    if (p < 0 || p >= cnt) return false;
    const std::string_view real = LoadedId(a, p);
    return real.size() == len && memcmp(real.data(), core, len) == 0;
  };
  if (!holds(pos)) {
    if (ArtNumbers != 1) return false;
    pos = -1;
    for (int32_t p = 0; p < cnt && pos < 0; ++p)
      if (holds(p)) pos = p;
    if (pos < 0) return false;
  }
  t->a = &a;
  t->n = ArtAt(a, pos);
  t->s = ArtFind(a, t->n);
  t->byid = true;
  return t->s != nullptr;
}

// Looks the id up across all offered areas. An article of the session's
// group is served from it; one of another area is served after the session
// has taken a hold of that area (the hold stays until the next lookup in yet
// another area, a group selection or the end of the session).
bool FindById(int id, const char* arg, Target_* t) {
  ThreadId_& th = pTId[id];
  const char* core = arg + 1;
  const size_t len = strlen(arg) - 2;
  const int g = th.grp_gr.load(std::memory_order_acquire);
  IdHit_ hits[8];
  int k = MsgIdxFind(core, len, hits, 8, 0);
  if (k < 0) {
    // The index is still being built: the current group first, then wait.
    if (g >= 0) {
      const int32_t n = Held(id).nmes.load();
      for (int32_t pos = 0; pos < n; ++pos)
        if (Verify(Held(id), pos, core, len, t)) return true;
    }
    k = MsgIdxFind(core, len, hits, 8, kIdxWaitMs);
    if (k < 0) return false;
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
      if (FindById(id, arg, t)) return 0;
      Reply(id, LOG_REPLY, s_A3);
      return 1;
    }
    if (!AllDigits(arg)) return -1;
  }
  int g = th.grp_gr.load(std::memory_order_acquire);
  if (g < 0) {
    Reply(id, LOG_REPLY, s_G1);
    return 1;
  }
  const Area_& a = Held(id);
  int n;
  if (!arg) {
    n = th.article.load(std::memory_order_relaxed);
    if (n < 0 || !ArtFind(a, n)) {
      Reply(id, LOG_REPLY, s_A2);
      return 1;
    }
  } else {
    n = Digits(arg, arg + strlen(arg));
    if (!ArtFind(a, n)) {
      Reply(id, LOG_REPLY, s_A1);
      return 1;
    }
    th.article.store(n, std::memory_order_relaxed);
  }
  t->a = &a;
  t->n = n;
  t->s = ArtFind(a, n);
  return 0;
}

// A range argument "n", "n-" or "n-m" of the group. False when malformed.
bool Range3(const Area_& a, const char* arg, int* nb, int* ne) {
  switch (ReadRange(arg, nb, ne)) {
    case 1: *ne = *nb; break;
    case 2:
      // "n-" followed by anything but the end is no range.
      if (arg[strlen(arg) - 1] != '-') return false;
      *ne = ArtHigh(a);
      break;
    case 3: break;
    default: return false;
  }
  return true;
}

// The current article becomes the group's first, or none when it is empty.
void SetFirst(int id, const Area_& a) {
  int lo = ArtLow(a);
  pTId[id].article.store(ArtFind(a, lo) ? lo : -1, std::memory_order_relaxed);
}

// Selects group w for the session. The area's number, or -1 when a 411 has
// been sent.
int Select(int id, const char* w) {
  int an = FindGroup(w);
  if (an >= 0) {
    RequestGroup(id, an);
    if (!SessArea(id)) {
      RequestGroup(id, -1);
      an = -1;
    }
  }
  if (pTId[id].hold_gr.load(std::memory_order_acquire) >= 0) RequestHold(id, -1);
  if (an < 0) {
    Reply(id, LOG_REPLY, s_GR1);
    return -1;
  }
  SetFirst(id, Held(id));
  return an;
}

char* PutOverview(char* p, int n, const Sqh_* s) {
  p = PutNum(p, n);
  p = Put(p, "\t", 1);
  p = Put(p, SubjOf(*s));
  p = Put(p, "\t(", 2);
  p = Put(p, FromOf(*s));
  p = Put(p, ")\t", 2);
  p = Put(p, s->date);
  p = Put(p, "\t<", 2);
  p = Put(p, s->msgid);
  p = Put(p, ">\t\t", 3);
  p = PutNum(p, s->bytes);
  p = Put(p, "\t", 1);
  p = PutNum(p, s->lines);
  p = Put(p, "\r\n", 2);
  *p = 0;
  return p;
}

// The overview line of article n (summary s of area a), translated, with its
// CR LF: in buf (600 bytes) under the classic header form, in a buffer of
// the thread under the gateway form, whose lines have no fixed bound.
std::string_view OverLine(const Area_& a, int n, const Sqh_* s, char* buf) {
  if (HeadersMode == HDR_RFC5536) {
    static thread_local std::string l;
    l.clear();
    if (const ArtRec_* r = RecOf(a, s)) ArticleOverLine(*r, n, &l);
    return l;
  }
  size_t k = size_t(PutOverview(buf, n, s) - buf);
  Encod(reinterpret_cast<unsigned char*>(buf));
  return std::string_view(buf, k);
}

// The value of header field (or metadata item) f of article n of a, as the
// head shows it; empty for a field the head does not have.
void HdrValue(const char* f, const Area_& a, int n, const Sqh_* s, char* out, size_t size) {
  if (HeadersMode == HDR_RFC5536) {
    std::string v;
    const ArtRec_* r = RecOf(a, s);
    if (r && ArticleHdrValue(*r, f, &v)) snprintf(out, size, "%s", v.c_str());
    else out[0] = 0;
    return;
  }
  if (!strcasecmp(f, "Subject")) snprintf(out, size, "%.*s", int(SubjOf(*s).size()), SubjOf(*s).data());
  else if (!strcasecmp(f, "From")) snprintf(out, size, "(%.*s)", int(FromOf(*s).size()), FromOf(*s).data());
  else if (!strcasecmp(f, "Date")) snprintf(out, size, "%s", s->date);
  else if (!strcasecmp(f, "Message-ID")) snprintf(out, size, "<%s>", s->msgid);
  else if (!strcasecmp(f, "Path")) snprintf(out, size, "Not!Any!Path");
  else if (!strcasecmp(f, "Newsgroups")) snprintf(out, size, "%s", Shown(a).n);
  else if (!strcasecmp(f, "Xref")) snprintf(out, size, "%s %s:%d", PseudoHost, Shown(a).n, n);
  else if (!strcasecmp(f, ":bytes")) snprintf(out, size, "%d", s->bytes);
  else if (!strcasecmp(f, ":lines")) snprintf(out, size, "%d", s->lines);
  else out[0] = 0;
}

enum FetchKind { F_ART, F_HD, F_BD, F_ST };

int Fetch3(char* rstr, int id, FetchKind k) {
  char* w[1];
  if (!Args(rstr, w, 1)) return RC_SYNTAX;
  Target_ t;
  int r = Resolve(id, w[0], &t);
  if (r < 0) return RC_SYNTAX;
  if (r > 0) return 0;
  if ((k == F_ART || k == F_BD) && !FetchText(*t.a, t.s)) {
    Reply(id, LOG_REPLY, t.byid ? s_A3 : s_A1);  // the base no longer holds it
    return 0;
  }
  static const char* const what[] = {"220 %d <%s> article retrieved - head and body follow\r\n",
                                     "221 %d <%s> article retrieved - head follows\r\n",
                                     "222 %d <%s> article retrieved - body follows\r\n",
                                     "223 %d <%s> article retrieved - request text separately\r\n"};
  char tstr[514];
  char idb[300];
  snprintf(tstr, sizeof tstr, what[k], t.byid ? 0 : t.n, ShownId(*t.a, t.n, t.s, idb, sizeof idb));
  Reply(id, LOG_REPLY, tstr);
  int sock = Sock(id);
  if (k == F_ART || k == F_HD) SendHeadOf(*t.a, t.n, t.s, id);
  if (k == F_ART) SendStr("\r\n", sock);
  if (k == F_ART || k == F_BD) {
    SendBodyOf(*t.a, t.n, t.s, id);
    SendStr(BodyEnd(), sock);
  } else if (k == F_HD) {
    SendStr(s_END, sock);
  }
  return 0;
}

// OVER and HDR: by message id, by range or for the current article. Calls
// line(area, number shown, real number, summary) for each article, between
// the status line `ok` and the end line. legacy: an empty range gets an
// empty list (XOVER, XHDR) instead of 423.
// True when article lines go to a log and must therefore be sent one by one.
bool TextLogged() { return (ELogS & LOG_TEXT) || ((ELogF & LOG_TEXT) && LogPath[0]); }

// block: the area's ready overview lines may be sent as one piece (OVER).
template <typename Line>
int Listing(int id, const char* arg, const char* ok, bool legacy, Line line, bool block = false) {
  ThreadId_& th = pTId[id];
  if (arg && MsgIdArg(arg) != 0) {
    Target_ t;
    int r = Resolve(id, arg, &t);
    if (r < 0) return RC_SYNTAX;
    if (r > 0) return 0;
    Reply(id, LOG_REPLY, ok);
    line(*t.a, 0, t.n, t.s);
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
  const Area_& a = Held(id);
  int nb, ne;
  if (!arg) {
    Target_ t;
    int r = Resolve(id, nullptr, &t);
    if (r > 0) return 0;
    nb = ne = t.n;
  } else if (!Range3(a, arg, &nb, &ne)) {
    return RC_SYNTAX;
  }
  int n = ArtFind(a, nb) ? nb : ArtNext(a, nb);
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
  if (block && a.pOvr && !TextLogged()) {
    // Positions of articles n .. ne are consecutive: one piece of the block.
    const int last = std::min(ne, ArtHigh(a));
    const uint32_t b = a.pOvo[ArtPos(a, n)], e = a.pOvo[ArtPos(a, last) + 1];
    SendBytes(a.pOvr + b, e - b, Sock(id));
    SendStr(s_END, Sock(id));
    return 0;
  }
  for (int guard = 0; n >= 0 && n <= ne && guard <= ne - nb; ++guard) {
    const Sqh_* s = ArtFind(a, n);
    if (s) line(a, n, n, s);
    n = ArtNext(a, n);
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
  snprintf(tstr, sizeof tstr, "%s %d %d n\r\n", Shown(a).n, ArtHigh(a), ArtLow(a));
  Reply(id, LOG_TEXT, tstr);
}

}  // namespace

void BuildOverview(Area_& a) {
  free(a.pOvr);
  free(a.pOvo);
  a.pOvr = nullptr;
  a.pOvo = nullptr;
  const int32_t n = a.nmes.load();
  if (!a.pSqh || n <= 0) return;
  uint32_t* off = static_cast<uint32_t*>(malloc((size_t(n) + 1) * sizeof(uint32_t)));
  size_t cap = size_t(n) * 128, len = 0;
  char* blk = static_cast<char*>(malloc(cap));
  char line[600];
  for (int32_t i = 0; off && blk && i < n; ++i) {
    off[i] = uint32_t(len);
    const int num = ArtAt(a, i);
    const std::string_view ln = OverLine(a, num, &a.pSqh[i], line);
    const size_t k = ln.size();
    while (blk && len + k > cap) {
      size_t ncap = cap * 2;
      char* nb = ncap > UINT32_MAX ? nullptr : static_cast<char*>(realloc(blk, ncap));
      if (!nb) {
        free(blk);
        blk = nullptr;
        break;
      }
      blk = nb;
      cap = ncap;
    }
    if (!blk) break;
    memcpy(blk + len, ln.data(), k);
    len += k;
  }
  if (!off || !blk) {
    free(off);
    free(blk);
    return;
  }
  off[n] = uint32_t(len);
  a.pOvr = blk;
  a.pOvo = off;
}

namespace {
// Sizes and overview lines of every article, once per load.
void CompleteSummaries(Area_& a) {
  const int32_t n = a.nmes.load();
  for (int32_t i = 0; a.pSqh && i < n; ++i) {
    Sqh_& h = a.pSqh[i];
    if (HeadersMode != HDR_RFC5536) {
      ClassicSizes(h, a.name, ArtAt(a, i));
    } else if (const ArtRec_* r = ArticleRecAt(a, i)) {
      h.bytes = r->bytes;
      h.lines = r->lines;
    } else {
      h.bytes = h.lines = 0;
    }
  }
  BuildOverview(a);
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

int F_GROUP3(char* rstr, int id) {
  char* w[1];
  if (!Args(rstr, w, 1) || !w[0]) return RC_SYNTAX;
  int an = Select(id, w[0]);
  if (an < 0) return 0;
  const Area_& a = Held(id);
  char tstr[514];
  snprintf(tstr, sizeof tstr, "211 %d %d %d %s group selected\r\n", a.nmes.load(), ArtLow(a),
           ArtHigh(a), Shown(a).n);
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
  const Area_& a = Held(id);
  if (w[1]) {
    if (!Range3(a, w[1], &nb, &ne)) return RC_SYNTAX;
  } else {
    nb = ArtLow(a);
    ne = ArtHigh(a);
  }
  char tstr[514];
  snprintf(tstr, sizeof tstr, "211 %d %d %d %s list follows\r\n", a.nmes.load(), ArtLow(a),
           ArtHigh(a), Shown(a).n);
  Reply(id, LOG_REPLY, tstr);
  int n = ArtFind(a, nb) ? nb : ArtNext(a, nb);
  for (int guard = 0; n >= 0 && n <= ne && guard <= ne - nb; ++guard) {
    char* p = PutNum(tstr, n);
    Put(p, "\r\n", 3);
    Reply(id, LOG_TEXT, tstr);
    n = ArtNext(a, n);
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
  const Area_& a = Held(id);
  int cur = th.article.load(std::memory_order_relaxed);
  if (cur < 0 || !ArtFind(a, cur)) {
    Reply(id, LOG_REPLY, s_A2);
    return 0;
  }
  int n = next ? ArtNext(a, cur) : ArtPrev(a, cur);
  const Sqh_* s = n >= 0 ? ArtFind(a, n) : nullptr;
  if (!s) {
    Reply(id, LOG_REPLY, next ? s_NEXT : s_LAST);
    return 0;
  }
  th.article.store(n, std::memory_order_relaxed);
  char tstr[514];
  snprintf(tstr, sizeof tstr, "223 %d <%s> article retrieved - request text separately\r\n", n,
           s->msgid);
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
  int sock = Sock(id);
  return Listing(id, w[0], "224 overview information follows\r\n", legacy,
                 [id, sock](const Area_& a, int shown, int, const Sqh_* s) {
                   char tstr[600];
                   const std::string_view ln = OverLine(a, shown, s, tstr);
                   WLog(id, LOG_TEXT, ln.data());
                   SendStr(ln.data(), sock);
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
    snprintf(ok, sizeof ok, "225 headers follow\r\n");
  const char* field = w[0];
  int sock = Sock(id);
  return Listing(id, w[1], ok, legacy,
                 [id, sock, field](const Area_& a, int shown, int real, const Sqh_* s) {
                   char v[2048], tstr[2100];
                   HdrValue(field, a, real, s, v, sizeof v);
                   if (v[0])
                     snprintf(tstr, sizeof tstr, "%d %s\r\n", shown, v);
                   else
                     snprintf(tstr, sizeof tstr, "%d\r\n", shown);
                   if (HeadersMode != HDR_RFC5536) Encod(reinterpret_cast<unsigned char*>(tstr));
                   WLog(id, LOG_TEXT, tstr);
                   SendStr(tstr, sock);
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
      if (Offered(a) && (!w[1] || WildMatch(w[1], a.name))) ActiveLine(id, a);
    }
    SendStr(s_END, sock);
    return 0;
  }
  if (IsWord(w[0], "NEWSGROUPS")) {
    if (w[1] && !WildValid(w[1])) return RC_SYNTAX;
    Reply(id, LOG_REPLY, "215 descriptions follow\r\n");
    for (int i = 0; i < NArTot; ++i) {
      const Area_& a = pAreas[i];
      if (!Offered(a) || !a.desc || (w[1] && !WildMatch(w[1], a.name))) continue;
      snprintf(tstr, sizeof tstr, "%s\t%.500s\r\n", Shown(a).n, a.desc);
      Encod(reinterpret_cast<unsigned char*>(tstr));
      Reply(id, LOG_TEXT, tstr);
    }
    SendStr(s_END, sock);
    return 0;
  }
  if (IsWord(w[0], "OVERVIEW.FMT") && !w[1]) {
    Reply(id, LOG_REPLY, s_LI2);
    for (const char* f : {"Subject:", "From:", "Date:", "Message-ID:", "References:", ":bytes",
                          ":lines"}) {
      snprintf(tstr, sizeof tstr, "%s\r\n", f);
      Reply(id, LOG_TEXT, tstr);
    }
    SendStr(s_END, sock);
    return 0;
  }
  if (IsWord(w[0], "HEADERS") && (!w[1] || IsWord(w[1], "MSGID") || IsWord(w[1], "RANGE"))) {
    // Any header field may be asked for; those the head lacks come back empty.
    Reply(id, LOG_REPLY, "215 headers and metadata items supported:\r\n");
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
  Reply(id, LOG_REPLY, "231 list of new newsgroups follows\r\n");
  for (int i = 0; i < NArTot; ++i) {
    const Area_& a = pAreas[i];
    if (Offered(a) && a.born > 0 && a.born >= since) ActiveLine(id, a);
  }
  SendStr(s_END, Sock(id));
  return 0;
}

int F_NEWNEWS(char* rstr, int id) {
  char* w[4];
  if (!Args(rstr, w, 4) || !w[0] || !WildValid(w[0])) return RC_SYNTAX;
  int64_t since;
  if (!ParseWhen(w[1], w[2], w[3], &since)) return RC_SYNTAX;
  Reply(id, LOG_REPLY, "230 list of new articles by message-id follows\r\n");
  ThreadId_& th = pTId[id];
  const int g = th.grp_gr.load(std::memory_order_acquire);
  char tstr[100];
  for (int an = 0; an < NArTot; ++an) {
    const Area_& a = pAreas[an];
    // Areas the index knows to hold nothing as new are not loaded.
    if (!Offered(a) || !WildMatch(w[0], a.name) || MsgIdxNewest(an) < since) continue;
    if (an != g) RequestHold(id, an);
    const Area_& h = an == g ? Held(id) : HeldBeside(id);
    if (h.avail.load() != 'D') continue;
    for (int n = ArtLow(h); n >= 0 && n <= ArtHigh(h); n = ArtNext(h, n)) {
      const Sqh_* s = ArtFind(h, n);
      if (!s || s->arrived < since) continue;
      snprintf(tstr, sizeof tstr, "<%s>\r\n", s->msgid);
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
  char tstr[200];
  snprintf(tstr, sizeof tstr,
           "VERSION 2\r\nREADER\r\nHDR\r\nOVER MSGID\r\n"
           "LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\nNEWNEWS\r\nIMPLEMENTATION ORVEX %s\r\n"
           ".\r\n",
           VerStr);
  Reply(id, LOG_TEXT, tstr);
  return 0;
}

int F_HELP(char* rstr, int id) {
  char* w[1];
  if (!Args(rstr, w, 0)) return RC_SYNTAX;
  Reply(id, LOG_REPLY, "100 help text follows\r\n");
  Reply(id, LOG_TEXT,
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
        "  OVER [range|<message-id>]\r\n"
        "  QUIT\r\n"
        "  STAT [number|<message-id>]\r\n"
        "  XHDR field [range|<message-id>]\r\n"
        "  XOVER [range]\r\n"
        ".\r\n");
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

int F_POST(char*, int id) {
  Reply(id, LOG_REPLY, s_POST);
  return 0;
}
