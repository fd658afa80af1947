// tls_load: the cost of TLS, measured against the same server in clear.
//
//   tls_load --port N --tls-port M [--pid PID] [options]
//
// Drives a running server at 127.0.0.1 on a base made by gen_bench_base
// (BENCH.BIG of 100,000 messages, small areas BENCH.S01 ...), once through
// its plain port and once through its ListenTLS port, in turns, --runs times
// each; every figure is the median of the runs, every ratio TLS / clear the
// median of the pairs' ratios:
//
//   xover     --xovers XOVERs over the whole large group on one connection
//   article   --articles sequential ARTICLEs from the large group
//   sessions  16 concurrent sessions, each GROUP of a small area of its own,
//             XOVER over all of it and 200 ARTICLEs
//   handshake 16 clients connecting in a loop for --seconds: connect, TLS
//             handshake, greeting, QUIT (against the same in clear)
//   idle      the server's resident memory (--pid) before and after
//             --idle TLS sessions that only took their greeting
//
// Every wait is bounded by --timeout seconds; a protocol error or a time-out
// ends the program with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Opt {
  int port = 0, tls_port = 0, pid = 0;
  int runs = 5, articles = 20000, seconds = 3, idle = 200, timeout = 60;
  int xovers = 1;  // XOVERs of the whole large group per run
  std::string only = "xover,article,sessions,handshake,idle";
} opt;

[[noreturn]] void Die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("tls_load: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputs("\n", stderr);
  va_end(ap);
  exit(1);
}

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

SSL_CTX* ClientCtx() {
  static SSL_CTX* c = [] {
    SSL_CTX* x = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(x, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_read_ahead(x, 1);
    return x;
  }();
  return c;
}

// One connection, in clear or over TLS, with a large buffered reader. The
// socket is blocking with a receive and send time-out.
class Conn {
 public:
  ~Conn() { Close(); }
  bool Open(bool tls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    timeval tv{opt.timeout, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(tls ? opt.tls_port : opt.port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    if (tls) {
      ssl_ = SSL_new(ClientCtx());
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return false;
    }
    return Status() == 201 || last_.compare(0, 3, "200") == 0;
  }
  void Close() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& s) {
    if (ssl_) return SSL_write(ssl_, s.data(), int(s.size())) == int(s.size());
    return send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  // The status code of the next line, or -1.
  int Status() {
    if (!Line(&last_)) return -1;
    return atoi(last_.c_str());
  }
  // Reads a multi-line block through its terminator; its bytes, or -1.
  long Block() {
    long n = 0;
    std::string l;
    for (;;) {
      if (!Line(&l)) return -1;
      if (l == ".\r\n") return n;
      n += long(l.size());
    }
  }
  int Cmd(const std::string& line) { return Send(line + "\r\n") ? Status() : -1; }
  const std::string& last() const { return last_; }

 private:
  bool Fill() {
    if (pos_ == len_) pos_ = len_ = 0;
    if (len_ == sizeof buf_) {
      memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    long r = ssl_ ? SSL_read(ssl_, buf_ + len_, int(sizeof buf_ - len_))
                  : recv(fd_, buf_ + len_, sizeof buf_ - len_, 0);
    if (r <= 0) return false;
    len_ += size_t(r);
    return true;
  }
  bool Line(std::string* out) {
    out->clear();
    for (;;) {
      const char* s = buf_ + pos_;
      const char* nl = static_cast<const char*>(memchr(s, '\n', len_ - pos_));
      if (nl) {
        out->append(s, size_t(nl - s + 1));
        pos_ += size_t(nl - s + 1);
        return true;
      }
      out->append(s, len_ - pos_);
      pos_ = len_;
      if (!Fill()) return false;
    }
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  char buf_[1 << 18];
  size_t pos_ = 0, len_ = 0;
  std::string last_;
};

std::unique_ptr<Conn> Open(bool tls) {
  auto c = std::make_unique<Conn>();
  if (!c->Open(tls)) Die("cannot connect (%s)", tls ? "TLS" : "clear");
  return c;
}

void Group(Conn& c, const std::string& g) {
  if (c.Cmd("GROUP " + g) != 211) Die("GROUP %s: %s", g.c_str(), c.last().c_str());
}

// Seconds of one XOVER of the large group.
double Xover(bool tls) {
  auto c = Open(tls);
  Group(*c, "BENCH.BIG");
  auto t0 = Clock::now();
  for (int k = 0; k < opt.xovers; k++)
    if (c->Cmd("XOVER 1-100000") != 224 || c->Block() < 0) Die("XOVER failed");
  return Secs(Clock::now() - t0);
}

// Seconds of the sequential ARTICLEs.
double Articles(bool tls) {
  auto c = Open(tls);
  Group(*c, "BENCH.BIG");
  auto t0 = Clock::now();
  for (int n = 1; n <= opt.articles; n++) {
    if (c->Cmd("ARTICLE " + std::to_string(n)) != 220 || c->Block() < 0) Die("ARTICLE %d failed", n);
  }
  return Secs(Clock::now() - t0);
}

// Articles per second of 16 sessions.
double Sessions(bool tls) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> th;
  auto t0 = Clock::now();
  for (int k = 1; k <= 16; k++)
    th.emplace_back([&, k] {
      Conn c;
      char g[16];
      snprintf(g, sizeof g, "BENCH.S%02d", k);
      if (!c.Open(tls) || c.Cmd(std::string("GROUP ") + g) != 211) return void(bad = true);
      if (c.Cmd("XOVER 1-500") != 224 || c.Block() < 0) return void(bad = true);
      for (int n = 1; n <= 200; n++)
        if (c.Cmd("ARTICLE " + std::to_string(n)) != 220 || c.Block() < 0) return void(bad = true);
    });
  for (auto& t : th) t.join();
  if (bad) Die("a session failed");
  return 16 * 200 / Secs(Clock::now() - t0);
}

// Connections per second of 16 clients connecting in a loop.
double Handshakes(bool tls) {
  std::atomic<long> done{0};
  std::atomic<bool> bad{false};
  const auto end = Clock::now() + std::chrono::seconds(opt.seconds);
  auto t0 = Clock::now();
  std::vector<std::thread> th;
  for (int k = 0; k < 16; k++)
    th.emplace_back([&] {
      while (Clock::now() < end && !bad) {
        Conn c;
        if (!c.Open(tls) || c.Cmd("QUIT") != 205) {
          fprintf(stderr, "tls_load: connection %ld (%s): %s, last line \"%s\"\n", done.load(),
                  tls ? "TLS" : "clear", strerror(errno), c.last().c_str());
          return void(bad = true);
        }
        ++done;
      }
    });
  for (auto& t : th) t.join();
  if (bad) Die("a connection failed");
  return double(done) / Secs(Clock::now() - t0);
}

// The server's user and system CPU time, in clock ticks.
long CpuTicks(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = all.rfind(')');
  if (p == std::string::npos) return 0;
  std::vector<std::string> w;
  size_t i = p + 2;
  while (i < all.size() && w.size() < 15) {
    size_t e = all.find(' ', i);
    w.push_back(all.substr(i, e - i));
    if (e == std::string::npos) break;
    i = e + 1;
  }
  return w.size() >= 15 ? atol(w[11].c_str()) + atol(w[12].c_str()) : 0;
}

long RssKb(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string l;
  while (std::getline(f, l))
    if (l.compare(0, 6, "VmRSS:") == 0) return atol(l.c_str() + 6);
  return -1;
}

// Runs f in clear and over TLS by turns; prints both medians and the
// median ratio of the pairs. higher: f gives a rate (else seconds). With
// --pid and work (articles or lines of one run), also the server's CPU time
// for each unit of work.
void Pair(const char* name, const char* unit, bool higher, double (*f)(bool), double scale,
          double work = 0) {
  std::vector<double> clear, tls, ratio, cpu[2];
  const double tick_us = 1e6 / double(sysconf(_SC_CLK_TCK));
  for (int r = 0; r < opt.runs; r++) {
    double v[2];
    for (int k = 0; k < 2; k++) {
      const long c0 = opt.pid ? CpuTicks(opt.pid) : 0;
      v[k] = f(k == 1);
      if (opt.pid && work > 0) cpu[k].push_back(double(CpuTicks(opt.pid) - c0) * tick_us / work);
    }
    clear.push_back(v[0]);
    tls.push_back(v[1]);
    ratio.push_back(higher ? v[1] / v[0] : v[0] / v[1]);
  }
  if (!cpu[0].empty())
    printf("%-10s server CPU per unit: clear %.3f us, TLS %.3f us\n", name, Median(cpu[0]), Median(cpu[1]));
  const double mc = Median(clear), mt = Median(tls);
  printf("%-10s clear %10.0f %s  TLS %10.0f %s  TLS/clear %.2f (pairs %.2f to %.2f)\n", name,
         higher ? mc : scale / mc, unit, higher ? mt : scale / mt, unit, Median(ratio),
         *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  fflush(stdout);
}

bool Wants(const char* t) { return ("," + opt.only + ",").find(std::string(",") + t + ",") != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto num = [&]() {
      if (i + 1 >= argc) Die("%s needs a value", a.c_str());
      return atoi(argv[++i]);
    };
    if (a == "--port") opt.port = num();
    else if (a == "--tls-port") opt.tls_port = num();
    else if (a == "--pid") opt.pid = num();
    else if (a == "--runs") opt.runs = num();
    else if (a == "--articles") opt.articles = num();
    else if (a == "--xovers") opt.xovers = num();
    else if (a == "--seconds") opt.seconds = num();
    else if (a == "--idle") opt.idle = num();
    else if (a == "--timeout") opt.timeout = num();
    else if (a == "--only" && i + 1 < argc) opt.only = argv[++i];
    else Die("usage: tls_load --port N --tls-port M [--pid PID] [--runs N] [--articles N] "
             "[--xovers N] [--seconds N] [--idle N] [--timeout S] [--only xover,article,sessions,handshake,idle]");
  }
  if (opt.port <= 0 || opt.tls_port <= 0) Die("--port and --tls-port are needed");
  if (Wants("xover")) Pair("xover", "lines/s", false, Xover, 100000.0 * opt.xovers, 100000.0 * opt.xovers);
  if (Wants("article")) Pair("article", "art/s", false, Articles, opt.articles, opt.articles);
  if (Wants("sessions")) Pair("sessions", "art/s", true, Sessions, 1);
  if (Wants("handshake")) Pair("handshake", "conn/s", true, Handshakes, 1);
  if (Wants("idle") && opt.pid > 0) {
    // Sessions in clear first, then over TLS: each a thread of the server.
    for (bool tls : {false, true}) {
      const long before = RssKb(opt.pid);
      std::vector<std::unique_ptr<Conn>> idle;
      for (int k = 0; k < opt.idle; k++) idle.push_back(Open(tls));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long after = RssKb(opt.pid);
      printf("idle       %d sessions %-5s: server RSS %ld kB -> %ld kB, %.1f kB a session\n", opt.idle,
             tls ? "TLS" : "clear", before, after, double(after - before) / opt.idle);
      idle.clear();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return 0;
}
