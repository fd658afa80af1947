// The loader threads and their queue: areas read into snapshots off the main
// thread (see loader.h).
#include "areas/loader.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/mainloop.h"
#include "platform/sys.h"

namespace {

struct Queues_ {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> jobs;                       // areas to read
  std::deque<std::pair<int, SqBuilt_>> done;  // finished builds
};
// Never destroyed: loader threads still run when the process ends.
Queues_& Q() {
  static Queues_* q = new Queues_;
  return *q;
}
std::atomic<bool> Running{false};

void* LoaderMain(void*) {
  Queues_& q = Q();
  for (;;) {
    int an;
    {
      std::unique_lock<std::mutex> lk(q.m);
      q.cv.wait(lk, [&] { return !q.jobs.empty(); });
      an = q.jobs.front();
      q.jobs.pop_front();
    }
    SqBuilt_ b;
    SqBuild(pAreas[an], &b);
    {
      std::lock_guard<std::mutex> lk(q.m);
      q.done.emplace_back(an, b);
    }
    MainWake(STAT_LOADED);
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

void LoaderQueue(int an) {
  {
    std::lock_guard<std::mutex> lk(Q().m);
    Q().jobs.push_back(an);
  }
  Q().cv.notify_one();
}

bool LoaderCancel(int an) {
  std::lock_guard<std::mutex> lk(Q().m);
  std::deque<int>& j = Q().jobs;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (*it == an) {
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
