// The socket layer: listening, accepting, address texts and the session's
// line transport with its time limits (see tcp.h).
#include "nntp/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/access.h"
#include "config/cfg.h"
#include "nntp/server.h"
#include "platform/tls.h"

int PrepTCP(int nport) {
  static const unsigned char any[16] = {};
  const int s = ListenOn(false, any, nport);
  return s == -4 ? -3 : s;
}

int ListenOn(bool v6, const unsigned char addr[16], int nport) {
  if (nport < 0 || nport > 65535) return -3;
  int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return errno == EAFNOSUPPORT ? -4 : -1;
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    close(s);
    return -2;
  }
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (v6) {
    // IPv4 clients come through IPv4 sockets only, so that "::" and
    // "0.0.0.0" can both be listened on.
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    memcpy(&sa->sin6_addr, addr, 16);
    sa->sin6_port = htons(static_cast<uint16_t>(nport));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    memcpy(&sa->sin_addr, addr + 12, 4);
    sa->sin_port = htons(static_cast<uint16_t>(nport));
    len = sizeof *sa;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(s);
    return e == EADDRNOTAVAIL || e == EAFNOSUPPORT ? -4 : -3;
  }
  // A burst of clients must each be accepted and then served or refused
  // with "500 Cannot work". A queue of five overflows at once: clients beyond
  // it wait for retransmitted handshakes, and on some network stacks their
  // connections are silently lost while the client believes it is connected.
  listen(s, SOMAXCONN);
  return s;
}

int AcptTCP(int handle, sockaddr_storage* peer) {
  socklen_t len = sizeof *peer;
  int s;
  do {
    s = accept(handle, reinterpret_cast<sockaddr*>(peer), &len);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return s;
  // Replies go out as soon as they are complete; small writes must never wait
  // for the peer's delayed acknowledgement.
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

namespace {
using Clock = std::chrono::steady_clock;

// I/O buffers and time limits of the session that runs on this thread.
struct SessionIo {
  int sock = -1;
  size_t inpos = 0, inlen = 0;
  size_t outlen = 0;
  int timedout = 0;  // TCP_IDLE, TCP_STALLED or TCP_DEADLINE once timed out
  // With IdleTimeout: when the line being read must be complete. Set when
  // the session is bound (so that the host lookup and the greeting count
  // against the first line) and when the wait for each next line begins.
  bool line_set = false;
  Clock::time_point line_end;
  bool dead_set = false;  // TcpDeadline
  Clock::time_point dead_end;
  Tls_* tls = nullptr;    // TcpUseTls
  char in[4096];
  char out[16384];
};
thread_local SessionIo* tio = nullptr;

// Longest wait for a host name, and most resolver threads (a lookup that
// never ends keeps its thread until the resolver gives up).
constexpr int kLookupMs = 3000;
constexpr int kLookupsMax = 64;

// Reverse lookups run on resolver threads, so that a session can stop
// waiting for one that takes too long. The threads are started as lookups
// need them, up to kLookupsMax, and stay for the next ones. Everything here
// is under the resolver's lock; a job lives as long as its session or its
// resolver thread needs it.
struct Lookup_ {
  sockaddr_storage peer{};
  socklen_t len = 0;
  bool done = false;
  int rc = EAI_AGAIN;
  char host[NI_MAXHOST] = "";
  std::condition_variable cv;  // done was set
};
struct Resolver_ {
  std::mutex m;
  std::condition_variable work;  // a job was queued
  std::deque<std::shared_ptr<Lookup_>> queue;
  int threads = 0;
  int idle = 0;  // threads waiting for a job
};
// Never destroyed: resolver threads may still use it at exit.
Resolver_& Res() {
  static Resolver_* r = new Resolver_;
  return *r;
}

void ResolverLoop() {
  Resolver_& r = Res();
  std::unique_lock<std::mutex> lk(r.m);
  for (;;) {
    ++r.idle;
    r.work.wait(lk, [&] { return !r.queue.empty(); });
    --r.idle;
    std::shared_ptr<Lookup_> job = std::move(r.queue.front());
    r.queue.pop_front();
    lk.unlock();
    char h[NI_MAXHOST];
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&job->peer), job->len, h, sizeof h, nullptr, 0,
                         NI_NAMEREQD);
    lk.lock();
    job->rc = rc;
    if (rc == 0) memcpy(job->host, h, sizeof h);
    job->done = true;
    job->cv.notify_one();
  }
}

// The host name of the peer into host (NI_MAXHOST bytes), waiting at most
// ms; false when none was found in time or no resolver thread was free.
bool LookUp(const sockaddr_storage* peer, socklen_t len, char* host, int ms) {
  if (ms <= 0) return false;
  auto job = std::make_shared<Lookup_>();
  job->peer = *peer;
  job->len = len;
  Resolver_& r = Res();
  std::unique_lock<std::mutex> lk(r.m);
  // Each queued job takes an idle thread; without one left, start another.
  if (r.idle <= static_cast<int>(r.queue.size())) {
    if (r.threads >= kLookupsMax) return false;
    try {
      std::thread(ResolverLoop).detach();
      ++r.threads;
    } catch (const std::system_error&) {
      return false;
    }
  }
  r.queue.push_back(job);
  r.work.notify_one();
  if (!job->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return job->done; })) {
    // Not started yet: no thread need do it any more.
    for (auto it = r.queue.begin(); it != r.queue.end(); ++it)
      if (*it == job) {
        r.queue.erase(it);
        break;
      }
    return false;
  }
  if (job->rc != 0) return false;
  memcpy(host, job->host, NI_MAXHOST);
  host[NI_MAXHOST - 1] = 0;
  return true;
}

// Milliseconds until t, rounded up so that a wait for them reaches t; 0
// when it has passed.
int MsUntil(Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - Clock::now()).count();
  return us > 0 ? static_cast<int>(std::min<long long>((us + 999) / 1000, INT32_MAX)) : 0;
}
}  // namespace

void AddrText(const sockaddr_storage* peer, bool resolve, char* addr_s) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(peer);
  socklen_t len = peer->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char num[INET6_ADDRSTRLEN] = "";
  if (peer->ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, num, sizeof num);
  else if (peer->ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, num, sizeof num);
  char host[NI_MAXHOST];
  // The wait is cut to what is left of the bound session's time limits.
  int ms = kLookupMs;
  if (tio && tio->line_set) ms = std::min(ms, MsUntil(tio->line_end));
  if (tio && tio->dead_set) ms = std::min(ms, MsUntil(tio->dead_end));
  if (!resolve || !LookUp(peer, len, host, ms)) strcpy(host, "Unknown");
  // The text is cut to 249 characters so that it always fits a slot.
  size_t n = strlen(num);
  memcpy(addr_s, num, n + 1);
  for (const char* part : {" (", static_cast<const char*>(host), ") "}) {
    size_t k = strlen(part);
    if (n + k > 249) k = 249 - n;
    memcpy(addr_s + n, part, k);
    n += k;
    addr_s[n] = 0;
  }
}

namespace {
// Waits until the socket is ready for `ev` or the time `end` has come
// (none: no time-out); true when it is ready.
bool WaitUntil(int sock, short ev, const Clock::time_point* end) {
  pollfd p{sock, ev, 0};
  for (;;) {
    int r = poll(&p, 1, end ? MsUntil(*end) : -1);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

// Waits up to IdleTimeout seconds for the socket to become ready for `ev`;
// true when it is (or no time-out is set).
bool WaitReady(int sock, short ev) {
  if (IdleTimeout <= 0) return true;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(IdleTimeout);
  return WaitUntil(sock, ev, &end);
}

// The session timed out: nothing more goes out or comes in.
void TimedOut(int sock, int why) {
  tio->timedout = why;
  shutdown(sock, SHUT_RDWR);
}

// Sends all of buf; gives up on the first hard error. On the session's own
// socket, a reply that cannot make progress for IdleTimeout seconds ends
// the session.
int SendAll(int sock, const char* buf, size_t n) {
  const bool mine = tio && tio->sock == sock;
  if (mine && tio->timedout) return -1;
  if (mine && tio->tls) {
    long r = TlsWrite(tio->tls, buf, n, IdleTimeout);
    if (r == -2) TimedOut(sock, TCP_STALLED);
    return r < 0 ? -1 : static_cast<int>(r);
  }
  const int flags = MSG_NOSIGNAL | (mine && IdleTimeout > 0 ? MSG_DONTWAIT : 0);
  size_t done = 0;
  while (done < n) {
    ssize_t r = send(sock, buf + done, n - done, flags);
    if (r < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && (flags & MSG_DONTWAIT)) {
        if (WaitReady(sock, POLLOUT)) continue;
        TimedOut(sock, TCP_STALLED);
      }
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return static_cast<int>(done);
}
}  // namespace

int TcpTimedOut() { return tio ? tio->timedout : 0; }

void TcpBindSession(int sock) {
  if (!tio) tio = new SessionIo;
  tio->sock = sock;
  tio->inpos = tio->inlen = tio->outlen = 0;
  tio->timedout = 0;
  tio->line_set = IdleTimeout > 0;
  if (tio->line_set) tio->line_end = Clock::now() + std::chrono::seconds(IdleTimeout);
  tio->dead_set = false;
}

void TcpDeadline(int ms) {
  if (!tio) return;
  tio->dead_set = ms >= 0;
  if (tio->dead_set) tio->dead_end = Clock::now() + std::chrono::milliseconds(ms);
}

void TcpUseTls(Tls_* t) {
  tio->tls = t;
  tio->inpos = tio->inlen = 0;
}

Tls_* TcpTls() { return tio ? tio->tls : nullptr; }

void TcpUnbindSession() {
  if (tio) TlsClose(tio->tls);
  delete tio;
  tio = nullptr;
}

void TcpFlush() {
  if (tio && tio->outlen) {
    SendAll(tio->sock, tio->out, tio->outlen);
    tio->outlen = 0;
  }
}

int SendStr(const char* buf, int sock) { return SendBytes(buf, strlen(buf), sock); }

char* TcpRoom(int sock, size_t want, size_t* room) {
  if (!tio || tio->sock != sock) return nullptr;
  if (sizeof tio->out - tio->outlen < want) TcpFlush();
  *room = sizeof tio->out - tio->outlen;
  return tio->out + tio->outlen;
}

void TcpCommit(size_t n) { tio->outlen += n; }

int SendBytes(const char* buf, size_t n, int sock) {
  if (!tio || tio->sock != sock) return SendAll(sock, buf, n);
  if (tio->outlen + n > sizeof tio->out) {
    TcpFlush();
    if (n > sizeof tio->out) return SendAll(sock, buf, n);
  }
  memcpy(tio->out + tio->outlen, buf, n);
  tio->outlen += n;
  return static_cast<int>(n);
}

namespace {
// Whether a time limit of the bound session has passed; if so, the session
// is ended with its reason.
bool PastLimit(int sock) {
  const Clock::time_point now = Clock::now();
  if (tio->dead_set && now >= tio->dead_end) {
    TimedOut(sock, TCP_DEADLINE);
    return true;
  }
  if (tio->line_set && now >= tio->line_end) {
    TimedOut(sock, TCP_IDLE);
    return true;
  }
  return false;
}

// Waits for input on the bound session's socket until the earlier of its
// time limits; false (the session ended) when one passes first. Data that
// keeps arriving does not put a limit off: a line must be complete in time.
bool WaitInput(int sock) {
  if (IdleTimeout > 0 && !tio->line_set) {
    tio->line_set = true;
    tio->line_end = Clock::now() + std::chrono::seconds(IdleTimeout);
  }
  if (!tio->line_set && !tio->dead_set) return true;  // no limit: the receive waits
  for (;;) {
    if (PastLimit(sock)) return false;
    const Clock::time_point* end = nullptr;
    if (tio->line_set) end = &tio->line_end;
    if (tio->dead_set && (!end || tio->dead_end < *end)) end = &tio->dead_end;
    if (WaitUntil(sock, POLLIN, end)) return true;
  }
}

// One byte of the connection: from the session's buffer when bound, else
// straight from the socket. Returns what recv returned (1, 0 or -1).
int RecvByte(int sock, char* c) {
  if (tio && tio->sock == sock) {
    if (tio->inpos == tio->inlen) {
      TcpFlush();  // everything answered so far leaves before we wait
      // Records OpenSSL has taken in already are not waited for.
      if (tio->timedout || (!(tio->tls && TlsPending(tio->tls)) && !WaitInput(sock))) return -1;
      ssize_t r;
      if (tio->tls) {
        r = TlsRead(tio->tls, tio->in, sizeof tio->in, IdleTimeout);
        if (r == -2) {
          TimedOut(sock, TCP_IDLE);
          return -1;
        }
      } else {
        do {
          r = recv(sock, tio->in, sizeof tio->in, 0);
        } while (r < 0 && errno == EINTR);
      }
      if (r <= 0) return r < 0 ? -1 : 0;
      tio->inpos = 0;
      tio->inlen = static_cast<size_t>(r);
    }
    *c = tio->in[tio->inpos++];
    return 1;
  }
  ssize_t r;
  do {
    r = recv(sock, c, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<int>(r);
}
}  // namespace

namespace {
// Set after a line ended by CR under the full command set, so that the LF
// of its CR LF does not count as a second, empty line.
thread_local bool SkipLf = false;
}  // namespace

int RecvStr(char* buf, int sock, int id) {
  // Classic lines end at CR, LF bytes are dropped and everything is
  // upper-cased. The full command set takes LF, CR LF or CR as the end of a
  // line and keeps the case: message ids are case-sensitive.
  const bool full = CmdSet == CMDS_RFC3977;
  const bool bound = tio && tio->sock == sock;
  // Lines already received count against the session's own deadline too;
  // what was answered so far still goes out.
  if (bound && tio->dead_set && !tio->timedout && Clock::now() >= tio->dead_end) {
    TcpFlush();
    PastLimit(sock);
    return -1;
  }
  int n = 0;
  for (;;) {
    char c;
    int r = RecvByte(sock, &c);
    if (r <= 0) return r - 1;
    if (full) {
      bool skip = SkipLf;
      SkipLf = false;
      if (c == '\n') {
        if (skip && n == 0) continue;
        break;
      }
      if (c == '\r') {
        SkipLf = true;
        break;
      }
    } else {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c == '\n') continue;
      if (c == '\r') break;
    }
    if (n < 512) buf[n++] = c;
  }
  if (bound) tio->line_set = false;  // the next line's time starts when it is waited for
  buf[n] = '\r';
  buf[n + 1] = '\n';
  buf[n + 2] = 0;
  char masked[600];
  WLog(id, LOG_INPUT, MaskSecrets(buf, masked, sizeof masked));
  buf[n] = 0;
  return static_cast<int>(strlen(buf));
}

int RecvBlock(int sock, size_t max, std::string* out) {
  out->clear();
  std::string line;
  bool over = false;
  std::chrono::steady_clock::time_point deadline;
  for (;;) {
    char c;
    int r = RecvByte(sock, &c);
    if (r <= 0) return -1;
    // The LF of the command line's CR LF, not yet taken.
    const bool skip_lf = SkipLf;
    SkipLf = false;
    if (skip_lf && c == '\n') continue;
    if (over && std::chrono::steady_clock::now() > deadline) {
      TimedOut(sock, TCP_IDLE);
      return -1;
    }
    // A lone CR before the LF belongs to the line end.
    if (c != '\n') {
      if (line.size() <= max) line += c;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ".") return over ? 1 : 0;
    const size_t skip = line.size() >= 2 && line[0] == '.' ? 1 : 0;
    if (!over && out->size() + line.size() - skip + 2 > max) {
      over = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(IdleTimeout > 0 ? IdleTimeout : 60);
    }
    if (!over) {
      out->append(line, skip, std::string::npos);
      out->append("\r\n");
    }
    line.clear();
  }
}

int CloseTCP(int handle) {
  if (tio && tio->sock == handle) {
    TcpFlush();
    TlsClose(tio->tls);
    tio->tls = nullptr;
    tio->sock = -1;
  }
  return close(handle);
}
