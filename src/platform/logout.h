// Log output: how finished log lines reach the screen (standard output) and
// the log file. The log file, and a screen output that is a regular file or
// /dev/null, are written at once by the thread that logs, each line in one
// writev that the kernel keeps whole and in order (no lock of ours); the
// file is opened for each line, so a file renamed by a log rotation is
// followed at once. A screen output that may stop draining (a pipe, a socket
// such as the journal's, a terminal) is written, after LogOutStart, by a
// writer thread fed by a bounded queue: the lines keep their order, and a
// stalled output never blocks a session: once the queue is full and the
// writer has made no progress for a second, further lines are dropped and
// counted, and "N log lines dropped" stands in their place when it drains
// again. A screen output that is /dev/null is not written at all.
#pragma once
#include <cstddef>

// Starts the screen's writer thread when the screen output needs one; 0, or
// -1 when the thread cannot be started (the output then stays direct).
int LogOutStart();
// False once LogOutStart found the screen output to be /dev/null: lines for
// the screen are then dropped unwritten (any thread).
bool LogOutScreenKeeps();
// Queues (or writes) one line given in two parts (b may be empty) for the
// screen and/or the log file; scr only while LogOutScreenKeeps (WLog asks).
void LogOutPut(bool scr, bool fil, const char* a, size_t an, const char* b, size_t bn);
// Text for the screen that is no log line (no mask, no prefix), in order
// with the log lines.
void LogConsole(const char* text);
// Waits up to ms milliseconds for the screen's queue to be written out.
void LogOutDrain(int ms);
