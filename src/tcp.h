// Socket layer: the listening socket, accepting, and the line transport.
#pragma once
#include <cstddef>
#include <cstdint>

int PrepTCP(int nport);   // listening socket, or -1 / -2 / -3
// Accepts one connection; writes the address text (at most 249 characters)
// into addr_s and the peer's IPv4 address (network order) into *ip.
int AcptTCP(int handle, char* addr_s, uint32_t* ip);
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
