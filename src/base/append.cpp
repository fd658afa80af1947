// The appending writer of Squish and JAM bases and the message encodings it
// writes (see append.h).
#include "base/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/jam.h"
#include "base/bytes.h"
#include "base/squish.h"

std::atomic<int> AppendFailStep{0};

namespace {

// Appends of this process, one at a time: where the system lacks
// open-file-description locks, the classic lock does not keep two threads
// of one process apart.
std::mutex& AppendLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}


// A step of the append: false when its write failed, or when the test hook
// stops the append before it.
bool Step(int step, int fd, const void* buf, size_t n, off_t off) {
  if (AppendFailStep.load(std::memory_order_relaxed) == step) return false;
  return BasePWriteAll(fd, buf, n, off);
}

// The files of one append, closed (and the lock released) when it ends.
struct Files_ {
  int fd[3] = {-1, -1, -1};
  int lockfd = -1, cmd = 0;
  ~Files_() {
    if (lockfd >= 0) BaseUnlock(lockfd, cmd);
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

void PutField(unsigned char* at, size_t len, std::string_view s) {
  memcpy(at, s.data(), std::min(len, s.size()));
}

int SqAppend(const BaseId_& a, const AppendMsg_& m, int wait_ms, uint32_t* number) {
  Files_ f;
  f.fd[0] = BaseOpenFlags(a, "SQD", O_RDWR);
  f.fd[1] = BaseOpenFlags(a, "SQI", O_RDWR);
  if (f.fd[0] < 0 || f.fd[1] < 0) return APPEND_OPEN;
  const int sqd = f.fd[0], sqi = f.fd[1];
  if (!BaseLockWrite(sqd, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), &f.cmd))
    return APPEND_BUSY;
  f.lockfd = sqd;
  unsigned char head[SQHEAD_SIZE];
  if (!BasePReadAll(sqd, head, sizeof head, 0)) return APPEND_DAMAGED;
  const int32_t nummes = GetS32(head + SQHEAD_NUMMES);
  const int32_t eof = GetS32(head + SQHEAD_P_EOF);
  const uint32_t last = GetU32(head + SQHEAD_LAST);
  const uint32_t uid = GetU32(head + SQHEAD_UID);
  const int64_t sqdsize = BaseFileSize(sqd), sqisize = BaseFileSize(sqi);
  // The header must describe the files: messages the index holds, data in
  // use within the data file, the last frame inside the data in use.
  if (nummes < 0 || eof < SQHEAD_SIZE || eof > sqdsize || int64_t(nummes) * SQI_SIZE > sqisize ||
      (nummes > 0 && (last < uint32_t(SQHEAD_SIZE) || int64_t(last) + SQF_SIZE > eof)) ||
      uid == 0 || uid >= 0x7FFFFFFFu)
    return APPEND_DAMAGED;
  const uint32_t ctrllen = uint32_t(m.ctrl.size() + 1), textlen = uint32_t(m.text.size() + 1);
  const uint32_t msglen = SQM_SIZE + ctrllen + textlen;
  if (int64_t(eof) + SQF_SIZE + msglen > 0x7FFFFFFF) return APPEND_DAMAGED;

  // The frame: header, message header, control information and text, each
  // of the last two with its NUL.
  std::string fr(SQF_SIZE + msglen, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(fr.data());
  PutU32(p + SQF_ID, SQF_SIGNATURE);
  PutU32(p + SQF_PREV, nummes > 0 ? last : 0);
  PutU32(p + SQF_FRLEN, msglen);
  PutU32(p + SQF_MSGLEN, msglen);
  PutU32(p + SQF_CTRLLEN, ctrllen);
  unsigned char* h = p + SQF_SIZE;
  PutU32(h + SQM_ATTR, SQ_ATTR_LOCAL);
  PutField(h + SQM_FROM, SQM_FROM_LEN - 1, m.from);
  PutField(h + SQM_TO, SQM_TO_LEN - 1, m.to);
  PutField(h + SQM_SUBJ, SQM_SUBJ_LEN - 1, m.subj);
  PutU16(h + SQM_ORIG, m.orig.zone);
  PutU16(h + SQM_ORIG + 2, m.orig.net);
  PutU16(h + SQM_ORIG + 4, m.orig.node);
  PutU16(h + SQM_ORIG + 6, m.orig.point);
  const uint32_t date = SqPackDate(m.written);
  PutU32(h + SQM_DATEW, date);
  PutU32(h + SQM_DATEA, date);
  PutU32(h + SQM_REPLYTO, m.replyto);
  PutU32(h + SQM_UMSGID, uid);
  PutField(h + SQM_AZDATE, SQM_AZDATE_LEN - 1, SqAzDate(m.written));
  memcpy(h + SQM_SIZE, m.ctrl.data(), m.ctrl.size());
  memcpy(h + SQM_SIZE + ctrllen, m.text.data(), m.text.size());

  unsigned char idx[SQI_SIZE];
  PutU32(idx + SQI_OFFS, uint32_t(eof));
  PutU32(idx + SQI_ID, uid);
  PutU32(idx + SQI_HASH, SqNameHash(m.to));

  unsigned char link[4];
  PutU32(link, uint32_t(eof));
  unsigned char nh[SQHEAD_SIZE];
  memcpy(nh, head, sizeof nh);
  PutU32(nh + SQHEAD_NUMMES, uint32_t(nummes + 1));
  PutU32(nh + SQHEAD_HIGHMSG, uint32_t(nummes + 1));
  PutU32(nh + SQHEAD_UID, uid + 1);
  if (nummes == 0) PutU32(nh + SQHEAD_FIRST, uint32_t(eof));
  PutU32(nh + SQHEAD_LAST, uint32_t(eof));
  PutU32(nh + SQHEAD_P_EOF, uint32_t(eof) + uint32_t(fr.size()));

  // Past the data in use, then the index entry past those in use: until
  // the header names them, readers take neither.
  if (!Step(1, sqd, fr.data(), fr.size(), eof)) return APPEND_WRITE;
  if (!Step(2, sqi, idx, sizeof idx, off_t(nummes) * SQI_SIZE)) return APPEND_WRITE;
  if (nummes > 0 && !Step(3, sqd, link, sizeof link, off_t(last) + SQF_NEXT)) return APPEND_WRITE;
  if (!Step(4, sqd, nh, sizeof nh, 0)) {
    // The old last frame points past the data in use again at nothing.
    if (nummes > 0) {
      unsigned char zero[4] = {0, 0, 0, 0};
      BasePWriteAll(sqd, zero, sizeof zero, off_t(last) + SQF_NEXT);
    }
    return APPEND_WRITE;
  }
  // An index longer than the messages (entries left by deletions) keeps
  // its length; a shorter one has grown by the new entry.
  *number = uid;
  return APPEND_OK;
}

int JamAppend(const BaseId_& a, const AppendMsg_& m, int wait_ms, uint32_t* number) {
  Files_ f;
  f.fd[0] = BaseOpenFlags(a, "JHR", O_RDWR);
  f.fd[1] = BaseOpenFlags(a, "JDT", O_RDWR);
  f.fd[2] = BaseOpenFlags(a, "JDX", O_RDWR);
  if (f.fd[0] < 0 || f.fd[1] < 0 || f.fd[2] < 0) return APPEND_OPEN;
  const int jhr = f.fd[0], jdt = f.fd[1], jdx = f.fd[2];
  if (!BaseLockWrite(jhr, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms), &f.cmd))
    return APPEND_BUSY;
  f.lockfd = jhr;
  unsigned char head[JAMHEAD_SIZE];
  if (!BasePReadAll(jhr, head, sizeof head, 0) || memcmp(head + JAMHEAD_SIG, "JAM", 4) != 0)
    return APPEND_DAMAGED;
  const int64_t jhrsize = BaseFileSize(jhr), jdtsize = BaseFileSize(jdt), jdxsize = BaseFileSize(jdx);
  const uint32_t basenum = GetU32(head + JAMHEAD_BASENUM);
  // A torn index record at the end (a write that failed half-way) is
  // written over.
  const int64_t recs = jdxsize / JAMIDX_SIZE;
  if (jhrsize < JAMHEAD_SIZE || jdtsize < 0 || recs < 0 || int64_t(basenum) + recs >= 0xFFFFFFFFll)
    return APPEND_DAMAGED;
  const uint32_t num = basenum + uint32_t(recs);

  // Subfields: names and subject, the origin address, then the control
  // lines as a tosser splits them.
  std::vector<std::pair<uint16_t, std::string>> subs = {
      {JAMSF_SENDER, m.from}, {JAMSF_RECEIVER, m.to}, {JAMSF_SUBJECT, m.subj}};
  {
    char o[48];
    if (m.orig.point)
      snprintf(o, sizeof o, "%u:%u/%u.%u", m.orig.zone, m.orig.net, m.orig.node, m.orig.point);
    else
      snprintf(o, sizeof o, "%u:%u/%u", m.orig.zone, m.orig.net, m.orig.node);
    subs.emplace_back(JAMSF_OADDRESS, o);
  }
  uint32_t idcrc = 0xFFFFFFFFu, replycrc = 0xFFFFFFFFu;
  for (size_t p = 0; p < m.ctrl.size();) {
    size_t e = m.ctrl.find('\x01', p + 1);
    if (e == std::string::npos) e = m.ctrl.size();
    std::string_view l(m.ctrl.data() + p, e - p);
    p = e;
    if (!l.empty() && l[0] == '\x01') l.remove_prefix(1);
    std::pair<uint16_t, std::string> sub;
    if (!l.empty() && JamKludge(l, &sub)) subs.push_back(std::move(sub));
  }
  std::string sf;
  for (const auto& [id, data] : subs) {
    unsigned char sh[JAMSUB_SIZE] = {};
    PutU16(sh + JAMSUB_LOID, id);
    PutU32(sh + JAMSUB_DATLEN, uint32_t(data.size()));
    sf.append(reinterpret_cast<char*>(sh), sizeof sh);
    sf += data;
    if (id == JAMSF_MSGID) idcrc = JamCrc(data);
    if (id == JAMSF_REPLYID) replycrc = JamCrc(data);
  }
  if (jhrsize + JAMMSG_SIZE + int64_t(sf.size()) > 0xFFFFFFFFll ||
      jdtsize + int64_t(m.text.size()) > 0xFFFFFFFFll)
    return APPEND_DAMAGED;
  std::string hd(JAMMSG_SIZE, '\0');
  unsigned char* h = reinterpret_cast<unsigned char*>(hd.data());
  memcpy(h + JAMMSG_SIG, "JAM", 4);
  PutU16(h + JAMMSG_REV, 1);
  PutU32(h + JAMMSG_SUBLEN, uint32_t(sf.size()));
  PutU32(h + JAMMSG_MSGIDCRC, idcrc);
  PutU32(h + JAMMSG_REPLYCRC, replycrc);
  PutU32(h + JAMMSG_DATEW, JamTime(m.written));
  PutU32(h + JAMMSG_DATEP, uint32_t(m.now));
  PutU32(h + JAMMSG_REPLYTO, m.replyto);
  PutU32(h + JAMMSG_NUMBER, num);
  PutU32(h + JAMMSG_ATTR, JAM_ATTR_LOCAL | JAM_ATTR_TYPEECHO);
  PutU32(h + JAMMSG_TXTOFS, uint32_t(jdtsize));
  PutU32(h + JAMMSG_TXTLEN, uint32_t(m.text.size()));
  PutU32(h + JAMMSG_PWCRC, 0xFFFFFFFFu);
  hd += sf;

  unsigned char idx[JAMIDX_SIZE];
  PutU32(idx + JAMIDX_TOCRC, JamCrc(m.to));
  PutU32(idx + JAMIDX_HDROFS, uint32_t(jhrsize));
  unsigned char nh[JAMHEAD_SIZE];
  memcpy(nh, head, sizeof nh);
  PutU32(nh + JAMHEAD_MODCOUNT, GetU32(head + JAMHEAD_MODCOUNT) + 1);
  PutU32(nh + JAMHEAD_ACTIVE, GetU32(head + JAMHEAD_ACTIVE) + 1);

  // Text and header past the ends of their files, which no index record
  // names yet; then the index record, which makes the message; then the
  // counts of the base header.
  if (!Step(1, jdt, m.text.data(), m.text.size(), jdtsize)) return APPEND_WRITE;
  if (!Step(2, jhr, hd.data(), hd.size(), jhrsize)) return APPEND_WRITE;
  if (!Step(3, jdx, idx, sizeof idx, off_t(recs) * JAMIDX_SIZE)) {
    // A record written half-way is taken off again.
    if (ftruncate(jdx, off_t(recs) * JAMIDX_SIZE) != 0) return APPEND_WRITE;
    return APPEND_WRITE;
  }
  // The message stands once its index record does; a failed write of the
  // base header leaves its counts lagging, as a tosser's header lags while
  // it works, and readers count the index records instead.
  Step(4, jhr, nh, sizeof nh, 0);
  *number = num;
  return APPEND_OK;
}

}  // namespace

int BaseAppend(const BaseId_& a, const AppendMsg_& m, int wait_ms, uint32_t* number) {
  std::lock_guard<std::mutex> lk(AppendLock());
  switch (a.fmt) {
    case 'S': return SqAppend(a, m, wait_ms, number);
    case 'J': return JamAppend(a, m, wait_ms, number);
    default: return APPEND_OPEN;
  }
}

uint32_t SqNameHash(std::string_view s) {
  uint32_t h = 0;
  for (unsigned char c : s) {
    if (c == 0) break;
    if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h & 0x7FFFFFFFu;
}

uint32_t JamCrc(std::string_view s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = uint8_t(ch - 'A' + 'a');
    c ^= ch;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return c;
}

uint32_t SqPackDate(const MsgDate_& d) {
  uint32_t date = uint32_t(d.day & 31) | (uint32_t(d.mon & 15) << 5) |
                  (uint32_t((d.year - 1980) & 127) << 9);
  uint32_t time = uint32_t((d.sec / 2) & 31) | (uint32_t(d.min & 63) << 5) |
                  (uint32_t(d.hour & 31) << 11);
  return date | (time << 16);
}

MsgDate_ SqUnpackDate(uint32_t d) {
  return MsgDate_{1980 + int((d >> 9) & 127), int((d >> 5) & 15), int(d & 31),
                  int((d >> 27) & 31),        int((d >> 21) & 63), int(((d >> 16) & 31) * 2)};
}

std::string SqAzDate(const MsgDate_& d) {
  static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char t[40];
  snprintf(t, sizeof t, "%02d %s %02d  %02d:%02d:%02d", d.day & 31,
           d.mon >= 1 && d.mon <= 12 ? kMon[d.mon - 1] : "???", ((d.year % 100) + 100) % 100,
           d.hour & 31, d.min & 63, d.sec & 63);
  return t;
}

uint32_t JamTime(const MsgDate_& d) {
  const int y = d.year - (d.mon <= 2);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * ((d.mon + 9) % 12) + 2) / 5 + d.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = int64_t(era) * 146097 + doe - 719468;
  return uint32_t(days * 86400 + d.hour * 3600 + d.min * 60 + d.sec);
}

bool JamKludge(std::string_view l, std::pair<uint16_t, std::string>* sub) {
  static const struct {
    const char* key;
    uint16_t id;
  } kMap[] = {{"MSGID: ", JAMSF_MSGID},  {"REPLY: ", JAMSF_REPLYID}, {"PID: ", JAMSF_PID},
              {"TZUTC: ", JAMSF_TZUTC},  {"FLAGS ", JAMSF_FLAGS},    {"Via ", JAMSF_TRACE},
              {"PATH: ", JAMSF_PATH}};
  auto prefix = [&](const char* p) { return l.substr(0, strlen(p)) == p; };
  if (prefix("INTL ") || prefix("FMPT ") || prefix("TOPT ")) return false;
  for (const auto& k : kMap) {
    size_t n = strlen(k.key);
    if (l.size() > n && prefix(k.key)) {
      *sub = {k.id, std::string(l.substr(n))};
      return true;
    }
  }
  *sub = {JAMSF_FTSKLUDGE, std::string(l)};
  return true;
}
