// Platform services: the event object, threads, signals, local time and
// case-blind file lookup (see sys.h).
#include "platform/sys.h"
#include "platform/spin.h"

#include <iconv.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace {
// How long a waiter polls the event before it sleeps (see platform/spin.h),
// while the posts come that close together: the main thread, which waits on
// it between rounds of requests that come in bursts (a client running
// through its groups). A wait that found no post within that time sleeps,
// and the next waits sleep at once until posts come close again.
constexpr int kEventSpinUs = 300;
}  // namespace

struct SysEvent {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> set{false};  // written under m; read without it by the spin of SysEventWait
  bool close = false;  // the (one) waiter's own: the last post came within kEventSpinUs
};

int SysEventCreate(SysEvent** ev) {
  *ev = new (std::nothrow) SysEvent;
  return *ev ? 0 : -1;
}

void SysEventPost(SysEvent* ev) {
  {
    std::lock_guard<std::mutex> lk(ev->m);
    ev->set = true;
  }
  ev->cv.notify_all();
}

namespace {
// Waits until the event is set or `until` passes (time_point::max(): no
// limit); true when it is set. While the last post came within kEventSpinUs
// of its wait, the waiter polls first, so that posts in a burst reach a
// thread that is awake; this holds whether or not a time limit applies (the
// main thread waits with one while freed memory is due to go back, which
// follows every burst of unloads).
bool EventWait(SysEvent* ev, std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  auto posted = [ev] { return ev->set.load(std::memory_order_acquire); };
  if (ev->close) {
    const auto left = until - Clock::now();
    const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    if (SpinFor(posted, int(std::clamp<long>(us, 0, kEventSpinUs)))) return true;
    ev->close = false;
  }
  const auto t0 = Clock::now();
  bool got;
  {
    std::unique_lock<std::mutex> lk(ev->m);
    if (until == Clock::time_point::max()) {
      ev->cv.wait(lk, posted);
      got = true;
    } else {
      got = ev->cv.wait_until(lk, until, posted);
    }
  }
  if (got) ev->close = Clock::now() - t0 < std::chrono::microseconds(kEventSpinUs);
  return got;
}
}  // namespace

void SysEventWait(SysEvent* ev) { EventWait(ev, std::chrono::steady_clock::time_point::max()); }

bool SysEventWaitFor(SysEvent* ev, long ms) {
  return EventWait(ev, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms));
}

// Posts made before this call are merged into one and wiped, so reset first and look at the shared
// state afterwards; the other order can miss a request.
void SysEventReset(SysEvent* ev) {
  std::lock_guard<std::mutex> lk(ev->m);
  ev->set = false;
}

void SysHeapSetup() {
#ifdef __GLIBC__
  // Areas are loaded and unloaded again and again. The memory of an unloaded
  // area stays in the heap instead of going back to the system at once (no
  // trim of the heap's top at a free, no blocks of their own below 32 MB),
  // so that the next load does not fault in fresh pages; SysHeapGiveBack
  // returns it once the loads have paused. glibc gives other threads heaps of
  // their own, and malloc_trim gives back only the free pages inside those,
  // never their top, which shrinks only at a free past the trim threshold:
  // the memory of every thread that ever built a snapshot (loader and
  // session threads) would stay resident at its peak for good. One heap for
  // all threads keeps the give-back whole. Its lock costs the readers
  // nothing measurable: a build makes some twenty allocations, an ARTICLE
  // fewer than one (small ones come from each thread's own cache); TLS
  // handshakes, which allocate much more, lose about a quarter of their rate
  // when many come at once. The heap grows by 64 MB of address space at a
  // time, which costs nothing until its pages are touched: every growth
  // locks the process's memory map, and loads running side by side after
  // a give-back, each faulting in its pages, waited for one another's
  // growths at every step.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TOP_PAD, 64 * 1024 * 1024);
#endif
}

void SysHeapGiveBack() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void SysEventClose(SysEvent*) {
  // Deliberately kept: a session or the listener may still post it while the
  // process ends.
}

// Returns a running number from 1, not a system thread id, or a negative value on failure. The
// thread is detached, so it cannot be joined.
int SysThreadStart(void* (*fn)(void*), size_t stack, void* arg) {
  static std::atomic<int> next{0};
  pthread_attr_t at;
  if (pthread_attr_init(&at) != 0) return -1;
  // pthread_attr_setstacksize refuses a size below this minimum and would leave the default in
  // place.
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&at, stack);
  pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &at, fn, arg);
  pthread_attr_destroy(&at);
  if (rc != 0) return -rc;
  return ++next;
}

namespace {
void (*g_sighandler)(int) = nullptr;
sigset_t g_sigset;

void* SigThread(void*) {
  sigset_t waitset = g_sigset;
  for (;;) {
    int sig = 0;
    if (sigwait(&waitset, &sig) != 0) continue;
    // SIGHUP is taken every time; the others revert to their default
    // action: drop it from the wait set and let this thread receive it next
    // time.
    if (sig == SIGHUP) {
      if (g_sighandler) g_sighandler(sig);
      continue;
    }
    sigdelset(&waitset, sig);
    // Default action and unblocking come before the handler, so a second SIGINT ends the process
    // even while the handler is still busy with the first.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    if (g_sighandler) g_sighandler(sig);
  }
  return nullptr;
}
}  // namespace

// The handler runs on an ordinary thread, not in signal context, so it may take locks and post
// events.
int SysSignals(void (*handler)(int)) {
  g_sighandler = handler;
  sigemptyset(&g_sigset);
  sigaddset(&g_sigset, SIGINT);
  sigaddset(&g_sigset, SIGQUIT);
  sigaddset(&g_sigset, SIGTERM);
  sigaddset(&g_sigset, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &g_sigset, nullptr) != 0) return -1;
  return SysThreadStart(SigThread, 64 * 1024, nullptr) < 0 ? -1 : 0;
}

void SysTimeText(char out[32]) {
  static const char* const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const mn[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = time(nullptr);
  struct tm tmv;
  if (!localtime_r(&t, &tmv)) memset(&tmv, 0, sizeof tmv);
  // The remainders keep indexes inside the tables and fields at fixed width: 24 characters,
  // newline and NUL fit in 32. If localtime_r fails, the zeroed fields give "Sun Jan 00 00:00:00
  // 1900".
  snprintf(out, 32, "%s %s %02d %02d:%02d:%02d %4d\n", wd[(tmv.tm_wday % 7 + 7) % 7],
           mn[(tmv.tm_mon % 12 + 12) % 12], tmv.tm_mday % 100, tmv.tm_hour % 100,
           tmv.tm_min % 100, tmv.tm_sec % 100, (tmv.tm_year + 1900) % 10000);
}

namespace {
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Looks for an entry of `dir` whose name equals `comp` ignoring case.
bool FindInDir(const std::string& dir, const std::string& comp, std::string& found) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  bool ok = false;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, comp.c_str()) == 0) {
      found = e->d_name;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}
}  // namespace

// With only /news/users.txt on disk, "/News/Users.TXT" grows through "/news" and "/news/" to
// "/news/users.txt". On failure out is left untouched.
int SysFindPath(const char* name, char* out, size_t outsz, bool for_create) {
  if (!name || !*name) return -1;
  std::string res;
  if (Exists(name)) {
    res = name;
  } else {
    std::string in = name;
    size_t pos = 0;
    if (in[0] == '/') {
      res.push_back('/');
      pos = 1;
    }
    while (pos <= in.size()) {
      size_t slash = in.find('/', pos);
      bool last = slash == std::string::npos;
      std::string comp = in.substr(pos, last ? std::string::npos : slash - pos);
      pos = last ? in.size() + 1 : slash + 1;
      if (comp.empty()) continue;  // doubled or trailing slash
      std::string dir = res;
      std::string cand = dir + comp;
      std::string found;
      // An exact match wins over one that differs in case.
      if (comp == "." || comp == ".." || Exists(cand)) {
        res = cand;
      } else if (FindInDir(dir, comp, found)) {
        res = dir + found;
      } else if (last && for_create) {
        res = cand;
      } else {
        return -1;
      }
      if (!last) res += '/';
    }
  }
  if (res.size() + 1 > outsz) return -1;
  memcpy(out, res.c_str(), res.size() + 1);
  return 0;
}

bool CharsetUsable(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports failure as -1, not null.
  if (cd == iconv_t(-1)) return false;
  iconv_close(cd);
  return true;
}
