// Checks both loader fuzz targets make of a loaded area: a failed check
// names itself on standard error and aborts, which libFuzzer reports.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "form/article.h"
#include "config/cfg.h"
#include "areas/snapshot.h"

inline const char* FuzzName = "fuzz";

inline void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "%s: %s\n", FuzzName, what);
    abort();
  }
}

// The gateway form of the n articles of loaded area a: every header line
// ends with CR LF and holds only 7-bit bytes, every overview span lies in its
// header, and :bytes and :lines are those of the article as sent (:bytes
// before dot-stuffing).
inline void CheckGatewayForm(const Area_& a, int32_t n) {
  if (HeadersMode != HDR_RFC5536) return;
  for (int32_t i = 0; i < n; i++) {
    const ArtRec_* r = ArticleRecAt(a, i);
    Check(r != nullptr, "article missing");
    std::string_view h(r->head, r->hlen);
    Check(h.size() >= 2 && h.substr(h.size() - 2) == "\r\n", "header not ended");
    for (size_t k = 0; k < h.size(); k++) {
      Check(h[k] != '\0', "NUL in a header");
      Check(static_cast<unsigned char>(h[k]) < 0x80, "8-bit byte in a header");
      if (h[k] == '\r') Check(k + 1 < h.size() && h[k + 1] == '\n', "bare CR in a header");
      if (h[k] == '\n') Check(k > 0 && h[k - 1] == '\r', "bare LF in a header");
      if (h[k] == '\n' && k + 1 < h.size()) Check(h[k + 1] != '\r', "empty header line");
    }
    for (int f = 0; f < AF_N; f++) Check(size_t(r->off[f]) + r->len[f] <= h.size(), "span outside");
    std::string body;
    ArticleBody(*r, &body);
    // Every wire line that starts with ".." carries one stuffed dot.
    size_t stuffed = body.compare(0, 2, "..") == 0;
    for (size_t p = body.find("\r\n.."); p != std::string::npos; p = body.find("\r\n..", p + 2))
      stuffed++;
    Check(r->bytes == int32_t(h.size() + 2 + body.size() - stuffed), ":bytes differs from the article");
    int32_t lines = 0;
    for (size_t p = body.find("\r\n"); p != std::string::npos; p = body.find("\r\n", p + 2)) lines++;
    Check(r->lines == lines, ":lines differs from the body");
  }
}
