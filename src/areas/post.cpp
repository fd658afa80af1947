// The posting service: a posted article written as one new message into the
// base of each area it names (see post.h).
#include "areas/post.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "areas/msgid.h"
#include "base/append.h"
#include "areas/snapshot.h"
#include "config/cfg.h"
#include "config/postcfg.h"
#include "config/wildmat.h"
#include "form/article.h"
#include "form/charset.h"
#include "form/posted.h"
#include "platform/lasting.h"

namespace {

std::string Version = "0";
std::string SeqFile;  // the serial state file

// Field sizes a message editor fills: names 35 bytes, subject 71.
constexpr size_t kNameMax = 35;
constexpr size_t kSubjMax = 71;
constexpr size_t kTearMax = 35;
constexpr size_t kOriginMax = 79;
constexpr size_t kOrigRefMax = 200;  // bytes of References kept in ORIGREF

std::mutex& SeqLock() { return Lasting<std::mutex, struct SeqLockTag>(); }
std::mutex& TossLock() { return Lasting<std::mutex, struct TossLockTag>(); }
// Message-IDs of articles taken since start-up, which the id index may not
// list yet.
std::mutex& TakenLock() { return Lasting<std::mutex, struct TakenLockTag>(); }
std::unordered_set<std::string>& Taken() {
  return Lasting<std::unordered_set<std::string>, struct TakenTag>();
}

// A lock on the whole of fd (fcntl), polled until deadline.
bool LockFile(int fd, std::chrono::steady_clock::time_point deadline) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  int cmd = F_OFD_SETLK;
  for (;;) {
    if (fcntl(fd, cmd, &fl) == 0) return true;
    if (errno == EINVAL && cmd == F_OFD_SETLK) {
      cmd = F_SETLK;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return true;  // no locking on this file system
    if (std::chrono::steady_clock::now() >= deadline) return false;
    BaseSleepMs(2);
  }
}

// The next MSGID serial from the generator the Husky tools share: the
// directory SeqDir holds one file whose name is the next serial in hex
// ("6b2d1e99.seq"); whoever renames it to the serial after the one it takes
// has taken it, so processes that share the directory never hand out one
// serial twice. The serial is never below the current time in seconds; a
// file more than SeqOutrun ahead of the time is stale and removed, as are
// all but the highest. False when the directory cannot be used.
bool SeqDirSerial(const std::string& dir, uint32_t* serial) {
  mkdir(dir.c_str(), 0755);
  for (int attempt = 0; attempt < 64; attempt++) {
    const uint32_t now = uint32_t(time(nullptr));
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::string best;
    uint32_t high = 0;
    std::vector<std::string> drop;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      size_t k = 0;
      while (k < n.size() && isxdigit(static_cast<unsigned char>(n[k]))) k++;
      if (k == 0 || k > 8 || strcasecmp(n.c_str() + k, ".seq") != 0) continue;
      const uint32_t v = uint32_t(strtoul(n.substr(0, k).c_str(), nullptr, 16));
      if (v > now && int64_t(v - now) > PostNode.outrun) {
        drop.push_back(n);
      } else if (best.empty() || v >= high) {
        if (!best.empty()) drop.push_back(best);
        best = n;
        high = v;
      } else {
        drop.push_back(n);
      }
    }
    closedir(d);
    for (const std::string& n : drop) unlink((dir + "/" + n).c_str());
    const uint32_t take = std::max(high, now);
    char next[24];
    snprintf(next, sizeof next, "/%08x.seq", take + 1);
    if (best.empty()) {
      // None yet: make one, then take it as any other.
      int fd = open((dir + next).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
      else if (errno != EEXIST) return false;
      continue;
    }
    if (rename((dir + "/" + best).c_str(), (dir + next).c_str()) == 0) {
      *serial = take;
      return true;
    }
    if (errno != ENOENT && errno != EEXIST) return false;  // another writer took it: again
  }
  return false;
}

// The next MSGID serial: from SeqDir when the fidoconfig names one, else
// one above the last one given (kept in the state file, so that it
// survives restarts) and never below the current time in seconds, so that
// a lost state file does not bring old serials back. False when neither
// can be kept.
bool NextSerial(uint32_t* serial) {
  std::lock_guard<std::mutex> lk(SeqLock());
  if (!PostNode.seqdir.empty()) return SeqDirSerial(PostNode.seqdir, serial);
  int fd = open(SeqFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = LockFile(fd, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  char buf[16] = {};
  ssize_t n = ok ? pread(fd, buf, 8, 0) : -1;
  uint32_t last = 0;
  for (ssize_t i = 0; i < n; i++) {
    char c = buf[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    last = last * 16 + uint32_t(d);
  }
  uint32_t next = std::max<uint32_t>(last + 1, uint32_t(time(nullptr)));
  if (next == 0) next = 1;
  snprintf(buf, sizeof buf, "%08x\n", next);
  ok = ok && pwrite(fd, buf, 9, 0) == 9;
  if (close(fd) != 0) ok = false;
  if (ok) *serial = next;
  return ok;
}

// Appends the area tag to the echo toss log, under its lock.
bool TossLog(const std::string& tag) {
  if (PostNode.tosslog.empty()) return true;
  std::lock_guard<std::mutex> lk(TossLock());
  int fd = open(PostNode.tosslog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = LockFile(fd, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::string line = tag + "\n";
  ok = ok && write(fd, line.data(), line.size()) == ssize_t(line.size());
  if (close(fd) != 0) ok = false;
  return ok;
}

// Cuts s to at most n bytes, at a character boundary when utf8.
std::string Cut(std::string s, size_t n, bool utf8) {
  if (s.size() <= n) return s;
  size_t k = n;
  while (utf8 && k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
  s.resize(k);
  return s;
}

// The parent's MSGID text for a REPLY line from the id a reader saw: a
// gateway id "<MSGID_addr_serial@fidonet.org>" maps back to "addr serial";
// an id of Internet origin stands as it is; an id made up for a message
// without MSGID gives none.
std::string ReplyOf(const std::string& id) {
  static const char kHead[] = "<MSGID_", kTail[] = "@fidonet.org>";
  const size_t hl = strlen(kHead), tl = strlen(kTail);
  if (id.size() > hl + tl && id.compare(0, hl, kHead) == 0 &&
      id.compare(id.size() - tl, tl, kTail) == 0) {
    std::string core = id.substr(hl, id.size() - hl - tl);
    size_t us = core.rfind('_');
    if (us == std::string::npos) return std::string();
    auto decode = [](std::string_view s) {
      std::string o;
      for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '_') {
          o += ' ';
        } else if (s[i] == '=' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
          o += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
          i += 2;
        } else {
          o += s[i];
        }
      }
      return o;
    };
    return decode(std::string_view(core).substr(0, us)) + " " + decode(std::string_view(core).substr(us + 1));
  }
  if (id.find("NOMSGID_") != std::string::npos) return std::string();
  return id;
}

// The article with id (brackets included) when the session's group holds
// it: its sender's name, its MSGID line's value ("" when it has none) and
// its unique number in that base. False when the group does not hold it.
struct Parent_ {
  std::string sender, msgid;
  uint32_t number = 0;
};
bool ParentOf(const std::string& id, const Area_* held, Parent_* out) {
  if (!held || !held->pSqh || id.size() < 3) return false;
  const std::string_view core(id.data() + 1, id.size() - 2);
  int32_t pos = -1;
  if (held->pIds) {
    pos = FindLoadedId(*held, core.data(), core.size());
  } else {
    IdHit_ hits[8];
    const int n = MsgIdxFind(core.data(), core.size(), hits, 8, 0);
    for (int i = 0; i < n && pos < 0; i++)
      if (hits[i].an >= 0 && hits[i].an < NArTot && strcmp(pAreas[hits[i].an].name, held->name) == 0 &&
          hits[i].pos >= 0 && hits[i].pos < held->nmes.load() && LoadedId(*held, hits[i].pos) == core)
        pos = hits[i].pos;
  }
  if (pos < 0 || pos >= held->nmes.load()) return false;
  const ArtRec_* r = ArticleRecAt(*held, pos);
  if (!r) return false;
  if (!FromName(r->Field(AF_FROM), &out->sender)) out->sender.clear();
  if (!ArticleHdrValue(*r, "X-FTN-MSGID", &out->msgid)) out->msgid.clear();
  out->number = held->pSqh[pos].absnum > 0 ? uint32_t(held->pSqh[pos].absnum) : 0;
  return true;
}

// The area a group names, or -1.
int FindArea(const std::string& g) {
  for (int i = 0; i < NArTot; i++) {
    const Area_& a = pAreas[i];
    if (a.enabl == 'Y' && !a.gone.load() && strcasecmp(a.name, g.c_str()) == 0) return i;
  }
  return -1;
}

// Takes id for this post: false when the server holds or took an article
// of that id already. Two posts of one id at once: one of them gets it.
bool Reserve(const std::string& id) {
  {
    std::lock_guard<std::mutex> lk(TakenLock());
    if (Taken().count(id)) return false;
  }
  IdHit_ hits[1];
  if (MsgIdxFind(id.data() + 1, id.size() - 2, hits, 1, 5000) > 0) return false;
  std::lock_guard<std::mutex> lk(TakenLock());
  return Taken().insert(id).second;
}
void Unreserve(const std::string& id) {
  std::lock_guard<std::mutex> lk(TakenLock());
  Taken().erase(id);
}

// The writer's wall clock now and its offset from UTC in minutes.
void WallClock(MsgDate_* d, int* tz, int64_t* now) {
  time_t t = time(nullptr);
  struct tm tm {};
  if (TzSet) {
    time_t w = t + time_t(TzMin) * 60;
    gmtime_r(&w, &tm);
    *tz = TzMin;
  } else {
    localtime_r(&t, &tm);
    *tz = int(tm.tm_gmtoff / 60);
  }
  *d = MsgDate_{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  *now = int64_t(t);
}

std::string Reply(const std::string& s) { return s + "\r\n"; }

std::string Write(const Posted_& p, const PostIdentity_& who, const Area_* held,
                  const std::vector<int>& areas);

}  // namespace

void PostStart(const char* home, const char* version) {
  Version = version;
  SeqFile = std::string(home) + "orvex.seq";
}

std::string PostArticle(std::string_view art, const PostIdentity_& who, const Area_* held) {
  Posted_ p;
  std::string why;
  if (!ParsePosted(art, &p, &why)) return Reply("441 " + why);
  // Every group must exist and take posts, or nothing is written.
  std::vector<int> areas;
  std::string unknown, refused;
  for (const std::string& g : p.groups) {
    int an = FindArea(g);
    if (an < 0) {
      unknown += (unknown.empty() ? "" : ", ") + g;
    } else if (!PostAllowed(pAreas[an].name) ||
               (!who.wildmat.empty() && !WildMatch(who.wildmat.c_str(), pAreas[an].name))) {
      refused += (refused.empty() ? "" : ", ") + g;
    } else {
      areas.push_back(an);
    }
  }
  if (!unknown.empty() || !refused.empty()) {
    std::string r = "441";
    if (!unknown.empty()) r += " no such group: " + unknown.substr(0, 200);
    if (!refused.empty()) r += (unknown.empty() ? " " : "; ") + std::string("posting not allowed to: ") + refused.substr(0, 200);
    return Reply(r);
  }
  if (!p.msgid.empty() && !Reserve(p.msgid)) return Reply("441 duplicate: " + p.msgid + " is here already");
  std::string r = Write(p, who, held, areas);
  if (r.compare(0, 3, "240") != 0 && r.find("written into") == std::string::npos && !p.msgid.empty())
    Unreserve(p.msgid);
  return r;
}

namespace {

// Writes the messages of post p into areas; the reply line.
std::string Write(const Posted_& p, const PostIdentity_& who, const Area_* held,
                  const std::vector<int>& areas) {

  // Names, subject and text in the charset written, else all in UTF-8.
  std::string parent = p.refs.empty() ? std::string() : p.refs.back();
  // The parent as the session's group holds it gives its sender and its
  // MSGID as it stands; else the id is mapped back by the gateway rule.
  Parent_ par;
  const bool found = !parent.empty() && ParentOf(parent, held, &par);
  std::string to = !p.comment_to.empty() ? p.comment_to : par.sender;
  if (to.empty()) to = "All";
  std::string from = who.name.empty() ? p.from_name : who.name;
  std::string text;
  for (size_t i = 0; i < p.text.size(); i++) text += p.text[i] == '\n' ? '\r' : p.text[i];
  if (!text.empty() && text.back() != '\r') text += '\r';
  // A line a tosser would take for routing data is kept as text.
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 8, "SEEN-BY:") == 0) text.insert(i, " ");
    size_t e = text.find('\r', i);
    i = e == std::string::npos ? text.size() : e + 1;
  }
  std::string tear = Cut("--- ORVEX " + Version, kTearMax, false);
  const char* cs = PostCharsetN;
  std::string cfrom, cto, csubj, ctext;
  bool fits = ConvStrict(cs, "UTF-8", from, &cfrom) && ConvStrict(cs, "UTF-8", to, &cto) &&
              ConvStrict(cs, "UTF-8", p.subject, &csubj) && ConvStrict(cs, "UTF-8", text, &ctext);
  if (!fits) {
    cs = "UTF-8";
    cfrom = from, cto = to, csubj = p.subject, ctext = text;
  }
  const bool utf8 = strcasecmp(cs, "UTF-8") == 0;
  cfrom = Cut(cfrom, kNameMax, utf8);
  cto = Cut(cto, kNameMax, utf8);
  csubj = Cut(csubj, kSubjMax, utf8);

  MsgDate_ date;
  int tz = 0;
  int64_t now = 0;
  WallClock(&date, &tz, &now);
  char tzs[16];
  snprintf(tzs, sizeof tzs, "%s%02d%02d", tz < 0 ? "-" : "", (tz < 0 ? -tz : tz) / 60, (tz < 0 ? -tz : tz) % 60);
  const std::string reply = found && !par.msgid.empty() ? par.msgid : parent.empty() ? std::string() : ReplyOf(parent);
  std::string origref;
  for (size_t i = p.refs.size(); i-- > 0;) {
    if (origref.size() + p.refs[i].size() + 1 > kOrigRefMax) break;
    origref = p.refs[i] + (origref.empty() ? "" : " ") + origref;
  }

  std::string written;
  for (int an : areas) {
    const Area_& a = pAreas[an];
    const std::string& addr = who.point.empty() ? PostAddrFor(a.name) : who.point;
    Ftn5_ oa;
    ParseFtnAddr(PostAddrFor(a.name), &oa);
    uint32_t serial = 0;
    if (!NextSerial(&serial)) return Reply("441 cannot keep the MSGID serial, nothing more written" + written);
    char ser[16];
    snprintf(ser, sizeof ser, "%08x", serial);
    AppendMsg_ m;
    m.from = cfrom;
    m.to = cto;
    m.subj = csubj;
    m.written = date;
    m.now = now;
    m.orig = oa.a;
    // The parent's number holds only in the base the parent is in.
    if (found && held && strcmp(held->name, a.name) == 0) m.replyto = par.number;
    m.ctrl = "\1MSGID: " + addr + " " + ser;
    if (!reply.empty()) m.ctrl += "\1REPLY: " + reply;
    m.ctrl += "\1PID: ORVEX " + Version;
    m.ctrl += std::string("\1CHRS: ") + MimeToChrs(cs);
    m.ctrl += std::string("\1TZUTC: ") + tzs;
    if (!p.msgid.empty()) m.ctrl += "\1ORIGID: " + p.msgid;
    if (!origref.empty()) m.ctrl += "\1ORIGREF: " + origref;
    std::string origin = " * Origin: ";
    const std::string tail = " (" + PostAddrFor(a.name) + ")";
    origin += Cut(PostNode.origin, kOriginMax > origin.size() + tail.size() ? kOriginMax - origin.size() - tail.size() : 0, utf8);
    origin += tail;
    m.text = ctext + tear + "\r" + origin + "\r";
    uint32_t num = 0;
    int r = BaseAppend(a, m, POST_LOCK_WAIT_MS, &num);
    if (r == APPEND_BUSY) return Reply(std::string("441 area busy, try again (") + Shown(a).n + ")" + written);
    if (r != APPEND_OK)
      return Reply(std::string("441 cannot write into ") + Shown(a).n + (r == APPEND_DAMAGED ? " (base damaged)" : "") + written);
    if (!TossLog(PostTagFor(a.name)))
      return Reply(std::string("441 written into ") + Shown(a).n + " but the echo toss log cannot be written");
    MsgIdxArea(an);
    written += (written.empty() ? "; written into " : ", ") + std::string(Shown(a).n);
  }
  return Reply("240 article posted ok");
}

}  // namespace
