// A TLS client for the end-to-end tests and benchmarks: the TLS side of a
// raw loopback client's socket, with every read bounded in time. Header
// only, like harness.h; certificates are not verified (the tests make their
// own).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace harness {

class TlsClient : public Lines<TlsClient> {
  friend class Lines<TlsClient>;

 public:
  TlsClient() = default;
  ~TlsClient() { Drop(); }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Runs the client handshake on the connected socket fd (left owned by the
  // caller). False when it does not finish within ms.
  bool Start(int fd, int ms = 20000) {
    Drop();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    fd_ = fd;
    SSL_set_fd(ssl_, fd);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) return true;
      if (!Wait(SSL_get_error(ssl_, r), until)) return false;
    }
  }
  // SHA-256 of the server's certificate, as bytes, or "".
  std::string PeerDigest() const {
    if (!ssl_) return "";
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (!x) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    X509_free(x);
    return std::string(reinterpret_cast<char*>(md), n);
  }
  // The negotiated protocol ("TLSv1.3"), or "".
  std::string Version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n) != 1) return false;
      done += n;
    }
    return true;
  }
  // True when nothing arrives within ms (and the connection stays open).
  bool Quiet(int ms) {
    if (!buf_.empty()) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return !Fill(until) && buf_.empty() && !closed_;
  }

 private:
  bool Wait(int err, std::chrono::steady_clock::time_point until) {
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) closed_ = true;
      ERR_clear_error();
      return false;
    }
    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return left > 0 && poll(&p, 1, static_cast<int>(left)) == 1;
  }
  bool Fill(std::chrono::steady_clock::time_point until) {
    if (!ssl_ || closed_) return false;
    for (;;) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
      }
      char tmp[16384];
      size_t n = 0;
      if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) == 1) {
        buf_.append(tmp, n);
        return true;
      }
      if (!Wait(SSL_get_error(ssl_, 0), until)) return false;
    }
  }
  void Drop() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    buf_.clear();
    closed_ = false;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace harness
