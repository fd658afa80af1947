// The logins' and TLS keywords and the users file reader (see users.h).
#include "config/users.h"

#include <crypt.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "config/wildmat.h"
#include "platform/tls.h"

// Reads the login, access and TLS keywords into globals, loads the users file into a table, and
// makes and checks password hashes. AuthKeyword takes one configuration line at a time, in
// whatever order they come; AuthConfigCheck judges the settings together afterwards and loads the
// certificate, then the users. UsersLoad fills a new table on the side and swaps it in under a
// lock, so a session that holds the pointer from UsersNow goes on reading the table it started
// with. The plain settings have no lock and must be complete before sessions run.
char TlsCertN[256] = "";
char TlsKeyN[256] = "";
ListenAddr_ ListenTlsAddrs[LISTEN_MAX];
int NListenTls = 0;
int NNTPSPort = 563;
char UsersN[256] = "";
bool AccessSet = false;
std::string AccessRead = "*";
std::string AccessPost;
bool AllowPlainAuth = false;
int PostLimitN = 10;
int PostLimitMin = 10;

namespace {

std::mutex& TableLock() {
  // Allocated once and not freed, so a thread still running while the process exits cannot meet a
  // destroyed mutex. The table pointer below is kept the same way.
  static std::mutex* m = new std::mutex;
  return *m;
}
// The current user table; replaced under TableLock, never changed in place.
std::shared_ptr<const UserTable_>& Table() {
  // Starts with an empty table, so UsersNow has something to return before a users file is loaded.
  // Hold TableLock for as long as the returned reference is used.
  static auto* t = new std::shared_ptr<const UserTable_>(std::make_shared<UserTable_>());
  return *t;
}

bool SetFile(char* field, size_t size, const char* name, const char* value) {
  size_t n = strlen(value);
  if (n == 0 || n >= size) {
    printf("- %s needs a file name of at most %zu characters !\n", name, size - 1);
    return false;
  }
  memcpy(field, value, n + 1);  // a real path: kept as written
  return true;
}

// Whole number from lo to hi, digits only.
bool Number(const char* s, size_t n, int lo, int hi, int* out) {
  // Nine digits at most keep v within an int (999999999). *out is written only on success, so a
  // setting passed in directly survives a bad value.
  if (n == 0 || n > 9) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// "read=W" or "post=W": the wildmat into *read or *post. An empty wildmat
// means nothing. False for anything else or a malformed wildmat.
bool RuleWord(const std::string& w, std::string* read, std::string* post, bool* post_given) {
  std::string* to = nullptr;
  if (strncasecmp(w.c_str(), "read=", 5) == 0) to = read;
  if (strncasecmp(w.c_str(), "post=", 5) == 0) {
    to = post;
    // Tells "post=", which allows no group, from a line without a post rule; both leave the
    // wildmat empty.
    if (post_given) *post_given = true;
  }
  if (!to) return false;
  std::string v = w.substr(5);
  // WildValid refuses an empty pattern, so the empty value that means "no groups" has to bypass
  // it.
  if (!v.empty() && !WildValid(v.c_str())) return false;
  *to = v;
  return true;
}

// zone:net/node[.point][@domain]
bool FtnAddress(const std::string& a) {
  size_t i = 0;
  // Takes up to five digits and fails on none. A sixth digit is left where a separator or the end
  // is expected, which refuses the address.
  auto digits = [&]() {
    size_t b = i;
    while (i < a.size() && a[i] >= '0' && a[i] <= '9' && i - b < 5) ++i;
    return i > b;
  };
  // The bounds test must come before a[i++], which both checks the separator and steps over it.
  if (!digits() || i >= a.size() || a[i++] != ':') return false;
  if (!digits() || i >= a.size() || a[i++] != '/') return false;
  if (!digits()) return false;
  if (i < a.size() && a[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < a.size() && a[i] == '@') {
    if (++i == a.size()) return false;
    for (; i < a.size(); ++i)
      if (!isalnum(static_cast<unsigned char>(a[i])) && a[i] != '.' && a[i] != '-' && a[i] != '_') return false;
  }
  return i == a.size();
}

// A hash of one of the strong methods that libcrypt can check.
bool UsableHash(const std::string& h) {
  static const char* const kinds[] = {"$y$", "$gy$", "$7$", "$6$", "$2b$", "$2y$", "$2a$"};
  bool known = false;
  for (const char* k : kinds) known = known || h.compare(0, strlen(k), k) == 0;
  // The prefix list limits the methods accepted; crypt_checksalt then has libcrypt confirm that it
  // can work with the setting in the string.
  return known && crypt_checksalt(h.c_str()) == CRYPT_SALT_OK;
}

// Splits a users-file line into words: blanks separate them, a word that
// starts with '"' runs to the next '"'. False for an unclosed quote.
bool Words(const char* p, std::vector<std::string>* out, std::vector<bool>* quoted) {
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    // A '#' or a quote counts only at the start of a word: a#b stays one word, and read="a b"
    // splits at the blank into two unquoted words.
    if (!*p || *p == '#') return true;
    if (*p == '"') {
      const char* e = strchr(p + 1, '"');
      if (!e) return false;
      out->emplace_back(p + 1, e);
      quoted->push_back(true);
      p = e + 1;
      continue;
    }
    const char* e = p + strcspn(p, " \t");
    out->emplace_back(p, e);
    quoted->push_back(false);
    p = e;
  }
}

// One line of the users file into *u; "" when it parsed, else the reason.
std::string UserLine(const char* line, User_* u) {
  std::vector<std::string> w;
  std::vector<bool> q;
  if (!Words(line, &w, &q)) return "unclosed quote";
  if (w.size() < 3) return "LOGIN HASH \"Real Name\" expected";
  // The quoted flags run parallel to the words. The name must be in quotes even when it is a
  // single word, and the login and hash must not be.
  if (q[0] || q[1] || !q[2]) return "LOGIN HASH \"Real Name\" expected";
  u->login = w[0];
  u->hash = w[1];
  u->name = w[2];
  // The default is set before the rules are read, so an explicit "read=" can still empty it.
  u->read = "*";
  if (u->login.size() > 64) return "login longer than 64 characters";
  if (!UsableHash(u->hash)) return "not a yescrypt, SHA-512 or bcrypt hash";
  if (u->name.empty() || u->name.size() > 35) return "real name empty or longer than 35 characters";
  for (size_t i = 3; i < w.size(); ++i) {
    if (q[i]) return "unexpected quoted word";
    // Rules may come in any order and the last of a kind wins, but an address is accepted only
    // directly after the name.
    if (w[i].find('=') != std::string::npos) {
      if (!RuleWord(w[i], &u->read, &u->post, &u->post_given)) return "bad rule " + w[i];
    } else if (i == 3 && FtnAddress(w[i])) {
      u->addr = w[i];
    } else {
      return "not a FidoNet address: " + w[i];
    }
  }
  return "";
}

}  // namespace

const User_* UserTable_::Find(const char* login) const {
  // Logins compare with case. The pointer leads into the vector, so it is good only while the
  // table is held and no user is added.
  for (const User_& u : users)
    if (u.login == login) return &u;
  return nullptr;
}

void AuthDefaults() {
  TlsCertN[0] = TlsKeyN[0] = 0;
  for (ListenAddr_& a : ListenTlsAddrs) a = ListenAddr_{};
  NListenTls = 0;
  NNTPSPort = 563;
  UsersN[0] = 0;
  AccessSet = false;
  AccessRead.assign(1, '*');  // not = "*": a false -Wrestrict of GCC 12 at -O3
  AccessPost.clear();
  AllowPlainAuth = false;
  PostLimitN = PostLimitMin = 10;
  std::lock_guard<std::mutex> lk(TableLock());
  Table() = std::make_shared<UserTable_>();
}

int AuthKeyword(const char* kw, const char* value, const char* rest) {
  // SetFile's true and false turn into 1 (taken) and 0 (bad value) here.
  if (!strcmp(kw, "TLSCERTIFICATE")) return SetFile(TlsCertN, sizeof TlsCertN, "TLSCertificate", value);
  if (!strcmp(kw, "TLSKEY")) return SetFile(TlsKeyN, sizeof TlsKeyN, "TLSKey", value);
  if (!strcmp(kw, "USERS")) return SetFile(UsersN, sizeof UsersN, "Users", value);
  if (!strcmp(kw, "LISTENTLS")) return AddListenTo("ListenTLS", value, ListenTlsAddrs, &NListenTls);
  if (!strcmp(kw, "NNTPSPORT")) {
    if (Number(value, strlen(value), 1, 65535, &NNTPSPort)) return 1;
    printf("- Bad value for NNTPSPORT, %s (a port from 1 to 65535) !\n", value);
    return 0;
  }
  if (!strcmp(kw, "ALLOWPLAINAUTH")) {
    if (!strcasecmp(value, "yes") || !strcasecmp(value, "no")) {
      AllowPlainAuth = !strcasecmp(value, "yes");
      return 1;
    }
    printf("- Bad value for ALLOWPLAINAUTH, %s (yes or no) !\n", value);
    return 0;
  }
  if (!strcmp(kw, "POSTLIMIT")) {
    const char* slash = strchr(value, '/');
    // Both halves are parsed into locals first, so "20/0" fails on the minutes and leaves the old
    // limit whole.
    int n = 0, m = 0;
    if (slash && Number(value, size_t(slash - value), 1, 100000, &n) &&
        Number(slash + 1, strlen(slash + 1), 1, 1440, &m)) {
      PostLimitN = n;
      PostLimitMin = m;
      return 1;
    }
    printf("- Bad value for POSTLIMIT, %s (POSTS/MINUTES, as 10/10) !\n", value);
    return 0;
  }
  if (!strcmp(kw, "ACCESS")) {
    std::vector<std::string> w;
    std::vector<bool> q;
    // value is only the first word of the line, so the remainder is joined on again before
    // splitting.
    std::string line = std::string(value) + " " + (rest ? rest : "");
    // A rule left out gets these defaults: read everything, post nothing. Each valid Access line
    // replaces both settings, not just the one it names.
    std::string read = "*", post;
    bool ok = Words(line.c_str(), &w, &q) && !w.empty();
    for (size_t i = 0; ok && i < w.size(); ++i) ok = !q[i] && RuleWord(w[i], &read, &post, nullptr);
    if (!ok) {
      printf("- Bad value for ACCESS, %s (read=WILDMAT post=WILDMAT) !\n", line.c_str());
      return 0;
    }
    AccessSet = true;
    AccessRead = read;
    AccessPost = post;
    return 1;
  }
  return -1;
}

int AuthConfigCheck(bool full_commands) {
  auto fail = [](const char* text) {
    printf("- %s !\n", text);
    fflush(stdout);
    return -1;
  };
  if ((UsersN[0] || AccessSet) && !full_commands) return fail("Users and Access need Commands rfc3977");
  if (NListenTls && !TlsCertN[0]) return fail("ListenTLS needs TLSCertificate");
  if (TlsKeyN[0] && !TlsCertN[0]) return fail("TLSKey needs TLSCertificate");
  std::string err;
  if (TlsCertN[0] && !TlsLoad(TlsCertN, TlsKeyN, &err)) return fail(err.c_str());
  // Users come last, so a failed TLS check leaves the current table as it was.
  if (UsersN[0] && !UsersLoad(&err)) return fail(err.c_str());
  return 0;
}

bool ParseUsers(const char* file, UserTable_* out, std::string* err) {
  FILE* f = fopen(file, "r");
  if (!f) {
    *err = std::string(file) + ": cannot open the users file";
    return false;
  }
  // After a failure out holds the users before the bad line, so a caller must drop it, as
  // UsersLoad does.
  out->users.clear();
  char buf[2048];
  int ln = 0;
  bool ok = true;
  while (ok && fgets(buf, sizeof buf, f)) {
    ++ln;
    size_t n = strlen(buf);
    // A full buffer without a newline is a line cut short; fgets would deliver its remainder as if
    // it were the next user.
    if (n == sizeof buf - 1 && buf[n - 1] != '\n') {
      *err = std::string(file) + ":" + std::to_string(ln) + ": line too long";
      ok = false;
      break;
    }
    buf[strcspn(buf, "\r\n")] = 0;
    const char* p = buf + strspn(buf, " \t");
    if (!*p || *p == '#') continue;
    User_ u;
    std::string why = UserLine(p, &u);
    // Find looks through the users accepted so far, so the second of two equal logins is the one
    // reported.
    if (why.empty() && out->Find(u.login.c_str())) why = "login " + u.login + " given twice";
    if (!why.empty()) {
      *err = std::string(file) + ":" + std::to_string(ln) + ": " + why;
      ok = false;
    } else {
      out->users.push_back(std::move(u));
    }
  }
  fclose(f);
  return ok;
}

bool UsersLoad(std::string* err) {
  // Parsing happens outside the lock, which covers only the swap, so sessions do not wait on the
  // file. A parse failure returns before the table is touched.
  auto t = std::make_shared<UserTable_>();
  if (!ParseUsers(UsersN, t.get(), err)) return false;
  std::lock_guard<std::mutex> lk(TableLock());
  Table() = std::move(t);
  return true;
}

std::shared_ptr<const UserTable_> UsersNow() {
  // The lock covers the copy of the shared pointer; the caller's copy then keeps the table alive
  // through later reloads.
  std::lock_guard<std::mutex> lk(TableLock());
  return Table();
}

bool PasswordOk(const std::string& hash, const char* pass) {
  // crypt_data is tens of kilobytes, so it goes on the heap; make_unique also zeroes it, as
  // crypt_r requires before first use.
  auto d = std::make_unique<crypt_data>();
  // The stored hash serves as the setting: crypt_r takes method, cost and salt from it, so the
  // right password reproduces the same string. Failure gives null or a text starting with '*'.
  const char* r = crypt_r(pass, hash.c_str(), d.get());
  if (!r || r[0] == '*') return false;
  // Compared in full, however early the texts differ.
  size_t n = strlen(r);
  // Unequal lengths already make diff nonzero. In the loop a differing byte sets bits that later
  // equal bytes cannot clear.
  unsigned diff = static_cast<unsigned>(n != hash.size());
  for (size_t i = 0; i < n && i < hash.size(); ++i) diff |= static_cast<unsigned char>(r[i] ^ hash[i]);
  // r points into this block, so the wipe must follow the comparison. Unlike memset,
  // explicit_bzero is not optimised away.
  explicit_bzero(d.get(), sizeof *d);
  return diff == 0;
}

std::string HashPassword(const char* pass) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Count 0 selects the method's default cost, and the null byte source makes libcrypt draw the
  // salt from the system's random generator.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return "";
  auto d = std::make_unique<crypt_data>();
  const char* r = crypt_r(pass, setting, d.get());
  // Copied out before the wipe below, which clears the memory r points to.
  std::string out = r && r[0] != '*' ? r : "";
  explicit_bzero(d.get(), sizeof *d);
  return out;
}

int PrintPasswordHash() {
  const bool tty = isatty(0);
  termios old{};
  // The prompt and messages go to stderr, so stdout carries only the hash and can be redirected.
  if (tty) {
    fputs("Password: ", stderr);
    fflush(stderr);
    tcgetattr(0, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards what was typed before echo went off, so it does not become part of
    // the password.
    tcsetattr(0, TCSAFLUSH, &quiet);
  }
  char pass[512];
  bool got = fgets(pass, sizeof pass, stdin) != nullptr;
  if (tty) {
    // Echo is restored before the result is looked at, so the error returns below leave the
    // terminal usable.
    tcsetattr(0, TCSAFLUSH, &old);
    fputs("\n", stderr);
  }
  pass[strcspn(pass, "\r\n")] = 0;
  if (!got || !pass[0]) {
    fputs("orvex: no password given\n", stderr);
    return 1;
  }
  std::string h = HashPassword(pass);
  explicit_bzero(pass, sizeof pass);
  if (h.empty()) {
    fputs("orvex: cannot make a hash\n", stderr);
    return 1;
  }
  printf("%s\n", h.c_str());
  fflush(stdout);
  return 0;
}
