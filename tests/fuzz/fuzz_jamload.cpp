// Fuzz target for JAM area loading: arbitrary bytes as a base's .jdx, .jhr
// and .jdt, loaded with modes 1 and 2, then every summary text and every
// body byte is read. AddressSanitizer catches reads outside the buffers;
// the two modes must agree on the number of messages offered, and each
// summary must be the one the view gives for its message. With the lowest
// bit of the first length set, the area is loaded in the gateway form too
// and every article header and measure is checked.
//
// Input: two 4-byte little-endian lengths a and b, then a bytes of .jdx and
// b bytes of .jhr (each taken modulo the bytes left plus one), then .jdt.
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
#include "base/jam.h"
#include "areas/snapshot.h"
#include "fuzz_checks.h"
#include "fuzz_files.h"

namespace {

void Walk(const Area_& a, int32_t counted) {
  const int32_t n = a.nmes.load();
  Check(n >= 0 && a.pSqh && a.view, "loaded area without its blocks");
  Check(n == counted, "modes 1 and 2 offer different numbers of messages");
  Check(a.first.load() == 1 && a.last.load() == n, "first/last do not span the messages");
  const BaseView& v = *a.view;
  MsgView m;
  int32_t k = 0;
  unsigned sum = 0;
  for (int32_t i = 0; i < v.Count(); i++) {
    if (!v.Message(i, &m)) continue;
    Check(k < n, "more messages than summaries");
    const Sqh_& h = a.pSqh[k++];
    Check(strnlen(h.subj, sizeof h.subj) < sizeof h.subj, "subject not terminated");
    Check(strnlen(h.from, sizeof h.from) < sizeof h.from, "sender not terminated");
    Check(strnlen(h.date, sizeof h.date) < sizeof h.date, "date not terminated");
    Check(strnlen(h.msgid, sizeof h.msgid) < sizeof h.msgid, "message id not terminated");
    // Every article has an id, as its form gives it (the gateway form's
    // is in its record, the summary's stays empty).
    Check(!LoadedId(a, k - 1).empty(), "empty message id");
    Check(h.p_body == m.text.data() && h.blen == int32_t(m.text.size()), "body is not the view's text");
    for (int32_t j = 0; j < h.blen; j++) sum += static_cast<unsigned char>(h.p_body[j]);
    for (char c : m.ctrl) sum += static_cast<unsigned char>(c);
    for (char c : m.from) sum += static_cast<unsigned char>(c);
    for (char c : m.to) sum += static_cast<unsigned char>(c);
    for (char c : m.subj) sum += static_cast<unsigned char>(c);
  }
  Check(k == n, "fewer messages than summaries");
  static volatile unsigned sink;
  sink = sink + sum;
  CheckGatewayForm(a, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ELogS = ELogF = 0;  // a load's error line goes nowhere here
  static Area_ area;
  static bool ready = false;
  static std::string dir, jdx, jhr, jdt;
  if (!ready) {
    FuzzName = "fuzz_jamload";
    const char* tmp = getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_jamload.XXXXXX";
    Check(mkdtemp(dir.data()) != nullptr, "no scratch directory");
    jdx = dir + "/base.jdx";
    jhr = dir + "/base.jhr";
    jdt = dir + "/base.jdt";
    snprintf(area.name, sizeof area.name, "FUZZ.JAM");
    Check(snprintf(area.path, sizeof area.path, "%s/BASE", dir.c_str()) < int(sizeof area.path),
          "scratch directory name too long");
    area.fmt = 'J';
    atexit([] {
      unlink(jdx.c_str());
      unlink(jhr.c_str());
      unlink(jdt.c_str());
      rmdir(dir.c_str());
    });
    pAreas = &area;
    NArTot = NAreas = 1;
    // A damaged base is read again after a pause; here at once.
    SqRetryPauseMs.store(0);
    ready = true;
  }
  if (size < 8) return 0;
  uint32_t a = GetU32(data), b = GetU32(data + 4);
  data += 8;
  size -= 8;
  HeadersMode = (a & 1) ? HDR_RFC5536 : HDR_CLASSIC;
  FormChoose();
  snprintf(CharsetN, sizeof CharsetN, "%s", "UTF-8");
  snprintf(HostN, sizeof HostN, "%s", "fuzz.example");
  a %= uint32_t(size + 1);
  b %= uint32_t(size - a + 1);
  if (!FuzzWrite(jdx, data, a) || !FuzzWrite(jhr, data + a, b) ||
      !FuzzWrite(jdt, data + a + b, size - a - b))
    return 0;

  area.avail.store('U');
  if (SqLoad(0, 1) == 0) {
    Check(area.avail.load() == 'I', "mode 1 succeeded without 'I'");
    const int32_t counted = area.nmes.load();
    if (SqLoad(0, 2) == 0) {
      Check(area.avail.load() == 'D', "mode 2 succeeded without 'D'");
      Walk(area, counted);
    } else {
      Check(area.avail.load() == 'E', "mode 2 failed without 'E'");
    }
  } else {
    Check(area.avail.load() == 'E', "mode 1 failed without 'E'");
  }
  SqLoad(0, 0);
  Check(!area.pSqi && !area.pSqh && !area.pSqb && !area.view, "unload left a block");
  return 0;
}
