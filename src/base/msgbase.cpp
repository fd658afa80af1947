// What every base format shares: opening an area's base in its format into a
// BaseView (see msgbase.h).
#include "base/msgbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/jam.h"
#include "base/squish.h"
#include "platform/sys.h"

namespace {

int OpenRead(const char* name, int flags = O_RDONLY) {
  int fd;
  do {
    fd = open(name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Pause between polls of a lock that a writer holds.
constexpr int kLockPollMs = 2;

BaseSig_ BaseSigOf(const struct stat& st) {
  BaseSig_ s;
  s.size = int64_t(st.st_size);
  s.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ino = int64_t(st.st_ino);
  return s;
}

}  // namespace

// The path is stored upper-cased while the files on disk usually are not, so
// the name is looked up regardless of case. The name as stored and then the
// name in lower case, the usual spelling on disk, are tried first: the lookup
// reads whole directories, and a directory of a few thousand bases would make
// the start-up pass quadratic. The spelling found last for the base goes
// before both, so that a base that is opened again and again (every GROUP
// of an area no session holds) costs no lookup that fails.
namespace {

constexpr unsigned char kSpellStored = 0, kSpellLower = 1;

unsigned char SpellHint(const BaseId_& a) {
  return std::atomic_ref<unsigned char>(a.spell).load(std::memory_order_relaxed);
}
void SetSpell(const BaseId_& a, unsigned char s) {
  std::atomic_ref<unsigned char>(a.spell).store(s, std::memory_order_relaxed);
}

// Tries the base's file of extension ext in each spelling, the hinted one
// first, until try_name(name) gives true or fails otherwise than for a name
// that does not exist; true when one was taken.
template <class Try>
bool EachSpelling(const BaseId_& a, const char* ext, Try try_name) {
  char want[sizeof a.path + 8];
  snprintf(want, sizeof want, "%s.%s", a.path, ext);
  char lower[sizeof want];
  for (size_t i = 0;; i++) {
    lower[i] = (want[i] >= 'A' && want[i] <= 'Z') ? char(want[i] - 'A' + 'a') : want[i];
    if (!want[i]) break;
  }
  const unsigned char hint = SpellHint(a);
  const unsigned char order[2] = {hint == kSpellLower ? kSpellLower : kSpellStored,
                                  hint == kSpellLower ? kSpellStored : kSpellLower};
  for (unsigned char s : order) {
    if (try_name(s == kSpellLower ? lower : want)) {
      if (s != hint) SetSpell(a, s);
      return true;
    }
    if (errno != ENOENT) return false;
  }
  char found[PATH_MAX];
  if (SysFindPath(want, found, sizeof found) != 0) return false;
  return try_name(found);
}

}  // namespace

int BaseOpen(const BaseId_& a, const char* ext) { return BaseOpenFlags(a, ext, O_RDONLY); }

int BaseOpenFlags(const BaseId_& a, const char* ext, int flags) {
  int fd = -1;
  EachSpelling(a, ext, [&](const char* name) { return (fd = OpenRead(name, flags)) >= 0; });
  return fd;
}

int64_t BaseFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return int64_t(st.st_size);
}

bool BaseReadAll(int fd, void* buf, size_t n) {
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

void BaseSleepMs(int ms) {
  if (ms <= 0) return;
  timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

BaseSig_ BaseSigOfFd(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? BaseSigOf(st) : BaseSig_();
}

// The file is not opened: closing a descriptor of the lock file would drop
// this process's classic record locks on it, which the fallback of
// BaseLockRead uses.
BaseSig_ BaseSigOfName(const BaseId_& a, const char* ext) {
  struct stat st;
  if (!EachSpelling(a, ext, [&](const char* name) { return stat(name, &st) == 0; })) return BaseSig_();
  return BaseSigOf(st);
}

// Read lock on byte 0 of the lock file. An open-file-description lock
// conflicts with a mail processor's classic write lock like a classic lock
// does, but belongs to this descriptor alone: another thread that opens and
// closes the same file meanwhile does not drop it. Where the system lacks
// such locks a classic one is taken. Polls until deadline; false when the
// byte stayed locked. A file system without locking is read unlocked, and
// the checks of what was read stay.
bool BaseLockRead(int fd, std::chrono::steady_clock::time_point deadline, int* cmd) {
  return BaseLockByte(fd, F_RDLCK, deadline, cmd);
}

bool BaseLockWrite(int fd, std::chrono::steady_clock::time_point deadline, int* cmd) {
  return BaseLockByte(fd, F_WRLCK, deadline, cmd);
}

namespace {
// A lock of the given type (F_RDLCK, F_WRLCK, F_UNLCK) on byte 0.
struct flock ByteZero(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}
}  // namespace

int BaseLockDescRead(int fd) {
  struct flock fl = ByteZero(F_RDLCK);
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return errno == EINVAL ? -2 : -1;
}

bool BaseLockByte(int fd, short type, std::chrono::steady_clock::time_point deadline, int* cmd) {
  struct flock fl = ByteZero(type);
  *cmd = F_OFD_SETLK;
  for (;;) {
    if (fcntl(fd, *cmd, &fl) == 0) return true;
    if (errno == EINVAL && *cmd == F_OFD_SETLK) {
      *cmd = F_SETLK;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      *cmd = 0;  // no locking here
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    BaseSleepMs(kLockPollMs);
  }
}

void BaseUnlock(int fd, int cmd) {
  if (cmd == 0) return;
  struct flock fl = ByteZero(F_UNLCK);
  fcntl(fd, cmd, &fl);
}

namespace {
// Runs io (pread or pwrite) until n bytes at offset off are done.
template <class P, class Io>
bool WholeAt(int fd, P p, size_t n, off_t off, Io io) {
  while (n > 0) {
    ssize_t r = io(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    off += r;
    n -= size_t(r);
  }
  return true;
}
}  // namespace

bool BasePReadAll(int fd, void* buf, size_t n, off_t off) {
  return WholeAt(fd, static_cast<char*>(buf), n, off, pread);
}

bool BasePWriteAll(int fd, const void* buf, size_t n, off_t off) {
  return WholeAt(fd, static_cast<const char*>(buf), n, off, pwrite);
}

int OpenBaseView(const BaseId_& a, std::unique_ptr<BaseView>* out) {
  switch (a.fmt) {
    case 'S': return SqOpenView(a, out);
    case 'J': return JamOpenView(a, out);
    default: return -1;
  }
}
