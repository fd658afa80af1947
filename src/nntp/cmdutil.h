// Helpers of the command handlers that both command sets share: the
// session's snapshot and its articles by number, the groups offered and the
// overview fields, and number parsing. The classic set and the operator
// commands live in cmds.cpp, the full reader set in reader.cpp; both run on
// session threads only.
#pragma once
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/cfg.h"
#include "form/put.h"
#include "nntp/cmds.h"
#include "nntp/fetch.h"
#include "nntp/reply.h"
#include "nntp/server.h"
#include "areas/snapshot.h"
#include "nntp/tcp.h"

// The header fields of the overview in its order, and Xref, which XHDR also
// gives: the field's name, and how LIST OVERVIEW.FMT shows it under the
// classic and under the full command set (null: not in the overview).
struct OverField_ {
  const char* name;
  const char* classic;
  const char* full;
};
inline constexpr OverField_ OverviewFields[] = {
    {"Subject", "Subject:", "Subject:"},
    {"From", "From:", "From:"},
    {"Date", "Date:", "Date:"},
    {"Message-ID", "Message-ID:", "Message-ID:"},
    {"References", "References:", "References:"},
    {"Bytes", "Bytes:", ":bytes"},
    {"Lines", "Lines:", ":lines"},
    {"Xref", nullptr, nullptr},
};
// XHDR's fields, as Form::XhdrLine numbers them: the first four of the
// overview, then Xref.
inline constexpr int XhdrField[5] = {0, 1, 2, 3, 7};

// The snapshot of the session's group, or of the area it holds besides its
// group; an empty one when there is none.
inline const Snapshot& Held(int id) {
  static const Snapshot* none = new Snapshot;
  const Snapshot* s = SessSnap(id);
  return s ? *s : *none;
}
inline const Snapshot& HeldBeside(int id) {
  static const Snapshot* none = new Snapshot;
  const Snapshot* s = HoldSnap(id);
  return s ? *s : *none;
}

// Summary of article n of the session's group, or null when there is none.
inline const Sqh_* Summary(int id, int n) {
  const Snapshot* s = SessSnap(id);
  return s ? s->Find(n) : nullptr;
}

// An area that LIST and NEWGROUPS show: enabled, listed, and not failed.
inline bool Offered(const Area_& a) {
  return a.avail.load() != 'E' && a.enabl == 'Y' && !a.gone.load();
}

// The area a GROUP of name w selects (names compared as equal by same), or
// -1. An area whose load failed is tried again once its files have changed.
template <typename Same>
int FindGroup(const char* w, Same same) {
  for (int i = 0; i < NArTot; ++i) {
    const Area_& a = pAreas[i];
    if (a.enabl == 'Y' && !a.gone.load() && same(a.name, w) &&
        (a.avail.load() != 'E' || SqFilesChanged(a)))
      return i;
  }
  return -1;
}

// LIST OVERVIEW.FMT: the fields as the command set (full or not) shows them.
inline void SendOverviewFmt(int id, bool full) {
  Reply(id, LOG_REPLY, s_LI2);
  char tstr[64];
  for (const OverField_& f : OverviewFields) {
    if (!f.classic) continue;
    snprintf(tstr, sizeof tstr, "%s\r\n", full ? f.full : f.classic);
    Reply(id, LOG_TEXT, tstr);
  }
  SendStr(s_END, Sock(id));
}

// Decimal digits of s (already checked to be digits), saturating at INT_MAX.
inline int Digits(const char* s, const char* e) {
  long long v = 0;
  for (; s < e; ++s) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) v = INT_MAX;
  }
  return static_cast<int>(v);
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
