// TLS with OpenSSL: the shared context, the session's handshake, reads and
// writes (see tls.h).
#include "platform/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

struct Tls_ {
  SSL* ssl = nullptr;
  int sock = -1;
  bool buffered = false;  // writes pass a buffer first (BufferWrites)
};

namespace {

std::mutex& CtxLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
SSL_CTX* Ctx = nullptr;  // under CtxLock

// The reason of the last OpenSSL failure of this thread, or `fallback`.
std::string Reason(const char* fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (!e) return fallback;
  char b[256];
  ERR_error_string_n(e, b, sizeof b);
  return b;
}

// TLS 1.2 suites with forward secrecy and an AEAD cipher only; TLS 1.3 has
// nothing weaker than these. AES-128-GCM first in both: as strong as a
// reader needs and the cheapest per byte, which long overview replies feel.
constexpr char kCiphers12[] =
    "ECDHE+AES128+AESGCM:ECDHE+AES256+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
constexpr char kSuites13[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

using Clock = std::chrono::steady_clock;

// Milliseconds left until end for poll, or -1 when there is no end.
int Left(bool bounded, Clock::time_point end) {
  if (!bounded) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Waits for what OpenSSL wants after a WANT_READ / WANT_WRITE. False when
// the time ran out.
bool WaitFor(int sock, int sslerr, bool bounded, Clock::time_point end) {
  pollfd p{sock, static_cast<short>(sslerr == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    int left = Left(bounded, end);
    if (bounded && left == 0) return false;
    int r = poll(&p, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the next call reports it
  }
}

// Records are gathered in a buffer in front of the socket and leave in
// writes of up to kWriteBuffer bytes, not one write(2) per record of 16 kB:
// a long reply costs a quarter of the system calls. Without kernel TLS
// only: with it the kernel encrypts, and the socket must take the bytes
// directly.
constexpr int kWriteBuffer = 64 * 1024;

void BufferWrites(Tls_* t) {
  BIO* sock = SSL_get_wbio(t->ssl);
#ifdef BIO_get_ktls_send
  if (BIO_get_ktls_send(sock) > 0) return;
#endif
  BIO* buf = BIO_new(BIO_f_buffer());
  if (!buf) return;
  if (BIO_set_write_buffer_size(buf, kWriteBuffer) != 1) {
    BIO_free(buf);
    return;
  }
  BIO_up_ref(sock);  // the buffer's reference; the read side keeps its own
  BIO_push(buf, sock);
  SSL_set0_wbio(t->ssl, buf);
  t->buffered = true;
}

// Sends what the write buffer holds: 0, -1 when the socket failed, -2 when
// it took nothing for timeout_s seconds (0: no limit).
int Flush(Tls_* t, int timeout_s) {
  if (!t->buffered) return 0;
  BIO* w = SSL_get_wbio(t->ssl);
  for (;;) {
    if (BIO_flush(w) == 1) return 0;
    if (!BIO_should_retry(w)) return -1;
    if (!WaitFor(t->sock, SSL_ERROR_WANT_WRITE, timeout_s > 0,
                 Clock::now() + std::chrono::seconds(timeout_s)))
      return -2;
  }
}

}  // namespace

bool TlsLoad(const char* cert, const char* key, std::string* err) {
  ERR_clear_error();
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) {
    *err = Reason("cannot make a TLS context");
    return false;
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  uint64_t opts = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE;
#ifdef SSL_OP_ENABLE_KTLS
  opts |= SSL_OP_ENABLE_KTLS;
#endif
  SSL_CTX_set_options(c, opts);
  // Records are read in as much as has arrived, not header and body in two
  // reads each.
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
  const char* k = key && *key ? key : cert;
  bool ok = SSL_CTX_set_cipher_list(c, kCiphers12) == 1 && SSL_CTX_set_ciphersuites(c, kSuites13) == 1;
  if (ok && SSL_CTX_use_certificate_chain_file(c, cert) != 1) {
    *err = std::string("cannot load the certificate ") + cert + ": " + Reason("not a PEM certificate");
    ok = false;
  } else if (ok && SSL_CTX_use_PrivateKey_file(c, k, SSL_FILETYPE_PEM) != 1) {
    *err = std::string("cannot load the key ") + k + ": " + Reason("not a PEM key");
    ok = false;
  } else if (ok && SSL_CTX_check_private_key(c) != 1) {
    *err = std::string("the key ") + k + " does not belong to the certificate " + cert;
    ERR_clear_error();
    ok = false;
  }
  if (!ok) {
    if (err->empty()) *err = Reason("bad TLS settings");
    SSL_CTX_free(c);
    return false;
  }
  // A peer that closes while a reply is written must not end the process:
  // OpenSSL writes with plain write(2).
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* old;
  {
    std::lock_guard<std::mutex> lk(CtxLock());
    old = Ctx;
    Ctx = c;
  }
  SSL_CTX_free(old);  // sessions keep their own references
  return true;
}

bool TlsReady() {
  std::lock_guard<std::mutex> lk(CtxLock());
  return Ctx != nullptr;
}

Tls_* TlsAccept(int sock, int timeout_s, std::string* err) {
  ERR_clear_error();
  SSL* ssl = nullptr;
  {
    std::lock_guard<std::mutex> lk(CtxLock());
    if (Ctx) ssl = SSL_new(Ctx);
  }
  if (!ssl) {
    *err = Reason("no TLS context");
    return nullptr;
  }
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl, sock);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    int r = SSL_accept(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(sock, e, timeout_s > 0, end)) continue;
      *err = "no handshake within " + std::to_string(timeout_s) + " s";
    } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      *err = Reason("closed by the client during the handshake");
    } else {
      *err = Reason("handshake failed");
    }
    SSL_free(ssl);
    return nullptr;
  }
  Tls_* t = new Tls_;
  t->ssl = ssl;
  t->sock = sock;
  BufferWrites(t);
  return t;
}

std::string TlsDescribe(const Tls_* t) {
  std::string s = SSL_get_version(t->ssl);
  s += ' ';
  s += SSL_get_cipher_name(t->ssl);
  bool ktls = false;
#ifdef BIO_get_ktls_send
  ktls = BIO_get_ktls_send(SSL_get_wbio(t->ssl)) > 0;
#endif
  s += ktls ? ", kernel TLS on" : ", kernel TLS off";
  return s;
}

void TlsClose(Tls_* t) {
  if (!t) return;
  SSL_shutdown(t->ssl);  // non-blocking: one try
  if (t->buffered) BIO_flush(SSL_get_wbio(t->ssl));
  SSL_free(t->ssl);
  ERR_clear_error();
  delete t;
}

bool TlsPending(const Tls_* t) { return SSL_has_pending(t->ssl) == 1; }

long TlsRead(Tls_* t, char* buf, size_t n, int timeout_s) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(timeout_s);
  // Nothing buffered: wait for the socket first rather than let OpenSSL's
  // read find it empty.
  if (!SSL_has_pending(t->ssl) && !WaitFor(t->sock, SSL_ERROR_WANT_READ, timeout_s > 0, end)) return -2;
  for (;;) {
    size_t got = 0;
    if (SSL_read_ex(t->ssl, buf, n, &got) == 1) return static_cast<long>(got);
    int e = SSL_get_error(t->ssl, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(t->sock, e, timeout_s > 0, end)) continue;
      return -2;
    }
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
}

long TlsWrite(Tls_* t, const char* buf, size_t n, int timeout_s) {
  size_t done = 0;
  while (done < n) {
    size_t put = 0;
    if (SSL_write_ex(t->ssl, buf + done, n - done, &put) == 1) {
      done += put;
      continue;
    }
    int e = SSL_get_error(t->ssl, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The same bytes are offered again once the socket takes more.
      if (WaitFor(t->sock, e, timeout_s > 0, Clock::now() + std::chrono::seconds(timeout_s))) continue;
      return -2;
    }
    ERR_clear_error();
    return -1;
  }
  if (int f = Flush(t, timeout_s)) {
    ERR_clear_error();
    return f;
  }
  return static_cast<long>(done);
}
