// The plain-text description of messages that sqwrite and jamwrite read
// (the format is spelled out at the top of sqwrite.cpp). Parsing only: each
// writer turns the records into its own base.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct DescMsg {
  std::string from, to, subj;   // cut to the writer's limits (with a warning)
  bool has_date = false;        // Date given: its parts, each inside its bit field
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  bool has_msgid = false;       // MsgId given: "ADDRESS SERIAL"
  std::string msgid_addr, msgid_serial;
  std::vector<std::string> kludges;  // Kludge lines, without SOH, in order
  bool has_id = false;
  int32_t id = 0;
  // Keys the writer asked for beyond the common ones, as given.
  std::vector<std::pair<std::string, std::string>> extra;
  std::string text;             // every line followed by CR
};

struct DescLimits {
  const char* tool;             // name in complaints
  size_t from_max, to_max, subj_max;
  std::vector<std::string> extra_keys;  // further keys the writer accepts
};

// Parses the description in `in` (named `file` in complaints, which go to
// standard error) into out. Returns the number of errors.
int ParseDescription(const DescLimits& lim, const char* file, const std::string& in,
                     std::vector<DescMsg>* out);
