// Fuzz target for the fidoconfig reader: the input is the area list and,
// after the first NUL, a second file inc.cfg beside it for Include lines.
// A reading ends, taken or refused with a reason; what it takes is sane
// (a tag without blanks and control bytes, a path, a served format, notes that name their
// place); a second reading agrees; and the area table built from the list
// at start-up and the list a rescan reads hold the same areas, each
// description one field of one line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "areas/arealist.h"
#include "config/cfg.h"
#include "config/fidocfg.h"
#include "areas/snapshot.h"
#include "fuzz_checks.h"
#include "fuzz_files.h"

namespace {

std::string Shown(const FidoList_& l) {
  std::string s = std::to_string(l.pass) + "/" + std::to_string(l.other);
  for (const FidoArea_& a : l.areas) s += "|" + a.tag + " " + a.path + " " + a.fmt + " " + a.desc;
  for (const std::string& n : l.notes) s += "|" + n;
  return s;
}

void FreeAreas() {
  for (int i = 0; pAreas && i < NArTot; ++i) free(pAreas[i].desc);
  delete[] pAreas;
  pAreas = nullptr;
  NArTot = NAreas = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string file, inc;
  if (file.empty()) {
    FuzzName = "fuzz_fidocfg";
    const std::string& dir = FuzzScratch("fuzz_fidocfg");
    file = dir + "/config";
    inc = dir + "/inc.cfg";
    setenv("FUZZ_ENV", "fromenv", 1);
  }
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t first = nul ? size_t(nul - data) : size;
  if (!FuzzWrite(file, data, first)) return 0;
  if (!FuzzWrite(inc, nul ? nul + 1 : data, nul ? size - first - 1 : 0)) return 0;

  FidoList_ list;
  std::string err;
  const int rc = ReadFidoConfig(file, &list, &err);
  Check(rc == 0 || rc == -1, "result neither 0 nor -1");
  if (rc != 0) {
    Check(!err.empty(), "refused without a reason");
    return 0;
  }
  for (const FidoArea_& a : list.areas) {
    Check(!a.tag.empty() && !a.path.empty(), "area without a tag or a path");
    Check(a.path.find('\0') == std::string::npos, "NUL in a path");
    for (unsigned char c : a.tag) Check(c > ' ' && c != 0x7F, "blank or control byte in a tag");
    Check(FidoFormatServed(a.fmt), "area of a format not served");
  }
  for (const std::string& n : list.notes) Check(n.find(": ") != std::string::npos, "note without its place");
  FidoList_ again;
  Check(ReadFidoConfig(file, &again, &err) == 0, "a second reading fails");
  Check(Shown(again) == Shown(list), "a second reading differs");

  // The table of start-up and the list of a rescan.
  CfgDefaults();
  snprintf(FidoConfigN, sizeof FidoConfigN, "%s", file.c_str());
  const int r = ReadFidoAreas(file.c_str());
  Check(r >= 0, "the area table failed on a list that reads");
  NArTot = r >> 16;
  std::vector<AreaDef_> defs;
  Check(ReadAreaDefs(&defs) == NArTot, "the rescan list holds another number of areas");
  for (int i = 0; i < NArTot; ++i) {
    const Area_& a = pAreas[i];
    const AreaDef_& d = defs[size_t(i)];
    Check(strcmp(a.name, d.name) == 0 && strcmp(a.path, d.path) == 0 && a.fmt == d.fmt,
          "the rescan list holds another area");
    Check((a.desc ? std::string(a.desc) : std::string()) == d.desc, "the rescan list holds another description");
    Check(d.desc.find_first_of("\t\r\n") == std::string::npos, "tab, CR or LF in a description");
  }
  FreeAreas();
  return 0;
}
