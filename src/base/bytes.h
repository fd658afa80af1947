// Byte decoding and encoding of the bases' records: all integers in the files are
// little-endian and records are packed, so fields are decoded at named
// offsets with these helpers, never by casting. Any thread.
#pragma once
#include <cstdint>

inline uint32_t GetU32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t GetS32(const unsigned char* p) { return int32_t(GetU32(p)); }
inline uint16_t GetU16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void PutU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (unsigned char)((v >> (8 * i)) & 0xFF);
}
inline void PutU16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)(v & 0xFF);
  p[1] = (unsigned char)(v >> 8);
}
