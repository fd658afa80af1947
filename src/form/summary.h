// Summaries: the per-article record every form and command works from, made
// once per load from a message view of any base format, and the part of a
// loaded state the article forms read and build (summaries, article
// records, overview block). Built by a loader thread before the state is
// shared; read-only afterwards, by any session.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/msgbase.h"
#include "base/squish.h"

// ---- Per-article summary, built once per load. Article n is summary n-1.
// subj, from, wide, date and msgid are what the classic form shows; under
// the gateway form, whose article records hold its own, they stay empty
// (FillSummaryCore).
struct Sqh_ {
  int32_t absnum;        // id of the index entry; never shown as an article number
  char subj[72];         // at most 71 characters
  char from[36];         // at most 35 characters
  // A base whose names may be longer than these fields (JAM) keeps them
  // whole, at most WIDE_MAX characters each, as "subject\0sender\0" in the
  // summaries' own block; null when the fields hold the names.
  const char* wide;
  char date[30];         // "%02d %3s %04d %02d:%02d:%02d"
  char msgid[SQ_ID_SIZE];        // without angle brackets; synthesized when the message has none
  const char* p_body;    // first byte of the text, inside the area's data block
  int32_t blen;          // length of the text: it ends at p_body + blen
  // Sizes of the article as ARTICLE sends it (see Form::Sizes), set once
  // per load: bytes counts the head, the blank line and the body with CR LF
  // line ends, before dot-stuffing, through the last line end of the body;
  // lines counts the lines of the body.
  int32_t bytes;
  int32_t lines;
  int64_t arrived;       // Unix time the message reached this system; 0 unknown
};

struct Articles_;

// ---- What the forms read and build of one loaded state of a base: nmes
// summaries (article n is summary n-1 under index numbering), the gateway
// form's article records and the overview block. An area record, and the
// copy of it a snapshot holds, is one.
struct Loaded_ : BaseId_ {
  std::atomic<int32_t> nmes{0};   // summaries (of an area record: nummes of the last header read)
  Sqh_* pSqh = nullptr;           // nmes summaries
  // Overview lines of all articles as the command set sends them,
  // translated, one after the other (pOvr), and where each one starts:
  // line i is pOvr[pOvo[i]] .. pOvr[pOvo[i + 1]]. Built with the summaries
  // under Commands rfc3977, and under the classic set while texts are kept;
  // both null otherwise or when there was no memory. Freed with the
  // summaries.
  char* pOvr = nullptr;
  uint32_t* pOvo = nullptr;
  Articles_* pArt = nullptr;      // gateway-form articles (Headers rfc5536), or none
};

// Pseudo host name of Xref lines and synthesized message ids.
extern const char PseudoHost[];

// A group's name as clients see it (see Shown).
struct Name_ {
  char n[sizeof(BaseId_::name)];
};
Name_ Shown(const BaseId_& a);

// ---- Summaries from messages of any format.
// Classic message id (without brackets) into id (80 bytes): from the MSGID
// line, else made up from the unique number and the area's name.
void ClassicId(char* id, const MsgView& m, const char* areaname);
// Longest sender or subject a wide base keeps.
constexpr size_t WIDE_MAX = 103;
// Subject and sender of a summary.
inline std::string_view SubjOf(const Sqh_& h) {
  return h.wide ? std::string_view(h.wide) : std::string_view(h.subj, strnlen(h.subj, sizeof h.subj - 1));
}
inline std::string_view FromOf(const Sqh_& h) {
  if (!h.wide) return std::string_view(h.from, strnlen(h.from, sizeof h.from - 1));
  const char* f = h.wide + strlen(h.wide) + 1;
  return std::string_view(f);
}
// Bytes a summary of m needs beyond its own record to keep m's names whole
// (0 when they fit the fields or m is not from a wide base).
size_t WideBytes(const MsgView& m);
// What every form keeps of message m in summary h: its unique number, where
// its text lies and when it arrived; names, date and id are left empty (the
// gateway form's article records hold its own).
void FillSummaryCore(Sqh_& h, const MsgView& m);
// Summary h of message m of the area named areaname, with the names, date
// and id the classic form shows. A wide message's names go to *pool
// (WideBytes(m) bytes there), which then moves past them.
void FillSummary(Sqh_& h, const MsgView& m, const char* areaname, char** pool = nullptr);
// Binary search of the summaries of a loaded state sorted by number: the
// position of number n, or of the first number above n (count when none).
int32_t SqLowerBound(const Loaded_& r, int32_t n);
