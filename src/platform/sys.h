// Platform layer: event object, the heap's settings and give-back, thread
// start, console signals, local-time text and a file lookup that ignores the
// case of names.
#pragma once
#include <cstddef>

// Event object with the semantics the main loop relies on: created reset,
// a post sets it (posting a set event changes nothing), a wait returns at once
// while it is set and otherwise blocks until the next post, a reset clears it.
struct SysEvent;
int SysEventCreate(SysEvent** ev);        // 0 on success
void SysEventPost(SysEvent* ev);
// Waits until the event is set. While posts come close together the
// waiter polls for a short while before it sleeps; an event has one waiting
// thread.
void SysEventWait(SysEvent* ev);
// As SysEventWait, but returns after at most ms milliseconds; true when the
// event is set, false when the time ran out.
bool SysEventWaitFor(SysEvent* ev, long ms);
void SysEventReset(SysEvent* ev);
// The event stays in memory until the process ends: threads that are not
// stopped at shutdown may still post it.
void SysEventClose(SysEvent* ev);
// Main thread, at start-up before any other thread: the allocator keeps
// freed memory for the next load instead of giving it back at each free, and
// all threads share one heap, so that SysHeapGiveBack reaches all of it.
void SysHeapSetup();
// The allocator gives its free pages back to the system (any thread; it
// takes the heap's lock, which may take milliseconds).
void SysHeapGiveBack();

// Starts a detached thread running fn(arg) on a stack of at least `stack`
// bytes. Returns a small positive thread number, or a negative error code.
int SysThreadStart(void* (*fn)(void*), size_t stack, void* arg);

// Console signals: SIGINT (Ctrl-C), SIGQUIT (Ctrl-Break) and SIGTERM are taken
// by a thread of their own, which calls `handler` with the signal number
// outside any asynchronous context. After the first delivery of a signal,
// that signal gets its default action again. SIGHUP is taken by the same
// thread every time it comes. Must be called before any other
// thread is started, so that every thread inherits the blocked mask.
int SysSignals(void (*handler)(int));

// Local-time text "Wed Dec 02 09:05:07 2026\n" (25 characters and a NUL).
void SysTimeText(char out[32]);

// Finds `name` on disk, component by component, taking for each component the
// exact name when it exists and otherwise the one entry of its directory whose
// name differs only in case. With `for_create`, the last component may be
// missing (its directory must exist) and keeps its given spelling. Writes the
// name found into out (outsz bytes); returns 0, or -1 when nothing matches or
// the result does not fit.
int SysFindPath(const char* name, char* out, size_t outsz, bool for_create = false);

// True when iconv converts from `from` to `to` on this system.
bool CharsetUsable(const char* to, const char* from);
