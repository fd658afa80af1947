// Snapshots and the area table: what one load of an area's base is (its
// summaries in number order, texts or where they lie, article records,
// overview lines, ids), how it is built on a loader thread for every base
// format (view → numbering → summaries → article form → overview → text
// locators), installed by the main thread as the area's current one and held
// by sessions; and the area records the table is made of.
//
// The article numbering (by index or stable, the ArticleNumbers setting) is
// this module's alone: NumberingChoose takes it once at start-up, the build
// hands the article form the number of each summary position, and sessions
// look articles up through the members of the const Snapshot they hold.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <string>

#include "base/msgbase.h"
#include "base/squish.h"
#include "form/summary.h"



struct Snapshot;


// ---- Id of one summary of a snapshot (see BuildIdTable).
struct IdPos_ {
  uint64_t hash;  // IdHash of the id LoadedId gives
  int32_t pos;    // summary position
};

// ---- Area record. The main thread alone writes it after start-up. Sessions
// read the counters and the state at any time (hence atomics); they never
// read its blocks but those of the snapshot their slot was granted (Snapshot).
// pSqi, pSqh and pSqb point into the current snapshot while there is one
// (cur), else at blocks of the record's own (the index of a mode 1 read).
struct Area_ : Loaded_ {
  std::atomic<int32_t> sqdsize{0};// p_eof of the last header read
  std::atomic<int32_t> first{0};
  std::atomic<int32_t> last{0};
  std::atomic<char> avail{'-'};   // '-' never, 'I' index, 'D' data, 'U' unloaded, 'E' error
  std::atomic<int32_t> links{0};  // sessions holding it as their group
  unsigned char* pSqi = nullptr;  // nmes index entries
  char* pSqb = nullptr;           // sqdsize bytes of the data file
  char enabl = 'Y';               // 'Y' enabled, 'n' disabled
  char* desc = nullptr;           // group description (malloc'd), or none
  int64_t born = 0;               // Unix time the base appeared (its data file's
                                  // time at start-up, under Commands rfc3977);
                                  // 0 unknown. Written before sessions exist.
  // The base's files as the last failed load found them, for a retry once
  // they change: size (-1 when missing), modification time in nanoseconds and
  // inode of the .SQD (.JHR), then the same of the .SQI (.JDX). Written by the main thread
  // before it stores 'E'; read by sessions (GROUP) after they load 'E'.
  std::atomic<int64_t> efiles[6] = {};
  // Main thread only: the current snapshot (it holds one reference), and the
  // files as the last read of the base found them (as efiles).
  Snapshot* cur = nullptr;
  int64_t rfiles[6] = {};
  int64_t kfiles[6] = {};  // files a re-read failed on, its last good snapshot kept
  bool loading = false;    // main thread only: a loader thread reads the area
  // Of a snapshot that keeps no texts: one record per summary (p_body null).
  SqTextAt_* pTxt = nullptr;
  // Set by a rescan that no longer finds the area in the area list: new
  // selections and LIST pass it by (written by the main thread).
  std::atomic<bool> gone{false};
  BaseView* view = nullptr;       // fmt 'J': the open base pSqh points into
  // Of a snapshot under the full command set: the id of every summary as
  // hash and position, sorted by hash (BuildIdTable), so that an id is found
  // in the snapshot a session holds without the message-id index, whose
  // state of the base may be older or newer than the snapshot's.
  IdPos_* pIds = nullptr;
  // Main thread only: what a GROUP of the area answers (count, low and high
  // number) while its files are `files` (as rfiles): taken from the last
  // snapshot installed or, where a read of the header and index alone gives
  // them exactly (Squish, numbering by index, the data file long enough for
  // its header), from the last such read. valid false: not known.
  struct Known_ {
    bool valid = false;
    int32_t n = 0, lo = 1, hi = 0;
    int64_t files[6] = {};
  } known;
  // Main thread only: a descriptor of the base's lock file holding a read
  // lock from a GROUP answered from `known` until the read of the area that
  // the session waits for is taken in (SqUnpin); -1: none.
  int pin = -1;
};

// ---- Snapshot: one successful load of an area, never changed afterwards.
// The blocks and counts are those of one state of the base; sessions read
// only the snapshot their slot holds, so a later load of the same area never
// changes what they are sent. Reference counts and freeing belong to the
// main thread: the area holds one reference while the snapshot is its
// current one, each slot granted it one more; the last one out frees it.
// Sessions hold it as a const Snapshot& and ask it for their articles by
// number (Find .. High, below), for an article they had in an older
// snapshot (Again) and for an article by id (FindId).
struct Snapshot {
  Area_ rec;           // name, path, format and counts as loaded, and the blocks
  int area = -1;       // index of the area record
  int refs = 0;        // main thread only
  int64_t files[6] = {};  // the base's files when it was read (as efiles)
  size_t bytes = 0;    // memory of the blocks

  // Its article numbers, in the numbering NumberingChoose took (as ArtFind
  // and the others below): the summary of article n or null; the next /
  // previous number that holds an article, or -1; the number of the summary
  // at position pos and the position of an article Find finds; the group's
  // low and high numbers (high < low: empty).
  const Sqh_* Find(int n) const;
  int Next(int n) const;
  int Prev(int n) const;
  int At(int32_t pos) const;
  int Pos(int n) const;
  int Low() const;
  int High() const;
  // The number here of article art of snapshot old, or -1 when the message
  // is no longer there (the article a session had, after a reload).
  int Again(const Snapshot* old, int art) const;
  // The summary position that holds the id (without angle brackets), or -1:
  // from the snapshot's id table when it has one, else at summary position
  // pos (where the message-id index saw it) or, under stable numbering,
  // whose summaries stand in another order than the index, at any position.
  int32_t FindId(int32_t pos, const char* id, size_t len) const;
};
// Main thread: one more / one less holder of s (null: nothing); the last
// one out frees the snapshot and its blocks.
void SnapHold(Snapshot* s);
void SnapDrop(Snapshot* s);
// Main thread, after a round of events: true when the snapshots freed since
// the last time held more than a few megabytes and the allocator's free
// pages are due to go back to the system (SysHeapGiveBack, which the caller
// has a loader thread run), so that memory does not stay at its peak.
bool SnapGiveBack();
// Main thread: milliseconds until SnapGiveBack is due (0: now), or -1 when
// nothing is to be given back. It is due 10 s after the last snapshot was
// freed, so that loads that follow one another reuse the freed pages, and
// at the latest 60 s after the first of them was.
long SnapGiveBackDue();
// Live snapshots and their memory (read by the tests; no listing shows them).
extern std::atomic<int> SnapCount;
extern std::atomic<int64_t> SnapBytes;
// True when area a has no current snapshot or its files are no longer those
// the snapshot was read from (main thread).
bool SqStale(const Area_& a);
// The outcome of reading an area into a new snapshot.
struct SqBuilt_ {
  Snapshot* snap = nullptr;   // with no holder yet; null when the read failed
  int code = 0;            // 0 or a load code
  bool headok = false;     // the header was read: nummes and eof are its own
  int32_t nummes = 0, eof = 0;
  int64_t files[6] = {};   // the files as the read found them
};
// Reads the base of area a whole, locked and checked, and builds its
// summaries into a new snapshot. Any thread: it reads only the record's
// name, path and format, which never change once the record is published.
int SqBuild(const Area_& a, SqBuilt_* out);
// Main thread: the built snapshot becomes the current one of area num; a
// failed build puts the area in the error state.
int SqInstall(int num, const SqBuilt_& b);
// As SqInstall, but an area that has a good snapshot keeps it when the
// build failed (with an error log line) and is not read again until its
// files change once more.
int SqTake(int num, const SqBuilt_& b);
// Session thread: the text of summary pos of snapshot record r, read from
// its base under the read lock when the snapshot keeps no texts. False when
// the frame no longer holds that message (the base was truncated, rewritten
// or removed): the article is gone.
bool SqReadText(const Area_& r, int32_t pos, std::string* out);
// Loads area num anew while sessions hold it (main thread): SqBuild, SqTake.
int SqReload(int num);
// True when the files of area a are no longer those its last read found
// (main thread): the counts are worth reading again.
bool SqFilesMoved(const Area_& a);
// Reads the header and index of area a again and takes the new counts,
// leaving its blocks and state alone (main thread). 0 or a load code.
int SqRecount(int num);
// The counts of an area as one read of its header and index found them,
// read by any thread without touching the record (SqCount), for the main
// thread to take in (SqTakeCount).
struct SqCount_ {
  int code = 0;            // 0 or a load code
  bool headok = false;     // nummes and eof are the header's
  int32_t nummes = 0, eof = 0, lo = 1, hi = 0;
  int64_t files[6] = {};   // the files as the read found them
};
// Any thread: reads only the record's name, path and format.
void SqCount(const Area_& a, SqCount_* out);
// Main thread: area num takes counts c in. An area that neither a session
// nor the cache holds (unload) is left unloaded ('U') or, when the read
// failed, in the error state; a held one keeps its snapshot and state.
void SqTakeCount(int num, const SqCount_& c, bool unload);
// A record not yet in the table (a rescan's new area, filled by the thread
// that publishes it): its counts, read as SqCount reads them, and its state
// 'U' or 'E'.
void SqFirstCount(Area_& a);
// The files of area a as they are now, as SqBuilt_::files (any thread).
void SqFilesNow(const Area_& a, int64_t v[6]);
// The files area num's last read found (main thread).
const int64_t* SqReadFiles(const Area_& a);
// Main thread: when area num's known counts are those of its files as they
// are now, takes a read lock on the base (the lock a mail processor's write
// waits for) that keeps it in that state until SqUnpin, and gives the counts:
// a load of the area started meanwhile reads that very state, so a GROUP may
// be answered before the load is done. False, and nothing held, when the
// counts are not known, the files changed, a writer holds the base or the
// system lacks per-descriptor locks (the caller then waits for the load).
bool SqPin(int num, int32_t* n, int32_t* lo, int32_t* hi);
// Main thread: gives up the lock SqPin took (nothing when none).
void SqUnpin(int num);


// The area table: NArTot records, built by ReadSquishCfg or ReadFidoAreas,
// with room for AreaRoom records in all. The table never moves while the
// server runs: a rescan fills a record beyond NArTot first and then raises
// NArTot (main thread, release ordering), so a session reads only records
// that are complete.
extern Area_* pAreas;
extern std::atomic<int> NAreas;  // enabled records
extern std::atomic<int> NArTot;  // all records
extern int AreaRoom;             // records allocated
// The record beyond NArTot that a rescan is filling (main thread), which the
// loads take before it is published; -1 when none.
extern int AreaFilling;


// Mode 0 unload, 1 header and index, 2 header, index, data and summaries.
// 0 on success; -1 cannot open, -2 short read, -3 no memory, -4 the base
// stayed locked by a writer or kept changing while it was read (state 'E').
//
// Every read of a base takes a read lock on the first byte of its .SQD, the
// byte a mail processor write-locks while it changes the base, and holds it
// for that one read only. A read that finds a state a writer leaves half-way
// (files changed during the read, sizes the header and index disagree with,
// an index entry or frame outside the data in use) is taken again after a
// short pause; the same state found twice is a damaged base and is served as
// it is, a base that keeps changing fails with an error log line.
int SqLoad(int num, int mode);
// True when area a is in the error state and its files are no longer those
// its failed load found: the area is worth loading again (any thread).
bool SqFilesChanged(const Area_& a);
// Start-up pass over all areas: reads every header and index once.
int SqRefresh();
// Modification time and size of the data file of area a's base; 0, or -1
// (both 0) when it cannot be found. Any thread: reads only the path.
int BaseStamp(const Area_& a, int64_t* mtime, int64_t* size);



// Called by the load once the summaries of area a are built; null: nothing
// more is done. The command layer sets it at start-up, before any load, to
// add the article sizes and the overview lines its command set sends.
extern void (*SummaryHook)(Area_& a);
// ---- Ids of one snapshot.
// The id of summary position pos of snapshot record a (without brackets):
// the gateway form's Message-ID or the classic id.
std::string_view LoadedId(const Area_& a, int32_t pos);
// FNV-1a hash of an id, as the message-id index keeps it.
uint64_t IdHash(const char* id, size_t len);
// Builds a.pIds for the summaries of a snapshot being built (loader thread;
// the snapshot is not yet shared). False when there was no memory.
bool BuildIdTable(Area_& a);
// The summary position of the snapshot a that holds the id (without angle
// brackets), or -1 (any thread; a is read-only).
int32_t FindLoadedId(const Area_& a, const char* id, size_t len);

// ---- Numbering: the only code that knows the ArticleNumbers setting.
// Takes the numbering the setting chooses, by index (article n is summary
// n - 1) or stable (the messages' unique numbers, the summaries sorted by
// them). Called once the configuration is read, before any load and before
// any other thread starts (and again by a test that changes the setting);
// the setting is not read again.
void NumberingChoose();
// Article numbers of a loaded area. Every lookup of an article by number
// goes through these (a session through its Snapshot's members, which are
// these on the snapshot's record): ArtFind gives the summary of article n or null;
// ArtLow / ArtHigh the group's low and high numbers (high < low: empty);
// ArtNext / ArtPrev the next number above / below n that holds an article,
// or -1; ArtAt the number of the summary at position pos. Numbers that
// hold articles map to increasing positions.
const Sqh_* ArtFind(const Area_& a, int n);
int ArtLow(const Area_& a);
int ArtHigh(const Area_& a);
int ArtNext(const Area_& a, int n);
int ArtPrev(const Area_& a, int n);
int ArtAt(const Loaded_& a, int pos);
int ArtPos(const Area_& a, int n);  // inverse of ArtAt for a number that ArtFind finds
// The number in snapshot nw of article art of snapshot old, or -1 when the
// message is no longer there (the article a session had, after a reload);
// -1 too when either is null.
int SameArticle(const Snapshot* old, const Snapshot* nw, int art);

inline const Sqh_* Snapshot::Find(int n) const { return ArtFind(rec, n); }
inline int Snapshot::Next(int n) const { return ArtNext(rec, n); }
inline int Snapshot::Prev(int n) const { return ArtPrev(rec, n); }
inline int Snapshot::At(int32_t pos) const { return ArtAt(rec, pos); }
inline int Snapshot::Pos(int n) const { return ArtPos(rec, n); }
inline int Snapshot::Low() const { return ArtLow(rec); }
inline int Snapshot::High() const { return ArtHigh(rec); }
inline int Snapshot::Again(const Snapshot* old, int art) const { return SameArticle(old, this, art); }
