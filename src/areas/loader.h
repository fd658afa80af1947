// Loader threads: areas read into snapshots off the main thread, so that a
// GROUP never waits behind another area's load. The main thread queues an
// area and later takes the finished build (a finished build sets
// STAT_LOADED and posts the main thread's event); a session may hurry a
// deferred read, or do a queued read itself (LoaderRunHere). The threads that
// build touch nothing but their queues, the
// name, path and format of the record, which never change once the record is
// published, and the allocator when they give its free pages back.
#pragma once

#include "areas/snapshot.h"

// Starts n loader threads (main thread, once). 0 on success.
int LoaderStart(int n);
// True once loader threads run; without them areas are loaded on the main
// thread.
bool LoaderRunning();
// Main thread: read area an into a new snapshot; with defer_us, not before
// that many microseconds have passed unless LoaderHurry asks for it (a read
// for a GROUP answered from the counts: a client that runs through its
// groups moves on before then, and the read is taken off the queue unbegun).
void LoaderQueue(int an, int defer_us = 0);
// Any thread: a deferred read of area an may begin now (a session waits).
void LoaderHurry(int an);
// Session thread: when area an's read is queued and no loader thread has
// begun it, takes it off the queue and does it here, handing the build to
// the main thread as a loader thread does; true when it did. A session that
// waits for a read then needs no loader thread woken for it, which on a busy
// machine can take longer than the read.
bool LoaderRunHere(int an);
// Main thread: a loader thread gives the heap's free pages back to the
// system (SysHeapGiveBack), so that the main thread does not wait for it;
// without loader threads it is done here.
void LoaderGiveBack();
// Any thread: takes area an's read off the queue when no loader thread has
// begun it; true when it was taken off (no loader thread will build it).
bool LoaderCancel(int an);
// Main thread: takes one finished build; false when there is none.
bool LoaderDone(int* an, SqBuilt_* out);
