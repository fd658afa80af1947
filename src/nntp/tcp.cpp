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

#include <chrono>

#include "config/access.h"
#include "config/cfg.h"
#include "nntp/server.h"

int PrepTCP(int nport) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s <= 0) return -1;
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    close(s);
    return -2;
  }
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(nport));
  if (nport < 0 || nport > 65535 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -3;
  }
  // A burst of clients must each be accepted and then served or refused
  // with "500 Cannot work". A queue of five overflows at once: clients beyond
  // it wait for retransmitted handshakes, and on some network stacks their
  // connections are silently lost while the client believes it is connected.
  listen(s, SOMAXCONN);
  return s;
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

void AddrText(const sockaddr_storage* peer, bool resolve, char* addr_s) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(peer);
  socklen_t len = peer->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char num[INET6_ADDRSTRLEN] = "";
  if (peer->ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, num, sizeof num);
  else if (peer->ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, num, sizeof num);
  char host[NI_MAXHOST];
  if (!resolve || getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    strcpy(host, "Unknown");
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
// I/O buffers of the session that runs on this thread.
struct SessionIo {
  int sock = -1;
  size_t inpos = 0, inlen = 0;
  size_t outlen = 0;
  int timedout = 0;  // TCP_IDLE or TCP_STALLED once the session timed out
  char in[4096];
  char out[16384];
};
thread_local SessionIo* tio = nullptr;

// Waits up to IdleTimeout seconds for the socket to become ready for `ev`;
// true when it is (or no time-out is set).
bool WaitReady(int sock, short ev) {
  if (IdleTimeout <= 0) return true;
  pollfd p{sock, ev, 0};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(IdleTimeout);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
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
}

void TcpUnbindSession() {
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
// One byte of the connection: from the session's buffer when bound, else
// straight from the socket. Returns what recv returned (1, 0 or -1).
int RecvByte(int sock, char* c) {
  if (tio && tio->sock == sock) {
    if (tio->inpos == tio->inlen) {
      TcpFlush();  // everything answered so far leaves before we wait
      if (tio->timedout) return -1;
      if (!WaitReady(sock, POLLIN)) {
        TimedOut(sock, TCP_IDLE);
        return -1;
      }
      ssize_t r;
      do {
        r = recv(sock, tio->in, sizeof tio->in, 0);
      } while (r < 0 && errno == EINTR);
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
  buf[n] = '\r';
  buf[n + 1] = '\n';
  buf[n + 2] = 0;
  char masked[600];
  WLog(id, LOG_INPUT, MaskAdminLine(buf, masked, sizeof masked));
  buf[n] = 0;
  return static_cast<int>(strlen(buf));
}

int CloseTCP(int handle) {
  if (tio && tio->sock == handle) {
    TcpFlush();
    tio->sock = -1;
  }
  return close(handle);
}
