// Small writers of reply text into a buffer the caller sized: a field of a
// summary, a run of bytes, a decimal. Each returns the end of what it wrote
// and writes no NUL. Any thread.
#pragma once
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string_view>

// The text of a summary field (at most its size - 1 characters).
template <size_t N>
inline char* Put(char* p, const char (&field)[N]) {
  size_t n = strnlen(field, N - 1);
  memcpy(p, field, n);
  return p + n;
}
inline char* Put(char* p, std::string_view v) {
  memcpy(p, v.data(), v.size());
  return p + v.size();
}
inline char* Put(char* p, const char* s, size_t n) {
  memcpy(p, s, n);
  return p + n;
}
// The caller's room holds at least 10 bytes (an unsigned) or 11 (an int).
inline char* PutDec(char* p, unsigned u) { return std::to_chars(p, p + 10, u).ptr; }
inline char* PutNum(char* p, int v) { return std::to_chars(p, p + 11, v).ptr; }
