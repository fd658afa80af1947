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

int OpenRead(const char* name) {
  int fd;
  do {
    fd = open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the area's base path plus ext ("SQD" or "SQI") for reading. The path
// is stored upper-cased while the files on disk usually are not, so the name
// is looked up regardless of case. The name as stored and then the name in
// lower case, the usual spelling on disk, are tried first: the lookup reads
// whole directories, and a directory of a few thousand bases would make the
// start-up pass quadratic. Returns a descriptor or -1.
int OpenBase(const Area_& a, const char* ext) {
  char want[sizeof a.path + 8];
  snprintf(want, sizeof want, "%s.%s", a.path, ext);
  int fd = OpenRead(want);
  if (fd >= 0 || errno != ENOENT) return fd;
  char lower[sizeof want];
  for (size_t i = 0;; i++) {
    lower[i] = (want[i] >= 'A' && want[i] <= 'Z') ? char(want[i] - 'A' + 'a') : want[i];
    if (!want[i]) break;
  }
  fd = OpenRead(lower);
  if (fd >= 0 || errno != ENOENT) return fd;
  char found[PATH_MAX];
  if (SysFindPath(want, found, sizeof found) != 0) return -1;
  return OpenRead(found);
}

// Size of the open file, or -1.
int64_t FileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

// Reads exactly n bytes from the file's current position: one logical read,
// continued over partial reads. False when the file ends first or fails.
bool ReadAll(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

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
}

// Text of a fixed field of len bytes: up to its NUL or the field's end, at
// most len - 1 characters, NUL-terminated in out (len bytes).
void CopyField(char* out, const unsigned char* field, size_t len) {
  const void* z = memchr(field, 0, len - 1);
  size_t n = z ? size_t(static_cast<const unsigned char*>(z) - field) : len - 1;
  memcpy(out, field, n);
  out[n] = '\0';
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

// Builds summary h for the frame at offset offs of the block b of size blk.
// Only bytes inside the block are used: a message header that does not fit
// leaves the texts empty; control information that does not fit leaves the
// message id and the body empty.
void BuildSummary(Sqh_& h, const unsigned char* b, int64_t blk, int64_t offs) {
  h.subj[0] = h.from[0] = h.date[0] = h.msgid[0] = '\0';
  h.p_body = reinterpret_cast<const char*>(b) + blk;  // the guard NUL after the block
  h.blen = 0;
  if (offs < 0 || offs + SQ_CTRL_OFS > blk) return;

  const unsigned char* fr = b + offs;
  const unsigned char* mh = fr + SQF_SIZE;
  CopyField(h.from, mh + SQM_FROM, SQM_FROM_LEN);
  CopyField(h.subj, mh + SQM_SUBJ, SQM_SUBJ_LEN);
  GetDate(h.date, mh);

  const int64_t ctrllen = GetS32(fr + SQF_CTRLLEN);
  const int64_t frlen = GetS32(fr + SQF_FRLEN);
  const int64_t msglen = GetU32(fr + SQF_MSGLEN);
  const int64_t ctrl = offs + SQ_CTRL_OFS;
  if (ctrllen < 0 || ctrl + ctrllen > blk) return;
  AsgnId(h.msgid, b + ctrl, int(ctrllen));

  // The text ends at the first of: its NUL, the end of the frame, the end of
  // the block, and the end of the message when the frame header's message
  // length is consistent. A reused frame keeps the old frame length, and the
  // bytes between the new message's end and the frame's end are left over
  // from a deleted message.
  const int64_t start = ctrl + ctrllen;
  int64_t end = std::min(blk, offs + SQF_SIZE + frlen);
  if (msglen >= SQM_SIZE + ctrllen && msglen <= frlen)
    end = std::min(end, offs + SQF_SIZE + msglen);
  h.p_body = reinterpret_cast<const char*>(b + start);
  if (end <= start) return;
  const void* z = memchr(b + start, 0, size_t(end - start));
  if (z) end = static_cast<const unsigned char*>(z) - b;
  h.blen = int32_t(end - start);
}

// Mode 1: the base header and the index.
int LoadIndex(Area_& a) {
  int fd = OpenBase(a, "SQD");
  if (fd < 0) return Fail(a, -1);
  bool ok = ReadAll(fd, SqHead, SQHEAD_SIZE);
  close(fd);
  if (!ok) return Fail(a, -2);

  const int32_t nummes = GetS32(SqHead + SQHEAD_NUMMES);
  a.nmes.store(nummes);
  a.sqdsize.store(GetS32(SqHead + SQHEAD_P_EOF));
  if (nummes < 0) return Fail(a, -3);

  fd = OpenBase(a, "SQI");
  if (fd < 0) return Fail(a, -1);
  // The count comes from the file being read: an index too short for it
  // fails here, before a block of that size is asked for.
  const size_t need = size_t(nummes) * SQI_SIZE;
  if (FileSize(fd) < int64_t(need)) {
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
  ok = ReadAll(fd, a.pSqi, need);
  close(fd);
  if (!ok) return Fail(a, -2);

  a.first.store(1);
  a.last.store(nummes);
  a.avail.store('I');
  return 0;
}

// A TAB, CR or LF in a sender, subject or message id would shift the fields
// of an overview line or end a reply line early, and put the client out of
// step: such bytes become `with`.
void NoLineBreaks(char* s, char with) {
  for (; *s; ++s)
    if (*s == '\t' || *s == '\r' || *s == '\n') *s = with;
}

// Mode 2: the in-use data and the summaries, after a successful mode 1.
int LoadData(Area_& a) {
  const int32_t nmes = a.nmes.load();
  const int32_t size = a.sqdsize.load();
  if (!a.pSqi || nmes < 0) return Fail(a, -3);

  int fd = OpenBase(a, "SQD");
  if (fd < 0) return Fail(a, -1);
  if (size < 0) {
    close(fd);
    return Fail(a, -3);
  }
  if (FileSize(fd) < int64_t(size)) {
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
  bool ok = ReadAll(fd, a.pSqb, size_t(size));
  close(fd);
  if (!ok) return Fail(a, -2);

  a.pSqh = static_cast<Sqh_*>(malloc(std::max<size_t>(size_t(nmes), 1) * sizeof(Sqh_)));
  if (!a.pSqh) return Fail(a, -3);

  const unsigned char* b = reinterpret_cast<const unsigned char*>(a.pSqb);
  for (int32_t i = 0; i < nmes; i++) {
    const unsigned char* e = a.pSqi + size_t(i) * SQI_SIZE;
    Sqh_& h = a.pSqh[i];
    h.absnum = GetS32(e + SQI_ID);
    BuildSummary(h, b, size, GetS32(e + SQI_OFFS));
    if (!h.msgid[0]) SynthId(h.msgid, h.absnum, a.name);
    NoLineBreaks(h.from, ' ');
    NoLineBreaks(h.subj, ' ');
    NoLineBreaks(h.msgid, '_');
  }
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
      return LoadIndex(a);
    case 2:
      free(a.pSqh);
      a.pSqh = nullptr;
      free(a.pSqb);
      a.pSqb = nullptr;
      return LoadData(a);
    default:
      return -1;
  }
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
