// Logins and TLS of the sessions: the TLS handshake of a session, STARTTLS,
// AUTHINFO USER/PASS, what the session's reader may read, the pause and
// lock-out after failed logins, and the reload of the users file and the
// certificate.
//
// Threads: a session's login and TLS state belongs to its own thread (thread
// local), set up by AuthSessionStart. The table of failed logins per client
// address (FailTable, fails.h) is shared by all sessions under its own lock.
// AuthReload runs on the main thread.
#pragma once
#include <string>

struct User_;

// Starts the login state of session id (on its own thread) and, for a
// client of a ListenTLS address, runs the handshake within IdleTimeout (or
// 30 s). False when the session must close; *why says why.
bool AuthSessionStart(int id, bool implicit_tls, std::string* why);
// Why a session ended by a handler's RC_CLOSE.
const char* AuthCloseReason();

int F_AUTHINFO(char* rstr, int id);
int F_STARTTLS(char* rstr, int id);

// True when logins or an Access line restrict what readers see.
bool AccessRestricted();
// Whether the session's reader may read the group named tag (area tag).
bool MayRead(const char* tag);
// Whether a login could let the session read group tag: no login yet, and
// some user of the users file may read it. Decided by the name and the
// rules alone, so that the answer never tells whether the group exists.
bool LoginHelps(const char* tag);
// The user the session logged in as, or null.
const User_* SessionUser();
// Whether the session's reader may post to group tag (besides what the
// posting settings allow).
bool MayPost(const char* tag);
// The groups the session's reader may post to as a wildmat, "" for no limit
// beyond the posting settings; *none is set when it may post nowhere.
std::string PostWildmat(bool* none);
// The user's posts against PostLimit: true when one more post would pass
// it. PostCounted counts one post written. Without a login neither counts.
bool PostLimitReached();
void PostCounted();
// The lines CAPABILITIES adds for TLS and logins, "" without them.
std::string AuthCapabilities();

// Reads the users file and the certificate again (SIGHUP, Rescan); a file
// that does not load keeps the old users or certificate, with an error line.
void AuthReload();
