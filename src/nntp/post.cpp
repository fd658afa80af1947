// POST (RFC 3977 6.3.1) of the full command set: 340, the article up to its
// terminating line with MaxPostSize enforced while it is read, then the
// posting service's 240 or 441. Without Posting yes, 440. Session threads.
#include <cstdio>
#include <string>

#include "areas/post.h"
#include "config/postcfg.h"
#include "config/users.h"
#include "nntp/auth.h"
#include "nntp/cmdutil.h"

namespace {

// Who the session's client is: the logged-in user's real name and point
// address, and the groups the reader may post to. Without logins nobody in
// particular: the article's From header names the writer.
PostIdentity_ SessionIdentity(bool* none) {
  PostIdentity_ w;
  w.wildmat = PostWildmat(none);
  if (const User_* u = SessionUser()) {
    w.name = u->name;
    w.point = u->addr;
  }
  return w;
}

}  // namespace

int F_POST(char* rstr, int id) {
  if (!PostingOn) {
    Reply(id, LOG_REPLY, s_POST);
    return 0;
  }
  Tok(rstr);
  if (Tok(nullptr)) return RC_SYNTAX;
  bool none = false;
  const PostIdentity_ who = SessionIdentity(&none);
  // A reader who may post nowhere: a login may help, else posting is closed.
  if (none && !SessionUser()) {
    Reply(id, LOG_REPLY, UsersN[0] ? s_LOGIN : s_POST);
    return 0;
  }
  Reply(id, LOG_REPLY, s_SEND);
  std::string art;
  const int got = RecvBlock(Sock(id), size_t(MaxPostSize), &art);
  char line[160];
  if (got < 0) return 0;  // the connection is gone: the session ends at its next read
  snprintf(line, sizeof line, "(article of %zu bytes%s)\r\n", art.size(), got ? ", cut" : "");
  WLog(id, LOG_INPUT, line);
  if (got > 0) {
    snprintf(line, sizeof line, "441 article too large (more than %d bytes)\r\n", MaxPostSize);
    Reply(id, LOG_REPLY, line);
    return 0;
  }
  if (none || PostLimitReached()) {
    Reply(id, LOG_ERROR | LOG_REPLY, none ? s_NOTYOURS : s_LIMIT);
    return 0;
  }
  const Snapshot* held = SessSnap(id);
  const std::string r = PostArticle(art, who, held ? &held->rec : nullptr);
  if (r[0] == '2') PostCounted();
  Reply(id, r[0] == '2' ? LOG_REPLY : LOG_ERROR | LOG_REPLY, r.c_str());
  return 0;
}
