// nntp_attack: attacks a busy node makes on the server, each against a server
// of its own (the built orvex, run in a scratch directory on a free loopback
// port) for a bounded time, with the figures printed at the end.
//
//   nntp_attack torn [options]   ARTICLE by number while a base is rewritten
//   nntp_attack byid [options]   ARTICLE by message id while it is rewritten
//   nntp_attack over [options]   OVER/XOVER of random ranges over gaps
//   nntp_attack loris [options]  slow sessions against IdleTimeout
//   nntp_attack soak [options]   the rounds of torn, byid and over mixed
//
// torn  A writer (sqchurn) rewrites a base in place under its lock,
//       generations 11 to 99 again and again (message i of generation k has
//       the subject "Generation k message i" and the text "Generation k body
//       i", so every frame keeps its offset and lengths from one generation
//       to the next), while --readers sessions each send GROUP and then
//       --per-group ARTICLEs of random numbers of the group. Counted: articles
//       whose body names another generation or message than their head
//       (torn), heads of another article than the one asked for (wrong), 423
//       answers (the text is no longer in the base) and any other answer.
// byid  The same writer; each session sends GROUP, XOVER over the whole
//       group and ARTICLE <id> for --per-group of the ids that XOVER listed.
//       A 430 is followed by STAT <id> of the same id: a 223 there means that
//       the text was gone from the base (KeepTexts no); a 430 again means
//       that an id of the session's own group was not found (missed).
// over  No writer; a base of --messages messages whose unique numbers have
//       gaps (1, 2, 5, then steps of 1 to 1,000). Each session sends GROUP and
//       --per-group OVERs and XOVERs of random ranges ("a-b", "a-", "a", and
//       "a-b" with b < a).
//       Counted: lines outside the asked range, numbers of the range left
//       out, lines sent twice, lines whose subject is another article's.
// loris Slow clients: --readers sessions (the server's MaxThreads is set to
//       as many) each send one byte of a command line every --drip-ms and
//       never end the line, connecting from 127.0.0.2 again whenever the
//       server closes them; beside them a probe connects from 127.0.0.1 once
//       a second and wants the greeting and a GROUP answered within 2 s.
//       Counted: sessions held longer than IdleTimeout (--idle, default 5)
//       plus 2 s, the longest hold, and probes locked out (sessions that
//       connect again at once keep the table full whatever the time-out,
//       unless --set "MaxPerHost N" leaves room).
// soak  The writer, and sessions each doing at every round one of the rounds
//       above at random (torn, over, and byid under the full command set),
//       counting all of the above; the server's memory is sampled once a
//       second (for example --readers 16 --seconds 600).
//
// Options:
//   --seconds N     length of the attack (default 180)
//   --readers N     reader sessions (default 8)
//   --per-group N   ARTICLEs after each GROUP, torn and byid (default 8)
//   --headers F     Headers setting: classic (default) or rfc5536
//   --commands C    Commands setting: classic or rfc3977 (default classic
//                   for torn, rfc3977 for the others; byid needs rfc3977)
//   --set "K V"     a line of the main configuration; replaces the default
//                   line of the same keyword (repeatable)
//   --pause-us N    the writer's pause after each write step (default 100)
//   --gap-us N      the writer's pause between generations (default 1000)
//   --messages N    messages of the over base (default 3000)
//   --seed N        seed of the random choices (default 1)
//   --idle N        IdleTimeout of the loris attack (default 5)
//   --drip-ms N     the loris sessions' pause between bytes (default 4000)
//   --keep          keep a copy of the scratch directory (its path is printed;
//                   not for loris)
//   --orvex PATH    the server program (default: the one built beside)
//
// The server runs with SquishConfig, MaxThreads 16, LogToScreen 101 (main
// lines and errors: no log takes texts), Rescan 1, ArticleNumbers stable,
// AreaCache 64, KeepTexts no and the Headers and Commands chosen. Every read
// waits at most 20 s (a missing reply is counted as a stall and the session
// connects again); the writer is stopped at most 30 s after the end. Status
// 0 when every count of wrong data is 0 and the run was complete, 1 when a
// count is not 0, 2 when the attack could not be run.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The server program the harness starts: the one built beside this tool, or
// the one given with --orvex (to compare builds on the same attack).
static std::string orvex_program = ORVEX_BUILT;
#define ORVEX_BIN orvex_program.c_str()
#include "harness.h"
#include "sqwrite.h"

namespace {

using harness::Clock;

struct Options {
  std::string attack;
  double seconds = 180;
  int readers = 8;
  int per_group = 8;
  std::string headers = "classic";
  std::string commands;
  std::vector<std::string> sets;
  int pause_us = 100;
  int gap_us = 1000;
  int messages = 3000;
  int idle = 5;
  int drip_ms = 4000;
  uint64_t seed = 1;
  bool keep = false;
};

Options opt;
const char kArea[] = "ATTACK.AREA";     // the base the writer rewrites
const char kGapArea[] = "GAPS.AREA";    // the base whose numbers have gaps
const int kFirstGen = 11, kLastGen = 99;

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: nntp_attack torn|byid|over|loris|soak [--seconds N] [--readers N] [--per-group N]\n"
          "         [--headers classic|rfc5536] [--commands classic|rfc3977] [--set \"KEY VALUE\"]...\n"
          "         [--pause-us N] [--gap-us N] [--messages N] [--idle N] [--drip-ms N] [--seed N]\n"
          "         [--keep] [--orvex PATH]\n");
  exit(2);
}

// A whole decimal number in [lo, hi], or the usage.
long long Num(const char* s, long long lo, long long hi) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno || !*s || *end || v < lo || v > hi) Usage();
  return v;
}

void ParseArgs(int argc, char** argv) {
  if (argc < 2) Usage();
  opt.attack = argv[1];
  if (opt.attack != "torn" && opt.attack != "byid" && opt.attack != "over" &&
      opt.attack != "loris" && opt.attack != "soak")
    Usage();
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      opt.keep = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--seconds") opt.seconds = double(Num(v, 1, 86400));
    else if (a == "--readers") opt.readers = int(Num(v, 1, 64));
    else if (a == "--per-group") opt.per_group = int(Num(v, 1, 1000));
    else if (a == "--headers") opt.headers = v;
    else if (a == "--commands") opt.commands = v;
    else if (a == "--set") opt.sets.push_back(v);
    else if (a == "--pause-us") opt.pause_us = int(Num(v, 0, 10000000));
    else if (a == "--gap-us") opt.gap_us = int(Num(v, 0, 10000000));
    else if (a == "--messages") opt.messages = int(Num(v, 3, 100000));
    else if (a == "--seed") opt.seed = uint64_t(Num(v, 0, INT64_MAX));
    else if (a == "--orvex") orvex_program = v;
    else if (a == "--idle") opt.idle = int(Num(v, 1, 3600));
    else if (a == "--drip-ms") opt.drip_ms = int(Num(v, 1, 600000));
    else Usage();
  }
  if (opt.commands.empty()) opt.commands = opt.attack == "torn" ? "classic" : "rfc3977";
  if (opt.headers != "classic" && opt.headers != "rfc5536") Usage();
  if (opt.commands != "classic" && opt.commands != "rfc3977") Usage();
  if (opt.attack == "byid" && opt.commands != "rfc3977") Usage();  // classic: every id is 430
}

// The main configuration: the defaults above, each keyword replaced by a
// --set line of the same keyword, then the --set lines of other keywords.
std::string Config() {
  std::vector<std::string> lines = {"SquishConfig squish.cfg", "MaxThreads 16", "LogToScreen 101",
                                    "Rescan 1", "ArticleNumbers stable", "AreaCache 64",
                                    "KeepTexts no", "Headers " + opt.headers,
                                    "Commands " + opt.commands};
  if (opt.attack == "loris") {
    lines[1] = "MaxThreads " + std::to_string(opt.readers);
    lines.push_back("IdleTimeout " + std::to_string(opt.idle));
  }
  auto key = [](const std::string& l) {
    std::string k = l.substr(0, l.find_first_of(" \t"));
    for (char& c : k) c = char(toupper(static_cast<unsigned char>(c)));
    return k;
  };
  for (const std::string& s : opt.sets) {
    bool replaced = false;
    for (std::string& l : lines)
      if (key(l) == key(s)) l = s, replaced = true;
    if (!replaced) lines.push_back(s);
  }
  std::string cfg;
  for (const std::string& l : lines) cfg += l + "\n";
  return cfg;
}

// ------------------------------------------------------------------ replies

// A reply: its code (-1 when none came in time or the connection closed)
// and its whole text, the status line and any block up to its end line.
struct Reply {
  int code = -1;
  std::string text;
};

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

Reply Ask(harness::Client& c, const std::string& line) {
  Reply r;
  if (!c.Send(line + "\r\n")) return r;
  std::string all = c.Line();
  if (all.size() < 5 || !EndsWith(all, "\r\n")) return r;
  const int code = atoi(all.c_str());
  if (code == 220 || code == 221 || code == 222 || code == 224 || code == 225) {
    // The status line ends in CR LF, so the block's end shows as CR LF dot
    // CR LF even when the block is empty. Each part read holds at least
    // the dot line's three bytes.
    for (size_t guard = 0; !EndsWith(all, "\r\n.\r\n"); ++guard) {
      std::string part = c.ReadUntil(".\r\n");
      if (guard > (64u << 20) || !EndsWith(part, ".\r\n")) return r;
      all += part;
    }
  }
  r.code = code;
  r.text = std::move(all);
  return r;
}

// The value of header `name` in the head of an article reply, or empty.
std::string HeaderOf(const std::string& art, const char* name) {
  const size_t head_end = art.find("\r\n\r\n");
  const std::string key = std::string("\r\n") + name + ": ";
  const size_t p = art.find(key);
  if (p == std::string::npos || p >= head_end) return {};
  const size_t v = p + key.size();
  return art.substr(v, art.find("\r\n", v) - v);
}

// The generation and message that an article's head (Subject) and body name.
struct GenArt {
  int hk = -1, hi = -1, bk = -1, bi = -1;
};

bool ParseGen(const std::string& art, GenArt* g) {
  const std::string subj = HeaderOf(art, "Subject");
  const size_t body = art.find("\r\n\r\n");
  if (subj.empty() || body == std::string::npos) return false;
  const size_t b = art.find("Generation ", body);
  return sscanf(subj.c_str(), "Generation %d message %d", &g->hk, &g->hi) == 2 &&
         b != std::string::npos &&
         sscanf(art.c_str() + b, "Generation %d body %d", &g->bk, &g->bi) == 2;
}

// The article number and id of a 220-223 status line.
bool ParseStatus(const std::string& text, int* n, std::string* id) {
  char buf[300];
  if (sscanf(text.c_str(), "%*d %d %299s", n, buf) != 2) return false;
  *id = buf;
  return true;
}

// ------------------------------------------------------------------ counts

// The figures of one reader; each reader owns its own, summed at the end.
struct Counts {
  long groups = 0, group_fail = 0;   // 211; any other answer
  long requests = 0;                 // ARTICLE / OVER / XOVER sent
  long whole = 0;                    // answers that are right
  long torn = 0, wrong = 0;          // body of another message; another article
  long gone = 0;                     // 423, or 430 with the article still listed
  long missed = 0;                   // 430 for an id the session's group holds
  long outside = 0, left_out = 0, twice = 0, bad_line = 0;  // over
  long other = 0;                    // any other answer
  long stalls = 0;                   // no reply within the wait, or closed
  std::vector<std::string> samples;  // the first few wrong answers

  void Add(const Counts& o) {
    groups += o.groups, group_fail += o.group_fail, requests += o.requests, whole += o.whole;
    torn += o.torn, wrong += o.wrong, gone += o.gone, missed += o.missed;
    outside += o.outside, left_out += o.left_out, twice += o.twice, bad_line += o.bad_line;
    other += o.other, stalls += o.stalls;
    for (const std::string& s : o.samples)
      if (samples.size() < 8) samples.push_back(s);
  }
  // Keeps the first few wrong answers, each on one line: the request and
  // the start of the reply, its line ends shown as " | ".
  void Sample(const std::string& what, const std::string& reply) {
    if (samples.size() >= 4) return;
    std::string r;
    for (size_t i = 0; i < reply.size() && r.size() < 400; ++i) {
      if (reply.compare(i, 2, "\r\n") == 0) r += " | ", ++i;
      else r += reply[i] == '\t' ? ' ' : reply[i];
    }
    samples.push_back(what + ": " + r);
  }
};

// --------------------------------------------------------------- sessions

struct Session {
  int port = 0;
  harness::Client c;
  std::mt19937_64 rng;
  Counts n;

  // Connects and reads the greeting; false after three failed tries.
  bool Open() {
    for (int i = 0; i < 3; ++i) {
      if (c.Connect(port) && c.Line().compare(0, 3, "201") == 0) return true;
      harness::SleepMs(100);
    }
    return false;
  }
  // Asks, counting a stall (and connecting again) when no reply comes.
  bool Get(const std::string& line, Reply* r) {
    *r = Ask(c, line);
    if (r->code >= 0) return true;
    ++n.stalls;
    n.Sample("no reply", line);
    return false;
  }
  int Uniform(int lo, int hi) { return lo + int(rng() % uint64_t(hi - lo + 1)); }
  // GROUP of an area: its low and high marks, or false.
  bool Group(const char* area, int* lo, int* hi) {
    Reply g;
    if (!Get(std::string("GROUP ") + area, &g)) return false;
    int cnt = 0;
    if (g.code != 211 || sscanf(g.text.c_str(), "211 %d %d %d", &cnt, lo, hi) != 3 || cnt <= 0) {
      ++n.group_fail;
      n.Sample("GROUP", g.text);
      return false;
    }
    ++n.groups;
    return true;
  }
};

// A 220 of the writer's generations: torn, wrong or whole. want_n is the
// number asked for (0 by id), want_subj the subject the overview listed
// (empty by number).
void Judge(Session& s, const Reply& a, int want_n, const std::string& want_id,
           const std::string& want_subj) {
  GenArt g;
  int n = -1;
  std::string id;
  if (!ParseStatus(a.text, &n, &id) || !ParseGen(a.text, &g)) {
    ++s.n.other;
    s.n.Sample("unreadable article", a.text);
  } else if (g.hk != g.bk || g.hi != g.bi) {
    ++s.n.torn;
    s.n.Sample("torn", a.text);
  } else if (n != want_n || (want_n > 0 && g.hi != want_n) ||
             (!want_id.empty() && (id != want_id || HeaderOf(a.text, "Message-ID") != want_id)) ||
             (!want_subj.empty() && HeaderOf(a.text, "Subject") != want_subj)) {
    ++s.n.wrong;
    s.n.Sample("wrong article (asked " + std::to_string(want_n) + " " + want_id + ")", a.text);
  } else {
    ++s.n.whole;
  }
}

// GROUP and --per-group ARTICLEs by number. False when the session was lost
// (no reply, and no new connection).
bool TornRound(Session& s, Clock::time_point end) {
  int lo = 0, hi = 0;
  if (!s.Group(kArea, &lo, &hi)) return s.n.stalls == 0 || s.Open();
  for (int j = 0; j < opt.per_group && Clock::now() < end; ++j) {
    const int want = s.Uniform(lo, hi);
    Reply a;
    ++s.n.requests;
    if (!s.Get("ARTICLE " + std::to_string(want), &a)) return s.Open();
    if (a.code == 220) Judge(s, a, want, "", "");
    else if (a.code == 423) ++s.n.gone;
    else ++s.n.other, s.n.Sample("ARTICLE " + std::to_string(want), a.text);
  }
  return true;
}

// The fields of an overview line: number, subject and message id.
struct OverLine {
  int n = -1;
  std::string subj, id;
};

std::vector<OverLine> OverLines(const std::string& block) {
  std::vector<OverLine> out;
  size_t p = block.find("\r\n") + 2;  // past the status line
  for (size_t guard = 0; p < block.size() && guard < block.size(); ++guard) {
    const size_t e = block.find("\r\n", p);
    if (e == std::string::npos) break;
    const std::string line = block.substr(p, e - p);
    p = e + 2;
    if (line == ".") break;
    OverLine o;
    std::vector<std::string> f;
    for (size_t a = 0, b; f.size() < 6; a = b + 1) {
      b = line.find('\t', a);
      f.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
    }
    if (f.size() >= 5) {
      o.n = atoi(f[0].c_str());
      o.subj = f[1];
      o.id = f[4];
    }
    out.push_back(o);
  }
  return out;
}

// GROUP, XOVER of the group and ARTICLE <id> of --per-group of the ids
// listed. False when the session was lost.
bool ByIdRound(Session& s, Clock::time_point end) {
  int lo = 0, hi = 0;
  if (!s.Group(kArea, &lo, &hi)) return s.n.stalls == 0 || s.Open();
  Reply x;
  if (!s.Get("XOVER " + std::to_string(lo) + "-" + std::to_string(hi), &x)) return s.Open();
  std::vector<OverLine> listed = OverLines(x.text);
  if (x.code != 224 || listed.empty()) {
    ++s.n.other;
    s.n.Sample("XOVER", x.text);
    return true;
  }
  for (int j = 0; j < opt.per_group && Clock::now() < end; ++j) {
    const OverLine& o = listed[size_t(s.Uniform(0, int(listed.size()) - 1))];
    Reply a;
    ++s.n.requests;
    if (!s.Get("ARTICLE " + o.id, &a)) return s.Open();
    if (a.code == 220) {
      Judge(s, a, 0, o.id, o.subj);
    } else if (a.code == 430) {
      Reply st;
      if (!s.Get("STAT " + o.id, &st)) return s.Open();
      if (st.code == 223) {
        ++s.n.gone;
      } else {
        ++s.n.missed;
        s.n.Sample("430 for " + o.id + " (" + std::to_string(o.n) + "), then STAT", st.text);
      }
    } else {
      ++s.n.other;
      s.n.Sample("ARTICLE " + o.id, a.text);
    }
  }
  return true;
}

// The unique numbers of the over base: 1, 2, 5, then steps that are mostly 1
// and now and then up to 1,000.
std::vector<int> GapNumbers(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> ids = {1, 2, 5};
  const int steps[] = {1, 1, 1, 1, 2, 3, 7, 20, 150, 1000};
  while (int(ids.size()) < count) ids.push_back(ids.back() + steps[rng() % std::size(steps)]);
  return ids;
}

std::string GapSubj(int n) { return "Gap message " + std::to_string(n); }

// GROUP of the gaps area and --per-group OVER or XOVER of random ranges.
// False when the session was lost.
bool OverRound(Session& s, const std::vector<int>& ids, Clock::time_point end) {
  const int top = ids.back();
  int lo = 0, hi = 0;
  if (!s.Group(kGapArea, &lo, &hi)) return s.n.stalls == 0 || s.Open();
  for (int j = 0; j < opt.per_group && Clock::now() < end; ++j) {
    // A width of 0 to 3, up to 30, up to 300 or up to the whole base.
    const int widths[] = {3, 30, 300, top};
    const int a = s.Uniform(0, top + 20);
    int b = a + s.Uniform(0, widths[s.rng() % 4]);
    std::string range = std::to_string(a) + "-" + std::to_string(b);
    switch (s.rng() % 8) {
      case 0: range = std::to_string(a) + "-", b = hi; break;
      case 1: range = std::to_string(a), b = a; break;
      case 2:
        if (a > 0) b = s.Uniform(0, a - 1), range = std::to_string(a) + "-" + std::to_string(b);
        break;
      default: break;
    }
    const bool over = opt.commands == "rfc3977" && s.rng() % 2 == 0;
    const std::string cmd = std::string(over ? "OVER " : "XOVER ") + range;
    Reply r;
    ++s.n.requests;
    if (!s.Get(cmd, &r)) return s.Open();
    const auto first = std::lower_bound(ids.begin(), ids.end(), a);
    const auto last = b < a ? first : std::upper_bound(ids.begin(), ids.end(), b);
    const long want = long(last - first);
    if (r.code == 423 && over && want == 0) {
      ++s.n.whole;
      continue;
    }
    if (r.code != 224) {
      ++s.n.other;
      s.n.Sample(cmd, r.text);
      continue;
    }
    long in = 0, out = 0, twice = 0, bad = 0, prev = -1;
    std::string first_wrong;
    for (const OverLine& o : OverLines(r.text)) {
      const long before = out + twice + bad;
      if (o.n < a || o.n > b || !std::binary_search(ids.begin(), ids.end(), o.n)) ++out;
      else if (o.n <= prev) ++twice;
      else if (o.subj != GapSubj(o.n)) ++bad;
      else ++in;
      if (first_wrong.empty() && out + twice + bad > before)
        first_wrong = std::to_string(o.n) + " " + o.subj;
      prev = std::max<long>(prev, o.n);
    }
    s.n.outside += out, s.n.twice += twice, s.n.bad_line += bad;
    s.n.left_out += std::max(0L, want - in - bad);
    if (out || twice || bad || in + bad != want)
      s.n.Sample(cmd + " (" + std::to_string(want) + " in range, " + std::to_string(in) +
                     " sent; first wrong line: " + first_wrong + ")",
                 r.text.substr(0, r.text.find("\r\n")));
    else ++s.n.whole;
  }
  return true;
}

// A session's rounds until the end: those of its attack, or for the soak
// one of them at random each time (by id only under the full command set).
void Reader(Session& s, const std::vector<int>& ids, Clock::time_point end) {
  const int kinds = opt.commands == "rfc3977" ? 3 : 2;
  for (long round = 0; Clock::now() < end && round < 100000000; ++round) {
    std::string what = opt.attack;
    if (what == "soak") what = (const char*[]){"torn", "over", "byid"}[s.rng() % unsigned(kinds)];
    const bool kept = what == "torn" ? TornRound(s, end)
                      : what == "byid" ? ByIdRound(s, end)
                                       : OverRound(s, ids, end);
    if (!kept) return;
  }
}

// ------------------------------------------------------------------- loris

struct LorisCounts {
  long connects = 0, refused = 0, closed = 0, held_long = 0, bytes = 0;
  double longest = 0;             // seconds, the longest hold seen
  long probes = 0, locked_out = 0;
};

// The slow sessions, all on this thread: every 10 ms each one that is due
// sends its next byte, and each one the server closed connects again.
void Loris(int port, Clock::time_point end, LorisCounts* n) {
  struct Slow {
    harness::Client c;
    bool open = false;
    Clock::time_point since, next;
    size_t sent = 0;
  };
  const std::string line = std::string("GROUP ") + kArea + " ";
  const double limit = opt.idle + 2.0;
  std::vector<Slow> slow(size_t(opt.readers));
  auto held = [](const Slow& s) { return std::chrono::duration<double>(Clock::now() - s.since).count(); };
  auto note = [&](const Slow& s) {
    const double h = held(s);
    n->longest = std::max(n->longest, h);
    if (h > limit) ++n->held_long;
  };
  for (long tick = 0; Clock::now() < end && tick < 100000000; ++tick) {
    for (Slow& s : slow) {
      if (!s.open) {
        ++n->connects;
        if (!s.c.Connect(port, "127.0.0.2") ||
            s.c.ReadUntil("\r\n", 2000).compare(0, 3, "201") != 0) {
          ++n->refused;
          s.c.Close();
          continue;
        }
        s.open = true;
        s.since = Clock::now();
        s.next = s.since + std::chrono::milliseconds(opt.drip_ms);
        s.sent = 0;
        continue;
      }
      pollfd p{s.c.fd(), POLLIN, 0};
      char buf[512];
      if (poll(&p, 1, 0) == 1 && recv(s.c.fd(), buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        ++n->closed;
        note(s);
        s.c.Close();
        s.open = false;
        continue;
      }
      if (Clock::now() >= s.next) {
        // One byte of a line that never ends; within the 512-byte limit.
        s.c.Send(std::string(1, line[s.sent % line.size()]));
        ++s.sent, ++n->bytes;
        s.next += std::chrono::milliseconds(opt.drip_ms);
      }
    }
    harness::SleepMs(10);
  }
  for (Slow& s : slow)
    if (s.open) note(s);
}

// Once a second: a client that wants the greeting and a GROUP within 2 s.
void Probe(int port, Clock::time_point end, LorisCounts* n) {
  for (long k = 0; Clock::now() < end && k < 10000000; ++k) {
    const auto next = Clock::now() + std::chrono::seconds(1);
    harness::Client c;
    ++n->probes;
    const bool served = c.Connect(port) && c.ReadUntil("\r\n", 2000).compare(0, 3, "201") == 0 &&
                        c.Send(std::string("GROUP ") + kArea + "\r\n") &&
                        c.ReadUntil("\r\n", 2000).compare(0, 3, "211") == 0;
    if (!served) ++n->locked_out;
    c.Close();
    std::this_thread::sleep_until(std::min(next, end));
  }
}

// ------------------------------------------------------------------ writer

// Runs sqchurn over generations 11..99 again and again until end; the
// passes completed, or -1 when one failed.
long Writer(const std::string& base, Clock::time_point end) {
  long passes = 0;
  for (; Clock::now() < end && passes < 10000000; ++passes) {
    std::vector<std::string> args = {SQCHURN_BIN, base, std::to_string(kFirstGen),
                                     std::to_string(kLastGen), std::to_string(opt.pause_us),
                                     std::to_string(opt.gap_us)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, SQCHURN_BIN, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int st = 0;
    for (;;) {
      if (waitpid(pid, &st, WNOHANG) == pid) break;
      if (Clock::now() > end + std::chrono::seconds(30)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      harness::SleepMs(5);
    }
    if (harness::ExitCode(st) != 0) return -1;
  }
  return passes;
}

// ------------------------------------------------------------------- main

// The server's state at the end: alive, its exit code after SIGTERM, and
// the start of a sanitizer report (printed) or an empty text.
struct Ending {
  bool alive = false;
  int code = -1;
  std::string output, report;
};

Ending Stop(harness::Server& srv) {
  Ending e;
  e.alive = srv.running() && kill(srv.pid(), 0) == 0;
  e.output = srv.Output();
  e.code = srv.Stop(SIGTERM);
  e.report = srv.SanitizerReport();
  return e;
}

void PrintServer(const Ending& e) {
  printf("  server: %s, exit %d after SIGTERM, %zu 'load failed', %zu 'read failed' lines%s\n",
         e.alive ? "alive at the end" : "DEAD before the end", e.code,
         harness::Count(e.output, "load failed"), harness::Count(e.output, "read failed"),
         e.report.empty() ? "" : ", SANITIZER REPORT");
  if (!e.report.empty()) printf("%s\n", e.report.c_str());
}

int RunLoris(harness::Server& srv, const std::string& cfg, Clock::time_point start,
             Clock::time_point end) {
  LorisCounts slow, probe;
  std::thread prober(Probe, srv.port(), end, &probe);
  Loris(srv.port(), end, &slow);
  prober.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const Ending e = Stop(srv);
  std::string shown = cfg;
  std::replace(shown.begin(), shown.end(), '\n', ';');
  printf("nntp_attack loris: %.1f s, %d slow sessions, one byte every %d ms, IdleTimeout %d\n", took,
         opt.readers, opt.drip_ms, opt.idle);
  printf("  configuration: %s\n", shown.c_str());
  printf("  slow sessions: %ld connects (%ld refused), %ld closed by the server, %ld bytes sent\n",
         slow.connects, slow.refused, slow.closed, slow.bytes);
  printf("  held longer than IdleTimeout + 2 s: %ld; longest hold %.1f s\n", slow.held_long,
         slow.longest);
  printf("  probes: %ld, LOCKED OUT (no greeting and GROUP within 2 s each): %ld\n", probe.probes,
         probe.locked_out);
  PrintServer(e);
  if (slow.held_long > 0 || !e.report.empty() || !e.alive) return 1;
  return e.code == 0 ? 0 : 2;
}

// Writes the bases: the gaps base, and the first generation (10) of the base
// the writer rewrites. False when one cannot be written.
bool WriteBases(const harness::TempDir& dir, const std::vector<int>& ids) {
  std::vector<SqwMsg> msgs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SqwMsg& m = msgs[i];
    m.from = "Writer";
    m.to = "All";
    m.subj = GapSubj(ids[i]);
    m.datew = SqwDate(2020, 1, 2, 3, 4, 6);
    m.ctrl = SqwCtrl("2:5020/1", "gap." + std::to_string(ids[i]));
    m.text = "Gap body " + std::to_string(ids[i]) + "\r";
    m.id = ids[i];
  }
  if (SqwWrite(dir / "msgbase/gaps", msgs) != 0) return false;
  std::vector<std::string> args = {SQCHURN_BIN, dir / "msgbase/attack", "10", "10"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int st = 0;
  return posix_spawn(&pid, SQCHURN_BIN, nullptr, nullptr, argv.data(), environ) == 0 &&
         waitpid(pid, &st, 0) == pid && harness::ExitCode(st) == 0 &&
         dir.Write("squish.cfg", std::string("EchoArea ") + kArea + " msgbase/attack -$\n" +
                                     "EchoArea " + kGapArea + " msgbase/gaps -$\n");
}

// The resident memory of process pid in MB (VmRSS), or -1.
double RssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atof(line.c_str() + 6) / 1024;
  return -1;
}

int Run() {
  harness::TempDir dir;
  if (!dir.ok()) return fprintf(stderr, "nntp_attack: no scratch directory\n"), 2;
  std::filesystem::create_directories(dir / "msgbase");
  const std::vector<int> ids = GapNumbers(opt.messages, opt.seed);
  if (!WriteBases(dir, ids)) return fprintf(stderr, "nntp_attack: cannot write the bases\n"), 2;
  harness::Server srv(dir);
  const std::string cfg = Config();
  if (!srv.Start(cfg)) {
    fprintf(stderr, "nntp_attack: the server did not start:\n%s\n", srv.Output().c_str());
    return 2;
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::milliseconds(int64_t(opt.seconds * 1000));
  if (opt.attack == "loris") return RunLoris(srv, cfg, start, end);
  std::vector<Session> sessions(size_t(opt.readers));
  std::atomic<int> lost{0}, running{opt.readers};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sessions.size(); ++i) {
    Session& s = sessions[i];
    s.port = srv.port();
    s.rng.seed(opt.seed * 1000 + i);
    threads.emplace_back([&s, &ids, &lost, &running, end] {
      if (s.Open()) {
        Reader(s, ids, end);
        if (Clock::now() < end) lost.fetch_add(1);  // gave up: could not connect again
        s.c.Cmd("QUIT");
      } else {
        lost.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  // The server's memory once a second while the readers run.
  const double rss_start = RssMb(srv.pid());
  double rss_peak = rss_start;
  std::thread sampler([&] {
    for (int k = 0; running.load() > 0 && k < 10000000; ++k) {
      rss_peak = std::max(rss_peak, RssMb(srv.pid()));
      harness::SleepMs(k == 0 ? 100 : 1000);
    }
  });
  long passes = 0;
  const bool writer = opt.attack != "over";
  if (writer) passes = Writer(dir / "msgbase/attack", end);
  for (std::thread& t : threads) t.join();
  sampler.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double rss_end = RssMb(srv.pid());

  Counts sum;
  for (const Session& s : sessions) sum.Add(s.n);
  const Ending e = Stop(srv);

  printf("nntp_attack %s: %.1f s, %d readers, Headers %s, Commands %s, seed %llu\n",
         opt.attack.c_str(), took, opt.readers, opt.headers.c_str(), opt.commands.c_str(),
         (unsigned long long)opt.seed);
  std::string shown = cfg;
  std::replace(shown.begin(), shown.end(), '\n', ';');
  printf("  configuration: %s\n", shown.c_str());
  if (writer)
    printf("  writer: %ld passes of generations %d..%d (pause %d us, gap %d us)%s\n", passes,
           kFirstGen, kLastGen, opt.pause_us, opt.gap_us, passes < 0 ? " - FAILED" : "");
  if (opt.attack == "over" || opt.attack == "soak")
    printf("  gaps base: %zu messages, numbers 1..%d with gaps\n", ids.size(), ids.back());
  printf("  GROUP: %ld selected, %ld other answers; %ld requests, %ld right\n", sum.groups,
         sum.group_fail, sum.requests, sum.whole);
  if (opt.attack != "over")
    printf("  ARTICLE: %ld TORN, %ld WRONG, %ld MISSED by id (430, STAT 430), %ld gone (423, or 430 "
           "with STAT 223)\n",
           sum.torn, sum.wrong, sum.missed, sum.gone);
  if (opt.attack == "over" || opt.attack == "soak")
    printf("  OVER/XOVER: %ld lines OUTSIDE the range, %ld LEFT OUT, %ld TWICE, %ld of another "
           "article\n",
           sum.outside, sum.left_out, sum.twice, sum.bad_line);
  printf("  other answers: %ld; stalls (no reply within 20 s): %ld; sessions lost: %d; requests/s: "
         "%.0f\n",
         sum.other, sum.stalls, lost.load(), double(sum.requests) / took);
  printf("  server RSS: %.1f MB at the start, %.1f MB at most, %.1f MB at the end\n", rss_start,
         rss_peak, rss_end);
  for (const std::string& s : sum.samples) printf("  sample: %s\n", s.c_str());
  PrintServer(e);
  if (opt.keep) {
    // The directory goes with `dir`: a copy of it is kept instead.
    const std::string kept = dir.path() + "-kept";
    std::error_code ec;
    std::filesystem::copy(dir.path(), kept, std::filesystem::copy_options::recursive, ec);
    printf("  kept: %s\n", ec ? ec.message().c_str() : kept.c_str());
  }

  const long faults = sum.torn + sum.wrong + sum.missed + sum.outside + sum.left_out + sum.twice +
                      sum.bad_line;
  if (faults > 0 || !e.report.empty() || !e.alive) return 1;
  const bool complete = passes >= 0 && lost.load() == 0 && sum.stalls == 0 && e.code == 0;
  return complete ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  ParseArgs(argc, argv);
  return Run();
}
