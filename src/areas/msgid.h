// The message-id index: which area and index position hold the message of a
// given id, across every offered area, without loading areas to find out.
//
// Per message it keeps 16 bytes: a 64-bit hash of the id, the area number and
// the index position, in one array sorted by hash. A hash is only a hint: the
// caller verifies each candidate against the real id of the loaded area
// (LoadedId), so a collision or an entry left over from an older state of a
// base can never serve a wrong article.
//
// Threads: the index is built on a thread of its own, started by MsgIdxStart
// at start-up, so that neither the greeting nor a GROUP waits for it. That
// thread alone writes the array, under a shared lock that lookups take for
// reading; it also rebuilds single areas on request (MsgIdxArea, any thread),
// and every 30 seconds those whose data file changed on disk meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "areas/snapshot.h"

struct Area_;
struct MsgView;

// The id under which the index files message m of area a, without angle
// brackets, into out (size bytes, at least 80). It must equal what LoadedId
// gives for the same message once the area is loaded.
void IndexId(const MsgView& m, const Area_& a, char* out, size_t size);



// Starts the builder thread over all offered areas (main thread, once).
void MsgIdxStart();
// Asks the builder to index area an anew (for example after its base grew).
void MsgIdxArea(int an);
// Called by the main thread after it loaded area an: when the base holds a
// different number of messages than the index saw, the area is indexed anew.
void MsgIdxLoaded(int an);

struct IdHit_ {
  int32_t an;   // area number
  int32_t pos;  // index position in that area
};
// Candidates for the id (without brackets) into out (at most max). Waits up
// to wait_ms for the first complete build. The number of candidates, or -1
// when the index was still not complete.
int MsgIdxFind(const char* id, size_t len, IdHit_* out, int max, int wait_ms);
// True once the first build is complete.
bool MsgIdxReady();
// The latest arrival time of a message of area an as last indexed; INT64_MAX
// when not known (not indexed yet), so that the area has to be looked at.
int64_t MsgIdxNewest(int an);

// Figures of the last complete build: entries, bytes held, seconds taken.
struct MsgIdxStats_ {
  size_t entries = 0;
  size_t bytes = 0;
  double build_s = 0;
};
MsgIdxStats_ MsgIdxStats();
