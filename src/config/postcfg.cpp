// Posting settings and the node's own data a posted message carries
// (see postcfg.h).
#include "config/postcfg.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <strings.h>

#include "config/cfg.h"
#include "config/fidocfg.h"
#include "config/wildmat.h"
#include "config/chrs.h"
#include "platform/sys.h"

// Keeps the posting settings and builds the node record that posted messages draw on. PostKeyword
// fills the globals one configuration line at a time; PostSetup then checks them against the
// command and header modes, reads the node's file into a FidoList_ and condenses that into
// PostNode. An Origin or EchoTossLog set in the main configuration wins over the one in the node's
// file. The lookups at the end read these globals without a lock, so all setting must be finished
// before sessions call them.
bool PostingOn = false;
char PostAreasN[512] = "*";
char PostCharsetN[64] = "";
int MaxPostSize = 65536;
char OriginN[256] = "";
char EchoTossN[256] = "";
PostNode_ PostNode;

void PostDefaults() {
  PostingOn = false;
  strcpy(PostAreasN, "*");
  PostCharsetN[0] = 0;
  MaxPostSize = 65536;
  OriginN[0] = 0;
  EchoTossN[0] = 0;
  PostNode = PostNode_();
}

namespace {

// Returns false in every case, so a caller's "? 1 : 0" gives 0, the bad value code. fmt goes to
// printf and must hold exactly one %s.
bool Fail(const char* fmt, const char* value) {
  printf(fmt, value);
  fflush(stdout);
  return false;
}

// A text of at most size - 1 bytes into field.
bool SetText(char* field, size_t size, const char* kw, const char* value) {
  size_t n = strlen(value);
  // Refusing n == size keeps room for the terminating NUL: a 256-byte field takes 255 characters.
  // On refusal the field keeps its earlier value.
  if (n == 0 || n >= size) {
    printf("- Bad value for %s (1 to %zu characters) !\n", kw, size - 1);
    fflush(stdout);
    return false;
  }
  memcpy(field, value, n + 1);
  return true;
}

// zone:net/node[.point][@domain], each number within the range of its field.
bool FtnAddrValid(const std::string& s) {
  // Slots for zone, net, node and point; seps[part] is the character that must follow that part.
  // "2:5020/1042.7" fills them with 2, 5020, 1042 and 7.
  unsigned long v[4] = {0, 0, 0, 0};
  const char seps[] = ":/.";
  size_t i = 0;
  for (int part = 0; part < 4; part++) {
    size_t b = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - b < 6) v[part] = v[part] * 10 + unsigned(s[i++] - '0');
    if (i == b || v[part] > 65535) return false;
    // The text may end, or a domain begin, only after the node or the point, so "2:5020" is
    // refused at part 1. An '@' needs at least one character after it.
    if (i == s.size() || s[i] == '@') return part >= 2 && (i == s.size() || i + 1 < s.size());
    if (part == 3 || s[i] != seps[part]) return false;
    ++i;
  }
  return false;
}

// SeqOutrun: seconds, or a number followed by h (hours), d (days), w
// (weeks), m (months of 31 days) or y (years of 365 days).
bool ParseOutrun(const std::string& v, int64_t* out) {
  size_t i = 0;
  // The digit loop stops once n reaches 100000000, so n stays below 10^9 and even the year unit
  // cannot overflow 64 bits. A digit left over is then looked up as a unit and refused.
  int64_t n = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 100000000) n = n * 10 + (v[i++] - '0');
  if (i == 0) return false;
  int64_t unit = 1;
  if (i < v.size()) {
    static const struct {
      char c;
      int64_t s;
    } kUnits[] = {{'h', 3600}, {'d', 86400}, {'w', 7 * 86400}, {'m', 31 * 86400}, {'y', 365 * 86400}};
    // OR with 0x20 lowers the letter's case, and the unit must be the last character: "90d" gives
    // 90 * 86400 = 7776000, "90dd" is refused.
    unit = 0;
    for (const auto& u : kUnits)
      if ((v[i] | 0x20) == u.c) unit = u.s;
    if (!unit || i + 1 != v.size()) return false;
  }
  *out = n * unit;
  return *out > 0;
}

// Squish's own configuration: Address, EchoToss and Origin lines (';'
// starts a comment).
void ReadSquishNode(const char* cfgname, FidoList_* node) {
  char found[512];
  const char* use = cfgname;
  if (SysFindPath(cfgname, found, sizeof found) == 0) use = found;
  // A file that does not open yields no lines, so node stays empty and PostSetup stops at the
  // missing address.
  std::ifstream in(use, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find(';'));
    // With trailing blanks gone, a blank after the keyword is certain to be followed by a value.
    // The substr that takes rest relies on this, as it would throw on npos.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    size_t e = line.find_first_of(" \t", b);
    if (e == std::string::npos) continue;
    std::string kw = line.substr(b, e - b);
    std::string rest = line.substr(line.find_first_not_of(" \t", e));
    // An address ends at the first blank, while the other two values keep their inner blanks.
    // Addresses add up; for the others the last line counts.
    if (!strcasecmp(kw.c_str(), "ADDRESS"))
      node->addresses.push_back(rest.substr(0, rest.find_first_of(" \t")));
    else if (!strcasecmp(kw.c_str(), "ECHOTOSS"))
      node->tosslog = rest;
    else if (!strcasecmp(kw.c_str(), "ORIGIN"))
      node->origin = rest;
  }
}

}  // namespace

int PostKeyword(const char* kw, const char* value) {
  if (!strcmp(kw, "POSTING")) {
    if (!strcasecmp(value, "yes")) return PostingOn = true, 1;
    if (!strcasecmp(value, "no")) return PostingOn = false, 1;
    return Fail("- Posting is yes or no, not <%s> !\n", value) ? 1 : 0;
  }
  if (!strcmp(kw, "POSTAREAS")) {
    if (!*value || strlen(value) >= sizeof PostAreasN || !WildValid(value))
      return Fail("- Bad value for POSTAREAS (a wildmat of groups): %s !\n", value) ? 1 : 0;
    strcpy(PostAreasN, value);
    return 1;
  }
  if (!strcmp(kw, "POSTCHARSET")) {
    // Either a CHRS name or a charset name may be given; the charset name is what gets stored. The
    // MimeToChrs test ensures that a CHRS line can be written for it later.
    const char* name = ChrsToMime(value) ? ChrsToMime(value) : value;
    if (!*name || strlen(name) >= sizeof PostCharsetN || !CharsetUsable(name, "UTF-8") ||
        !MimeToChrs(name))
      return Fail("- Bad value for POSTCHARSET (a charset a CHRS line can name): %s !\n", value) ? 1 : 0;
    strcpy(PostCharsetN, name);
    return 1;
  }
  if (!strcmp(kw, "MAXPOSTSIZE")) {
    // Reading stops as soon as v passes 16 MB, so a long row of digits cannot overflow; the range
    // test or the leftover digit then refuses it.
    long v = 0;
    const char* p = value;
    while (*p >= '0' && *p <= '9' && v <= 16 * 1024 * 1024) v = v * 10 + (*p++ - '0');
    if (p == value || *p || v < 256 || v > 16 * 1024 * 1024)
      return Fail("- MaxPostSize needs a number of bytes from 256 to 16777216, not <%s> !\n", value) ? 1 : 0;
    MaxPostSize = int(v);
    return 1;
  }
  if (!strcmp(kw, "ORIGIN")) return SetText(OriginN, sizeof OriginN, kw, value) ? 1 : 0;
  if (!strcmp(kw, "ECHOTOSSLOG")) return SetText(EchoTossN, sizeof EchoTossN, kw, value) ? 1 : 0;
  return -1;
}

int PostSetup(bool fido, const char* cfgname) {
  // Cleared before anything can return, so a repeated call adds no areas to old ones and a node
  // with posting off has an empty record.
  PostNode = PostNode_();
  if (!PostingOn) return 0;
  if (CmdSet != CMDS_RFC3977 || HeadersMode != HDR_RFC5536) {
    printf("- Posting yes needs Commands rfc3977 and Headers rfc5536 !\n");
    fflush(stdout);
    return -1;
  }
  FidoList_ node;
  if (fido) {
    std::string err;
    if (ReadFidoConfig(cfgname, &node, &err) != 0) {
      printf("- %s\n", err.c_str());
      fflush(stdout);
      return -1;
    }
  } else {
    ReadSquishNode(cfgname, &node);
  }
  // The first valid address becomes the node's; malformed ones before it are passed over. A
  // malformed -a address below stops the start-up instead, and an empty one falls back to this
  // address.
  for (const std::string& a : node.addresses)
    if (FtnAddrValid(a)) {
      PostNode.addr = a;
      break;
    }
  if (PostNode.addr.empty()) {
    printf("- Posting yes needs the node's address: no valid Address line in %s !\n", cfgname);
    fflush(stdout);
    return -1;
  }
  for (const FidoArea_& a : node.areas) {
    if (!a.aka.empty() && !FtnAddrValid(a.aka)) {
      printf("- Bad -a address of area %s: %s !\n", a.tag.c_str(), a.aka.c_str());
      fflush(stdout);
      return -1;
    }
    PostNode.areas.push_back({a.tag, a.aka});
  }
  // Order of preference: the Origin keyword, the node's Origin line, the Sysop name, then a fixed
  // text, so the origin is not left empty.
  if (OriginN[0])
    PostNode.origin = OriginN;
  else if (!node.origin.empty())
    PostNode.origin = node.origin;
  else
    PostNode.origin = node.sysop.empty() ? std::string("ORVEX") : node.sysop;
  PostNode.tosslog = EchoTossN[0] ? std::string(EchoTossN) : node.tosslog;
  PostNode.seqdir = node.seqdir;
  if (!node.seqoutrun.empty() && !ParseOutrun(node.seqoutrun, &PostNode.outrun)) {
    printf("- Bad SeqOutrun value: %s !\n", node.seqoutrun.c_str());
    fflush(stdout);
    return -1;
  }
  // DefCharsetN must be final by now. The copy is checked below because it has not passed through
  // the tests of POSTCHARSET.
  if (!PostCharsetN[0]) snprintf(PostCharsetN, sizeof PostCharsetN, "%s", DefCharsetN);
  if (!MimeToChrs(PostCharsetN)) {
    printf("- The charset written (PostCharset, else DefaultCharset) has no CHRS name: %s !\n",
           PostCharsetN);
    fflush(stdout);
    return -1;
  }
  return 0;
}

bool PostAllowed(const char* tag) { return PostingOn && WildMatch(PostAreasN, tag); }

// The reference points into PostNode and is good only until PostSetup or PostDefaults replaces it.
const std::string& PostAddrFor(const char* tag) {
  for (const PostNode_::Aka_& a : PostNode.areas)
    if (!a.addr.empty() && !strcasecmp(a.tag.c_str(), tag)) return a.addr;
  return PostNode.addr;
}

std::string PostTagFor(const char* tag) {
  // Squish's reader collects no areas, so with that configuration the caller's own spelling comes
  // back.
  for (const PostNode_::Aka_& a : PostNode.areas)
    if (!strcasecmp(a.tag.c_str(), tag)) return a.tag;
  return tag;
}
