// sqdump: prints what a Squish message base holds, for looking at a damaged one.
//
//   sqdump [-t] BASEPATH
//
// Reads BASEPATH.sqd and BASEPATH.sqi whole (BASEPATH as given) and prints the
// base header, every index entry (those beyond nummes marked), and for each
// entry up to nummes its frame header, from/to/subject/dates, the control
// lines (SOH shown as ^A) and the length of the text with what ended it.
// With -t the text itself is printed too, one line per CR.
//
// Nothing in the files is trusted: every offset and length is checked
// against the file it points into before a byte is read, and whatever does
// not fit is reported instead of read. Bytes below 0x20 print as ^X, bytes
// from 0x7F on as \xHH, so the output is plain ASCII.
// Exit status: 0 when the base was printed, 1 when a file cannot be read.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/squish.h"

namespace {

// The layout of base/sq.h, as unsigned 64-bit values for the checked reads.
constexpr uint64_t kHeadSize = SQHEAD_SIZE;
constexpr uint64_t kIdxSize = SQI_SIZE;
constexpr uint64_t kFrSize = SQF_SIZE;
constexpr uint32_t kFrSignature = SQF_SIGNATURE;
constexpr uint64_t kMsgSize = SQM_SIZE;
constexpr uint64_t kMsgFrom = SQM_FROM, kMsgFromLen = SQM_FROM_LEN;
constexpr uint64_t kMsgTo = SQM_TO, kMsgToLen = SQM_TO_LEN;
constexpr uint64_t kMsgSubj = SQM_SUBJ, kMsgSubjLen = SQM_SUBJ_LEN;
constexpr uint64_t kMsgDateW = SQM_DATEW, kMsgDateA = SQM_DATEA;
constexpr uint64_t kMsgReplyTo = SQM_REPLYTO, kMsgUmsgId = SQM_UMSGID;

// A file read whole, with checked access.
struct Blob {
  std::string d;
  bool Has(uint64_t at, uint64_t len) const { return at <= d.size() && len <= d.size() - at; }
  const unsigned char* P(uint64_t at) const { return reinterpret_cast<const unsigned char*>(d.data()) + at; }
  uint32_t U32(uint64_t at) const {
    const unsigned char* p = P(at);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }
  int32_t S32(uint64_t at) const { return int32_t(U32(at)); }
  uint16_t U16(uint64_t at) const { return uint16_t(P(at)[0] | (P(at)[1] << 8)); }
};

bool ReadFile(const std::string& name, Blob& b) {
  FILE* f = fopen(name.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.d.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// Appends len bytes as printable ASCII.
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

// A fixed text field: up to its first NUL or its end.
std::string Field(const Blob& b, uint64_t at, uint64_t len) {
  const unsigned char* p = b.P(at);
  uint64_t n = 0;
  while (n < len && p[n]) n++;
  std::string s = "\"";
  Show(s, p, n);
  s += n == len ? "\" (fills the field)" : "\"";
  return s;
}

std::string Date(uint32_t d) {
  static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned mon = (d >> 5) & 15;
  char t[64];
  snprintf(t, sizeof t, "%02u %s %04u %02u:%02u:%02u (0x%08" PRIX32 ")", d & 31,
           mon >= 1 && mon <= 12 ? kMon[mon - 1] : mon == 0 ? "XXX" : "xxx",
           1980 + ((d >> 9) & 127), (d >> 27) & 31, (d >> 21) & 63, ((d >> 16) & 31) * 2, d);
  return t;
}

void DumpHeader(const Blob& sqd) {
  if (!sqd.Has(0, kHeadSize)) {
    printf("base header: data file holds only %zu bytes, less than 256: not read\n", sqd.d.size());
    return;
  }
  printf("base header:\n");
  printf("  len %u  nummes %" PRId32 "  highest %" PRIu32 "  skip %" PRIu32 "  hwm %" PRIu32
         "  uid %" PRIu32 "\n",
         sqd.U16(0), sqd.S32(4), sqd.U32(8), sqd.U32(12), sqd.U32(16), sqd.U32(20));
  printf("  name %s\n", Field(sqd, 24, 80).c_str());
  printf("  off_first %" PRIu32 "  off_last %" PRIu32 "  off_firstfree %" PRIu32
         "  off_lastfree %" PRIu32 "\n",
         sqd.U32(104), sqd.U32(108), sqd.U32(112), sqd.U32(116));
  int32_t eof = sqd.S32(120);
  printf("  p_eof %" PRId32 "%s  fr_size %u\n", eof,
         eof < 0                          ? " (negative!)"
         : uint64_t(eof) > sqd.d.size()   ? " (beyond the end of the data file!)"
         : uint64_t(eof) < sqd.d.size()   ? " (data file is longer)"
                                          : "",
         sqd.U16(130));
}

// One frame: header, message header, control information, text.
void DumpFrame(const Blob& sqd, uint64_t limit, int64_t offs, bool show_text) {
  if (offs < 0 || !sqd.Has(uint64_t(offs), kFrSize)) {
    printf("  frame header does not fit in the data file (%zu bytes)\n", sqd.d.size());
    return;
  }
  const uint64_t f = uint64_t(offs);
  uint32_t sig = sqd.U32(f);
  int32_t frlen = sqd.S32(f + 12);
  uint32_t msglen = sqd.U32(f + 16);
  int32_t ctrllen = sqd.S32(f + 20);
  printf("  frame: id 0x%08" PRIX32 "%s  next %" PRIu32 "  prev %" PRIu32 "  frlen %" PRId32
         "  msglen %" PRIu32 "  ctrllen %" PRId32 "  type %u\n",
         sig, sig == kFrSignature ? "" : " (bad signature)", sqd.U32(f + 4), sqd.U32(f + 8),
         frlen, msglen, ctrllen, sqd.U16(f + 24));
  if (f + kFrSize > limit) printf("  frame starts beyond p_eof\n");
  if (frlen < 0) printf("  frlen is negative\n");
  else if (f + kFrSize + uint64_t(frlen) > limit) printf("  frame ends beyond p_eof\n");
  if (uint64_t(msglen) > uint64_t(frlen < 0 ? 0 : frlen) || msglen < kMsgSize + uint64_t(ctrllen < 0 ? 0 : ctrllen))
    printf("  msglen is inconsistent with frlen/ctrllen\n");

  const uint64_t h = f + kFrSize;
  if (!sqd.Has(h, kMsgSize)) {
    printf("  message header does not fit in the data file\n");
    return;
  }
  printf("  from %s\n  to   %s\n  subj %s\n", Field(sqd, h + kMsgFrom, kMsgFromLen).c_str(),
         Field(sqd, h + kMsgTo, kMsgToLen).c_str(), Field(sqd, h + kMsgSubj, kMsgSubjLen).c_str());
  printf("  written %s  arrived %s\n", Date(sqd.U32(h + kMsgDateW)).c_str(),
         Date(sqd.U32(h + kMsgDateA)).c_str());
  printf("  replyto %" PRIu32 "  umsgid %" PRIu32 "\n", sqd.U32(h + kMsgReplyTo),
         sqd.U32(h + kMsgUmsgId));

  const uint64_t c = h + kMsgSize;
  if (ctrllen < 0 || !sqd.Has(c, uint64_t(ctrllen))) {
    printf("  control information (%" PRId32 " bytes) does not fit in the data file\n", ctrllen);
    return;
  }
  {
    uint64_t n = 0;
    while (n < uint64_t(ctrllen) && *sqd.P(c + n)) n++;
    std::string s;
    Show(s, sqd.P(c), n);
    printf("  ctrl %s%s\n", s.empty() ? "(none)" : s.c_str(),
           ctrllen == 0 || n < uint64_t(ctrllen) ? "" : "  (no NUL inside ctrllen)");
  }

  // The text ends at its first NUL, the end of the frame, p_eof or the end of
  // the file, whichever comes first.
  const uint64_t t = c + uint64_t(ctrllen);
  uint64_t end = std::min<uint64_t>(limit, sqd.d.size());
  const char* why = limit <= sqd.d.size() ? "p_eof" : "end of file";
  if (frlen >= 0 && f + kFrSize + uint64_t(frlen) < end) {
    end = f + kFrSize + uint64_t(frlen);
    why = "frame end";
  }
  if (t > end) {
    printf("  text starts beyond the %s\n", why);
    return;
  }
  const void* nul = memchr(sqd.P(t), 0, size_t(end - t));
  uint64_t len = nul ? uint64_t(static_cast<const unsigned char*>(nul) - sqd.P(t)) : end - t;
  uint64_t by_msglen = msglen >= kMsgSize + uint64_t(ctrllen) ? msglen - kMsgSize - uint64_t(ctrllen) : 0;
  printf("  text %" PRIu64 " bytes (ended by %s); msglen leaves %" PRIu64 " bytes for it\n", len,
         nul ? "NUL" : why, by_msglen);
  if (show_text) {
    uint64_t p = 0;
    while (p < len) {
      const void* cr = memchr(sqd.P(t + p), '\r', size_t(len - p));
      uint64_t e = cr ? uint64_t(static_cast<const unsigned char*>(cr) - sqd.P(t)) : len;
      std::string s = "  | ";
      Show(s, sqd.P(t + p), e - p);
      printf("%s\n", s.c_str());
      p = cr ? e + 1 : len;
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
    fprintf(stderr, "usage: sqdump [-t] BASEPATH   (reads BASEPATH.sqd and BASEPATH.sqi)\n");
    return 1;
  }
  const std::string base = argv[a];
  Blob sqd, sqi;
  if (!ReadFile(base + ".sqd", sqd)) {
    fprintf(stderr, "sqdump: cannot read %s.sqd\n", base.c_str());
    return 1;
  }
  bool have_sqi = ReadFile(base + ".sqi", sqi);
  printf("%s.sqd: %zu bytes\n", base.c_str(), sqd.d.size());
  if (have_sqi)
    printf("%s.sqi: %zu bytes, %zu entries%s\n", base.c_str(), sqi.d.size(), sqi.d.size() / kIdxSize,
           sqi.d.size() % kIdxSize ? " and a partial one" : "");
  else
    printf("%s.sqi: cannot be read\n", base.c_str());

  DumpHeader(sqd);
  int64_t nummes = sqd.Has(0, kHeadSize) ? sqd.S32(SQHEAD_NUMMES) : 0;
  int32_t eof = sqd.Has(0, kHeadSize) ? sqd.S32(SQHEAD_P_EOF) : 0;
  uint64_t limit = eof < 0 ? 0 : uint64_t(eof);
  uint64_t entries = sqi.d.size() / kIdxSize;
  if (nummes < 0) printf("nummes is negative\n");
  else if (uint64_t(nummes) > entries)
    printf("index holds %" PRIu64 " entries, fewer than nummes %" PRId64 "\n", entries, nummes);

  printf("index:\n");
  for (uint64_t i = 0; i < entries; i++) {
    uint64_t e = i * kIdxSize;
    printf("  %6" PRIu64 ": offs %" PRId32 "  id %" PRId32 "  hash 0x%08" PRIX32 "%s\n", i + 1,
           sqi.S32(e), sqi.S32(e + 4), sqi.U32(e + 8),
           nummes >= 0 && i >= uint64_t(nummes) ? "  (beyond nummes)" : "");
  }

  for (uint64_t i = 0; nummes > 0 && i < uint64_t(nummes) && i < entries; i++) {
    int32_t offs = sqi.S32(i * kIdxSize);
    printf("message %" PRIu64 " (offs %" PRId32 ", id %" PRId32 "):\n", i + 1, offs,
           sqi.S32(i * kIdxSize + 4));
    DumpFrame(sqd, limit, offs, show_text);
  }
  return 0;
}
