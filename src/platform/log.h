// The log: categories, the masks and file the configuration sets, and the
// writer of log lines. A line goes out whole, prefixed with its session
// ("Line [N] ") or "____ " for the server, to the screen and/or the log file
// through the sinks of logout.h. Any thread may log; the masks and the file
// name are set during start-up, before other threads exist, and read-only
// afterwards. Lines are logged as given: whoever logs what a client sent
// masks its secrets first.
#pragma once

constexpr int LOG_MAIN = 1;
constexpr int LOG_CONN = 2;
constexpr int LOG_INPUT = 4;
constexpr int LOG_REPLY = 8;
constexpr int LOG_TEXT = 16;
constexpr int LOG_BODY = 32;
constexpr int LOG_ERROR = 256;

extern int ELogS;                 // screen log mask, all bits by default
extern int ELogF;                 // file log mask, all bits by default
extern char LogPath[256];         // the log file as found on disk ("" = none or not writable)

// Writes one log line of category mask for session tid (-1: the server).
void WLog(int tid, int mask, const char* lstr);
// The login of the session that runs on this thread, which its log lines
// name after the slot: "Line [N] (LOGIN) " ("" = none; session thread only).
extern thread_local char SessLogin[72];
// Whether WLog would write a line of this mask anywhere.
bool Logged(int mask);
