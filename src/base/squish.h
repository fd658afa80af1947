// Squish message bases: the record layouts, the locked and checked read of
// a base, the base as a BaseView, and the read of one text from its frame.
//
// A base is a data file (.SQD: base header, then frames, each a frame header,
// a message header, control information and text) and an index (.SQI: one
// entry per message). Any thread may read a base; nothing here keeps state
// between calls but the retry pause, set before any read.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/msgbase.h"

// ---- Base header _SqHead: offset 0 of the data file (.SQD).
constexpr int SQHEAD_SIZE = 256;
constexpr int SQHEAD_LEN = 0;         // u16: size of this header (256)
constexpr int SQHEAD_NUMMES = 4;      // s32: number of messages = index entries
constexpr int SQHEAD_HIGHMSG = 8;     // u32: highest message number (= nummes)
constexpr int SQHEAD_SKIP = 12;       // u32: messages to keep (0: no limit)
constexpr int SQHEAD_HWM = 16;        // u32: high-water mark (0: nothing scanned)
constexpr int SQHEAD_UID = 20;        // s32: unique number the next message gets
constexpr int SQHEAD_NAME = 24;       // 80 characters: base name
constexpr int SQHEAD_NAME_LEN = 80;
constexpr int SQHEAD_FIRST = 104;     // u32: first frame of the message chain (0: none)
constexpr int SQHEAD_LAST = 108;      // u32: last frame of the message chain (0: none)
constexpr int SQHEAD_FREE = 112;      // u32: first free frame (0: none)
constexpr int SQHEAD_LASTFREE = 116;  // u32: last free frame (0: none)
constexpr int SQHEAD_P_EOF = 120;     // s32: bytes of the data file in use
constexpr int SQHEAD_FRSIZE = 130;    // u16: size of a frame header (28)

// ---- Index entry _SqI: the index file (.SQI) is an array of them.
constexpr int SQI_SIZE = 12;
constexpr int SQI_OFFS = 0;           // s32: frame offset in the data file
constexpr int SQI_ID = 4;             // s32: unique message number
constexpr int SQI_HASH = 8;           // u32: not read

// ---- Frame header _SqF, at the frame's offset.
constexpr int SQF_SIZE = 28;
constexpr int SQF_ID = 0;             // u32 signature, not checked
constexpr uint32_t SQF_SIGNATURE = 0xAFAE4453u;
constexpr int SQF_NEXT = 4;
constexpr int SQF_PREV = 8;
constexpr int SQF_FRLEN = 12;         // s32: frame length after this header
constexpr int SQF_MSGLEN = 16;        // u32: header + control + text length
constexpr int SQF_CTRLLEN = 20;       // s32: control information length
constexpr int SQF_TYPE = 24;         // u16: 0 for a frame in use
constexpr int SQF_RES = 26;

// ---- Message header _SqM, directly after the frame header.
constexpr int SQM_SIZE = 238;
constexpr int SQM_ATTR = 0;           // u32: attribute bits
constexpr uint32_t SQ_ATTR_LOCAL = 0x0100u;  // written here; a scan exports it
constexpr int SQM_FROM = 4;    constexpr int SQM_FROM_LEN = 36;
constexpr int SQM_TO = 40;     constexpr int SQM_TO_LEN = 36;
constexpr int SQM_SUBJ = 76;   constexpr int SQM_SUBJ_LEN = 72;
constexpr int SQM_ORIG = 148;  // four u16
constexpr int SQM_DEST = 156;  // four u16
constexpr int SQM_DATEW = 164; // packed date written
constexpr int SQM_DATEA = 168; // packed date arrived
constexpr int SQM_UTCOFS = 172;
constexpr int SQM_REPLYTO = 174;
constexpr int SQM_REPLIES = 178;  // nine u32
constexpr int SQM_UMSGID = 214;
constexpr int SQM_AZDATE = 218;   // 20 characters
constexpr int SQM_AZDATE_LEN = 20;
static_assert(SQM_AZDATE + 20 == SQM_SIZE, "message header is 238 bytes");
static_assert(SQF_RES + 2 == SQF_SIZE, "frame header is 28 bytes");
static_assert(SQI_HASH + 4 == SQI_SIZE, "index entry is 12 bytes");
static_assert(132 + 124 == SQHEAD_SIZE, "base header is 256 bytes");

// Control information starts here, counted from the frame's start.
constexpr int SQ_CTRL_OFS = SQF_SIZE + SQM_SIZE;  // 266

// ---- Where the text of a summary lies in its base, for a snapshot that
// keeps no texts (KeepTexts no): the frame and what it held at the load.
struct SqTextAt_ {
  int32_t frame;    // offset of the frame in the data file
  int32_t toff;     // offset of the text from the frame's start
  int32_t frlen, msglen, ctrllen, umsgid;  // frame and message header as loaded
  // Hash of the message header (names, subject, dates, attributes) and the
  // control block as loaded: a frame that now holds another message of the
  // same sizes and number differs here.
  uint64_t hsum;
};

// The locator of the text of a message whose frame starts at offs in a data
// block of eof bytes, the text being blen bytes at body (inside the block).
SqTextAt_ SqLocate(const char* data, int64_t offs, int64_t eof, const char* body, int32_t blen);
// The text of a locator, read from base b under the read lock: false when the
// frame no longer holds the message located (the base was truncated,
// rewritten or removed), true with out empty for an empty text. eof is the
// data in use when the locator was made.
bool SqReadAt(const BaseId_& b, const SqTextAt_& x, int32_t blen, int64_t eof, std::string* out);

// ---- One read of a base: header and index, and with them the data in use.
struct SqRead_ {
  unsigned char head[SQHEAD_SIZE];
  bool headok = false;
  int32_t nummes = 0, eof = 0;
  unsigned char* idx = nullptr;  // nummes entries (malloc'd)
  char* data = nullptr;          // eof bytes and a NUL (malloc'd, or mapped)
  BaseSig_ sqd, sqi;             // before the read
  bool suspect = false;          // a state a writer leaves half-way
  bool moved = false;            // a file changed during the read
  bool locked = false;           // the lock was not had in time
  int code = 0;
  bool mapped = false;           // data is an anonymous mapping of eof + 1 bytes

  void Free();
  // Two reads found the same files and header.
  bool Same(const SqRead_& o) const;
};
// Reads base a (withdata: with its data) under the read lock, again while it
// looks half-written; the same state found twice is what the files hold.
// mapped: the data block is an anonymous mapping, whose pages go back to the
// system the moment it is freed (for a block read only to be summarised).
// 0, or -1 cannot open, -2 short read, -3 no memory, -4 locked by a writer
// too long or changing on every read (with an error log line).
int SqReadChecked(const BaseId_& a, bool withdata, bool mapped, SqRead_* out);
// The signatures of the two files as six numbers (size, time, inode each).
void SqSigs(const BaseSig_& sqd, const BaseSig_& sqi, int64_t v[6]);
// Lowest and highest unique number above 0 of n index entries; 1 and 0 when
// there is none.
void SqIdRange(const unsigned char* idx, int32_t n, int32_t* lo, int32_t* hi);

// Milliseconds of pause before a base that looked half-written is read
// again (default 25). Set before any load runs; the fuzz target sets 0.
extern std::atomic<int> SqRetryPauseMs;

// ---- Squish as a BaseView: the index entries and the data block of one
// base. The owning form frees both when it goes.
class SqView : public BaseView {
 public:
  SqView(const unsigned char* idx, int32_t n, const char* data, int32_t size, bool own);
  ~SqView() override;
  int32_t Count() const override { return n_; }
  bool Message(int32_t i, MsgView* m) const override;

 private:
  const unsigned char* idx_;
  int32_t n_;
  const unsigned char* data_;  // size_ bytes and a guard NUL
  int32_t size_;
  bool own_;
};
// Reads the Squish base of area a whole into an owning view (any thread),
// locked and checked as SqLoad reads; the same codes.
int SqOpenView(const BaseId_& a, std::unique_ptr<BaseView>* out);

// Bytes of an id text with its NUL (AsgnId's out, a summary's id).
constexpr size_t SQ_ID_SIZE = 80;
// Date text of the message header at ps (238 bytes) into datbuff (30 bytes).
void GetDate(char* datbuff, const unsigned char* ps);
// Message id from the MSGID line of a control block of ctrllen bytes.
void AsgnId(char* id, const unsigned char* cinfo, int ctrllen);
