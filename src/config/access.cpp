// Listening and access settings and the Allow/Deny rules applied to client
// addresses (see access.h).
#include "config/access.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>

// Keeps the access settings and turns configuration lines into them, then answers questions about
// client addresses against the result. Every address becomes a 16-byte key, IPv4 in its mapped
// form, so rules, session networks and the operator check all compare keys byte by byte.
// AccessKeyword fills the tables and limits; AddrKey makes the key of a peer, which AccessAllowed,
// SameNet and IsOperatorAddr then take. The password set here serves both the operator check and
// the masking of echoed lines. The settings have no lock, so they must be complete before other
// threads read them.
ListenAddr_ ListenAddrs[LISTEN_MAX];
int NListen = 0;
AccRule_ AccRules[ACC_RULES_MAX];
int NAccRules = 0;
int IdleTimeout = 0;
int MaxPerHost = 0;
int PerNet4 = 32;
int PerNet6 = 128;
char AdminPassword[128] = "";
bool ResolveHosts = true;

// These values must stay equal to the initialisers above. Listen, Allow and Deny lines append to
// their tables, so a second reading without this reset would add to the first one's entries.
void AccessDefaults() {
  for (ListenAddr_& a : ListenAddrs) a = ListenAddr_{};
  NListen = 0;
  memset(AccRules, 0, sizeof AccRules);
  NAccRules = 0;
  IdleTimeout = 0;
  MaxPerHost = 0;
  PerNet4 = 32;
  PerNet6 = 128;
  AdminPassword[0] = 0;
  ResolveHosts = true;
}

namespace {

const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

void MapV4(const in_addr& a4, unsigned char out[16]) {
  memcpy(out, kMapped, 12);
  memcpy(out + 12, &a4, 4);
}

// An IPv4 address kept in its IPv4-mapped form.
bool IsMapped(const unsigned char key[16]) { return memcmp(key, kMapped, 12) == 0; }

// Whether the first `bits` bits of a and b agree.
bool SamePrefix(const unsigned char a[16], const unsigned char b[16], int bits) {
  // Goes byte by byte, with keep the prefix bits left at byte i. For bits = 100, bytes 0 to 11 are
  // compared whole, byte 12 has keep = 4 and mask 0xF0, and byte 13 has keep = -4, which ends the
  // loop. With 0 bits any two keys agree.
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;
    if (keep <= 0) break;
    unsigned char m = keep >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - keep));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

// An IPv4 or IPv6 address, the latter optionally in brackets. *v4 tells
// which one it was; out holds the 16-byte key.
bool ParseAddr(const char* s, unsigned char out[16], bool* v4) {
  char buf[64];
  size_t n = strlen(s);
  if (n >= sizeof buf) return false;
  memcpy(buf, s, n + 1);
  if (n >= 2 && buf[0] == '[' && buf[n - 1] == ']') {
    buf[n - 1] = 0;
    // Moves n - 1 bytes so that the new terminator comes along: "[::1]" has n = 5, and the 4 bytes
    // moved are "::1" and its NUL.
    memmove(buf, buf + 1, n - 1);
  }
  in_addr a4;
  if (inet_pton(AF_INET, buf, &a4) == 1) {
    MapV4(a4, out);
    *v4 = true;
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, buf, &a6) == 1) {
    memcpy(out, &a6, 16);
    *v4 = false;
    return true;
  }
  return false;
}

// Whole decimal number without sign or trailing text, at most max.
bool ParseCount(const char* s, int max, int* out) {
  if (!*s) return false;
  long v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    // Tested after each digit, so v never grows past max * 10 + 9 however long the text is. On
    // failure *out keeps its old value, so a refused line leaves the setting as it was.
    if (v > max) return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// Checks everything before taking a slot, so a refused line leaves the table unchanged. Rules are
// stored in the order read, which matters because AccessAllowed stops at the first match.
bool AddRule(const char* kw, const char* value, bool allow) {
  char addr[64];
  const char* slash = strchr(value, '/');
  size_t n = slash ? size_t(slash - value) : strlen(value);
  unsigned char net[16];
  bool v4 = false;
  int bits = -1;
  bool ok = n < sizeof addr;
  if (ok) {
    memcpy(addr, value, n);
    addr[n] = 0;
    ok = ParseAddr(addr, net, &v4);
  }
  if (ok) {
    int max = v4 ? 32 : 128;
    bits = max;
    if (slash) ok = ParseCount(slash + 1, max, &bits);
    if (v4) bits += 96;
    // Written in the IPv4-mapped form, a network inside the mapped range is
    // an IPv4 network.
    if (!v4 && bits >= 96 && IsMapped(net)) v4 = true;
  }
  if (!ok) {
    printf("- Bad network for %s, %s (address or address/prefix) !\n", kw, value);
    return false;
  }
  if (NAccRules >= ACC_RULES_MAX) {
    printf("- Too many Allow/Deny lines (at most %d) !\n", ACC_RULES_MAX);
    return false;
  }
  AccRule_& r = AccRules[NAccRules++];
  // Bits past the prefix are cleared, so that 10.1.2.3/8 means 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    int keep = bits - 8 * i;
    unsigned char m = keep >= 8 ? 0xFF : keep <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - keep));
    r.net[i] = net[i] & m;
  }
  r.bits = bits;
  r.allow = allow;
  r.v4 = v4;
  return true;
}

// An IPv6 rule, even ::/0, never matches an IPv4 client, nor an IPv4 rule
// an IPv6 one.
bool InNet(const unsigned char key[16], const AccRule_& r) {
  return IsMapped(key) == r.v4 && SamePrefix(key, r.net, r.bits);
}

// "MaxPerNet PREFIXLEN4 PREFIXLEN6": both numbers, nothing after them.
bool SetPerNet(const char* value, const char* rest) {
  char six[16];
  size_t skip = strspn(rest, " \t");
  size_t n = strcspn(rest + skip, " \t");
  int p4 = 0, p6 = 0;
  // The word must fit, and only blanks may follow it. A missing second number gives an empty word,
  // which ParseCount refuses.
  bool ok = n < sizeof six && rest[skip + n + strspn(rest + skip + n, " \t")] == 0;
  if (ok) {
    memcpy(six, rest + skip, n);
    six[n] = 0;
    ok = ParseCount(value, 32, &p4) && ParseCount(six, 128, &p6);
  }
  if (!ok) {
    printf("- Bad value for MAXPERNET, %s %s (IPv4 prefix 0 to 32, then IPv6 prefix 0 to 128) !\n", value,
           rest + skip);
    return false;
  }
  // Both are set only after both have parsed, so a bad IPv6 prefix doesn't leave a new IPv4 one
  // behind.
  PerNet4 = p4;
  PerNet6 = p6;
  return true;
}

}  // namespace

bool AddListenTo(const char* kw, const char* value, ListenAddr_* addrs, int* count) {
  // Hides the global of the same name: from here on NListen is the count of the caller's list.
  int& NListen = *count;
  char up[32];
  snprintf(up, sizeof up, "%s", kw);
  for (char* p = up; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  if (!strcmp(value, "*")) {
    // "*" takes two entries, so it needs two free slots; with 15 of 16 used it is refused and
    // neither is added.
    if (NListen + 2 > LISTEN_MAX) {
      printf("- Too many %s lines (at most %d addresses) !\n", kw, LISTEN_MAX);
      return false;
    }
    ListenAddr_& a = addrs[NListen++];
    a = ListenAddr_{};
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    MapV4(any, a.a);
    ListenAddr_& b = addrs[NListen++];
    b = ListenAddr_{};
    b.v6 = true;  // :: (all zero)
    return true;
  }
  unsigned char k[16];
  bool v4 = false;
  if (!ParseAddr(value, k, &v4)) {
    printf("- Bad address for %s, %s (an IPv4 or IPv6 address, or *) !\n", up, value);
    return false;
  }
  if (NListen >= LISTEN_MAX) {
    printf("- Too many %s lines (at most %d addresses) !\n", kw, LISTEN_MAX);
    return false;
  }
  ListenAddr_& a = addrs[NListen++];
  a.v6 = !v4;
  memcpy(a.a, k, 16);
  return true;
}

// The -1 at the end lets DoKeyword offer the word to the next module, while 0 makes it stop the
// reading.
int AccessKeyword(const char* kw, const char* value, const char* rest) {
  if (!strcmp(kw, "LISTEN")) return AddListenTo("Listen", value, ListenAddrs, &NListen) ? 1 : 0;
  if (!strcmp(kw, "ALLOW")) return AddRule(kw, value, true) ? 1 : 0;
  if (!strcmp(kw, "DENY")) return AddRule(kw, value, false) ? 1 : 0;
  // The upper limit gives 2,000,000,000 ms, below the int maximum of 2,147,483,647.
  if (!strcmp(kw, "IDLETIMEOUT")) {
    // Seconds as milliseconds must fit an int.
    if (ParseCount(value, 2000000, &IdleTimeout)) return 1;
    printf("- Bad value for IDLETIMEOUT, %s (seconds, 0 to 2000000) !\n", value);
    return 0;
  }
  if (!strcmp(kw, "MAXPERHOST")) {
    if (ParseCount(value, 1000000, &MaxPerHost)) return 1;
    printf("- Bad value for MAXPERHOST, %s (sessions, 0 for no limit) !\n", value);
    return 0;
  }
  if (!strcmp(kw, "MAXPERNET")) return SetPerNet(value, rest ? rest : "") ? 1 : 0;
  if (!strcmp(kw, "ADMINPASSWORD")) {
    size_t n = strlen(value);
    if (n == 0 || n >= sizeof AdminPassword) {
      printf("- Bad value for ADMINPASSWORD (1 to %zu characters, no blanks or ';') !\n",
             sizeof AdminPassword - 1);
      return 0;
    }
    memcpy(AdminPassword, value, n + 1);
    return 1;
  }
  if (!strcmp(kw, "RESOLVEHOSTS")) {
    if (!strcasecmp(value, "yes")) {
      ResolveHosts = true;
      return 1;
    }
    if (!strcasecmp(value, "no")) {
      ResolveHosts = false;
      return 1;
    }
    printf("- Bad value for RESOLVEHOSTS, %s (yes or no) !\n", value);
    return 0;
  }
  return -1;
}

bool AddrKey(const sockaddr* sa, unsigned char key[16]) {
  if (sa->sa_family == AF_INET) {
    MapV4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, key);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    memcpy(key, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
  }
  return false;
}

bool AccessAllowed(const unsigned char key[16]) {
  bool any_allow = false;
  for (int i = 0; i < NAccRules; ++i) {
    if (InNet(key, AccRules[i])) return AccRules[i].allow;
    any_allow = any_allow || AccRules[i].allow;
  }
  return !any_allow;
}

bool CountsByNet(const unsigned char key[16]) { return IsMapped(key) ? PerNet4 < 32 : PerNet6 < 128; }

bool SameNet(const unsigned char a[16], const unsigned char b[16]) {
  const bool v4 = IsMapped(a);
  if (v4 != IsMapped(b)) return false;
  return SamePrefix(a, b, v4 ? 96 + PerNet4 : PerNet6);
}

bool IsOperatorAddr(const unsigned char key[16]) {
  static const unsigned char v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(key, v4, 16) == 0 || memcmp(key, v6, 16) == 0;
}

namespace {
unsigned char Up(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
}  // namespace

bool AdminPasswordOk(const char* arg) {
  if (!arg) arg = "";
  size_t pn = strlen(AdminPassword), an = strlen(arg);
  // Every byte of the argument is looked at, whatever the password holds.
  unsigned diff = static_cast<unsigned>(pn != an);
  for (size_t i = 0; i < an; ++i) {
    unsigned char p = i < pn ? static_cast<unsigned char>(AdminPassword[i]) : 0;
    diff |= static_cast<unsigned>(Up(p) ^ Up(static_cast<unsigned char>(arg[i])));
  }
  // With no password set, an empty argument leaves diff at 0; the test of pn makes that a refusal.
  return diff == 0 && pn != 0;
}

namespace {
// The word at p (after any blanks and tabs) as the dispatcher takes it:
// *start and *len; returns what follows it.
const char* Word(const char* p, const char** start, size_t* len) {
  p += strspn(p, " \t");
  *start = p;
  *len = strcspn(p, " \t\r\n");
  return p + *len;
}
// The length is compared first because w isn't terminated at n, and a mere prefix such as "PAS"
// must not match.
bool Is(const char* w, size_t n, const char* name) { return n == strlen(name) && strncasecmp(w, name, n) == 0; }
}  // namespace

namespace {
// A byte a terminal acts on instead of showing it; a tab and the CR LF that
// ends a line are shown as they are.
bool Control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F; }

// The line with its secret masked, or `line` itself when it holds none.
const char* Masked(const char* line, char* out, size_t outsz) {
  const char* w;
  size_t n;
  const char* p = Word(line, &w, &n);
  if (Is(w, n, ".ADMIN")) {
    if (!AdminPassword[0]) return line;
  } else if (Is(w, n, "AUTHINFO")) {
    p = Word(p, &w, &n);
    if (!Is(w, n, "PASS") && !Is(w, n, "SASL")) return line;
  } else {
    return line;
  }
  // p is just past the word whose argument is the secret.
  const char* arg = p + strspn(p, " \t");
  size_t end = strcspn(arg, "\r\n");
  if (end == 0) return line;
  snprintf(out, outsz, "%.*s*****%s", static_cast<int>(arg - line), line, arg + end);
  return out;
}
}  // namespace

const char* MaskSecrets(const char* line, char* out, size_t outsz) {
  const char* m = Masked(line, out, outsz);
  const char* c = m;
  while (*c && !Control(static_cast<unsigned char>(*c))) ++c;
  if (!*c) return m;
  // A client's escape sequences would act on the sysop's terminal through
  // the screen log: every such byte is shown as '?'.
  if (m != out) snprintf(out, outsz, "%s", m);
  for (char* q = out; *q; ++q)
    if (Control(static_cast<unsigned char>(*q))) *q = '?';
  return out;
}
