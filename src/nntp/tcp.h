// Socket layer: the listening socket, accepting, the client's address text
// and the line transport with its time limits. The listener thread accepts;
// each session's I/O state and limits belong to its own thread; host lookups
// run on resolver threads of this module, shared by all sessions under one
// lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

int PrepTCP(int nport);   // listening socket on every IPv4 address, or -1 / -2 / -3
// Listening socket on one address (IPv6 when v6, else the IPv4 address in
// the last four bytes of addr), or -1 / -2 / -3, or -4 when the machine has
// no such address or address family.
int ListenOn(bool v6, const unsigned char addr[16], int nport);
// Accepts one connection and writes the peer's address into *peer.
int AcptTCP(int handle, sockaddr_storage* peer);
// Address text of a peer as the log and the operator listing show it,
// "ADDRESS (HOST) " (at most 249 characters); HOST is "Unknown" when not
// looked up or not found in time. The lookup runs on a resolver thread and
// is waited for at most 3 seconds, and on a session's thread no longer than
// what is left of the time for its first line (IdleTimeout) or of its
// TcpDeadline; a lookup that does not end is left behind (at most 64
// resolver threads, kept for the next lookups; with all of them busy, none
// is done). It is done only on the session's own thread.
void AddrText(const sockaddr_storage* peer, bool resolve, char* addr_s);
// Reads one command line into buf (at least 515 bytes); length, or < 0.
// On the bound session's socket, with IdleTimeout, the whole line must
// arrive within IdleTimeout seconds from the start of the wait for it (for
// the first line, from TcpBindSession); bytes beyond the 512th are dropped
// as they arrive.
int RecvStr(char* buf, int sock, int id);
// Reads a block that ends with a line holding a single dot (a posted
// article), from the bound session: lines go into *out ended by CR LF, with
// the dot-stuffing undone and without the terminating line. Past max bytes
// the rest is read and dropped until the terminating line, which must come
// within the idle time-out (60 s without one) of passing max. 0: read
// whole; 1: longer than max (out holds the first part); -1: the connection
// ended or timed out first.
int RecvBlock(int sock, size_t max, std::string* out);
// Sends the NUL-terminated text; returns its length or -1.
int SendStr(const char* buf, int sock);
// The same for n bytes of any content.
int SendBytes(const char* buf, size_t n, int sock);
int CloseTCP(int handle);

// A session binds its socket to the calling thread: receives then read
// through a buffer of the session and sends are gathered and flushed when the
// buffer is full or before the session waits for its next line. All of this
// is the calling thread's own state.
void TcpBindSession(int sock);
// A deadline for the bound session: the next line read once ms milliseconds
// have passed from now ends it (TCP_DEADLINE) instead. ms < 0 clears it.
void TcpDeadline(int ms);
void TcpUnbindSession();
void TcpFlush();
// Free space of the bound session's output buffer for writing replies in
// place: flushes first when fewer than `want` bytes (at most the buffer's
// size) are free, and sets *room to what is free. Null when sock is not the
// bound session's socket; then replies go out through SendBytes.
char* TcpRoom(int sock, size_t want, size_t* room);
// Counts n bytes written at the pointer TcpRoom returned (n <= *room) as
// part of the output.
void TcpCommit(size_t n);
// Why the bound session's connection was ended by a time-out: 0 (it was
// not), TCP_IDLE (no complete command line for IdleTimeout seconds),
// TCP_STALLED (a reply made no progress for IdleTimeout seconds) or
// TCP_DEADLINE (the deadline of TcpDeadline passed).
constexpr int TCP_IDLE = 1;
constexpr int TCP_STALLED = 2;
constexpr int TCP_DEADLINE = 3;
int TcpTimedOut();
// TLS of the bound session: from TcpUseTls on, its reads and writes go
// through t (null: in clear again), and whatever it had received but not yet
// read as lines is thrown away, since it came before the handshake. The
// session owns t; CloseTCP and TcpUnbindSession close it.
struct Tls_;
void TcpUseTls(Tls_* t);
Tls_* TcpTls();
