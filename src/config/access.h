// Listening and access: the addresses the server listens on, the Allow/Deny
// rules for client addresses, idle time-outs, the per-address session limit,
// the operator password and whether client host names are looked up. The
// settings are read from the main configuration on the main thread during
// start-up and are read-only afterwards; the checks below only read them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// One listening address: an IPv6 address, or (v6 false) an IPv4 address in
// its IPv4-mapped form. "*" gives two entries, 0.0.0.0 and ::.
struct ListenAddr_ {
  bool v6 = false;
  unsigned char a[16]{};
};
constexpr int LISTEN_MAX = 16;
extern ListenAddr_ ListenAddrs[LISTEN_MAX];
extern int NListen;  // 0: every IPv4 address
// Adds the addresses of one Listen-like line (kw, as "Listen", names it in
// complaints) to addrs, which holds *count of LISTEN_MAX; false with a
// complaint printed.
bool AddListenTo(const char* kw, const char* value, ListenAddr_* addrs, int* count);

// An Allow or Deny line: a network in IPv4-mapped IPv6 form and its prefix.
struct AccRule_ {
  unsigned char net[16];
  int bits;
  bool allow;
};
constexpr int ACC_RULES_MAX = 256;
extern AccRule_ AccRules[ACC_RULES_MAX];
extern int NAccRules;

extern int IdleTimeout;         // seconds; 0: none
extern int MaxPerHost;          // sessions from one address; 0: no limit
extern char AdminPassword[128]; // "" : .ADMIN needs no argument
extern bool ResolveHosts;       // look up client host names (true)

// Reads one keyword of the main configuration (kw upper-cased). -1: not a
// keyword of this module; 0: bad value (complaint printed); 1: taken.
int AccessKeyword(const char* kw, const char* value);
// Puts every setting above back to its default.
void AccessDefaults();

// 16-byte key of a peer address: IPv6 as it is, IPv4 (plain or mapped) as
// IPv4-mapped IPv6. False for any other family.
bool AddrKey(const sockaddr* sa, unsigned char key[16]);
// True when the rules let the address in: the first rule that matches
// decides; no match lets it in unless there is an Allow line.
bool AccessAllowed(const unsigned char key[16]);
// True for the loopback addresses of the operator: 127.0.0.1 and ::1.
bool IsOperatorAddr(const unsigned char key[16]);
// True when arg is the operator password; takes the same time for every
// argument of a given length, however much of it matches. The comparison
// ignores case: without the standard command mode the whole command line is
// upper-cased before it reaches the handler.
bool AdminPasswordOk(const char* arg);
// A ".ADMIN word" line (when a password is set) or an "AUTHINFO PASS" or
// "AUTHINFO SASL" line with its argument replaced by asterisks, written into
// out; for any other line `line` itself. Keeps passwords out of every log
// line and echo.
const char* MaskAdminLine(const char* line, char* out, size_t outsz);
