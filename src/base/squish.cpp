// Squish bases: the view of a base read whole, the checked reads, the text
// of one message read from its frame.
#include "base/squish.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include "base/civil.h"
#include "platform/log.h"

std::atomic<int> SqRetryPauseMs{25};

namespace {

// Text of a fixed field of len bytes: up to its NUL or the field's end.
std::string_view FieldView(const unsigned char* field, size_t len) {
  const void* z = memchr(field, 0, len);
  size_t n = z ? size_t(static_cast<const unsigned char*>(z) - field) : len;
  return std::string_view(reinterpret_cast<const char*>(field), n);
}

FtnAddr_ Addr(const unsigned char* p) {
  FtnAddr_ a;
  a.zone = GetU16(p);
  a.net = GetU16(p + 2);
  a.node = GetU16(p + 4);
  a.point = GetU16(p + 6);
  return a;
}

// Fields of a packed date: day 5 bits, month 4, year 7 (from 1980), then
// seconds / 2 in 5 bits, minutes 6, hours 5.
MsgDate_ PackedDate(uint32_t d) {
  MsgDate_ t;
  t.day = int(d & 31);
  t.mon = int((d >> 5) & 15);
  t.year = int((d >> 9) & 127) + 1980;
  t.sec = int((d >> 16) & 31) * 2;
  t.min = int((d >> 21) & 63);
  t.hour = int((d >> 27) & 31);
  return t;
}

// A packed date as a Unix time, read as UTC; 0 when it is no calendar date.
int64_t DosTime(uint32_t d) {
  MsgDate_ t = PackedDate(d);
  if (t.mon < 1 || t.mon > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.min > 59 || t.sec > 59)
    return 0;
  return DaysFromCivil(t.year, t.mon, t.day) * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
}

// Bytes of the control block of a text locator that lie inside a frame and
// the data in use (eof bytes); the rest is not compared.
int32_t CtrlSpan(const SqTextAt_& x, int64_t offs, int64_t eof) {
  const int64_t room = std::min<int64_t>(eof - offs - SQ_CTRL_OFS, x.toff - SQ_CTRL_OFS);
  return int32_t(std::clamp<int64_t>(x.ctrllen, 0, std::max<int64_t>(room, 0)));
}
// Hash of the message header and ctrl bytes of control block at frame fr.
uint64_t HeadSum(const unsigned char* fr, int32_t ctrl) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(fr) + SQF_SIZE, size_t(SQM_SIZE + ctrl)));
}

}  // namespace

// ---------------------------------------------------------------- view

SqView::SqView(const unsigned char* idx, int32_t n, const char* data, int32_t size, bool own)
    : idx_(idx), n_(n < 0 ? 0 : n), data_(reinterpret_cast<const unsigned char*>(data)),
      size_(size < 0 ? 0 : size), own_(own) {}

SqView::~SqView() {
  if (own_) {
    free(const_cast<unsigned char*>(idx_));
    free(const_cast<unsigned char*>(data_));
  }
}

// Decodes the frame of index position i. Only bytes inside the block are
// used: a message header that does not fit leaves the texts empty; control
// information that does not fit leaves the control block and the text empty
// (the text then points at the guard NUL after the block).
bool SqView::Message(int32_t i, MsgView* m) const {
  if (i < 0 || i >= n_) return false;
  const unsigned char* e = idx_ + size_t(i) * SQI_SIZE;
  const unsigned char* b = data_;
  const int64_t blk = size_;
  const int64_t offs = GetS32(e + SQI_OFFS);
  *m = MsgView();
  m->umsgid = GetS32(e + SQI_ID);
  m->text = std::string_view(reinterpret_cast<const char*>(b + blk), 0);
  if (offs < 0 || offs + SQ_CTRL_OFS > blk) return true;

  const unsigned char* fr = b + offs;
  const unsigned char* mh = fr + SQF_SIZE;
  m->hdr = true;
  m->from = FieldView(mh + SQM_FROM, SQM_FROM_LEN);
  m->to = FieldView(mh + SQM_TO, SQM_TO_LEN);
  m->subj = FieldView(mh + SQM_SUBJ, SQM_SUBJ_LEN);
  m->orig = Addr(mh + SQM_ORIG);
  m->dest = Addr(mh + SQM_DEST);
  m->written = PackedDate(GetU32(mh + SQM_DATEW));
  m->arrived = DosTime(GetU32(mh + SQM_DATEA));

  const int64_t ctrllen = GetS32(fr + SQF_CTRLLEN);
  const int64_t frlen = GetS32(fr + SQF_FRLEN);
  const int64_t msglen = GetU32(fr + SQF_MSGLEN);
  const int64_t ctrl = offs + SQ_CTRL_OFS;
  if (ctrllen < 0 || ctrl + ctrllen > blk) return true;
  m->ctrl = std::string_view(reinterpret_cast<const char*>(b + ctrl), size_t(ctrllen));

  // The text ends at the first of: its NUL, the end of the frame, the end of
  // the block, and the end of the message when the frame header's message
  // length is consistent. A reused frame keeps the old frame length, and the
  // bytes between the new message's end and the frame's end are left over
  // from a deleted message.
  const int64_t start = ctrl + ctrllen;
  int64_t end = std::min(blk, offs + SQF_SIZE + frlen);
  if (msglen >= SQM_SIZE + ctrllen && msglen <= frlen)
    end = std::min(end, offs + SQF_SIZE + msglen);
  m->text = std::string_view(reinterpret_cast<const char*>(b + start), 0);
  if (end <= start) return true;
  const void* z = memchr(b + start, 0, size_t(end - start));
  if (z) end = static_cast<const unsigned char*>(z) - b;
  m->text = std::string_view(reinterpret_cast<const char*>(b + start), size_t(end - start));
  return true;
}

int SqOpenView(const BaseId_& a, std::unique_ptr<BaseView>* out) {
  SqRead_ r;
  int code = SqReadChecked(a, true, false, &r);
  if (code != 0) {
    r.Free();
    return code;
  }
  out->reset(new (std::nothrow) SqView(r.idx, r.nummes, r.data, r.eof, true));
  if (!*out) {
    r.Free();
    return -3;
  }
  return 0;
}

// ---- Locked, checked reads (the file access is in msgbase).

constexpr int kLockWaitMs = BASE_LOCK_WAIT_MS;
constexpr int kReadTries = BASE_READ_TRIES;

// Set by a build that keeps no texts: the data block of its reads is mapped
// instead of taken from the heap.
thread_local bool MapData = false;

void SqRead_::Free() {
  free(idx);
  idx = nullptr;
  if (mapped && data)
    munmap(data, size_t(eof) + 1);
  else
    free(data);
  data = nullptr;
}

bool SqRead_::Same(const SqRead_& o) const {
  return !moved && !o.moved && sqd == o.sqd && sqi == o.sqi && headok == o.headok &&
         (!headok || memcmp(head, o.head, SQHEAD_SIZE) == 0);
}

namespace {


// Header, index and (withdata) data of area a under one read lock. Failure
// codes and their order are those of the loads; r->suspect marks a failure
// or a state that a base being written passes through.
void ReadOnce(const BaseId_& a, bool withdata, std::chrono::steady_clock::time_point deadline,
              SqRead_* r) {
  bool sqi_seen = false;
  auto fail = [&](int code, bool suspect) {
    r->code = code;
    r->suspect = r->suspect || suspect;
    if (!sqi_seen) r->sqi = BaseSigOfName(a, "SQI");
  };
  int fd = BaseOpen(a, "SQD");
  if (fd < 0) return fail(-1, true);
  int cmd = 0;
  if (!BaseLockRead(fd, deadline, &cmd)) {
    close(fd);
    r->locked = true;
    return fail(-4, false);
  }
  r->sqd = BaseSigOfFd(fd);
  int ifd = -1;
  auto done = [&](int code, bool suspect) {
    if (ifd >= 0) close(ifd);
    BaseUnlock(fd, cmd);
    close(fd);
    fail(code, suspect);
  };
  if (!BasePReadAll(fd, r->head, SQHEAD_SIZE, 0)) return done(-2, true);
  r->headok = true;
  r->nummes = GetS32(r->head + SQHEAD_NUMMES);
  r->eof = GetS32(r->head + SQHEAD_P_EOF);
  const int64_t dsize = r->sqd.size;
  if (r->nummes < 0) return done(-3, true);
  if (withdata && r->eof < 0) return done(-3, true);
  if (withdata && dsize < int64_t(r->eof)) return done(-2, true);
  // Without the data a header beyond its file is only looked at again.
  if (dsize < int64_t(r->eof)) r->suspect = true;

  ifd = BaseOpen(a, "SQI");
  if (ifd < 0) return done(-1, true);
  sqi_seen = true;
  r->sqi = BaseSigOfFd(ifd);
  // The count comes from the file being read: an index too short for it
  // fails here, before a block of that size is asked for.
  const size_t need = size_t(r->nummes) * SQI_SIZE;
  if (r->sqi.size < int64_t(need)) return done(-2, true);
  // An empty area still gets a (one-byte) block, so a loaded area always
  // holds all three.
  r->idx = static_cast<unsigned char*>(malloc(std::max<size_t>(need, 1)));
  if (!r->idx) return done(-3, false);
  if (!BasePReadAll(ifd, r->idx, need, 0)) return done(-2, true);

  if (withdata) {
    // One byte more than the data holds a NUL: the empty body of a message
    // whose text lies outside the block points there.
    if (MapData) {
      // A block read only to be summarised: mapped, so that its pages go
      // back to the system the moment it is dropped.
      void* m = mmap(nullptr, size_t(r->eof) + 1, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      r->data = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
      r->mapped = r->data != nullptr;
    } else {
      r->data = static_cast<char*>(malloc(size_t(r->eof) + 1));
    }
    if (!r->data) return done(-3, false);
    r->data[r->eof] = '\0';
    if (!BasePReadAll(fd, r->data, size_t(r->eof), 0)) return done(-2, true);
  }

  // A writer appends frames and the index before the header that counts
  // them: an entry past the data in use but inside the file is one of those.
  // With the data, every frame must lie inside the data in use.
  const int64_t eof = r->eof;
  for (int32_t i = 0; i < r->nummes && !r->suspect; i++) {
    const int64_t offs = GetS32(r->idx + size_t(i) * SQI_SIZE + SQI_OFFS);
    if (offs >= eof && offs < dsize) r->suspect = true;
    if (!withdata) continue;
    if (offs < SQHEAD_SIZE || offs + SQ_CTRL_OFS > eof) {
      r->suspect = true;
      continue;
    }
    const int64_t frlen = GetS32(reinterpret_cast<unsigned char*>(r->data) + offs + SQF_FRLEN);
    if (frlen < 0 || offs + SQF_SIZE + frlen > eof) r->suspect = true;
  }
  if (!(BaseSigOfFd(fd) == r->sqd) || !(BaseSigOfFd(ifd) == r->sqi)) r->moved = r->suspect = true;
  done(0, false);
}

}  // namespace

int SqReadChecked(const BaseId_& a, bool withdata, bool mapped, SqRead_* out) {
  MapData = mapped;
  struct Unmap {
    ~Unmap() { MapData = false; }
  } unmap;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  SqRead_ prev;
  bool have = false;
  for (int t = 0; t < kReadTries; t++) {
    SqRead_ cur;
    ReadOnce(a, withdata, deadline, &cur);
    if (cur.locked || !cur.suspect || (have && prev.Same(cur))) {
      prev.Free();
      *out = cur;
      if (cur.locked) {
        char line[200];
        snprintf(line, sizeof line, "Area %.128s: base locked by a writer too long, load failed\r\n",
                 a.name);
        WLog(-1, LOG_ERROR, line);
      }
      return cur.code;
    }
    prev.Free();
    prev = cur;
    have = true;
    if (t + 1 < kReadTries) BaseSleepMs(SqRetryPauseMs.load(std::memory_order_relaxed));
  }
  prev.Free();
  *out = prev;
  out->code = -4;
  char line[200];
  snprintf(line, sizeof line, "Area %.128s: base changed while being read, load failed\r\n",
           a.name);
  WLog(-1, LOG_ERROR, line);
  return -4;
}

void SqSigs(const BaseSig_& sqd, const BaseSig_& sqi, int64_t v[6]) {
  const int64_t w[6] = {sqd.size, sqd.mtime, sqd.ino, sqi.size, sqi.mtime, sqi.ino};
  memcpy(v, w, sizeof w);
}

void SqIdRange(const unsigned char* idx, int32_t n, int32_t* lo, int32_t* hi) {
  int32_t l = INT32_MAX, h = 0;
  for (int32_t i = 0; i < n; i++) {
    const int32_t id = GetS32(idx + size_t(i) * SQI_SIZE + SQI_ID);
    if (id < 1) continue;
    l = std::min(l, id);
    h = std::max(h, id);
  }
  if (h == 0) l = 1;
  *lo = l;
  *hi = h;
}

SqTextAt_ SqLocate(const char* data, int64_t offs, int64_t eof, const char* body, int32_t blen) {
  SqTextAt_ x{-1, 0, 0, 0, 0, 0, 0};
  if (offs < 0 || offs + SQ_CTRL_OFS > eof || blen <= 0) return x;
  const unsigned char* fr = reinterpret_cast<const unsigned char*>(data) + offs;
  x.frame = int32_t(offs);
  x.toff = int32_t(body - (data + offs));
  x.frlen = GetS32(fr + SQF_FRLEN);
  x.msglen = GetS32(fr + SQF_MSGLEN);
  x.ctrllen = GetS32(fr + SQF_CTRLLEN);
  x.umsgid = GetS32(fr + SQF_SIZE + SQM_UMSGID);
  x.hsum = HeadSum(fr, CtrlSpan(x, offs, eof));
  return x;
}

bool SqReadAt(const BaseId_& r, const SqTextAt_& x, int32_t blen, int64_t eof, std::string* out) {
  out->clear();
  if (x.frame < 0 || blen <= 0) return true;  // an empty text, as loaded
  int fd = BaseOpen(r, "SQD");
  if (fd < 0) return false;
  int cmd = 0;
  bool ok = BaseLockRead(fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(BASE_LOCK_WAIT_MS),
                     &cmd);
  // The frame, message header and control block as the load saw them: the
  // same message only when all of them are unchanged.
  const int32_t ctrl = CtrlSpan(x, x.frame, eof);
  std::string head(size_t(SQ_CTRL_OFS + ctrl), '\0');
  const unsigned char* fr = reinterpret_cast<const unsigned char*>(head.data());
  if (ok) {
    ok = BasePReadAll(fd, head.data(), head.size(), x.frame) && GetS32(fr + SQF_FRLEN) == x.frlen &&
         GetS32(fr + SQF_MSGLEN) == x.msglen && GetS32(fr + SQF_CTRLLEN) == x.ctrllen &&
         GetS32(fr + SQF_SIZE + SQM_UMSGID) == x.umsgid && HeadSum(fr, ctrl) == x.hsum;
    if (ok) {
      out->resize(size_t(blen));
      // The text as loaded held no NUL: one inside it now is another text.
      ok = BasePReadAll(fd, out->data(), size_t(blen), off_t(x.frame) + x.toff) &&
           memchr(out->data(), 0, size_t(blen)) == nullptr;
    }
    BaseUnlock(fd, cmd);
  }
  close(fd);
  if (!ok) out->clear();
  return ok;
}

void GetDate(char* datbuff, const unsigned char* ps) {
  ClassicDate(datbuff, PackedDate(GetU32(ps + SQM_DATEW)));
}

void AsgnId(char* id, const unsigned char* cinfo, int ctrllen) {
  id[0] = '\0';
  if (!cinfo || ctrllen <= 0) return;
  // The block ends at its length or at a NUL within it.
  const unsigned char* z = static_cast<const unsigned char*>(memchr(cinfo, 0, size_t(ctrllen)));
  const size_t end = z ? size_t(z - cinfo) : size_t(ctrllen);

  static const char kKey[] = "MSGID:";
  const size_t klen = sizeof kKey - 1;
  const void* hit = memmem(cinfo, end, kKey, klen);
  if (!hit) return;  // no message-id line: empty id
  const size_t k = size_t(static_cast<const unsigned char*>(hit) - cinfo);

  // The address starts after the keyword and one more character (the blank),
  // and runs to a blank, '_' or the end; an SOH does not end it.
  size_t a0 = std::min(k + klen + 1, end);
  size_t a1 = a0;
  while (a1 < end && cinfo[a1] != ' ' && cinfo[a1] != '_') a1++;
  // The serial number follows the character that ended the address.
  size_t s0 = a1 < end ? a1 + 1 : end;
  size_t s1 = s0;
  while (s1 < end && cinfo[s1] != ' ' && cinfo[s1] != '_' && cinfo[s1] != 0x01) s1++;

  const size_t cap = SQ_ID_SIZE - 1;
  size_t n = 0;
  for (size_t i = s0; i < s1 && n < cap; i++) id[n++] = char(cinfo[i]);
  if (n < cap) id[n++] = '@';
  for (size_t i = a0; i < a1 && n < cap; i++) id[n++] = cinfo[i] == '@' ? '_' : char(cinfo[i]);
  id[n] = '\0';
}
