// Articles in the form of a FidoNet-to-Usenet gateway (Headers rfc5536):
// the header of each message built from its MsgView once per area load, the
// overview fields that summarise that same header, and the rules of the
// body as sent. The form's replies are in gateway.cpp.
//
// The records, the header text and the body as sent (converted,
// dot-stuffed, lines ended by CR LF) are built while an area is loaded (one
// build at a time, by the thread that builds the snapshot: see
// GatewayForm().Build), in blocks its snapshot owns (Loaded_::pArt of the
// snapshot's record), and are read-only until the snapshot is freed;
// sessions read them under the same publication as the summaries.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/msgbase.h"

struct Loaded_;
struct Conv_;

// Overview fields of an article, as spans of its header text.
enum ArtField { AF_SUBJ, AF_FROM, AF_DATE, AF_ID, AF_REFS, AF_N };

// One article: its header and its body, as sent.
struct ArtRec_ {
  const char* head = nullptr;   // header lines, each ended by CR LF, folded
  uint32_t hlen = 0;
  uint16_t off[AF_N] = {}, len[AF_N] = {};  // field values inside head
  const char* sent = nullptr;   // the body as sent (ArticleBody)
  size_t slen = 0;
  int32_t bytes = 0;            // octets of head, blank line and body as sent
  int32_t lines = 0;            // lines of the body as sent
  std::string_view Field(ArtField f) const { return std::string_view(head + off[f], len[f]); }
};

// The articles of one area, and the blocks of text they point into.
struct Articles_ {
  ArtRec_* recs = nullptr;  // nmes records; record i is that of summary position i
  int32_t n = 0;
  struct Block_* blocks = nullptr;
};

// Builds the articles of the loaded area a from its base view, whose
// messages line up with a's summaries (the thread that builds the snapshot;
// GatewayForm().Build lets one build at a time); at(a, pos) is the number of
// the article at summary position pos, as for Form::Sizes. False when out of
// memory.
bool BuildArticles(Loaded_& a, const BaseView& v, int (*at)(const Loaded_&, int32_t));
// The memory they take, records and blocks.
size_t ArticlesBytes(const Loaded_& a);
// Frees them (no session may hold the area).
void FreeArticles(Loaded_& a);
// The record of summary position pos of the loaded area, or null (the
// snapshot's numbering gives the position of an article number).
const ArtRec_* ArticleRecAt(const Loaded_& a, int32_t pos);

// Appends v in decimal.
void PutU(std::string* s, unsigned v);

// ---- The rules, each usable on its own.
// CRC-32 (ZIP polynomial, start and final XOR 0xFFFFFFFF).
uint32_t Crc32(std::string_view s, uint32_t crc = 0);
// Message-ID from the value of a MSGID or REPLY line ("2:5030/204 1a2b3c4d"),
// with angle brackets; empty when the value names no address.
std::string GatewayMsgId(std::string_view value);
// The id of message m in the form the settings choose, with angle brackets.
std::string ArticleId(const MsgView& m, const Loaded_& a);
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
// returned text (rec->head is left null).
std::string ArticleHead(const MsgView& m, const Loaded_& a, int n, ArtRec_* rec);
// The body of rec as sent, appended to out: the lines of its text in the
// clients' charset, ended by CR LF, dot-stuffed, without the terminating
// line; up to a NUL, should the conversion write one. Lines of a text end at
// CR, LF or CR LF; control lines and SEEN-BY lines are left out; a last line
// without its end counts when it is not empty.
void ArticleBody(const ArtRec_& rec, std::string* out);
// The lines of text, converted by the byte table c (or none), ended by CR LF
// and dot-stuffed, written at out, which has room for ArticleBodyRoom bytes,
// in one pass that copies plain bytes a word at a time. Returns the bytes
// written; *lines gets the lines, *dots the dots added, *nul (when given)
// whether what was written may hold a NUL (false: it holds none).
size_t ArticleBodyInto(std::string_view text, const Conv_* c, char* out, int32_t* lines,
                       size_t* dots, bool* nul = nullptr);
inline size_t ArticleBodyRoom(size_t textlen) {
  // A line of k bytes and its end (one or two bytes; none for the last) is
  // at most 4 k converted bytes, a stuffed dot and CR LF; a converted byte
  // is stored four bytes wide.
  return 4 * textlen + 3 + 4;
}

// The Message-ID of rec without its angle brackets.
std::string_view ArticleIdCore(const ArtRec_& rec);
// A field value on one line, appended to out: folding removed, a TAB as a
// blank.
void AppendUnfolded(std::string_view v, std::string* out);
// The value of header field (or :bytes, :lines) of rec on one line into
// out; false when the header has no such field.
bool ArticleHdrValue(const ArtRec_& rec, const char* field, std::string* out);

// The id of message m in the gateway form, with angle brackets: from its
// MSGID line, else made up from its header (NOMSGID_).
std::string GatewayId(const MsgView& m);
