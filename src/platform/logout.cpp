// Log output to the screen and the log file (see logout.h).
#include "platform/logout.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/log.h"
#include "platform/spin.h"
#include "platform/sys.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kQueueMax = 1 << 20;    // bytes waiting per destination
constexpr size_t kChunk = 64 * 1024;     // one write() at most
constexpr int kStallMs = 1000;           // no progress this long: stalled
constexpr int kWaitRoomMs = 2000;        // longest wait for room on a draining one
constexpr unsigned kGatherUs = 1000;     // a batch gathers this long after its first line
constexpr int kPutSpinUs = 20;           // a line's wait for the queue's lock before it sleeps

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Serialises the start of the screen's writer thread.
std::mutex& DirectLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::atomic<bool> Queued{false};
// Set by LogOutStart when the screen output is /dev/null, which takes
// every line and keeps none: lines for it alone are then neither put
// together nor written. Written once, before sessions exist.
std::atomic<bool> ScreenVoid{false};

// One destination. `pend`, `dropped` and `busy` belong to the lock; the
// writer thread alone writes, and stores the time of its last progress.
struct Sink {
  std::mutex m;
  std::condition_variable work;  // lines are waiting
  std::condition_variable room;  // the writer took or wrote a batch
  std::string pend;
  long dropped = 0;
  bool busy = false;
  std::atomic<int64_t> progress{0};
};
Sink* Screen = nullptr;

// Writes all of p to fd; false on a hard error. Records progress per chunk.
bool WriteAll(Sink* s, int fd, const char* p, size_t n) {
  while (n) {
    ssize_t r = write(fd, p, n < kChunk ? n : kChunk);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    s->progress.store(NowMs(), std::memory_order_relaxed);
  }
  return true;
}

// Writes a line given in two parts with one writev where the kernel takes
// it all at once (it always does for a regular file with room, and for
// /dev/null); what a short write left goes after it.
void WriteLine(int fd, const char* a, size_t an, const char* b, size_t bn) {
  iovec v[2] = {{const_cast<char*>(a), an}, {const_cast<char*>(b), bn}};
  int nv = bn ? 2 : 1;
  iovec* p = v;
  for (int tries = 0; nv > 0 && tries < 64; tries++) {
    ssize_t r = writev(fd, p, nv);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    size_t done = size_t(r);
    while (nv > 0 && done >= p->iov_len) {
      done -= p->iov_len;
      ++p;
      --nv;
    }
    if (nv > 0) {
      p->iov_base = static_cast<char*>(p->iov_base) + done;
      p->iov_len -= done;
    }
  }
}

void AppendNote(std::string& to, long dropped) {
  char note[64];
  int k = snprintf(note, sizeof note, "____ %ld log lines dropped\r\n", dropped);
  to.append(note, size_t(k));
}

void* Writer(void* arg) {
  Sink* s = static_cast<Sink*>(arg);
  std::string batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(s->m);
      s->busy = false;
      s->room.notify_all();
      s->work.wait(lk, [s] { return !s->pend.empty(); });
      // Lines that follow within a moment go out in the same write: a
      // session then rarely has to wake this thread, which costs it more
      // than the write did.
      lk.unlock();
      usleep(kGatherUs);
      lk.lock();
      batch.clear();
      batch.swap(s->pend);
      // Lines dropped while the queue was full came after all of these (a
      // line queued after a drop would have taken the note): the note goes
      // at the end, now that the output drains again.
      if (s->dropped) {
        AppendNote(batch, s->dropped);
        s->dropped = 0;
      }
      s->busy = true;
      s->progress.store(NowMs(), std::memory_order_relaxed);
    }
    s->room.notify_all();
    WriteAll(s, 1, batch.data(), batch.size());
  }
  return nullptr;
}

void Put(Sink* s, const char* a, size_t an, const char* b, size_t bn) {
  // Every session puts its lines here, and holds the lock only to append.
  LockSpinning(s->m, kPutSpinUs);
  std::unique_lock<std::mutex> lk(s->m, std::adopt_lock);
  const int64_t until = NowMs() + kWaitRoomMs;
  while (s->pend.size() + an + bn > kQueueMax) {
    bool stalled = s->busy && NowMs() - s->progress.load(std::memory_order_relaxed) > kStallMs;
    if (stalled || NowMs() >= until) {
      ++s->dropped;
      return;
    }
    s->room.wait_for(lk, std::chrono::milliseconds(20));
  }
  if (s->dropped) {
    AppendNote(s->pend, s->dropped);
    s->dropped = 0;
  }
  s->pend.append(a, an);
  s->pend.append(b, bn);
  lk.unlock();
  s->work.notify_one();
}

}  // namespace

int LogOutStart() {
  std::lock_guard<std::mutex> lk(DirectLock());
  if (Queued.load()) return 0;
  fflush(stdout);
  // A regular file (or /dev/null) always takes what is written: the lines
  // go there at once, as before. A pipe, a socket or a terminal may stop
  // draining: those get the writer thread.
  struct stat st;
  if (fstat(1, &st) == 0) {
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) {
      ScreenVoid.store(true, std::memory_order_release);
      return 0;
    }
    if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(1))) return 0;
  }
  Sink* scr = new Sink;
  Screen = scr;
  if (SysThreadStart(Writer, 64 * 1024, scr) < 0) return -1;  // the sink stays unused
  Queued.store(true, std::memory_order_release);
  return 0;
}

bool LogOutScreenKeeps() { return !ScreenVoid.load(std::memory_order_acquire); }

void LogOutPut(bool scr, bool fil, const char* a, size_t an, const char* b, size_t bn) {
  if (scr && Queued.load(std::memory_order_acquire)) {
    Put(Screen, a, an, b, bn);
    scr = false;
  }
  // Each line is one writev: the kernel keeps a write to a regular file
  // whole and in order against every other (the file position is locked
  // for it, an O_APPEND write goes to the end in one step), and /dev/null
  // takes anything. So sessions that log at once never queue for a lock of
  // ours and never sleep on one.
  if (scr) WriteLine(1, a, an, b, bn);
  if (fil) {
    // Opened for every line: a file renamed by a log rotation is followed
    // at once.
    int fd = open(LogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      WriteLine(fd, a, an, b, bn);
      close(fd);
    }
  }
}

void LogConsole(const char* text) {
  size_t n = strlen(text);
  if (Queued.load(std::memory_order_acquire)) {
    Put(Screen, text, n, "", 0);
    return;
  }
  WriteLine(1, text, n, "", 0);
}

void LogOutDrain(int ms) {
  if (!Queued.load(std::memory_order_acquire)) {
    fflush(stdout);
    return;
  }
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lk(Screen->m);
  Screen->room.wait_until(lk, end, [] { return Screen->pend.empty() && !Screen->busy; });
}
