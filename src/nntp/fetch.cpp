// The one fetch of both command sets, the overview listing, and the
// session's output as the article form writes to it (see fetch.h).
#include "nntp/fetch.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "form/article.h"
#include "form/put.h"
#include "nntp/cmds.h"
#include "nntp/reply.h"

namespace {

// The session's output as the article form writes to it: log lines under
// the text and body categories, the socket through the session's buffer.
class SessionOut final : public FormOut {
 public:
  explicit SessionOut(int id) : id_(id), sock_(Sock(id)) {}
  bool Logged(Part p) const override { return ::Logged(Mask(p)); }
  void Log(Part p, const char* text) override { WLog(id_, Mask(p), text); }
  void Send(const char* text) override { SendStr(text, sock_); }
  void Bytes(const char* b, size_t n) override { SendBytes(b, n, sock_); }
  char* Room(size_t want, size_t* room) override { return TcpRoom(sock_, want, room); }
  void Commit(size_t n) override { TcpCommit(n); }

 private:
  static int Mask(Part p) { return p == BODY ? LOG_BODY : LOG_TEXT; }
  int id_, sock_;
};

// The text of a snapshot that keeps none, read from the base (one per
// session thread).
thread_local std::string TextBuf;

// The stored text of summary s of snapshot record a into *out, read from the
// base when the snapshot keeps no texts. False when the article is gone
// from the base.
bool TextOf(const Area_& a, const Sqh_* s, std::string_view* out) {
  if (s->p_body || !a.pTxt || !a.pSqh) {
    *out = s->p_body ? std::string_view(s->p_body, size_t(s->blen > 0 ? s->blen : 0))
                     : std::string_view();
    return true;
  }
  if (!SqReadText(a, int32_t(s - a.pSqh), &TextBuf)) return false;
  *out = TextBuf;
  return true;
}

}  // namespace

FormArt ArtOf(const Snapshot& sn, const Sqh_* s, int n, const Name_& g) {
  const Area_& a = sn.rec;
  FormArt x;
  x.s = s;
  x.r = a.pSqh && s >= a.pSqh ? ArticleRecAt(a, int32_t(s - a.pSqh)) : nullptr;
  x.n = n;
  x.group = g.n;
  x.nul = a.fmt != 'S';
  return x;
}

size_t FetchStatus(char* out, FetchKind k, int n, std::string_view id) {
  char* p = Put(out, s_FETCH[k].code, 4);
  p = PutNum(p, n);
  p = Put(p, " <", 2);
  p = Put(p, id.substr(0, 299));
  p = Put(p, std::string_view(s_FETCH[k].rest));
  *p = 0;
  return size_t(p - out);
}

void SendArticle(int id, const Target_& t, FetchKind k, int status_mask) {
  const Area_& a = t.snap->rec;
  const bool body = k == F_ART || k == F_BD;
  std::string_view text;
  if (body && !TextOf(a, t.s, &text)) {
    Reply(id, LOG_REPLY, t.byid ? s_A3 : s_A1);  // the base no longer holds it
    return;
  }
  const Form& form = TheForm();
  const Name_ g = Shown(a);
  const FormArt x = ArtOf(*t.snap, t.s, t.n, g);
  const std::string_view mid = form.Id(x);
  char tstr[514];
  FetchStatus(tstr, k, t.byid ? 0 : t.n, mid);
  Reply(id, status_mask, tstr);
  if (k == F_ST) return;
  const int sock = Sock(id);
  SessionOut o(id);
  if (k != F_BD) form.Head(x, o);
  if (k == F_HD) {
    SendStr(s_END, sock);
    return;
  }
  if (k == F_ART) SendStr("\r\n", sock);
  form.Body(x, text, o);
  SendStr(form.BodyEnd(), sock);
}

void SendOverview(int id, const Snapshot& sn, int n, int ne) {
  const Area_& a = sn.rec;
  const int sock = Sock(id);
  if (a.pOvr && !Logged(LOG_TEXT)) {
    // The lines of articles n .. ne stand one after the other in the block:
    // from n's up to that of the next article above ne.
    const int next = sn.Next(ne);
    const int32_t e = next < 0 ? a.nmes.load(std::memory_order_relaxed) : sn.Pos(next);
    const uint32_t from = a.pOvo[sn.Pos(n)], to = a.pOvo[e];
    SendBytes(a.pOvr + from, to - from, sock);
    SendStr(s_END, sock);
    return;
  }
  const Form& form = TheForm();
  const Name_ g = Shown(a);
  std::string l;
  for (int guard = 0, nb = n; n >= 0 && n <= ne && guard <= ne - nb; ++guard) {
    if (const Sqh_* s = sn.Find(n)) {
      l.clear();
      form.OverLine(ArtOf(sn, s, n, g), &l);
      if (!l.empty()) Reply(id, LOG_TEXT, l.c_str());
    }
    n = sn.Next(n);
  }
  SendStr(s_END, sock);
}
