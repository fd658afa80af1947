// Handlers and checks of logins and TLS (see auth.h).
#include "nntp/auth.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <thread>

#include "config/access.h"
#include "config/users.h"
#include "config/wildmat.h"
#include "nntp/cmdutil.h"
#include "nntp/fails.h"
#include "nntp/server.h"
#include "nntp/tcp.h"
#include "platform/tls.h"

namespace {

using Clock = std::chrono::steady_clock;
using Key = FailTable::Key;

// The failed logins of every client address; never destroyed, as sessions
// may still run when the process ends.
FailTable& Fails() {
  static FailTable* t = new FailTable;
  return *t;
}

// The login state of the session on this thread.
struct AuthState_ {
  Key key{};
  bool loopback = false;
  std::shared_ptr<const UserTable_> table;  // holds user
  const User_* user = nullptr;
  std::string pending;  // login named by AUTHINFO USER
  bool noted = false;   // "logins are not used here" logged
  const char* close = "";
};
thread_local AuthState_ St;

void Note(int id, int mask, const std::string& text) { WLog(id, mask, (text + "\r\n").c_str()); }

// The handshake on the session's socket; its reads and writes then go
// through TLS.
bool Handshake(int id, std::string* why) {
  Tls_* t = TlsAccept(Sock(id), IdleTimeout > 0 ? IdleTimeout : 30, why);
  if (!t) {
    Note(id, LOG_ERROR, "TLS handshake failed: " + *why);
    return false;
  }
  TcpUseTls(t);
  Note(id, LOG_CONN, "TLS started: " + TlsDescribe(t));
  return true;
}

bool Encrypted() { return TcpTls() != nullptr; }

// The word after the command word, and the rest of the line after it
// (trailing blanks cut).
void SubAndArg(const char* line, std::string* sub, std::string* arg) {
  const char* p = line + strspn(line, " \t");
  p += strcspn(p, " \t");
  p += strspn(p, " \t");
  const char* e = p + strcspn(p, " \t");
  sub->assign(p, e);
  e += strspn(e, " \t");
  size_t n = strlen(e);
  while (n && (e[n - 1] == ' ' || e[n - 1] == '\t')) --n;
  arg->assign(e, n);
}

}  // namespace

bool AuthSessionStart(int id, bool implicit_tls, std::string* why) {
  St = AuthState_();
  memcpy(St.key.data(), pTId[id].key, 16);
  St.loopback = IsOperatorAddr(pTId[id].key);
  SessLogin[0] = 0;
  return !implicit_tls || Handshake(id, why);
}

const char* AuthCloseReason() { return St.close; }

int F_STARTTLS(char* rstr, int id) {
  if (!TlsCertN[0]) return RC_UNKNOWN;
  std::string sub, arg;
  SubAndArg(rstr, &sub, &arg);
  if (!sub.empty()) return RC_SYNTAX;
  if (Encrypted() || St.user) {
    Reply(id, LOG_REPLY, s_AGAIN);
    return 0;
  }
  Reply(id, LOG_REPLY, s_TLSGO);
  TcpFlush();
  std::string why;
  if (!Handshake(id, &why)) {
    St.close = "TLS handshake failed";
    return RC_CLOSE;
  }
  // The session starts afresh: nothing read before the handshake is used
  // (TcpUseTls threw it away), no group, no article, no login begun.
  ThreadId_& t = pTId[id];
  if (t.grp_gr.load(std::memory_order_acquire) >= 0) RequestGroup(id, -1);
  if (t.hold_gr.load(std::memory_order_acquire) >= 0) RequestHold(id, -1);
  t.article.store(-1, std::memory_order_relaxed);
  St.pending.clear();
  return 0;
}

int F_AUTHINFO(char* rstr, int id) {
  std::string sub, arg;
  SubAndArg(rstr, &sub, &arg);
  const bool user = !strcasecmp(sub.c_str(), "USER"), pass = !strcasecmp(sub.c_str(), "PASS");
  if (!UsersN[0]) {
    // Without logins a client set up with one carries on as a guest.
    if (!AccessSet) return RC_UNKNOWN;
    if ((!user && !pass) || arg.empty()) return RC_SYNTAX;
    if (!St.noted) Note(id, LOG_CONN, "AUTHINFO answered 281: logins are not used here");
    St.noted = true;
    Reply(id, LOG_REPLY, s_NOLOGINS);
    return 0;
  }
  if ((!user && !pass) || arg.empty()) return RC_SYNTAX;
  if (!Encrypted() && !St.loopback && !AllowPlainAuth) {
    Reply(id, LOG_REPLY, s_ENCRYPT);
    return 0;
  }
  if (St.user) {
    Reply(id, LOG_REPLY, s_AGAIN);
    return 0;
  }
  if (Fails().Locked(St.key, Clock::now())) {
    Note(id, LOG_ERROR, "AUTHINFO refused: address locked out after failed logins");
    Reply(id, LOG_REPLY, s_LOCKED);
    return 0;
  }
  if (user) {
    St.pending = arg.substr(0, 64);
    Reply(id, LOG_REPLY, s_PASSREQ);
    return 0;
  }
  if (St.pending.empty()) {
    Reply(id, LOG_REPLY, s_ORDER);
    return 0;
  }
  std::shared_ptr<const UserTable_> table = UsersNow();
  const User_* u = table->Find(St.pending.c_str());
  // An unknown login costs as much as a wrong password.
  static const std::string* dummy = new std::string(HashPassword("-"));
  const bool ok = PasswordOk(u ? u->hash : *dummy, arg.c_str()) && u;
  explicit_bzero(rstr, strlen(rstr));
  explicit_bzero(arg.data(), arg.size());
  if (ok) {
    Fails().Succeeded(St.key);
    St.table = table;
    St.user = u;
    snprintf(SessLogin, sizeof SessLogin, "%s", u->login.c_str());
    Note(id, LOG_CONN, "Logged in as " + u->login + " (" + u->name + ")");
    Reply(id, LOG_REPLY, s_AUTHOK);
    return 0;
  }
  bool locked = false;
  const int pause = Fails().Failed(St.key, Clock::now(), &locked);
  char shown[600];
  Note(id, LOG_ERROR, std::string("Login failed for ") + MaskSecrets(St.pending.c_str(), shown, sizeof shown));
  if (locked) Note(id, LOG_ERROR, "Address locked out for 10 minutes after 10 failed logins");
  St.pending.clear();
  TcpFlush();
  std::this_thread::sleep_for(std::chrono::seconds(pause));
  Reply(id, LOG_REPLY, s_AUTHBAD);
  return 0;
}

bool AccessRestricted() { return UsersN[0] || AccessSet; }

bool MayRead(const char* tag) {
  if (!AccessRestricted()) return true;
  const std::string& w = St.user ? St.user->read : AccessRead;
  return !w.empty() && WildMatch(w.c_str(), tag);
}

bool LoginHelps(const char* tag) {
  if (St.user || !UsersN[0]) return false;
  for (const User_& u : UsersNow()->users)
    if (!u.read.empty() && WildMatch(u.read.c_str(), tag)) return true;
  return false;
}

const User_* SessionUser() { return St.user; }

std::string PostWildmat(bool* none) {
  *none = false;
  if (!AccessRestricted()) return "";
  if (St.user && !St.user->post_given) return "";
  const std::string& w = St.user ? St.user->post : AccessPost;
  *none = w.empty();
  return w;
}

bool MayPost(const char* tag) {
  bool none = false;
  const std::string w = PostWildmat(&none);
  return !none && (w.empty() || WildMatch(w.c_str(), tag));
}

namespace {
// Times of each user's posts within the PostLimit window (by login).
std::mutex& PostLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::string, std::deque<Clock::time_point>>& PostTimes() {
  static auto* m = new std::map<std::string, std::deque<Clock::time_point>>;
  return *m;
}
}  // namespace

bool PostLimitReached() {
  if (!St.user) return false;
  std::lock_guard<std::mutex> lk(PostLock());
  auto& q = PostTimes()[St.user->login];
  const Clock::time_point now = Clock::now();
  while (!q.empty() && now - q.front() >= std::chrono::minutes(PostLimitMin)) q.pop_front();
  return q.size() >= size_t(PostLimitN);
}

void PostCounted() {
  if (!St.user) return;
  std::lock_guard<std::mutex> lk(PostLock());
  PostTimes()[St.user->login].push_back(Clock::now());
}

std::string AuthCapabilities() {
  std::string s;
  if (UsersN[0] && !St.user && (Encrypted() || St.loopback || AllowPlainAuth)) s += "AUTHINFO USER\r\n";
  if (TlsCertN[0] && !St.user && !Encrypted()) s += "STARTTLS\r\n";
  return s;
}

void AuthReload() {
  std::string err;
  if (UsersN[0] && !UsersLoad(&err)) Note(-1, LOG_ERROR, "Users file not read again, the old users stay: " + err);
  err.clear();
  if (TlsCertN[0] && !TlsLoad(TlsCertN, TlsKeyN, &err))
    Note(-1, LOG_ERROR, "Certificate not read again, the old one stays: " + err);
}
