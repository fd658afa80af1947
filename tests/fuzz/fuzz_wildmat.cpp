// Fuzz target for the wildmat matcher: the input is a wildmat and a group
// name, split at the first NUL (no NUL: the name is empty). Every pattern is
// checked by WildValid; a valid one is matched, and must agree with what a
// wildmat means:
//   - "*" matches every name, and "*,!P" exactly the names P does not;
//   - a pattern without sets matches as fnmatch does, ignoring case (the
//     reference for '*', '?', '\' and the case of letters);
//   - the name written as a pattern, every byte escaped, matches it.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/wildmat.h"

namespace {

void Check(bool ok, const char* what, const std::string& pat, const std::string& name) {
  if (ok) return;
  fprintf(stderr, "fuzz_wildmat: %s (pattern <%s>, name <%s>)\n", what, pat.c_str(), name.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string pat = in.substr(0, nul);
  const std::string name = nul == std::string::npos ? "" : std::string(in.c_str() + nul + 1);
  if (!WildValid(pat.c_str())) return 0;
  const bool m = WildMatch(pat.c_str(), name.c_str());
  Check(WildMatch("*", name.c_str()), "* does not match", pat, name);
  if (pat[0] != '!' && pat.find(',') == std::string::npos) {
    const std::string neg = "*,!" + pat;
    Check(WildValid(neg.c_str()), "*,!P not valid", pat, name);
    Check(WildMatch(neg.c_str(), name.c_str()) == !m, "*,!P is not the opposite of P", pat, name);
    if (pat.find('[') == std::string::npos)
      Check(m == (fnmatch(pat.c_str(), name.c_str(), FNM_CASEFOLD) == 0), "differs from fnmatch",
            pat, name);
  }
  std::string lit;
  for (unsigned char c : name) {
    if (c <= ' ') return 0;  // blanks and control bytes cannot be written in a wildmat
    lit += '\\';
    lit += char(c);
  }
  if (!lit.empty()) {
    Check(WildValid(lit.c_str()), "escaped name not valid", lit, name);
    Check(WildMatch(lit.c_str(), name.c_str()), "escaped name does not match itself", lit, name);
  }
  return 0;
}
