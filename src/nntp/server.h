// Server control: shared globals, the session slot table, logging, the main
// thread's event processing, the listener, the session loop and the command
// table.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>

#include "form/form.h"  // Encod, the translation of what clients are sent
#include "platform/log.h"
#include "platform/mainloop.h"

struct SysEvent;


extern const char VerStr[5];


// ---- Session slot. Each state change belongs to one thread: the listener
// takes a free slot ('F' to 'B', after filling its fields), the session marks
// it ended ('B' to 'E'), the main thread releases it ('E' to 'F').
// grp_rq is written by the session, grp_gr and article by the main thread
// during a switch (article before grp_gr, grp_gr with release ordering).
// hold_rq / hold_gr are a second such pair: a session that serves an
// article named by message id from another area than its group holds that
// area for a while (the session writes hold_rq; the main thread grants it in
// hold_gr with release ordering, and clears both when the slot is freed).
// peer, key and oper are written by the listener while the slot is 'F' and
// published by the store of 'B'; key is read by the listener only. The
// session rewrites remoteaddr (under the address lock) once it has looked
// up the host name.
// Each GROUP also raises rq_seq (session, release ordering, after grp_rq);
// the main thread answers it in gr_seq (release ordering, after snap and
// grp_gr), so that a request for the group already held is seen as well.
// snap is the snapshot of the granted group's area the session reads (none
// when there is no group or its load failed), written by the main thread.
struct Snapshot;
struct Area_;
struct ThreadId_ {
  std::atomic<char> stat{'F'};
  std::atomic<int32_t> socket{0};
  std::atomic<int32_t> id{0};
  char remoteaddr[250] = "no";   // written by the listener while the slot is 'F'
  std::atomic<int32_t> grp_rq{-1};
  std::atomic<int32_t> grp_gr{-1};
  std::atomic<int32_t> article{-1};
  std::atomic<uint32_t> rq_seq{0};
  std::atomic<uint32_t> gr_seq{0};
  std::atomic<Snapshot*> snap{nullptr};
  std::atomic<Snapshot*> hsnap{nullptr};  // of the hold_gr area, as snap (main thread)
  // A slot table that goes (only ever in tests) gives up its snapshots.
  ~ThreadId_();
  std::atomic<int32_t> hold_rq{-1};
  std::atomic<int32_t> hold_gr{-1};
  // A GROUP answered from the area's counts before its load is done: the
  // session sets may_count before a request that may be answered so; the
  // main thread stores the counts and then cnt_seq = that request's rq_seq
  // (release); the grant (gr_seq) follows once the load is in.
  std::atomic<bool> may_count{false};
  std::atomic<uint32_t> cnt_seq{0};
  std::atomic<int32_t> cnt_n{0};
  std::atomic<int32_t> cnt_lo{0};
  std::atomic<int32_t> cnt_hi{0};
  // Raised by the main thread (release) after each answer to the slot's
  // request (grant, counts, hold), which the session waits on.
  std::atomic<uint32_t> wake{0};
  // Session thread only: the rq_seq of a request answered from the counts
  // whose grant the session has yet to wait for (SettleGroup); 0: none.
  uint32_t unsettled = 0;
  // Set by the session when it ends, before it closes its socket, and
  // cleared by the listener when it fills the slot. A slot that is leaving,
  // or whose client has hung up (the listener looks at the socket under
  // sock_m, which the session holds while it sets leaving and closes the
  // socket, so the descriptor is never one that another thread has
  // reopened), is about to be free: a client that finds no free slot waits
  // for it rather than be refused, and it no longer counts among its host's
  // sessions.
  std::atomic<bool> leaving{false};
  std::mutex sock_m;
  std::atomic<int32_t> ordn{0};
  std::atomic<uint32_t> remoteip{0};  // network byte order; 0 for an IPv6 client
  std::atomic<bool> oper{false};      // from 127.0.0.1 or ::1: may use .ADMIN
  bool tls = false;                   // came to a ListenTLS address (written as peer is)
  sockaddr_storage peer{};
  unsigned char key[16]{};            // address in IPv4-mapped IPv6 form
};
extern ThreadId_* pTId;
// Slots beyond MaxThreads (0 or 1): with an operator password, one slot is
// kept for a client from 127.0.0.1 or ::1 when all others are taken, within
// MaxPerHost; a session in it that has not given ".ADMIN password" within
// a few seconds is closed. Set before the listener starts.
extern int ReserveSlots;
extern int OrdConN;                  // listener only
extern std::atomic<int> ThActive;    // raised by the listener, lowered by main
extern std::atomic<int> ThReached;   // written by the listener

// ---- Handler result bits.
constexpr int RC_UNKNOWN = 0x1;
constexpr int RC_SYNTAX = 0x2;
constexpr int RC_QUIT = 0x10;
constexpr int RC_DOWN = 0x20;
constexpr int RC_CLOSE = 0x40;  // the session must end (AuthCloseReason says why)
constexpr int RC_ADMIN = 0x100;

typedef int (*fnHandler)(char* rstr, int id);
struct fnElem {
  char fn_N[16];
  fnHandler fn_P;
  char adm;  // 'O' open, 'A' admin only, '-' end entry
};
extern const fnElem fnArr[13];
// The table of the full command set (Commands rfc3977); names are matched
// regardless of case.
extern const fnElem fnArr3977[];


void DoEvent();
void* WaitConn(void* dumm);
void* ServeClient(void* tid);
int DoCmd(char* rStr, int id, int adm_mod);

// Session side of the group-switch handshake: request area `an` (or -1 for
// none) and wait until the main thread has granted it. A request answered
// from the counts and not yet settled is given up by the next one.
void RequestGroup(int id, int an);
// The same for a GROUP, which may be answered before the area is loaded:
// true when the main thread gave the counts the area's base holds (n, lo,
// hi) while its load goes on; the session then reads no snapshot before
// SettleGroup. False: granted as by RequestGroup.
bool RequestGroupCounts(int id, int an, int32_t* n, int32_t* lo, int32_t* hi);
// Session thread: waits for the grant of a request answered from the counts
// (nothing when there is none). True when there was one to wait for.
bool SettleGroup(int id);

// The snapshot session id holds, or null when it holds none (session
// thread). It never changes while the session holds it.
const Snapshot* SessSnap(int id);
// The same for the area the session holds besides its group (hold_gr).
const Snapshot* HoldSnap(int id);
// The same for the area a session holds besides its group (-1: none).
void RequestHold(int id, int an);

// Copies the client address text of slot tid into out (250 bytes). The
// listener rewrites the text of a slot it takes while another session may be
// listing it (.LINES), so both go through one lock.
void SlotAddr(int tid, char* out);

// The whole program after the banner; returns the exit status.
int ServerMain(int argc, char** argv);

