// Listening and access: the addresses the server listens on, the Allow/Deny
// rules for client addresses, idle time-outs, the per-address (or
// per-network) session limit, the operator password, whether client host
// names are looked up, and the masking of secrets in echoed lines. The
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

// An Allow or Deny line: a network in IPv4-mapped IPv6 form and its prefix
// (of the 128 bits; an IPv4 rule counts the 96 bits of the mapped prefix).
// v4 tells which family the rule is for: a rule only ever matches clients
// of its own family.
struct AccRule_ {
  unsigned char net[16];
  int bits;
  bool allow;
  bool v4;
};
constexpr int ACC_RULES_MAX = 256;
extern AccRule_ AccRules[ACC_RULES_MAX];
extern int NAccRules;

extern int IdleTimeout;         // seconds; 0: none
extern int MaxPerHost;          // sessions from one address; 0: no limit
// MaxPerNet: the prefix lengths (IPv4, IPv6) of the networks whose sessions
// count together against MaxPerHost; 32 and 128 (the default) count each
// address on its own.
extern int PerNet4;
extern int PerNet6;
extern char AdminPassword[128]; // "" : .ADMIN needs no argument
extern bool ResolveHosts;       // look up client host names (true)

// Reads one keyword of the main configuration (kw upper-cased; value its
// first word, rest what follows that word on the line). -1: not a keyword of
// this module; 0: bad value (complaint printed); 1: taken.
int AccessKeyword(const char* kw, const char* value, const char* rest = "");
// Puts every setting above back to its default.
void AccessDefaults();

// 16-byte key of a peer address: IPv6 as it is, IPv4 (plain or mapped) as
// IPv4-mapped IPv6. False for any other family.
bool AddrKey(const sockaddr* sa, unsigned char key[16]);
// True when the rules let the address in: the first rule that matches
// decides; no match lets it in unless there is an Allow line. An IPv4
// client (its key IPv4-mapped) is matched by IPv4 rules only, an IPv6
// client by IPv6 rules only.
bool AccessAllowed(const unsigned char key[16]);
// True when MaxPerNet makes the sessions of key's network count together.
bool CountsByNet(const unsigned char key[16]);
// True when both addresses are of one family and lie in one network of the
// MaxPerNet prefix of that family (the same address without MaxPerNet).
bool SameNet(const unsigned char a[16], const unsigned char b[16]);
// True for the loopback addresses of the operator: 127.0.0.1 and ::1.
bool IsOperatorAddr(const unsigned char key[16]);
// True when arg is the operator password; takes the same time for every
// argument of a given length, however much of it matches. The comparison
// ignores case: without the standard command mode the whole command line is
// upper-cased before it reaches the handler.
bool AdminPasswordOk(const char* arg);
// The one mask of secrets for every echo and log line of a received line:
// the line with its secret argument replaced by "*****", written into out,
// or `line` itself when it holds none. The words are found as the command
// dispatcher finds them (blanks and tabs separate words, leading ones
// included; case is ignored): the argument of ".ADMIN" when a password is
// set, and whatever follows "AUTHINFO PASS" or "AUTHINFO SASL" always. The
// mask runs to the end of the line (up to a CR or LF, which are kept).
// Control bytes other than a tab and that CR LF, which a terminal showing
// the screen log would act on, are shown as '?'.
const char* MaskSecrets(const char* line, char* out, size_t outsz);
// The same mask under its first name.
inline const char* MaskAdminLine(const char* line, char* out, size_t outsz) {
  return MaskSecrets(line, out, outsz);
}
