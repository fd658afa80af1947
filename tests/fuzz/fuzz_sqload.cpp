// Fuzz target for area loading: arbitrary bytes as a base's data and index
// files, loaded with modes 1 and 2, then every summary text and every body
// byte is read. AddressSanitizer catches reads outside the buffers; a body
// that points outside the data block stops the run explicitly. Inputs whose
// length byte is odd are loaded in the gateway article form (Headers
// rfc5536, Charset UTF-8) as well: every header line must be free of CR, LF
// and NUL, and :bytes and :lines must match the body as sent.
//
// Input: a 4-byte little-endian length n, then n bytes of index file (n is
// taken modulo the bytes left plus one), then the data file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "form/article.h"
#include "form/form.h"
#include "config/cfg.h"
#include "areas/snapshot.h"
#include "fuzz_checks.h"
#include "fuzz_files.h"

namespace {

// Reads every byte a session could be handed.
void Walk(const Area_& a) {
  const int32_t n = a.nmes.load();
  // The gateway form keeps its article records instead of the data block.
  const bool records = TheForm().Records();
  Check(n >= 0 && a.pSqh && (records ? !a.pSqb : a.pSqb != nullptr),
        "loaded area without its blocks");
  const char* lo = a.pSqb;
  const char* hi = a.pSqb ? a.pSqb + a.sqdsize.load() : nullptr;
  unsigned sum = 0;
  for (int32_t i = 0; i < n; i++) {
    const Sqh_& h = a.pSqh[i];
    Check(strnlen(h.subj, sizeof h.subj) < sizeof h.subj, "subject not terminated");
    Check(strnlen(h.from, sizeof h.from) < sizeof h.from, "sender not terminated");
    Check(strnlen(h.date, sizeof h.date) < sizeof h.date, "date not terminated");
    Check(strnlen(h.msgid, sizeof h.msgid) < sizeof h.msgid, "message id not terminated");
    // Every article has an id, as its form gives it (the gateway form's
    // is in its record, the summary's stays empty).
    Check(!LoadedId(a, i).empty(), "empty message id");
    if (records) {
      Check(!h.p_body, "a text kept beside the article records");
      continue;
    }
    Check(h.blen >= 0 && h.p_body >= lo && h.p_body <= hi && h.blen <= hi - h.p_body,
          "body outside the data block");
    for (int32_t k = 0; k < h.blen; k++) sum += static_cast<unsigned char>(h.p_body[k]);
    if (h.blen == 0) sum += static_cast<unsigned char>(h.p_body[0]);  // the empty string
  }
  static volatile unsigned sink;
  sink = sink + sum;
  CheckGatewayForm(a, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ELogS = ELogF = 0;  // a load's error line goes nowhere here
  static Area_ area;
  static bool ready = false;
  static std::string dir, sqi, sqd;
  if (!ready) {
    FuzzName = "fuzz_sqload";
    // A private scratch directory. The process keeps its current directory,
    // where libFuzzer reads and writes its corpus. The base's name is stored
    // in upper case and written in lower case, as on a real system.
    const char* tmp = getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_sqload.XXXXXX";
    Check(mkdtemp(dir.data()) != nullptr, "no scratch directory");
    sqi = dir + "/base.sqi";
    sqd = dir + "/base.sqd";
    snprintf(area.name, sizeof area.name, "FUZZ.AREA");
    Check(snprintf(area.path, sizeof area.path, "%s/BASE", dir.c_str()) < int(sizeof area.path),
          "scratch directory name too long");
    atexit([] {
      unlink(sqi.c_str());
      unlink(sqd.c_str());
      rmdir(dir.c_str());
    });
    pAreas = &area;
    NArTot = NAreas = 1;
    // The files never change under a run: a damaged base is read again at once.
    SqRetryPauseMs.store(0);
    ready = true;
  }
  if (size < 4) return 0;
  uint32_t n = GetU32(data);
  data += 4;
  size -= 4;
  HeadersMode = (n & 1) ? HDR_RFC5536 : HDR_CLASSIC;
  FormChoose();
  snprintf(CharsetN, sizeof CharsetN, "%s", "UTF-8");
  snprintf(HostN, sizeof HostN, "%s", "fuzz.example");
  n %= uint32_t(size + 1);
  if (!FuzzWrite(sqi.c_str(), data, n) || !FuzzWrite(sqd.c_str(), data + n, size - n)) return 0;

  area.avail.store('U');
  if (SqLoad(0, 1) == 0) {
    Check(area.avail.load() == 'I', "mode 1 succeeded without 'I'");
    if (SqLoad(0, 2) == 0) {
      Check(area.avail.load() == 'D', "mode 2 succeeded without 'D'");
      Walk(area);
    } else {
      Check(area.avail.load() == 'E', "mode 2 failed without 'E'");
    }
  } else {
    Check(area.avail.load() == 'E', "mode 1 failed without 'E'");
  }
  SqLoad(0, 0);
  Check(!area.pSqi && !area.pSqh && !area.pSqb, "unload left a block");
  return 0;
}
