// jamdump: prints what a JAM message base holds, for looking at a damaged one.
//
//   jamdump [-t] BASEPATH
//
// Reads BASEPATH.jhr, .jdx and .jdt whole (BASEPATH as given) and prints the
// base header, then for every index record its message number, the header
// it names (dates, attribute, reply links, text offset and length), every
// subfield with its kind and data, and the length of the text actually
// present. With -t the text itself is printed too, one line per CR.
//
// Nothing in the files is trusted: every offset and length is checked
// against the file it points into before a byte is read, and whatever does
// not fit is reported instead of read. Bytes below 0x20 print as ^X, bytes
// from 0x7F on as \xHH, so the output is plain ASCII.
// Exit status: 0 when the base was printed, 1 when .jhr cannot be read.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/jam.h"

namespace {

// The layout of base/jam.h, as unsigned 64-bit values for the checked reads.
constexpr uint64_t kHeadSize = JAMHEAD_SIZE;
constexpr uint64_t kMsgSize = JAMMSG_SIZE;
constexpr uint64_t kSubSize = JAMSUB_SIZE;
constexpr uint64_t kIdxSize = JAMIDX_SIZE;

struct Blob {
  std::string d;
  bool ok = false;
  bool Has(uint64_t at, uint64_t len) const { return at <= d.size() && len <= d.size() - at; }
  const unsigned char* P(uint64_t at) const { return reinterpret_cast<const unsigned char*>(d.data()) + at; }
  uint32_t U32(uint64_t at) const {
    const unsigned char* p = P(at);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  uint16_t U16(uint64_t at) const { return uint16_t(P(at)[0] | (P(at)[1] << 8)); }
};

bool ReadFile(const std::string& name, Blob& b) {
  FILE* f = fopen(name.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.d.append(buf, n);
  b.ok = !ferror(f);
  fclose(f);
  return b.ok;
}

void Show(std::string& out, const unsigned char* p, uint64_t len) {
  for (uint64_t i = 0; i < len; i++) {
    unsigned char c = p[i];
    if (c < 0x20) {
      out += '^';
      out += char(c + '@');
    } else if (c >= 0x7F) {
      char t[8];
      snprintf(t, sizeof t, "\\x%02X", c);
      out += t;
    } else {
      out += char(c);
    }
  }
}

// A Unix time as UTC wall clock, the way the base means it.
std::string Date(uint32_t t) {
  time_t tt = time_t(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char s[64];
  snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d (%" PRIu32 ")", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t);
  return s;
}

const char* Kind(unsigned id) {
  switch (id) {
    case 0: return "OADDRESS";
    case 1: return "DADDRESS";
    case 2: return "SENDERNAME";
    case 3: return "RECEIVERNAME";
    case 4: return "MSGID";
    case 5: return "REPLYID";
    case 6: return "SUBJECT";
    case 7: return "PID";
    case 8: return "TRACE";
    case 9: return "ENCLOSEDFILE";
    case 10: return "ENCLOSEDFILEWALIAS";
    case 11: return "ENCLOSEDFREQ";
    case 12: return "ENCLOSEDFILEWCARD";
    case 13: return "ENCLOSEDINDIRECTFILE";
    case 1000: return "EMBINDAT";
    case 2000: return "FTSKLUDGE";
    case 2001: return "SEENBY2D";
    case 2002: return "PATH2D";
    case 2003: return "FLAGS";
    case 2004: return "TZUTCINFO";
    default: return "unknown";
  }
}

void DumpMessage(const Blob& jhr, const Blob& jdt, uint64_t off, bool show_text) {
  if (off < kHeadSize) printf("  header offset lies inside the base header\n");
  if (!jhr.Has(off, kMsgSize)) {
    printf("  header does not fit in .jhr (%zu bytes)\n", jhr.d.size());
    return;
  }
  const bool sig = memcmp(jhr.P(off), "JAM", 4) == 0;
  const uint32_t sublen = jhr.U32(off + 8), attr = jhr.U32(off + 52);
  const uint32_t txtofs = jhr.U32(off + 60), txtlen = jhr.U32(off + 64);
  printf("  signature %s  revision %u  subfieldlen %" PRIu32 "  number %" PRIu32
         "  attribute 0x%08" PRIX32 "%s\n",
         sig ? "ok" : "BAD", jhr.U16(off + 4), sublen, jhr.U32(off + 48), attr,
         attr & 0x80000000u ? " (deleted)" : "");
  if (!sig) return;
  printf("  written %s  processed %s\n", Date(jhr.U32(off + 36)).c_str(),
         Date(jhr.U32(off + 44)).c_str());
  printf("  msgidcrc 0x%08" PRIX32 "  replycrc 0x%08" PRIX32 "  replyto %" PRIu32
         "  reply1st %" PRIu32 "  replynext %" PRIu32 "\n",
         jhr.U32(off + 16), jhr.U32(off + 20), jhr.U32(off + 24), jhr.U32(off + 28),
         jhr.U32(off + 32));
  const uint64_t s0 = off + kMsgSize;
  uint64_t end = s0 + sublen;
  if (!jhr.Has(s0, sublen)) {
    printf("  subfields run past the end of .jhr by %" PRIu64 " bytes\n", end - jhr.d.size());
    end = jhr.d.size();
  }
  for (uint64_t p = s0; p < end;) {
    if (end - p < kSubSize) {
      printf("  %" PRIu64 " bytes left over, too few for a subfield head\n", end - p);
      break;
    }
    const unsigned id = jhr.U16(p), hi = jhr.U16(p + 2);
    const uint32_t n = jhr.U32(p + 4);
    std::string s;
    const bool fits = n <= end - p - kSubSize;
    if (fits) Show(s, jhr.P(p + kSubSize), n);
    printf("  sub %u%s %s (%" PRIu32 " bytes)%s%s%s\n", id, hi ? " (HiID not 0)" : "", Kind(id), n,
           fits ? " \"" : " runs past the subfields' end", s.c_str(), fits ? "\"" : "");
    if (!fits) break;
    p += kSubSize + n;
  }
  const uint64_t have = txtofs >= jdt.d.size() ? 0 : std::min<uint64_t>(txtlen, jdt.d.size() - txtofs);
  printf("  text offset %" PRIu32 " length %" PRIu32 "; .jdt holds %" PRIu64 " of them%s\n", txtofs,
         txtlen, have, have < txtlen ? " (TRUNCATED)" : "");
  if (show_text && have > 0) {
    const unsigned char* t = jdt.P(txtofs);
    for (uint64_t p = 0; p < have;) {
      const void* cr = memchr(t + p, '\r', size_t(have - p));
      uint64_t e = cr ? uint64_t(static_cast<const unsigned char*>(cr) - t) : have;
      std::string s = "  | ";
      Show(s, t + p, e - p);
      printf("%s\n", s.c_str());
      p = e + 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool show_text = false;
  int a = 1;
  if (a < argc && strcmp(argv[a], "-t") == 0) {
    show_text = true;
    a++;
  }
  if (a + 1 != argc) {
    fprintf(stderr, "usage: jamdump [-t] BASEPATH   (reads BASEPATH.jhr, .jdx and .jdt)\n");
    return 1;
  }
  const std::string base = argv[a];
  Blob jhr, jdx, jdt;
  if (!ReadFile(base + ".jhr", jhr)) {
    fprintf(stderr, "jamdump: cannot read %s.jhr\n", base.c_str());
    return 1;
  }
  ReadFile(base + ".jdx", jdx);
  ReadFile(base + ".jdt", jdt);
  printf("%s.jhr: %zu bytes\n", base.c_str(), jhr.d.size());
  if (jdx.ok)
    printf("%s.jdx: %zu bytes, %zu records%s\n", base.c_str(), jdx.d.size(), jdx.d.size() / kIdxSize,
           jdx.d.size() % kIdxSize ? " and a partial one" : "");
  else
    printf("%s.jdx: cannot be read (the area does not open)\n", base.c_str());
  if (jdt.ok) printf("%s.jdt: %zu bytes\n", base.c_str(), jdt.d.size());
  else printf("%s.jdt: cannot be read (the area does not open)\n", base.c_str());

  if (!jhr.Has(0, kHeadSize)) {
    printf("base header: .jhr holds fewer than 1024 bytes: not read\n");
    return 0;
  }
  const bool sig = memcmp(jhr.P(0), "JAM", 4) == 0;
  const uint32_t basenum = jhr.U32(20);
  printf("base header: signature %s  created %s  modcounter %" PRIu32 "  activemsgs %" PRIu32
         "  passwordcrc 0x%08" PRIX32 "  basemsgnum %" PRIu32 "\n",
         sig ? "ok" : "BAD", Date(jhr.U32(4)).c_str(), jhr.U32(8), jhr.U32(12), jhr.U32(16),
         basenum);
  const uint64_t n = jdx.d.size() / kIdxSize;
  uint64_t live = 0;
  for (uint64_t i = 0; i < n; i++) {
    const uint32_t crc = jdx.U32(i * kIdxSize), off = jdx.U32(i * kIdxSize + 4);
    printf("message %" PRIu64 " (record %" PRIu64 ", tocrc 0x%08" PRIX32 ", header at %" PRIu32
           "):\n",
           uint64_t(basenum) + i, i, crc, off);
    if (crc == 0xFFFFFFFFu && off == 0xFFFFFFFFu) {
      printf("  empty record: no message\n");
      continue;
    }
    if (jhr.Has(off, kMsgSize) && !(jhr.U32(uint64_t(off) + 52) & 0x80000000u)) live++;
    DumpMessage(jhr, jdt, off, show_text);
  }
  printf("%" PRIu64 " record(s), %" PRIu64 " with a message not deleted; activemsgs says %" PRIu32
         "\n",
         n, live, jhr.U32(12));
  return 0;
}
