// nntp_load: network load benchmark of a running news server over loopback.
//
//   nntp_load --port N [options]
//
// Drives the server at 127.0.0.1 (only loopback addresses are accepted) on a
// base made by gen_bench_base: one large area and a number of small ones.
// Every measurement is repeated --runs times and the median of the runs is
// reported; p50 and p99 are the medians of the runs' percentiles. The
// sessions test, whose runs are short, is repeated --session-runs times.
//
//   connect   connect, greeting and QUIT, one connection after the other
//   xover     XOVER over the whole large group on one connection
//   article   ARTICLE after ARTICLE on one connection whose socket is left
//             as the system makes it (no TCP_NODELAY, default buffers)
//   group     GROUP of small areas that no session holds (each is loaded),
//             of areas that other sessions hold (loaded already), and of the
//             session's own group again
//   sessions  concurrent sessions, each doing GROUP of a small area, XOVER
//             over all of it and a series of ARTICLEs: once with an area of
//             its own for every session (each GROUP loads one), once with
//             all sessions in the same area (loaded once, then shared)
//   over      XOVER over the whole large group, each run followed by a replay
//             of the very reply bytes from a local replay server: the ceiling
//             that the client and loopback allow (works with either command
//             set; under the full set XOVER carries :bytes and :lines)
//   artid     ARTICLE by message id over the large group's ids, against
//             ARTICLE by number of the same articles (full command set)
//   mixid     ARTICLE by message id, each from another small area that no
//             session holds, while the session's group is the large one
//             (full command set)
//   busygroup GROUP of small unloaded areas while another session loads and
//             unloads the large area in a loop (GROUP large, GROUP small)
//   busyload  the same while --busy-sessions further sessions (15 by default)
//             each send ARTICLE after ARTICLE in a small group of their own
//   artcpu    the server's CPU time (--pid, from /proc/PID/stat) per article
//             over sequential ARTICLEs from the large group
//   hold      every small area held by a session of its own, then the
//             server's resident memory (--pid) against the areas' data files
//             (--base), and sequential ARTICLEs in one of them
//   rescan    GROUP of small areas while the server's rescan (Rescan set)
//             finds --rescan-areas new areas in the area list whose bases
//             this process keeps locked for --rescan-secs, as a mail
//             processor would (needs --base)
//   rss       the server's resident memory (--pid) before, while every
//             small area is held by a session of its own, and after they
//             all left (the lowest figure within --settle seconds)
//   cmp       side by side, in turns within every run: XOVER of the large
//             group, sequential ARTICLE, the sessions test (each session in
//             a group of its own) and GROUP of unloaded small areas, each
//             against a replay of the server's own reply bytes from memory
//             (the ceiling) and against a peer server fed the same messages
//             (--peer-port); the median of the runs' ratios is reported.
//             cmpxover, cmparticle, cmpsessions, cmpgroup select one.
//
// With --replay the sessions test is also run against a replay server in
// this process that answers every command with the very bytes the server
// sent for it: the ceiling that the client and loopback TCP allow.
//
// Replies are parsed as a newsreader would: status line, multi-line blocks
// up to the terminating dot line, dot-stuffed lines unstuffed, all through a
// large receive buffer so that the client never limits the figures. Every
// wait is bounded by --timeout; a protocol error or a timeout ends the program
// with status 1. Figures are printed whatever they are; status 0 says that
// the run was complete, not that a target was met.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int runs = 5;
  double timeout = 30;      // seconds, for every single wait
  double wait_ready = 0;    // seconds to wait for the server's first greeting
  std::string big = "BENCH.BIG";
  std::string small_prefix = "BENCH.S";
  int nsmall = 50;
  int articles = 20000;     // per run of the sequential ARTICLE test
  int sessions = 16;
  int session_articles = 200;
  int session_runs = 15;    // runs of the sessions test: each lasts only tens of ms
  int connects = 1000;      // per run of the connect test
  int switches = 1000;      // per run of the loaded / same-group GROUP tests
  std::string only = "connect,xover,article,group,sessions";
  int mixids = 2000;        // per run of the mixid test
  bool verbose = false;
  bool replay = false;      // sessions: also against a replay of the same replies
  int pid = 0;              // server process, for the hold test's memory figure
  std::string base;         // base directory, for the hold test's data sizes
  int busy_samples = 200;   // GROUPs measured per run of the busygroup test
  int busy_sessions = 15;   // sessions sending ARTICLEs in the busyload test
  int peer_port = 0;        // cmp: a peer server on the same host, fed the same messages
  int peer_articles = 200;  // cmp: sequential ARTICLEs asked of the peer per run
  int rescan_areas = 10;    // rescan: new areas added to the area list, kept locked
  int rescan_secs = 25;     // rescan: how long their bases stay locked
  int settle = 15;          // rss: seconds watched after the sessions left
};

Options opt;
sockaddr_in server_addr;

bool Wants(const char* test) {
  std::string l = "," + opt.only + ",";
  return l.find(std::string(",") + test + ",") != std::string::npos;
}

[[noreturn]] void Die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("nntp_load: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  exit(1);
}

// ---------------------------------------------------------------- connection

// One client connection with a buffered reader. Non-blocking socket; every
// wait goes through poll with the time left to the deadline of the current
// operation (opt.timeout from its start).
class Conn {
 public:
  explicit Conn(size_t bufsize = 1 << 20) : buf_(bufsize) {}
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& err() const { return err_; }

  // tuned: TCP_NODELAY. An untuned connection gets no socket option at all.
  bool Connect(bool tuned, const sockaddr_in* to = nullptr) {
    if (!to) to = &server_addr;
    Close();
    pos_ = len_ = 0;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail("socket: %s", strerror(errno));
    if (tuned) {
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Arm();
    if (connect(fd_, reinterpret_cast<const sockaddr*>(to), sizeof *to) != 0) {
      if (errno != EINPROGRESS) return Fail("connect: %s", strerror(errno));
      if (!Wait(POLLOUT)) return false;
      int e = 0;
      socklen_t el = sizeof e;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &el);
      if (e) return Fail("connect: %s", strerror(e));
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Starts the deadline of one operation (a request and its whole reply).
  void Arm() { deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(opt.timeout)); }

  bool Send(std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t r = send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (r > 0) {
        done += size_t(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT)) return false;
      } else {
        return Fail("send: %s", strerror(errno));
      }
    }
    return true;
  }

  // Sends a command line (CR LF added) as one write and arms the deadline.
  bool Command(const char* fmt, ...) {
    char line[600];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 2, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof line - 2) return Fail("command too long");
    line[n++] = '\r';
    line[n++] = '\n';
    Arm();
    return Send(std::string_view(line, size_t(n)));
  }

  // One line without its CR LF; the view lives until the next read.
  bool ReadLine(std::string_view* line) {
    for (;;) {
      const char* b = buf_.data();
      const void* nl = len_ > pos_ ? memchr(b + pos_, '\n', len_ - pos_) : nullptr;
      if (nl) {
        size_t e = size_t(static_cast<const char*>(nl) - b);
        size_t n = e - pos_;
        if (n && b[e - 1] == '\r') --n;
        *line = std::string_view(b + pos_, n);
        if (capture_) capture_->append(b + pos_, e + 1 - pos_);
        wire_ += e + 1 - pos_;
        pos_ = e + 1;
        return true;
      }
      if (!Fill()) return false;
    }
  }

  // Status line: its code (100 .. 599) and the line itself.
  int ReadStatus(std::string_view* text = nullptr) {
    std::string_view l;
    if (!ReadLine(&l)) return -1;
    if (text) *text = l;
    if (l.size() < 3 || l[0] < '1' || l[0] > '5' || l[1] < '0' || l[1] > '9' || l[2] < '0' ||
        l[2] > '9' || (l.size() > 3 && l[3] != ' ')) {
      Fail("malformed status line \"%.*s\"", int(std::min<size_t>(l.size(), 80)), l.data());
      return -1;
    }
    return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  }

  // Expects status `want`; otherwise fails with what came.
  bool Expect(int want, std::string_view* text = nullptr) {
    std::string_view l;
    int c = ReadStatus(&l);
    if (c < 0) return false;
    if (text) *text = l;
    if (c != want)
      return Fail("expected %d, got \"%.*s\"", want, int(std::min<size_t>(l.size(), 80)),
                  l.data());
    return true;
  }

  struct Block {
    uint64_t lines = 0;  // data lines, terminator not counted
    uint64_t bytes = 0;  // data bytes after unstuffing, without line ends
    bool empty_line = false;  // an empty line was seen (head / body separator)
  };

  // A multi-line block up to the "." line; dot-stuffed lines are unstuffed.
  bool ReadBlock(Block* blk) {
    std::string_view l;
    for (;;) {
      if (!ReadLine(&l)) return false;
      if (!l.empty() && l[0] == '.') {
        if (l.size() == 1) return true;
        l.remove_prefix(1);
      }
      if (l.empty()) blk->empty_line = true;
      ++blk->lines;
      blk->bytes += l.size();
    }
  }

  // Waits for the peer to close (after QUIT); data before it is discarded.
  bool ReadEof() {
    Arm();
    for (;;) {
      pos_ = len_ = 0;
      ssize_t r = recv(fd_, buf_.data(), buf_.size(), 0);
      if (r == 0) return true;
      if (r > 0) continue;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN)) return false;
        continue;
      }
      return true;  // a reset is a close too
    }
  }

  uint64_t wire() const { return wire_; }
  // Keeps a copy of every line read from now on in *to (null: stop).
  void Capture(std::string* to) { capture_ = to; }

 private:
  std::string* capture_ = nullptr;
  bool Fail(const char* fmt, ...) {
    char b[300];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    err_ = b;
    return false;
  }

  bool Wait(short ev) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return Fail("timed out after %.1f s", opt.timeout);
      pollfd p{fd_, ev, 0};
      int r = poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return Fail("poll: %s", strerror(errno));
    }
  }

  bool Fill() {
    if (pos_ > 0) {
      memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (len_ == buf_.size()) return Fail("line longer than %zu bytes", buf_.size());
    for (;;) {
      ssize_t r = recv(fd_, buf_.data() + len_, buf_.size() - len_, 0);
      if (r > 0) {
        len_ += size_t(r);
        return true;
      }
      if (r == 0) return Fail("connection closed by the server");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!Wait(POLLIN)) return false;
        continue;
      }
      return Fail("recv: %s", strerror(errno));
    }
  }

  int fd_ = -1;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  uint64_t wire_ = 0;
  Clock::time_point deadline_{};
  std::string err_;
};

#define CHECK(conn, what)                                              \
  do {                                                                 \
    if (!(what)) Die("%s: %s", #what, (conn).err().c_str());           \
  } while (0)

// Connects and reads the greeting: 201 from this server (no posting); a
// peer given by `to` may greet 200 (posting allowed) as well.
void Open(Conn& c, bool tuned, const sockaddr_in* to = nullptr) {
  CHECK(c, c.Connect(tuned, to));
  std::string_view l;
  const int code = c.ReadStatus(&l);
  if (code != 201 && !(to && code == 200))
    Die("greeting: \"%.*s\" %s", int(std::min<size_t>(l.size(), 80)), l.data(), c.err().c_str());
}

struct GroupInfo {
  long count = 0, first = 0, last = 0;
};

// GROUP name; the "211" line's numbers.
bool Group(Conn& c, const std::string& name, GroupInfo* gi) {
  if (!c.Command("GROUP %s", name.c_str())) return false;
  std::string_view l;
  if (!c.Expect(211, &l)) return false;
  std::string s(l);
  if (sscanf(s.c_str(), "211 %ld %ld %ld", &gi->count, &gi->first, &gi->last) != 3) {
    fprintf(stderr, "nntp_load: cannot read \"%s\"\n", s.c_str());
    return false;
  }
  return true;
}

std::string SmallName(int k) {
  char b[16];
  snprintf(b, sizeof b, "%02d", k);
  return opt.small_prefix + b;
}

// ---------------------------------------------------------------- figures

// Nearest-rank percentile of unsorted samples (sorted in place).
double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t k = size_t(std::ceil(p * double(v.size())));
  if (k == 0) k = 1;
  return v[std::min(k, v.size()) - 1];
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Runs(const std::vector<double>& v, double scale, const char* fmt) {
  std::string s;
  for (double x : v) {
    char b[32];
    snprintf(b, sizeof b, fmt, x * scale);
    if (!s.empty()) s += ' ';
    s += b;
  }
  return s;
}

// Latency figures of a test: per run p50 and p99 (milliseconds).
struct Lat {
  std::vector<double> p50, p99;
  void Add(std::vector<double>& samples) {
    p50.push_back(Pct(samples, 0.50) * 1e3);
    p99.push_back(Pct(samples, 0.99) * 1e3);
  }
};

std::vector<std::string> verdicts;

void Verdict(const char* what, bool met, const char* target) {
  char b[200];
  snprintf(b, sizeof b, "%-38s %s (target %s)", what, met ? "met    " : "MISSED ", target);
  verdicts.push_back(b);
}

// ---------------------------------------------------------------- tests

void TestConnect() {
  std::vector<double> rate;
  Lat lat;
  for (int r = 0; r < opt.runs; r++) {
    std::vector<double> t;
    t.reserve(size_t(opt.connects));
    auto r0 = Clock::now();
    for (int i = 0; i < opt.connects; i++) {
      Conn c(4096);
      auto t0 = Clock::now();
      CHECK(c, c.Connect(false));
      CHECK(c, c.Expect(201));
      CHECK(c, c.Command("QUIT"));
      CHECK(c, c.Expect(205));
      t.push_back(Secs(Clock::now() - t0));
      CHECK(c, c.ReadEof());
    }
    rate.push_back(opt.connects / Secs(Clock::now() - r0));
    lat.Add(t);
    if (opt.verbose)
      printf("  connect run %d: p50 %.3f ms p99 %.3f ms\n", r + 1, lat.p50.back(), lat.p99.back());
  }
  double p50 = Median(lat.p50), p99 = Median(lat.p99);
  printf("connect + greeting + QUIT: %d per run, one after the other\n", opt.connects);
  printf("  p50 per run (ms):  %s\n", Runs(lat.p50, 1, "%.3f").c_str());
  printf("  median: p50 %.3f ms, p99 %.3f ms, %.0f sessions/s\n", p50, p99, Median(rate));
  Verdict("connect p50", p50 < 0.5, "< 0.5 ms");
}

void TestXover(Conn& c, const GroupInfo& gi) {
  std::vector<double> lps, mbs;
  uint64_t lines = 0, bytes = 0;
  for (int r = 0; r < opt.runs; r++) {
    Conn::Block b;
    uint64_t w0 = c.wire();
    auto t0 = Clock::now();
    CHECK(c, c.Command("XOVER %ld-%ld", gi.first, gi.last));
    CHECK(c, c.Expect(224));
    CHECK(c, c.ReadBlock(&b));
    double s = Secs(Clock::now() - t0);
    if (long(b.lines) != gi.count)
      Die("XOVER gave %llu lines for a group of %ld", (unsigned long long)b.lines, gi.count);
    lines = b.lines;
    bytes = c.wire() - w0;
    lps.push_back(double(b.lines) / s);
    mbs.push_back(double(bytes) / s / 1e6);
  }
  double m = Median(lps);
  printf("XOVER %ld-%ld of %s: %llu lines, %.1f MB on the wire per run\n", gi.first, gi.last,
         opt.big.c_str(), (unsigned long long)lines, double(bytes) / 1e6);
  printf("  lines/s per run:   %s\n", Runs(lps, 1, "%.0f").c_str());
  printf("  median: %.0f lines/s, %.1f MB/s\n", m, Median(mbs));
  Verdict("XOVER lines/s", m >= 2e6, ">= 2,000,000 lines/s");
}

void TestArticle(const GroupInfo& gi) {
  Conn c;
  Open(c, false);  // untuned: no socket option set
  GroupInfo g;
  CHECK(c, Group(c, opt.big, &g));
  int n = int(std::min<long>(opt.articles, gi.count));
  std::vector<double> rate, mbs;
  Lat lat;
  for (int r = 0; r < opt.runs; r++) {
    std::vector<double> t;
    t.reserve(size_t(n));
    uint64_t w0 = c.wire();
    auto r0 = Clock::now();
    for (int i = 0; i < n; i++) {
      long num = gi.first + (long(r) * n + i) % gi.count;
      auto t0 = Clock::now();
      CHECK(c, c.Command("ARTICLE %ld", num));
      std::string_view l;
      CHECK(c, c.Expect(220, &l));
      if (strtol(std::string(l.substr(4, 12)).c_str(), nullptr, 10) != num)
        Die("ARTICLE %ld answered \"%.*s\"", num, int(l.size()), l.data());
      Conn::Block b;
      CHECK(c, c.ReadBlock(&b));
      if (!b.empty_line) Die("ARTICLE %ld: no empty line between head and body", num);
      t.push_back(Secs(Clock::now() - t0));
    }
    double s = Secs(Clock::now() - r0);
    rate.push_back(n / s);
    mbs.push_back(double(c.wire() - w0) / s / 1e6);
    lat.Add(t);
  }
  double m = Median(rate);
  printf("ARTICLE one after the other, untuned socket: %d per run from %s\n", n, opt.big.c_str());
  printf("  articles/s per run: %s\n", Runs(rate, 1, "%.0f").c_str());
  printf("  median: %.0f articles/s (%.1f MB/s), p50 %.3f ms, p99 %.3f ms\n", m, Median(mbs),
         Median(lat.p50), Median(lat.p99));
  Verdict("sequential ARTICLE/s (untuned)", m >= 15000, ">= 15,000/s");
}

void TestGroup() {
  if (opt.nsmall < 3) {
    printf("GROUP: needs at least 3 small areas, skipped\n");
    return;
  }
  // Two other sessions hold the last two small areas, so switching between
  // them never loads anything.
  const std::string ha = SmallName(opt.nsmall - 1), hb = SmallName(opt.nsmall);
  Conn holder_a, holder_b, c;
  GroupInfo gi;
  Open(holder_a, true);
  CHECK(holder_a, Group(holder_a, ha, &gi));
  Open(holder_b, true);
  CHECK(holder_b, Group(holder_b, hb, &gi));
  Open(c, true);
  const int nunl = opt.nsmall - 2;
  Lat unl, lod, same;
  long small_count = gi.count;
  for (int r = 0; r < opt.runs; r++) {
    // Areas that nobody holds: each GROUP loads one (and unloads the one
    // the session held before).
    std::vector<double> t;
    for (int k = 1; k <= nunl; k++) {
      auto t0 = Clock::now();
      CHECK(c, Group(c, SmallName(k), &gi));
      t.push_back(Secs(Clock::now() - t0));
      if (gi.count != small_count) Die("GROUP %s: %ld articles", SmallName(k).c_str(), gi.count);
    }
    unl.Add(t);
    // Areas held by the two other sessions: a switch without a load.
    t.clear();
    for (int i = 0; i < opt.switches; i++) {
      auto t0 = Clock::now();
      CHECK(c, Group(c, i % 2 ? hb : ha, &gi));
      t.push_back(Secs(Clock::now() - t0));
    }
    lod.Add(t);
    // The session's own group again.
    t.clear();
    for (int i = 0; i < opt.switches; i++) {
      auto t0 = Clock::now();
      CHECK(c, Group(c, ha, &gi));
      t.push_back(Secs(Clock::now() - t0));
    }
    same.Add(t);
  }
  printf("GROUP latency, %d samples per run for unloaded areas, %d for the others\n", nunl,
         opt.switches);
  printf("  unloaded %ld-article area (load): median p50 %.3f ms, p99 %.3f ms\n", small_count,
         Median(unl.p50), Median(unl.p99));
  printf("  loaded area (held by another session): median p50 %.3f ms, p99 %.3f ms\n",
         Median(lod.p50), Median(lod.p99));
  printf("  the session's current group again: median p50 %.3f ms, p99 %.3f ms\n",
         Median(same.p50), Median(same.p99));
  Verdict("GROUP unloaded area p50", Median(unl.p50) < 1.0, "< 1 ms");
  Verdict("GROUP loaded area p50", Median(lod.p50) < 0.1, "< 0.1 ms");
}

// ---------------------------------------------------------------- replay

// The raw reply of the server to one command: the status line, and the
// block up to its terminator for the multi-line replies (2xx of XOVER,
// ARTICLE). Blocking, on a plain socket.
class RawConn {
 public:
  bool Open(const sockaddr_in& at) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
    std::string g;
    return Reply(false, &g);
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ask(const std::string& cmd, bool multi, std::string* out) {
    std::string l = cmd + "\r\n";
    if (write(fd_, l.data(), l.size()) != ssize_t(l.size())) return false;
    return Reply(multi, out);
  }

 private:
  bool Reply(bool multi, std::string* out) {
    out->clear();
    for (;;) {
      size_t e = buf_.find("\r\n");
      if (e != std::string::npos && (!multi || buf_.compare(0, 1, "2") != 0)) {
        *out = buf_.substr(0, e + 2);
        buf_.erase(0, e + 2);
        return true;
      }
      if (multi) {
        size_t t = buf_.find("\r\n.\r\n");
        if (t != std::string::npos) {
          *out = buf_.substr(0, t + 5);
          buf_.erase(0, t + 5);
          return true;
        }
      }
      char b[65536];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return false;
      buf_.append(b, size_t(n));
    }
  }
  int fd_ = -1;
  std::string buf_;
};

// Answers each connection's commands with recorded replies, keyed by the
// connection's group and the command line; one thread per connection.
class ReplayServer {
 public:
  std::map<std::string, std::string> replies;  // "GROUP\tcommand" -> bytes
  bool Start() {
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    if (ls_ < 0 || bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls_, 64) != 0 ||
        getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &al) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  int port() const { return port_; }
  ~ReplayServer() {
    stop_ = true;
    if (ls_ >= 0) shutdown(ls_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    if (ls_ >= 0) close(ls_);
  }

 private:
  void Accept() {
    while (!stop_) {
      int fd = accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    const std::string hello = "201 replay\r\n";
    if (write(fd, hello.data(), hello.size()) < 0) return void(close(fd));
    std::string buf, group;
    char b[4096];
    for (;;) {
      size_t e;
      while ((e = buf.find("\r\n")) == std::string::npos) {
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) return void(close(fd));
        buf.append(b, size_t(n));
      }
      std::string cmd = buf.substr(0, e);
      buf.erase(0, e + 2);
      if (cmd == "QUIT") {
        const std::string bye = "205 bye\r\n";
        if (write(fd, bye.data(), bye.size()) < 0) {}
        return void(close(fd));
      }
      if (cmd.rfind("GROUP ", 0) == 0) group = cmd.substr(6);
      auto it = replies.find(group + "\t" + cmd);
      const std::string& r = it != replies.end() ? it->second : missing_;
      size_t done = 0;
      while (done < r.size()) {
        ssize_t n = write(fd, r.data() + done, r.size() - done);
        if (n <= 0) return void(close(fd));
        done += size_t(n);
      }
    }
  }
  int ls_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  const std::string missing_ = "500 not recorded\r\n";
};

// groups: the sessions are spread over that many small areas (session k
// selects area k % groups + 1), so groups == sessions means one area each.
// The article numbers session k asks for in run r.
std::vector<long> SessionArticles(int k, int r, const GroupInfo& gi) {
  std::vector<long> v;
  uint64_t x = 0x9E3779B97F4A7C15ull * uint64_t(k + 1) + uint64_t(r);
  for (int i = 0; i < opt.session_articles; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v.push_back(gi.first + long(x % uint64_t(gi.count)));
  }
  return v;
}

double TestSessions(int groups, const char* against = nullptr);

// The sessions test against the server and against a replay of its replies.
void TestSessionsCeiling(int groups) {
  const double served = TestSessions(groups);
  if (!opt.replay || served <= 0) return;
  groups = std::min(groups, opt.nsmall);
  ReplayServer rs;
  // Every reply the sessions will ask for, fetched from the server once.
  RawConn raw;
  if (!raw.Open(server_addr)) Die("replay: cannot connect to the server");
  for (int g = 1; g <= groups; g++) {
    const std::string name = SmallName(g);
    std::string rep;
    if (!raw.Ask("GROUP " + name, false, &rep)) Die("replay: GROUP");
    rs.replies[name + "\tGROUP " + name] = rep;
    GroupInfo gi;
    if (sscanf(rep.c_str(), "211 %ld %ld %ld", &gi.count, &gi.first, &gi.last) != 3) Die("replay: %s", rep.c_str());
    const std::string xo = "XOVER " + std::to_string(gi.first) + "-" + std::to_string(gi.last);
    if (!raw.Ask(xo, true, &rep)) Die("replay: XOVER");
    rs.replies[name + "\t" + xo] = rep;
    for (int k = 0; k < opt.sessions; k++) {
      if (k % groups + 1 != g) continue;
      for (int r = 0; r < opt.session_runs; r++)
        for (long n : SessionArticles(k, r, gi)) {
          const std::string cmd = "ARTICLE " + std::to_string(n);
          std::string& slot = rs.replies[name + "\t" + cmd];
          if (slot.empty() && !raw.Ask(cmd, true, &slot)) Die("replay: ARTICLE");
        }
    }
  }
  if (!rs.Start()) Die("replay: cannot listen");
  const uint16_t real = server_addr.sin_port;
  server_addr.sin_port = htons(uint16_t(rs.port()));
  const double ceiling = TestSessions(groups, "a replay of the server's replies");
  server_addr.sin_port = real;
  printf("  the server's articles/s against the replay ceiling: %.2f\n", served / ceiling);
  char what[64];
  snprintf(what, sizeof what, "%d sessions, %d group%s: / replay", opt.sessions, groups,
           groups == 1 ? "" : "s");
  Verdict(what, served / ceiling >= 0.75, ">= 0.75");
}

// One run of the sessions test against the server at `to`: every session
// connects, then all start together.
struct SessionsRun {
  double rate = 0;        // articles/s over the whole sessions
  double arate = 0;       // articles/s over the ARTICLE phase
  double last_group = 0;  // ms from the start: last GROUP answered,
  double last_xover = 0;  // last XOVER done (= last ARTICLE phase begun),
  double wall = 0;        // last session done
  std::vector<double> lat;  // every ARTICLE's time, seconds
};

SessionsRun SessionsOnce(int groups, int r, const sockaddr_in& to) {
  const int ns = opt.sessions;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int k = 0; k < ns; k++) {
    conns.push_back(std::make_unique<Conn>());
    Open(*conns.back(), false, &to);
  }
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  int ready = 0;
  Clock::time_point start;
  std::vector<Clock::time_point> done(static_cast<size_t>(ns)), art0(static_cast<size_t>(ns)),
      grp(static_cast<size_t>(ns));
  std::vector<std::vector<double>> samples(static_cast<size_t>(ns));
  std::vector<std::string> errs(static_cast<size_t>(ns));
  std::vector<std::thread> th;
  for (int k = 0; k < ns; k++) {
    th.emplace_back([&, k] {
      Conn& c = *conns[size_t(k)];
      std::vector<double>& t = samples[size_t(k)];
      t.reserve(size_t(opt.session_articles));
      {
        std::unique_lock<std::mutex> lk(m);
        ++ready;
        cv.notify_all();
        cv.wait(lk, [&] { return go; });
      }
      auto fail = [&](const char* what) { errs[size_t(k)] = what + (": " + c.err()); };
      GroupInfo gi;
      if (!Group(c, SmallName(k % groups + 1), &gi)) return fail("GROUP");
      grp[size_t(k)] = Clock::now();
      Conn::Block b;
      if (!c.Command("XOVER %ld-%ld", gi.first, gi.last) || !c.Expect(224) || !c.ReadBlock(&b))
        return fail("XOVER");
      if (long(b.lines) != gi.count) return fail("XOVER line count");
      art0[size_t(k)] = Clock::now();
      for (long num : SessionArticles(k, r, gi)) {
        auto t0 = Clock::now();
        Conn::Block a;
        if (!c.Command("ARTICLE %ld", num) || !c.Expect(220) || !c.ReadBlock(&a))
          return fail("ARTICLE");
        t.push_back(Secs(Clock::now() - t0));
      }
      done[size_t(k)] = Clock::now();
    });
  }
  {
    std::unique_lock<std::mutex> lk(m);
    if (!cv.wait_for(lk, std::chrono::duration<double>(opt.timeout), [&] { return ready == ns; }))
      Die("session threads did not start");
    start = Clock::now();
    go = true;
  }
  cv.notify_all();
  for (auto& t : th) t.join();
  for (int k = 0; k < ns; k++)
    if (!errs[size_t(k)].empty()) Die("session %d: %s", k + 1, errs[size_t(k)].c_str());
  SessionsRun out;
  Clock::time_point end = *std::max_element(done.begin(), done.end());
  Clock::time_point a0 = *std::min_element(art0.begin(), art0.end());
  double total = double(ns) * opt.session_articles;
  out.rate = total / Secs(end - start);
  out.arate = total / Secs(end - a0);
  for (auto& s : samples) out.lat.insert(out.lat.end(), s.begin(), s.end());
  out.last_group = Secs(*std::max_element(grp.begin(), grp.end()) - start) * 1e3;
  out.last_xover = Secs(*std::max_element(art0.begin(), art0.end()) - start) * 1e3;
  out.wall = Secs(end - start) * 1e3;
  if (opt.verbose) {
    // Each session's GROUP answer and XOVER end, ms from the start, in order.
    auto line = [&](const char* what, std::vector<Clock::time_point> v) {
      std::sort(v.begin(), v.end());
      printf("    %s:", what);
      for (const auto& t : v) printf(" %.2f", Secs(t - start) * 1e3);
      printf("\n");
    };
    line("GROUP answered", grp);
    line("XOVER done    ", art0);
  }
  for (auto& c : conns) {
    if (c->Command("QUIT") && c->Expect(205)) c->ReadEof();
  }
  return out;
}

// Returns the median articles/s over the whole sessions.
double TestSessions(int groups, const char* against) {
  const int ns = opt.sessions;
  groups = std::min(groups, opt.nsmall);
  if (groups < 1) {
    printf("sessions: no small area, skipped\n");
    return 0;
  }
  std::vector<double> rate, arate, last_group, last_xover, wall;
  Lat lat;
  for (int r = 0; r < opt.session_runs; r++) {
    SessionsRun one = SessionsOnce(groups, r, server_addr);
    rate.push_back(one.rate);
    arate.push_back(one.arate);
    lat.Add(one.lat);
    last_group.push_back(one.last_group);
    last_xover.push_back(one.last_xover);
    wall.push_back(one.wall);
  }
  double m = Median(rate);
  printf("%d concurrent sessions in %d group%s: GROUP, XOVER of the whole group, %d ARTICLEs "
         "each; %d runs%s%s\n",
         ns, groups, groups == 1 ? "" : "s", opt.session_articles, opt.session_runs,
         against ? "; against " : "", against ? against : "");
  if (opt.verbose)
    printf("  articles/s per run (whole sessions): %s\n", Runs(rate, 1, "%.0f").c_str());
  printf("  median: %.0f articles/s over the whole sessions, %.0f articles/s over the "
         "ARTICLE phase, p50 %.3f ms, p99 %.3f ms\n",
         m, Median(arate), Median(lat.p50), Median(lat.p99));
  printf("  median times from the start: last GROUP answered %.2f ms, last XOVER done %.2f ms, "
         "last session done %.2f ms\n",
         Median(last_group), Median(last_xover), Median(wall));
  if (against) return m;
  char what[64];
  snprintf(what, sizeof what, "%d sessions, %d group%s: articles/s", ns, groups,
           groups == 1 ? "" : "s");
  Verdict(what, m >= 200000, ">= 200,000/s");
  return m;
}

// ---------------------------------------------------------------- busy GROUP

// busy: sessions that each send ARTICLE after ARTICLE in a small area of
// their own (the highest numbered ones below the churner's) meanwhile.
void TestBusyGroup(int busy) {
  if (opt.nsmall < 3 + busy) {
    printf("busygroup: needs at least %d small areas, skipped\n", 3 + busy);
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> loads{0}, sent{0};
  std::mutex emu;
  std::string err, berr;
  std::vector<std::thread> busies;
  for (int k = 0; k < busy; k++) {
    busies.emplace_back([&, k] {
      Conn c;
      GroupInfo g;
      auto fail = [&] {
        std::lock_guard<std::mutex> l(emu);
        berr = c.err();
      };
      if (!c.Connect(true) || !c.Expect(201) || !Group(c, SmallName(opt.nsmall - 1 - k), &g))
        return fail();
      if (g.count <= 0) return;
      for (long i = 0; !stop; i++) {
        std::string_view l;
        Conn::Block b;
        if (!c.Command("ARTICLE %ld", g.first + i % g.count) || !c.Expect(220, &l) ||
            !c.ReadBlock(&b))
          return fail();
        ++sent;
      }
      if (c.Command("QUIT") && c.Expect(205)) c.ReadEof();
    });
  }
  // The churner: the large area is loaded by its GROUP and unloaded by the
  // next, again and again (nobody else holds it).
  std::thread churn([&] {
    Conn c;
    if (!c.Connect(true) || !c.Expect(201)) return void(err = c.err());
    GroupInfo gi;
    while (!stop) {
      if (!Group(c, opt.big, &gi) || !Group(c, SmallName(opt.nsmall), &gi)) return void(err = c.err());
      ++loads;
    }
    if (c.Command("QUIT") && c.Expect(205)) c.ReadEof();
  });
  while (loads == 0 && err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Conn c;
  Open(c, true);
  Lat lat;
  GroupInfo gi;
  for (int r = 0; r < opt.runs; r++) {
    std::vector<double> t;
    for (int i = 0; i < opt.busy_samples; i++) {
      auto t0 = Clock::now();
      CHECK(c, Group(c, SmallName(1 + i % (opt.nsmall - 2 - busy)), &gi));
      t.push_back(Secs(Clock::now() - t0));
    }
    lat.Add(t);
  }
  stop = true;
  churn.join();
  for (auto& t : busies) t.join();
  if (!err.empty()) Die("churning session: %s", err.c_str());
  if (!berr.empty()) Die("busy session: %s", berr.c_str());
  printf("GROUP of an unloaded %ld-article area while another session loads and unloads %s "
         "(%ld loads meanwhile), %d samples per run\n",
         gi.count, opt.big.c_str(), loads.load(), opt.busy_samples);
  if (busy)
    printf("  and %d sessions send ARTICLEs in groups of their own (%ld articles meanwhile)\n",
           busy, sent.load());
  printf("  median p50 %.3f ms, p99 %.3f ms\n", Median(lat.p50), Median(lat.p99));
  Verdict(busy ? "GROUP beside a load and busy sessions" : "GROUP beside a large load, p50",
          Median(lat.p50) < 2.0, "< 2 ms");
}

// ---------------------------------------------------------------- CPU per article

// User and system CPU time of process pid in clock ticks, from /proc/PID/stat.
bool CpuTicks(int pid, long* user, long* sys) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[1024];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* p = ok ? strrchr(line, ')') : nullptr;
  // After the command name: state, then fields 4 to 13, then utime and stime.
  return p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", user, sys) == 2;
}

// Sequential ARTICLEs of group `name` (count articles from first), the
// article numbers going round it.
void ArtCpu(const std::string& name) {
  Conn c;
  Open(c, true);
  GroupInfo g;
  CHECK(c, Group(c, name, &g));
  if (g.count <= 0) Die("%s is empty", name.c_str());
  const int n = opt.articles;
  const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
  std::vector<double> user, sys, bytes;
  for (int r = 0; r < opt.runs; r++) {
    long u0, s0, u1, s1;
    if (!CpuTicks(opt.pid, &u0, &s0)) Die("cannot read /proc/%d/stat", opt.pid);
    uint64_t w0 = c.wire();
    for (int i = 0; i < n; i++) {
      long num = g.first + (long(r) * n + i) % g.count;
      CHECK(c, c.Command("ARTICLE %ld", num));
      CHECK(c, c.Expect(220));
      Conn::Block b;
      CHECK(c, c.ReadBlock(&b));
    }
    if (!CpuTicks(opt.pid, &u1, &s1)) Die("cannot read /proc/%d/stat", opt.pid);
    user.push_back(double(u1 - u0) * tick / n * 1e6);
    sys.push_back(double(s1 - s0) * tick / n * 1e6);
    bytes.push_back(double(c.wire() - w0) / n);
  }
  printf("server CPU per article over %d sequential ARTICLEs per run from %s, %ld articles "
         "(%.0f bytes each)\n",
         n, name.c_str(), g.count, Median(bytes));
  printf("  user µs per article per run: %s\n", Runs(user, 1, "%.2f").c_str());
  printf("  median: user %.2f µs, system %.2f µs per article\n", Median(user), Median(sys));
  if (c.Command("QUIT") && c.Expect(205)) c.ReadEof();
}

// The large area (every text read once per run, from memory) and a small
// one whose texts stay in the CPU's caches.
void TestArtCpu() {
  if (!opt.pid) {
    printf("artcpu: needs --pid, skipped\n");
    return;
  }
  ArtCpu(opt.big);
  if (opt.nsmall >= 1) ArtCpu(SmallName(1));
}

// ---------------------------------------------------------------- hold

long RssKb(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  fclose(f);
  return kb;
}

// Sum of the small areas' data files, bytes (0 without --base).
double SmallDataBytes() {
  double data = 0;
  for (int k = 1; k <= opt.nsmall && !opt.base.empty(); k++) {
    char p[64];
    snprintf(p, sizeof p, "/msgbase/bench.s%02d.sqd", k);
    struct stat st;
    if (stat((opt.base + p).c_str(), &st) == 0) data += double(st.st_size);
  }
  return data;
}

void TestHold() {
  std::vector<std::unique_ptr<Conn>> conns;
  GroupInfo gi;
  for (int k = 1; k <= opt.nsmall; k++) {
    conns.push_back(std::make_unique<Conn>());
    Open(*conns.back(), true);
    CHECK(*conns.back(), Group(*conns.back(), SmallName(k), &gi));
  }
  const double data = SmallDataBytes();
  const long rss = opt.pid ? RssKb(opt.pid) : -1;
  printf("%d sessions holding %d areas of %ld articles each\n", opt.nsmall, opt.nsmall, gi.count);
  if (rss >= 0 && data > 0) {
    printf("  server RSS %.1f MB, data files %.1f MB: %.3f of the data\n", rss / 1024.0, data / 1e6,
           rss * 1024.0 / data);
    Verdict("RSS of held areas / data files", rss * 1024.0 / data <= 0.2, "<= 0.2 with KeepTexts no");
  }
  // Sequential ARTICLEs in the first held area.
  Conn& c = *conns.front();
  CHECK(c, Group(c, SmallName(1), &gi));
  std::vector<double> rate;
  for (int r = 0; r < opt.runs; r++) {
    auto t0 = Clock::now();
    const int n = std::min<long>(opt.articles, 20000);
    for (int i = 0; i < n; i++) {
      Conn::Block a;
      CHECK(c, c.Command("ARTICLE %ld", gi.first + long(i) % gi.count) && c.Expect(220) &&
                   c.ReadBlock(&a));
    }
    rate.push_back(n / Secs(Clock::now() - t0));
  }
  printf("  sequential ARTICLE in a held area: median %.0f articles/s\n", Median(rate));
  for (auto& x : conns)
    if (x->Command("QUIT") && x->Expect(205)) x->ReadEof();
}

// ---------------------------------------------------------------- replay

// A local server that answers every command line with the same recorded
// bytes, written in pieces of 16 KiB as the server's session buffer writes
// them: what any server could reach with this reply, this client and
// loopback, with no work but the writes.
class Replay {
 public:
  explicit Replay(std::string bytes) : bytes_(std::move(bytes)) {
    ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    memset(&addr_, 0, sizeof addr_);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (ls_ < 0 || bind(ls_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 ||
        listen(ls_, 4) != 0 || getsockname(ls_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0)
      Die("replay server: %s", strerror(errno));
    th_ = std::thread([this] { Serve(); });
  }
  ~Replay() {
    shutdown(ls_, SHUT_RDWR);
    close(ls_);
    th_.join();
  }
  const sockaddr_in& addr() const { return addr_; }

 private:
  void Serve() {
    int fd = accept(ls_, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The greeting, then one reply per line received; ends when the client
    // closes.
    const char hello[] = "201 replay\r\n";
    if (send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL) < 0) {
      close(fd);
      return;
    }
    char b[4096];
    for (;;) {
      ssize_t r = recv(fd, b, sizeof b, 0);
      if (r <= 0) break;
      for (ssize_t i = 0; i < r; ++i) {
        if (b[i] != '\n') continue;
        size_t done = 0;
        while (done < bytes_.size()) {
          size_t piece = std::min<size_t>(16384, bytes_.size() - done);
          ssize_t w = send(fd, bytes_.data() + done, piece, MSG_NOSIGNAL);
          if (w <= 0) break;
          done += size_t(w);
        }
      }
    }
    close(fd);
  }
  std::string bytes_;
  int ls_ = -1;
  sockaddr_in addr_;
  std::thread th_;
};

void TestOver(Conn& c, const GroupInfo& gi) {
  std::string reply;
  c.Capture(&reply);
  CHECK(c, c.Command("XOVER %ld-%ld", gi.first, gi.last));
  CHECK(c, c.Expect(224));
  Conn::Block b0;
  CHECK(c, c.ReadBlock(&b0));
  c.Capture(nullptr);
  bool full = reply.find("\t\t\r\n") == std::string::npos;  // :bytes and :lines filled
  Replay rep(reply);
  Conn rc;
  CHECK(rc, rc.Connect(true, &rep.addr()));
  CHECK(rc, rc.Expect(201));
  std::vector<double> srv, ceil, ratio;
  for (int r = 0; r < opt.runs; r++) {
    for (Conn* k : {&c, &rc}) {
      Conn::Block b;
      auto t0 = Clock::now();
      CHECK(*k, k->Command("XOVER %ld-%ld", gi.first, gi.last));
      CHECK(*k, k->Expect(224));
      CHECK(*k, k->ReadBlock(&b));
      double sec = Secs(Clock::now() - t0);
      if (b.lines != b0.lines) Die("XOVER gave %llu lines, then %llu",
                                   (unsigned long long)b0.lines, (unsigned long long)b.lines);
      (k == &c ? srv : ceil).push_back(double(reply.size()) / sec / 1e6);
    }
    ratio.push_back(srv.back() / ceil.back());
  }
  printf("XOVER %ld-%ld of %s (%s), %.1f MB per reply, %.1f bytes per line, "
         "against a replay of the same bytes\n",
         gi.first, gi.last, opt.big.c_str(), full ? "with :bytes and :lines" : "classic fields",
         double(reply.size()) / 1e6, double(reply.size()) / double(b0.lines));
  printf("  server MB/s per run: %s\n", Runs(srv, 1, "%.0f").c_str());
  printf("  replay MB/s per run: %s\n", Runs(ceil, 1, "%.0f").c_str());
  printf("  median: server %.0f MB/s (%.0f lines/s), replay %.0f MB/s, ratio %.2f\n", Median(srv),
         Median(srv) * 1e6 / (double(reply.size()) / double(b0.lines)), Median(ceil),
         Median(ratio));
  Verdict("XOVER / replay ceiling", Median(ratio) >= 0.7, ">= 0.7");
  if (rc.Command("QUIT")) rc.ReadEof();
}

// The message ids of articles first..last of the session's group.
std::vector<std::string> Ids(Conn& c, long first, long last) {
  std::vector<std::string> ids;
  CHECK(c, c.Command("XHDR Message-ID %ld-%ld", first, last));
  CHECK(c, c.Expect(221));
  std::string_view l;
  for (;;) {
    CHECK(c, c.ReadLine(&l));
    if (l == ".") break;
    size_t sp = l.find(' ');
    if (sp == std::string_view::npos) Die("XHDR line \"%.*s\"", int(l.size()), l.data());
    ids.emplace_back(l.substr(sp + 1));
  }
  return ids;
}

void TestArtId(const GroupInfo& gi) {
  Conn c;
  Open(c, false);
  GroupInfo g;
  CHECK(c, Group(c, opt.big, &g));
  int n = int(std::min<long>(opt.articles, gi.count));
  std::vector<std::string> ids = Ids(c, gi.first, gi.first + n - 1);
  if (int(ids.size()) != n) Die("XHDR gave %zu ids for %d articles", ids.size(), n);
  // A message id that two messages share names the first; only unique ids
  // are fetched both ways.
  std::vector<int> use;
  {
    std::vector<std::string> s = ids;
    std::sort(s.begin(), s.end());
    for (int i = 0; i < n; i++)
      if (std::equal_range(s.begin(), s.end(), ids[size_t(i)]).second -
              std::equal_range(s.begin(), s.end(), ids[size_t(i)]).first == 1)
        use.push_back(i);
  }
  std::vector<double> bynum, byid, ratio;
  for (int r = 0; r < opt.runs; r++) {
    for (int mode = 0; mode < 2; mode++) {
      auto r0 = Clock::now();
      for (int i : use) {
        if (mode == 0) {
          CHECK(c, c.Command("ARTICLE %ld", gi.first + i));
        } else {
          CHECK(c, c.Command("ARTICLE %s", ids[size_t(i)].c_str()));
        }
        std::string_view l;
        CHECK(c, c.Expect(220, &l));
        if (mode == 1 && l.substr(0, 6) != "220 0 ") Die("by id: \"%.*s\"", int(l.size()), l.data());
        Conn::Block b;
        CHECK(c, c.ReadBlock(&b));
      }
      (mode == 0 ? bynum : byid).push_back(double(use.size()) / Secs(Clock::now() - r0));
    }
    ratio.push_back(byid.back() / bynum.back());
  }
  printf("ARTICLE by message id vs by number, untuned socket: %zu articles of %s per run\n",
         use.size(), opt.big.c_str());
  printf("  by number articles/s per run: %s\n", Runs(bynum, 1, "%.0f").c_str());
  printf("  by id     articles/s per run: %s\n", Runs(byid, 1, "%.0f").c_str());
  printf("  median: by number %.0f/s, by id %.0f/s, ratio %.2f\n", Median(bynum), Median(byid),
         Median(ratio));
  Verdict("ARTICLE by id / by number", Median(ratio) >= 0.9, ">= 0.9");
  if (c.Command("QUIT") && c.Expect(205)) c.ReadEof();
}

void TestMixId() {
  if (opt.nsmall < 2) {
    printf("mixid: needs at least 2 small areas, skipped\n");
    return;
  }
  // Ten ids of every small area, gathered by a session that then leaves.
  std::vector<std::vector<std::string>> ids;
  {
    Conn c;
    Open(c, true);
    for (int k = 1; k <= opt.nsmall; k++) {
      GroupInfo gi;
      CHECK(c, Group(c, SmallName(k), &gi));
      ids.push_back(Ids(c, gi.first, std::min(gi.last, gi.first + 9)));
    }
    if (c.Command("QUIT") && c.Expect(205)) c.ReadEof();
  }
  Conn c;
  Open(c, false);
  GroupInfo g;
  CHECK(c, Group(c, opt.big, &g));
  std::vector<double> rate;
  Lat lat;
  for (int r = 0; r < opt.runs; r++) {
    std::vector<double> t;
    auto r0 = Clock::now();
    for (int i = 0; i < opt.mixids; i++) {
      // Area after area: every lookup lands in an area that is not loaded.
      const auto& v = ids[size_t(i % opt.nsmall)];
      const std::string& id = v[size_t((i / opt.nsmall + r) % int(v.size()))];
      auto t0 = Clock::now();
      CHECK(c, c.Command("ARTICLE %s", id.c_str()));
      CHECK(c, c.Expect(220));
      Conn::Block b;
      CHECK(c, c.ReadBlock(&b));
      t.push_back(Secs(Clock::now() - t0));
    }
    rate.push_back(opt.mixids / Secs(Clock::now() - r0));
    lat.Add(t);
  }
  printf("ARTICLE by message id, each from another unloaded %d-area ring: %d per run\n",
         opt.nsmall, opt.mixids);
  printf("  articles/s per run: %s\n", Runs(rate, 1, "%.0f").c_str());
  printf("  median: %.0f articles/s, p50 %.3f ms, p99 %.3f ms\n", Median(rate), Median(lat.p50),
         Median(lat.p99));
  if (c.Command("QUIT") && c.Expect(205)) c.ReadEof();
}

// ---------------------------------------------------------------- rescan

bool ReadFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char b[65536];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) out->append(b, n);
  fclose(f);
  return true;
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// GROUP latency while the server's rescan finds --rescan-areas new areas in
// its area list whose bases a mail processor keeps locked (a write lock on
// byte 0 of each .sqd, held by this process) for --rescan-secs seconds. The
// server must run with Rescan set; the base directory (--base) must be the
// one it serves, made by gen_bench_base (squish.cfg or, with --jam,
// fido.cfg). The new areas are copies of the first small area. The same
// GROUPs are first timed for a while with no new area, for the machine's own
// spread. At the end the locks go, the test waits (bounded) until the first
// new area answers GROUP, and the area list and the copies are put back as
// they were, also when a GROUP failed.
void TestRescan() {
  if (opt.base.empty() || opt.nsmall < 1) {
    printf("rescan: needs --base and a small area, skipped\n");
    return;
  }
  struct stat st;
  const bool fido = stat((opt.base + "/fido.cfg").c_str(), &st) == 0;
  const std::string list = opt.base + (fido ? "/fido.cfg" : "/squish.cfg");
  std::string before, sqd, sqi;
  if (!ReadFile(list, &before) || !ReadFile(opt.base + "/msgbase/bench.s01.sqd", &sqd) ||
      !ReadFile(opt.base + "/msgbase/bench.s01.sqi", &sqi))
    Die("rescan: cannot read the base in %s", opt.base.c_str());
  {
    Conn k;
    Open(k, true);
    std::string_view l;
    CHECK(k, k.Command("GROUP BENCH.NEW01"));
    if (k.ReadStatus(&l) == 211) Die("rescan: BENCH.NEW01 is offered already (left by an earlier run?)");
    if (k.Command("QUIT") && k.Expect(205)) k.ReadEof();
  }
  std::vector<int> locked;
  std::vector<std::string> made;
  std::string added;
  for (int k = 1; k <= opt.rescan_areas; k++) {
    char stem[64], line[160];
    snprintf(stem, sizeof stem, "msgbase/bench.new%02d", k);
    snprintf(line, sizeof line, fido ? "EchoArea BENCH.NEW%02d %s -b Squish\n"
                                     : "EchoArea BENCH.NEW%02d %s -$ 2:5020/1\n",
             k, stem);
    added += line;
    const std::string p = opt.base + "/" + stem;
    if (!WriteFile(p + ".sqd", sqd) || !WriteFile(p + ".sqi", sqi)) Die("rescan: cannot write %s", p.c_str());
    made.push_back(p + ".sqd");
    made.push_back(p + ".sqi");
    int fd = open((p + ".sqd").c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) Die("rescan: cannot lock %s.sqd", p.c_str());
    locked.push_back(fd);
  }
  Conn c;
  Open(c, true);
  GroupInfo gi;
  // GROUPs of the small areas in turn (each loads one) for `secs` seconds;
  // false when one failed or took longer than --timeout.
  auto sample = [&](double secs, std::vector<double>* t) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(secs));
    for (int i = 0; Clock::now() < until && i < 10000000; i++) {
      auto t0 = Clock::now();
      if (!Group(c, SmallName(1 + i % opt.nsmall), &gi)) return false;
      t->push_back(Secs(Clock::now() - t0));
    }
    return true;
  };
  // The same GROUPs without a rescan to do: the machine's own spread.
  std::vector<double> calm, t;
  bool ok = sample(opt.rescan_secs / 2.5, &calm);
  // Then the new areas, locked, for the whole time they stay so.
  if (ok && !WriteFile(list, before + added)) Die("rescan: cannot write %s", list.c_str());
  ok = ok && sample(opt.rescan_secs, &t);
  const std::string err = c.err();
  for (int fd : locked) close(fd);  // the locks go with the descriptors
  // The areas come in once they can be read: the rescan did find them.
  double seen = -1;
  const auto t1 = Clock::now();
  while (ok && Secs(Clock::now() - t1) < opt.timeout) {
    if (!c.Command("GROUP BENCH.NEW01")) break;
    std::string_view l;
    if (c.ReadStatus(&l) == 211) {
      seen = Secs(Clock::now() - t1);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ok && c.Command("QUIT") && c.Expect(205)) c.ReadEof();
  if (!WriteFile(list, before)) Die("rescan: cannot restore %s", list.c_str());
  for (const std::string& p : made) unlink(p.c_str());
  if (!ok) Die("rescan: a GROUP failed: %s", err.c_str());
  const size_t n = t.size();
  const double mx = n ? *std::max_element(t.begin(), t.end()) : 0;
  printf("GROUP of an unloaded %ld-article area while the rescan finds %d new areas whose bases "
         "stay locked for %d s\n",
         gi.count, opt.rescan_areas, opt.rescan_secs);
  printf("  %zu GROUPs: p50 %.3f ms, p99 %.3f ms, max %.1f ms\n", n, Pct(t, 0.5) * 1e3,
         Pct(t, 0.99) * 1e3, mx * 1e3);
  printf("  before, with no new area: %zu GROUPs, p50 %.3f ms, p99 %.3f ms\n", calm.size(),
         Pct(calm, 0.5) * 1e3, Pct(calm, 0.99) * 1e3);
  if (seen >= 0)
    printf("  BENCH.NEW01 selectable %.1f s after the locks went\n", seen);
  else
    printf("  BENCH.NEW01 not selectable within %.0f s of the locks going (is Rescan set?)\n",
           opt.timeout);
  Verdict("GROUP p99 during a locked rescan", Pct(t, 0.99) * 1e3 < 5.0, "< 5 ms");
}

// ---------------------------------------------------------------- rss

// The server's resident memory before, while every small area is held by a
// session of its own (each having read its whole overview), and after they
// have all left: the lowest figure in --settle seconds, sampled every 100 ms.
void TestRss() {
  if (!opt.pid) {
    printf("rss: needs --pid, skipped\n");
    return;
  }
  const long before = RssKb(opt.pid);
  std::vector<std::unique_ptr<Conn>> conns;
  GroupInfo gi;
  for (int k = 1; k <= opt.nsmall; k++) {
    conns.push_back(std::make_unique<Conn>());
    Conn& c = *conns.back();
    Open(c, true);
    CHECK(c, Group(c, SmallName(k), &gi));
    Conn::Block b;
    CHECK(c, c.Command("XOVER %ld-%ld", gi.first, gi.last) && c.Expect(224) && c.ReadBlock(&b));
  }
  const long held = RssKb(opt.pid);
  for (auto& x : conns)
    if (x->Command("QUIT") && x->Expect(205)) x->ReadEof();
  conns.clear();
  long after = RssKb(opt.pid), last = after;
  for (int i = 0; i < opt.settle * 10; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = RssKb(opt.pid);
    after = std::min(after, last);
  }
  const double data = SmallDataBytes();
  printf("server RSS, %d sessions in %d areas of %ld articles (data files %.1f MB)\n", opt.nsmall,
         opt.nsmall, gi.count, data / 1e6);
  printf("  before %.1f MB, held %.1f MB, after all left %.1f MB (lowest in %d s; %.1f MB at the "
         "end)\n",
         before / 1024.0, held / 1024.0, after / 1024.0, opt.settle, last / 1024.0);
}

// ---------------------------------------------------------------- side by side

// The servers a measure is taken against, in turns: this server, a replay of
// its own reply bytes from memory (the ceiling that this client and loopback
// allow), and a peer server fed the same messages (--peer-port; left out
// without it). Every connection is untuned: no socket option at all.
enum Side { kServer, kCeiling, kPeer, kSides };
const char* const kSideName[kSides] = {"server", "ceiling", "peer"};
sockaddr_in side_addr[kSides];
int nsides = 2;

// One figure per side and run. Run r begins with side r % nsides and goes
// round the others, so that a slow spell of the machine falls on every side
// alike; a ratio is taken within one run, and the median of the runs'
// ratios is the figure reported.
struct Compare {
  std::string what;
  const char* unit;
  bool lower_better;  // latency rather than rate
  std::vector<double> v[kSides];
};

template <class F>
Compare RunSides(std::string what, const char* unit, bool lower_better, F&& f) {
  Compare c{std::move(what), unit, lower_better, {}};
  for (int r = 0; r < opt.runs; r++)
    for (int j = 0; j < nsides; j++) {
      const int s = (r + j) % nsides;
      c.v[s].push_back(f(s, r));
    }
  return c;
}

// The server's speed against side `s` in each run: above 1 the server is
// faster, whether the figure is a rate or a latency.
std::vector<double> Ratios(const Compare& c, int s) {
  std::vector<double> q;
  for (size_t r = 0; r < c.v[kServer].size(); r++)
    q.push_back(c.lower_better ? c.v[s][r] / c.v[kServer][r] : c.v[kServer][r] / c.v[s][r]);
  return q;
}

void Report(const Compare& c) {
  printf("side by side: %s; %d runs in turns\n", c.what.c_str(), opt.runs);
  const char* fmt = c.lower_better ? "%.3f" : "%.0f";
  for (int s = 0; s < nsides; s++) {
    printf("  %-7s %s per run: %s; median ", kSideName[s], c.unit, Runs(c.v[s], 1, fmt).c_str());
    printf(fmt, Median(c.v[s]));
    printf("\n");
  }
  for (int s = kCeiling; s < nsides; s++) {
    std::vector<double> q = Ratios(c, s);
    printf("  server against the %s: median %.2f (runs %.2f to %.2f)\n", kSideName[s], Median(q),
           *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()));
  }
}

// Every reply the side-by-side measures will ask the ceiling for, fetched
// from the server once; the replay keys them by group and command line.
void Record(RawConn& raw, ReplayServer& rs, const std::string& group, const std::string& cmd,
            bool multi, std::string* out = nullptr) {
  std::string& slot = rs.replies[group + "\t" + cmd];
  if (slot.empty() && !raw.Ask(cmd, multi, &slot)) Die("recording \"%s\" failed", cmd.c_str());
  if (out) *out = slot;
}

GroupInfo RecordGroup(RawConn& raw, ReplayServer& rs, const std::string& name) {
  std::string rep;
  Record(raw, rs, name, "GROUP " + name, false, &rep);
  GroupInfo gi;
  if (sscanf(rep.c_str(), "211 %ld %ld %ld", &gi.count, &gi.first, &gi.last) != 3 || gi.count <= 0)
    Die("recording: GROUP %s gave \"%s\"", name.c_str(), rep.c_str());
  return gi;
}

std::string Range(const GroupInfo& gi) {
  return std::to_string(gi.first) + "-" + std::to_string(gi.last);
}

int CmpArticles(const GroupInfo& gi) { return int(std::min<long>(opt.articles, gi.count)); }
int CmpGroups() { return std::min(opt.sessions, opt.nsmall); }

void RecordCompare(ReplayServer& rs) {
  RawConn raw;
  if (!raw.Open(server_addr)) Die("recording: cannot connect to the server");
  if (Wants("cmp") || Wants("cmpxover") || Wants("cmparticle")) {
    GroupInfo gi = RecordGroup(raw, rs, opt.big);
    Record(raw, rs, opt.big, "HEAD " + std::to_string(gi.first), true);
    Record(raw, rs, opt.big, "XOVER " + Range(gi), true);
    if (Wants("cmp") || Wants("cmparticle"))
      for (int i = 0; i < CmpArticles(gi); i++)
        Record(raw, rs, opt.big, "ARTICLE " + std::to_string(gi.first + i), true);
  }
  if (Wants("cmp") || Wants("cmpsessions"))
    for (int g = 1; g <= CmpGroups(); g++) {
      const std::string name = SmallName(g);
      GroupInfo gi = RecordGroup(raw, rs, name);
      Record(raw, rs, name, "XOVER " + Range(gi), true);
      for (int k = g - 1; k < opt.sessions; k += CmpGroups())
        for (int r = 0; r < opt.runs; r++)
          for (long n : SessionArticles(k, r, gi))
            Record(raw, rs, name, "ARTICLE " + std::to_string(n), true);
    }
  if (Wants("cmp") || Wants("cmpgroup"))
    for (int k = 1; k <= opt.nsmall; k++) RecordGroup(raw, rs, SmallName(k));
}

// One connection per side, each in group `name`. A HEAD of the group's
// first article follows the GROUP: a server that answers a GROUP before the
// area is loaded reads it then, so that the first measured command does not
// carry the load.
struct SideConns {
  std::unique_ptr<Conn> c[kSides];
  GroupInfo g[kSides];
  explicit SideConns(const std::string& name) {
    for (int s = 0; s < nsides; s++) {
      c[s] = std::make_unique<Conn>();
      Open(*c[s], false, &side_addr[s]);
      if (name.empty()) continue;
      CHECK(*c[s], Group(*c[s], name, &g[s]));
      Conn::Block b;
      CHECK(*c[s], c[s]->Command("HEAD %ld", g[s].first));
      CHECK(*c[s], c[s]->Expect(221));
      CHECK(*c[s], c[s]->ReadBlock(&b));
    }
  }
  ~SideConns() {
    for (int s = 0; s < nsides; s++)
      if (c[s]->Command("QUIT") && c[s]->Expect(205)) c[s]->ReadEof();
  }
};

void CmpXover() {
  SideConns sc(opt.big);
  Report(RunSides("XOVER " + std::to_string(sc.g[kServer].first) + "-" +
                      std::to_string(sc.g[kServer].last) + " of " + opt.big,
                  "lines/s", false, [&](int s, int) {
                    Conn& c = *sc.c[s];
                    const GroupInfo& g = sc.g[s];
                    Conn::Block b;
                    auto t0 = Clock::now();
                    CHECK(c, c.Command("XOVER %ld-%ld", g.first, g.last));
                    CHECK(c, c.Expect(224));
                    CHECK(c, c.ReadBlock(&b));
                    const double sec = Secs(Clock::now() - t0);
                    if (long(b.lines) != g.count)
                      Die("%s: XOVER gave %llu lines for a group of %ld", kSideName[s],
                          (unsigned long long)b.lines, g.count);
                    return double(b.lines) / sec;
                  }));
}

void CmpArticle() {
  SideConns sc(opt.big);
  const int n = CmpArticles(sc.g[kServer]);
  const int np = std::min(n, opt.peer_articles);
  Report(RunSides("sequential ARTICLE, " + std::to_string(n) + " of " + opt.big +
                      " per run (" + std::to_string(np) + " from the peer)",
                  "articles/s", false, [&](int s, int) {
                    Conn& c = *sc.c[s];
                    const GroupInfo& g = sc.g[s];
                    const int count = s == kPeer ? np : n;
                    if (g.count < count)
                      Die("%s: %s has %ld articles", kSideName[s], opt.big.c_str(), g.count);
                    auto t0 = Clock::now();
                    for (int i = 0; i < count; i++) {
                      Conn::Block b;
                      CHECK(c, c.Command("ARTICLE %ld", g.first + i));
                      CHECK(c, c.Expect(220));
                      CHECK(c, c.ReadBlock(&b));
                    }
                    return count / Secs(Clock::now() - t0);
                  }));
}

void CmpSessions() {
  const int groups = CmpGroups();
  Report(RunSides(std::to_string(opt.sessions) + " sessions in " + std::to_string(groups) +
                      " groups: GROUP, XOVER, " + std::to_string(opt.session_articles) +
                      " ARTICLEs each",
                  "articles/s", false,
                  [&](int s, int r) { return SessionsOnce(groups, r, side_addr[s]).rate; }));
}

void CmpGroup() {
  SideConns sc("");
  GroupInfo gi;
  Report(RunSides("GROUP of an unloaded small area, " + std::to_string(opt.nsmall) +
                      " areas in turn per run (p50)",
                  "ms", true, [&](int s, int) {
                    Conn& c = *sc.c[s];
                    std::vector<double> t;
                    for (int k = 1; k <= opt.nsmall; k++) {
                      auto t0 = Clock::now();
                      CHECK(c, Group(c, SmallName(k), &gi));
                      t.push_back(Secs(Clock::now() - t0));
                    }
                    return Pct(t, 0.5) * 1e3;
                  }));
}

void TestCompare() {
  ReplayServer rs;
  RecordCompare(rs);
  if (!rs.Start()) Die("replay: cannot listen");
  side_addr[kServer] = server_addr;
  side_addr[kCeiling] = server_addr;
  side_addr[kCeiling].sin_port = htons(uint16_t(rs.port()));
  nsides = 2;
  if (opt.peer_port) {
    side_addr[kPeer] = server_addr;
    side_addr[kPeer].sin_port = htons(uint16_t(opt.peer_port));
    nsides = 3;
  }
  if (Wants("cmp") || Wants("cmpxover")) CmpXover();
  if (Wants("cmp") || Wants("cmparticle")) CmpArticle();
  if (Wants("cmp") || Wants("cmpsessions")) CmpSessions();
  if (Wants("cmp") || Wants("cmpgroup")) CmpGroup();
}

bool WaitReady() {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(opt.wait_ready));
  std::string last;
  for (;;) {
    Conn c(4096);
    if (c.Connect(false) && c.Expect(201)) {
      if (c.Command("QUIT") && c.Expect(205)) c.ReadEof();
      return true;
    }
    last = c.err();
    if (Clock::now() >= until) {
      fprintf(stderr, "nntp_load: server not ready: %s\n", last.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Usage() {
  fprintf(stderr,
          "usage: nntp_load --port N [--host 127.x.x.x] [--runs N] [--timeout S]\n"
          "         [--wait-ready S] [--big NAME] [--small-prefix NAME] [--small N]\n"
          "         [--articles N] [--sessions N] [--session-articles N] [--session-runs N]\n"
          "         [--connects N] [--switches N] [--mixids N] [--busy-samples N] [--replay]\n"
          "         [--pid N] [--base DIR] [--busy-sessions N] [--peer-port N]\n"
          "         [--peer-articles N] [--rescan-areas N] [--rescan-secs S] [--settle S]\n"
          "         [--only connect,xover,article,group,sessions,over,artid,mixid,busygroup,\n"
          "                 busyload,artcpu,hold,rescan,rss,cmp,cmpxover,cmparticle,\n"
          "                 cmpsessions,cmpgroup] [-v]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> const char* {
      if (i + 1 >= argc) exit(Usage());
      return argv[++i];
    };
    auto num = [&](int lo) {
      const char* v = val();
      char* e = nullptr;
      long x = strtol(v, &e, 10);
      if (!*v || *e || x < lo || x > 100000000) exit(Usage());
      return int(x);
    };
    if (a == "--host") opt.host = val();
    else if (a == "--port") opt.port = num(1);
    else if (a == "--runs") opt.runs = num(1);
    else if (a == "--timeout") opt.timeout = num(1);
    else if (a == "--wait-ready") opt.wait_ready = num(0);
    else if (a == "--big") opt.big = val();
    else if (a == "--small-prefix") opt.small_prefix = val();
    else if (a == "--small") opt.nsmall = num(0);
    else if (a == "--articles") opt.articles = num(1);
    else if (a == "--sessions") opt.sessions = num(1);
    else if (a == "--session-articles") opt.session_articles = num(1);
    else if (a == "--session-runs") opt.session_runs = num(1);
    else if (a == "--connects") opt.connects = num(1);
    else if (a == "--switches") opt.switches = num(1);
    else if (a == "--mixids") opt.mixids = num(1);
    else if (a == "--only") opt.only = val();
    else if (a == "-v") opt.verbose = true;
    else if (a == "--replay") opt.replay = true;
    else if (a == "--pid") opt.pid = num(1);
    else if (a == "--base") opt.base = val();
    else if (a == "--busy-samples") opt.busy_samples = num(1);
    else if (a == "--busy-sessions") opt.busy_sessions = num(0);
    else if (a == "--peer-port") opt.peer_port = num(1);
    else if (a == "--peer-articles") opt.peer_articles = num(1);
    else if (a == "--rescan-areas") opt.rescan_areas = num(1);
    else if (a == "--rescan-secs") opt.rescan_secs = num(1);
    else if (a == "--settle") opt.settle = num(0);
    else return Usage();
  }
  if (!opt.port || opt.port > 65535) return Usage();
  memset(&server_addr, 0, sizeof server_addr);
  server_addr.sin_family = AF_INET;
  server_addr.sin_port = htons(uint16_t(opt.port));
  if (inet_pton(AF_INET, opt.host.c_str(), &server_addr.sin_addr) != 1 ||
      (ntohl(server_addr.sin_addr.s_addr) >> 24) != 127) {
    fprintf(stderr, "nntp_load: %s is not a loopback address (127.0.0.0/8)\n", opt.host.c_str());
    return 2;
  }
  if (opt.wait_ready > 0 && !WaitReady()) return 1;

  // The CPUs this process may run on (a taskset narrows them), which the
  // client shares with the server on one machine.
  cpu_set_t cpus;
  int ncpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus)
                                                          : int(std::thread::hardware_concurrency());
  printf("nntp_load: %s:%d, %d runs, medians of the runs; %d CPUs usable here\n",
         opt.host.c_str(), opt.port, opt.runs, ncpu);
  if (Wants("connect")) TestConnect();

  // One session holds the large group for the whole benchmark, so that it
  // is loaded once.
  Conn holder;
  GroupInfo big;
  bool need_big = Wants("xover") || Wants("article") || Wants("over") || Wants("artid") ||
                  Wants("artcpu");
  if (need_big) {
    Open(holder, true);
    auto t0 = Clock::now();
    CHECK(holder, Group(holder, opt.big, &big));
    printf("GROUP %s (first load, %ld articles): %.1f ms\n", opt.big.c_str(), big.count,
           Secs(Clock::now() - t0) * 1e3);
    if (big.count <= 0) Die("%s is empty", opt.big.c_str());
  }
  if (Wants("xover")) TestXover(holder, big);
  if (Wants("article")) TestArticle(big);
  if (Wants("artcpu")) TestArtCpu();
  if (Wants("over")) TestOver(holder, big);
  if (Wants("artid")) TestArtId(big);
  if (Wants("mixid")) TestMixId();
  if (Wants("group")) TestGroup();
  // Sessions in groups of their own (every GROUP loads an area), then all in
  // one group (one load, the other sessions share it).
  if (Wants("sessions")) TestSessionsCeiling(opt.sessions);
  if (Wants("sessions")) TestSessionsCeiling(1);
  if (Wants("busygroup")) TestBusyGroup(0);
  if (Wants("busyload")) TestBusyGroup(opt.busy_sessions);
  if (Wants("hold")) TestHold();
  if (Wants("rescan")) TestRescan();
  if (Wants("rss")) TestRss();
  if (Wants("cmp") || Wants("cmpxover") || Wants("cmparticle") || Wants("cmpsessions") ||
      Wants("cmpgroup"))
    TestCompare();
  if (need_big && holder.Command("QUIT") && holder.Expect(205)) holder.ReadEof();

  if (!verdicts.empty()) printf("\ntargets:\n");
  for (const std::string& v : verdicts) printf("  %s\n", v.c_str());
  return 0;
}
