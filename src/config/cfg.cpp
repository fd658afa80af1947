// The reader of the server's own configuration and of a Squish area list
// (see cfg.h).
#include "config/cfg.h"
#include "config/cfgread.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/access.h"
#include "config/chrs.h"
#include "config/fidocfg.h"
#include "config/users.h"
#include "config/postcfg.h"
#include "platform/sys.h"

char SquishConfigN[256] = "SQUISH.CFG";
char FidoConfigN[256] = "";
char LogFN[256] = "";
int NNTPPort = 119;
int MaxThreads = 2;
char EncN[256] = "";
unsigned char enc_bf[128] = {0};
int Rescan = 0;
int ArtNumbers = 0;
int AreaCacheMb = 0;
bool KeepTexts = true;
int CmdSet = CMDS_CLASSIC;
char DescN[256] = "";
ar_n_ ar_note[AR_NOTE_MAX];
int notn = 0;
int FidoPass = 0;
int FidoOther = 0;

namespace {
bool SquishGiven = false;  // a SquishConfig line was read
}
int HeadersMode = HDR_CLASSIC;
char CharsetN[64] = "";
char DefCharsetN[64] = "IBM866";
char HostN[256] = "";
int TzMin = 0;
bool TzSet = false;

void CfgDefaults() {
  strcpy(SquishConfigN, "SQUISH.CFG");
  FidoConfigN[0] = '\0';
  SquishGiven = false;
  FidoPass = FidoOther = 0;
  LogFN[0] = '\0';
  LogPath[0] = '\0';
  NNTPPort = 119;
  MaxThreads = 2;
  EncN[0] = '\0';
  memset(enc_bf, 0, sizeof enc_bf);
  ELogS = -1;
  ELogF = -1;
  Rescan = 0;
  ArtNumbers = 0;
  AreaCacheMb = 0;
  KeepTexts = true;
  CmdSet = CMDS_CLASSIC;
  DescN[0] = '\0';
  memset(ar_note, 0, sizeof ar_note);
  notn = 0;
  AccessDefaults();
  AuthDefaults();
  PostDefaults();
  HeadersMode = HDR_CLASSIC;
  CharsetN[0] = '\0';
  strcpy(DefCharsetN, "IBM866");
  HostN[0] = '\0';
  TzMin = 0;
  TzSet = false;
}

namespace {


const char* const kSeps = " \t";

}  // namespace

// Reads one line the way a buffered text stream does: up to and including the
// next LF, at most LINE_BUF - 1 characters (the rest of a longer line is left
// for the next call), CR bytes dropped. Returns false when the read met the end
// of the file, a read error or, with `ctrlz_ends`, a Ctrl-Z byte; what it read
// then is not a complete line and is not used. Bytes after a NUL in the line
// are stored but, being past the terminator, never looked at.
bool ReadLine(FILE* f, bool ctrlz_ends, char (&buf)[LINE_BUF], bool* failed) {
  int n = 0;
  while (n < LINE_BUF - 1) {
    int c = getc(f);
    if (c == EOF) {
      if (failed && ferror(f)) *failed = true;
      buf[n] = '\0';
      return false;
    }
    if (ctrlz_ends && c == 0x1A) {
      buf[n] = '\0';
      return false;
    }
    if (c == '\r') continue;
    buf[n++] = char(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return true;
}

namespace {

// Largest file a configuration names that is read: the main configuration,
// the Squish area list, the Descriptions file.
constexpr off_t CFG_FILE_MAX = 64 * 1024 * 1024;

// Why OpenFound gave no file.
enum OpenWhy { OPEN_FAILED, OPEN_NOT_REGULAR, OPEN_TOO_LARGE };

// Opens a file named in a configuration: the exact name when it exists, else
// the name found regardless of case. Only a regular file of at most
// CFG_FILE_MAX bytes is taken: a device never ends and a FIFO may never
// speak, so either is refused before it is opened (opening a FIFO waits for
// a writer) and again once open. *why, when given, says why there is none.
FILE* OpenFound(const char* name, const char* mode, OpenWhy* why = nullptr) {
  OpenWhy dummy;
  if (!why) why = &dummy;
  *why = OPEN_FAILED;
  if (!name || !*name) return nullptr;
  char found[256];
  struct stat st;
  const char* use = name;
  if (stat(name, &st) != 0 && SysFindPath(name, found, sizeof found) == 0) use = found;
  if (stat(use, &st) == 0 && !S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) *why = OPEN_NOT_REGULAR;
    return nullptr;
  }
  const int fd = open(use, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!S_ISDIR(st.st_mode)) *why = OPEN_NOT_REGULAR;
    close(fd);
    return nullptr;
  }
  if (st.st_size > CFG_FILE_MAX) {
    *why = OPEN_TOO_LARGE;
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

}  // namespace

// Opens a configuration file for reading, or says why not.
FILE* OpenConfig(const char* cfgname) {
  OpenWhy why;
  FILE* f = OpenFound(cfgname, "r", &why);
  if (!f) {
    const char* n = cfgname ? cfgname : "";
    if (why == OPEN_NOT_REGULAR)
      printf("- Cannot open file: <%s>, not a regular file\n", n);
    else if (why == OPEN_TOO_LARGE)
      printf("- Cannot open file: <%s>, larger than %d MB\n", n, int(CFG_FILE_MAX >> 20));
    else
      printf("- Cannot open file: <%s>\n", n);
    fflush(stdout);
  }
  return f;
}

namespace {

}  // namespace

// The text of a description as LIST NEWSGROUPS sends it, one field of one
// line: blanks and tabs at either end dropped, every tab, CR and LF within
// made a blank.
std::string DescText(const char* p) {
  p += strspn(p, kSeps);
  size_t n = strlen(p);
  while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  std::string d(p, n);
  for (char& c : d)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return d;
}

namespace {

}  // namespace

void UpCase(char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = char(*s - 'a' + 'A');
}

namespace {

// Cuts a line at its first ';' or LF.
void CutLine(char* s) {
  s[strcspn(s, ";\n")] = '\0';
}

// Splits off the next token (separators blank and tab) and terminates it in
// place. Returns the token, or an empty text when there is none; *pos moves
// past it.
char* NextToken(char** pos) {
  static char empty[1] = "";
  char* p = *pos + strspn(*pos, kSeps);
  if (!*p) {
    *pos = p;
    return empty;
  }
  char* end = p + strcspn(p, kSeps);
  if (*end) *end++ = '\0';
  *pos = end;
  return p;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal number as "%d" reads it: blanks, an optional sign, digits; what
// follows the digits is ignored. Saturates at the int range. False (value
// untouched) when there are no digits.
bool ParseDec(const char* s, int* out) {
  while (IsSpace(*s)) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  const int64_t lim = neg ? -int64_t(INT_MIN) : int64_t(INT_MAX);
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > lim) v = lim;
  }
  *out = int(neg ? -v : v);
  return true;
}

// A whole number from 0 to max, digits only, into *out. False (*out
// untouched) for anything else.
bool DecUpTo(const char* value, int max, int* out) {
  const char* p = value;
  while (*p >= '0' && *p <= '9') ++p;
  int v = -1;
  if (p == value || *p || !ParseDec(value, &v) || v > max) return false;
  *out = v;
  return true;
}

// Hexadecimal number as "%x" reads it: blanks, an optional sign, an optional
// 0x prefix, hex digits; a negative value wraps as an unsigned conversion
// does. Saturates at 0xFFFFFFFF. False (value untouched) when there are no
// digits; a lone "0x" reads as 0.
bool ParseHex(const char* s, int* out) {
  while (IsSpace(*s)) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  bool digits = false;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    digits = true;  // the 0 alone is a number
    s += 2;
  }
  uint64_t v = 0;
  for (int d; (d = HexDigit(*s)) >= 0; ++s) {
    digits = true;
    v = v * 16 + unsigned(d);
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
  }
  if (!digits) return false;
  uint32_t u = uint32_t(v);
  if (neg) u = 0u - u;
  *out = int(u);
  return true;
}

// Copies an upper-cased value into a field of `size` bytes; refuses (with a
// complaint) a value that does not fit.
bool SetPath(char* field, size_t size, const char* kw, const char* value) {
  size_t len = strlen(value);
  if (len + 1 > size) {
    printf("- Value too long for %s (at most %zu characters) !\n", kw, size - 1);
    return false;
  }
  memcpy(field, value, len + 1);
  UpCase(field);
  return true;
}

// Reads the translation table named by the ENCODING value.
bool LoadEncoding(const char* value) {
  size_t g = strlen(GenN), v = strlen(value);
  if (g + v + 4 + 1 > sizeof EncN) {
    printf("- Value too long for ENCODING (table path at most %zu characters) !\n",
           sizeof EncN - 1);
    return false;
  }
  memcpy(EncN, GenN, g);
  memcpy(EncN + g, value, v);
  memcpy(EncN + g + v, ".CHR", 5);
  UpCase(EncN + g);
  FILE* f = OpenFound(EncN, "rb");
  if (!f) {
    printf("- Cannot open %s !\n", EncN);
    return false;
  }
  // A short file replaces only the entries it holds.
  size_t got = fread(enc_bf, 1, sizeof enc_bf, f);
  (void)got;
  fclose(f);
  return true;
}

void AddPattern(const char* value, char mod) {
  if (notn >= AR_NOTE_MAX) {
    notn = AR_NOTE_MAX;
    printf("- Too many AreaExcl/Incl!\n");
    return;
  }
  ar_n_& r = ar_note[notn++];
  // A value comes from a line of at most 511 characters: it always fits.
  snprintf(r.artag, sizeof r.artag, "%s", value);
  UpCase(r.artag);
  r.mod = mod;
}

bool SetHeaders(const char* value) {
  char v[16];
  snprintf(v, sizeof v, "%s", value);
  UpCase(v);
  if (!strcmp(v, "CLASSIC") && strlen(value) < sizeof v) HeadersMode = HDR_CLASSIC;
  else if (!strcmp(v, "RFC5536") && strlen(value) < sizeof v) HeadersMode = HDR_RFC5536;
  else {
    printf("- Bad value for HEADERS (classic or rfc5536): %s !\n", value);
    return false;
  }
  return true;
}

// A charset name iconv knows, stored as given. For DefaultCharset a CHRS
// name (CP866, +7_FIDO, ...) is taken as well and stored as its iconv name.
bool SetCharset(const char* kw, const char* value, bool source) {
  const char* name = value;
  if (source && ChrsToMime(value)) name = ChrsToMime(value);
  // A MIME charset token (no "//TRANSLIT" and the like), known to iconv.
  bool ok = *name && strlen(name) < sizeof CharsetN;
  for (const char* p = name; ok && *p; ++p)
    ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
         strchr("-_.:+", *p);
  ok = ok && (source ? CharsetUsable("UTF-8", name) : CharsetUsable(name, "UTF-8"));
  if (!ok) {
    printf("- Bad value for %s (a charset name iconv knows): %s !\n", kw, value);
    return false;
  }
  snprintf(source ? DefCharsetN : CharsetN, sizeof CharsetN, "%s", name);
  return true;
}

// A host name: letters, digits, '.', '-' and '_', at most 255 characters.
bool SetHostName(const char* value) {
  size_t n = strlen(value);
  bool ok = n > 0 && n < sizeof HostN;
  for (size_t i = 0; ok && i < n; i++) {
    char c = value[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_';
  }
  if (!ok) {
    printf("- Bad value for HOSTNAME (letters, digits, '.', '-', '_'): %s !\n", value);
    return false;
  }
  memcpy(HostN, value, n + 1);
  return true;
}

// A zone as +hhmm or -hhmm, at most 14 hours, minutes below 60.
bool SetTimeZone(const char* v) {
  bool ok = strlen(v) == 5 && (v[0] == '+' || v[0] == '-');
  for (int i = 1; ok && i < 5; i++) ok = v[i] >= '0' && v[i] <= '9';
  int h = ok ? (v[1] - '0') * 10 + (v[2] - '0') : 0, m = ok ? (v[3] - '0') * 10 + (v[4] - '0') : 0;
  if (!ok || h > 14 || m > 59) {
    printf("- Bad value for TIMEZONE (+hhmm or -hhmm): %s !\n", v);
    return false;
  }
  TzMin = (v[0] == '-' ? -1 : 1) * (h * 60 + m);
  TzSet = true;
  return true;
}

// Acts on one keyword line (rest: what follows the value). False ends the
// reading with failure.
bool DoKeyword(char* kw, char* value, const char* rest) {
  UpCase(kw);
  if (!strcmp(kw, "SQUISHCONFIG")) {
    SquishGiven = true;
    return SetPath(SquishConfigN, sizeof SquishConfigN, kw, value);
  }
  if (!strcmp(kw, "FIDOCONFIG")) {
    // A real path: kept as written.
    if (!*value || strlen(value) + 1 > sizeof FidoConfigN) {
      printf("- FidoConfig needs a file name of at most %zu characters !\n", sizeof FidoConfigN - 1);
      return false;
    }
    strcpy(FidoConfigN, value);
    return true;
  }
  if (!strcmp(kw, "LOGFILE")) return SetPath(LogFN, sizeof LogFN, kw, value);
  if (!strcmp(kw, "NNTPPORT")) return ParseDec(value, &NNTPPort), true;
  if (!strcmp(kw, "MAXTHREADS")) return ParseDec(value, &MaxThreads), true;
  if (!strcmp(kw, "ENCODING")) {
    UpCase(value);
    return LoadEncoding(value);
  }
  if (!strcmp(kw, "LOGTOSCREEN")) return ParseHex(value, &ELogS), true;
  if (!strcmp(kw, "LOGTOFILE")) return ParseHex(value, &ELogF), true;
  if (!strcmp(kw, "RESCAN")) {
    // Whole seconds, 0 for never; up to a day.
    if (DecUpTo(value, 86400, &Rescan)) return true;
    printf("- Rescan needs a number of seconds from 0 to 86400, not <%s> !\n", value);
    return false;
  }
  if (!strcmp(kw, "AREACACHE")) {
    if (DecUpTo(value, 1048576, &AreaCacheMb)) return true;
    printf("- AreaCache needs a number of megabytes from 0 to 1048576, not <%s> !\n", value);
    return false;
  }
  if (!strcmp(kw, "KEEPTEXTS")) {
    if (!strcasecmp(value, "yes")) {
      KeepTexts = true;
    } else if (!strcasecmp(value, "no")) {
      KeepTexts = false;
    } else {
      printf("- KeepTexts is yes or no, not <%s> !\n", value);
      return false;
    }
    return true;
  }
  if (!strcmp(kw, "ARTICLENUMBERS")) {
    if (!strcasecmp(value, "index")) {
      ArtNumbers = 0;
    } else if (!strcasecmp(value, "stable")) {
      ArtNumbers = 1;
    } else {
      printf("- ArticleNumbers is index or stable, not <%s> !\n", value);
      return false;
    }
    return true;
  }
  if (!strcmp(kw, "AREAEXCL")) return AddPattern(value, '-'), true;
  if (!strcmp(kw, "AREAINCL")) return AddPattern(value, '+'), true;
  if (!strcmp(kw, "COMMANDS")) {
    UpCase(value);
    if (!strcmp(value, "CLASSIC")) return CmdSet = CMDS_CLASSIC, true;
    if (!strcmp(value, "RFC3977")) return CmdSet = CMDS_RFC3977, true;
    printf("- Bad value for COMMANDS (classic or rfc3977): %s !\n", value);
    return false;
  }
  if (!strcmp(kw, "DESCRIPTIONS")) {
    if (!*value) {
      printf("- No file named for DESCRIPTIONS !\n");
      return false;
    }
    size_t len = strlen(value);
    if (len + 1 > sizeof DescN) {
      printf("- Value too long for DESCRIPTIONS (at most %zu characters) !\n", sizeof DescN - 1);
      return false;
    }
    memcpy(DescN, value, len + 1);  // a file name keeps its case
    return true;
  }
  if (int r = AccessKeyword(kw, value, rest); r >= 0) return r == 1;
  if (int r = AuthKeyword(kw, value, rest); r >= 0) return r == 1;
  if (int r = PostKeyword(kw, value); r >= 0) return r == 1;
  if (!strcmp(kw, "HEADERS")) return SetHeaders(value);
  if (!strcmp(kw, "CHARSET")) return SetCharset(kw, value, false);
  if (!strcmp(kw, "DEFAULTCHARSET")) return SetCharset(kw, value, true);
  if (!strcmp(kw, "HOSTNAME")) return SetHostName(value);
  if (!strcmp(kw, "TIMEZONE")) return SetTimeZone(value);
  printf("- Unrecognized keyword, %s !\n", kw);
  return false;
}


}  // namespace

// Takes one line of the area list apart: an area line is an ECHOAREA line
// holding the Squish flag "-$" before any comment. On AREA_OK (and the two
// refusals) *tag and *path point into buf, upper-cased.
AreaLine ParseAreaLine(char* buf, char** tag, char** path) {
  CutLine(buf);
  if (!*buf) return NOT_AREA;
  UpCase(buf);
  if (!strstr(buf, "-$")) return NOT_AREA;
  char* pos = buf;
  if (strcmp(NextToken(&pos), "ECHOAREA") != 0) return NOT_AREA;
  *tag = NextToken(&pos);
  *path = NextToken(&pos);
  if (strlen(*tag) > size_t(TAG_MAX)) return AREA_TAG_LONG;
  if (strlen(*path) > size_t(PATH_MAX_LEN)) return AREA_PATH_LONG;
  return AREA_OK;
}

namespace {



}  // namespace


namespace {
int ReadAreaDefsOnce(std::vector<AreaDef_>* out, std::string* why) {
  auto add = [out](const char* tag, const char* path, char fmt, const std::string& desc) {
    if (strlen(tag) > size_t(TAG_MAX) || strlen(path) > size_t(PATH_MAX_LEN)) return;
    if (out->size() >= size_t(AREAS_MAX)) return;
    AreaDef_ d;
    snprintf(d.name, sizeof d.name, "%s", tag);
    UpCase(d.name);
    snprintf(d.path, sizeof d.path, "%s", path);
    d.fmt = fmt;
    d.desc = DescText(desc.c_str());
    out->push_back(d);
  };
  if (FidoConfigN[0]) {
    FidoList_ list;
    if (ReadFidoConfig(FidoConfigN, &list, why) != 0) return -1;
    for (const FidoArea_& a : list.areas) add(a.tag.c_str(), a.path.c_str(), a.fmt, a.desc);
    return int(out->size());
  }
  OpenWhy ow;
  FILE* f = OpenFound(SquishConfigN, "r", &ow);
  if (!f) {
    *why = std::string(SquishConfigN) + (ow == OPEN_NOT_REGULAR ? ": not a regular file"
                                         : ow == OPEN_TOO_LARGE ? ": too large"
                                                                : ": cannot open file");
    return -1;
  }
  char buf[LINE_BUF];
  char *tag, *path;
  while (ReadLine(f, true, buf, nullptr))
    if (ParseAreaLine(buf, &tag, &path) == AREA_OK) add(tag, path, 'S', std::string());
  fclose(f);
  return int(out->size());
}
}  // namespace

int ReadAreaDefs(std::vector<AreaDef_>* out, std::string* why) {
  std::string w;
  if (!why) why = &w;
  why->clear();
  out->clear();
  // A reading that runs out of memory fails alone: the caller keeps the
  // areas it has.
  try {
    return ReadAreaDefsOnce(out, why);
  } catch (const std::exception& e) {
    out->clear();
    *why = std::string("out of memory (") + e.what() + ")";
    return -1;
  }
}

int ReadConfig(const char* cfgname) {
  notn = 0;
  SquishGiven = false;
  FidoConfigN[0] = '\0';
  FILE* f = OpenConfig(cfgname);
  if (!f) return -1;
  char buf[LINE_BUF];
  bool failed = false;
  bool ok = true;
  while (ReadLine(f, false, buf, &failed)) {
    CutLine(buf);
    char* pos = buf;
    char* kw = NextToken(&pos);
    if (!*kw) continue;  // blank or comment only
    // An Origin text is the rest of the line, blanks and all.
    const bool whole = strcasecmp(kw, "ORIGIN") == 0;
    char* value = whole ? pos + strspn(pos, kSeps) : NextToken(&pos);
    for (size_t n = strlen(value); n && (value[n - 1] == ' ' || value[n - 1] == '\t');) value[--n] = 0;
    if (!DoKeyword(kw, value, whole ? "" : pos)) {
      ok = false;
      break;
    }
  }
  fclose(f);
  if (ok && failed) {
    printf("- Cannot read file: <%s>\n", cfgname);
    ok = false;
  }
  fflush(stdout);
  if (ok && FidoConfigN[0] && SquishGiven) {
    printf("- FidoConfig and SquishConfig cannot both be given !\n");
    ok = false;
  }
  if (!ok) return -1;
  // Find the log file regardless of case; a missing one is created later by
  // the logger in the directory found here. No such directory: no log file.
  LogPath[0] = '\0';
  if (LogFN[0] && SysFindPath(LogFN, LogPath, sizeof LogPath, true) != 0) LogPath[0] = '\0';
  return 0;
}

// ---------------------------------------------------------------- home

char MainConfigN[256];
char GenN[256];

void CGenNam(const char* mnam) {
  snprintf(GenN, sizeof GenN, "%s", mnam);
  char* p = strrchr(GenN, '/');
  if (p)
    p[1] = 0;
  else
    GenN[0] = 0;
}

int SetHome(const char* argv0) {
  char prog[4096];
  if (argv0 && strchr(argv0, '/')) {
    if (strlen(argv0) >= sizeof prog) return -1;
    strcpy(prog, argv0);
  } else {
    ssize_t n = readlink("/proc/self/exe", prog, sizeof prog - 1);
    if (n <= 0) {
      if (!argv0 || strlen(argv0) >= sizeof prog) return -1;
      strcpy(prog, argv0);  // no path at all: the current directory
    } else {
      prog[n] = 0;
    }
  }
  // The configuration is the program's file name with its extension, if
  // any, replaced by ".cfg".
  char cfg[4096 + 8];
  strcpy(cfg, prog);
  char* base = strrchr(cfg, '/');
  base = base ? base + 1 : cfg;
  char* dot = strrchr(base, '.');
  if (dot && dot != base) *dot = 0;
  strcat(cfg, ".cfg");
  if (strlen(prog) > 255 || strlen(cfg) > 255) return -1;
  CGenNam(prog);
  strcpy(MainConfigN, cfg);
  return 0;
}
