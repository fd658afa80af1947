// Taking a posted article apart into what a FidoNet message needs
// (see posted.h).
#include "form/posted.h"

#include <openssl/evp.h>

#include <cstring>
#include <strings.h>

#include "form/charset.h"
#include "platform/sys.h"

// Gives 0 to 15, or -1 for any other character; Unqp tests for that -1 before it takes an '=' as
// the start of an encoded byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

namespace {

// Counted by ParseFields per call, so the article's head and the head of each MIME part have this
// allowance separately. Continuation lines do not count.
constexpr size_t kHeadersMax = 500;   // header fields of one article or part
// Counted after duplicates are dropped: 50 different groups pass, the 51st refuses the article.
constexpr size_t kGroupsMax = 50;     // groups of one crosspost
constexpr size_t kGroupLen = 127;     // an area tag's length
constexpr size_t kIdMax = 250;        // a message id, brackets included
constexpr int kPartsMax = 64;         // parts of a multipart/alternative

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Also strips CR and LF. The result is a view into the caller's bytes, so the string behind it
// must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (Blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (Blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Compares without regard to case. The lengths are compared first because a view has no
// terminating NUL, and strncasecmp must not read past its end.
bool Same(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Converts from UTF-8 to UTF-8 for the verdict alone; the converted copy is dropped.
bool ValidUtf8(std::string_view s) {
  std::string o;
  return ConvStrict("UTF-8", "UTF-8", s, &o);
}

// Control bytes other than tab (and the line ends of a text).
bool HasControl(std::string_view s, bool lines) {
  // The bytes are taken as unsigned char so that those from 0x80 up, parts of UTF-8 characters, do
  // not compare as negative and so below 0x20.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && !(lines && (c == '\n' || c == '\r'))) || c == 0x7F) return true;
  return false;
}

struct Field_ {
  std::string name, value;  // value unfolded: line ends between its lines removed
};

// Header fields of a block, unfolded. False (with *why) for a line that is
// no field.
bool ParseFields(std::string_view block, std::vector<Field_>* out, std::string* why) {
  // The failure returns below use the comma operator: the reason is assigned to *why first, then
  // false is the value returned. The same idiom serves the rest of the parser.
  out->clear();
  size_t p = 0;
  while (p < block.size()) {
    size_t e = block.find('\n', p);
    if (e == std::string_view::npos) e = block.size();
    std::string_view l = block.substr(p, e - p);
    p = e + 1;
    // Lines may end in LF or CR LF, even mixed within one article.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    // A folded line joins the field before it with a single blank in place of its indentation:
    // "Subject: a" followed by a line of tab and "b" gives the value "a b". With no field yet
    // there is nothing to join.
    if (Blank(l[0])) {
      if (out->empty()) return *why = "header block starts with a continuation line", false;
      out->back().value += ' ';
      out->back().value += Trim(l);
      continue;
    }
    size_t colon = l.find(':');
    if (colon == 0 || colon == std::string_view::npos)
      return *why = "header line without a field name", false;
    // The name must be printable ASCII right up to the colon, so "Subject : x" is refused for the
    // blank before the colon.
    for (size_t i = 0; i < colon; i++) {
      unsigned char c = (unsigned char)l[i];
      if (c <= 0x20 || c >= 0x7F) return *why = "header field name with blanks or 8-bit bytes", false;
    }
    if (out->size() >= kHeadersMax) return *why = "too many header fields", false;
    out->push_back({std::string(l.substr(0, colon)), std::string(Trim(l.substr(colon + 1)))});
  }
  return true;
}

// The first field of that name wins and later ones are ignored. The pointer leads into the vector,
// so it holds only while the vector is left unchanged.
const std::string* Find(const std::vector<Field_>& f, const char* name) {
  for (const Field_& x : f)
    if (Same(x.name, name)) return &x.value;
  return nullptr;
}

// Quoted-printable; an '=' not followed by two hex digits stays as it is,
// and blanks a sender left before a line end go (an encoded "=20" stays).
// q: the "Q" form of encoded-words ('_' a blank, no soft breaks).
std::string Unqp(std::string_view s, bool q) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (q && c == '_') {
      o += ' ';
    } else if (!q && Blank(c)) {
      // Looks ahead over the whole run of blanks, since whether it stays depends on what follows:
      // before a line end or at the end of the text it is dropped, elsewhere it is copied
      // unchanged.
      size_t j = i;
      while (j < s.size() && Blank(s[j])) j++;
      if (j < s.size() && s[j] != '\r' && s[j] != '\n')
        o.append(s.substr(i, j - i));
      // Stops on the last blank of the run, as the loop's own increment takes the step past it.
      i = j - 1;
    } else if (c == '=' && !q && i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\r')) {
      i++;  // soft line break
      // A soft break may be "=" with LF, CR or CR LF; for the pair the LF has to go too, or a line
      // end would remain in the joined line.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') i++;
    } else if (c == '=' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      // For example "=3D" gives 3 * 16 + 13 = 61, which is '='. The output is not scanned again,
      // so a decoded '=' or blank stands as it is.
      o += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      o += c;
    }
  }
  return o;
}

// Base64 as MIME writes it (line breaks and blanks ignored). False for bytes
// outside the alphabet or a text cut short.
bool Unbase64(std::string_view s, std::string* out) {
  // EVP_DecodeBlock wants whole groups of four characters, so line breaks and blanks go first and
  // the length is checked after that.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (!Blank(c) && c != '\r' && c != '\n') clean += c;
  out->clear();
  if (clean.empty()) return true;
  if (clean.size() % 4) return false;
  out->resize(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out->data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: "TWE=" is
  // reported as 3 bytes, one '=' takes one away, and "Ma" remains. At least 3 bytes are reported
  // for a non-empty text, so taking off at most 2 cannot wrap.
  size_t pad = 0;
  if (clean.back() == '=') pad++;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') pad++;
  out->resize(size_t(n) - pad);
  return true;
}

// One encoded-word "=?charset?E?text?=" starting at s[0]; its length, or 0
// when none stands there; -1 for one that is malformed.
long EncodedWord(std::string_view s, std::string* out) {
  // Once "=?" is seen the text must be a complete encoded-word; anything less gives -1, on which
  // DecodeHeaderText refuses the whole value. Traced: "=?utf-8?Q?a_b?=" has q1 = 7 and end = 13,
  // yields "a b" and returns 15.
  if (s.size() < 2 || s[0] != '=' || s[1] != '?') return 0;
  size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return -1;
  // The search starts behind the '?' that follows the encoding letter. Otherwise a text beginning
  // with '=', as in "?Q?=41?=", would seem to end at once.
  size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return -1;
  std::string cs(s.substr(2, q1 - 2));
  cs = cs.substr(0, cs.find('*'));  // RFC 2231 language
  // Setting bit 0x20 lower-cases an ASCII letter, so "Q" and "q" are the same, as are "B" and "b".
  char enc = char(s[q1 + 1] | 0x20);
  std::string_view text = s.substr(q1 + 3, end - q1 - 3);
  for (char c : text)
    if (Blank(c)) return -1;
  std::string raw;
  if (enc == 'q')
    raw = Unqp(text, true);
  else if (enc != 'b' || !Unbase64(text, &raw))
    return -1;
  // The control check has to come after decoding: an encoded "=0A" is harmless-looking text before
  // it and a line end inside a header value after it.
  if (cs.empty() || !ConvStrict("UTF-8", cs.c_str(), raw, out) || HasControl(*out, false)) return -1;
  return long(end + 2);
}

}  // namespace

// Walks the value in three kinds of pieces: encoded-words, blanks and plain runs. Blanks are held
// in pending until the next piece shows whether they count: between two encoded-words they are
// dropped, elsewhere they are written out. A tab comes out as a blank.
bool DecodeHeaderText(std::string_view v, std::string* out) {
  out->clear();
  size_t i = 0;
  bool last_word = false;  // the previous piece was an encoded-word
  std::string pending;     // blanks after an encoded-word, dropped before another
  while (i < v.size()) {
    std::string w;
    long n = EncodedWord(v.substr(i), &w);
    if (n < 0) return false;
    if (n > 0) {
      if (!last_word) *out += pending;
      pending.clear();
      *out += w;
      i += size_t(n);
      last_word = true;
      continue;
    }
    if (Blank(v[i])) {
      // last_word is left alone here, so that the next encoded-word still knows that only blanks
      // lie between it and the one before.
      pending += ' ';
      i++;
      continue;
    }
    *out += pending;
    pending.clear();
    last_word = false;
    // A plain run ends at a blank or at "=?", so an encoded-word is also recognised when it
    // directly follows other text.
    size_t j = i;
    while (j < v.size() && !Blank(v[j]) && !(v[j] == '=' && j + 1 < v.size() && v[j + 1] == '?')) j++;
    if (j == i) j++;
    out->append(v.substr(i, j - i));
    i = j;
  }
  *out += pending;
  // Plain runs were copied without a check, so raw 8-bit text in a header is accepted only if the
  // whole result is valid UTF-8.
  return ValidUtf8(*out) && !HasControl(*out, false);
}

namespace {

// Content-Type and its parameters (names lower-cased, quotes removed).
struct Ctype_ {
  // Stands for an entity without a Content-Type, or with an empty one.
  std::string type = "text/plain";
  std::vector<std::pair<std::string, std::string>> params;
  // Ignores the case of the name and gives an empty string for a parameter that is absent, so
  // callers cannot tell absent from empty.
  std::string Param(const char* n) const {
    for (const auto& p : params)
      if (Same(p.first, n)) return p.second;
    return std::string();
  }
};

Ctype_ ParseCtype(const std::string* v) {
  Ctype_ c;
  if (!v) return c;
  std::string_view s = *v;
  size_t semi = s.find(';');
  std::string t(Trim(s.substr(0, semi)));
  // Lower-cased once here so that EntityText and Multipart can compare the type exactly.
  for (char& ch : t) ch = char(tolower((unsigned char)ch));
  if (!t.empty()) c.type = t;
  // At the top of each round semi is the position in s of the ';' before the next parameter, so s
  // and semi must be updated together. A piece without any '=' after it ends the list.
  while (semi != std::string_view::npos) {
    s = s.substr(semi + 1);
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(Trim(s.substr(0, eq)));
    std::string_view rest = s.substr(eq + 1);
    while (!rest.empty() && Blank(rest[0])) rest.remove_prefix(1);
    std::string val;
    // A quoted value is read character by character, as it may hold a ';' that does not end it,
    // such as boundary="a;b". A backslash takes the next character literally.
    if (!rest.empty() && rest[0] == '"') {
      size_t k = 1;
      for (; k < rest.size() && rest[k] != '"'; k++) {
        if (rest[k] == '\\' && k + 1 < rest.size()) k++;
        val += rest[k];
      }
      // Without a closing quote k equals the size of rest, and substr would throw for a start
      // beyond the end; the minimum leaves an empty rest instead.
      rest = rest.substr(std::min(k + 1, rest.size()));
      semi = rest.find(';');
      s = rest;
    } else {
      semi = rest.find(';');
      val = std::string(Trim(rest.substr(0, semi)));
      s = rest;
    }
    c.params.emplace_back(name, val);
  }
  return c;
}

// RFC 3676: a line ending in a blank is continued by the next line of the
// same quote depth; one leading blank is stuffing; "-- " stays a line.
std::string Unflow(std::string_view text, bool delsp) {
  std::string out, para;
  // Quote depth of the paragraph being gathered; -1 while none is open, which makes flush do
  // nothing.
  int depth = -1;
  auto flush = [&]() {
    if (depth < 0) return;
    out.append(size_t(depth), '>');
    if (depth > 0 && !para.empty()) out += ' ';
    out += para;
    out += '\n';
    para.clear();
    depth = -1;
  };
  size_t p = 0;
  while (p <= text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    // A text that ends in LF has no further line behind it; going on would add an empty one.
    if (p == text.size()) break;
    std::string_view l = text.substr(p, e - p);
    p = e + 1;
    int d = 0;
    while (!l.empty() && l[0] == '>') {
      d++;
      l.remove_prefix(1);
    }
    // The stuffing blank comes off after the quote marks and before the tests for "-- " and for a
    // trailing blank, which apply to the bare line. For example "> one " and "> two" become "one "
    // and "two", and flush writes "> one two".
    if (!l.empty() && l[0] == ' ') l.remove_prefix(1);
    // A change of quote depth ends the paragraph even if its last line asked to be continued, so
    // quoted and new text do not run together.
    if (depth >= 0 && d != depth) flush();
    depth = d;
    const bool sig = l == "-- ";
    const bool soft = !sig && !l.empty() && l.back() == ' ';
    // The signature mark must stand on its own line, so an open paragraph is written first. flush
    // resets depth to -1, hence it is set again for the mark itself.
    if (sig && !para.empty()) flush(), depth = d;
    // With delsp the trailing blank is merely the mark of continuation and goes; without it the
    // blank stays as the space between the joined words.
    if (soft && delsp) l.remove_suffix(1);
    para += l;
    if (!soft) flush();
  }
  // Writes a paragraph whose last line ended in a blank with no line after it.
  flush();
  return out;
}

// The text of one MIME entity (headers f, body b) in UTF-8, lines ended by
// LF; false with *why.
bool EntityText(const std::vector<Field_>& f, std::string_view b, std::string* out,
                std::string* why, int depth);

// Cuts b at its boundary lines, then hands the first part that is text/plain or itself
// multipart/alternative to EntityText. That part's result is final: if it fails, later parts are
// not tried.
bool Multipart(const Ctype_& ct, std::string_view b, std::string* out, std::string* why, int depth) {
  const std::string bd = ct.Param("boundary");
  if (bd.empty() || bd.size() > 70) return *why = "multipart article without a usable boundary", false;
  const std::string dash = "--" + bd;
  // Lines that are the boundary delimit the parts.
  std::vector<std::string_view> parts;
  // start is the beginning of the current part, npos before the first boundary line; text ahead of
  // that line is therefore dropped, as is whatever follows the closing one.
  size_t p = 0, start = std::string_view::npos;
  bool closed = false;
  while (p < b.size() && !closed) {
    size_t e = b.find('\n', p);
    if (e == std::string_view::npos) e = b.size();
    std::string_view l = b.substr(p, e - p);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const size_t here = p;
    p = e + 1;
    if (l.substr(0, dash.size()) != dash) continue;
    std::string_view tail = Trim(l.substr(dash.size()));
    // With boundary "ab" a line "--abc" is ordinary content, for instance the boundary of an inner
    // multipart. Blanks after the boundary are allowed.
    if (!tail.empty() && tail != "--") continue;
    if (start != std::string_view::npos) {
      if (int(parts.size()) >= kPartsMax) return *why = "too many MIME parts", false;
      parts.push_back(b.substr(start, here - start));
    }
    start = p;
    closed = tail == "--";
  }
  if (!closed) return *why = "multipart article without its closing boundary", false;
  for (std::string_view part : parts) {
    // The empty line after the part's fields may be LF or CR LF; the earlier match counts, and
    // npos, being the largest value, loses to any match. In "A: b", CR LF, CR LF, "x" the match is
    // at 5, the fields take bytes 0 to 5 and the body starts at 5 + 3 = 8.
    size_t he = part.find("\n\n"), he2 = part.find("\n\r\n");
    size_t hend = std::min(he, he2);
    std::string_view hb = hend == std::string_view::npos ? part : part.substr(0, hend + 1);
    std::string_view pb = hend == std::string_view::npos ? std::string_view()
                                                         : part.substr(hend + (hend == he ? 2 : 3));
    // A part that opens with an empty line has no fields at all; ParseCtype then gives it the
    // default type, text/plain.
    if (!part.empty() && (part[0] == '\n' || part.substr(0, 2) == "\r\n")) {
      hb = std::string_view();
      pb = part.substr(part[0] == '\n' ? 1 : 2);
    }
    std::vector<Field_> pf;
    if (!ParseFields(hb, &pf, why)) return false;
    Ctype_ pc = ParseCtype(Find(pf, "Content-Type"));
    if (pc.type == "text/plain" || pc.type.rfind("multipart/alternative", 0) == 0)
      return EntityText(pf, pb, out, why, depth + 1);
  }
  return *why = "no text/plain part in the article", false;
}

bool EntityText(const std::vector<Field_>& f, std::string_view b, std::string* out,
                std::string* why, int depth) {
  // Multipart calls back with depth + 1, so this bounds the recursion: depths 0 to 3 are taken, 4
  // is refused.
  if (depth > 3) return *why = "MIME parts nested too deeply", false;
  const Ctype_ ct = ParseCtype(Find(f, "Content-Type"));
  if (const std::string* d = Find(f, "Content-Disposition"))
    if (Same(Trim(std::string_view(*d).substr(0, d->find(';'))), "attachment"))
      return *why = "articles with attachments are not taken", false;
  if (ct.type == "multipart/alternative") return Multipart(ct, b, out, why, depth);
  if (ct.type.rfind("multipart/", 0) == 0)
    return *why = "articles with attachments are not taken (multipart other than alternative)", false;
  if (ct.type != "text/plain") return *why = "no text/plain part in the article", false;
  std::string cte = Find(f, "Content-Transfer-Encoding") ? *Find(f, "Content-Transfer-Encoding") : "";
  std::string raw;
  // No encoding named, or one that leaves the bytes unchanged.
  if (cte.empty() || Same(cte, "7bit") || Same(cte, "8bit") || Same(cte, "binary")) {
    raw.assign(b);
  } else if (Same(cte, "quoted-printable")) {
    raw = Unqp(b, false);
  } else if (Same(cte, "base64")) {
    if (!Unbase64(b, &raw)) return *why = "invalid base64 in the text", false;
  } else {
    return *why = "unknown Content-Transfer-Encoding " + cte.substr(0, 40), false;
  }
  std::string cs = ct.Param("charset");
  if (cs.empty()) cs = "UTF-8";
  std::string txt;
  // The length is tested first, so an overlong name is not looked up, and the reason quotes at
  // most 40 characters of it.
  if (cs.size() > 40 || !CharsetUsable("UTF-8", cs.c_str()))
    return *why = "unknown charset " + cs.substr(0, 40), false;
  if (!ConvStrict("UTF-8", cs.c_str(), raw, &txt))
    return *why = "text not valid in its charset " + cs, false;
  // Line ends become LF.
  std::string lf;
  // Done after the transfer decoding and the charset conversion, as either can bring in line ends.
  // CR LF and a lone CR both become one LF, which Unflow relies on.
  lf.reserve(txt.size());
  for (size_t i = 0; i < txt.size(); i++) {
    if (txt[i] == '\r') {
      lf += '\n';
      if (i + 1 < txt.size() && txt[i + 1] == '\n') i++;
    } else {
      lf += txt[i];
    }
  }
  // ParsePosted looked for NUL in the raw article; this catches one that came out of base64 or
  // quoted-printable, along with the other control characters.
  if (HasControl(lf, true)) return *why = "control characters in the text", false;
  if (Same(ct.Param("format"), "flowed"))
    *out = Unflow(lf, Same(ct.Param("delsp"), "yes"));
  else
    out->swap(lf);
  return true;
}

// From: "Name <addr>", "\"Name\" <addr>", "addr (Name)" or "addr".
bool ParseFrom(const std::string& v, Posted_* out, std::string* why) {
  std::string_view s = Trim(v);
  std::string name, addr;
  // The last '<' is taken, so one inside a quoted name does not start the address. For "Ann <a@b>"
  // lt is 4 and the size 9, which leaves 9 - 4 - 2 = 3 characters, "a@b".
  size_t lt = s.rfind('<');
  if (lt != std::string_view::npos && s.back() == '>') {
    addr = std::string(Trim(s.substr(lt + 1, s.size() - lt - 2)));
    std::string_view n = Trim(s.substr(0, lt));
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') {
      for (size_t i = 1; i + 1 < n.size(); i++) {
        // The bound keeps a backslash just before the closing quote from taking that quote into
        // the name.
        if (n[i] == '\\' && i + 2 < n.size()) i++;
        name += n[i];
      }
    } else {
      name = std::string(n);
    }
  } else if (size_t op = s.find('('); op != std::string_view::npos && s.back() == ')') {
    addr = std::string(Trim(s.substr(0, op)));
    name = std::string(Trim(s.substr(op + 1, s.size() - op - 2)));
  } else {
    addr = std::string(s);
  }
  std::string dec;
  // Decoding follows the removal of the quotes, so encoded-words inside a quoted name are decoded
  // as well.
  if (!DecodeHeaderText(name, &dec)) return *why = "invalid encoded word or bytes in From", false;
  dec = std::string(Trim(dec));
  // Without a name the part of the address before '@' serves: "ann@example" is shown as "ann".
  if (dec.empty()) dec = addr.substr(0, addr.find('@'));
  if (dec.empty() || addr.find('@') == std::string::npos)
    return *why = "From without an address", false;
  if (!ValidUtf8(dec) || HasControl(dec, false) || HasControl(addr, false))
    return *why = "invalid bytes in From", false;
  // Both fields are set only once everything has passed; a failure leaves *out as it was.
  out->from_name = dec;
  out->from_addr = addr;
  return true;
}

}  // namespace

// Takes the name by the same rules as a posted article's From, so both agree on it. *name is
// untouched on failure, and the reason is dropped.
bool FromName(std::string_view from, std::string* name) {
  Posted_ p;
  std::string why;
  if (!ParseFrom(std::string(from), &p, &why)) return false;
  *name = p.from_name;
  return true;
}

namespace {

// Brackets included, 3 to 250 bytes: printable ASCII without blanks or inner brackets, and an '@'
// somewhere.
bool IdToken(std::string_view t) {
  if (t.size() < 3 || t.size() > kIdMax || t.front() != '<' || t.back() != '>') return false;
  for (unsigned char c : t.substr(1, t.size() - 2))
    if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>') return false;
  return t.find('@') != std::string_view::npos;
}

}  // namespace

// Checks the raw bytes, splits head from body, checks the fields and decodes the text last. *out
// is cleared at the start and filled along the way, so after false it may be partly filled and
// only *why is of use.
bool ParsePosted(std::string_view art, Posted_* out, std::string* why) {
  *out = Posted_();
  if (art.find('\0') != std::string_view::npos) return *why = "NUL byte in the article", false;
  for (size_t p = 0; p < art.size();) {
    size_t e = art.find('\n', p);
    if (e == std::string_view::npos) e = art.size();
    // The length leaves out the line end. The test e > p keeps an empty line from looking at a
    // byte of the line before it.
    size_t len = e - p - (e > p && art[e - 1] == '\r' ? 1 : 0);
    if (len > POST_LINE_MAX) return *why = "line longer than 998 bytes", false;
    p = e + 1;
  }
  // The header ends at the first empty line.
  size_t hend = std::string_view::npos, bstart = 0;
  // The search below finds an empty line by the LF in front of it, so one at the very start has to
  // be caught here.
  if (art.substr(0, 1) == "\n" || art.substr(0, 2) == "\r\n") return *why = "article without headers", false;
  for (size_t p = 0; p < art.size();) {
    size_t e = art.find('\n', p);
    if (e == std::string_view::npos) break;
    if (e + 1 < art.size() && art[e + 1] == '\n') {
      // The head keeps the LF of its last line, and the body starts behind the empty line: one
      // byte further for LF, two for CR LF.
      hend = e + 1;
      bstart = e + 2;
      break;
    }
    if (e + 2 < art.size() + 1 && art.substr(e + 1, 2) == "\r\n") {
      hend = e + 1;
      bstart = e + 3;
      break;
    }
    p = e + 1;
  }
  if (hend == std::string_view::npos) return *why = "header block without an end (no empty line)", false;
  std::vector<Field_> f;
  if (!ParseFields(art.substr(0, hend), &f, why)) return false;
  // ParseFields has checked the names but not the values.
  for (const Field_& x : f)
    if (HasControl(x.value, false)) return *why = "control characters in header " + x.name.substr(0, 40), false;
  if (Find(f, "Control")) return *why = "control articles are not taken", false;
  if (Find(f, "Approved")) return *why = "articles with an Approved header are not taken", false;
  const std::string* ng = Find(f, "Newsgroups");
  const std::string* from = Find(f, "From");
  const std::string* subj = Find(f, "Subject");
  if (!ng || Trim(*ng).empty()) return *why = "no Newsgroups header", false;
  if (!from || Trim(*from).empty()) return *why = "no From header", false;
  if (!subj || Trim(*subj).empty()) return *why = "no Subject header", false;
  for (std::string_view s = *ng; !s.empty();) {
    size_t c = s.find(',');
    std::string_view g = Trim(s.substr(0, c));
    s = c == std::string_view::npos ? std::string_view() : s.substr(c + 1);
    if (g.empty()) continue;
    bool ok = g.size() <= kGroupLen;
    // Refuses blanks, 8-bit bytes and the characters of group patterns. The range test comes first
    // because strchr would find a zero byte in the string's own terminator.
    for (unsigned char ch : g) ok = ok && ch > 0x20 && ch < 0x7F && !strchr("*?[]\\!", ch);
    if (!ok) return *why = "bad group name in Newsgroups", false;
    bool dup = false;
    // A group named twice, in whatever case, is kept once in its first spelling.
    for (const std::string& x : out->groups) dup = dup || Same(x, std::string(g).c_str());
    if (!dup) out->groups.emplace_back(g);
    if (out->groups.size() > kGroupsMax) return *why = "too many groups in Newsgroups", false;
  }
  if (out->groups.empty()) return *why = "no group in Newsgroups", false;
  if (!DecodeHeaderText(*subj, &out->subject)) return *why = "invalid encoded word or bytes in Subject", false;
  if (!ParseFrom(*from, out, why)) return false;
  if (const std::string* ct = Find(f, "X-Comment-To"))
    if (!DecodeHeaderText(*ct, &out->comment_to))
      return *why = "invalid encoded word or bytes in X-Comment-To", false;
  if (const std::string* id = Find(f, "Message-ID")) {
    // The header may be absent, but a malformed id refuses the article; in References below, a bad
    // token is merely skipped.
    if (!IdToken(Trim(*id))) return *why = "malformed Message-ID", false;
    out->msgid = std::string(Trim(*id));
  }
  if (const std::string* r = Find(f, "References")) {
    std::string_view s = *r;
    // Takes what stands between each '<' and the next '>', passing over text in between, and stops
    // at a bracket that is not closed. The first 100 valid ids are kept, in their order.
    while (!s.empty()) {
      size_t b = s.find('<');
      if (b == std::string_view::npos) break;
      size_t e = s.find('>', b);
      if (e == std::string_view::npos) break;
      std::string_view t = s.substr(b, e - b + 1);
      if (IdToken(t) && out->refs.size() < 100) out->refs.emplace_back(t);
      s = s.substr(e + 1);
    }
  }
  if (!EntityText(f, art.substr(std::min(bstart, art.size())), &out->text, why, 0)) return false;
  // Tested on the decoded text, so a body whose encoding yields nothing but blanks and line ends
  // counts as empty too.
  if (Trim(out->text).empty()) return *why = "empty body", false;
  return true;
}
