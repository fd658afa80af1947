// Socket layer: the listening socket, accepting, and the line transport.
#pragma once
#include <cstddef>
#include <cstdint>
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
// looked up or not found. The lookup may take as long as the resolver's
// time-out, so it is done only on the session's own thread.
void AddrText(const sockaddr_storage* peer, bool resolve, char* addr_s);
// Reads one command line into buf (at least 515 bytes); length, or < 0.
int RecvStr(char* buf, int sock, int id);
// Sends the NUL-terminated text; returns its length or -1.
int SendStr(const char* buf, int sock);
// The same for n bytes of any content.
int SendBytes(const char* buf, size_t n, int sock);
int CloseTCP(int handle);

// A session binds its socket to the calling thread: receives then read
// through a buffer of the session and sends are gathered and flushed when the
// buffer is full or before the session waits for its next line.
void TcpBindSession(int sock);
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
// not), TCP_IDLE (no command for IdleTimeout seconds) or TCP_STALLED (a
// reply made no progress for IdleTimeout seconds).
constexpr int TCP_IDLE = 1;
constexpr int TCP_STALLED = 2;
int TcpTimedOut();
