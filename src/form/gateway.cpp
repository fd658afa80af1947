// The gateway article form (Headers rfc5536) behind the Form interface: the
// records built at load by article.cpp, head and body sent as they stand,
// each in one piece into the session's output. The form object is
// constant; Build runs on the loader threads, several at a time, the rest
// on session threads.
#include <strings.h>

#include <cstring>
#include <string>

#include "form/summary.h"
#include "form/article.h"
#include "form/form.h"

namespace {

class Gateway final : public Form {
 public:
  bool Records() const override { return true; }

  bool Build(Loaded_& a, const BaseView& v, int (*at)(const Loaded_&, int32_t)) const override {
    // Loader threads build at the same time: the builder's caches are each
    // thread's own (the last time zone) or locked (the converters).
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
      // Logged as one line, up to a NUL as the log takes it.
      const std::string b(r.sent, r.slen);
      o.Log(FormOut::BODY, b.c_str());
      o.Send(b.c_str());
      return;
    }
    o.Bytes(r.sent, r.slen);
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
};

}  // namespace

const Form& GatewayForm() {
  static Gateway* const form = new Gateway;  // never destroyed: loader threads may outlive exit
  return *form;
}
