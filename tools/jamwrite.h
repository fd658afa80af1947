// Writer of JAM message bases, for tests, benchmarks and the demo. Writes
// .jhr, .jdt and .jdx (no .jlr) the way a tosser stores echomail: control
// lines and the SEEN-BY, PATH and other SOH lines of the text become
// subfields, the rest of the text goes to .jdt.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct JamwMsg {
  std::string from, to, subj;  // stored whole
  uint32_t datew = 0;          // written: the writer's wall clock as Unix seconds (see JamwTime)
  uint32_t datep = 0;          // processed (arrival); 0: datew
  // Control information as a Squish frame holds it: lines each begun by SOH
  // ("\1MSGID: 2:5020/1 1a2b3c4d\1PID: X"). A trailing NUL is ignored.
  std::string ctrl;
  // The text, lines ended by CR. Lines beginning with SOH or "SEEN-BY: " are
  // taken out into subfields wherever they stand; a missing final CR is added.
  std::string text;
  bool deleted = false;        // killed: DELETED set, TxtLen 0, index record emptied
  bool keep_index = false;     // with deleted: the index record still names the header
  bool moved = false;          // rewritten longer: a deleted copy stays at the old place
  // Extra raw subfields appended after the usual ones: {LoID, data}.
  std::vector<std::pair<uint16_t, std::string>> raw;
};

struct JamwOptions {
  uint32_t basenum = 1;        // number of index record 0
  int32_t active = -1;         // ActiveMsgs written; -1: the messages not deleted
  bool texts_backwards = false; // texts laid out in .jdt from the last message to the first
};

// Unix seconds of a wall-clock date taken as UTC.
uint32_t JamwTime(int year, int mon, int day, int hour, int min, int sec);

// The subfields a tosser makes of ctrl and text: {LoID, data} in stored
// order, and the text left for .jdt.
void JamwSplit(const JamwMsg& m, std::vector<std::pair<uint16_t, std::string>>* subs,
               std::string* text);

// JAM's CRC-32 with A-Z lower-cased (seed ffffffff, no final inversion).
uint32_t JamwCrc(const std::string& s);

// Writes base + ".jhr", ".jdt" and ".jdx" (base used as given). 0, or -1
// when a file cannot be written.
int JamwWrite(const std::string& base, const std::vector<JamwMsg>& msgs,
              const JamwOptions& opt = {});
