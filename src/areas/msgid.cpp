// The message-id index across every offered area: its build, its updates
// and its lookups (see msgid.h).
#include "areas/msgid.h"

#include "form/form.h"
#include "config/cfg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "config/cfg.h"
#include "base/msgbase.h"
#include "platform/mainloop.h"
#include "areas/snapshot.h"
#include "platform/sys.h"

namespace {

struct Ent_ {
  uint64_t h;
  int32_t an;
  int32_t pos;
};
static_assert(sizeof(Ent_) == 16, "an index entry is 16 bytes");

bool operator<(const Ent_& x, const Ent_& y) {
  if (x.h != y.h) return x.h < y.h;
  if (x.an != y.an) return x.an < y.an;
  return x.pos < y.pos;
}

// Objects used by threads still running at exit are never destroyed.
struct Index_ {
  std::shared_mutex lock;               // guards ents
  std::vector<Ent_> ents;               // sorted; written by the builder only
  std::mutex qlock;                     // guards queue, all, stats
  std::condition_variable qcv;          // the builder waits here for work
  std::condition_variable readycv;      // lookups wait here for the first build
  std::vector<int> queue;               // areas to index anew
  bool all = false;                     // the first build is requested
  std::atomic<bool> ready{false};       // the first build is complete
  std::unique_ptr<std::atomic<int32_t>[]> seen;  // messages indexed per area (builder writes)
  std::unique_ptr<int64_t[]> stamp;     // data file time and size as indexed (builder only)
  std::unique_ptr<std::atomic<int64_t>[]> newest;  // latest arrival per area (builder writes)
  MsgIdxStats_ stats;
};
Index_& Idx() {
  static Index_* x = new Index_;
  return *x;
}

// Every enabled area is indexed, also one whose load failed or that a rescan
// no longer lists: a lookup verifies each hit against the loaded area.
bool Indexed(const Area_& a) { return a.enabl == 'Y'; }

// Seconds between two looks at the data files of all areas.
constexpr int kRescanS = 30;

// Entries of area an, from its base as it is on disk now.
// A number that changes whenever the data file is rewritten or grows.
int64_t Stamp(const Area_& a) {
  int64_t t, n;
  BaseStamp(a, &t, &n);
  return t * 1000003 + n;
}

void IndexArea(int an, std::vector<Ent_>* out) {
  const Area_& a = pAreas[an];
  Idx().stamp[an] = Stamp(a);
  std::unique_ptr<BaseView> v;
  if (!Indexed(a) || OpenBaseView(a, &v) != 0) {
    Idx().seen[an].store(-1, std::memory_order_relaxed);
    Idx().newest[an].store(INT64_MAX, std::memory_order_relaxed);
    return;
  }
  const int32_t n = v->Count();
  char id[300];
  MsgView m;
  int64_t newest = 0;
  // Summaries exist for the positions that hold a message only, in index
  // order: the entry names the summary, not the index position.
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!v->Message(i, &m)) continue;
    IndexId(m, a, id, sizeof id);
    out->push_back(Ent_{IdHash(id, strlen(id)), an, k++});
    newest = std::max(newest, m.arrived);
  }
  Idx().seen[an].store(n, std::memory_order_relaxed);
  Idx().newest[an].store(newest, std::memory_order_relaxed);
}

void* Builder(void*) {
  Index_& x = Idx();
  for (;;) {
    bool all = false;
    std::vector<int> q;
    bool rescan = false;
    {
      std::unique_lock<std::mutex> lk(x.qlock);
      if (!x.all && x.queue.empty())
        rescan = !x.qcv.wait_for(lk, std::chrono::seconds(kRescanS),
                                 [&x] { return x.all || !x.queue.empty(); });
      all = x.all;
      x.all = false;
      q.swap(x.queue);
    }
    if (rescan) {
      // Bases change on disk while nobody holds them (the mail processor
      // tosses new mail): every area whose data file changed is read anew.
      for (int an = 0; an < NArTot; ++an)
        if (Indexed(pAreas[an]) && Stamp(pAreas[an]) != x.stamp[an]) q.push_back(an);
    }
    if (all) {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<Ent_> e;
      for (int an = 0; an < NArTot; ++an) IndexArea(an, &e);
      std::sort(e.begin(), e.end());
      e.shrink_to_fit();
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      size_t n = e.size();
      {
        std::unique_lock<std::shared_mutex> lk(x.lock);
        x.ents.swap(e);
      }
      {
        std::lock_guard<std::mutex> lk(x.qlock);
        x.stats.entries = n;
        x.stats.bytes = n * sizeof(Ent_) + size_t(NArTot) * sizeof(int32_t);
        x.stats.build_s = s;
        x.ready.store(true, std::memory_order_release);
      }
      x.readycv.notify_all();
      continue;  // areas asked for meanwhile are in the queue still or were read now
    }
    std::sort(q.begin(), q.end());
    q.erase(std::unique(q.begin(), q.end()), q.end());
    for (int an : q) {
      std::vector<Ent_> e;
      IndexArea(an, &e);
      std::sort(e.begin(), e.end());
      std::vector<Ent_> merged;
      std::unique_lock<std::shared_mutex> lk(x.lock);
      merged.reserve(x.ents.size() + e.size());
      auto keep = [an](const Ent_& z) { return z.an != an; };
      std::vector<Ent_> rest;
      rest.reserve(x.ents.size());
      std::copy_if(x.ents.begin(), x.ents.end(), std::back_inserter(rest), keep);
      std::merge(rest.begin(), rest.end(), e.begin(), e.end(), std::back_inserter(merged));
      x.ents.swap(merged);
    }
  }
  return nullptr;
}

}  // namespace

void IndexId(const MsgView& m, const Area_& a, char* out, size_t size) {
  const std::string id = TheForm().MessageId(m, a.name);
  const size_t n = std::min(id.size(), size - 1);
  memcpy(out, id.data(), n);
  out[n] = '\0';
}




void MsgIdxStart() {
  Index_& x = Idx();
  // Room for every record the table can hold, areas a rescan adds included.
  const int room = std::max(NArTot.load(), AreaRoom);
  x.seen.reset(new std::atomic<int32_t>[size_t(room > 0 ? room : 1)]);
  for (int i = 0; i < room; ++i) x.seen[i].store(-1);
  x.stamp.reset(new int64_t[size_t(room > 0 ? room : 1)]());
  x.newest.reset(new std::atomic<int64_t>[size_t(room > 0 ? room : 1)]);
  for (int i = 0; i < room; ++i) x.newest[i].store(INT64_MAX);
  {
    std::lock_guard<std::mutex> lk(x.qlock);
    x.all = true;
  }
  // A small stack is enough: the builder's buffers are on the heap.
  if (SysThreadStart(Builder, THREAD_STACK, nullptr) < 0) {
    WLog(-1, LOG_ERROR, "Message-id index: cannot start its thread\r\n");
  }
}

void MsgIdxArea(int an) {
  if (an < 0 || an >= NArTot) return;
  Index_& x = Idx();
  {
    std::lock_guard<std::mutex> lk(x.qlock);
    x.queue.push_back(an);
  }
  x.qcv.notify_one();
}

void MsgIdxLoaded(int an) {
  Index_& x = Idx();
  if (!x.seen || an < 0 || an >= NArTot) return;
  if (!x.ready.load(std::memory_order_acquire)) return;  // the first build reads it anyway
  if (pAreas[an].nmes.load() != x.seen[an].load(std::memory_order_relaxed)) MsgIdxArea(an);
}

bool MsgIdxReady() { return Idx().ready.load(std::memory_order_acquire); }

int64_t MsgIdxNewest(int an) {
  Index_& x = Idx();
  if (!x.newest || an < 0 || an >= NArTot) return INT64_MAX;
  return x.newest[an].load(std::memory_order_relaxed);
}

int MsgIdxFind(const char* id, size_t len, IdHit_* out, int max, int wait_ms) {
  Index_& x = Idx();
  if (!x.ready.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lk(x.qlock);
    x.readycv.wait_for(lk, std::chrono::milliseconds(wait_ms),
                       [&x] { return x.ready.load(std::memory_order_acquire); });
    if (!x.ready.load(std::memory_order_acquire)) return -1;
  }
  const uint64_t h = IdHash(id, len);
  std::shared_lock<std::shared_mutex> lk(x.lock);
  auto it = std::lower_bound(x.ents.begin(), x.ents.end(), Ent_{h, INT32_MIN, INT32_MIN});
  int k = 0;
  for (; it != x.ents.end() && it->h == h && k < max; ++it) out[k++] = IdHit_{it->an, it->pos};
  return k;
}

MsgIdxStats_ MsgIdxStats() {
  std::lock_guard<std::mutex> lk(Idx().qlock);
  return Idx().stats;
}
