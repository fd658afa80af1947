#include "msgbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "jam.h"
#include "sq.h"
#include "sys.h"

namespace {

int OpenRead(const char* name) {
  int fd;
  do {
    fd = open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// The path is stored upper-cased while the files on disk usually are not, so
// the name is looked up regardless of case. The name as stored and then the
// name in lower case, the usual spelling on disk, are tried first: the lookup
// reads whole directories, and a directory of a few thousand bases would make
// the start-up pass quadratic.
int BaseOpen(const Area_& a, const char* ext) {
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

int OpenBaseView(const Area_& a, std::unique_ptr<BaseView>* out) {
  switch (a.fmt) {
    case 'S': return SqOpenView(a, out);
    case 'J': return JamOpenView(a, out);
    default: return -1;
  }
}
