// POST (RFC 3977 6.3.1) of the full command set: 340, the article up to its
// terminating line with MaxPostSize enforced while it is read, then the
// posting service's 240 or 441. Without Posting yes, 440. Session threads.
#include <cstdio>
#include <string>

#include "areas/post.h"
#include "config/postcfg.h"
#include "nntp/cmdutil.h"

namespace {

const char s_POST[] = "440 posting not permitted\r\n";
const char s_SEND[] = "340 send article to be posted, end with <CR-LF>.<CR-LF>\r\n";

// Who the session's client is. Without logins nobody in particular: the
// article's From header names the writer.
PostIdentity_ SessionIdentity(int) { return PostIdentity_(); }

}  // namespace

int F_POST(char* rstr, int id) {
  if (!PostingOn) {
    Reply(id, LOG_REPLY, s_POST);
    return 0;
  }
  Tok(rstr);
  if (Tok(nullptr)) return RC_SYNTAX;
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
  const std::string r = PostArticle(art, SessionIdentity(id), SessArea(id));
  Reply(id, r[0] == '2' ? LOG_REPLY : LOG_ERROR | LOG_REPLY, r.c_str());
  return 0;
}
