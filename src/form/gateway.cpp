// The gateway article form (Headers rfc5536) behind the Form interface: the
// records built at load by article.cpp, sent as they stand; the body
// converted by its byte table straight into the session's output. The form
// object is constant; Build runs on the thread that builds a snapshot (one
// at a time, under the form's lock), the rest on session threads.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "form/summary.h"
#include "form/article.h"
#include "form/charset.h"
#include "form/form.h"

namespace {

// Bytes written in place into the output of a FormOut, slice by slice. The
// output ends for good at the first NUL byte, as a text sent up to its NUL
// does.
class Writer {
 public:
  explicit Writer(FormOut& o) : o_(o) {}
  ~Writer() { Flush(); }
  // Room for want bytes (at most the size of the local buffer); Advance
  // counts what was written there.
  char* Want(size_t want) {
    if (room_ - used_ < want) Next(want);
    return buf_ + used_;
  }
  void Advance(size_t k) {
    if (ended_) return;
    if (const void* z = memchr(buf_ + used_, 0, k)) {
      k = size_t(static_cast<const char*>(z) - (buf_ + used_));
      ended_ = true;
    }
    used_ += k;
  }
  void Put(const char* p, size_t n) {
    while (n && !ended_) {
      const size_t k = std::min(n, sizeof local_);
      memcpy(Want(k), p, k);
      Advance(k);
      p += k;
      n -= k;
    }
  }
  bool Ended() const { return ended_; }

 private:
  void Flush() {
    if (used_ && buf_ == local_) o_.Bytes(local_, used_);
    else if (used_) o_.Commit(used_);
    used_ = room_ = 0;
    buf_ = nullptr;
  }
  void Next(size_t want) {
    Flush();
    buf_ = o_.Room(want, &room_);
    if (!buf_ || room_ < want) {
      if (buf_) o_.Commit(0);
      buf_ = local_;
      room_ = sizeof local_;
    }
  }
  FormOut& o_;
  char* buf_ = nullptr;
  size_t room_ = 0, used_ = 0;
  bool ended_ = false;
  char local_[4096];
};

// Source bytes of a line converted in one slice: their target bytes fit
// the writer's local buffer.
constexpr size_t kSlice = 1024;

class Gateway final : public Form {
 public:
  bool Records() const override { return true; }

  bool Build(Loaded_& a, const BaseView& v, int (*at)(const Loaded_&, int32_t)) const override {
    // The builder keeps caches of its own (converters, the last time zone):
    // one snapshot build at a time uses it.
    std::lock_guard<std::mutex> lk(lock_);
    return BuildArticles(a, v, at);
  }

  void Sizes(Loaded_& a, int (*)(const Loaded_&, int32_t)) const override {
    const int32_t n = a.nmes.load();
    for (int32_t i = 0; a.pSqh && i < n; ++i) {
      Sqh_& h = a.pSqh[i];
      const ArtRec_* r = ArticleRecAt(a, i);
      h.bytes = r ? r->bytes : 0;
      h.lines = r ? r->lines : 0;
    }
  }

  std::string MessageId(const MsgView& m, const char*) const override {
    const std::string id = GatewayId(m);
    std::string_view v = id;
    if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }

  std::string_view LoadedId(const Loaded_& a, int32_t pos) const override {
    const ArtRec_* r = ArticleRecAt(a, pos);
    return r ? ArticleIdCore(*r) : std::string_view();
  }

  std::string_view Id(const FormArt& x) const override {
    return x.r ? ArticleIdCore(*x.r) : std::string_view();
  }

  void Head(const FormArt& x, FormOut& o) const override {
    if (!x.r) return;
    const char* h = x.r->head;
    const void* z = memchr(h, 0, x.r->hlen);
    const size_t n = z ? size_t(static_cast<const char*>(z) - h) : x.r->hlen;
    if (o.Logged(FormOut::HEAD)) {
      const std::string t(h, n);
      o.Log(FormOut::HEAD, t.c_str());
      o.Send(t.c_str());
      return;
    }
    o.Bytes(h, n);
  }

  void Body(const FormArt& x, std::string_view, FormOut& o) const override {
    if (!x.r) return;
    const ArtRec_& r = *x.r;
    if (o.Logged(FormOut::BODY)) {
      // Logged as one line: the body is put together first.
      std::string b;
      b.reserve(size_t(r.bytes) > r.hlen ? size_t(r.bytes) - r.hlen : 0);
      ArticleBody(r, &b);
      o.Log(FormOut::BODY, b.c_str());
      o.Send(b.c_str());
      return;
    }
    Writer w(o);
    const Conv_* c = r.conv;
    EachArticleLine(r, [&](std::string_view l) {
      if (w.Ended()) return;
      if (!l.empty() && l[0] == '.') w.Put(".", 1);
      if (!c) {
        w.Put(l.data(), l.size());
      } else {
        for (size_t at = 0; at < l.size(); at += kSlice) {
          const size_t k = std::min(kSlice, l.size() - at);
          char* out = w.Want(4 * k);
          w.Advance(ConvTableInto(*c, reinterpret_cast<const unsigned char*>(l.data() + at), k, out));
        }
      }
      w.Put("\r\n", 2);
    });
  }

  const char* BodyEnd() const override { return ".\r\n"; }

  void OverLine(const FormArt& x, std::string* l) const override {
    if (!x.r) return;
    const ArtRec_& r = *x.r;
    PutU(l, unsigned(x.n));
    for (int f = 0; f < AF_N; f++) {
      *l += '\t';
      std::string_view v = r.Field(ArtField(f));
      if (v.find('\r') == std::string_view::npos)
        *l += v;
      else
        AppendUnfolded(v, l);
    }
    *l += '\t';
    PutU(l, unsigned(r.bytes));
    *l += '\t';
    PutU(l, unsigned(r.lines));
    *l += "\r\n";
  }

  bool HeaderValue(const FormArt& x, const char* field, std::string* out) const override {
    out->clear();
    return x.r && ArticleHdrValue(*x.r, field, out);
  }

  void XhdrLine(const FormArt& x, int vn, std::string* l) const override {
    l->clear();
    if (!x.r) return;
    const ArtRec_& r = *x.r;
    PutU(l, unsigned(x.n));
    *l += ' ';
    static const ArtField fs[] = {AF_SUBJ, AF_FROM, AF_DATE, AF_ID};
    if (vn >= 0 && vn < 4) {
      AppendUnfolded(r.Field(fs[vn]), l);
    } else {
      std::string_view h(r.head, r.hlen);
      size_t at = h.find("\r\nXref: ");
      if (at != std::string_view::npos) AppendUnfolded(h.substr(at + 8, h.find("\r\n", at + 8) - at - 8), l);
    }
    *l += "\r\n";
  }

 private:
  mutable std::mutex lock_;
};

}  // namespace

const Form& GatewayForm() {
  static Gateway* const form = new Gateway;  // never destroyed: loader threads may outlive exit
  return *form;
}
