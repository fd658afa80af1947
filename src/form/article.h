// Articles in the form of a FidoNet-to-Usenet gateway (Headers rfc5536):
// the header of each message built from its MsgView once per area load, the
// overview fields that summarise that same header, and the body converted
// to the clients' charset on request.
//
// The records and the header text are built while an area is loaded (by one
// loader thread at a time), in blocks its snapshot owns (Area_::pArt of the
// snapshot's record), and are read-only until the snapshot is freed;
// sessions read them under the same publication as the summaries.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/msgbase.h"

struct Area_;
struct Conv_;

// Overview fields of an article, as spans of its header text.
enum ArtField { AF_SUBJ, AF_FROM, AF_DATE, AF_ID, AF_REFS, AF_N };

// One article: its header and how to send its body.
struct ArtRec_ {
  const char* head = nullptr;   // header lines, each ended by CR LF, folded
  uint32_t hlen = 0;
  uint16_t off[AF_N] = {}, len[AF_N] = {};  // field values inside head
  const char* body = nullptr;   // text as stored, or already converted
  int32_t blen = 0;
  const Conv_* conv = nullptr;  // byte table applied when sending, or none
  int32_t bytes = 0;            // octets of head, blank line and body as sent
  int32_t lines = 0;            // lines of the body as sent
  std::string_view Field(ArtField f) const { return std::string_view(head + off[f], len[f]); }
};

// The articles of one area, and the blocks of text they point into.
struct Articles_ {
  ArtRec_* recs = nullptr;  // nmes records; article n is record n-1
  int32_t n = 0;
  struct Block_* blocks = nullptr;
};

// Builds the articles of the loaded area a from its base view (main thread).
// False when out of memory.
bool BuildArticles(Area_& a, const BaseView& v);
// Frees them (main thread; no session may hold the area).
void FreeArticles(Area_& a);
// Article n (1-based) of the loaded area, or null.
const ArtRec_* ArticleRec(const Area_& a, int n);
// The record of summary position pos of the loaded area, or null.
const ArtRec_* ArticleRecAt(const Area_& a, int32_t pos);

// Appends v in decimal.
void PutU(std::string* s, unsigned v);

// ---- The rules, each usable on its own.
// CRC-32 (ZIP polynomial, start and final XOR 0xFFFFFFFF).
uint32_t Crc32(std::string_view s, uint32_t crc = 0);
// Message-ID from the value of a MSGID or REPLY line ("2:5030/204 1a2b3c4d"),
// with angle brackets; empty when the value names no address.
std::string GatewayMsgId(std::string_view value);
// The id of message m in the form the settings choose, with angle brackets.
std::string ArticleId(const MsgView& m, const Area_& a);
// RFC 5322 date of d in the zone tzmin minutes east of UTC. A date that is
// no calendar date has each field brought into its range.
std::string RfcDate(const MsgDate_& d, int tzmin);
// An unstructured field value of text in charset cs: as it stands when
// plain printable ASCII, else RFC 2047 encoded-words of at most 75
// characters, folded with CR LF and a blank. Control bytes become blanks.
std::string HeaderText(std::string_view text, const char* cs);
// A FidoNet address (zone:net/node[.point][@domain]); false when s is none.
struct Ftn5_ {
  FtnAddr_ a;
  std::string domain;
};
bool ParseFtnAddr(std::string_view s, Ftn5_* out);
// From value for name (in charset cs) at address f.
std::string GatewayFrom(std::string_view name, const Ftn5_& f, const char* cs);
// The whole header of message m as article n of area a, with the Lines
// value left as a marker of ten zeros (the loader puts the count of the
// measured body there). The spans of rec are filled as offsets into the
// returned text (rec->head is left null); rec->conv is the message's
// converter.
std::string ArticleHead(const MsgView& m, const Area_& a, int n, ArtRec_* rec);
// The body of rec as sent: lines ended by CR LF, dot-stuffed, without the
// terminating line.
void ArticleBody(const ArtRec_& rec, std::string* out);

// ---- Session side (artsend.cpp): replies under Headers rfc5536.
void ArticleSendHead(int id, const Area_& a, int n);
void ArticleSendBody(int id, const Area_& a, int n);
void ArticleSendOver(int id, const Area_& a, int n);
// The overview line of rec shown as article n, with its CR LF, appended to l.
void ArticleOverLine(const ArtRec_& rec, int n, std::string* l);
// The value of header field (or :bytes, :lines) of rec on one line into out;
// false when the header has no such field.
bool ArticleHdrValue(const ArtRec_& rec, const char* field, std::string* out);
// The Message-ID of rec without its angle brackets.
std::string_view ArticleIdCore(const ArtRec_& rec);
// XHDR value of field vn (0 subject, 1 from, 2 date, 3 message-id, 4 xref).
void ArticleSendHdr(int id, const Area_& a, int n, int vn);
