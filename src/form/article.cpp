// The gateway form's building blocks: heads, ids, dates, From lines and the
// article records built at load (see article.h).
#include "form/article.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/civil.h"
#include "config/cfg.h"
#include "config/postcfg.h"
#include "form/charset.h"
#include "form/form.h"
#include "form/put.h"
#include "form/summary.h"

void PutU(std::string* s, unsigned v) {
  char d[12];
  s->append(d, size_t(PutDec(d, v) - d));
}

namespace {

// ---------------------------------------------------------------- text helpers

constexpr size_t kValueMax = 200;   // bytes of a control or Origin value used
constexpr int kKludgeMax = 24;      // X-FTN-Kludge fields per article
constexpr size_t kAddrMax = 50;     // bytes of a MSGID address used in an id
constexpr size_t kSerialMax = 24;   // bytes of a MSGID serial used in an id

struct AtextTable {
  bool t[256] = {};
  constexpr AtextTable() {
    for (int c = 'a'; c <= 'z'; c++) t[c] = true;
    for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
    for (int c = '0'; c <= '9'; c++) t[c] = true;
    for (const char* p = "!#$%&'*+-/=?^_`{|}~"; *p; ++p) t[uint8_t(*p)] = true;
  }
};
constexpr AtextTable kAtext;

inline bool IsAtext(unsigned char c) { return kAtext.t[c]; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool StartsNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++) {
    char a = s[i], b = p[i];
    if (a >= 'a' && a <= 'z') a = char(a - 32);
    if (a != b) return false;
  }
  return true;
}

// Control lines of a control block: the pieces between SOH bytes, up to a
// NUL, each with line ends cut off.
template <class F>
void EachKludge(std::string_view ctrl, F f) {
  size_t z = ctrl.find('\0');
  if (z != std::string_view::npos) ctrl = ctrl.substr(0, z);
  size_t p = 0;
  while (p < ctrl.size()) {
    size_t e = ctrl.find('\x01', p);
    if (e == std::string_view::npos) e = ctrl.size();
    std::string_view k = Trim(ctrl.substr(p, e - p));
    if (!k.empty()) f(k);
    p = e + 1;
  }
}

// The control lines the header uses, found in one pass.
struct Kludges_ {
  std::string_view msgid, reply, chrs, codepage, tzutc;
  std::string_view origid, origref;  // a posted article's own Message-ID and References
  bool has_msgid = false, has_chrs = false, has_tz = false;
};

std::string Converted(std::string_view s, const Conv_* c);

Kludges_ ReadKludges(std::string_view ctrl) {
  Kludges_ r;
  bool charset = false, tzinfo = false;
  EachKludge(ctrl, [&](std::string_view k) {
    size_t colon = k.find(':');
    if (colon == std::string_view::npos || colon > 9) return;
    std::string_view key = k.substr(0, colon), v = Trim(k.substr(colon + 1));
    auto is = [&](std::string_view w) { return key.size() == w.size() && StartsNoCase(key, w); };
    // A name with a weaker alternative (CHARSET for CHRS, TZUTCINFO for
    // TZUTC): the first line of the name wins, else the first alternative.
    auto pick = [&](std::string_view* slot, bool* has, bool* weak, bool alt) {
      if (*has && (alt || !*weak)) return;
      *slot = v;
      *has = true;
      *weak = alt;
    };
    if (is("MSGID") && !r.has_msgid) {
      r.msgid = v;
      r.has_msgid = true;
    } else if (is("REPLY") && r.reply.empty()) {
      r.reply = v;
    } else if (is("ORIGID") && r.origid.empty()) {
      r.origid = v;
    } else if (is("ORIGREF") && r.origref.empty()) {
      r.origref = v;
    } else if (is("CHRS") || is("CHARSET")) {
      pick(&r.chrs, &r.has_chrs, &charset, !is("CHRS"));
    } else if (is("CODEPAGE") && r.codepage.empty()) {
      r.codepage = v;
    } else if (is("TZUTC") || is("TZUTCINFO")) {
      pick(&r.tzutc, &r.has_tz, &tzinfo, !is("TZUTC"));
    }
  });
  return r;
}

// ---------------------------------------------------------------- ids

// Bytes an id part keeps as they are: atext and '.', less the characters
// the id rule encodes.
struct IdKeepTable {
  bool t[256] = {};
  constexpr IdKeepTable() {
    for (int c = 0; c < 256; c++) t[c] = kAtext.t[c] || c == '.';
    for (const char* p = "()<>@,;:\"[]/=_"; *p; ++p) t[uint8_t(*p)] = false;
  }
};
constexpr IdKeepTable kIdKeep;

void EncodeIdPart(std::string_view s, std::string* out) {
  static const char hex[] = "0123456789ABCDEF";
  char prev = '_';
  for (unsigned char c : s) {
    if (c == ' ') {
      out->push_back('_');
    } else if (!kIdKeep.t[c] || (c == '.' && prev == '.')) {
      // The listed characters, and any other that would make the id-left
      // invalid (a '\' or a second '.' in a row), as =XX.
      out->push_back('=');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
      c = '=';
    } else {
      out->push_back(char(c));
    }
    prev = char(c);
  }
}

// An Internet id as it stands: "<left@right>" with printable ASCII, no
// blank, one '@' with text on both sides.
bool IsNetId(std::string_view s) {
  if (s.size() < 5 || s.size() > 250 || s.front() != '<' || s.back() != '>') return false;
  size_t at = s.find('@');
  if (at == std::string_view::npos || at < 2 || at + 2 >= s.size()) return false;
  for (size_t i = 1; i + 1 < s.size(); i++) {
    unsigned char c = s[i];
    if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>' || (c == '@' && i != at)) return false;
  }
  return true;
}

// Appends the ids of an ORIGREF value that are ids, blank-separated; false
// when there is none.
bool PutRefs(std::string* out, std::string_view v) {
  bool any = false;
  while (!v.empty()) {
    size_t b = v.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    size_t e = v.find_first_of(" \t", b);
    std::string_view t = v.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    v = e == std::string_view::npos ? std::string_view() : v.substr(e);
    if (!IsNetId(t)) continue;
    if (any) *out += ' ';
    *out += t;
    any = true;
  }
  return any;
}

uint32_t CrcTable[256];
const bool CrcReady = [] {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    CrcTable[i] = c;
  }
  return true;
}();

// NOMSGID_ id of a message without a MSGID line: the header's origin
// address (point always written), the date written, and the CRC-32 of
// From, To and Subject.
std::string NoMsgId(const MsgView& m) {
  char addr[40], date[32], crc[12];
  snprintf(addr, sizeof addr, "%u:%u/%u.%u", m.orig.zone, m.orig.net, m.orig.node, m.orig.point);
  const MsgDate_& d = m.written;
  auto c2 = [](int v) { return unsigned(v < 0 ? 0 : v) % 100; };
  snprintf(date, sizeof date, "%02u%02u%02u_%02u%02u%02u", c2(d.year), c2(d.mon), c2(d.day),
           c2(d.hour), c2(d.min), c2(d.sec));
  uint32_t c = Crc32(m.from);
  c = Crc32(m.to, c);
  c = Crc32(m.subj, c);
  snprintf(crc, sizeof crc, "%08x", c);
  std::string id = "<NOMSGID_";
  EncodeIdPart(addr, &id);
  id += '_';
  id += date;
  id += '_';
  id += crc;
  id += "@fidonet.org>";
  return id;
}

// ---------------------------------------------------------------- addresses

bool Num(std::string_view s, size_t* p, uint16_t* v) {
  size_t i = *p;
  uint32_t n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - *p < 6) n = n * 10 + uint32_t(s[i++] - '0');
  if (i == *p || n > 65535) return false;
  *v = uint16_t(n);
  *p = i;
  return true;
}

// The address in the last parentheses of an Origin line.
std::string_view OriginAddr(std::string_view line) {
  size_t open = line.rfind('(');
  if (open == std::string_view::npos) return {};
  size_t close = line.find(')', open);
  if (close == std::string_view::npos) close = line.size();
  return Trim(line.substr(open + 1, close - open - 1));
}

// The last Origin line of a text: " * Origin: ..." at a line start. It
// stands near the end, so the search runs backwards.
std::string_view LastOrigin(std::string_view text) {
  static const std::string_view key = " * Origin:";
  size_t p = text.rfind(key);
  while (p != std::string_view::npos && p > 0 && text[p - 1] != '\r' && text[p - 1] != '\n')
    p = p == 0 ? std::string_view::npos : text.rfind(key, p - 1);
  if (p == std::string_view::npos) return {};
  std::string_view l = text.substr(p);
  size_t e = 0;
  while (e < l.size() && l[e] != '\r' && l[e] != '\n') e++;
  return l.substr(0, e);
}

// Local part of a name: blanks as '.', only characters a dot-atom allows,
// no dots at the ends or twice in a row; "sysop" when nothing is left or the
// name holds 8-bit bytes.
std::string LocalPart(std::string_view name) {
  std::string l;
  for (unsigned char c : name) {
    if (c >= 0x80) return "sysop";
    if (c == ' ' || c == '.') {
      if (!l.empty() && l.back() != '.') l.push_back('.');
    } else if (IsAtext(c)) {
      l.push_back(char(c));
    }
  }
  while (!l.empty() && l.back() == '.') l.pop_back();
  if (l.empty()) return "sysop";
  if (l.size() > 64) l.resize(64);
  while (!l.empty() && l.back() == '.') l.pop_back();
  return l;
}

// ---------------------------------------------------------------- dates

int DaysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return d[m - 1];
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// TZUTC value: [+-]hhmm (one to four digits), hours up to 14.
bool ParseTz(std::string_view v, int* mins) {
  v = Trim(v);
  int sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    sign = v[0] == '-' ? -1 : 1;
    v.remove_prefix(1);
  }
  if (v.empty() || v.size() > 4) return false;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n / 100 > 14 || n % 100 > 59) return false;
  *mins = sign * (n / 100 * 60 + n % 100);
  return true;
}

// The server's zone at local time d. Answers are kept by the hour in a table
// that every thread that builds articles shares without a lock (each entry is
// one word: the hour and its zone): the messages of all areas come from the
// same months, so a load finds most of its hours answered, and mktime is slow
// and runs one call at a time.
int LocalZone(const MsgDate_& d) {
  constexpr size_t kHours = 4096;
  static std::atomic<uint64_t> memo[kHours];
  const int64_t k = ((int64_t(d.year) * 13 + d.mon) * 32 + d.day) * 24 + d.hour;
  // Only fields in range name one hour each (mktime carries the others over).
  const bool keep = k >= 0 && k < int64_t(UINT32_MAX) && d.mon >= 0 && d.mon <= 12 &&
                    d.day >= 0 && d.day < 32 && d.hour >= 0 && d.hour < 24;
  std::atomic<uint64_t>& slot = memo[size_t(keep ? k : 0) % kHours];
  if (keep) {
    const uint64_t v = slot.load(std::memory_order_relaxed);
    if (v >> 32 == uint64_t(k) + 1) return int(int32_t(uint32_t(v)));
  }
  struct tm t = {};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.mon - 1;
  t.tm_mday = d.day;
  t.tm_hour = d.hour;
  t.tm_isdst = -1;
  int zone;
  {
    // mktime reads the zone settings into state of the C library's own,
    // under a lock of its own that the thread checkers cannot see: the
    // threads that build ask one at a time.
    static std::mutex* m = new std::mutex;
    std::lock_guard<std::mutex> lk(*m);
    time_t tt = mktime(&t);
    struct tm lt;
    zone = (tt != time_t(-1) && localtime_r(&tt, &lt)) ? int(lt.tm_gmtoff / 60) : 0;
  }
  if (keep) slot.store((uint64_t(k) + 1) << 32 | uint32_t(zone), std::memory_order_relaxed);
  return zone;
}

// ---------------------------------------------------------------- encoding

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void B64(std::string_view s, std::string* out) {
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    out->push_back(kB64[v >> 18]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->push_back(kB64[(v >> 6) & 63]);
    out->push_back(kB64[v & 63]);
  }
  if (i < s.size()) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
    out->push_back(kB64[v >> 18]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->push_back(i + 1 < s.size() ? kB64[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

bool IsUtf8Name(const char* cs) {
  return !strcasecmp(cs, "UTF-8") || !strcasecmp(cs, "UTF8");
}

// s with every byte that does not begin or continue a well-formed UTF-8
// sequence (overlong forms and surrogates included) as U+FFFD.
std::string ValidatedUtf8(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    int n = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2
            : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    bool ok = n >= 0 && i + size_t(n) < s.size();
    if (ok && n > 0) {
      for (int k = 1; ok && k <= n; k++) ok = (uint8_t(s[i + size_t(k)]) & 0xC0) == 0x80;
      if (ok && n == 2) {
        const unsigned char d = s[i + 1];
        ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
      }
      if (ok && n == 3) {
        const unsigned char d = s[i + 1];
        ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
      }
    }
    if (!ok) {
      o += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    o.append(s, i, size_t(n) + 1);
    i += size_t(n) + 1;
  }
  return o;
}

// The charset of text handed to HeaderText: the target when one is set, else
// the source's.
const char* Label(const char* src) { return CharsetN[0] ? CharsetN : src; }

// Text of the source charset in the clients' charset.
std::string Converted(std::string_view s, const Conv_* c) {
  if (!c) return std::string(s);
  std::string o;
  ConvAppend(*c, s, &o);
  return o;
}

// ---------------------------------------------------------------- blocks

}  // namespace

struct Block_ {
  Block_* next;
  size_t used, size;
  char data[1];
};

namespace {

constexpr size_t kBlock = size_t(1) << 20;

// Room for n bytes in the area's newest block, or a new block.
char* Room(Articles_& arts, size_t n) {
  Block_* b = arts.blocks;
  if (!b || b->size - b->used < n) {
    size_t size = n > kBlock ? n : kBlock;
    b = static_cast<Block_*>(malloc(sizeof(Block_) + size));
    if (!b) return nullptr;
    b->size = size;
    b->used = 0;
    b->next = arts.blocks;
    arts.blocks = b;
  }
  char* r = b->data + b->used;
  b->used += n;
  return r;
}

// Gives back the last n bytes of the room Room gave last.
void GiveBack(Articles_& arts, size_t n) { arts.blocks->used -= n; }

}  // namespace

// ---------------------------------------------------------------- the rules

uint32_t Crc32(std::string_view s, uint32_t crc) {
  (void)CrcReady;
  crc = ~crc;
  for (unsigned char c : s) crc = CrcTable[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace {
// Appends the id of a MSGID or REPLY value; false (nothing appended) when
// the value names no address.
bool PutMsgId(std::string* out, std::string_view v) {
  v = Trim(v);
  static thread_local std::string addr;
  addr.clear();
  size_t p = 0;
  if (!v.empty() && v[0] == '"') {
    // Quoted address: "" inside is one quote.
    for (p = 1; p < v.size(); p++) {
      if (v[p] == '"') {
        if (p + 1 < v.size() && v[p + 1] == '"') {
          addr.push_back('"');
          p++;
          continue;
        }
        p++;
        break;
      }
      addr.push_back(v[p]);
    }
  } else {
    while (p < v.size() && v[p] != ' ' && v[p] != '\t') addr.push_back(v[p++]);
  }
  if (addr.empty()) return false;
  if (IsNetId(addr)) {
    *out += addr;
    return true;
  }
  std::string_view serial = Trim(v.substr(p < v.size() ? p : v.size()));
  for (size_t i = 0; i < serial.size(); i++)
    if (serial[i] == ' ' || serial[i] == '\t') {
      serial = serial.substr(0, i);
      break;
    }
  if (addr.size() > kAddrMax) addr.resize(kAddrMax);
  if (serial.size() > kSerialMax) serial = serial.substr(0, kSerialMax);
  *out += "<MSGID_";
  EncodeIdPart(addr, out);
  *out += '_';
  EncodeIdPart(serial, out);
  *out += "@fidonet.org>";
  return true;
}
}  // namespace

std::string GatewayMsgId(std::string_view v) {
  std::string id;
  PutMsgId(&id, v);
  return id;
}

std::string GatewayId(const MsgView& m) {
  const Kludges_ kl = ReadKludges(m.ctrl);
  if (PostingOn && IsNetId(kl.origid)) return std::string(kl.origid);
  std::string id = GatewayMsgId(kl.msgid);
  return id.empty() ? NoMsgId(m) : id;
}

std::string ArticleId(const MsgView& m, const Loaded_& a) {
  const std::string core = TheForm().MessageId(m, a.name);
  std::string id;
  id.reserve(core.size() + 2);
  id += '<';
  id += core;
  id += '>';
  return id;
}

namespace {
void PutDate(std::string* out, const MsgDate_& d0, int tzmin) {
  MsgDate_ d = d0;
  d.year = Clamp(d.year, 1900, 9999);
  d.mon = Clamp(d.mon, 1, 12);
  d.day = Clamp(d.day, 1, DaysIn(d.year, d.mon));
  d.hour = Clamp(d.hour, 0, 23);
  d.min = Clamp(d.min, 0, 59);
  d.sec = Clamp(d.sec, 0, 59);
  // Every field is in its range now, so the text is always 31 characters.
  char b[32];
  out->append(b, size_t(PutDateText(b, "a, d b Y H:M:S z", d, tzmin) - b));
}
}  // namespace

std::string RfcDate(const MsgDate_& d, int tzmin) {
  std::string s;
  PutDate(&s, d, tzmin);
  return s;
}

std::string HeaderText(std::string_view text, const char* cs) {
  std::string t(text);
  bool ascii = true;
  for (char& ch : t) {
    unsigned char c = ch;
    if (c < 0x20 || c == 0x7F) ch = ' ';
    if (c >= 0x80) ascii = false;
  }
  if (ascii) return t;
  const bool utf8 = IsUtf8Name(cs);
  if (utf8) t = ValidatedUtf8(t);
  // Encoded-words of at most 75 characters; a UTF-8 character is never
  // split between two words.
  std::string pre = std::string("=?") + cs + "?B?";
  size_t room = 75 - pre.size() - 2;
  size_t max_in = room / 4 * 3;
  if (max_in < 4) max_in = 4;
  std::string out;
  size_t p = 0;
  while (p < t.size()) {
    size_t n = t.size() - p < max_in ? t.size() - p : max_in;
    if (utf8 && p + n < t.size())
      while (n > 1 && (uint8_t(t[p + n]) & 0xC0) == 0x80) n--;
    if (!out.empty()) out += "\r\n ";
    out += pre;
    B64(std::string_view(t).substr(p, n), &out);
    out += "?=";
    p += n;
  }
  return out;
}

bool ParseFtnAddr(std::string_view s, Ftn5_* out) {
  s = Trim(s);
  Ftn5_ r;
  size_t p = 0;
  if (!Num(s, &p, &r.a.zone) || p >= s.size() || s[p] != ':') return false;
  ++p;
  if (!Num(s, &p, &r.a.net) || p >= s.size() || s[p] != '/') return false;
  ++p;
  if (!Num(s, &p, &r.a.node)) return false;
  if (p < s.size() && s[p] == '.') {
    ++p;
    if (!Num(s, &p, &r.a.point)) return false;
  }
  if (p < s.size() && s[p] == '@') {
    ++p;
    while (p < s.size() && r.domain.size() < 32) {
      char c = s[p];
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) break;
      r.domain.push_back(c);
      ++p;
    }
    if (r.domain.empty() || (p < s.size() && s[p] != ' ')) return false;
  }
  if (p < s.size() && s[p] != ' ') return false;
  *out = r;
  return true;
}

namespace {
void PutFrom(std::string* out, std::string_view name0, const Ftn5_& f, const char* cs) {
  std::string_view name = Trim(name0);
  bool ascii = true, plain = true;
  for (unsigned char c : name) {
    if (c >= 0x80) ascii = false;
    if (!(IsAtext(c) || c == ' ')) plain = false;
  }
  if (!name.empty()) {
    if (!ascii) {
      *out += HeaderText(name, cs);
    } else if (plain) {
      *out += name;
    } else {
      *out += '"';
      for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) c = ' ';
        if (c == '"' || c == '\\') *out += '\\';
        *out += char(c);
      }
      *out += '"';
    }
    *out += ' ';
  }
  *out += '<';
  *out += LocalPart(name);
  *out += '@';
  if (f.a.point) {
    *out += 'p';
    PutU(out, f.a.point);
    *out += '.';
  }
  *out += 'f';
  PutU(out, f.a.node);
  *out += ".n";
  PutU(out, f.a.net);
  *out += ".z";
  PutU(out, f.a.zone);
  *out += '.';
  // The domain label: the address's own, else fidonet in zones 1 to 6, ftn
  // outside them.
  if (!f.domain.empty() && f.domain != "fidonet")
    *out += f.domain;
  else
    *out += (f.a.zone >= 1 && f.a.zone <= 6) ? "fidonet" : "ftn";
  *out += ".org>";
}
}  // namespace

std::string GatewayFrom(std::string_view name, const Ftn5_& f, const char* cs) {
  std::string out;
  PutFrom(&out, name, f, cs);
  return out;
}

namespace {

// The source charset of a message: its CHRS (or CHARSET) line, refined by
// CODEPAGE, else the configured default.
const char* SourceCharset(const Kludges_& k) {
  if (!k.has_chrs) return DefCharsetN;
  std::string_view name = k.chrs.substr(0, k.chrs.find(' '));
  int cp = 0;
  for (char c : k.codepage.substr(0, 5))
    if (c >= '0' && c <= '9') cp = cp * 10 + (c - '0');
  const char* mime = ChrsToMime(name, cp);
  return mime ? mime : DefCharsetN;
}

// The converter of a message's text into the clients' charset (null: bytes
// as stored); *src is its source charset. A source iconv cannot open is
// read as ASCII, so that only bytes that are sure arrive.
const Conv_* MsgConv(const Kludges_& k, const char** src) {
  *src = SourceCharset(k);
  if (!CharsetN[0]) return nullptr;
  const Conv_* c = ConvFor(*src);
  return c ? c : ConvFor("US-ASCII");
}

bool PlainAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

// Appends a text field value of the source charset: as it stands when it is
// plain ASCII, else converted and encoded.
void PutText(std::string* h, std::string_view s, const Conv_* conv, const char* cs) {
  if (PlainAscii(s)) {
    h->append(s);
    return;
  }
  *h += HeaderText(Converted(s, conv), cs);
}

}  // namespace

namespace {
// What the heads of one area share: the host of Path and Xref, and the
// group's name as clients see it.
struct HeadCtx_ {
  std::string_view host, group;  // group points into shown: never copied
  Name_ shown;
  // The lines every article of the area has alike, each put together once
  // and appended in one piece: from the start to From's value, from the end
  // of From's value to Subject's, and from the charset's end to Xref's
  // article number (Lines's marker inside, at lines_at).
  std::string start, to_subj, to_number;
  size_t lines_at = 0;
  HeadCtx_() = default;
  HeadCtx_(const HeadCtx_&) = delete;
  HeadCtx_& operator=(const HeadCtx_&) = delete;
};

// The host of Path and Xref: the configured one, else the machine's name
// (looked up once, its bytes that no id may hold as '_').
// Loader threads build at the same time: the first one to ask looks it up.
const char* HeadHost() {
  if (*HostN) return HostN;
  static const std::string machine = [] {
    char n[256] = "";
    if (gethostname(n, sizeof n - 1) != 0 || !n[0]) strcpy(n, "localhost");
    for (char* p = n; *p; ++p)
      if (!IsAtext(uint8_t(*p)) && *p != '.') *p = '_';
    return std::string(n);
  }();
  return machine.c_str();
}

void InitHeadCtx(HeadCtx_& x, const Loaded_& a) {
  x.host = HeadHost();
  x.shown = Shown(a);
  x.group = x.shown.n;
  x.start = "Path: " + std::string(x.host) + "!not-for-mail\r\nFrom: ";
  x.to_subj = "\r\nNewsgroups: " + std::string(x.group) + "\r\nSubject: ";
  x.to_number = "\r\nContent-Transfer-Encoding: 8bit\r\n";
  x.lines_at = x.to_number.size() + 7;
  x.to_number += "Lines: 0000000000\r\nXref: " + std::string(x.host) + " " + std::string(x.group) + ":";
}

// The header of m into h (see ArticleHead); rec->lines is left holding the
// offset of the Lines marker, *msgconv is the message's converter.
void BuildHead(std::string& h, const MsgView& m, const HeadCtx_& x, int n, ArtRec_* rec,
               const Conv_** msgconv) {
  const Kludges_ kl = ReadKludges(m.ctrl);
  const char* src = nullptr;
  const Conv_* conv = MsgConv(kl, &src);
  const char* cs = Label(src);

  std::string_view origin = LastOrigin(m.text);
  // The sender's address: the last Origin line (its zone may be left out),
  // else the MSGID address, else the message header's origin.
  Ftn5_ f, g;
  f.a = m.orig;
  const std::string_view oa = OriginAddr(origin);
  bool got = !origin.empty() && ParseFtnAddr(oa, &g);
  if (!got && !origin.empty() && oa.size() < 64) {
    std::string z;
    PutU(&z, m.orig.zone);
    z += ':';
    z += oa;
    got = ParseFtnAddr(z, &g);
  }
  if (!got) got = ParseFtnAddr(kl.msgid.substr(0, kl.msgid.find(' ')), &g);
  if (got) f = g;

  int tz = 0;
  if (!kl.has_tz || !ParseTz(kl.tzutc, &tz)) tz = TzSet ? TzMin : LocalZone(m.written);

  auto name = [&](std::string_view nm) {
    h += nm;
    h += ": ";
  };
  // The value of field fl began at from and ends here.
  auto mark = [&](ArtField fl, size_t from) {
    rec->off[fl] = uint16_t(from);
    rec->len[fl] = uint16_t(h.size() - from);
  };
  auto span = [&](ArtField fl, size_t from) {
    mark(fl, from);
    h += "\r\n";
  };
  auto text = [&](std::string_view nm, std::string_view v) {
    name(nm);
    PutText(&h, v.substr(0, kValueMax), conv, cs);
    h += "\r\n";
  };
  h.assign(x.start);
  size_t at = h.size();
  if (PlainAscii(m.from))
    PutFrom(&h, m.from, f, cs);
  else
    PutFrom(&h, Converted(m.from, conv), f, cs);
  mark(AF_FROM, at);
  h += x.to_subj;
  at = h.size();
  PutText(&h, m.subj, conv, cs);
  mark(AF_SUBJ, at);
  h += "\r\nDate: ";
  at = h.size();
  PutDate(&h, m.written, tz);
  mark(AF_DATE, at);
  h += "\r\nMessage-ID: ";
  at = h.size();
  // With posting, a message written from a posted article keeps the id and
  // References its poster's newsreader made, as gateways show them.
  const bool orig = PostingOn && IsNetId(kl.origid);
  if (orig)
    h += kl.origid;
  else if (!PutMsgId(&h, kl.msgid))
    h += NoMsgId(m);
  span(AF_ID, at);
  const size_t refs_at = h.size();
  name("References");
  at = h.size();
  if (orig && PutRefs(&h, kl.origref))
    span(AF_REFS, at);
  else if (PutMsgId(&h, kl.reply))
    span(AF_REFS, at);
  else
    h.resize(refs_at);
  if (!origin.empty()) {
    std::string_view o = origin.substr(10);
    size_t open = o.rfind('(');
    if (open != std::string_view::npos) o = o.substr(0, open);
    o = Trim(o);
    if (!o.empty()) text("Organization", o);
  }
  if (!Trim(m.to).empty()) text("X-Comment-To", Trim(m.to));
  h += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=";
  h += cs;
  // Lines is filled in by the caller once the body is measured: a marker
  // of fixed width is replaced.
  rec->lines = int32_t(h.size() + x.lines_at);  // where the marker's digits start
  h += x.to_number;
  PutU(&h, unsigned(n < 0 ? 0 : n));
  h += "\r\n";
  static thread_local std::string fv;
  fv.assign(Trim(m.from).substr(0, kValueMax));
  fv += " @ ";
  PutU(&fv, f.a.zone);
  fv += ':';
  PutU(&fv, f.a.net);
  fv += '/';
  PutU(&fv, f.a.node);
  fv += '.';
  PutU(&fv, f.a.point);
  if (!f.domain.empty()) {
    fv += '@';
    fv += f.domain;
  }
  text("X-FTN-From", fv);
  int kludges = 0;
  EachKludge(m.ctrl, [&](std::string_view k) {
    static constexpr struct {
      std::string_view field;
      size_t l;  // length of the control line's name
    } named[] = {{"X-FTN-MSGID", 5}, {"X-FTN-REPLY", 5}, {"X-FTN-PID", 3},
                 {"X-FTN-TID", 3},   {"X-FTN-CHRS", 4},  {"X-FTN-TZUTC", 5}};
    for (const auto& nm : named) {
      if (k.size() > nm.l && k[nm.l] == ':' && StartsNoCase(k, nm.field.substr(6))) {
        text(nm.field, Trim(k.substr(nm.l + 1)));
        return;
      }
    }
    if (kludges++ < kKludgeMax) text("X-FTN-Kludge", k);
  });
  // Empty values (a bare "PID:") make "Name: " lines; RFC 5322 allows
  // them, so they stay.
  rec->head = nullptr;
  rec->hlen = uint32_t(h.size());
  *msgconv = conv;
}
}  // namespace

std::string ArticleHead(const MsgView& m, const Loaded_& a, int n, ArtRec_* rec) {
  ArtRec_ dummy;
  if (!rec) rec = &dummy;
  std::string h;
  const Conv_* conv = nullptr;
  HeadCtx_ x;
  InitHeadCtx(x, a);
  BuildHead(h, m, x, n, rec, &conv);
  rec->lines = 0;
  return h;
}

namespace {
inline uint64_t Load8(const unsigned char* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}
constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
// Marks the bytes of w equal to pat's: exact for the lowest, while those
// above a match may be marked falsely.
inline uint64_t HasByte(uint64_t w, uint64_t pat) {
  uint64_t x = w ^ pat;
  return (x - kOnes) & ~x & kHigh;
}
inline uint64_t HasEnd(uint64_t w) { return HasByte(w, 0x0D * kOnes) | HasByte(w, 0x0A * kOnes); }

// Copies the bytes at p to o up to the first byte that ends a line (CR, LF),
// is a NUL or, with high set, has its top bit set, or up to the last few
// bytes before end; p and o are moved past what was copied. Whole words are
// stored, so up to 15 bytes past what o moves by are written over (the room
// of ArticleBodyRoom allows for it: that many bytes of text are still ahead).
inline void CopyPlain(const unsigned char*& p, const unsigned char* end, char*& o, bool high) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(0x0D), lf = _mm_set1_epi8(0x0A), zero = _mm_setzero_si128();
  const unsigned top = high ? 0xFFFFu : 0u;
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i e = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                   _mm_cmpeq_epi8(v, zero));
    const unsigned m = unsigned(_mm_movemask_epi8(e)) | (unsigned(_mm_movemask_epi8(v)) & top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
    if (m) {
      const unsigned k = unsigned(__builtin_ctz(m));
      p += k;
      o += k;
      return;
    }
    p += 16;
    o += 16;
  }
#endif
  const uint64_t stop = high ? kHigh : 0;
  while (end - p >= 8) {
    const uint64_t w = Load8(p);
    // The lowest mark of each test is exact, so the lowest of all is the
    // first byte that stops the copy.
    const uint64_t m = (w & stop) | HasEnd(w) | HasByte(w, 0);
    memcpy(o, &w, 8);
    if (m) {
      const unsigned k = unsigned(__builtin_ctzll(m)) / 8;
      p += k;
      o += k;
      return;
    }
    p += 8;
    o += 8;
  }
}

// The first CR or LF at or after p, or end.
inline const unsigned char* LineEnd(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(0x0D), lf = _mm_set1_epi8(0x0A);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m =
        unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
    if (m) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  while (p + 8 <= end && !HasEnd(Load8(p))) p += 8;
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}
}  // namespace

size_t ArticleBodyInto(std::string_view text, const Conv_* c, char* out, int32_t* lines,
                       size_t* dots, bool* nul) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  char* o = out;
  *lines = 0;
  *dots = 0;
  // A NUL is written only from a NUL of the text, or by a table that writes
  // one for another byte.
  bool z = c && c->nul;
  // Bytes below 0x80 go as they are unless the table changes them; with no
  // table every byte does.
  const bool plain = !c || c->ascii;
  const bool high = c != nullptr;  // bytes a plain copy leaves to the table
  while (p < end) {
    if (*p == 0x01 || (end - p >= 8 && memcmp(p, "SEEN-BY:", 8) == 0)) {
      // Left out: its end is found and passed.
      p = LineEnd(p, end);
    } else {
      if (*p == '.') {
        *o++ = '.';
        ++*dots;
      }
      for (;;) {
        if (plain) CopyPlain(p, end, o, high);
        if (p >= end || *p == '\r' || *p == '\n') break;
        const unsigned char b = *p++;
        if (b == 0) z = true;
        if (!c) {
          *o++ = char(b);
        } else {
          // All four bytes of the entry are stored; those past its length
          // are written over next (the room allows for it).
          memcpy(o, c->out[b], 4);
          o += c->len[b];
        }
      }
      *o++ = '\r';
      *o++ = '\n';
      ++*lines;
    }
    if (p < end && *p == '\r' && p + 1 < end && p[1] == '\n') ++p;
    if (p < end) ++p;
  }
  if (nul) *nul = z;
  return size_t(o - out);
}

void ArticleBody(const ArtRec_& rec, std::string* out) { out->append(rec.sent, rec.slen); }
// ---------------------------------------------------------------- loading

bool BuildArticles(Loaded_& a, const BaseView& v, int (*at)(const Loaded_&, int32_t)) {
  FreeArticles(a);
  const int32_t n = v.Count();
  Articles_* arts = new (std::nothrow) Articles_;
  if (!arts) return false;
  a.pArt = arts;
  arts->recs = static_cast<ArtRec_*>(calloc(size_t(n > 0 ? n : 1), sizeof(ArtRec_)));
  if (!arts->recs) return false;
  arts->n = n;
  MsgView m;
  std::string conv, h;
  h.reserve(4096);
  HeadCtx_ x;
  InitHeadCtx(x, a);
  for (int32_t i = 0; i < n; i++) {
    ArtRec_& r = arts->recs[i];
    m = MsgView();
    if (!v.Message(i, &m)) m.umsgid = 0;
    // The article number, as the snapshot's numbering gives it.
    const Conv_* c = nullptr;
    BuildHead(h, m, x, at(a, i), &r, &c);
    const size_t lines_at = size_t(r.lines);
    // The text the body is made of: as stored, converted by a byte table on
    // the way, or converted first when the source charset needs iconv.
    std::string_view text = m.text;
    if (c && !c->table) {
      conv.clear();
      ConvAppend(*c, m.text, &conv);
      text = conv;
      c = nullptr;
    }
    // The body as sent, so that a request only copies it: written in place
    // at the room it can take at most, the rest given back, and measured on
    // the way. Like a text, which the bases end at its first NUL, it goes
    // out up to a NUL (one a target charset writes).
    const size_t most = ArticleBodyRoom(text.size());
    char* b = Room(*arts, most);
    if (!b) return false;
    int32_t lines = 0;
    size_t dots = 0;
    bool nul = false;
    size_t sl = ArticleBodyInto(text, c, b, &lines, &dots, &nul);
    // :bytes counts the body before dot-stuffing, and whole.
    const int64_t bytes = int64_t(sl - dots);
    if (const void* z = nul ? memchr(b, 0, sl) : nullptr) sl = size_t(static_cast<const char*>(z) - b);
    GiveBack(*arts, most - sl);
    r.sent = b;
    r.slen = sl;
    // The digits replace the marker's ten; the rest of the header moves up
    // as it is copied.
    const size_t k = size_t(PutDec(&h[lines_at], unsigned(lines)) - &h[lines_at]);
    const size_t hl = h.size() - (10 - k);
    char* t = Room(*arts, hl);
    if (!t) return false;
    memcpy(t, h.data(), lines_at + k);
    memcpy(t + lines_at + k, h.data() + lines_at + 10, h.size() - lines_at - 10);
    r.head = t;
    r.hlen = uint32_t(hl);
    r.lines = lines;
    int64_t total = int64_t(hl) + 2 + bytes;
    r.bytes = total > INT32_MAX ? INT32_MAX : int32_t(total);
  }
  return true;
}

size_t ArticlesBytes(const Loaded_& a) {
  const Articles_* arts = a.pArt;
  if (!arts) return 0;
  size_t n = size_t(arts->n) * sizeof(ArtRec_);
  for (const Block_* b = arts->blocks; b; b = b->next) n += sizeof(Block_) + b->size;
  return n;
}

void FreeArticles(Loaded_& a) {
  Articles_* arts = a.pArt;
  if (!arts) return;
  a.pArt = nullptr;
  for (Block_* b = arts->blocks; b;) {
    Block_* nx = b->next;
    free(b);
    b = nx;
  }
  free(arts->recs);
  delete arts;
}

void AppendUnfolded(std::string_view v, std::string* out) {
  for (char c : v) {
    if (c == '\r' || c == '\n') continue;
    out->push_back(c == '\t' ? ' ' : c);
  }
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
      AppendUnfolded(h.substr(vs, ve - vs), out);
      return true;
    }
    at = e + 2;
  }
  return false;
}

std::string_view ArticleIdCore(const ArtRec_& r) {
  std::string_view v = r.Field(AF_ID);
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') v = v.substr(1, v.size() - 2);
  return v;
}

const ArtRec_* ArticleRecAt(const Loaded_& a, int32_t pos) {
  const Articles_* arts = a.pArt;
  if (!arts || !arts->recs || pos < 0 || pos >= arts->n || !arts->recs[pos].head) return nullptr;
  return &arts->recs[pos];
}

