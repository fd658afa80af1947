// The wildmat matcher of group names (see wildmat.h).
#include "config/wildmat.h"

#include <cstddef>

namespace {

unsigned char Low(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// End of the set that starts at p (just after its '['): the position of the
// closing ']', or null when there is none before e.
const char* SetEnd(const char* p, const char* e) {
  if (p < e && *p == '^') ++p;
  if (p < e && *p == ']') ++p;  // a ']' first in the set is literal
  for (; p < e; ++p) {
    if (*p == '\\') {
      if (++p == e) return nullptr;
      continue;
    }
    if (*p == ']') return p;
  }
  return nullptr;
}

// True when c is in the set [p, q) (without the brackets).
bool InSet(const char* p, const char* q, unsigned char c) {
  bool neg = false;
  if (p < q && *p == '^') {
    neg = true;
    ++p;
  }
  bool hit = false;
  bool first = true;
  while (p < q) {
    unsigned char lo = static_cast<unsigned char>(*p);
    if (lo == '\\' && p + 1 < q) lo = static_cast<unsigned char>(*++p);
    else if (lo == ']' && !first) break;
    ++p;
    first = false;
    unsigned char hi = lo;
    if (p + 1 < q && *p == '-') {
      hi = static_cast<unsigned char>(p[1]);
      if (hi == '\\' && p + 2 < q) {
        hi = static_cast<unsigned char>(p[2]);
        ++p;
      }
      p += 2;
    }
    unsigned char lc = Low(c), ll = Low(lo), lh = Low(hi);
    if ((c >= lo && c <= hi) || (lc >= ll && lc <= lh)) hit = true;
  }
  return hit != neg;
}

// Matches one pattern [p, e) against the whole of s. Iterative with one
// backtrack point for the last '*', so hostile patterns stay linear-ish
// (at most |pattern| * |name| steps).
bool MatchOne(const char* p, const char* e, const char* s) {
  const char* star = nullptr;
  const char* resume = nullptr;
  for (;;) {
    if (p < e && *p == '*') {
      while (p < e && *p == '*') ++p;
      if (p == e) return true;
      star = p;
      resume = s;
      continue;
    }
    if (!*s) {
      if (p == e) return true;
    } else if (p < e) {
      const unsigned char c = static_cast<unsigned char>(*s);
      const char* next = p + 1;
      bool ok;
      if (*p == '?') {
        ok = true;
      } else if (*p == '[') {
        const char* q = SetEnd(p + 1, e);
        ok = q && InSet(p + 1, q, c);
        next = q ? q + 1 : e;
      } else {
        unsigned char pc = static_cast<unsigned char>(*p);
        if (pc == '\\' && p + 1 < e) {
          pc = static_cast<unsigned char>(p[1]);
          next = p + 2;
        }
        ok = Low(pc) == Low(c);
      }
      if (ok) {
        p = next;
        ++s;
        continue;
      }
    }
    if (!star || !*resume) return false;
    p = star;
    s = ++resume;
  }
}

// End of the pattern that starts at p: the next ',' outside a set, or the
// end of the text.
const char* PatEnd(const char* p) {
  const char* q = p;
  while (*q && *q != ',') {
    if (*q == '\\' && q[1]) {
      q += 2;
    } else if (*q == '[') {
      const char* e = q + 1;
      while (*e) ++e;
      const char* c = SetEnd(q + 1, e);
      q = c ? c + 1 : e;
    } else {
      ++q;
    }
  }
  return q;
}

}  // namespace

bool WildValid(const char* pat) {
  if (!pat) return false;
  const char* p = pat;
  for (;;) {
    if (*p == '!') ++p;
    const char* e = PatEnd(p);
    if (e == p) return false;  // empty pattern
    for (const char* q = p; q < e; ++q) {
      if (*q == '\\') {
        if (++q == e) return false;
      } else if (*q == '[') {
        const char* c = SetEnd(q + 1, e);
        if (!c) return false;
        q = c;
      } else if (*q == ']' || static_cast<unsigned char>(*q) <= ' ') {
        return false;
      }
    }
    if (!*e) return true;
    p = e + 1;
  }
}

bool WildMatch(const char* pat, const char* name) {
  bool result = false;
  const char* p = pat;
  for (;;) {
    bool neg = *p == '!';
    if (neg) ++p;
    const char* e = PatEnd(p);
    if (MatchOne(p, e, name)) result = !neg;
    if (!*e) return result;
    p = e + 1;
  }
}
