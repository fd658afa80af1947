// Logins, per-group access and the TLS settings: the keywords of the main
// configuration (TLSCertificate, TLSKey, ListenTLS, NNTPSPort, Users, Access,
// AllowPlainAuth, PostLimit), the users file and password hashes.
//
// Threads: the settings are written by the main thread while the
// configuration is read at start-up and are read-only afterwards. The user
// table is replaced by the main thread at start-up and on each reload
// (SIGHUP, Rescan); sessions take a reference to the table of the moment
// (UsersNow), which stays valid for as long as they hold it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "config/access.h"

extern char TlsCertN[256];   // TLSCertificate: PEM certificate and chain ("" = no TLS)
extern char TlsKeyN[256];    // TLSKey: PEM key ("" = in the certificate file)
extern ListenAddr_ ListenTlsAddrs[LISTEN_MAX];
extern int NListenTls;       // ListenTLS addresses; 0: no implicit TLS
extern int NNTPSPort;        // port of the ListenTLS addresses (563)
extern char UsersN[256];     // Users: the users file ("" = no logins)
// Access: what a reader without a login may read and post to. Set says an
// Access line was given.
extern bool AccessSet;
extern std::string AccessRead;  // wildmat; "" = nothing
extern std::string AccessPost;  // wildmat; "" = nothing
extern bool AllowPlainAuth;     // passwords may be sent in clear from anywhere
extern int PostLimitN;          // posts of a user ...
extern int PostLimitMin;        // ... within so many minutes (10 in 10)

// Reads one keyword of the main configuration (kw upper-cased; rest is what
// follows the value on the line). -1: not a keyword of this module; 0: bad
// value (complaint printed); 1: taken.
int AuthKeyword(const char* kw, const char* value, const char* rest);
// Puts every setting above back to its default.
void AuthDefaults();
// Checks the settings together once the whole configuration is read, then
// loads the users file; 0, or -1 with a "- " complaint printed.
int AuthConfigCheck(bool full_commands);

// One line of the users file.
struct User_ {
  std::string login;
  std::string hash;   // crypt(3) string
  std::string name;   // the real name posts are written under
  std::string addr;   // FidoNet point address, or ""
  std::string read;   // wildmat of readable groups ("*" when not given)
  std::string post;   // wildmat of groups to post to ("" = where posting allows)
  bool post_given = false;
};
struct UserTable_ {
  std::vector<User_> users;
  const User_* Find(const char* login) const;
};

// Parses a users file: one user a line, "LOGIN HASH "Real Name" [ADDRESS]
// [read=WILDMAT] [post=WILDMAT]", '#' starts a comment. False with *err
// "FILE:LINE: reason" for the first line that does not parse.
bool ParseUsers(const char* file, UserTable_* out, std::string* err);
// Reads UsersN again and makes it the current table; false (with *err) keeps
// the old one.
bool UsersLoad(std::string* err);
// The current table (empty without Users).
std::shared_ptr<const UserTable_> UsersNow();

// True when pass matches the crypt(3) string hash.
bool PasswordOk(const std::string& hash, const char* pass);
// A new yescrypt hash of pass, or "" on failure.
std::string HashPassword(const char* pass);
// orvex -p: reads a password (without echo from a terminal) and prints its
// hash; the exit status.
int PrintPasswordHash();
