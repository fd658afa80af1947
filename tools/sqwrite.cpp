// sqwrite: builds a Squish message base from a plain-text description.
//
//   sqwrite BASEPATH [FILE]
//
// Reads the description from FILE, or from standard input when FILE is
// missing or "-", and writes BASEPATH.sqd and BASEPATH.sqi (BASEPATH is used
// as given; its case is kept). Exit status 0 on success, 1 on a bad
// description or a file that cannot be read or written; every complaint names
// the line it is about.
//
// The description, one message per record:
//
//   # Lines starting with '#' in a header block are comments.
//   From: Lidia Korneeva
//   To: All
//   Subject: Echo rules
//   Date: 1996-03-02 09:15:40
//   MsgId: 2:5030/204 31c8a0f4
//   Kludge: REPLY: 2:5030/204 31c8a0e1
//   Kludge: PID: QuillEdit 1.4
//   Id: 7
//
//   Hello All!
//   %%
//   From: ...
//
// - Records are separated by a line that is exactly "%%". Empty lines before
//   the first header line of a record are skipped; a record with neither a
//   header line nor text (e.g. after a final "%%") is ignored, so an input
//   with no record at all gives an empty base (0 messages).
// - A record begins with its header lines, "Key: value", up to the first
//   empty line; keys are matched without regard to case and the value starts
//   after the colon and the blanks following it. Keys:
//     From, To, Subject  the header fields (at most 36, 36 and 72 bytes; a
//                        longer value is cut with a warning)
//     Date               "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD HH:MM", the date
//                        written; every part is taken as long as it fits its
//                        bit field (years 1980-2107, month 0-15, day 0-31,
//                        hours 0-31, minutes 0-63, seconds 0-63, kept in
//                        2-second steps), so odd dates can be written on
//                        purpose. Without it the packed date is 0.
//     MsgId              "ADDRESS SERIAL": the MSGID control line. Without it
//                        the message has no MSGID.
//     Kludge             any other control line, given without its SOH;
//                        repeated in order, after the MSGID line
//     Id                 the message's unique number (decimal); default: its
//                        position in the base, from 1
//   The control information is the MSGID line and the kludges, each begun by
//   SOH (0x01), followed by a NUL that is counted in its length; a message
//   with neither has no control information (length 0).
// - After the empty line comes the text, up to the next "%%" line or the end
//   of the input. Every text line, the last included, is stored followed by
//   a CR (0x0D), the way a base stores lines; the text ends in a NUL. A text
//   line that begins with "%%" loses its first '%' (so "%%%" stands for a
//   line "%%"). One CR before each LF of the input is dropped, so CR LF
//   sources work the same.
// - Bytes are taken raw: an 8-bit (e.g. CP866) description gives the same
//   bytes in the base. Nothing is translated.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqwrite.h"

namespace {

struct Reader {
  const char* file;  // name used in complaints
  int line = 0;      // number of the line last taken
  int errors = 0;

  void Complain(const char* what, const std::string& detail = "") {
    fprintf(stderr, "sqwrite: %s:%d: %s%s%s\n", file, line, what,
            detail.empty() ? "" : ": ", detail.c_str());
  }
  void Fail(const char* what, const std::string& detail = "") {
    Complain(what, detail);
    errors++;
  }
};

bool ReadAll(FILE* f, std::string& out) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return !ferror(f);
}

// Splits the input into lines without their LF (and one CR before it).
std::vector<std::string> SplitLines(const std::string& in) {
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < in.size()) {
    size_t e = in.find('\n', p);
    size_t next = e == std::string::npos ? in.size() : e + 1;
    if (e == std::string::npos) e = in.size();
    size_t end = e;
    if (end > p && in[end - 1] == '\r' && e < in.size()) end--;
    lines.push_back(in.substr(p, end - p));
    p = next;
  }
  return lines;
}

bool KeyIs(const std::string& key, const char* name) {
  if (key.size() != strlen(name)) return false;
  for (size_t i = 0; i < key.size(); i++) {
    char a = key[i], b = name[i];
    if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = char(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// Parses "YYYY-MM-DD HH:MM[:SS]" with each part inside its bit field.
bool ParseDate(const std::string& v, uint32_t& out) {
  int y, mo, d, h, mi, s = 0, used = 0;
  int got = sscanf(v.c_str(), "%4d-%2d-%2d %2d:%2d%n:%2d%n", &y, &mo, &d, &h, &mi, &used, &s, &used);
  if (got < 5 || used != int(v.size())) return false;
  if (y < 1980 || y > 2107 || mo < 0 || mo > 15 || d < 0 || d > 31 || h < 0 || h > 31 ||
      mi < 0 || mi > 63 || s < 0 || s > 63)
    return false;
  out = SqwDate(y, mo, d, h, mi, s);
  return true;
}

bool ParseId(const std::string& v, int32_t& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  if (errno || *end || n < INT32_MIN || n > INT32_MAX) return false;
  out = int32_t(n);
  return true;
}

void PutField(Reader& r, std::string& field, const std::string& v, size_t max, const char* key) {
  if (v.size() > max)
    r.Complain("warning: value longer than its field, cut", std::string(key) + " (" +
                                                                std::to_string(max) + " bytes)");
  field = v.substr(0, max);
}

// Parses one record's lines [b, e) into m. Returns false for a record
// without headers and text, which is skipped.
bool ParseRecord(Reader& r, const std::vector<std::string>& lines, size_t b, size_t e, SqwMsg& m) {
  size_t i = b;
  while (i < e && lines[i].empty()) i++;
  if (i == e) return false;

  std::string msgid_addr, msgid_serial;
  bool has_msgid = false;
  std::vector<std::string> kludges;
  bool any_header = false;
  for (; i < e && !lines[i].empty(); i++) {
    r.line = int(i) + 1;
    const std::string& l = lines[i];
    if (l[0] == '#') continue;
    size_t colon = l.find(':');
    if (colon == std::string::npos || colon == 0) {
      r.Fail("header line without \"Key:\"", l);
      continue;
    }
    std::string key = l.substr(0, colon);
    size_t vs = l.find_first_not_of(" \t", colon + 1);
    std::string v = vs == std::string::npos ? "" : l.substr(vs);
    any_header = true;
    if (KeyIs(key, "From")) {
      PutField(r, m.from, v, 36, "From");
    } else if (KeyIs(key, "To")) {
      PutField(r, m.to, v, 36, "To");
    } else if (KeyIs(key, "Subject")) {
      PutField(r, m.subj, v, 72, "Subject");
    } else if (KeyIs(key, "Date")) {
      if (!ParseDate(v, m.datew)) r.Fail("bad date, want YYYY-MM-DD HH:MM:SS", v);
    } else if (KeyIs(key, "MsgId")) {
      size_t sp = v.find_first_of(" \t");
      size_t ss = sp == std::string::npos ? sp : v.find_first_not_of(" \t", sp);
      if (ss == std::string::npos) {
        r.Fail("bad MsgId, want ADDRESS SERIAL", v);
      } else {
        msgid_addr = v.substr(0, sp);
        msgid_serial = v.substr(ss);
        has_msgid = true;
      }
    } else if (KeyIs(key, "Kludge")) {
      if (v.empty()) r.Fail("empty Kludge");
      kludges.push_back(v);
    } else if (KeyIs(key, "Id")) {
      if (!ParseId(v, m.id)) r.Fail("bad Id, want a decimal number", v);
    } else {
      r.Fail("unknown header key", key);
    }
  }
  if (i < e) i++;  // the empty line ending the headers

  m.text.clear();
  for (; i < e; i++) {
    const std::string& l = lines[i];
    if (l.compare(0, 2, "%%") == 0) m.text.append(l, 1, std::string::npos);
    else m.text += l;
    m.text += '\r';
  }
  if (!any_header && m.text.empty()) return false;

  if (has_msgid) {
    m.ctrl = SqwCtrl(msgid_addr, msgid_serial, kludges);
  } else {
    m.ctrl.clear();
    for (const std::string& k : kludges) m.ctrl += "\x01" + k;
  }
  m.ctrl_nul = !m.ctrl.empty();
  m.text_nul = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: sqwrite BASEPATH [FILE]   (description on standard input without FILE)\n");
    return 1;
  }
  const std::string base = argv[1];
  const bool from_stdin = argc == 2 || strcmp(argv[2], "-") == 0;
  Reader r{from_stdin ? "<stdin>" : argv[2]};

  std::string in;
  FILE* f = from_stdin ? stdin : fopen(argv[2], "rb");
  if (!f) {
    fprintf(stderr, "sqwrite: cannot open %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  bool ok = ReadAll(f, in);
  if (!from_stdin) fclose(f);
  if (!ok) {
    fprintf(stderr, "sqwrite: cannot read %s\n", r.file);
    return 1;
  }

  std::vector<std::string> lines = SplitLines(in);
  std::vector<SqwMsg> msgs;
  size_t b = 0;
  while (b <= lines.size()) {
    size_t e = b;
    while (e < lines.size() && lines[e] != "%%") e++;
    SqwMsg m;
    if (ParseRecord(r, lines, b, e, m)) msgs.push_back(std::move(m));
    b = e + 1;
  }
  if (r.errors) {
    fprintf(stderr, "sqwrite: %d error(s), nothing written\n", r.errors);
    return 1;
  }
  if (SqwWrite(base, msgs) != 0) {
    fprintf(stderr, "sqwrite: cannot write %s.sqd / %s.sqi\n", base.c_str(), base.c_str());
    return 1;
  }
  printf("sqwrite: %s: %zu message(s)\n", base.c_str(), msgs.size());
  return 0;
}
