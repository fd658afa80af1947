// What the fuzz targets that do not link the server share: the server's
// area counts that the settings and loaders refer to, a private scratch
// directory, and writing a file whole. It defines those globals: include it
// in the one source file of a target.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_checks.h"

// The area table's counts live in the server's main module, not linked here.
std::atomic<int> NAreas{0};
std::atomic<int> NArTot{0};
int AreaRoom = 0;

// A scratch directory of its own under TMPDIR (or /tmp), removed at exit.
// The process keeps its current directory, where libFuzzer reads and writes
// its corpus.
inline const std::string& FuzzScratch(const char* name) {
  static std::string dir;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
    Check(mkdtemp(t.data()) != nullptr, "no scratch directory");
    dir = t;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}

inline bool FuzzWrite(const std::string& name, const uint8_t* p, size_t n) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) {
      close(fd);
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return close(fd) == 0;
}
