// The main thread's wake-up: a status word of request bits and the event the
// main thread waits on. Any thread sets its bit (fetch_or) and then posts
// hSem; the main thread clears the bits it serves. Created once at start-up,
// before other threads, and never destroyed.
#pragma once
#include <atomic>

#include "platform/sys.h"

constexpr int STAT_STOP = 1;      // stop the server
constexpr int STAT_ENDED = 2;     // a session ended; its slot awaits release
constexpr int STAT_GROUPREQ = 4;  // a session awaits a group switch
constexpr int STAT_LOADED = 8;    // a loader thread finished reading an area
constexpr int STAT_RESCAN = 16;   // the rescan thread finished a pass
constexpr int STAT_RELOAD = 32;   // SIGHUP: read the users file and certificate again
extern std::atomic<int> Status;
extern SysEvent* hSem;

// Sets bit and wakes the main thread (any thread, once hSem exists).
inline void MainWake(int bit) {
  Status.fetch_or(bit);
  SysEventPost(hSem);
}

// Thread stack for the server's threads: the resolver and the C library need
// far more than a few kilobytes.
constexpr unsigned THREAD_STACK = 256 * 1024;
