// Replies of the sessions under Headers rfc5536: the header, body and
// overview fields built by article.cpp, sent as they stand.
#include <strings.h>

#include <cstring>
#include <string>

#include "form/article.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "nntp/tcp.h"


namespace {
int Sock(int id) { return pTId[id].socket.load(std::memory_order_relaxed); }

void Send(int id, int mask, const std::string& s) {
  WLog(id, mask, s.c_str());
  SendStr(s.c_str(), Sock(id));
}

// A field value on one line: folding removed, a TAB as a blank.
void Unfolded(std::string_view v, std::string* out) {
  for (char c : v) {
    if (c == '\r' || c == '\n') continue;
    out->push_back(c == '\t' ? ' ' : c);
  }
}
}  // namespace

void ArticleSendHead(int id, const Area_& a, int n) {
  const ArtRec_* r = ArticleRec(a, n);
  if (!r) return;
  Send(id, LOG_TEXT, std::string(r->head, r->hlen));
}

void ArticleSendBody(int id, const Area_& a, int n) {
  const ArtRec_* r = ArticleRec(a, n);
  if (!r) return;
  std::string b;
  b.reserve(size_t(r->bytes) > r->hlen ? size_t(r->bytes) - r->hlen : 0);
  ArticleBody(*r, &b);
  Send(id, LOG_BODY, b);
}

void ArticleOverLine(const ArtRec_& r, int n, std::string* l) {
  PutU(l, unsigned(n));
  for (int f = 0; f < AF_N; f++) {
    *l += '\t';
    std::string_view v = r.Field(ArtField(f));
    if (v.find('\r') == std::string_view::npos)
      *l += v;
    else
      Unfolded(v, l);
  }
  *l += '\t';
  PutU(l, unsigned(r.bytes));
  *l += '\t';
  PutU(l, unsigned(r.lines));
  *l += "\r\n";
}

bool ArticleHdrValue(const ArtRec_& r, const char* field, std::string* out) {
  out->clear();
  if (!strcasecmp(field, ":bytes")) return PutU(out, unsigned(r.bytes)), true;
  if (!strcasecmp(field, ":lines")) return PutU(out, unsigned(r.lines)), true;
  const size_t fl = strlen(field);
  std::string_view h(r.head, r.hlen);
  for (size_t at = 0; at < h.size();) {
    size_t e = h.find("\r\n", at);
    if (e == std::string_view::npos) e = h.size();
    std::string_view line = h.substr(at, e - at);
    if (line.size() > fl && line[fl] == ':' && !strncasecmp(line.data(), field, fl)) {
      // The value runs on over folded lines, which start with a blank.
      size_t vs = at + fl + 1;
      while (vs < e && h[vs] == ' ') ++vs;
      size_t ve = e;
      while (ve + 2 < h.size() && (h[ve + 2] == ' ' || h[ve + 2] == '\t')) {
        size_t nx = h.find("\r\n", ve + 2);
        ve = nx == std::string_view::npos ? h.size() : nx;
      }
      Unfolded(h.substr(vs, ve - vs), out);
      return true;
    }
    at = e + 2;
  }
  return false;
}

void ArticleSendOver(int id, const Area_& a, int n) {
  const ArtRec_* r = ArticleRec(a, n);
  if (!r) return;
  // The hot loop of a reader entering a group: one buffer per thread, no
  // allocation once it has grown.
  static thread_local std::string l;
  l.clear();
  ArticleOverLine(*r, n, &l);
  WLog(id, LOG_TEXT, l.c_str());
  SendStr(l.c_str(), Sock(id));
}

void ArticleSendHdr(int id, const Area_& a, int n, int vn) {
  const ArtRec_* r = ArticleRec(a, n);
  if (!r) return;
  std::string l = std::to_string(n) + " ";
  static const ArtField fs[] = {AF_SUBJ, AF_FROM, AF_DATE, AF_ID};
  if (vn >= 0 && vn < 4) {
    Unfolded(r->Field(fs[vn]), &l);
  } else {
    std::string_view h(r->head, r->hlen);
    size_t x = h.find("\r\nXref: ");
    if (x != std::string_view::npos) Unfolded(h.substr(x + 8, h.find("\r\n", x + 8) - x - 8), &l);
  }
  l += "\r\n";
  Send(id, LOG_TEXT, l);
}
