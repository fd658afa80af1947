// Writer of Squish message bases, for tests, benchmarks and the demo.
// Writes a data file (.sqd) and an index file (.sqi) the way a mail processor
// lays them out: base header, then one frame per message, frames chained.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SqwMsg {
  std::string from, to, subj;   // cut to their fields (36, 36, 72 bytes; may fill them)
  uint32_t datew = 0;           // packed date written (see SqwDate)
  std::string ctrl;             // control information, raw (SOH-separated kludges)
  bool ctrl_nul = true;         // count a trailing NUL in ctrllen
  std::string text;             // message text, raw (lines end with CR)
  bool text_nul = true;         // write a NUL after the text (counted in msglen)
  uint32_t slack = 0;           // frame bytes after the message (frlen = msglen + slack)
  std::string stale;            // bytes written at the start of the slack (rest zero)
  int32_t id = -1;              // index id / umsgid; -1: message number (1, 2, ...)
};

struct SqwOptions {
  // Index entries written beyond nummes, as blanks left by deletions
  // (offs 0, id -1, hash 0xFFFFFFFF).
  int blank_index_entries = 0;
  // Frames are written in this order of message positions when not empty
  // (a permutation of 0..n-1); the index still lists messages in order.
  std::vector<int> file_order;
  // Change the files in place as a mail processor does, under its lock: a
  // write lock (fcntl) on the first byte of the data file, waited for and
  // held while the frames, then the index, then the base header are written
  // (each step a separate write), then both files are cut to their new size.
  bool in_place = false;
  // With in_place: take that lock (false: the same steps without it).
  bool lock = true;
  // Microseconds of pause after each of those steps, lock still held, which
  // widens the window in which an unlocked reader would see a half-written
  // base.
  int step_pause_us = 0;
};

// Packs a date as the base stores it (seconds are kept in 2-second steps).
uint32_t SqwDate(int year, int mon, int day, int hour, int min, int sec);

// Builds the usual control information: "\x01MSGID: <addr> <serial>" followed
// by any further kludge lines given without their SOH.
std::string SqwCtrl(const std::string& msgid_addr, const std::string& serial,
                    const std::vector<std::string>& more = {});

// Writes base + ".sqd" and base + ".sqi" (base used as given, any case).
// Returns 0, or -1 when a file cannot be written (or, in place, the lock
// cannot be taken).
// Also -1, with nothing written, when file_order is given but is not a
// permutation of 0..n-1 or the data file would pass 2 GB.
int SqwWrite(const std::string& base, const std::vector<SqwMsg>& msgs,
             const SqwOptions& opt = {});
