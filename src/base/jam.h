// JAM message bases: record layouts and the reader that presents a base as
// a BaseView.
//
// An area is a base path with four files: .jhr (base header, then message
// headers with their subfields), .jdt (texts back to back), .jdx (one index
// record per message number) and .jlr (lastread, never read here). All
// integers are little-endian and records are packed: fields are decoded at
// the named offsets below with the helpers of sq.h, never by casting.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/msgbase.h"

// ---- Base header, offset 0 of .jhr.
constexpr int JAMHEAD_SIZE = 1024;
constexpr int JAMHEAD_SIG = 0;        // 4 bytes "JAM\0"
constexpr int JAMHEAD_CREATED = 4;    // u32: Unix time the base was made
constexpr int JAMHEAD_MODCOUNT = 8;   // u32: raised by every change
constexpr int JAMHEAD_ACTIVE = 12;    // u32: messages not deleted; lags during a toss, not read
constexpr int JAMHEAD_PWCRC = 16;     // u32: password CRC, ffffffff none
constexpr int JAMHEAD_BASENUM = 20;   // u32: message number of index record 0
constexpr int JAMHEAD_RES = 24;       // 1000 reserved bytes
static_assert(JAMHEAD_RES + 1000 == JAMHEAD_SIZE, "base header is 1024 bytes");

// ---- Message header, at the offset its index record names; subfields follow.
constexpr int JAMMSG_SIZE = 76;
constexpr int JAMMSG_SIG = 0;         // 4 bytes "JAM\0"
constexpr int JAMMSG_REV = 4;         // u16: 1
constexpr int JAMMSG_RESW = 6;        // u16
constexpr int JAMMSG_SUBLEN = 8;      // u32: bytes of subfields after these 76
constexpr int JAMMSG_TIMESREAD = 12;
constexpr int JAMMSG_MSGIDCRC = 16;
constexpr int JAMMSG_REPLYCRC = 20;
constexpr int JAMMSG_REPLYTO = 24;
constexpr int JAMMSG_REPLY1ST = 28;
constexpr int JAMMSG_REPLYNEXT = 32;
constexpr int JAMMSG_DATEW = 36;      // u32: written, writer's wall clock as if UTC
constexpr int JAMMSG_DATER = 40;      // u32: received by the addressee
constexpr int JAMMSG_DATEP = 44;      // u32: processed (arrival) by a tosser
constexpr int JAMMSG_NUMBER = 48;     // u32: BaseMsgNum + index position
constexpr int JAMMSG_ATTR = 52;       // u32: attribute bits
constexpr int JAMMSG_ATTR2 = 56;
constexpr int JAMMSG_TXTOFS = 60;     // u32: text offset in .jdt
constexpr int JAMMSG_TXTLEN = 64;     // u32: text length
constexpr int JAMMSG_PWCRC = 68;
constexpr int JAMMSG_COST = 72;
static_assert(JAMMSG_COST + 4 == JAMMSG_SIZE, "message header is 76 bytes");

constexpr uint32_t JAM_ATTR_LOCAL = 0x00000001u;
constexpr uint32_t JAM_ATTR_TYPEECHO = 0x01000000u;
constexpr uint32_t JAM_ATTR_DELETED = 0x80000000u;

// ---- Subfield: an 8-byte head, then DatLen bytes of data.
constexpr int JAMSUB_SIZE = 8;
constexpr int JAMSUB_LOID = 0;        // u16: kind, below
constexpr int JAMSUB_HIID = 2;        // u16: 0
constexpr int JAMSUB_DATLEN = 4;      // u32
static_assert(JAMSUB_DATLEN + 4 == JAMSUB_SIZE, "subfield head is 8 bytes");

constexpr int JAMSF_OADDRESS = 0;
constexpr int JAMSF_DADDRESS = 1;
constexpr int JAMSF_SENDER = 2;
constexpr int JAMSF_RECEIVER = 3;
constexpr int JAMSF_MSGID = 4;
constexpr int JAMSF_REPLYID = 5;
constexpr int JAMSF_SUBJECT = 6;
constexpr int JAMSF_PID = 7;
constexpr int JAMSF_TRACE = 8;        // a Via line's value
constexpr int JAMSF_FTSKLUDGE = 2000; // any other kludge, whole, without SOH
constexpr int JAMSF_SEENBY = 2001;
constexpr int JAMSF_PATH = 2002;
constexpr int JAMSF_FLAGS = 2003;
constexpr int JAMSF_TZUTC = 2004;

// ---- Index record: .jdx is an array of them.
constexpr int JAMIDX_SIZE = 8;
constexpr int JAMIDX_TOCRC = 0;       // u32: CRC of the lower-cased receiver
constexpr int JAMIDX_HDROFS = 4;      // u32: header offset in .jhr
static_assert(JAMIDX_HDROFS + 4 == JAMIDX_SIZE, "index record is 8 bytes");

// Names and subjects longer than this are cut; the format itself caps them
// at 100 bytes, so only a damaged header reaches the limit.
constexpr int JAM_FIELD_MAX = 255;

// What one read of a base found wrong, for the error line of its area.
struct JamDamage_ {
  int32_t badhdr = 0;   // index record past .jhr, header without signature
  int32_t badsub = 0;   // subfields running past the header or the file
  int32_t badtxt = 0;   // text running past the end of .jdt
};

// A JAM base read whole. Message headers are reached only through the
// index; a header that no index record names (the old copy of a rewritten
// header) is never looked at. Every position keeps the index record's place,
// so Count() is the number of index records and Message() is false for an
// empty record, a deleted message and a damaged one.
//
// The control block of a message holds "\1MSGID: ", "\1REPLY: ", "\1PID: ",
// "\1FLAGS ", "\1TZUTC: " and the other kludges in stored order; the text is
// the .jdt text (up to a NUL) followed by the SEEN-BY, PATH and Via lines,
// each ended by CR, which is what a Squish base holds for the same message.
class JamView : public BaseView {
 public:
  int32_t Count() const override { return int32_t(recs_.size()); }
  bool Message(int32_t i, MsgView* m) const override;

  // Messages that Message() offers.
  int32_t Visible() const { return visible_; }
  uint32_t BaseNum() const { return basenum_; }
  const JamDamage_& Damage() const { return damage_; }
  // Bytes of .jdt read.
  int64_t TextBytes() const { return jdtsize_; }

  // Reads the base from its open .jhr, .jdx and .jdt; with texts false
  // only the size of .jdt is taken. 0, or -2 short read or a wrong base
  // header, -3 no memory.
  int Read(int jhr, int jdx, int jdt, bool texts);

 private:
  struct Rec_ {
    uint32_t hoff = 0;             // header offset in jhr_
    uint32_t from_o = 0, to_o = 0, subj_o = 0;  // into jhr_
    uint16_t from_n = 0, to_n = 0, subj_n = 0;
    bool live = false;
    FtnAddr_ orig, dest;
    uint32_t datew = 0, datep = 0;
    uint32_t txt_o = 0, txt_n = 0; // the text in .jdt
    uint32_t tail_n = 0;           // bytes of its tail lines
    uint64_t ctrl_o = 0;           // into ctrl_
    uint32_t ctrl_n = 0;
    uint64_t text_o = 0;           // text and tail, into text_
    uint32_t text_n = 0;
  };
  bool Decode(uint32_t i, const unsigned char* idx, bool texts);
  bool Texts(int jdt);
  void AppendTail(const Rec_& r, char* out) const;

  std::unique_ptr<char[]> jhr_;   // the whole header file
  uint64_t jhrsize_ = 0;
  std::string ctrl_;              // control blocks, back to back
  std::unique_ptr<char[]> text_;  // texts, each followed by its tail
  std::vector<Rec_> recs_;
  uint32_t basenum_ = 1;
  int32_t visible_ = 0;
  int64_t jdtsize_ = 0;
  uint64_t tails_ = 0;            // tail bytes of all messages offered
  bool ordered_ = true;           // texts lie in .jdt in index order, apart
  uint64_t prev_end_ = 0;
  JamDamage_ damage_;
};

// Opens the JAM base of area a into a JamView, read under the rules of
// msgbase.h: a read lock on the first byte of .jhr (the byte a writer
// locks), waited for at most BASE_LOCK_WAIT_MS; a read that finds missing or
// short files, damaged messages or files changing is taken again, and the
// same state found twice stands. With texts false .jdt is not read and the
// texts stay empty. files, if given, receives the signatures of .jhr and
// .jdx as the last read found them. 0, or -1 a file cannot be opened, -2
// short read or not a JAM base, -3 no memory, -4 locked by a writer too long
// or changing on every read (with an error log line).
int JamOpen(const BaseId_& a, bool texts, std::unique_ptr<JamView>* out, BaseSig_* files = nullptr);
// The same with texts, as the common face asks for it.
int JamOpenView(const BaseId_& a, std::unique_ptr<BaseView>* out);
