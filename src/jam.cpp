// JAM message bases: reading a base into a JamView (see jam.h).
//
// Every offset, length and count in the files is untrusted. Offsets are
// summed in 64 bits and compared with the size of the file actually read; a
// header, subfield or text that does not fit makes its message unavailable
// and is counted as damage, never read.
#include "jam.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "sq.h"

namespace {

const char kSig[4] = {'J', 'A', 'M', '\0'};

// A reader waits at most this long for a writer's lock, then reads anyway:
// everything read is checked, so a base caught in mid-write shows at worst
// messages not yet offered, and one busy tosser must not hide an area.
constexpr int kLockTries = 100;
constexpr useconds_t kLockPause = 20000;  // 2 seconds in all

// Takes a read lock on byte 0 of .jhr, the byte a writer locks for every
// change. The lock belongs to the process and goes when fd is closed.
bool LockRead(int fd) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (int t = 0; t < kLockTries; t++) {
    if (fcntl(fd, F_SETLK, &fl) == 0) return true;
    if (errno != EACCES && errno != EAGAIN && errno != EINTR) return false;
    usleep(kLockPause);
  }
  return false;
}

// Reads the whole open file into s. False on a short read.
bool Slurp(int fd, std::string& s) {
  const int64_t n = BaseFileSize(fd);
  if (n < 0 || n > 0x7FFFFFFF) return false;
  s.resize(size_t(n));
  return BaseReadAll(fd, s.data(), size_t(n));
}

// Date fields of a Unix time, read as UTC.
MsgDate_ Civil(uint32_t t) {
  MsgDate_ d;
  const int64_t days = int64_t(t / 86400);
  const uint32_t secs = t % 86400;
  d.hour = int(secs / 3600);
  d.min = int(secs / 60 % 60);
  d.sec = int(secs % 60);
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d.day = int(doy - (153 * mp + 2) / 5 + 1);
  d.mon = int(mp < 10 ? mp + 3 : mp - 9);
  d.year = int(yoe + era * 400 + (d.mon <= 2));
  return d;
}

// "zone:net/node[.point][@domain]"; parts that are missing stay 0.
FtnAddr_ ParseAddr(const unsigned char* p, size_t n) {
  FtnAddr_ a;
  uint32_t v[4] = {0, 0, 0, 0};
  int part = 0;
  for (size_t i = 0; i < n && p[i] != '@'; i++) {
    unsigned char c = p[i];
    if (c >= '0' && c <= '9') {
      v[part] = std::min<uint32_t>(v[part] * 10 + (c - '0'), 0xFFFF);
    } else if ((c == ':' && part == 0) || (c == '/' && part == 1) || (c == '.' && part == 2)) {
      part++;
    } else {
      break;
    }
  }
  a.zone = uint16_t(v[0]);
  a.net = uint16_t(v[1]);
  a.node = uint16_t(v[2]);
  a.point = uint16_t(v[3]);
  return a;
}

bool StartsWith(const unsigned char* p, size_t n, const char* w) {
  size_t k = strlen(w);
  return n >= k && memcmp(p, w, k) == 0;
}

}  // namespace

// Decodes index record i into recs_[i]; false when it offers no message.
// The control block goes to the arena while the subfields are walked, the
// text and its tail after them; a damaged header takes back what it added.
bool JamView::Decode(uint32_t i, const unsigned char* idx, bool texts) {
  const unsigned char* r = idx + size_t(i) * JAMIDX_SIZE;
  const uint32_t tocrc = GetU32(r + JAMIDX_TOCRC);
  const uint32_t hoff = GetU32(r + JAMIDX_HDROFS);
  if (tocrc == 0xFFFFFFFFu && hoff == 0xFFFFFFFFu) return false;  // emptied by a deletion
  const uint64_t jhrsize = jhr_.size();
  if (hoff < uint32_t(JAMHEAD_SIZE) || uint64_t(hoff) + JAMMSG_SIZE > jhrsize) {
    damage_.badhdr++;
    return false;
  }
  const unsigned char* base = reinterpret_cast<const unsigned char*>(jhr_.data());
  const unsigned char* h = base + hoff;
  if (memcmp(h + JAMMSG_SIG, kSig, 4) != 0) {
    damage_.badhdr++;
    return false;
  }
  if (GetU32(h + JAMMSG_ATTR) & JAM_ATTR_DELETED) return false;
  const uint64_t sublen = GetU32(h + JAMMSG_SUBLEN);
  const uint64_t end = uint64_t(hoff) + JAMMSG_SIZE + sublen;
  if (end > jhrsize) {
    damage_.badsub++;
    return false;
  }
  const uint64_t txtofs = GetU32(h + JAMMSG_TXTOFS);
  uint64_t txtlen = GetU32(h + JAMMSG_TXTLEN);
  if (txtlen > 0 && txtofs + txtlen > uint64_t(jdtsize_)) {
    damage_.badtxt++;
    return false;
  }

  Rec_& rec = recs_[i];
  rec = Rec_();
  rec.hoff = hoff;
  rec.datew = GetU32(h + JAMMSG_DATEW);
  rec.datep = GetU32(h + JAMMSG_DATEP);
  const size_t mark = arena_.size();
  rec.ctrl_o = mark;
  tail_.clear();
  bool named[3] = {false, false, false};
  auto ctrl = [&](const char* key, const unsigned char* d, size_t n) {
    if (!texts) return;
    arena_ += '\x01';
    arena_ += key;
    arena_.append(reinterpret_cast<const char*>(d), n);
  };

  for (uint64_t p = uint64_t(hoff) + JAMMSG_SIZE; p < end;) {
    if (end - p < JAMSUB_SIZE || GetU32(base + p + JAMSUB_DATLEN) > end - p - JAMSUB_SIZE) {
      arena_.resize(mark);
      damage_.badsub++;
      return false;
    }
    const unsigned id = GetU16(base + p + JAMSUB_LOID);
    const uint32_t n = GetU32(base + p + JAMSUB_DATLEN);
    const uint64_t at = p + JAMSUB_SIZE;
    const unsigned char* d = base + at;
    p = at + n;
    if (GetU16(base + at - JAMSUB_SIZE + JAMSUB_HIID) != 0) continue;
    const uint16_t cut = uint16_t(std::min<uint32_t>(n, JAM_FIELD_MAX));
    switch (id) {
      case JAMSF_SENDER:
        if (!named[0]) rec.from_o = uint32_t(at), rec.from_n = cut, named[0] = true;
        break;
      case JAMSF_RECEIVER:
        if (!named[1]) rec.to_o = uint32_t(at), rec.to_n = cut, named[1] = true;
        break;
      case JAMSF_SUBJECT:
        if (!named[2]) rec.subj_o = uint32_t(at), rec.subj_n = cut, named[2] = true;
        break;
      case JAMSF_OADDRESS: rec.orig = ParseAddr(d, n); break;
      case JAMSF_DADDRESS: rec.dest = ParseAddr(d, n); break;
      case JAMSF_MSGID: ctrl("MSGID: ", d, n); break;
      case JAMSF_REPLYID: ctrl("REPLY: ", d, n); break;
      case JAMSF_PID: ctrl("PID: ", d, n); break;
      case JAMSF_FLAGS: ctrl("FLAGS ", d, n); break;
      case JAMSF_TZUTC: ctrl("TZUTC: ", d, n); break;
      case JAMSF_FTSKLUDGE:
        // Via and Recd lines were trace lines at the end of the text.
        if (StartsWith(d, n, "Via") || StartsWith(d, n, "Recd"))
          tail_.push_back({"\x01", at, n});
        else
          ctrl("", d, n);
        break;
      case JAMSF_SEENBY: tail_.push_back({"SEEN-BY: ", at, n}); break;
      case JAMSF_PATH: tail_.push_back({"\x01PATH: ", at, n}); break;
      case JAMSF_TRACE: tail_.push_back({"\x01Via ", at, n}); break;
      default: break;  // file attachments and reserved kinds
    }
  }
  rec.ctrl_n = uint32_t(arena_.size() - mark);

  if (texts) {
    rec.text_o = arena_.size();
    const char* t = jdt_.data() + txtofs;
    if (txtlen > 0) {
      const void* z = memchr(t, 0, size_t(txtlen));
      if (z) txtlen = uint64_t(static_cast<const char*>(z) - t);
      arena_.append(t, size_t(txtlen));
    }
    for (const Tail_& l : tail_) {
      arena_ += l.key;
      arena_.append(jhr_.data() + l.at, l.n);
      arena_ += '\r';
    }
    rec.text_n = uint32_t(arena_.size() - rec.text_o);
  }
  rec.live = true;
  return true;
}

int JamView::Read(int jhr, int jdx, int jdt, bool texts) {
  std::string idx;
  if (!Slurp(jdx, idx) || !Slurp(jhr, jhr_)) return -2;
  if (jhr_.size() < size_t(JAMHEAD_SIZE) || memcmp(jhr_.data() + JAMHEAD_SIG, kSig, 4) != 0)
    return -2;
  if (texts) {
    if (!Slurp(jdt, jdt_)) return -2;
    jdtsize_ = int64_t(jdt_.size());
  } else {
    jdtsize_ = BaseFileSize(jdt);
    if (jdtsize_ < 0) return -2;
  }
  basenum_ = GetU32(reinterpret_cast<const unsigned char*>(jhr_.data()) + JAMHEAD_BASENUM);
  // A record past the largest number is not an article; a base that large
  // would be damaged anyway.
  uint64_t n = idx.size() / JAMIDX_SIZE;
  n = std::min<uint64_t>(n, uint64_t(0xFFFFFFFFu) - basenum_ + 1);
  n = std::min<uint64_t>(n, 0x7FFFFFFF);
  recs_.assign(size_t(n), Rec_());
  // Control blocks and tails come from the subfields: with their prefixes
  // they take at most a quarter more than the header file.
  if (texts) arena_.reserve(jdt_.size() + jhr_.size() + jhr_.size() / 4 + 64);
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(idx.data());
  for (uint32_t i = 0; i < uint32_t(n); i++)
    if (Decode(i, ip, texts)) visible_++;
  jdt_.clear();
  jdt_.shrink_to_fit();
  tail_.clear();
  tail_.shrink_to_fit();
  return 0;
}

bool JamView::Message(int32_t i, MsgView* m) const {
  if (i < 0 || i >= Count() || !recs_[size_t(i)].live) return false;
  const Rec_& r = recs_[size_t(i)];
  *m = MsgView();
  m->hdr = true;
  m->umsgid = int32_t(basenum_ + uint32_t(i));
  m->from = std::string_view(jhr_.data() + r.from_o, r.from_n);
  m->to = std::string_view(jhr_.data() + r.to_o, r.to_n);
  m->subj = std::string_view(jhr_.data() + r.subj_o, r.subj_n);
  m->orig = r.orig;
  m->dest = r.dest;
  m->written = Civil(r.datew);
  m->arrived = int64_t(r.datep);
  m->ctrl = std::string_view(arena_.data() + r.ctrl_o, r.ctrl_n);
  m->text = std::string_view(arena_.data() + r.text_o, r.text_n);
  return true;
}

int JamOpen(const Area_& a, bool texts, std::unique_ptr<JamView>* out) {
  out->reset();
  int jhr = BaseOpen(a, "JHR");
  if (jhr < 0) return -1;
  int jdx = BaseOpen(a, "JDX");
  int jdt = BaseOpen(a, "JDT");
  int code = jdx < 0 || jdt < 0 ? -1 : 0;
  if (code == 0) {
    LockRead(jhr);
    std::unique_ptr<JamView> v(new (std::nothrow) JamView);
    if (!v) {
      code = -3;
    } else {
      try {
        code = v->Read(jhr, jdx, jdt, texts);
      } catch (const std::bad_alloc&) {
        code = -3;
      } catch (const std::length_error&) {
        code = -3;
      }
    }
    if (code == 0) *out = std::move(v);
  }
  if (jdt >= 0) close(jdt);
  if (jdx >= 0) close(jdx);
  close(jhr);  // drops the lock
  return code;
}

int JamOpenView(const Area_& a, std::unique_ptr<BaseView>* out) {
  std::unique_ptr<JamView> v;
  int code = JamOpen(a, true, &v);
  out->reset(v.release());
  return code;
}
