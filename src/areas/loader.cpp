// The loader threads and their queue: areas read into snapshots off the main
// thread (see loader.h).
#include "areas/loader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/mainloop.h"
#include "platform/sys.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Job_ {
  int an;
  Clock::time_point from;  // not begun before this (LoaderQueue's defer)
};

struct Queues_ {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job_> jobs;                      // areas to read, in order
  std::deque<std::pair<int, SqBuilt_>> done;  // finished builds
  // The earliest time a loader thread waits until for a deferred job; a
  // job deferred to no earlier time needs no thread woken to be seen.
  Clock::time_point timed = Clock::time_point::max();
};
// Never destroyed: loader threads still run when the process ends.
Queues_& Q() {
  static Queues_* q = new Queues_;
  return *q;
}
std::atomic<bool> Running{false};

// The first job that may begin now, or jobs.end(); *next gets the time the
// first deferred one may.
std::deque<Job_>::iterator Ready(std::deque<Job_>& jobs, Clock::time_point now,
                                 Clock::time_point* next) {
  *next = Clock::time_point::max();
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (it->from <= now) return it;
    *next = std::min(*next, it->from);
  }
  return jobs.end();
}

// Builds area an on this thread and hands the build to the main thread.
void Build(int an) {
  SqBuilt_ b;
  SqBuild(pAreas[an], &b);
  {
    std::lock_guard<std::mutex> lk(Q().m);
    Q().done.emplace_back(an, b);
  }
  MainWake(STAT_LOADED);
}

void* LoaderMain(void*) {
  Queues_& q = Q();
  for (;;) {
    int an;
    bool others;  // jobs left that no thread waits for
    {
      std::unique_lock<std::mutex> lk(q.m);
      for (;;) {
        Clock::time_point next;
        auto it = Ready(q.jobs, Clock::now(), &next);
        if (it != q.jobs.end()) {
          an = it->an;
          q.jobs.erase(it);
          others = !q.jobs.empty() && q.timed == Clock::time_point::max();
          break;
        }
        if (next == Clock::time_point::max() || next >= q.timed) {
          q.cv.wait(lk);
        } else {
          q.timed = next;
          q.cv.wait_until(lk, next);
          if (q.timed == next) q.timed = Clock::time_point::max();
        }
      }
    }
    if (others) q.cv.notify_one();  // another thread takes the wait over
    if (an < 0) {
      SysHeapGiveBack();
      continue;
    }
    Build(an);
  }
  return nullptr;
}

}  // namespace

int LoaderStart(int n) {
  for (int i = 0; i < n; i++)
    if (SysThreadStart(LoaderMain, THREAD_STACK, nullptr) < 0) return i == 0 ? -1 : 0;
  Running.store(n > 0);
  return 0;
}

bool LoaderRunning() { return Running.load(std::memory_order_relaxed); }

void LoaderQueue(int an, int defer_us) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(Q().m);
    const Clock::time_point from = Clock::now() + std::chrono::microseconds(defer_us);
    Q().jobs.push_back({an, from});
    // A job for later is seen by the thread that waits for an earlier one.
    wake = defer_us <= 0 || from < Q().timed;
  }
  if (wake) Q().cv.notify_one();
}

void LoaderHurry(int an) {
  bool moved = false;
  {
    std::lock_guard<std::mutex> lk(Q().m);
    const auto now = Clock::now();
    for (Job_& j : Q().jobs)
      if (j.an == an && j.from > now) {
        j.from = now;
        moved = true;
      }
  }
  if (moved) Q().cv.notify_one();  // one job became ready: one thread takes it
}

bool LoaderRunHere(int an) {
  if (an < 0 || !LoaderRunning() || !LoaderCancel(an)) return false;
  Build(an);
  return true;
}

void LoaderGiveBack() {
  if (!LoaderRunning()) {
    SysHeapGiveBack();
    return;
  }
  LoaderQueue(-1);
}

bool LoaderCancel(int an) {
  std::lock_guard<std::mutex> lk(Q().m);
  std::deque<Job_>& j = Q().jobs;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->an == an) {
      j.erase(it);
      return true;
    }
  return false;
}

bool LoaderDone(int* an, SqBuilt_* out) {
  std::lock_guard<std::mutex> lk(Q().m);
  if (Q().done.empty()) return false;
  *an = Q().done.front().first;
  *out = Q().done.front().second;
  Q().done.pop_front();
  return true;
}
