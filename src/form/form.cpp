// The choice of the article form, made once at start-up, and the overview
// block that the snapshot build makes with it.
#include "form/form.h"

#include <cstdlib>
#include <cstring>

#include "form/summary.h"
#include "config/cfg.h"
#include "form/article.h"

namespace {
// The form FormChoose took; the classic one of the default settings until
// then.
const Form* Chosen = nullptr;
}  // namespace

void FormChoose() {
  Chosen = HeadersMode == HDR_RFC5536 ? &GatewayForm() : &ClassicForm(CmdSet == CMDS_RFC3977);
}

const Form& TheForm() { return Chosen ? *Chosen : ClassicForm(false); }

void BuildOverview(Loaded_& a, int (*at)(const Loaded_&, int32_t)) {
  free(a.pOvr);
  free(a.pOvo);
  a.pOvr = nullptr;
  a.pOvo = nullptr;
  const int32_t n = a.nmes.load();
  if (!a.pSqh || n <= 0) return;
  const Form& form = TheForm();
  const Name_ g = Shown(a);
  uint32_t* off = static_cast<uint32_t*>(malloc((size_t(n) + 1) * sizeof(uint32_t)));
  size_t cap = size_t(n) * 128, len = 0;
  char* blk = static_cast<char*>(malloc(cap));
  std::string line;
  for (int32_t i = 0; off && blk && i < n; ++i) {
    off[i] = uint32_t(len);
    FormArt x;
    x.s = &a.pSqh[i];
    x.r = ArticleRecAt(a, i);
    x.n = at(a, i);
    x.group = g.n;
    line.clear();
    form.OverLine(x, &line);
    const size_t k = line.size();
    while (blk && len + k > cap) {
      size_t ncap = cap * 2;
      char* nb = ncap > UINT32_MAX ? nullptr : static_cast<char*>(realloc(blk, ncap));
      if (!nb) {
        free(blk);
        blk = nullptr;
        break;
      }
      blk = nb;
      cap = ncap;
    }
    if (!blk) break;
    memcpy(blk + len, line.data(), k);
    len += k;
  }
  if (!off || !blk) {
    free(off);
    free(blk);
    return;
  }
  off[n] = uint32_t(len);
  a.pOvr = blk;
  a.pOvo = off;
}
