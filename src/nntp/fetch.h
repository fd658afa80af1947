// The article work both command sets share: the one fetch of ARTICLE, HEAD,
// BODY and STAT (as nnrpd's CMDfetch), the overview listing, and the
// article form's view of an article of the session's snapshot. Session
// threads only; they read the snapshot the session holds.
#pragma once
#include <cstdint>
#include <string_view>

#include "areas/snapshot.h"
#include "form/form.h"

// An article that a command names: the snapshot, its number there, its
// summary; byid when named by message id (the reply then shows number 0).
struct Target_ {
  const Snapshot* snap = nullptr;
  int n = 0;
  const Sqh_* s = nullptr;
  bool byid = false;
};

// ARTICLE, HEAD, BODY, STAT: the index of their status lines in s_FETCH.
enum FetchKind { F_ART, F_HD, F_BD, F_ST };

// The status line of command k for article n of id (without brackets),
// NUL-terminated in out (at least 400 bytes); an id is cut after 299
// bytes. Returns its length.
size_t FetchStatus(char* out, FetchKind k, int n, std::string_view id);

// Sends article t as command k asks: the status line (logged under
// status_mask), then the head and the body the command takes. A text gone
// from the base meanwhile is answered 423 (430 by id) instead.
void SendArticle(int id, const Target_& t, FetchKind k, int status_mask);

// Sends the overview lines of the articles of sn numbered n..ne (n holds
// one) and the end line: from the block built at load, in one piece, when no
// log takes the lines; else line by line.
void SendOverview(int id, const Snapshot& sn, int n, int ne);

// The form's view of article n (summary s) of snapshot sn, whose group is
// shown as g (Shown(sn.rec)); g must outlive it.
FormArt ArtOf(const Snapshot& sn, const Sqh_* s, int n, const Name_& g);
