// Appending writer: adds one message at the end of a Squish or JAM base the
// way a message editor does, while the mail processor may toss into the same
// base. It also owns the small encodings both the writer and the tools that
// build bases need (Squish's name hash, JAM's CRC, packed dates, the split of
// control lines into JAM subfields).
//
// Each append takes the write lock a mail processor takes (byte 0 of the
// .SQD or .JHR) for that append only, waiting a bounded time, and writes in
// an order that leaves the base readable as it was before after any failed
// step: the new frame or header and text past the data in use, then the
// index, then the base header. Nothing other messages occupy is rewritten
// but the next-frame link of the last Squish frame. The cost of one append
// does not depend on the number of messages in the base.
//
// Threads: any thread may append; appends from threads of this process are
// serialised by a lock of their own besides the file lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/msgbase.h"

struct AppendMsg_ {
  std::string from, to, subj;  // bytes as stored (cut to the fields by the caller)
  MsgDate_ written;            // the writer's wall clock
  int64_t now = 0;             // Unix time of the append (JAM processed date)
  FtnAddr_ orig;               // origin address of the message header
  uint32_t replyto = 0;        // the parent's unique number in this base (Squish
                               // umsgid, JAM message number); 0: none
  // Control lines as a Squish frame holds them, each begun by SOH, none
  // ended by CR ("\1MSGID: 2:5020/1 0a1b2c3d\1PID: ...").
  std::string ctrl;
  std::string text;            // lines ended by CR
};

// Results of BaseAppend.
constexpr int APPEND_OK = 0;
constexpr int APPEND_OPEN = -1;     // a file of the base cannot be opened
constexpr int APPEND_DAMAGED = -2;  // the base header or index does not add up
constexpr int APPEND_BUSY = -4;     // the base stayed locked by another writer
constexpr int APPEND_WRITE = -5;    // a write failed; the base is as before

// Appends m to the base a names (its path and format), waiting at most
// wait_ms for the write lock. *number receives the new message's unique
// number (Squish umsgid, JAM message number).
int BaseAppend(const BaseId_& a, const AppendMsg_& m, int wait_ms, uint32_t* number);

// Test hook: when set to a step number (1 the frame or text, 2 the index or
// the JAM header, 3 the chain link or the JAM index, 4 the base header) the
// append stops before that step as if its write had failed.
extern std::atomic<int> AppendFailStep;

// ---- Encodings shared with the tools.
// Squish's hash of an addressee's name (index field).
uint32_t SqNameHash(std::string_view s);
// JAM's CRC-32 with A-Z lower-cased (seed ffffffff, no final inversion).
uint32_t JamCrc(std::string_view s);
// Packed DOS date and time of d, as a Squish header stores it (seconds in
// 2-second steps).
uint32_t SqPackDate(const MsgDate_& d);
// The date and time a packed DOS date holds (not checked).
MsgDate_ SqUnpackDate(uint32_t packed);
// "DD Mon YY  HH:MM:SS", the text date beside the packed one (20 bytes with NUL).
std::string SqAzDate(const MsgDate_& d);
// Unix seconds of a wall-clock date taken as UTC (JAM dates).
uint32_t JamTime(const MsgDate_& d);
// One control line (without SOH) as the JAM subfield a tosser makes of it:
// {LoID, data}; false for a line a tosser drops (INTL, FMPT, TOPT).
bool JamKludge(std::string_view line, std::pair<uint16_t, std::string>* sub);
