// Fuzz target for the parser of posted articles: arbitrary bytes as an
// article (headers, MIME, encoded words, flowed text, charsets). Every
// article is either refused with a reason or taken apart into groups, a
// sender, a subject and a text that are valid UTF-8 without control bytes;
// AddressSanitizer catches reads outside the buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "form/charset.h"
#include "form/posted.h"

// The clients' charset lives in the configuration, not linked here.
char CharsetN[64] = "";

namespace {

bool Clean(const std::string& s, bool lines) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && !(lines && c == '\n')) || c == 0x7F) return false;
  std::string o;
  return ConvStrict("UTF-8", "UTF-8", s, &o) && o == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view art(reinterpret_cast<const char*>(data), size);
  Posted_ p;
  std::string why;
  if (!ParsePosted(art, &p, &why)) {
    if (why.empty()) abort();
    return 0;
  }
  if (p.groups.empty() || p.from_name.empty() || p.text.empty()) abort();
  if (!Clean(p.from_name, false) || !Clean(p.subject, false) || !Clean(p.comment_to, false) ||
      !Clean(p.text, true))
    abort();
  for (const std::string& r : p.refs)
    if (r.size() < 3 || r.front() != '<' || r.back() != '>') abort();
  std::string out;
  if (DecodeHeaderText(art.substr(0, art.find('\n')), &out) && !Clean(out, false)) abort();
  return 0;
}
