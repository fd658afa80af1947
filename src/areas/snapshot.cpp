// Snapshots: the build of one loaded state of an area's base for every base
// format (on a loader thread), its installation as the area's current one and
// the area records' loads, counts and file stamps (main thread), and the
// article numbering, chosen once at start-up and asked by sessions through
// the snapshot they hold (any thread; it only reads).
//
// Every length and offset read from a base is untrusted. Offsets are summed in
// 64 bits and compared with the size of the block actually read, so a damaged
// base yields empty fields or a failed load, never a read outside a buffer.
#include "areas/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#endif

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <functional>
#include <new>
#include <string_view>
#include <vector>

#include "base/jam.h"
#include "base/squish.h"
#include "base/civil.h"
#include "form/article.h"
#include "form/form.h"
#include "config/cfg.h"
#include "form/article.h"
#include "platform/log.h"
#include "platform/sys.h"

Area_* pAreas = nullptr;
int AreaFilling = -1;
std::atomic<int> SnapCount{0};
std::atomic<int64_t> SnapBytes{0};
void (*SummaryHook)(Area_& a) = nullptr;

namespace {

// The numbering NumberingChoose took: stable (true) or by index. Written
// before any other thread starts, read-only afterwards.
bool Stable = false;

const char Spinner[] = "/-\\|";

// The area's current snapshot becomes s (or none): its block pointers are
// those of s, which the area holds a reference to (taken by the caller).
void PointAt(Area_& a, Snapshot* s) {
  a.cur = s;
  a.pSqi = s ? s->rec.pSqi : nullptr;
  a.pSqh = s ? s->rec.pSqh : nullptr;
  a.pSqb = s ? s->rec.pSqb : nullptr;
  a.pArt = s ? s->rec.pArt : nullptr;
  a.pOvr = s ? s->rec.pOvr : nullptr;
  a.pOvo = s ? s->rec.pOvo : nullptr;
  a.view = s ? s->rec.view : nullptr;
}

void Release(Area_& a) {
  if (a.cur) {
    // The blocks are the snapshot's: the area gives up its reference only.
    Snapshot* s = a.cur;
    PointAt(a, nullptr);
    SnapDrop(s);
    return;
  }
  free(a.pSqi);
  a.pSqi = nullptr;
  free(a.pSqh);
  a.pSqh = nullptr;
  free(a.pSqb);
  a.pSqb = nullptr;
  FreeArticles(a);
  free(a.pOvr);
  a.pOvr = nullptr;
  free(a.pOvo);
  a.pOvo = nullptr;
  delete a.view;
  a.view = nullptr;
}

void RecordFiles(Area_& a, const BaseSig_& sqd, const BaseSig_& sqi) {
  int64_t v[6];
  SqSigs(sqd, sqi, v);
  for (int i = 0; i < 6; i++) a.efiles[i].store(v[i], std::memory_order_relaxed);
  memcpy(a.rfiles, v, sizeof v);
}

// The files of area a as they are now (as efiles).
void FilesNow(const Area_& a, int64_t v[6]) {
  const bool jam = a.fmt == 'J';
  SqSigs(BaseSigOfName(a, jam ? "JHR" : "SQD"), BaseSigOfName(a, jam ? "JDX" : "SQI"), v);
}


// The counts of a header and index just read: under unique numbering the
// lowest and highest number present.
void TakeCounts(Area_& a, const SqRead_& r) {
  a.nmes.store(r.nummes);
  a.sqdsize.store(r.eof);
  int32_t lo = 1, hi = r.nummes;
  if (Stable) SqIdRange(r.idx, r.nummes, &lo, &hi);
  a.first.store(lo);
  a.last.store(hi);
}

// What a GROUP answers while the files are `files`, from a read of the
// header and index alone: only where a load of that very state shows the
// same counts, i.e. under numbering by index (a load takes every index
// entry) of a Squish base whose data file holds all its header counts (else
// the load fails), is it known; otherwise it is not known until a load.
void KnowCounts(Area_& a, int32_t nummes, int32_t eof, const int64_t files[6]) {
  a.known.valid = !Stable && a.fmt != 'J' && nummes >= 0 && eof >= 0 && files[0] >= eof;
  a.known.n = nummes;
  a.known.lo = 1;
  a.known.hi = nummes;
  memcpy(a.known.files, files, sizeof a.known.files);
}

// The error state, with the files that the failed read found.
int Fail(Area_& a, int code, const SqRead_& r) {
  a.known.valid = false;
  RecordFiles(a, r.sqd, r.sqi);
  a.avail.store('E');
  return code;
}

// Mode 1: the base header and the index.
int LoadIndex(Area_& a) {
  SqRead_ r;
  int code = SqReadChecked(a, false, false, &r);
  if (r.headok && code != -4) {
    a.nmes.store(r.nummes);
    a.sqdsize.store(r.eof);
  }
  if (code != 0) {
    r.Free();
    return Fail(a, code, r);
  }
  a.pSqi = r.idx;
  TakeCounts(a, r);
  SqSigs(r.sqd, r.sqi, a.rfiles);
  KnowCounts(a, r.nummes, r.eof, a.rfiles);
  a.avail.store('I');
  return 0;
}

// Under unique numbering the summaries are put in the order of their
// numbers; numbers below 1 and all but the first of equal numbers name no
// article and are left out. Returns the summaries kept; order gets the index
// position of each.
int32_t SortByNumber(Sqh_* h, int32_t n, std::vector<int32_t>* order) {
  order->resize(size_t(n));
  for (int32_t i = 0; i < n; i++) (*order)[size_t(i)] = i;
  bool rising = true;
  for (int32_t i = 1; i < n && rising; i++) rising = h[i - 1].absnum < h[i].absnum;
  if (!rising) {
    std::stable_sort(order->begin(), order->end(),
                     [h](int32_t x, int32_t y) { return h[x].absnum < h[y].absnum; });
    std::vector<Sqh_> tmp(h, h + n);
    for (int32_t i = 0; i < n; i++) h[i] = tmp[size_t((*order)[size_t(i)])];
  }
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    if (h[i].absnum < 1 || (k > 0 && h[k - 1].absnum == h[i].absnum)) continue;
    if (k != i) {
      h[k] = h[i];
      (*order)[size_t(k)] = (*order)[size_t(i)];
    }
    k++;
  }
  order->resize(size_t(k));
  return k;
}

// A view of another view's messages in a given order of its positions.
class OrderView : public BaseView {
 public:
  OrderView(const BaseView& v, const std::vector<int32_t>& order) : v_(v), order_(order) {}
  int32_t Count() const override { return int32_t(order_.size()); }
  bool Message(int32_t i, MsgView* m) const override {
    return i >= 0 && i < Count() && v_.Message(order_[size_t(i)], m);
  }

 private:
  const BaseView& v_;
  const std::vector<int32_t>& order_;
};

// The messages a view offers, numbered 0..n-1 in index order: the articles
// of a JAM area under index numbering.
class OfferedView : public BaseView {
 public:
  explicit OfferedView(const BaseView& v) : v_(v) {
    MsgView m;
    for (int32_t i = 0; i < v.Count(); i++)
      if (v.Message(i, &m)) pos_.push_back(i);
  }
  int32_t Count() const override { return int32_t(pos_.size()); }
  bool Message(int32_t i, MsgView* m) const override {
    return i >= 0 && i < Count() && v_.Message(pos_[size_t(i)], m);
  }

 private:
  const BaseView& v_;
  std::vector<int32_t> pos_;
};

}  // namespace

namespace {


// The steps every format shares, over the view of one read of area a:
// summaries (names kept whole beyond their fields in the same block) →
// numbering (index order, or sorted by unique number) → article form →
// overview lines. Fills the snapshot record c; order gets the index
// position of each summary kept under unique numbering. 0, or -3 (no
// memory: c's blocks are then freed by the caller's SnapDrop).
int BuildSummaries(const Area_& a, const BaseView& view, int32_t uid_next, Area_& c,
                   std::vector<int32_t>* order) {
  const int32_t k = view.Count();
  MsgView m;
  const Form& form = TheForm();
  // Only the classic form shows the summaries' names, date and id.
  const bool texts = !form.Records();
  // Only a format whose names may be longer than the summary's fields (JAM)
  // needs the pass that sizes the room for them.
  size_t wide = 0;
  for (int32_t i = 0; texts && a.fmt == 'J' && i < k; i++)
    if (view.Message(i, &m)) wide += WideBytes(m);
  const size_t recs = std::max<size_t>(size_t(k), 1) * sizeof(Sqh_);
  Sqh_* h = static_cast<Sqh_*>(malloc(recs + wide));
  if (!h) return -3;
  c.pSqh = h;
  char* pool = reinterpret_cast<char*>(h) + recs;
  for (int32_t i = 0; i < k; i++) {
    view.Message(i, &m);
    if (texts)
      FillSummary(h[i], m, a.name, &pool);
    else
      FillSummaryCore(h[i], m);
  }
  int32_t n = k, lo = 1, hi = k;
  if (Stable) {
    n = SortByNumber(h, k, order);
    if (n > 0) {
      lo = h[0].absnum;
      hi = h[n - 1].absnum;
    } else {
      // An empty base: the next number the base hands out is the low mark.
      lo = std::max<int32_t>(1, uid_next);
      hi = lo - 1;
    }
  }
  memcpy(c.name, a.name, sizeof c.name);
  memcpy(c.path, a.path, sizeof c.path);
  c.enabl = a.enabl;
  c.fmt = a.fmt;
  c.desc = a.desc;  // the area's, which lives as long as the program
  c.nmes.store(n);
  c.first.store(lo);
  c.last.store(hi);
  c.avail.store('D');
  if (form.Records()) {
    // The articles line up with the summaries: in number order under unique
    // numbering.
    const OrderView ov(view, *order);
    if (!form.Build(c, Stable ? static_cast<const BaseView&>(ov) : view, ArtAt)) return -3;
  }
  // Sizes and overview lines of the command layer, while the texts are there.
  if (SummaryHook) SummaryHook(c);
  if (CmdSet == CMDS_RFC3977 && !BuildIdTable(c)) return -3;
  return 0;
}

// A new snapshot, counted among the live ones once it is complete.
Snapshot* NewSnap() { return new (std::nothrow) Snapshot; }
void Publish(Snapshot* s, const int64_t files[6], size_t bytes, SqBuilt_* out) {
  memcpy(s->files, files, sizeof s->files);
  s->bytes = bytes;
  SnapCount.fetch_add(1, std::memory_order_relaxed);
  SnapBytes.fetch_add(int64_t(s->bytes), std::memory_order_relaxed);
  out->snap = s;
}
// Frees the blocks of a snapshot that was never published.
void Discard(Snapshot* s);

// A JAM base: the whole base is read, and the view stays with the snapshot,
// since the summaries' bodies point into it. Deleted and damaged messages
// are not articles: under index numbering the articles are the messages
// offered, 1..n in index order.
int JamBuild(const Area_& a, SqBuilt_* out) {
  std::unique_ptr<JamView> v;
  BaseSig_ files[2];
  // The files before the read: a change during it shows at the next look.
  FilesNow(a, out->files);
  const int rc = JamOpen(a, true, &v, files);
  if (rc != 0) {
    if (rc == -1 || rc == -2) {
      char line[220];
      snprintf(line, sizeof line, "Area %.128s: JAM base %s, not offered\r\n", a.name,
               rc == -1 ? "cannot be opened" : "is no JAM base or ends short");
      WLog(-1, LOG_ERROR, line);
    }
    SqSigs(files[0], files[1], out->files);
    return out->code = rc;
  }
  const JamDamage_& d = v->Damage();
  if (d.badhdr || d.badsub || d.badtxt) {
    char line[320];
    snprintf(line, sizeof line,
             "Area %.128s: JAM messages not offered: %d bad header(s), %d bad subfield "
             "list(s), %d text(s) past the end of the text file\r\n",
             a.name, int(d.badhdr), int(d.badsub), int(d.badtxt));
    WLog(-1, LOG_ERROR, line);
  }
  const int32_t eof = int32_t(std::min<int64_t>(v->TextBytes(), INT32_MAX));
  out->headok = true;
  out->nummes = v->Visible();
  out->eof = eof;
  Snapshot* s = NewSnap();
  if (!s) return out->code = -3;
  const OfferedView offered(*v);
  std::vector<int32_t> order;
  if (BuildSummaries(a, offered, 1, s->rec, &order) != 0) {
    Discard(s);
    return out->code = -3;
  }
  s->rec.sqdsize.store(eof);
  s->rec.view = v.release();
  Publish(s, out->files, size_t(s->rec.nmes.load()) * sizeof(Sqh_) + size_t(std::max(0, eof)), out);
  return 0;
}

}  // namespace

int SqBuild(const Area_& a, SqBuilt_* out) {
  *out = SqBuilt_();
  if (a.fmt == 'J') return JamBuild(a, out);
  SqRead_ r;
  const bool keep = KeepTexts || TheForm().Records();
  int code = SqReadChecked(a, true, !keep, &r);
  SqSigs(r.sqd, r.sqi, out->files);
  out->headok = r.headok && code != -4;
  out->nummes = r.nummes;
  out->eof = r.eof;
  if (code != 0) {
    r.Free();
    return out->code = code;
  }
  const int32_t nmes = r.nummes;
  Snapshot* s = NewSnap();
  if (!s) {
    r.Free();
    return out->code = -3;
  }
  const SqView view(r.idx, nmes, r.data, r.eof, false);
  std::vector<int32_t> order;
  Area_& c = s->rec;
  c.sqdsize.store(r.eof);
  if (BuildSummaries(a, view, GetS32(r.head + SQHEAD_UID), c, &order) != 0) {
    r.Free();
    Discard(s);
    return out->code = -3;
  }
  const int32_t n = c.nmes.load();
  Sqh_* h = c.pSqh;
  c.pSqi = r.idx;
  c.pSqb = r.data;
  size_t textbytes = size_t(r.eof) + 1;
  if (!keep) {
    // Only the summaries stay, with where each text lies; the data goes.
    SqTextAt_* t = static_cast<SqTextAt_*>(malloc(std::max<size_t>(size_t(n), 1) * sizeof(SqTextAt_)));
    if (!t) {
      c.pSqi = nullptr;
      c.pSqb = nullptr;
      r.Free();
      Discard(s);
      return out->code = -3;
    }
    for (int32_t k = 0; k < n; k++) {
      const int32_t i = Stable ? order[size_t(k)] : k;
      const int64_t offs = GetS32(r.idx + size_t(i) * SQI_SIZE + SQI_OFFS);
      t[k] = SqLocate(r.data, offs, r.eof, h[k].p_body, h[k].blen);
      h[k].p_body = nullptr;
    }
    unsigned char* idx = r.idx;
    r.idx = nullptr;
    r.Free();  // the data only; the index stays with the snapshot
    r.idx = idx;
    c.pSqb = nullptr;
    c.pTxt = t;
    textbytes = size_t(n) * sizeof(SqTextAt_);
  } else if (TheForm().Records()) {
    // The gateway form's article records hold all that its commands send of
    // a text (the body as sent): the data block is not read again and goes,
    // the records count in its place.
    for (int32_t k = 0; k < n; k++) h[k].p_body = nullptr;
    unsigned char* idx = r.idx;
    r.idx = nullptr;
    r.Free();  // the data only; the index stays with the snapshot
    r.idx = idx;
    c.pSqb = nullptr;
    textbytes = ArticlesBytes(c);
  }
  Publish(s, out->files, size_t(nmes) * (SQI_SIZE + sizeof(Sqh_)) + textbytes, out);
  return 0;
}

int SqInstall(int num, const SqBuilt_& b) {
  if (!pAreas || num < 0 || (num >= NArTot && num != AreaFilling)) {
    SnapHold(b.snap);
    SnapDrop(b.snap);
    return -1;
  }
  Area_& a = pAreas[num];
  memcpy(a.rfiles, b.files, sizeof a.rfiles);
  if (!b.snap) {
    if (b.headok) {
      a.nmes.store(b.nummes);
      a.sqdsize.store(b.eof);
    }
    int64_t v[6];
    memcpy(v, b.files, sizeof v);
    for (int i = 0; i < 6; i++) a.efiles[i].store(v[i], std::memory_order_relaxed);
    a.avail.store('E');
    a.known.valid = false;
    return b.code;
  }
  Release(a);  // the previous snapshot, or the index of a mode 1 read
  Snapshot* s = b.snap;
  SnapHold(s);
  PointAt(a, s);
  a.nmes.store(b.nummes);
  a.sqdsize.store(b.eof);
  a.first.store(s->rec.first.load());
  a.last.store(s->rec.last.load());
  a.avail.store('D');
  // A load of the same files gives the same snapshot: its counts are what
  // the next GROUP answers while the files stay as they were.
  a.known = {true, s->rec.nmes.load(), s->Low(), s->High(), {}};
  memcpy(a.known.files, b.files, sizeof a.known.files);
  return 0;
}

namespace {

// Mode 2, after a successful mode 1: header and index read again together
// with the data under the same lock, so that all three come from one state
// of the base even when it changed since mode 1; then the summaries, which
// become the area's current snapshot.
int LoadData(Area_& a, int num) {
  if ((a.fmt != 'J' && !a.pSqi) || a.nmes.load() < 0) {
    SqRead_ none;
    none.sqd = BaseSigOfName(a, "SQD");
    none.sqi = BaseSigOfName(a, "SQI");
    return Fail(a, -3, none);
  }
  SqBuilt_ b;
  SqBuild(a, &b);
  return SqInstall(num, b);
}

// ---- JAM areas: the same two steps over a JamView, read under the same
// rules (JamOpen). Deleted and damaged messages are not articles: under
// index numbering the articles are the messages offered, 1..n in index order.

int JamFail(Area_& a, int code, const BaseSig_* files) {
  if (code == -1 || code == -2) {
    char line[220];
    snprintf(line, sizeof line, "Area %.128s: JAM base %s, not offered\r\n", a.name,
             code == -1 ? "cannot be opened" : "is no JAM base or ends short");
    WLog(-1, LOG_ERROR, line);
  }
  RecordFiles(a, files[0], files[1]);
  a.avail.store('E');
  a.known.valid = false;
  return code;
}

// Mode 1: the counts, from the index and the headers it names.
int JamLoadIndex(Area_& a) {
  std::unique_ptr<JamView> v;
  BaseSig_ files[2];
  const int rc = JamOpen(a, false, &v, files);
  if (rc != 0) return JamFail(a, rc, files);
  a.nmes.store(v->Visible());
  a.sqdsize.store(int32_t(std::min<int64_t>(v->TextBytes(), INT32_MAX)));
  a.first.store(1);
  a.last.store(v->Visible());
  a.avail.store('I');
  return 0;
}


}  // namespace

int SqLoad(int num, int mode) {
  if (!pAreas || num < 0 || (num >= NArTot && num != AreaFilling)) return -1;
  Area_& a = pAreas[num];
  switch (mode) {
    case 0:
      Release(a);
      if (a.avail.load() != 'E') a.avail.store('U');
      a.links.store(0);
      return 0;
    case 1:
      Release(a);  // a record to be read holds no blocks; never leak any
      if (a.fmt == 'J') {
        const int rc = JamLoadIndex(a);
        if (rc == 0) FilesNow(a, a.rfiles);
        return rc;
      }
      return LoadIndex(a);
    case 2:
      if (a.cur) {
        // The blocks belong to the current snapshot: read the index anew.
        Release(a);
        if (int rc = a.fmt == 'J' ? JamLoadIndex(a) : LoadIndex(a); rc != 0) return rc;
      }
      // Without a snapshot the record holds no blocks but the index of mode 1.
      return LoadData(a, num);
    default:
      return -1;
  }
}

void SnapHold(Snapshot* s) {
  if (s) s->refs++;
}

namespace {
void Discard(Snapshot* s) {
  free(s->rec.pIds);
  free(s->rec.pSqi);
  free(s->rec.pSqh);
  free(s->rec.pSqb);
  free(s->rec.pTxt);
  free(s->rec.pOvr);
  free(s->rec.pOvo);
  delete s->rec.view;
  FreeArticles(s->rec);
  delete s;
}
}  // namespace

namespace {
using Clock = std::chrono::steady_clock;
// Bytes of snapshots freed since the heap was last given back, and when the
// first and the last of them were freed (main thread).
int64_t FreedSinceTrim = 0;
Clock::time_point FirstFree{}, LastFree{};
// Freed snapshot memory worth giving back to the system.
constexpr int64_t kGiveBackBytes = 16 * 1024 * 1024;
// Freed memory goes back once no snapshot has been freed for this long:
// readers that come and go (a newsreader started again, a feed's next poll,
// sessions running through areas) reuse the freed pages meanwhile: when
// many loads run at once, faulting their pages in afresh costs about as
// much as the builds. After this long without a snapshot freed, the node
// is idle.
constexpr auto kQuiet = std::chrono::seconds(10);
// While readers keep coming and going, freed memory waits no longer than
// this, so that the heap does not stay at the peak of a busy hour.
constexpr auto kLongest = std::chrono::seconds(60);
}  // namespace

void SnapDrop(Snapshot* s) {
  if (!s || --s->refs > 0) return;
  SnapCount.fetch_sub(1, std::memory_order_relaxed);
  SnapBytes.fetch_sub(int64_t(s->bytes), std::memory_order_relaxed);
  LastFree = Clock::now();
  if (FreedSinceTrim == 0) FirstFree = LastFree;
  FreedSinceTrim += int64_t(s->bytes);
  Discard(s);
}

long SnapGiveBackDue() {
  if (FreedSinceTrim < kGiveBackBytes) return -1;
  const Clock::time_point at = std::min(LastFree + kQuiet, FirstFree + kLongest);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return left > 0 ? long(left) : 0;
}

bool SnapGiveBack() {
  if (SnapGiveBackDue() != 0) return false;
  FreedSinceTrim = 0;
  return true;
}

bool SqStale(const Area_& a) {
  if (!a.cur) return true;
  int64_t v[6];
  FilesNow(a, v);
  return memcmp(v, a.cur->files, sizeof v) != 0 && memcmp(v, a.kfiles, sizeof v) != 0;
}

bool SqFilesMoved(const Area_& a) {
  int64_t v[6];
  FilesNow(a, v);
  return memcmp(v, a.rfiles, sizeof v) != 0;
}


bool SqReadText(const Area_& r, int32_t pos, std::string* out) {
  out->clear();
  if (!r.pTxt || !r.pSqh || pos < 0 || pos >= r.nmes.load(std::memory_order_relaxed)) return false;
  return SqReadAt(r, r.pTxt[pos], r.pSqh[pos].blen, int64_t(r.sqdsize.load(std::memory_order_relaxed)),
                  out);
}

int SqReload(int num) {
  if (!pAreas || num < 0 || num >= NArTot) return -1;
  Area_& a = pAreas[num];
  SqBuilt_ b;
  SqBuild(a, &b);
  return SqTake(num, b);
}

int SqTake(int num, const SqBuilt_& b) {
  if (!pAreas || num < 0 || num >= NArTot) return SqInstall(num, b);
  Area_& a = pAreas[num];
  if (b.snap || a.avail.load() != 'D' || !a.cur) return SqInstall(num, b);
  memcpy(a.rfiles, b.files, sizeof a.rfiles);
  memcpy(a.kfiles, b.files, sizeof a.kfiles);
  char line[240];
  snprintf(line, sizeof line, "Area %.128s: read failed (%d), its last good state is kept\r\n",
           a.name, b.code);
  WLog(-1, LOG_ERROR, line);
  return b.code;
}

int SqRecount(int num) {
  if (!pAreas || num < 0 || (num >= NArTot && num != AreaFilling)) return -1;
  Area_& a = pAreas[num];
  if (a.fmt == 'J') {
    // A held JAM area shows its new counts at its next load.
    FilesNow(a, a.rfiles);
    return 0;
  }
  SqRead_ r;
  int code = SqReadChecked(a, false, false, &r);
  SqSigs(r.sqd, r.sqi, a.rfiles);
  if (code == 0) TakeCounts(a, r);
  r.Free();
  return code;
}

void SqCount(const Area_& a, SqCount_* out) {
  *out = SqCount_();
  if (a.fmt == 'J') {
    std::unique_ptr<JamView> v;
    BaseSig_ files[2];
    out->code = JamOpen(a, false, &v, files);
    SqSigs(files[0], files[1], out->files);
    if (out->code != 0) return;
    out->headok = true;
    out->nummes = out->hi = v->Visible();
    out->eof = int32_t(std::min<int64_t>(v->TextBytes(), INT32_MAX));
    return;
  }
  SqRead_ r;
  out->code = SqReadChecked(a, false, false, &r);
  SqSigs(r.sqd, r.sqi, out->files);
  out->headok = r.headok && out->code != -4;
  out->nummes = r.nummes;
  out->eof = r.eof;
  out->hi = r.nummes;
  if (out->code == 0 && Stable) SqIdRange(r.idx, r.nummes, &out->lo, &out->hi);
  r.Free();
}

namespace {
void TakeCount(Area_& a, const SqCount_& c, bool unload) {
  memcpy(a.rfiles, c.files, sizeof a.rfiles);
  // A held area keeps the counts it has when the read failed; a held JAM
  // area shows its new counts at its next load.
  if (!unload && (c.code != 0 || a.fmt == 'J')) return;
  if (c.headok) {
    a.nmes.store(c.nummes);
    a.sqdsize.store(c.eof);
  }
  if (c.code != 0) {
    for (int i = 0; i < 6; i++) a.efiles[i].store(c.files[i], std::memory_order_relaxed);
    a.avail.store('E');
    a.known.valid = false;
    return;
  }
  a.first.store(c.lo);
  a.last.store(c.hi);
  if (unload) {
    a.avail.store('U');
    KnowCounts(a, c.nummes, c.eof, c.files);
  }
}
}  // namespace

void SqTakeCount(int num, const SqCount_& c, bool unload) {
  if (!pAreas || num < 0 || num >= NArTot) return;
  TakeCount(pAreas[num], c, unload);
}

void SqFirstCount(Area_& a) {
  SqCount_ c;
  SqCount(a, &c);
  TakeCount(a, c, true);
}

void SqFilesNow(const Area_& a, int64_t v[6]) { FilesNow(a, v); }

namespace {
// Set once a per-descriptor lock was refused as unknown to the system: no
// base is pinned from then on (main thread only).
bool NoDescLocks = false;
}  // namespace

bool SqPin(int num, int32_t* n, int32_t* lo, int32_t* hi) {
  if (!pAreas || num < 0 || num >= NArTot) return false;
  Area_& a = pAreas[num];
  if (!a.known.valid || NoDescLocks) return false;
  if (a.pin < 0) {
    const int fd = BaseOpen(a, a.fmt == 'J' ? "JHR" : "SQD");
    if (fd < 0) return false;
    if (const int rc = BaseLockDescRead(fd); rc != 0) {
      if (rc == -2) NoDescLocks = true;
      close(fd);
      return false;
    }
    // Under the lock no writer changes the base: files that are still
    // those the counts were known for stay so until SqUnpin. The lock file
    // is the one just opened.
    int64_t v[6];
    SqSigs(BaseSigOfFd(fd), BaseSigOfName(a, a.fmt == 'J' ? "JDX" : "SQI"), v);
    if (memcmp(v, a.known.files, sizeof v) != 0) {
      close(fd);
      return false;
    }
    a.pin = fd;
  }
  *n = a.known.n;
  *lo = a.known.lo;
  *hi = a.known.hi;
  return true;
}

void SqUnpin(int num) {
  if (!pAreas || num < 0 || (num >= NArTot && num != AreaFilling)) return;
  Area_& a = pAreas[num];
  if (a.pin < 0) return;
  close(a.pin);  // the lock goes with the descriptor's last close
  a.pin = -1;
}

const int64_t* SqReadFiles(const Area_& a) { return a.rfiles; }

uint64_t IdHash(const char* id, size_t len) {
  // FNV-1a, 64 bits.
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < len; ++i) {
    h ^= static_cast<unsigned char>(id[i]);
    h *= 1099511628211ull;
  }
  return h;
}

std::string_view LoadedId(const Area_& a, int32_t pos) { return TheForm().LoadedId(a, pos); }

bool BuildIdTable(Area_& a) {
  const int32_t n = a.nmes.load(std::memory_order_relaxed);
  IdPos_* t = static_cast<IdPos_*>(malloc(std::max<size_t>(size_t(n), 1) * sizeof(IdPos_)));
  if (!t) return false;
  for (int32_t i = 0; i < n; ++i) {
    const std::string_view id = LoadedId(a, i);
    t[i] = IdPos_{IdHash(id.data(), id.size()), i};
  }
  std::sort(t, t + n, [](const IdPos_& x, const IdPos_& y) {
    return x.hash < y.hash || (x.hash == y.hash && x.pos < y.pos);
  });
  a.pIds = t;
  return true;
}

int32_t FindLoadedId(const Area_& a, const char* id, size_t len) {
  if (!a.pIds || !a.pSqh) return -1;
  const int32_t n = a.nmes.load(std::memory_order_relaxed);
  const uint64_t h = IdHash(id, len);
  const IdPos_* end = a.pIds + n;
  const IdPos_* p = std::lower_bound(static_cast<const IdPos_*>(a.pIds), end, h,
                                     [](const IdPos_& x, uint64_t v) { return x.hash < v; });
  // Equal hashes in position order: the first copy of an id stored twice.
  for (; p != end && p->hash == h; ++p) {
    const std::string_view real = LoadedId(a, p->pos);
    if (real.size() == len && memcmp(real.data(), id, len) == 0) return p->pos;
  }
  return -1;
}


bool SqFilesChanged(const Area_& a) {
  if (a.avail.load() != 'E') return false;
  // The lock file and the index of the area's format.
  const bool jam = a.fmt == 'J';
  const BaseSig_ d = BaseSigOfName(a, jam ? "JHR" : "SQD");
  const BaseSig_ i = BaseSigOfName(a, jam ? "JDX" : "SQI");
  const int64_t v[6] = {d.size, d.mtime, d.ino, i.size, i.mtime, i.ino};
  for (int k = 0; k < 6; k++)
    if (a.efiles[k].load(std::memory_order_relaxed) != v[k]) return true;
  return false;
}


int BaseStamp(const Area_& a, int64_t* mtime, int64_t* size) {
  *mtime = *size = 0;
  int fd = BaseOpen(a, a.fmt == 'J' ? "JHR" : "SQD");
  if (fd < 0) return -1;
  struct stat sb;
  int r = fstat(fd, &sb);
  close(fd);
  if (r != 0) return -1;
  *mtime = int64_t(sb.st_mtime);
  *size = int64_t(sb.st_size);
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

// ---------------------------------------------------------------- numbering

void NumberingChoose() { Stable = ArtNumbers == 1; }

// Under index numbering article n is summary n - 1 of a loaded area; under
// unique numbering the summaries are sorted by their numbers and looked up
// by binary search.
const Sqh_* ArtFind(const Area_& a, int n) {
  const int32_t cnt = a.nmes.load(std::memory_order_relaxed);
  if (!a.pSqh || n < 1) return nullptr;
  if (Stable) {
    const int32_t p = SqLowerBound(a, n);
    return p < cnt && a.pSqh[p].absnum == n ? &a.pSqh[p] : nullptr;
  }
  if (n > cnt) return nullptr;
  return &a.pSqh[n - 1];
}
int ArtLow(const Area_& a) { return a.first.load(); }
int ArtHigh(const Area_& a) { return a.last.load(); }
int ArtNext(const Area_& a, int n) {
  if (Stable) {
    if (!a.pSqh || n == INT_MAX) return -1;
    const int32_t p = SqLowerBound(a, n < 0 ? 0 : n + 1);
    return p < a.nmes.load(std::memory_order_relaxed) ? a.pSqh[p].absnum : -1;
  }
  int lo = ArtLow(a), hi = ArtHigh(a);
  if (n >= hi) return -1;
  return n < lo ? lo : n + 1;
}
int ArtPrev(const Area_& a, int n) {
  if (Stable) {
    if (!a.pSqh) return -1;
    const int32_t p = SqLowerBound(a, n);
    return p > 0 ? a.pSqh[p - 1].absnum : -1;
  }
  int lo = ArtLow(a), hi = ArtHigh(a);
  if (n <= lo || hi < lo) return -1;
  return n > hi ? hi : n - 1;
}
int ArtAt(const Loaded_& a, int32_t pos) {
  if (Stable) return a.pSqh ? a.pSqh[pos].absnum : -1;
  return pos + 1;
}
int ArtPos(const Area_& a, int n) {
  if (Stable) return SqLowerBound(a, n);
  return n - 1;
}

int SameArticle(const Snapshot* old, const Snapshot* nw, int art) {
  if (art < 0 || !old || !nw || !old->rec.pSqh || !nw->rec.pSqh) return -1;
  const Area_& o = old->rec;
  const Area_& r = nw->rec;
  const int32_t n = r.nmes.load();
  if (Stable) {
    const int32_t p = SqLowerBound(r, art);
    return p < n && r.pSqh[p].absnum == art ? art : -1;
  }
  if (art < 1 || art > o.nmes.load()) return -1;
  const int32_t id = o.pSqh[art - 1].absnum;
  for (int32_t i = 0; i < n; i++)
    if (r.pSqh[i].absnum == id) return i + 1;
  return -1;
}

int32_t Snapshot::FindId(int32_t pos, const char* id, size_t len) const {
  const Area_& a = rec;
  const int32_t cnt = a.nmes.load(std::memory_order_relaxed);
  if (!a.pSqh) return -1;
  if (a.pIds) return FindLoadedId(a, id, len);  // whatever position the index gave
  auto holds = [&](int32_t p) {
    if (p < 0 || p >= cnt) return false;
    const std::string_view real = LoadedId(a, p);
    return real.size() == len && memcmp(real.data(), id, len) == 0;
  };
  if (holds(pos)) return pos;
  if (!Stable) return -1;
  for (int32_t p = 0; p < cnt; ++p)
    if (holds(p)) return p;
  return -1;
}
