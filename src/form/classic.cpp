// The classic article form: the head of seven lines made of the summary's
// fields, the stored text with every CR widened to CR LF, the overview and
// header lines of the summary, all translated by the Encoding table. The
// form object is constant; its functions run on the thread that builds a
// snapshot (Sizes) and on session threads (the rest).
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "form/summary.h"
#include "config/cfg.h"
#include "form/article.h"
#include "form/form.h"
#include "form/put.h"

void Encod(unsigned char* str) {
  if (enc_bf[0] == 0) return;
  for (; *str; ++str) {
    // An entry of 0 would end the text early and cut the line end off a
    // reply; such a byte is left as it is.
    if (*str >= 0x80 && enc_bf[*str - 0x80]) *str = enc_bf[*str - 0x80];
  }
}

namespace {

// Sets h.bytes and h.lines for article n of the group shown as group: the
// octets of the lines Head writes, each with its CR LF: "From: (f)",
// "Path: Not!Any!Path", "Newsgroups: g", "Subject: s", "Message-ID: <i>",
// "Date: d", "Xref: host g:n". Translation maps byte to byte, so it keeps
// every length.
void ClassicSizes(Sqh_& h, const char* group, int n) {
  char num[12];
  size_t nl = size_t(PutNum(num, n) - num);
  size_t gl = strlen(group);
  size_t head = (7 + FromOf(h).size() + 3) + 20 + (12 + gl + 2) + (9 + SubjOf(h).size() + 2) +
                (13 + strnlen(h.msgid, sizeof h.msgid - 1) + 3) +
                (6 + strnlen(h.date, sizeof h.date - 1) + 2) +
                (6 + strlen(PseudoHost) + 1 + gl + 1 + nl + 2);
  // The body: every CR is widened to CR LF, and ARTICLE ends the body with
  // one more CR LF, so a text of k CRs is k + 1 lines.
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

// The head logged line by line. The From line is logged as stored and sent
// translated; the others are logged as sent.
void LoggedHead(const FormArt& x, FormOut& o) {
  const Sqh_* s = x.s;
  char tstr[514];
  snprintf(tstr, sizeof tstr, "From: (%.*s)\r\n", int(FromOf(*s).size()), FromOf(*s).data());
  o.Log(FormOut::HEAD, tstr);
  Encod(reinterpret_cast<unsigned char*>(tstr));
  o.Send(tstr);
  auto line = [&o](const char* t) {
    o.Log(FormOut::HEAD, t);
    o.Send(t);
  };
  line("Path: Not!Any!Path\r\n");
  snprintf(tstr, sizeof tstr, "Newsgroups: %s\r\n", x.group);
  line(tstr);
  snprintf(tstr, sizeof tstr, "Subject: %.*s\r\n", int(SubjOf(*s).size()), SubjOf(*s).data());
  Encod(reinterpret_cast<unsigned char*>(tstr));
  line(tstr);
  snprintf(tstr, sizeof tstr, "Message-ID: <%s>\r\n", s->msgid);
  line(tstr);
  snprintf(tstr, sizeof tstr, "Date: %s\r\n", s->date);
  line(tstr);
  snprintf(tstr, sizeof tstr, "Xref: %s %s:%d\r\n", PseudoHost, x.group, x.n);
  line(tstr);
}

// The body logged line by line: the text goes out in pieces of about 500
// characters, each one translated, logged and sent by itself. Pieces may
// split lines, so line starts are tracked across pieces. A piece ends at a
// NUL byte, as a logged line does.
void BodyPieces(const unsigned char* p, const unsigned char* end, FormOut& o) {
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
    o.Log(FormOut::BODY, reinterpret_cast<char*>(tstr));
    o.Send(reinterpret_cast<char*>(tstr));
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

// "n\tsubject\t(sender)\tdate\t<id>", the fields every classic overview
// line begins with. Every field is bounded by its size.
char* PutOverFields(char* p, int n, const Sqh_* s) {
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

class Classic final : public Form {
 public:
  explicit Classic(bool sizes) : sizes_(sizes) {}

  bool Records() const override { return false; }
  bool Build(Loaded_&, const BaseView&, int (*)(const Loaded_&, int32_t)) const override {
    return true;
  }

  void Sizes(Loaded_& a, int (*at)(const Loaded_&, int32_t)) const override {
    const int32_t n = a.nmes.load();
    const Name_ g = Shown(a);
    for (int32_t i = 0; a.pSqh && i < n; ++i) ClassicSizes(a.pSqh[i], g.n, at(a, i));
  }

  std::string MessageId(const MsgView& m, const char* areaname) const override {
    char id[sizeof(Sqh_::msgid)];
    ClassicId(id, m, areaname);
    return id;
  }

  std::string_view LoadedId(const Loaded_& a, int32_t pos) const override {
    return a.pSqh[pos].msgid;
  }

  std::string_view Id(const FormArt& x) const override { return x.s->msgid; }

  void Head(const FormArt& x, FormOut& o) const override {
    if (o.Logged(FormOut::HEAD)) return LoggedHead(x, o);
    // Not logged line by line: the head is put together in one piece.
    const Sqh_* s = x.s;
    const size_t gl = strlen(x.group);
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
    p = Put(p, x.group, gl);
    p = Put(p, "\r\nSubject: ", 11);
    p = translated(p, s->subj, sizeof s->subj);
    p = Put(p, "\r\nMessage-ID: <", 15);
    p = Put(p, s->msgid);
    p = Put(p, ">\r\nDate: ", 9);
    p = Put(p, s->date);
    p = Put(p, "\r\nXref: ", 8);
    p = Put(p, PseudoHost, strlen(PseudoHost));
    *p++ = ' ';
    p = Put(p, x.group, gl);
    *p++ = ':';
    p = PutNum(p, x.n);
    p = Put(p, "\r\n", 2);
    o.Bytes(h, size_t(p - h));
  }

  void Body(const FormArt& x, std::string_view text, FormOut& o) const override {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    // A Squish text ends at its first NUL, as loaded and as read when sent;
    // the tail lines of a JAM text may hold one.
    if (o.Logged(FormOut::BODY) || (x.nul && memchr(p, 0, text.size()))) {
      BodyPieces(p, end, o);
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
    while (w.p < w.end) {
      size_t room;
      if (char* b = o.Room(2, &room)) {
        o.Commit(Widen(w, reinterpret_cast<unsigned char*>(b), room));
      } else {
        unsigned char buf[4096];
        o.Bytes(reinterpret_cast<char*>(buf), Widen(w, buf, sizeof buf));
      }
    }
  }

  const char* BodyEnd() const override { return "\r\n.\r\n"; }

  void OverLine(const FormArt& x, std::string* out) const override {
    // Every field is bounded by its size, so the line always fits.
    char l[600];
    char* p = PutOverFields(l, x.n, x.s);
    if (sizes_) {
      p = Put(p, ">\t\t", 3);
      p = PutNum(p, x.s->bytes);
      p = Put(p, "\t", 1);
      p = PutNum(p, x.s->lines);
      p = Put(p, "\r\n", 2);
    } else {
      p = Put(p, ">\t\t\t\r\n", 6);
    }
    *p = 0;
    Encod(reinterpret_cast<unsigned char*>(l));
    out->append(l, size_t(p - l));
  }

  bool HeaderValue(const FormArt& x, const char* f, std::string* out) const override {
    const Sqh_* s = x.s;
    char v[600];
    if (!strcasecmp(f, "Subject")) snprintf(v, sizeof v, "%.*s", int(SubjOf(*s).size()), SubjOf(*s).data());
    else if (!strcasecmp(f, "From")) snprintf(v, sizeof v, "(%.*s)", int(FromOf(*s).size()), FromOf(*s).data());
    else if (!strcasecmp(f, "Date")) snprintf(v, sizeof v, "%s", s->date);
    else if (!strcasecmp(f, "Message-ID")) snprintf(v, sizeof v, "<%s>", s->msgid);
    else if (!strcasecmp(f, "Path")) snprintf(v, sizeof v, "Not!Any!Path");
    else if (!strcasecmp(f, "Newsgroups")) snprintf(v, sizeof v, "%s", x.group);
    else if (!strcasecmp(f, "Xref")) snprintf(v, sizeof v, "%s %s:%d", PseudoHost, x.group, x.n);
    else if (!strcasecmp(f, ":bytes")) snprintf(v, sizeof v, "%d", s->bytes);
    else if (!strcasecmp(f, ":lines")) snprintf(v, sizeof v, "%d", s->lines);
    else return false;
    Encod(reinterpret_cast<unsigned char*>(v));
    *out = v;
    return true;
  }

  void XhdrLine(const FormArt& x, int vn, std::string* out) const override {
    const Sqh_* s = x.s;
    const int n = x.n;
    char tstr[514];
    switch (vn) {
      case 0: snprintf(tstr, sizeof tstr, "%d %.*s\r\n", n, int(SubjOf(*s).size()), SubjOf(*s).data()); break;
      case 1: snprintf(tstr, sizeof tstr, "%d (%.*s)\r\n", n, int(FromOf(*s).size()), FromOf(*s).data()); break;
      case 2: snprintf(tstr, sizeof tstr, "%d %s\r\n", n, s->date); break;
      case 3: snprintf(tstr, sizeof tstr, "%d <%s>\r\n", n, s->msgid); break;
      default: snprintf(tstr, sizeof tstr, "%d %s %s:%d\r\n", n, PseudoHost, x.group, n); break;
    }
    Encod(reinterpret_cast<unsigned char*>(tstr));
    *out = tstr;
  }

 private:
  const bool sizes_;
};

}  // namespace

const Form& ClassicForm(bool sizes) {
  static const Classic with(true), without(false);
  return sizes ? with : without;
}
