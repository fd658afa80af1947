// Opening a base's files regardless of the case of their names on disk,
// whichever spelling was found before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/msgbase.h"

namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& p, const std::string& bytes) {
  FILE* f = fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr) << p;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// What a descriptor holds, up to 64 bytes.
std::string Bytes(int fd) {
  char b[64];
  ssize_t n = pread(fd, b, sizeof b, 0);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

TEST(BaseFiles, FoundInEverySpellingAsTheFilesAreRenamed) {
  const fs::path dir = fs::temp_directory_path() / ("orvex_spell_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  BaseId_ a;
  snprintf(a.path, sizeof a.path, "%s/ECHO", dir.c_str());
  // The directory part keeps its case on disk and has no capitals (a scratch
  // directory of the test harness may have some): only the base's own name
  // changes spelling below.
  struct Step {
    const char* on_disk;  // the file's name, or "" for none
    const char* holds;
  };
  const Step steps[] = {
      {"echo.sqd", "lower"},     // the usual spelling: the hint turns to it
      {"ECHO.SQD", "stored"},    // renamed: the hint is wrong, the other one is tried
      {"echo.sqd", "lower 2"},   // and back again
      {"Echo.Sqd", "mixed"},     // neither: the directory is searched
      {"", ""},                  // gone: nothing is opened, in any spelling
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.on_disk);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    if (*s.on_disk) Touch(dir / s.on_disk, s.holds);
    // Twice: once after the change, once with the hint it left.
    for (int round = 0; round < 2; round++) {
      const int fd = BaseOpen(a, "SQD");
      const BaseSig_ sig = BaseSigOfName(a, "SQD");
      if (!*s.on_disk) {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(sig.size, BaseSig_().size);
        continue;
      }
      ASSERT_GE(fd, 0);
      EXPECT_EQ(Bytes(fd), s.holds);
      EXPECT_EQ(sig.size, int64_t(strlen(s.holds)));
      close(fd);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
