// The rescan thread and the main thread's installation of what it found.
#include "areas/rescan.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "areas/msgid.h"
#include "areas/snapshot.h"
#include "areas/arealist.h"
#include "config/cfg.h"
#include "platform/mainloop.h"
#include "platform/sys.h"

namespace {

// What one pass found, for the main thread.
struct Found_ {
  int an;
  SqCount_ c;
};
struct Pass_ {
  int added = 0, removed = 0;
  std::vector<Found_> found;
};

// Objects that threads still running at exit may use are never destroyed.
std::mutex& PassLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Pass_& Pending() {
  static Pass_* p = new Pass_;
  return *p;
}
// The files of every area as the rescan thread last looked (its own).
std::vector<std::array<int64_t, 6>>& Seen() {
  static auto* v = new std::vector<std::array<int64_t, 6>>;
  return *v;
}

// Reads the area list and merges it into the table; then reads the counts of
// every offered area whose files changed since the last look (rescan thread).
void Read(Pass_* p) {
  std::vector<AreaDef_> defs;
  std::string why;
  // ReadAreaDefs fails alone, running out of memory included: the list is
  // then taken as unreadable.
  const int got = ReadAreaDefs(&defs, &why);
  char line[600];
  // An area list that cannot be read, or holds no area at all, is taken for
  // one being rewritten: the table stays as it is until the next pass.
  const bool listok = got > 0;
  if (!listok && why.empty()) {
    WLog(-1, LOG_ERROR, "Rescan: the area list cannot be read, areas kept as they are\r\n");
  } else if (!listok) {
    snprintf(line, sizeof line,
             "Rescan: the area list cannot be read (%.400s), areas kept as they are\r\n",
             why.c_str());
    WLog(-1, LOG_ERROR, line);
  }
  int total = NArTot.load(std::memory_order_acquire);
  if (listok) {
    std::unordered_map<std::string, size_t> want;
    for (size_t i = 0; i < defs.size(); i++) want.emplace(defs[i].name, i);
    std::vector<bool> have(defs.size(), false);
    // A record stays offered while the list names it with the same base; a
    // base moved to another path or format becomes a new record.
    for (int i = 0; i < total; i++) {
      Area_& a = pAreas[i];
      auto it = want.find(a.name);
      const bool same = it != want.end() && !have[it->second] &&
                        strcmp(defs[it->second].path, a.path) == 0 && defs[it->second].fmt == a.fmt;
      if (same) have[it->second] = true;
      if (same == !a.gone.load()) continue;
      a.gone.store(!same);
      if (a.enabl == 'Y') NAreas.fetch_add(same ? 1 : -1);
      (same ? p->added : p->removed)++;
    }
    for (size_t k = 0; k < defs.size(); k++) {
      if (have[k]) continue;
      if (total >= AreaRoom) {
        snprintf(line, sizeof line, "Rescan: no room for area %.128s until a restart\r\n",
                 defs[k].name);
        WLog(-1, LOG_ERROR, line);
        continue;
      }
      // The record is complete, with its counts, before the table's count
      // publishes it.
      Area_& a = pAreas[total];
      FillAreaDef(a, defs[k]);
      SqFirstCount(a);
      if (a.enabl == 'Y') NAreas.fetch_add(1);
      NArTot.store(++total, std::memory_order_release);
      if (CmdSet == CMDS_RFC3977) MsgIdxArea(total - 1);
      p->added++;
    }
  }
  auto& seen = Seen();
  if (seen.size() < size_t(total)) seen.resize(size_t(total), {-2, -2, -2, -2, -2, -2});
  for (int i = 0; i < total; i++) {
    const Area_& a = pAreas[i];
    if (a.gone.load() || a.enabl != 'Y') continue;
    std::array<int64_t, 6> now;
    SqFilesNow(a, now.data());
    if (now == seen[size_t(i)]) continue;
    seen[size_t(i)] = now;
    Found_ f{i, {}};
    SqCount(a, &f.c);
    p->found.push_back(f);
  }
}

// Takes in one pass (main thread).
int Install(const Pass_& p) {
  int changed = 0;
  for (const Found_& f : p.found) {
    if (f.an < 0 || f.an >= NArTot) continue;
    Area_& a = pAreas[f.an];
    if (a.gone.load() || a.enabl != 'Y') continue;
    if (a.avail.load() == 'E') {
      if (!SqFilesChanged(a)) continue;
      changed++;
      if (a.links.load() == 0) SqTakeCount(f.an, f.c, true);
      continue;
    }
    if (!SqFilesMoved(a)) continue;
    changed++;
    if (CmdSet == CMDS_RFC3977) MsgIdxArea(f.an);  // its ids are indexed anew
    // Held or cached: its snapshot stays, the counts are new.
    SqTakeCount(f.an, f.c, a.links.load() == 0 && !a.cur);
  }
  if (p.added || p.removed || changed) {
    char line[160];
    snprintf(line, sizeof line, "Rescan: %d areas added, %d removed, %d changed\r\n", p.added,
             p.removed, changed);
    WLog(-1, LOG_MAIN, line);
  }
  return p.added + p.removed + changed;
}

void* RescanMain(void*) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(Rescan));
    if (Status.load() & STAT_STOP) return nullptr;
    Pass_ p;
    Read(&p);
    {
      std::lock_guard<std::mutex> lk(PassLock());
      Pass_& q = Pending();
      q.added += p.added;
      q.removed += p.removed;
      q.found.insert(q.found.end(), p.found.begin(), p.found.end());
    }
    MainWake(STAT_RESCAN);
  }
}

}  // namespace

int RescanStart() {
  if (Rescan <= 0) return 0;
  return SysThreadStart(RescanMain, THREAD_STACK, nullptr) < 0 ? -1 : 0;
}

int RescanInstall() {
  Pass_ p;
  {
    std::lock_guard<std::mutex> lk(PassLock());
    std::swap(p, Pending());
  }
  return Install(p);
}

int RescanAreas() {
  Pass_ p;
  Read(&p);
  return Install(p);
}
