// Parser of the message description shared by the base writers (msgdesc.h).
#include "msgdesc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns description text into message records in one forward pass: the input is cut into lines,
// the lines into records at each exact "%%", and a record into header values and text. One Reader
// is shared by the whole pass, holding the current line number for complaints and the error count
// that becomes the result. An error does not stop the pass, so one run reports every bad header
// line, and records with errors can still reach the output: callers must check the count first.
struct Reader {
  const char* tool;
  const char* file;  // name used in complaints
  int line = 0;      // number of the line last taken
  int errors = 0;

  void Complain(const char* what, const std::string& detail = "") {
    fprintf(stderr, "%s: %s:%d: %s%s%s\n", tool, file, line, what,
            detail.empty() ? "" : ": ", detail.c_str());
  }
  void Fail(const char* what, const std::string& detail = "") {
    Complain(what, detail);
    errors++;
  }
};

// Splits the input into lines without their LF (and one CR before it).
std::vector<std::string> SplitLines(const std::string& in) {
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < in.size()) {
    size_t e = in.find('\n', p);
    size_t next = e == std::string::npos ? in.size() : e + 1;
    if (e == std::string::npos) e = in.size();
    size_t end = e;
    // A CR goes only when an LF follows it, so a last line without LF keeps its CR. Testing end >
    // p keeps an empty line from looking at the previous line's bytes.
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
bool ParseDate(const std::string& v, DescMsg& m) {
  int y, mo, d, h, mi, s = 0, used = 0;
  // The first %n records the length without seconds, the second overwrites it when they are
  // present: "1996-03-02 09:15" gives 16, with ":40" it gives 19. A trailing ":" alone leaves 16
  // against a size of 17 and is rejected.
  int got = sscanf(v.c_str(), "%4d-%2d-%2d %2d:%2d%n:%2d%n", &y, &mo, &d, &h, &mi, &used, &s, &used);
  if (got < 5 || used != int(v.size())) return false;
  // These are storage limits, not calendar ones, so month 13 passes. The lower bounds matter
  // because %2d also reads "-1".
  if (y < 1980 || y > 2107 || mo < 0 || mo > 15 || d < 0 || d > 31 || h < 0 || h > 31 ||
      mi < 0 || mi > 63 || s < 0 || s > 63)
    return false;
  m.has_date = true;
  m.year = y, m.mon = mo, m.day = d, m.hour = h, m.min = mi, m.sec = s;
  return true;
}

bool ParseId(const std::string& v, int32_t& out) {
  if (v.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  // errno catches overflow of long long, *end catches trailing characters, and the range test
  // keeps the cast lossless.
  if (errno || *end || n < INT32_MIN || n > INT32_MAX) return false;
  out = int32_t(n);
  return true;
}

void PutField(Reader& r, std::string& field, const std::string& v, size_t max, const char* key) {
  // Only a warning: the error count stays unchanged, so a cut value does not make the parse fail.
  if (v.size() > max)
    r.Complain("warning: value longer than its field, cut", std::string(key) + " (" +
                                                                std::to_string(max) + " bytes)");
  field = v.substr(0, max);
}

// Parses one record's lines [b, e) into m. Returns false for a record
// without headers and text, which is skipped.
bool ParseRecord(Reader& r, const DescLimits& lim, const std::vector<std::string>& lines,
                 size_t b, size_t e, DescMsg& m) {
  size_t i = b;
  while (i < e && lines[i].empty()) i++;
  if (i == e) return false;

  bool any_header = false;
  for (; i < e && !lines[i].empty(); i++) {
    // i indexes the whole input, not the record, so i + 1 is the line number in the file.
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
    bool extra = false;
    // Extra keys are tried first, so a writer can claim even a common key such as "To" for itself.
    for (const std::string& k : lim.extra_keys) extra = extra || KeyIs(key, k.c_str());
    if (extra) {
      m.extra.emplace_back(key, v);
    } else if (KeyIs(key, "From")) {
      PutField(r, m.from, v, lim.from_max, "From");
    } else if (KeyIs(key, "To")) {
      PutField(r, m.to, v, lim.to_max, "To");
    } else if (KeyIs(key, "Subject")) {
      PutField(r, m.subj, v, lim.subj_max, "Subject");
    } else if (KeyIs(key, "Date")) {
      if (!ParseDate(v, m)) r.Fail("bad date, want YYYY-MM-DD HH:MM:SS", v);
    } else if (KeyIs(key, "MsgId")) {
      size_t sp = v.find_first_of(" \t");
      // For "2:5030/204 31c8a0f4" sp is 10 and ss is 11. A missing serial, or only blanks after
      // the address, leaves ss at npos.
      size_t ss = sp == std::string::npos ? sp : v.find_first_not_of(" \t", sp);
      if (ss == std::string::npos) {
        r.Fail("bad MsgId, want ADDRESS SERIAL", v);
      } else {
        m.msgid_addr = v.substr(0, sp);
        m.msgid_serial = v.substr(ss);
        m.has_msgid = true;
      }
    } else if (KeyIs(key, "Kludge")) {
      if (v.empty()) r.Fail("empty Kludge");
      m.kludges.push_back(v);
    } else if (KeyIs(key, "Id")) {
      if (!ParseId(v, m.id)) r.Fail("bad Id, want a decimal number", v);
      else m.has_id = true;
    } else {
      r.Fail("unknown header key", key);
    }
  }
  if (i < e) i++;  // the empty line ending the headers

  m.text.clear();
  for (; i < e; i++) {
    const std::string& l = lines[i];
    // A bare "%%" has already ended the record, so this line is longer; "%%%" is stored as "%%".
    if (l.compare(0, 2, "%%") == 0) m.text.append(l, 1, std::string::npos);
    else m.text += l;
    m.text += '\r';
  }
  return any_header || !m.text.empty();
}

}  // namespace

int ParseDescription(const DescLimits& lim, const char* file, const std::string& in,
                     std::vector<DescMsg>* out) {
  Reader r{lim.tool, file};
  std::vector<std::string> lines = SplitLines(in);
  size_t b = 0;
  // With b equal to the line count the range is empty and yields no record, which covers empty
  // input and a final "%%".
  while (b <= lines.size()) {
    size_t e = b;
    while (e < lines.size() && lines[e] != "%%") e++;
    DescMsg m;
    if (ParseRecord(r, lim, lines, b, e, m)) out->push_back(std::move(m));
    b = e + 1;
  }
  return r.errors;
}
