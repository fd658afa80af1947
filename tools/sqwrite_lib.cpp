// Writer of Squish message bases (see sqwrite.h).
//
// The layout is spelled out here on its own, independent of the server's
// reader, so that tests built with this writer check the reader against a
// second description of the same files. All integers are little-endian and
// every record is packed: fields are stored byte by byte at named offsets.
#include "sqwrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// ---- Base header, offset 0 of the data file: 256 bytes.
constexpr size_t kHeadSize = 256;
constexpr size_t kHeadLen = 0;         // u16: size of this header (256)
constexpr size_t kHeadNumMes = 4;      // s32: number of messages
constexpr size_t kHeadHighest = 8;     // u32: highest message number
constexpr size_t kHeadSkip = 12;       // u32: messages to keep (0: no limit)
constexpr size_t kHeadHwm = 16;        // u32: high water mark (0: nothing scanned)
constexpr size_t kHeadUid = 20;        // u32: next unique message number
constexpr size_t kHeadName = 24;       // 80 characters: base name
constexpr size_t kHeadNameLen = 80;
constexpr size_t kHeadFirst = 104;     // u32: first frame of the message chain
constexpr size_t kHeadLast = 108;      // u32: last frame of the message chain
constexpr size_t kHeadFirstFree = 112; // u32: first free frame (0: none)
constexpr size_t kHeadLastFree = 116;  // u32: last free frame (0: none)
constexpr size_t kHeadEof = 120;       // s32: bytes of the data file in use
constexpr size_t kHeadFrSize = 130;    // u16: size of a frame header (28)

// ---- Index entry: 12 bytes each, one per message, in message order.
constexpr size_t kIdxSize = 12;
constexpr size_t kIdxOffs = 0;   // s32: frame offset in the data file
constexpr size_t kIdxId = 4;     // s32: unique message number
constexpr size_t kIdxHash = 8;   // u32: hash of the addressee's name

// ---- Frame header: 28 bytes at the start of each frame.
constexpr size_t kFrSize = 28;
constexpr uint32_t kFrSignature = 0xAFAE4453u;
constexpr size_t kFrId = 0;       // u32: signature
constexpr size_t kFrNext = 4;     // u32: next frame of the chain (0: none)
constexpr size_t kFrPrev = 8;     // u32: previous frame of the chain (0: none)
constexpr size_t kFrFrLen = 12;   // s32: frame length after this header
constexpr size_t kFrMsgLen = 16;  // u32: message header + control + text
constexpr size_t kFrCtrlLen = 20; // s32: control information length
constexpr size_t kFrType = 24;    // u16: 0 for a frame in use

// ---- Message header: 238 bytes directly after the frame header.
constexpr size_t kMsgSize = 238;
constexpr size_t kMsgFrom = 4;    constexpr size_t kMsgFromLen = 36;
constexpr size_t kMsgTo = 40;     constexpr size_t kMsgToLen = 36;
constexpr size_t kMsgSubj = 76;   constexpr size_t kMsgSubjLen = 72;
constexpr size_t kMsgDateW = 164; // packed date written
constexpr size_t kMsgDateA = 168; // packed date arrived
constexpr size_t kMsgUmsgId = 214;
constexpr size_t kMsgAzDate = 218; constexpr size_t kMsgAzDateLen = 20;
static_assert(kMsgAzDate + kMsgAzDateLen == kMsgSize, "message header is 238 bytes");

void PutU16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}

void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Copies at most len bytes of s into the field; the rest stays zero, so a
// shorter text is NUL-terminated and a text that fills the field is not.
void PutText(std::string& b, size_t at, size_t len, const std::string& s) {
  b.replace(at, std::min(len, s.size()), s, 0, std::min(len, s.size()));
}

// Squish's hash of a name: lower-cased, 4 bits per character, the high
// nibble folded back in, kept to 31 bits.
uint32_t NameHash(const std::string& s) {
  uint32_t h = 0;
  for (unsigned char c : s) {
    if (c == 0) break;
    h = (h << 4) + uint32_t(std::tolower(c));
    uint32_t g = h & 0xF0000000u;
    if (g) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h & 0x7FFFFFFFu;
}

// "DD Mon YY  HH:MM:SS", the text date a mail editor keeps beside the packed one.
void PutAzDate(std::string& b, size_t at, uint32_t d) {
  static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned day = d & 31, mon = (d >> 5) & 15, year = (1980 + ((d >> 9) & 127)) % 100;
  unsigned sec = ((d >> 16) & 31) * 2, min = (d >> 21) & 63, hour = (d >> 27) & 31;
  char t[32];
  snprintf(t, sizeof t, "%02u %s %02u  %02u:%02u:%02u", day,
           mon >= 1 && mon <= 12 ? kMon[mon - 1] : "???", year, hour, min, sec);
  PutText(b, at, kMsgAzDateLen - 1, t);
}

int WriteFile(const std::string& name, const std::string& data) {
  FILE* f = fopen(name.c_str(), "wb");
  if (!f) return -1;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  if (fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

bool PWriteAll(int fd, const char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = pwrite(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    off += r;
    n -= size_t(r);
  }
  return true;
}

void Pause(int us) {
  if (us > 0) usleep(useconds_t(us));
}

// The stepwise rewrite of SqwOptions::in_place. The lock belongs to this
// process and goes with the data file's descriptor when it is closed.
int WriteInPlace(const std::string& base, const std::string& sqd, const std::string& sqi,
                 bool lock, int pause_us) {
  int fd = open((base + ".sqd").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r = 0;
  while (lock && (r = fcntl(fd, F_SETLKW, &fl)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    close(fd);
    return -1;
  }
  bool ok = PWriteAll(fd, sqd.data() + kHeadSize, sqd.size() - kHeadSize, off_t(kHeadSize));
  Pause(pause_us);
  int ifd = open((base + ".sqi").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ok = ok && ifd >= 0 && PWriteAll(ifd, sqi.data(), sqi.size(), 0) &&
       ftruncate(ifd, off_t(sqi.size())) == 0;
  if (ifd >= 0 && close(ifd) != 0) ok = false;
  Pause(pause_us);
  ok = ok && PWriteAll(fd, sqd.data(), kHeadSize, 0);
  Pause(pause_us);
  ok = ok && ftruncate(fd, off_t(sqd.size())) == 0;
  fl.l_type = F_UNLCK;
  if (lock) fcntl(fd, F_SETLK, &fl);
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace

uint32_t SqwDate(int year, int mon, int day, int hour, int min, int sec) {
  uint32_t date = uint32_t(day & 31) | (uint32_t(mon & 15) << 5) |
                  (uint32_t((year - 1980) & 127) << 9);
  uint32_t time = uint32_t((sec / 2) & 31) | (uint32_t(min & 63) << 5) |
                  (uint32_t(hour & 31) << 11);
  return date | (time << 16);
}

std::string SqwCtrl(const std::string& msgid_addr, const std::string& serial,
                    const std::vector<std::string>& more) {
  std::string c = "\x01MSGID: " + msgid_addr + " " + serial;
  for (const std::string& k : more) c += "\x01" + k;
  return c;
}

int SqwWrite(const std::string& base, const std::vector<SqwMsg>& msgs,
             const SqwOptions& opt) {
  const size_t n = msgs.size();

  // Position in the file of every message: the given permutation, or message order.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  if (!opt.file_order.empty()) {
    if (opt.file_order.size() != n) return -1;
    std::vector<bool> seen(n, false);
    for (size_t i = 0; i < n; i++) {
      int p = opt.file_order[i];
      if (p < 0 || size_t(p) >= n || seen[p]) return -1;
      seen[p] = true;
      order[i] = size_t(p);
    }
  }

  // Frame offsets, laid out one after another behind the base header.
  std::vector<uint64_t> offs(n);
  uint64_t eof = kHeadSize;
  for (size_t k = 0; k < n; k++) {
    const SqwMsg& m = msgs[order[k]];
    offs[order[k]] = eof;
    uint64_t msglen = kMsgSize + m.ctrl.size() + (m.ctrl_nul ? 1 : 0) + m.text.size() +
                      (m.text_nul ? 1 : 0);
    eof += kFrSize + msglen + m.slack;
  }
  if (eof > 0x7FFFFFFF) return -1;  // offsets are signed 32-bit in the files

  std::vector<int32_t> ids(n);
  uint32_t highest = 0;
  for (size_t i = 0; i < n; i++) {
    ids[i] = msgs[i].id == -1 ? int32_t(i + 1) : msgs[i].id;
    highest = std::max(highest, uint32_t(ids[i]));
  }

  std::string sqd(size_t(eof), '\0');
  PutU16(sqd, kHeadLen, uint16_t(kHeadSize));
  PutU32(sqd, kHeadNumMes, uint32_t(n));
  PutU32(sqd, kHeadHighest, highest);
  PutU32(sqd, kHeadSkip, 0);
  PutU32(sqd, kHeadHwm, 0);
  PutU32(sqd, kHeadUid, highest + 1);
  {
    size_t slash = base.find_last_of('/');
    PutText(sqd, kHeadName, kHeadNameLen - 1,
            slash == std::string::npos ? base : base.substr(slash + 1));
  }
  PutU32(sqd, kHeadFirst, n ? uint32_t(offs[0]) : 0);
  PutU32(sqd, kHeadLast, n ? uint32_t(offs[n - 1]) : 0);
  PutU32(sqd, kHeadFirstFree, 0);
  PutU32(sqd, kHeadLastFree, 0);
  PutU32(sqd, kHeadEof, uint32_t(eof));
  PutU16(sqd, kHeadFrSize, uint16_t(kFrSize));

  std::string sqi((n + size_t(std::max(opt.blank_index_entries, 0))) * kIdxSize, '\0');
  for (size_t i = 0; i < n; i++) {
    const SqwMsg& m = msgs[i];
    const size_t f = size_t(offs[i]);
    const uint32_t ctrllen = uint32_t(m.ctrl.size() + (m.ctrl_nul ? 1 : 0));
    const uint32_t msglen = uint32_t(kMsgSize + ctrllen + m.text.size() + (m.text_nul ? 1 : 0));

    // The message chain runs in message order, whatever the file order.
    PutU32(sqd, f + kFrId, kFrSignature);
    PutU32(sqd, f + kFrNext, i + 1 < n ? uint32_t(offs[i + 1]) : 0);
    PutU32(sqd, f + kFrPrev, i > 0 ? uint32_t(offs[i - 1]) : 0);
    PutU32(sqd, f + kFrFrLen, msglen + m.slack);
    PutU32(sqd, f + kFrMsgLen, msglen);
    PutU32(sqd, f + kFrCtrlLen, ctrllen);
    PutU16(sqd, f + kFrType, 0);

    const size_t h = f + kFrSize;
    PutText(sqd, h + kMsgFrom, kMsgFromLen, m.from);
    PutText(sqd, h + kMsgTo, kMsgToLen, m.to);
    PutText(sqd, h + kMsgSubj, kMsgSubjLen, m.subj);
    PutU32(sqd, h + kMsgDateW, m.datew);
    PutU32(sqd, h + kMsgDateA, m.datew);
    PutU32(sqd, h + kMsgUmsgId, uint32_t(ids[i]));
    PutAzDate(sqd, h + kMsgAzDate, m.datew);

    // Control information, its NUL (already zero), the text, its NUL, slack.
    size_t p = h + kMsgSize;
    sqd.replace(p, m.ctrl.size(), m.ctrl);
    p += ctrllen;
    sqd.replace(p, m.text.size(), m.text);
    p += m.text.size() + (m.text_nul ? 1 : 0);
    size_t stale = std::min<size_t>(m.stale.size(), m.slack);
    sqd.replace(p, stale, m.stale, 0, stale);

    PutU32(sqi, i * kIdxSize + kIdxOffs, uint32_t(offs[i]));
    PutU32(sqi, i * kIdxSize + kIdxId, uint32_t(ids[i]));
    PutU32(sqi, i * kIdxSize + kIdxHash, NameHash(m.to));
  }
  // Blank entries, as a mail processor leaves them behind after deletions.
  for (size_t i = n; i < sqi.size() / kIdxSize; i++) {
    PutU32(sqi, i * kIdxSize + kIdxOffs, 0);
    PutU32(sqi, i * kIdxSize + kIdxId, 0xFFFFFFFFu);
    PutU32(sqi, i * kIdxSize + kIdxHash, 0xFFFFFFFFu);
  }

  if (opt.in_place) return WriteInPlace(base, sqd, sqi, opt.lock, opt.step_pause_us);
  if (WriteFile(base + ".sqd", sqd) != 0) return -1;
  if (WriteFile(base + ".sqi", sqi) != 0) return -1;
  return 0;
}
