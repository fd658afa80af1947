// JAM message bases: reading a base into a JamView (see jam.h).
//
// Every offset, length and count in the files is untrusted. Offsets are
// summed in 64 bits and compared with the size of the file actually read; a
// header, subfield or text that does not fit makes its message unavailable
// and is counted as damage, never read.
#include "base/jam.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/civil.h"
#include "platform/log.h"
#include "base/squish.h"

namespace {

const char kSig[4] = {'J', 'A', 'M', '\0'};

// Reads the whole open file into a fresh block (one byte more, so an empty
// file still has one). 0, -2 short read, -3 no memory.
int Slurp(int fd, std::unique_ptr<char[]>* buf, uint64_t* size) {
  const int64_t n = BaseFileSize(fd);
  if (n < 0 || n > 0x7FFFFFFF) return -2;
  buf->reset(new (std::nothrow) char[size_t(n) + 1]);
  if (!*buf) return -3;
  *size = uint64_t(n);
  return BaseReadAll(fd, buf->get(), size_t(n)) ? 0 : -2;
}

// Date fields of a Unix time, read as UTC.
MsgDate_ Civil(uint32_t t) {
  MsgDate_ d = CivilFromDays(int64_t(t / 86400));
  const uint32_t secs = t % 86400;
  d.hour = int(secs / 3600);
  d.min = int(secs / 60 % 60);
  d.sec = int(secs % 60);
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

// The prefix of a subfield that becomes a tail line after the text, or
// null: SEEN-BY, PATH and Via lines, and Via or Recd lines kept whole.
const char* TailKey(unsigned id, const unsigned char* d, uint32_t n) {
  switch (id) {
    case JAMSF_SEENBY: return "SEEN-BY: ";
    case JAMSF_PATH: return "\x01PATH: ";
    case JAMSF_TRACE: return "\x01Via ";
    case JAMSF_FTSKLUDGE:
      return StartsWith(d, n, "Via") || StartsWith(d, n, "Recd") ? "\x01" : nullptr;
    default: return nullptr;
  }
}

}  // namespace

// Decodes index record i into recs_[i]; false when it offers no message.
// Control blocks go to ctrl_ while the subfields are walked; the texts are
// laid out later (Texts), when the room their tails take is known. A
// damaged header takes back what it added.
bool JamView::Decode(uint32_t i, const unsigned char* idx, bool texts) {
  const unsigned char* r = idx + size_t(i) * JAMIDX_SIZE;
  const uint32_t tocrc = GetU32(r + JAMIDX_TOCRC);
  const uint32_t hoff = GetU32(r + JAMIDX_HDROFS);
  if (tocrc == 0xFFFFFFFFu && hoff == 0xFFFFFFFFu) return false;  // emptied by a deletion
  if (hoff < uint32_t(JAMHEAD_SIZE) || uint64_t(hoff) + JAMMSG_SIZE > jhrsize_) {
    damage_.badhdr++;
    return false;
  }
  const unsigned char* base = reinterpret_cast<const unsigned char*>(jhr_.get());
  const unsigned char* h = base + hoff;
  if (memcmp(h + JAMMSG_SIG, kSig, 4) != 0) {
    damage_.badhdr++;
    return false;
  }
  if (GetU32(h + JAMMSG_ATTR) & JAM_ATTR_DELETED) return false;
  const uint64_t end = uint64_t(hoff) + JAMMSG_SIZE + GetU32(h + JAMMSG_SUBLEN);
  if (end > jhrsize_) {
    damage_.badsub++;
    return false;
  }
  const uint32_t txtofs = GetU32(h + JAMMSG_TXTOFS);
  const uint32_t txtlen = GetU32(h + JAMMSG_TXTLEN);
  if (txtlen > 0 && uint64_t(txtofs) + txtlen > uint64_t(jdtsize_)) {
    damage_.badtxt++;
    return false;
  }

  Rec_& rec = recs_[i];
  rec = Rec_();
  rec.hoff = hoff;
  rec.datew = GetU32(h + JAMMSG_DATEW);
  rec.datep = GetU32(h + JAMMSG_DATEP);
  rec.txt_o = txtlen > 0 ? txtofs : 0;
  rec.txt_n = txtlen;
  const size_t mark = ctrl_.size();
  rec.ctrl_o = mark;
  bool named[3] = {false, false, false};
  auto ctrl = [&](const char* key, const unsigned char* d, size_t n) {
    if (!texts) return;
    ctrl_ += '\x01';
    ctrl_ += key;
    ctrl_.append(reinterpret_cast<const char*>(d), n);
  };

  uint64_t tail = 0;
  for (uint64_t p = uint64_t(hoff) + JAMMSG_SIZE; p < end;) {
    if (end - p < JAMSUB_SIZE || GetU32(base + p + JAMSUB_DATLEN) > end - p - JAMSUB_SIZE) {
      ctrl_.resize(mark);
      damage_.badsub++;
      return false;
    }
    const unsigned id = GetU16(base + p + JAMSUB_LOID);
    const uint32_t n = GetU32(base + p + JAMSUB_DATLEN);
    const uint64_t at = p + JAMSUB_SIZE;
    const unsigned char* d = base + at;
    const bool hi = GetU16(base + p + JAMSUB_HIID) != 0;
    p = at + n;
    if (hi) continue;
    if (const char* key = TailKey(id, d, n)) {
      tail += strlen(key) + n + 1;
      continue;
    }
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
      case JAMSF_FTSKLUDGE: ctrl("", d, n); break;
      default: break;  // file attachments and reserved kinds
    }
  }
  // Header and subfields lie inside .jhr, which is below 2 GB: the tail fits.
  rec.tail_n = uint32_t(tail);
  rec.ctrl_n = uint32_t(ctrl_.size() - mark);
  tails_ += tail;
  if (rec.txt_n > 0) {
    if (rec.txt_o < prev_end_) ordered_ = false;
    prev_end_ = uint64_t(rec.txt_o) + rec.txt_n;
  }
  rec.live = true;
  return true;
}

// Writes the tail lines of a decoded message at out (r.tail_n bytes).
void JamView::AppendTail(const Rec_& r, char* out) const {
  const unsigned char* base = reinterpret_cast<const unsigned char*>(jhr_.get());
  const uint64_t end = uint64_t(r.hoff) + JAMMSG_SIZE + GetU32(base + r.hoff + JAMMSG_SUBLEN);
  for (uint64_t p = uint64_t(r.hoff) + JAMMSG_SIZE; p + JAMSUB_SIZE <= end;) {
    const unsigned id = GetU16(base + p + JAMSUB_LOID);
    const uint32_t n = GetU32(base + p + JAMSUB_DATLEN);
    const unsigned char* d = base + p + JAMSUB_SIZE;
    const bool hi = GetU16(base + p + JAMSUB_HIID) != 0;
    p += JAMSUB_SIZE + uint64_t(n);
    const char* key = hi ? nullptr : TailKey(id, d, n);
    if (!key) continue;
    const size_t k = strlen(key);
    memcpy(out, key, k);
    memcpy(out + k, d, n);
    out[k + n] = '\r';
    out += k + n + 1;
  }
}

// Lays out every text followed by its tail in one block. When the texts lie
// in .jdt in index order without overlapping, as a tosser appends them, the
// file is read into the same block behind room for all tails and each text
// is moved forward into place: a text's new place always ends before any
// later text begins, so nothing is overwritten before it is moved. Other
// layouts read the file into a block of its own and copy.
bool JamView::Texts(int jdt) {
  const uint64_t jdtsize = uint64_t(jdtsize_);
  uint64_t size = tails_ + jdtsize;
  if (!ordered_) {
    size = 0;
    for (const Rec_& r : recs_)
      if (r.live) size += uint64_t(r.txt_n) + r.tail_n;
  }
  text_.reset(new (std::nothrow) char[size_t(size) + 1]);
  if (!text_) throw std::bad_alloc();
  std::unique_ptr<char[]> own;
  char* src = text_.get() + tails_;
  if (!ordered_) {
    own.reset(new (std::nothrow) char[size_t(jdtsize) + 1]);
    if (!own) throw std::bad_alloc();
    src = own.get();
  }
  if (lseek(jdt, 0, SEEK_SET) != 0 || !BaseReadAll(jdt, src, size_t(jdtsize))) return false;
  char* out = text_.get();
  uint64_t w = 0;
  for (Rec_& r : recs_) {
    if (!r.live) continue;
    r.text_o = w;
    if (r.txt_n > 0) {
      const char* t = src + r.txt_o;
      const void* z = memchr(t, 0, r.txt_n);
      const size_t n = z ? size_t(static_cast<const char*>(z) - t) : r.txt_n;
      memmove(out + w, t, n);
      w += n;
    }
    AppendTail(r, out + w);
    w += r.tail_n;
    r.text_n = uint32_t(w - r.text_o);
  }
  return true;
}

int JamView::Read(int jhr, int jdx, int jdt, bool texts) {
  std::unique_ptr<char[]> idx;
  uint64_t idxsize = 0;
  int rc = Slurp(jdx, &idx, &idxsize);
  if (rc == 0) rc = Slurp(jhr, &jhr_, &jhrsize_);
  if (rc != 0) return rc;
  if (jhrsize_ < uint64_t(JAMHEAD_SIZE) || memcmp(jhr_.get() + JAMHEAD_SIG, kSig, 4) != 0)
    return -2;
  jdtsize_ = BaseFileSize(jdt);
  if (jdtsize_ < 0 || jdtsize_ > 0x7FFFFFFF) return -2;
  basenum_ = GetU32(reinterpret_cast<const unsigned char*>(jhr_.get()) + JAMHEAD_BASENUM);
  // A record past the largest number is not an article; a base that large
  // would be damaged anyway.
  uint64_t n = idxsize / JAMIDX_SIZE;
  n = std::min<uint64_t>(n, uint64_t(0xFFFFFFFFu) - basenum_ + 1);
  n = std::min<uint64_t>(n, 0x7FFFFFFF);
  recs_.assign(size_t(n), Rec_());
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(idx.get());
  for (uint32_t i = 0; i < uint32_t(n); i++)
    if (Decode(i, ip, texts)) visible_++;
  if (texts && !Texts(jdt)) return -2;
  return 0;
}

bool JamView::Message(int32_t i, MsgView* m) const {
  if (i < 0 || i >= Count() || !recs_[size_t(i)].live) return false;
  const Rec_& r = recs_[size_t(i)];
  *m = MsgView();
  m->hdr = true;
  m->wide = true;
  m->umsgid = int32_t(basenum_ + uint32_t(i));
  m->from = std::string_view(jhr_.get() + r.from_o, r.from_n);
  m->to = std::string_view(jhr_.get() + r.to_o, r.to_n);
  m->subj = std::string_view(jhr_.get() + r.subj_o, r.subj_n);
  m->orig = r.orig;
  m->dest = r.dest;
  m->written = Civil(r.datew);
  m->arrived = int64_t(r.datep);
  m->ctrl = std::string_view(ctrl_.data() + r.ctrl_o, r.ctrl_n);
  if (text_) m->text = std::string_view(text_.get() + r.text_o, r.text_n);
  return true;
}

namespace {

// One read of the base under one read lock: the view, the files' signatures
// before it, and whether a file changed meanwhile or the lock was not had.
struct JamRead_ {
  std::unique_ptr<JamView> view;
  BaseSig_ jhr, jdx, jdt;
  bool moved = false, locked = false;
  int code = 0;
  // A state a writer leaves half-way: missing or short files, damaged
  // messages, files that changed during the read.
  bool Suspect() const {
    if (code == -1 || code == -2 || moved) return true;
    if (code != 0 || !view) return false;
    const JamDamage_& d = view->Damage();
    return d.badhdr || d.badsub || d.badtxt;
  }
  bool Same(const JamRead_& o) const {
    return !moved && !o.moved && code == o.code && jhr == o.jhr && jdx == o.jdx && jdt == o.jdt;
  }
};

void JamReadOnce(const BaseId_& a, bool texts, std::chrono::steady_clock::time_point deadline,
                 JamRead_* r) {
  int jhr = BaseOpen(a, "JHR");
  if (jhr < 0) {
    r->jdx = BaseSigOfName(a, "JDX");
    r->code = -1;
    return;
  }
  int cmd = 0;
  if (!BaseLockRead(jhr, deadline, &cmd)) {
    close(jhr);
    r->locked = true;
    r->code = -4;
    return;
  }
  r->jhr = BaseSigOfFd(jhr);
  int jdx = BaseOpen(a, "JDX");
  int jdt = BaseOpen(a, "JDT");
  r->jdx = jdx >= 0 ? BaseSigOfFd(jdx) : BaseSigOfName(a, "JDX");
  r->jdt = jdt >= 0 ? BaseSigOfFd(jdt) : BaseSig_();
  r->code = jdx < 0 || jdt < 0 ? -1 : 0;
  if (r->code == 0) {
    r->view.reset(new (std::nothrow) JamView);
    if (!r->view) {
      r->code = -3;
    } else {
      try {
        r->code = r->view->Read(jhr, jdx, jdt, texts);
      } catch (const std::bad_alloc&) {
        r->code = -3;
      } catch (const std::length_error&) {
        r->code = -3;
      }
    }
    if (r->code != 0) r->view.reset();
    r->moved = !(BaseSigOfFd(jhr) == r->jhr) || !(BaseSigOfFd(jdx) == r->jdx) ||
               !(BaseSigOfFd(jdt) == r->jdt);
  }
  if (jdt >= 0) close(jdt);
  if (jdx >= 0) close(jdx);
  BaseUnlock(jhr, cmd);
  close(jhr);
}

void LogArea(const BaseId_& a, const char* what) {
  char line[220];
  snprintf(line, sizeof line, "Area %.128s: %s, load failed\r\n", a.name, what);
  WLog(-1, LOG_ERROR, line);
}

}  // namespace

int JamOpen(const BaseId_& a, bool texts, std::unique_ptr<JamView>* out, BaseSig_* files) {
  out->reset();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(BASE_LOCK_WAIT_MS);
  JamRead_ prev;
  bool have = false;
  for (int t = 0; t < BASE_READ_TRIES; t++) {
    JamRead_ cur;
    JamReadOnce(a, texts, deadline, &cur);
    if (files) files[0] = cur.jhr, files[1] = cur.jdx;
    if (cur.locked) {
      LogArea(a, "base locked by a writer too long");
      return -4;
    }
    if (!cur.Suspect() || (have && prev.Same(cur))) {
      *out = std::move(cur.view);
      return cur.code;
    }
    prev = std::move(cur);
    have = true;
    if (t + 1 < BASE_READ_TRIES) BaseSleepMs(SqRetryPauseMs.load(std::memory_order_relaxed));
  }
  LogArea(a, "base changed while being read");
  return -4;
}

int JamOpenView(const BaseId_& a, std::unique_ptr<BaseView>* out) {
  std::unique_ptr<JamView> v;
  int code = JamOpen(a, true, &v);
  out->reset(v.release());
  return code;
}
