// Writer of Squish message bases (see sqwrite.h).
//
// The layout is the one the server's reader uses (base/sq.h), shared so that
// it is written down once; the tests spell the offsets out again on their
// own. All integers are little-endian and every record is packed: fields
// are stored byte by byte at named offsets.
#include "sqwrite.h"

#include "base/append.h"
#include "base/squish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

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

// The text date a mail editor keeps beside the packed one.
void PutAzDate(std::string& b, size_t at, uint32_t d) {
  PutText(b, at, SQM_AZDATE_LEN - 1, SqAzDate(SqUnpackDate(d)));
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
  bool ok = PWriteAll(fd, sqd.data() + SQHEAD_SIZE, sqd.size() - SQHEAD_SIZE, off_t(SQHEAD_SIZE));
  Pause(pause_us);
  int ifd = open((base + ".sqi").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ok = ok && ifd >= 0 && PWriteAll(ifd, sqi.data(), sqi.size(), 0) &&
       ftruncate(ifd, off_t(sqi.size())) == 0;
  if (ifd >= 0 && close(ifd) != 0) ok = false;
  Pause(pause_us);
  ok = ok && PWriteAll(fd, sqd.data(), SQHEAD_SIZE, 0);
  Pause(pause_us);
  ok = ok && ftruncate(fd, off_t(sqd.size())) == 0;
  fl.l_type = F_UNLCK;
  if (lock) fcntl(fd, F_SETLK, &fl);
  if (close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace

uint32_t SqwDate(int year, int mon, int day, int hour, int min, int sec) {
  return SqPackDate(MsgDate_{year, mon, day, hour, min, sec});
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
  uint64_t eof = SQHEAD_SIZE;
  for (size_t k = 0; k < n; k++) {
    const SqwMsg& m = msgs[order[k]];
    offs[order[k]] = eof;
    uint64_t msglen = SQM_SIZE + m.ctrl.size() + (m.ctrl_nul ? 1 : 0) + m.text.size() +
                      (m.text_nul ? 1 : 0);
    eof += SQF_SIZE + msglen + m.slack;
  }
  if (eof > 0x7FFFFFFF) return -1;  // offsets are signed 32-bit in the files

  std::vector<int32_t> ids(n);
  uint32_t highest = 0;
  for (size_t i = 0; i < n; i++) {
    ids[i] = msgs[i].id == -1 ? int32_t(i + 1) : msgs[i].id;
    highest = std::max(highest, uint32_t(ids[i]));
  }

  std::string sqd(size_t(eof), '\0');
  PutU16(sqd, SQHEAD_LEN, uint16_t(SQHEAD_SIZE));
  PutU32(sqd, SQHEAD_NUMMES, uint32_t(n));
  PutU32(sqd, SQHEAD_HIGHMSG, highest);
  PutU32(sqd, SQHEAD_SKIP, 0);
  PutU32(sqd, SQHEAD_HWM, 0);
  PutU32(sqd, SQHEAD_UID, highest + 1);
  {
    size_t slash = base.find_last_of('/');
    PutText(sqd, SQHEAD_NAME, SQHEAD_NAME_LEN - 1,
            slash == std::string::npos ? base : base.substr(slash + 1));
  }
  PutU32(sqd, SQHEAD_FIRST, n ? uint32_t(offs[0]) : 0);
  PutU32(sqd, SQHEAD_LAST, n ? uint32_t(offs[n - 1]) : 0);
  PutU32(sqd, SQHEAD_FREE, 0);
  PutU32(sqd, SQHEAD_LASTFREE, 0);
  PutU32(sqd, SQHEAD_P_EOF, uint32_t(eof));
  PutU16(sqd, SQHEAD_FRSIZE, uint16_t(SQF_SIZE));

  std::string sqi((n + size_t(std::max(opt.blank_index_entries, 0))) * SQI_SIZE, '\0');
  for (size_t i = 0; i < n; i++) {
    const SqwMsg& m = msgs[i];
    const size_t f = size_t(offs[i]);
    const uint32_t ctrllen = uint32_t(m.ctrl.size() + (m.ctrl_nul ? 1 : 0));
    const uint32_t msglen = uint32_t(SQM_SIZE + ctrllen + m.text.size() + (m.text_nul ? 1 : 0));

    // The message chain runs in message order, whatever the file order.
    PutU32(sqd, f + SQF_ID, SQF_SIGNATURE);
    PutU32(sqd, f + SQF_NEXT, i + 1 < n ? uint32_t(offs[i + 1]) : 0);
    PutU32(sqd, f + SQF_PREV, i > 0 ? uint32_t(offs[i - 1]) : 0);
    PutU32(sqd, f + SQF_FRLEN, msglen + m.slack);
    PutU32(sqd, f + SQF_MSGLEN, msglen);
    PutU32(sqd, f + SQF_CTRLLEN, ctrllen);
    PutU16(sqd, f + SQF_TYPE, 0);

    const size_t h = f + SQF_SIZE;
    PutText(sqd, h + SQM_FROM, SQM_FROM_LEN, m.from);
    PutText(sqd, h + SQM_TO, SQM_TO_LEN, m.to);
    PutText(sqd, h + SQM_SUBJ, SQM_SUBJ_LEN, m.subj);
    PutU32(sqd, h + SQM_DATEW, m.datew);
    PutU32(sqd, h + SQM_DATEA, m.datew);
    PutU32(sqd, h + SQM_UMSGID, uint32_t(ids[i]));
    PutAzDate(sqd, h + SQM_AZDATE, m.datew);

    // Control information, its NUL (already zero), the text, its NUL, slack.
    size_t p = h + SQM_SIZE;
    sqd.replace(p, m.ctrl.size(), m.ctrl);
    p += ctrllen;
    sqd.replace(p, m.text.size(), m.text);
    p += m.text.size() + (m.text_nul ? 1 : 0);
    size_t stale = std::min<size_t>(m.stale.size(), m.slack);
    sqd.replace(p, stale, m.stale, 0, stale);

    PutU32(sqi, i * SQI_SIZE + SQI_OFFS, uint32_t(offs[i]));
    PutU32(sqi, i * SQI_SIZE + SQI_ID, uint32_t(ids[i]));
    PutU32(sqi, i * SQI_SIZE + SQI_HASH, SqNameHash(m.to));
  }
  // Blank entries, as a mail processor leaves them behind after deletions.
  for (size_t i = n; i < sqi.size() / SQI_SIZE; i++) {
    PutU32(sqi, i * SQI_SIZE + SQI_OFFS, 0);
    PutU32(sqi, i * SQI_SIZE + SQI_ID, 0xFFFFFFFFu);
    PutU32(sqi, i * SQI_SIZE + SQI_HASH, 0xFFFFFFFFu);
  }

  if (opt.in_place) return WriteInPlace(base, sqd, sqi, opt.lock, opt.step_pause_us);
  if (WriteFile(base + ".sqd", sqd) != 0) return -1;
  if (WriteFile(base + ".sqi", sqi) != 0) return -1;
  return 0;
}
