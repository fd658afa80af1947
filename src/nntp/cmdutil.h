// Helpers of the command handlers that both command sets share: reply
// texts, the session's socket and snapshot, article lookups of the session,
// and the small writers of reply lines. The classic set and the operator
// commands live in cmds.cpp, the full reader set in reader.cpp; both run on
// session threads only.
#pragma once
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "form/article.h"
#include "config/cfg.h"
#include "nntp/cmds.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "nntp/tcp.h"

inline constexpr char s_HELLO[] = "201 orvex server ready - no posting allowed\r\n";
inline constexpr char s_HELLO_POST[] = "200 orvex server ready - posting allowed\r\n";
inline constexpr char s_QUIT[] = "205 closing connection - goodbye!\r\n";
inline constexpr char s_LI1[] = "215 list of newsgroups follows\r\n";
inline constexpr char s_LI2[] = "215 Order of fields in overview database.\r\n";
inline constexpr char s_GR1[] = "411 No such news group\r\n";
inline constexpr char s_G1[] = "412 no newsgroup has been selected\r\n";
inline constexpr char s_A2[] = "420 no current article has been selected\r\n";
inline constexpr char s_A1[] = "423 no such article number in this group\r\n";
inline constexpr char s_A3[] = "430 no such article found\r\n";
inline constexpr char s_XO1[] = "224 data follows \r\n";
inline constexpr char s_ADM[] = "Admin mode\r\n";
inline constexpr char s_DOWN[] = "Down\r\n";
inline constexpr char s_END[] = ".\r\n";

// The fields of the overview lines that XOVER sends, in their order.
inline const char* const OverviewFields[] = {"Subject",    "From",  "Date",  "Message-ID",
                                             "References", "Bytes", "Lines", ""};

inline int Sock(int id) { return pTId[id].socket.load(std::memory_order_relaxed); }

inline void Reply(int id, int mask, const char* text) {
  WLog(id, mask, text);
  SendStr(text, Sock(id));
}

// The snapshot of the session's group, or of the area it holds besides its
// group; an empty record when there is none.
inline const Area_& Held(int id) {
  static const Area_* none = new Area_;
  const Area_* a = SessArea(id);
  return a ? *a : *none;
}
inline const Area_& HeldBeside(int id) {
  static const Area_* none = new Area_;
  const Area_* a = HoldArea(id);
  return a ? *a : *none;
}

// The text of a snapshot that keeps no texts, read from the base for the
// summary TextFor (session thread).
inline thread_local std::string TextBuf;
inline thread_local const Sqh_* TextFor = nullptr;

// Reads the text of summary s of snapshot a when the snapshot keeps no
// texts. False when the article is gone from the base.
inline bool FetchText(const Area_& a, const Sqh_* s) {
  if (s->p_body || !a.pTxt || !a.pSqh) return true;
  TextFor = s;
  if (SqReadText(a, int32_t(s - a.pSqh), &TextBuf)) return true;
  TextFor = nullptr;
  return false;
}

// Summary of article n of the session's group, or null when there is none.
inline const Sqh_* Summary(int id, int n) {
  const Area_* a = SessArea(id);
  return a ? ArtFind(*a, n) : nullptr;
}

// The gateway-form record of summary s of area a, or null.
inline const ArtRec_* RecOf(const Area_& a, const Sqh_* s) {
  if (!a.pSqh || s < a.pSqh) return nullptr;
  return ArticleRecAt(a, int32_t(s - a.pSqh));
}

// The Message-ID of article n (summary s) of a as its head shows it, without
// angle brackets, NUL-terminated in buf (size bytes) when it must be copied.
inline const char* ShownId(const Area_& a, int, const Sqh_* s, char* buf, size_t size) {
  if (HeadersMode != HDR_RFC5536) return s->msgid;
  const ArtRec_* r = RecOf(a, s);
  std::string_view v = r ? ArticleIdCore(*r) : std::string_view();
  snprintf(buf, size, "%.*s", int(v.size()), v.data());
  return buf;
}

// Decimal digits of s (already checked to be digits), saturating at INT_MAX.
inline int Digits(const char* s, const char* e) {
  long long v = 0;
  for (; s < e; ++s) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) v = INT_MAX;
  }
  return static_cast<int>(v);
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the text of a summary field (at most its size - 1 characters).
template <size_t N>
inline char* Put(char* p, const char (&field)[N]) {
  size_t n = strnlen(field, N - 1);
  memcpy(p, field, n);
  return p + n;
}
inline char* Put(char* p, std::string_view v) {
  memcpy(p, v.data(), v.size());
  return p + v.size();
}
inline char* Put(char* p, const char* s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}
inline char* PutNum(char* p, int v) {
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

// The fields that both command sets' classic overview lines begin with:
// "n\tsubject\t(sender)\tdate\t<id>". Every field is bounded by its size.
inline char* PutOverFields(char* p, int n, const Sqh_* s) {
  p = PutNum(p, n);
  p = Put(p, "\t", 1);
  p = Put(p, SubjOf(*s));
  p = Put(p, "\t(", 2);
  p = Put(p, FromOf(*s));
  p = Put(p, ")\t", 2);
  p = Put(p, s->date);
  p = Put(p, "\t<", 2);
  return Put(p, s->msgid);
}
