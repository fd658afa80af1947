// Log output: how finished log lines reach the screen (standard output) and
// the log file. Until LogOutStart, every line is written at once by the
// thread that logs it, under one lock (start-up, unit tests). After it, each
// destination has a writer thread fed by a bounded queue: the lines keep
// their order, and a destination that stops draining (a full pipe, a stalled
// journal, a suspended terminal) never blocks a session: once its queue is
// full and its writer has made no progress for a second, further lines are
// dropped and counted, and "N log lines dropped" stands in their place when
// it drains again. The log file is opened for each batch of lines, so a file
// renamed by a log rotation is followed at once.
#pragma once
#include <cstddef>

// Starts the two writer threads; 0, or -1 when a thread cannot be started
// (the output then stays direct).
int LogOutStart();
// Queues (or writes) one line given in two parts (b may be empty) for the
// screen and/or the log file.
void LogOutPut(bool scr, bool fil, const char* a, size_t an, const char* b, size_t bn);
// Text for the screen that is no log line (no mask, no prefix), in order
// with the log lines.
void LogConsole(const char* text);
// Waits up to ms milliseconds for both queues to be written out.
void LogOutDrain(int ms);
