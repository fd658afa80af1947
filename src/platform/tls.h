// TLS for the sessions, with OpenSSL: the server's certificate and key (one
// shared context), and one TLS object per session that reads and writes
// through its socket.
//
// Threads: the context is loaded by the main thread (at start-up and on each
// reload) and swapped under a lock; a session takes its own reference to the
// context of the moment when it starts TLS, so a reload never disturbs a
// session that runs. A Tls_ belongs to the session thread that made it.
#pragma once
#include <cstddef>
#include <string>

struct Tls_;

// Loads cert (PEM, the certificate first and then its chain) and key (PEM;
// empty: the key is looked for in cert) into a new context: TLS 1.2 and 1.3
// only, no compression, no renegotiation asked for by the client, strong
// ciphers only, kernel TLS where the system offers it. On success the new
// context replaces the current one and true is returned; otherwise the
// current one stays and *err says why.
bool TlsLoad(const char* cert, const char* key, std::string* err);
// Whether a context is loaded.
bool TlsReady();

// Runs the server side of the handshake on sock (blocking or not; it is left
// non-blocking for the session's TLS reads and writes) within timeout_s
// seconds. The new TLS object, or null with *err telling why (a time-out,
// the peer's close, or OpenSSL's reason for a client that sent no handshake).
Tls_* TlsAccept(int sock, int timeout_s, std::string* err);
// "TLSv1.3 TLS_AES_256_GCM_SHA384, kernel TLS on" and the like.
std::string TlsDescribe(const Tls_* t);
// Sends close_notify (best effort) and frees the object.
void TlsClose(Tls_* t);

// Bytes waiting to be read without the socket: decrypted already, or taken
// in from the socket and not yet decrypted.
bool TlsPending(const Tls_* t);
// Reads up to n bytes, waiting at most timeout_s seconds (0: no limit) for
// them. >0 bytes read, 0 the peer closed, -1 an error, -2 the time ran out.
long TlsRead(Tls_* t, char* buf, size_t n, int timeout_s);
// Writes all n bytes; a write that makes no progress for timeout_s seconds
// (0: no limit) gives up. n, -1 on an error, -2 when the time ran out.
long TlsWrite(Tls_* t, const char* buf, size_t n, int timeout_s);
