// Fuzz target for the main configuration reader: the input is the file.
// Whatever it holds, a reading ends (taken or refused), every text setting
// stays terminated within its field, every number within the range its
// keyword allows, and a second reading of the same file gives the same
// settings. A translation table KOI8.CHR lies beside it for ENCODING.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/access.h"
#include "config/cfg.h"
#include "fuzz_checks.h"
#include "fuzz_files.h"

namespace {

template <size_t N>
void Terminated(const char (&s)[N], const char* what) {
  Check(strnlen(s, N) < N, what);
}

// The settings a reading leaves, as one text, for comparing two readings.
std::string Settings() {
  std::string s = std::string(SquishConfigN) + '|' + FidoConfigN + '|' + LogFN + '|' + EncN + '|' +
                  DescN + '|' + CharsetN + '|' + DefCharsetN + '|' + HostN + '|' + AdminPassword;
  for (int v : {NNTPPort, MaxThreads, ELogS, ELogF, Rescan, ArtNumbers, AreaCacheMb, CmdSet,
                HeadersMode, TzMin, notn, NAccRules, NListen, IdleTimeout, MaxPerHost})
    s += '|' + std::to_string(v);
  s += std::string(reinterpret_cast<const char*>(enc_bf), sizeof enc_bf);
  for (int i = 0; i < notn; ++i) s += std::string("|") + ar_note[i].mod + ar_note[i].artag;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string file;
  if (file.empty()) {
    FuzzName = "fuzz_cfg";
    const std::string& dir = FuzzScratch("fuzz_cfg");
    file = dir + "/orvex.cfg";
    snprintf(GenN, sizeof GenN, "%s/", dir.c_str());
    uint8_t table[128];
    for (int i = 0; i < 128; ++i) table[i] = uint8_t(0x80 + (i * 7) % 128);
    Check(FuzzWrite(dir + "/KOI8.CHR", table, sizeof table), "cannot write the table");
  }
  if (!FuzzWrite(file, data, size)) return 0;
  CfgDefaults();
  const int rc = ReadConfig(file.c_str());
  Check(rc == 0 || rc == -1, "result neither 0 nor -1");
  Terminated(SquishConfigN, "SquishConfig not terminated");
  Terminated(FidoConfigN, "FidoConfig not terminated");
  Terminated(LogFN, "LogFile not terminated");
  Terminated(LogPath, "log path not terminated");
  Terminated(EncN, "Encoding not terminated");
  Terminated(DescN, "Descriptions not terminated");
  Terminated(CharsetN, "Charset not terminated");
  Terminated(DefCharsetN, "DefaultCharset not terminated");
  Terminated(HostN, "HostName not terminated");
  Terminated(AdminPassword, "AdminPassword not terminated");
  Check(notn >= 0 && notn <= AR_NOTE_MAX, "AreaIncl/AreaExcl count out of range");
  for (int i = 0; i < notn; ++i) Terminated(ar_note[i].artag, "pattern not terminated");
  Check(NAccRules >= 0 && NAccRules <= ACC_RULES_MAX, "Allow/Deny count out of range");
  Check(NListen >= 0 && NListen <= LISTEN_MAX, "Listen count out of range");
  if (rc == 0) {
    Check(Rescan >= 0 && Rescan <= 86400, "Rescan out of range");
    Check(AreaCacheMb >= 0 && AreaCacheMb <= 1048576, "AreaCache out of range");
    Check(CmdSet == CMDS_CLASSIC || CmdSet == CMDS_RFC3977, "Commands out of range");
    Check(HeadersMode == HDR_CLASSIC || HeadersMode == HDR_RFC5536, "Headers out of range");
    Check(ArtNumbers == 0 || ArtNumbers == 1, "ArticleNumbers out of range");
    Check(TzMin >= -14 * 60 - 59 && TzMin <= 14 * 60 + 59, "TimeZone out of range");
    Check(IdleTimeout >= 0, "IdleTimeout negative");
  }
  const std::string first = Settings();
  CfgDefaults();
  Check(ReadConfig(file.c_str()) == rc, "a second reading ends otherwise");
  Check(Settings() == first, "a second reading gives other settings");
  return 0;
}
