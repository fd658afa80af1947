// The common face of the message-base formats. Each format (Squish in squish.*,
// JAM in jam.*) opens an area's base into a BaseView; everything above
// the formats (summaries, article forms, the message-id index) reads messages
// only through MsgView and never asks which format an area holds.
//
// A BaseView owns the memory its views point into; it is built and read by
// one thread at a time and may be handed to another thread as a whole.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Which base a reader opens: the area's tag (for log lines), the base path
// without extension and the format. An area record is one; readers of the
// bases take nothing else from it.
struct BaseId_ {
  char name[128] = "";  // tag, upper-cased; the newsgroup name
  char path[256] = "";  // base path, upper-cased, without extension
  char fmt = 'S';       // base format: 'S' Squish, 'J' JAM
  // The spelling of the base's file names that was found on disk last
  // (kSpell*): tried first next time. Only a hint, so any thread that opens
  // the base reads and writes it (through std::atomic_ref, relaxed).
  mutable unsigned char spell = 0;
};

// Date and time fields as the base stores them, not checked: a damaged
// base may hold month 0 or 13, day 0, minute 63 and the like.
struct MsgDate_ {
  int year = 0;   // four digits
  int mon = 0;    // 1..12 for a real month
  int day = 0;
  int hour = 0;
  int min = 0;
  int sec = 0;
};

// Address parts of a FidoNet node: zone, net, node, point.
struct FtnAddr_ {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
};

// One message as its base presents it, before any article form is applied.
// The views point into memory of the BaseView that produced it.
struct MsgView {
  bool hdr = false;        // false: the message header could not be read (fields empty)
  int32_t umsgid = 0;      // the base's unique message number
  std::string_view from;   // sender's name, raw bytes, no NUL
  std::string_view to;     // receiver's name
  std::string_view subj;   // subject
  // The sender and subject may pass the 35 and 71 bytes a Squish header
  // leaves them: summaries keep them up to their own, larger size.
  bool wide = false;
  FtnAddr_ orig, dest;     // origin and destination of the message header
  MsgDate_ written;        // date written, local time of the writer
  int64_t arrived = 0;     // Unix time the message reached this system; 0 unknown
  // Control information: kludge lines, each introduced by SOH (0x01), as a
  // Squish frame holds them ("\1MSGID: 2:5030/204 1a2b3c4d\1PID: ...").
  std::string_view ctrl;
  // The text as a reader shows it: lines ended by CR. It may hold further
  // SOH lines (PATH, Via), SEEN-BY lines, the tearline and the Origin line.
  std::string_view text;
};

class BaseView {
 public:
  virtual ~BaseView() = default;
  // Number of index positions (article n of index numbering is position n-1).
  virtual int32_t Count() const = 0;
  // Fills m for index position i. False when that position holds no message
  // (an empty index entry or a deleted message); m is then untouched.
  virtual bool Message(int32_t i, MsgView* m) const = 0;
};

// Opens the base of area a in the format its record names, reading it whole
// into memory that the view owns. Safe on any thread: it touches neither the
// area record nor shared buffers. 0, or -1 cannot open, -2 short read or
// inconsistent sizes, -3 no memory.
int OpenBaseView(const BaseId_& a, std::unique_ptr<BaseView>* out);

// ---- File access shared by the formats.
// Opens area a's base path plus ext ("SQD", "JHR", ...) for reading, taking
// the name as stored, then in lower case, then whatever case is on disk.
// Returns a descriptor or -1.
int BaseOpen(const BaseId_& a, const char* ext);
// The same with the open(2) flags given (O_RDWR for a writer).
int BaseOpenFlags(const BaseId_& a, const char* ext, int flags);
// Size of the open file, or -1.
int64_t BaseFileSize(int fd);
// Reads exactly n bytes from the file's current position: one logical read,
// continued over partial reads. False when the file ends first or fails.
bool BaseReadAll(int fd, void* buf, size_t n);
// Reads exactly n bytes at offset off.
bool BasePReadAll(int fd, void* buf, size_t n, off_t off);
// Writes exactly n bytes at offset off.
bool BasePWriteAll(int fd, const void* buf, size_t n, off_t off);
// Sleeps ms milliseconds (nothing for 0 or less).
void BaseSleepMs(int ms);

// ---- Locked, checked reads: the rules both formats follow. A load takes a
// read lock on the first byte of the base's lock file (.SQD, .JHR), the byte
// a writer locks while it changes the base, for that one read; it waits for
// a writer at most BASE_LOCK_WAIT_MS over all its attempts, and reads a base
// that looks half-written again, at most BASE_READ_TRIES times.
constexpr int BASE_LOCK_WAIT_MS = 2000;
constexpr int BASE_READ_TRIES = 5;

// What identifies the contents of a file without reading it.
struct BaseSig_ {
  int64_t size = -1;  // -1: missing
  int64_t mtime = 0;  // nanoseconds
  int64_t ino = 0;
  bool operator==(const BaseSig_&) const = default;
};
BaseSig_ BaseSigOfFd(int fd);
// The signature of area a's file of extension ext, looked up as BaseOpen
// does, without opening it (see BaseLockRead).
BaseSig_ BaseSigOfName(const BaseId_& a, const char* ext);
// Read lock on byte 0 of fd, polled until deadline; false when the byte
// stayed locked. *cmd is what BaseUnlock needs (0: no locking here).
bool BaseLockRead(int fd, std::chrono::steady_clock::time_point deadline, int* cmd);
// The same with a write lock, as a writer takes it while it changes the base.
bool BaseLockWrite(int fd, std::chrono::steady_clock::time_point deadline, int* cmd);
// Either lock (F_RDLCK, F_WRLCK) on byte 0 of fd, as the two above.
bool BaseLockByte(int fd, short type, std::chrono::steady_clock::time_point deadline, int* cmd);
void BaseUnlock(int fd, int cmd);
// One try at a read lock on byte 0 of fd that belongs to this descriptor
// alone (never a classic record lock, which another descriptor's close
// would drop); it goes with the descriptor's last close. 0 taken, -1 held
// by a writer (or refused), -2 the system has no such locks.
int BaseLockDescRead(int fd);
