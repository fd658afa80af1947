// Fuzz target for the Descriptions reader: the input is the echo list file,
// read into a small area table. Every description it gives must be one
// field of one LIST NEWSGROUPS line (no tab, CR or LF, no blank at either
// end), and a tag the table does not hold must change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "areas/arealist.h"
#include "config/cfg.h"
#include "areas/snapshot.h"
#include "fuzz_checks.h"
#include "fuzz_files.h"

namespace {

const char* const kTags[] = {"FIDO.TEST", "A", "RU.GENERAL", "LONG.AREA.NAME.WITH.MANY.PARTS"};
constexpr int kAreas = int(sizeof kTags / sizeof kTags[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Area_ areas[kAreas];
  static std::string file;
  if (file.empty()) {
    FuzzName = "fuzz_desc";
    file = FuzzScratch("fuzz_desc") + "/echolist.na";
    for (int i = 0; i < kAreas; ++i) snprintf(areas[i].name, sizeof areas[i].name, "%s", kTags[i]);
    pAreas = areas;
    NArTot = NAreas = kAreas;
  }
  for (Area_& a : areas) {
    free(a.desc);
    a.desc = strdup("kept");
  }
  if (!FuzzWrite(file, data, size)) return 0;
  std::string upper(reinterpret_cast<const char*>(data), size);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  // The reader drops every CR byte, wherever it stands.
  std::erase(upper, '\r');
  const int rc = ReadDescriptions(file.c_str());
  Check(rc == 0, "a regular file was not read");
  for (const Area_& a : areas) {
    Check(a.desc != nullptr, "description lost");
    if (upper.find(a.name) == std::string::npos)
      Check(strcmp(a.desc, "kept") == 0, "description of a tag the file does not name changed");
    const size_t n = strlen(a.desc);
    Check(strpbrk(a.desc, "\t\r\n") == nullptr, "tab, CR or LF in a description");
    Check(n == 0 || (a.desc[0] != ' ' && a.desc[n - 1] != ' '), "blank at an end of a description");
  }
  return 0;
}
