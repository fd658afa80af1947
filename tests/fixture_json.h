// Readers of the fixtures' expected.json files: their strings hold raw bytes
// as code points U+0000..U+00FF (which the JSON library hands out as UTF-8),
// and texts in base64.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// The bytes of a fixture string.
inline std::string Latin1(const std::string& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c < 0x80) {
      out += char(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < u.size()) {
      out += char(((c & 0x03) << 6) | (static_cast<unsigned char>(u[++i]) & 0x3F));
    } else {
      ADD_FAILURE() << "code point above U+00FF in a fixture string";
      return out;
    }
  }
  return out;
}
inline std::string Latin1(const nlohmann::json& j) { return Latin1(j.get<std::string>()); }

// The bytes of base64 text, up to its padding.
inline std::string B64(const std::string& in) {
  static const std::string kAlpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kAlpha.find(c);
    if (v == std::string::npos) continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}
