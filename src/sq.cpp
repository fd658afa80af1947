// Squish message bases: loading an area into memory and building one summary
// per message. Runs on the main thread only.
//
// Every length and offset read from a base is untrusted. Offsets are summed in
// 64 bits and compared with the size of the block actually read, so a damaged
// base yields empty fields or a failed load, never a read outside a buffer.
#include "sq.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "jam.h"
#include "sys.h"

Area_* pAreas = nullptr;
const char PseudoHost[] = "news.orvex.invalid";

namespace {

// The base header of the last mode 1; loads never overlap.
unsigned char SqHead[SQHEAD_SIZE];

// Indexed by the 4-bit month field of a packed date.
const char* const mon_n[16] = {"XXX", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                               "Aug", "Sep", "Oct", "Nov", "Dec", "xxx", "xxx", "xxx"};

const char Spinner[] = "/-\\|";

int Fail(Area_& a, int code) {
  a.avail.store('E');
  return code;
}

void Release(Area_& a) {
  free(a.pSqi);
  a.pSqi = nullptr;
  free(a.pSqh);
  a.pSqh = nullptr;
  free(a.pSqb);
  a.pSqb = nullptr;
  delete a.view;
  a.view = nullptr;
}

// A TAB, CR or LF in a sender, subject or message id would shift the fields
// of an overview line or end a reply line early, and put the client out of
// step: such bytes become `with`.
void NoLineBreaks(char* s, char with) {
  for (; *s; ++s)
    if (*s == '\t' || *s == '\r' || *s == '\n') *s = with;
}

// Text of a fixed field of len bytes: up to its NUL or the field's end.
std::string_view FieldView(const unsigned char* field, size_t len) {
  const void* z = memchr(field, 0, len);
  size_t n = z ? size_t(static_cast<const unsigned char*>(z) - field) : len;
  return std::string_view(reinterpret_cast<const char*>(field), n);
}

// At most size - 1 bytes of v, NUL-terminated in out.
void CopyField(char* out, std::string_view v, size_t size) {
  size_t n = std::min(v.size(), size - 1);
  memcpy(out, v.data(), n);
  out[n] = '\0';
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
  // Days from the civil date (proleptic Gregorian).
  int y = t.year - (t.mon <= 2);
  int era = y / 400;
  int yoe = y - era * 400;
  int mp = (t.mon + 9) % 12;
  int doy = (153 * mp + 2) / 5 + t.day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = int64_t(era) * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.min * 60 + t.sec;
}

// A message without a message-id line still needs an id that newsreaders
// accept and that names the same message after every reload and restart:
// its number in the area, the area's name made safe, and the pseudo host.
// Only the name is shortened when the whole would exceed 79 characters, so
// the one '@' and the host are always kept.
void SynthId(char* id, int32_t absnum, const char* name) {
  char num[16];
  int nl = snprintf(num, sizeof num, "%d.", absnum);
  size_t room = sizeof(Sqh_::msgid) - 1 - size_t(nl) - 1 - (sizeof PseudoHost - 1);
  char* p = id;
  memcpy(p, num, size_t(nl));
  p += nl;
  for (size_t i = 0; name[i] && i < room; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    *p++ = (c <= 0x20 || c >= 0x7F || c == '@' || c == '<' || c == '>') ? '_' : char(c);
  }
  *p++ = '@';
  memcpy(p, PseudoHost, sizeof PseudoHost);  // with its NUL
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

// ---------------------------------------------------------------- summaries

void ClassicDate(char* datbuff, const MsgDate_& d) {
  // "%02d %3s %04d %02d:%02d:%02d", written by hand: it runs once per message
  // of every load. Each field is reduced to its width, so the text is always
  // 20 characters.
  auto two = [](char* p, int v) {
    unsigned u = unsigned(v < 0 ? 0 : v) % 100;
    p[0] = char('0' + u / 10);
    p[1] = char('0' + u % 10);
  };
  char* p = datbuff;
  two(p, d.day);
  p[2] = ' ';
  memcpy(p + 3, mon_n[unsigned(d.mon) & 15], 3);
  p[6] = ' ';
  two(p + 7, d.year / 100);
  two(p + 9, d.year % 100);
  p[11] = ' ';
  two(p + 12, d.hour);
  p[14] = ':';
  two(p + 15, d.min);
  p[17] = ':';
  two(p + 18, d.sec);
  p[20] = '\0';
}

void ClassicId(char* id, const MsgView& m, const char* areaname) {
  AsgnId(id, reinterpret_cast<const unsigned char*>(m.ctrl.data()), int(m.ctrl.size()));
  if (!id[0]) SynthId(id, m.umsgid, areaname);
  NoLineBreaks(id, '_');
}

void FillSummary(Sqh_& h, const MsgView& m, const char* areaname) {
  h.absnum = m.umsgid;
  h.subj[0] = h.from[0] = h.date[0] = '\0';
  if (m.hdr) {
    CopyField(h.from, m.from, sizeof h.from);
    CopyField(h.subj, m.subj, sizeof h.subj);
    ClassicDate(h.date, m.written);
  }
  ClassicId(h.msgid, m, areaname);
  NoLineBreaks(h.from, ' ');
  NoLineBreaks(h.subj, ' ');
  h.p_body = m.text.data();
  h.blen = int32_t(m.text.size());
}

namespace {

// Mode 1: the base header and the index.
int LoadIndex(Area_& a) {
  int fd = BaseOpen(a, "SQD");
  if (fd < 0) return Fail(a, -1);
  bool ok = BaseReadAll(fd, SqHead, SQHEAD_SIZE);
  close(fd);
  if (!ok) return Fail(a, -2);

  const int32_t nummes = GetS32(SqHead + SQHEAD_NUMMES);
  a.nmes.store(nummes);
  a.sqdsize.store(GetS32(SqHead + SQHEAD_P_EOF));
  if (nummes < 0) return Fail(a, -3);

  fd = BaseOpen(a, "SQI");
  if (fd < 0) return Fail(a, -1);
  // The count comes from the file being read: an index too short for it
  // fails here, before a block of that size is asked for.
  const size_t need = size_t(nummes) * SQI_SIZE;
  if (BaseFileSize(fd) < int64_t(need)) {
    close(fd);
    return Fail(a, -2);
  }
  // An empty area still gets a (one-byte) block, so a loaded area always
  // holds all three.
  a.pSqi = static_cast<unsigned char*>(malloc(std::max<size_t>(need, 1)));
  if (!a.pSqi) {
    close(fd);
    return Fail(a, -3);
  }
  ok = BaseReadAll(fd, a.pSqi, need);
  close(fd);
  if (!ok) return Fail(a, -2);

  a.first.store(1);
  a.last.store(nummes);
  a.avail.store('I');
  return 0;
}

// Mode 2: the in-use data and the summaries, after a successful mode 1.
int LoadData(Area_& a) {
  const int32_t nmes = a.nmes.load();
  const int32_t size = a.sqdsize.load();
  if (!a.pSqi || nmes < 0) return Fail(a, -3);

  int fd = BaseOpen(a, "SQD");
  if (fd < 0) return Fail(a, -1);
  if (size < 0) {
    close(fd);
    return Fail(a, -3);
  }
  if (BaseFileSize(fd) < int64_t(size)) {
    close(fd);
    return Fail(a, -2);
  }
  // One byte more than the data holds a NUL: the empty body of a message
  // whose text lies outside the block points there. malloc leaves the rest
  // unfilled; all of it is overwritten by the read.
  a.pSqb = static_cast<char*>(malloc(size_t(size) + 1));
  if (!a.pSqb) {
    close(fd);
    return Fail(a, -3);
  }
  a.pSqb[size] = '\0';
  bool ok = BaseReadAll(fd, a.pSqb, size_t(size));
  close(fd);
  if (!ok) return Fail(a, -2);

  a.pSqh = static_cast<Sqh_*>(malloc(std::max<size_t>(size_t(nmes), 1) * sizeof(Sqh_)));
  if (!a.pSqh) return Fail(a, -3);

  const SqView view(a.pSqi, nmes, a.pSqb, size, false);
  MsgView m;
  for (int32_t i = 0; i < nmes; i++) {
    view.Message(i, &m);
    FillSummary(a.pSqh[i], m, a.name);
  }
  a.avail.store('D');
  return 0;
}

// ---- JAM areas: the same two steps over a JamView. Deleted and damaged
// messages are not articles: under index numbering the articles are the
// messages offered, numbered 1..n in index order.

const char* const kOpenWhy[] = {"", "a file cannot be opened", "not a JAM base or short read",
                                "no memory"};

int JamFail(Area_& a, int code) {
  printf("JAM area %s: not offered: %s\n", a.name, kOpenWhy[-code]);
  return Fail(a, code);
}

// Mode 1: the counts, from the index and the headers it names.
int JamLoadIndex(Area_& a) {
  std::unique_ptr<JamView> v;
  int rc = JamOpen(a, false, &v);
  if (rc != 0) return JamFail(a, rc);
  a.nmes.store(v->Visible());
  a.sqdsize.store(int32_t(std::min<int64_t>(v->TextBytes(), INT32_MAX)));
  a.first.store(1);
  a.last.store(v->Visible());
  a.avail.store('I');
  return 0;
}

// Mode 2: the whole base and one summary per message offered. The view
// stays with the area, since the summaries' bodies point into it.
int JamLoadData(Area_& a) {
  std::unique_ptr<JamView> v;
  int rc = JamOpen(a, true, &v);
  if (rc != 0) return JamFail(a, rc);
  const JamDamage_& d = v->Damage();
  if (d.badhdr || d.badsub || d.badtxt)
    printf("JAM area %s: messages not offered: %d bad header(s), %d bad subfield list(s), "
           "%d text(s) past the end of the text file\n",
           a.name, int(d.badhdr), int(d.badsub), int(d.badtxt));
  const int32_t n = v->Visible();
  a.pSqh = static_cast<Sqh_*>(malloc(std::max<size_t>(size_t(n), 1) * sizeof(Sqh_)));
  if (!a.pSqh) return JamFail(a, -3);
  int32_t k = 0;
  MsgView m;
  for (int32_t i = 0; i < v->Count() && k < n; i++)
    if (v->Message(i, &m)) FillSummary(a.pSqh[k++], m, a.name);
  a.nmes.store(k);
  a.sqdsize.store(int32_t(std::min<int64_t>(v->TextBytes(), INT32_MAX)));
  a.first.store(1);
  a.last.store(k);
  a.view = v.release();
  a.avail.store('D');
  return 0;
}

}  // namespace

int SqLoad(int num, int mode) {
  if (!pAreas || num < 0 || num >= NArTot) return -1;
  Area_& a = pAreas[num];
  switch (mode) {
    case 0:
      Release(a);
      if (a.avail.load() != 'E') a.avail.store('U');
      a.links.store(0);
      return 0;
    case 1:
      Release(a);  // a record to be read holds no blocks; never leak any
      return a.fmt == 'J' ? JamLoadIndex(a) : LoadIndex(a);
    case 2:
      free(a.pSqh);
      a.pSqh = nullptr;
      free(a.pSqb);
      a.pSqb = nullptr;
      delete a.view;
      a.view = nullptr;
      return a.fmt == 'J' ? JamLoadData(a) : LoadData(a);
    default:
      return -1;
  }
}

int SqOpenView(const Area_& a, std::unique_ptr<BaseView>* out) {
  unsigned char head[SQHEAD_SIZE];
  int fd = BaseOpen(a, "SQD");
  if (fd < 0) return -1;
  if (!BaseReadAll(fd, head, SQHEAD_SIZE)) {
    close(fd);
    return -2;
  }
  const int32_t nummes = GetS32(head + SQHEAD_NUMMES);
  const int32_t size = GetS32(head + SQHEAD_P_EOF);
  if (nummes < 0 || size < 0) {
    close(fd);
    return -3;
  }
  if (BaseFileSize(fd) < int64_t(size)) {
    close(fd);
    return -2;
  }
  char* data = static_cast<char*>(malloc(size_t(size) + 1));
  if (!data) {
    close(fd);
    return -3;
  }
  data[size] = '\0';
  bool ok = lseek(fd, 0, SEEK_SET) == 0 && BaseReadAll(fd, data, size_t(size));
  close(fd);
  if (!ok) {
    free(data);
    return -2;
  }
  fd = BaseOpen(a, "SQI");
  if (fd < 0) {
    free(data);
    return -1;
  }
  const size_t need = size_t(nummes) * SQI_SIZE;
  int code = BaseFileSize(fd) < int64_t(need) ? -2 : 0;
  unsigned char* idx = nullptr;
  if (code == 0 && !(idx = static_cast<unsigned char*>(malloc(std::max<size_t>(need, 1)))))
    code = -3;
  if (code == 0 && !BaseReadAll(fd, idx, need)) code = -2;
  if (code != 0) {
    close(fd);
    free(idx);
    free(data);
    return code;
  }
  close(fd);
  out->reset(new (std::nothrow) SqView(idx, nummes, data, size, true));
  if (!*out) {
    free(idx);
    free(data);
    return -3;
  }
  return 0;
}

int SqRefresh() {
  for (int i = 0; i < NArTot; i++) {
    fputc(Spinner[i % 4], stdout);
    fputc('\b', stdout);
    fflush(stdout);
    char st = pAreas[i].avail.load();
    if (st == '-' || st == 'U') {
      SqLoad(i, 1);
      SqLoad(i, 0);
    }
  }
  return 0;
}

void GetDate(char* datbuff, const unsigned char* ps) {
  // "%02d %3s %04d %02d:%02d:%02d", written by hand: it runs once per message
  // of every load. Every field fits its width (day, hours <= 31, minutes <= 63,
  // seconds <= 62, year 1980..2107), so the text is always 20 characters.
  const uint32_t d = GetU32(ps + SQM_DATEW);
  auto two = [](char* p, unsigned v) {
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
  };
  const unsigned year = ((d >> 9) & 127) + 1980;
  char* p = datbuff;
  two(p, d & 31);
  p[2] = ' ';
  memcpy(p + 3, mon_n[(d >> 5) & 15], 3);
  p[6] = ' ';
  two(p + 7, year / 100);
  two(p + 9, year % 100);
  p[11] = ' ';
  two(p + 12, (d >> 27) & 31);
  p[14] = ':';
  two(p + 15, (d >> 21) & 63);
  p[17] = ':';
  two(p + 18, ((d >> 16) & 31) * 2);
  p[20] = '\0';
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

  const size_t cap = sizeof(Sqh_::msgid) - 1;
  size_t n = 0;
  for (size_t i = s0; i < s1 && n < cap; i++) id[n++] = char(cinfo[i]);
  if (n < cap) id[n++] = '@';
  for (size_t i = a0; i < a1 && n < cap; i++) id[n++] = cinfo[i] == '@' ? '_' : char(cinfo[i]);
  id[n] = '\0';
}
