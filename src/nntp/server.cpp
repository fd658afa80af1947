// Server control: the main thread's events, the slot table and group grants,
// the listener and the session loop (see server.h).
#include "nntp/server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "config/access.h"
#include "areas/arealist.h"
#include "config/cfg.h"
#include "config/users.h"
#include "nntp/auth.h"
#include "config/postcfg.h"
#include "areas/post.h"
#include "nntp/cli.h"
#include "nntp/cmds.h"
#include "areas/msgid.h"
#include "platform/lasting.h"
#include "platform/logout.h"
#include "areas/loader.h"
#include "areas/rescan.h"
#include "areas/snapshot.h"
#include "platform/sys.h"
#include "platform/spin.h"
#include "nntp/tcp.h"

std::atomic<int> Status{0};
SysEvent* hSem = nullptr;
const char VerStr[5] = "0.13";
std::atomic<int> NAreas{0};
std::atomic<int> NArTot{0};
int AreaRoom = 0;
ThreadId_* pTId = nullptr;
int ReserveSlots = 0;
int OrdConN = 0;
std::atomic<int> ThActive{0};
std::atomic<int> ThReached{0};

namespace {
// Loader threads: one per CPU, at least four and at most sixteen. A load is
// work for one CPU; sessions that enter areas no one holds all at once have
// them read side by side.
// How long a read queued for a GROUP answered from the counts waits before
// a loader thread begins it, unless the session's next command asks for the
// area first: a client that runs through its groups (counting new articles)
// sends its next GROUP within that time, and the read is taken off the queue
// unbegun; the base stays locked for reading meanwhile, as during the read.
constexpr int kDeferUs = 2000;
int LoaderThreads() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return int(std::clamp(cpus, 4u, 16u));
}
// Set once hSem exists, so that a stop requested earlier never posts it.
std::atomic<bool> SemReady{false};

// Objects that threads still running at exit may use are never destroyed.
std::mutex& AddrLock() { return Lasting<std::mutex, struct AddrLockTag>(); }
}  // namespace

// ---------------------------------------------------------------- events

namespace {
// ---- Area cache (AreaCache): areas no session holds that stay loaded, in
// order of last use, oldest first. Main thread only.
std::vector<int>& Cached() {
  static std::vector<int>* c = new std::vector<int>;
  return *c;
}
int64_t CachedBytes() {
  int64_t n = 0;
  for (int an : Cached()) n += pAreas[an].cur ? int64_t(pAreas[an].cur->bytes) : 0;
  return n;
}
void CacheLog(const char* what, const Area_& a) {
  char line[240];
  snprintf(line, sizeof line, "Area %.128s: %s\r\n", a.name, what);
  WLog(-1, LOG_MAIN, line);
}
// Unloads the areas used longest ago until the cache fits its size.
void TrimCache() {
  std::vector<int>& c = Cached();
  const int64_t limit = int64_t(AreaCacheMb) * 1024 * 1024;
  while (!c.empty() && CachedBytes() > limit) {
    const int an = c.front();
    c.erase(c.begin());
    CacheLog("dropped from the cache", pAreas[an]);
    SqLoad(an, 0);
  }
}
// Area an is held again: it leaves the cache.
void Uncache(int an) {
  std::vector<int>& c = Cached();
  for (size_t i = 0; i < c.size(); i++)
    if (c[i] == an) {
      c.erase(c.begin() + long(i));
      return;
    }
}

void Release(int an) {
  if (an < 0 || an >= NArTot) return;
  Area_& a = pAreas[an];
  if (a.links.fetch_sub(1) - 1 != 0) return;
  if (AreaCacheMb > 0 && a.cur && a.avail.load() == 'D' && !a.loading) {
    Cached().push_back(an);
    TrimCache();
    return;
  }
  SqLoad(an, 0);
}
// Tells the message-id index about area an just loaded (full command set).
void Indexed(int an) {
  if (CmdSet == CMDS_RFC3977 && pAreas[an].avail.load() == 'D') MsgIdxLoaded(an);
}
// Whether area an must be read for a session that asks for it: first is
// true when no session held it. Without loader threads (or for a base of
// another format) the read is done here and false returned; otherwise it is
// queued and true returned: the session waits for the read to finish. A
// read queued for a request that may be answered from the counts (defer)
// waits a little in the queue (see AnswerCounts).
bool StartRead(int an, bool first, bool defer = false) {
  Area_& a = pAreas[an];
  if (a.loading) return true;  // a read under way serves this request too
  bool need;
  if (first && a.cur) {
    // From the cache, while the files are those it was read from.
    Uncache(an);
    need = SqStale(a);
    if (!need) CacheLog("taken from the cache", a);
  } else {
    // With posting, a base this server wrote into is read anew at the next
    // GROUP, as with rescans.
    need = first ? true
                 : (a.avail.load() == 'E' ? SqFilesChanged(a) : (Rescan > 0 || PostingOn) && SqStale(a));
  }
  if (!need) return false;
  if (!LoaderRunning()) {
    if (!first || a.cur) {
      // Held by others: read anew when the base changed since its snapshot
      // (with rescans on), or when a failed area's files have changed.
      SqReload(an);
    } else if (SqLoad(an, 1) == 0) {
      SqLoad(an, 2);
    }
    Indexed(an);
    return false;
  }
  a.loading = true;
  LoaderQueue(an, defer ? kDeferUs : 0);
  return true;
}
// Slots answered in this round of DoEvent whose sessions may sleep (main
// thread only).
std::vector<ThreadId_*>& ToWake() {
  static std::vector<ThreadId_*>* w = new std::vector<ThreadId_*>;
  return *w;
}
// Tells the session of slot t that its request is answered (main thread).
// The answer is there at once for a session that still polls for it; the
// system call that wakes one that sleeps waits for the end of the round
// (WakeAnswered): waking a thread can cost the caller tens of microseconds
// (an idle CPU is woken first), and answers given one after the other, as to
// 16 sessions that ask at once, would otherwise wait for every earlier wake.
void WakeSlot(ThreadId_& t) {
  t.wake.fetch_add(1, std::memory_order_release);
  ToWake().push_back(&t);
}
void WakeAnswered() {
  for (ThreadId_* t : ToWake()) t->wake.notify_one();
  ToWake().clear();
}

// The snapshot a slot reads in one of its two places (snap, hsnap) becomes
// s (main thread): s gains a holder, the one it replaces loses one.
void GrantIn(std::atomic<Snapshot*>& place, Snapshot* s) {
  Snapshot* old = place.load(std::memory_order_relaxed);
  if (old == s) return;
  SnapHold(s);
  place.store(s, std::memory_order_relaxed);
  SnapDrop(old);
}
// The snapshot slot t reads for its group becomes s.
void GrantSnap(ThreadId_& t, Snapshot* s) { GrantIn(t.snap, s); }
// The same for the snapshot of the area a slot holds besides its group.
void GrantHold(ThreadId_& t, Snapshot* s) { GrantIn(t.hsnap, s); }
Snapshot* CurSnap(int an) {
  if (an < 0 || an >= NArTot || pAreas[an].avail.load() != 'D') return nullptr;
  return pAreas[an].cur;
}

// Slots whose request waits for a read of an area (main thread only): the
// area, and whether the request was for the group the slot held already.
struct Wait_ {
  int area = -1;
  bool same = false;
  int hold = -1;  // the area of a hold that waits for its read
  uint32_t seq = 0;      // the request that waits
  bool counted = false;  // answered from the counts (AnswerCounts)
  void Set(int an, bool sm, uint32_t sq) {
    area = an;
    same = sm;
    seq = sq;
    counted = false;
  }
  void Clear() { Set(-1, false, 0); }
};
std::vector<Wait_>& Waits() {
  static std::vector<Wait_>* w = new std::vector<Wait_>;
  if (w->size() < size_t(MaxThreads + ReserveSlots)) w->resize(size_t(MaxThreads + ReserveSlots));
  return *w;
}

// Grants slot t its request for area nw: same is true for the group it held,
// whose current article then stays when its message is still there; seq is
// the request granted (a later one may wait already, see DoEvent).
void Grant(ThreadId_& t, int nw, bool same, uint32_t seq) {
  Snapshot* s = CurSnap(nw);
  if (same) {
    Snapshot* had = t.snap.load(std::memory_order_relaxed);
    if (s != had)
      t.article.store(s ? s->Again(had, t.article.load(std::memory_order_relaxed)) : -1,
                      std::memory_order_relaxed);
  } else {
    t.article.store(-1, std::memory_order_relaxed);
  }
  GrantSnap(t, s);
  t.grp_gr.store(nw, std::memory_order_release);
  t.gr_seq.store(seq, std::memory_order_release);
  WakeSlot(t);
}

// A request for area an that waits for its read, and may be answered
// before it (a GROUP): when the area's counts are known for the state its
// base is in, and the base is kept in that state until the read is in
// (SqPin), the session gets the counts at once; the read it then waits for
// at its next command shows the same counts.
bool AnswerCounts(ThreadId_& t, Wait_& w, int an, uint32_t seq) {
  int32_t n, lo, hi;
  if (!SqPin(an, &n, &lo, &hi)) return false;
  w.counted = true;
  t.cnt_n.store(n, std::memory_order_relaxed);
  t.cnt_lo.store(lo, std::memory_order_relaxed);
  t.cnt_hi.store(hi, std::memory_order_relaxed);
  t.cnt_seq.store(seq, std::memory_order_release);
  WakeSlot(t);
  return true;
}

// A slot gives up its wait for the read of area an (a GROUP answered from
// the counts, followed by another request): the area loses that holder, and
// when no other session wants it, a read no loader thread has begun is
// taken off the queue, which spares a client that runs through its groups
// (a newsreader counting new articles) a load of each.
void GiveUpRead(int an) {
  Release(an);
  Area_& a = pAreas[an];
  if (a.links.load() != 0 || !a.loading || !LoaderCancel(an)) return;
  a.loading = false;
  SqUnpin(an);
}

// A loader thread has read area an: its snapshot is installed and the
// sessions waiting for it are granted.
void Loaded(int an, const SqBuilt_& b) {
  Area_& a = pAreas[an];
  a.loading = false;
  if (SqTake(an, b) == 0) Indexed(an);
  SqUnpin(an);
  if (a.links.load() == 0) SqLoad(an, 0);
  std::vector<Wait_>& w = Waits();
  for (int i = 0; i < MaxThreads + ReserveSlots; ++i) {
    if (w[size_t(i)].area != an) continue;
    Grant(pTId[i], an, w[size_t(i)].same, w[size_t(i)].seq);
    w[size_t(i)].Clear();
  }
  for (int i = 0; i < MaxThreads + ReserveSlots; ++i) {
    if (w[size_t(i)].hold != an) continue;
    GrantHold(pTId[i], CurSnap(an));
    pTId[i].hold_gr.store(an, std::memory_order_release);
    WakeSlot(pTId[i]);
    w[size_t(i)].hold = -1;
  }
}
}  // namespace

void DoEvent() {
  struct Flush {
    ~Flush() { WakeAnswered(); }
  } flush;
  if (Status.load() & STAT_RELOAD) {
    Status.fetch_and(~STAT_RELOAD);
    AuthReload();
  }
  if (Status.load() & STAT_LOADED) {
    Status.fetch_and(~STAT_LOADED);
    int an;
    SqBuilt_ b;
    while (LoaderDone(&an, &b)) Loaded(an, b);
  }
  if (Status.load() & STAT_RESCAN) {
    Status.fetch_and(~STAT_RESCAN);
    RescanInstall();
    AuthReload();  // the users file and the certificate, as often as the areas
  }
  if (Status.load() & STAT_GROUPREQ) {
    Status.fetch_and(~STAT_GROUPREQ);
    std::vector<Wait_>& w = Waits();
    for (int i = 0; i < MaxThreads + ReserveSlots; ++i) {
      ThreadId_& t = pTId[i];
      const uint32_t seq = t.rq_seq.load(std::memory_order_acquire);
      int nw = t.grp_rq.load(std::memory_order_acquire);
      int old = t.grp_gr.load(std::memory_order_relaxed);
      if (t.stat.load(std::memory_order_acquire) != 'B') continue;
      int hn = t.hold_rq.load(std::memory_order_acquire);
      int ho = t.hold_gr.load(std::memory_order_relaxed);
      if (hn != ho && w[size_t(i)].hold < 0) {
        // A hold serves one article by id; an area that must be read first
        // goes to the loader threads like a group, and is granted when read.
        if (ho != -1) Release(ho);
        t.hold_gr.store(-1, std::memory_order_relaxed);
        if (hn >= 0 && hn < NArTot && StartRead(hn, pAreas[hn].links.fetch_add(1) == 0)) {
          w[size_t(i)].hold = hn;
          LoaderHurry(hn);  // a read another session's GROUP deferred
        } else {
          GrantHold(t, hn >= 0 && hn < NArTot ? CurSnap(hn) : nullptr);
          t.hold_gr.store(hn >= 0 && hn < NArTot ? hn : -1, std::memory_order_release);
          WakeSlot(t);
        }
      }
      if (w[size_t(i)].area >= 0) {
        // Waits for a read already. A GROUP answered from the counts may be
        // followed by another request before that read is in: the wait is
        // given up (the read goes on), and with it the area; the group held
        // before was given up when that GROUP asked.
        if (!w[size_t(i)].counted || w[size_t(i)].seq == seq) continue;
        GiveUpRead(w[size_t(i)].area);
        w[size_t(i)].Clear();
        t.grp_gr.store(-1, std::memory_order_relaxed);
        old = -1;
      }
      if (nw == old && seq == t.gr_seq.load(std::memory_order_relaxed)) continue;
      const bool same = nw == old;
      if (!same) {
        if (old != -1) Release(old);
        const bool may = t.may_count.load(std::memory_order_acquire);
        if (nw >= 0 && nw < NArTot && StartRead(nw, pAreas[nw].links.fetch_add(1) == 0, may)) {
          w[size_t(i)].Set(nw, false, seq);
          // A session that waits for the read has it begin at once.
          if (!may || !AnswerCounts(t, w[size_t(i)], nw, seq)) LoaderHurry(nw);
          continue;
        }
      } else if (nw != -1 && StartRead(nw, false)) {
        w[size_t(i)].Set(nw, true, seq);
        LoaderHurry(nw);
        continue;
      }
      Grant(t, nw, same, seq);  // this session may go on while others load
    }
  }
  if (Status.load() & STAT_ENDED) {
    Status.fetch_and(~STAT_ENDED);
    for (int i = 0; i < MaxThreads + ReserveSlots; ++i) {
      ThreadId_& t = pTId[i];
      if (t.stat.load(std::memory_order_acquire) != 'E') continue;
      int g = t.grp_gr.load(std::memory_order_relaxed);
      if (g != -1) Release(g);
      GrantSnap(t, nullptr);
      int h = t.hold_gr.load(std::memory_order_relaxed);
      if (h != -1) Release(h);
      t.hold_rq.store(-1, std::memory_order_relaxed);
      t.hold_gr.store(-1, std::memory_order_relaxed);
      GrantHold(t, nullptr);
      ThActive.fetch_sub(1);
      t.stat.store('F', std::memory_order_release);
    }
  }
}

ThreadId_::~ThreadId_() {
  SnapDrop(snap.load(std::memory_order_relaxed));
  SnapDrop(hsnap.load(std::memory_order_relaxed));
}

const Snapshot* SessSnap(int id) { return pTId[id].snap.load(std::memory_order_acquire); }

const Snapshot* HoldSnap(int id) { return pTId[id].hsnap.load(std::memory_order_acquire); }

namespace {
constexpr int kGrantSpinUs = 50;
// Session thread: waits until granted() holds, woken by WakeSlot on its own
// slot (a wake between the look at `wake` and the wait ends the wait at once).
template <class Granted>
void AwaitSlot(ThreadId_& t, Granted granted, int read_an = -1) {
  // A switch without a load is granted within microseconds: polled for a
  // short while before the session sleeps.
  if (SpinFor(granted, kGrantSpinUs)) return;
  // A read of area read_an that no loader thread has begun meanwhile is
  // done here (LoaderRunHere), instead of waiting for one to wake.
  if (read_an >= 0) LoaderRunHere(read_an);
  for (;;) {
    const uint32_t v = t.wake.load(std::memory_order_acquire);
    if (granted()) return;
    t.wake.wait(v, std::memory_order_acquire);
  }
}
// Wakes the main thread for a group request of slot t and waits until
// granted() holds.
template <class Granted>
void AskMain(ThreadId_& t, Granted granted, int read_an = -1) {
  MainWake(STAT_GROUPREQ);
  AwaitSlot(t, granted, read_an);
}
}  // namespace

void RequestGroup(int id, int an) {
  ThreadId_& t = pTId[id];
  t.unsettled = 0;  // a request answered from the counts is given up (see DoEvent)
  const uint32_t seq = t.rq_seq.load(std::memory_order_relaxed) + 1;
  t.grp_rq.store(an, std::memory_order_release);
  t.rq_seq.store(seq, std::memory_order_release);
  AskMain(t, [&] { return t.gr_seq.load(std::memory_order_acquire) == seq; }, an);
}

bool RequestGroupCounts(int id, int an, int32_t* n, int32_t* lo, int32_t* hi) {
  ThreadId_& t = pTId[id];
  t.unsettled = 0;  // as in RequestGroup
  const uint32_t seq = t.rq_seq.load(std::memory_order_relaxed) + 1;
  t.may_count.store(true, std::memory_order_relaxed);
  t.grp_rq.store(an, std::memory_order_release);
  t.rq_seq.store(seq, std::memory_order_release);
  AskMain(t, [&] {
    return t.gr_seq.load(std::memory_order_acquire) == seq ||
           t.cnt_seq.load(std::memory_order_acquire) == seq;
  });
  t.may_count.store(false, std::memory_order_relaxed);
  if (t.gr_seq.load(std::memory_order_acquire) == seq) return false;
  *n = t.cnt_n.load(std::memory_order_relaxed);
  *lo = t.cnt_lo.load(std::memory_order_relaxed);
  *hi = t.cnt_hi.load(std::memory_order_relaxed);
  t.unsettled = seq;
  return true;
}

bool SettleGroup(int id) {
  ThreadId_& t = pTId[id];
  const uint32_t seq = t.unsettled;
  if (seq == 0) return false;
  t.unsettled = 0;
  // The session needs the read now: done here when no loader thread has
  // begun it.
  const int an = t.grp_rq.load(std::memory_order_relaxed);
  if (!LoaderRunHere(an)) LoaderHurry(an);
  AwaitSlot(t, [&] { return t.gr_seq.load(std::memory_order_acquire) == seq; });
  return true;
}

void RequestHold(int id, int an) {
  ThreadId_& t = pTId[id];
  if (t.hold_gr.load(std::memory_order_acquire) == an) return;
  t.hold_rq.store(an, std::memory_order_release);
  AskMain(t, [&] { return t.hold_gr.load(std::memory_order_acquire) == an; });
}

void SlotAddr(int tid, char* out) {
  std::lock_guard<std::mutex> lk(AddrLock());
  memcpy(out, pTId[tid].remoteaddr, sizeof pTId[tid].remoteaddr);
}

// ---------------------------------------------------------------- listener

namespace {
// Opens the listening sockets on port: every IPv4 address without Listen
// lines (all: true), else each address listed. An address the machine does
// not have (or an address family it lacks) is skipped with a complaint, as
// long as another one listens. Returns the number opened, 0 on failure.
int OpenListeners(const ListenAddr_* addrs, int count, int port, bool all, int* socks) {
  const int NListen = count;
  const int NNTPPort = port;
  const ListenAddr_* ListenAddrs = addrs;
  if (all) {
    int ls = PrepTCP(NNTPPort);
    if (ls < 0) return 0;
    socks[0] = ls;
    return 1;
  }
  int n = 0;
  char line[200];
  for (int i = 0; i < NListen; ++i) {
    int ls = ListenOn(ListenAddrs[i].v6, ListenAddrs[i].a, NNTPPort);
    if (ls >= 0) {
      socks[n++] = ls;
      continue;
    }
    if (ls != -4) {
      for (int k = 0; k < n; ++k) CloseTCP(socks[k]);
      return 0;
    }
    char num[64] = "";
    if (ListenAddrs[i].v6)
      inet_ntop(AF_INET6, ListenAddrs[i].a, num, sizeof num);
    else
      inet_ntop(AF_INET, ListenAddrs[i].a + 12, num, sizeof num);
    snprintf(line, sizeof line, "Cannot listen on %s: no such address on this machine\r\n", num);
    WLog(-1, LOG_ERROR, line);
  }
  return n;
}

// Sessions from the address of key (or its network, with MaxPerNet), in
// slots that serve, the kept operator slot included.
int SessionsFrom(const unsigned char key[16]) {
  int n = 0;
  for (int i = 0; i < MaxThreads + ReserveSlots; ++i)
    if (pTId[i].stat.load(std::memory_order_acquire) == 'B' &&
        !pTId[i].leaving.load(std::memory_order_acquire) && SameNet(pTId[i].key, key))
      ++n;
  return n;
}

// True when the session of busy slot t is ending or its client has hung up
// while the session has yet to see it (listener).
bool Going(ThreadId_& t) {
  if (t.leaving.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lk(t.sock_m, std::try_to_lock);
  if (!lk.owns_lock() || t.leaving.load(std::memory_order_relaxed)) return true;  // closing
  pollfd p{t.socket.load(std::memory_order_relaxed), POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
// True when a slot of the first MaxThreads is about to be free: its session
// has ended, is ending, or its client has gone (listener).
bool SlotLeaving() {
  for (int i = 0; i < MaxThreads; ++i) {
    const char st = pTId[i].stat.load(std::memory_order_acquire);
    if (st == 'E' || (st == 'B' && Going(pTId[i]))) return true;
  }
  return false;
}
// How long a client that finds no free slot waits, at most, for one that
// is about to be free; one that reconnects at once is thus not refused for
// its own last connection, whose session has yet to end. It is refused once
// no slot has looked about to be free for kQuietWait: the hang-up of a
// client that has just left may still be on its way through the loopback.
constexpr auto kLeavingWait = std::chrono::seconds(1);
constexpr auto kQuietWait = std::chrono::microseconds(300);
constexpr auto kLeavingPoll = std::chrono::microseconds(100);

// The listener's part of one accepted connection: refuse it, or fill a
// slot and start its session.
void TakeClient(int cs, const sockaddr_storage& peer, bool tls) {
  unsigned char key[16]{};
  AddrKey(reinterpret_cast<const sockaddr*>(&peer), key);
  // Host names are looked up by the session, never here: an address whose
  // lookup gets no answer must not hold up accepting.
  char addr[250];
  AddrText(&peer, false, addr);
  char line[600];
  if (!AccessAllowed(key)) {
    snprintf(line, sizeof line, "Cannot connect: %s, access denied\r\n", addr);
    WLog(-1, LOG_ERROR, line);
    if (!tls) SendStr("502 access denied\r\n", cs);  // a TLS client could not read it
    CloseTCP(cs);
    return;
  }
  const bool oper = IsOperatorAddr(key);
  const bool crowded = MaxPerHost > 0 && SessionsFrom(key) >= MaxPerHost;
  auto free_slot = [&] {
    for (int i = 0; i < MaxThreads && !crowded; ++i)
      if (pTId[i].stat.load(std::memory_order_acquire) == 'F') return i;
    return -1;
  };
  int slot = free_slot();
  if (slot < 0 && !crowded && ReserveSlots && oper &&
      pTId[MaxThreads].stat.load(std::memory_order_acquire) == 'F')
    slot = MaxThreads;
  // A client that comes while the slot of one that has just left is still
  // being given up (its session finishes, the main thread releases it)
  // waits for that slot instead of being refused.
  if (slot < 0 && !crowded) {
    const auto t0 = std::chrono::steady_clock::now();
    auto seen = t0;  // when a slot last looked about to be free
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (SlotLeaving()) seen = now;
      if (now - t0 >= kLeavingWait || now - seen >= kQuietWait) break;
      std::this_thread::sleep_for(kLeavingPoll);
      if ((slot = free_slot()) >= 0) break;
    }
  }
  if (slot >= 0) {
    ThreadId_& t = pTId[slot];
    t.socket.store(cs);
    t.ordn.store(++OrdConN);
    t.grp_rq.store(-1);
    t.grp_gr.store(-1);
    t.article.store(-1);
    t.leaving.store(false, std::memory_order_relaxed);  // published by the store of 'B'
    {
      std::lock_guard<std::mutex> lk(AddrLock());
      memcpy(t.remoteaddr, addr, sizeof t.remoteaddr);
    }
    t.peer = peer;
    t.tls = tls;
    memcpy(t.key, key, 16);
    t.oper.store(oper);
    t.remoteip.store(peer.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr : 0);
    t.stat.store('B', std::memory_order_release);
    // Counted before the session starts: a session that ends at once is
    // released by the main thread, which must never see the count at 0.
    int a = ThActive.fetch_add(1) + 1;
    int th = SysThreadStart(ServeClient, THREAD_STACK, reinterpret_cast<void*>(intptr_t(slot)));
    if (th < 0) {
      ThActive.fetch_sub(1);
      t.stat.store('F', std::memory_order_release);
      snprintf(line, sizeof line, "Thread creation error: %d\r\n", th);
      WLog(-1, LOG_ERROR, line);
      slot = -1;
    } else {
      if (a > ThReached.load()) ThReached.store(a);
      t.id.store(th);
    }
  }
  if (slot < 0) {
    snprintf(line, sizeof line, "Cannot connect: %s, %s\r\n", addr,
             !crowded            ? "no free threads"
             : CountsByNet(key) ? "too many sessions from this network"
                                : "too many sessions from this address");
    WLog(-1, LOG_ERROR, line);
    if (!tls) SendStr("500 Cannot work\r\n", cs);
    CloseTCP(cs);
  }
}
}  // namespace

void* WaitConn(void*) {
  int socks[2 * LISTEN_MAX];
  const int nplain = OpenListeners(ListenAddrs, NListen, NNTPPort, NListen == 0, socks);
  const int ntls = nplain == 0 || NListenTls == 0
                       ? 0
                       : OpenListeners(ListenTlsAddrs, NListenTls, NNTPSPort, false, socks + nplain);
  const int ns = nplain + ntls;
  if (nplain == 0 || (NListenTls && ntls == 0)) {
    for (int i = 0; i < ns; ++i) CloseTCP(socks[i]);
    LogConsole("?-TCP/IP error\n");
    Status.fetch_or(STAT_STOP);
    SysEventPost(hSem);
    return nullptr;
  }
  // Non-blocking, so that a connection gone between poll and accept never
  // holds the listener on one socket while others have clients waiting.
  pollfd pf[2 * LISTEN_MAX];
  for (int i = 0; i < ns; ++i) {
    fcntl(socks[i], F_SETFL, fcntl(socks[i], F_GETFL) | O_NONBLOCK);
    pf[i] = pollfd{socks[i], POLLIN, 0};
  }
  while (!(Status.load() & STAT_STOP)) {
    int r = poll(pf, static_cast<nfds_t>(ns), -1);
    if (r < 0) {
      if (errno != EINTR) usleep(10000);
      continue;
    }
    for (int i = 0; i < ns; ++i) {
      if (!(pf[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      sockaddr_storage peer;
      int cs = AcptTCP(pf[i].fd, &peer);
      if (cs < 0) {
        // No connection, no slot: accept again (after a pause, so that a
        // lack of descriptors does not spin).
        if (errno != EAGAIN && errno != EWOULDBLOCK) usleep(10000);
        continue;
      }
      TakeClient(cs, peer, i >= nplain);
    }
  }
  for (int i = 0; i < ns; ++i) CloseTCP(socks[i]);
  Status.fetch_or(STAT_STOP);
  SysEventPost(hSem);
  return nullptr;
}

// ---------------------------------------------------------------- session

namespace {
// Seconds the kept operator slot waits for a good ".ADMIN password".
constexpr int kKeptSlotS = 5;
}  // namespace

void* ServeClient(void* arg) {
  const int id = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  ThreadId_& t = pTId[id];
  const int lsock = t.socket.load();
  int adm = 0;
  char rStr[520];
  char tStr[560];
  char shown[600];
  const char* why = "Connection lost/terminated";
  TcpBindSession(lsock);
  // The kept operator slot is only for the operator: a client in it that
  // has not given the password within a few seconds is closed.
  const bool kept = id >= MaxThreads;
  if (kept) TcpDeadline(kKeptSlotS * 1000);
  // The host name is looked up here, on the session's own thread, before
  // the connection is logged and greeted; only this client waits for it.
  if (ResolveHosts) {
    char addr[250];
    AddrText(&t.peer, true, addr);
    std::lock_guard<std::mutex> lk(AddrLock());
    memcpy(t.remoteaddr, addr, sizeof t.remoteaddr);
  }
  {
    char tm[32];
    SysTimeText(tm);
    snprintf(tStr, sizeof tStr, "Ord [%d]  Client connected: %s %s\r\n", t.ordn.load(), t.remoteaddr, tm);
    WLog(id, LOG_CONN, tStr);
  }
  rStr[0] = 0;
  std::string tlswhy;
  const bool up = AuthSessionStart(id, t.tls, &tlswhy);
  if (up) F_HELLO(rStr, id);
  else why = "TLS handshake failed";
  for (; up;) {
    if (RecvStr(rStr, lsock, id) < 0) break;
    int rc = DoCmd(rStr, id, adm);
    const char* echo = MaskSecrets(rStr, shown, sizeof shown);
    if (rc & RC_UNKNOWN) {
      snprintf(tStr, sizeof tStr, "500 command not recognized (%s)\r\n", echo);
      WLog(id, LOG_ERROR, tStr);
      SendStr(tStr, lsock);
    }
    if (rc & RC_ADMIN) {
      adm = 1;
      TcpDeadline(-1);
    }
    if (rc & RC_SYNTAX) {
      snprintf(tStr, sizeof tStr, "501 command syntax error (%s)\r\n", echo);
      WLog(id, LOG_ERROR, tStr);
      SendStr(tStr, lsock);
    }
    if (rc & RC_QUIT) {
      why = "QUIT received";
      break;
    }
    if (rc & RC_CLOSE) {
      why = AuthCloseReason();
      break;
    }
    if (rc & RC_DOWN) {
      why = ".DOWN received";
      TcpFlush();  // the reply must leave before the server goes down
      Status.fetch_or(STAT_STOP);
      SysEventPost(hSem);
      break;
    }
  }
  char whyb[80];
  if (int to = TcpTimedOut()) {
    if (to == TCP_DEADLINE)
      snprintf(whyb, sizeof whyb, "No .ADMIN for %d s", kKeptSlotS);
    else
      snprintf(whyb, sizeof whyb, to == TCP_IDLE ? "No command for %d s" : "Reply not taken for %d s",
               IdleTimeout);
    why = whyb;
  }
  char line[600];
  snprintf(line, sizeof line, "Ord [%d]  Closing session with %s (%s)\r\n", t.ordn.load(),
           t.remoteaddr, why);
  WLog(id, LOG_CONN, line);
  {
    std::lock_guard<std::mutex> lk(t.sock_m);  // see Going
    t.leaving.store(true, std::memory_order_release);
    CloseTCP(lsock);
  }
  TcpUnbindSession();
  SessLogin[0] = 0;
  // A GROUP answered before its load: the slot is given up only once the
  // main thread has granted it (the load is in).
  SettleGroup(id);
  t.stat.store('E', std::memory_order_release);
  Status.fetch_or(STAT_ENDED);
  SysEventPost(hSem);
  return nullptr;
}

// ---------------------------------------------------------------- commands

// { name, handler, who may use it: 'O' everyone, 'A' admin mode only }
const fnElem fnArr[13] = {
    {"LIST", F_LIST, 'O'},     {"HEAD", F_HEAD, 'O'},        {"ARTICLE", F_ARTICLE, 'O'},
    {"GROUP", F_GROUP, 'O'},   {"QUIT", F_QUIT, 'O'},        {"XOVER", F_XOVER, 'O'},
    {"XHDR", F_XHDR, 'O'},     {"MODE", F_MODE, 'O'},        {".ADMIN", F_ADMIN, 'O'},
    {".LINES", F_LINES, 'A'},  {".AREAS", F_AREAS, 'A'},     {".DOWN", F_DOWN, 'A'},
    {"", nullptr, '-'},
};

// The full command set: RFC 3977 reader commands and their legacy aliases,
// then the operator commands.
const fnElem fnArr3977[] = {
    {"ARTICLE", F_ARTICLE3, 'O'}, {"HEAD", F_HEAD3, 'O'},       {"BODY", F_BODY3, 'O'},
    {"STAT", F_STAT3, 'O'},       {"GROUP", F_GROUP3, 'O'},     {"LISTGROUP", F_LISTGROUP, 'O'},
    {"NEXT", F_NEXT, 'O'},        {"LAST", F_LAST, 'O'},        {"OVER", F_OVER, 'O'},
    {"XOVER", F_OVER, 'O'},       {"HDR", F_HDR, 'O'},          {"XHDR", F_HDR, 'O'},
    {"LIST", F_LIST3, 'O'},       {"NEWGROUPS", F_NEWGROUPS, 'O'}, {"NEWNEWS", F_NEWNEWS, 'O'},
    {"CAPABILITIES", F_CAPS, 'O'},
    {"HELP", F_HELP, 'O'},        {"DATE", F_DATE, 'O'},        {"POST", F_POST, 'O'},
    {"MODE", F_MODE, 'O'},        {"QUIT", F_QUIT, 'O'},        {"AUTHINFO", F_AUTHINFO, 'O'},
    {"STARTTLS", F_STARTTLS, 'O'}, {".ADMIN", F_ADMIN, 'O'},
    {".LINES", F_LINES, 'A'},     {".AREAS", F_AREAS, 'A'},     {".DOWN", F_DOWN, 'A'},
    {"", nullptr, '-'},
};

int DoCmd(char* rStr, int id, int adm_mod) {
  char cmdn[40];
  strncpy(cmdn, rStr, 39);
  cmdn[39] = 0;
  char* w = Tok(cmdn);
  // A word cut at the end of the copy is not the word of the line and
  // matches nothing, so that the dispatcher and the mask of secrets, which
  // reads the whole line, always see the same command.
  if (w && w + strlen(w) == cmdn + 39 && rStr[39] && rStr[39] != ' ' && rStr[39] != '\t') return RC_UNKNOWN;
  if (CmdSet == CMDS_RFC3977) {
    // An empty or blank line is a command too, and an unknown one.
    if (!w) return RC_UNKNOWN;
    // Handlers cut their copy of the line into tokens; the line itself stays
    // whole for the 500 and 501 replies that quote it.
    char line[520];
    snprintf(line, sizeof line, "%s", rStr);
    for (const fnElem* e = fnArr3977; e->fn_P; ++e)
      if (strcasecmp(e->fn_N, w) == 0 && (adm_mod || e->adm == 'O')) {
        // A GROUP answered before its load was in is finished first, but
        // for another GROUP, which needs nothing of it.
        if (e->fn_P != F_GROUP3) SettleSelect(id);
        return e->fn_P(line, id);
      }
    return RC_UNKNOWN;
  }
  if (!w) return 0;
  for (const fnElem* e = fnArr; e->fn_P; ++e)
    if (strcmp(e->fn_N, w) == 0 && (adm_mod || e->adm == 'O')) return e->fn_P(rStr, id);
  return RC_UNKNOWN;
}

// ---------------------------------------------------------------- main

namespace {
void kstop(int sig) {
  // SIGHUP, sent by log rotation, needs nothing more for the log: the log
  // file is opened anew for each line, so the next lines go to a new file.
  // The users file and the certificate are read again.
  if (sig == SIGHUP) {
    if (!UsersN[0] && !TlsCertN[0]) return;
    while (!SemReady.load(std::memory_order_acquire)) usleep(1000);
    MainWake(STAT_RELOAD);
    return;
  }
  // Runs on the signal thread, never inside an asynchronous handler, so it
  // may take locks. The line is queued before the stop is requested, so
  // that the main thread, which writes the queues out before it exits,
  // cannot miss it.
  LogConsole("\n^C\n");
  // The signal thread starts before the configuration is read: the log
  // settings may be read here only after start-up has published them. A stop
  // during start-up thus takes effect when start-up is done, which is when
  // the main loop would first see it anyway; a failed start-up exits first.
  while (!SemReady.load(std::memory_order_acquire)) usleep(1000);
  WLog(-1, LOG_MAIN, "Ctrl/C or Ctrl/Break pressed\r\n");
  Status.fetch_or(STAT_STOP);
  SysEventPost(hSem);
}

// Longest wait at exit for the log to be written out: a destination that
// does not drain must not keep the server from stopping.
constexpr int kExitDrainMs = 2000;

[[noreturn]] void Fail(const char* msg) {
  LogOutDrain(kExitDrainMs);
  fputs(msg, stdout);
  fflush(stdout);
  _exit(1);
}
}  // namespace

int ServerMain(int argc, char** argv) {
  CliOpts_ opt;
  int cli = ParseCli(argc, argv, &opt);
  if (cli >= 0) return cli;
  SysHeapSetup();
  // The time zone is read once here, before any thread starts, so that a
  // session's mktime (NEWNEWS, NEWGROUPS) never reads it at the same time as
  // the main thread's first localtime_r.
  tzset();
  printf("ORVEX (too raw, ver. %s, created by R.T.)\n", VerStr);
  fflush(stdout);
  if (!opt.check && SysSignals(kstop) != 0) Fail("?-Cannot create thread\n");
  if (SetHome(argv[0]) != 0) Fail("?-Program path too long\n");
  if (opt.cfg && SetConfigFile(opt.cfg) != 0) Fail("?-Configuration path too long\n");
  if (ReadConfig(MainConfigN) < 0) Fail("?-Main config read error or Wrong parameters\n");
  // The article form and the numbering the settings choose, once, before
  // any load.
  FormChoose();
  NumberingChoose();
  if (AuthConfigCheck(CmdSet == CMDS_RFC3977) < 0) Fail("?-Main config read error or Wrong parameters\n");
  const bool fido = FidoConfigN[0] != '\0';
  int r = fido ? ReadFidoAreas(FidoConfigN) : ReadSquishCfg(SquishConfigN);
  if (r == -1) Fail(fido ? "?-FidoConfig read error\n" : "?-Squish config read error\n");
  if (r == 0) Fail("?-No valid areas found\n");
  if (r < 0) Fail("?-Memory allocation error\n");
  if (PostSetup(fido, fido ? FidoConfigN : SquishConfigN) != 0)
    Fail("?-Main config read error or Wrong parameters\n");
  PostStart(GenN, VerStr);
  NAreas = r & 0xFFFF;
  NArTot = static_cast<int>(static_cast<unsigned>(r) >> 16);
  if (opt.check) {
    if (MaxThreads <= 0) Fail("?-Memory allocation error\n");  // as the start-up would
    _exit(CheckAreas(fido ? FidoConfigN : SquishConfigN));
  }
  fputs("(Reading echoareas) ", stdout);
  fflush(stdout);
  if (ReadDescriptions(DescN) != 0) Fail("?-Main config read error or Wrong parameters\n");
  SqRefresh();
  if (MaxThreads <= 0) Fail("?-Memory allocation error\n");
  ReserveSlots = AdminPassword[0] ? 1 : 0;
  pTId = new (std::nothrow) ThreadId_[static_cast<size_t>(MaxThreads + ReserveSlots)];
  if (!pTId) Fail("?-Memory allocation error\n");
  // A stop requested during start-up is kept: the main loop then ends at once.
  Status.fetch_and(STAT_STOP);
  if (SysEventCreate(&hSem) != 0) Fail("?-Cannot create semaphore\n");
  // From here on, the screen and the log file are written by threads of
  // their own; every text for the screen goes through them, in order.
  if (LogOutStart() != 0) Fail("?-Cannot create thread\n");
  SemReady.store(true, std::memory_order_release);
  // Areas are read on threads of their own, so that no GROUP waits behind
  // the load of another area.
  if (LoaderStart(LoaderThreads()) != 0) Fail("?-Cannot create thread\n");
  CommandsStart();  // the id index builds while clients are served
  if (SysThreadStart(WaitConn, THREAD_STACK, nullptr) < 0) Fail("?-Cannot create thread\n");
  LogConsole("\n");
  WLog(-1, LOG_MAIN, "\r\n");
  char tm[32];
  char line[200];
  SysTimeText(tm);
  if (fido)
    snprintf(line, sizeof line,
             "Date/time: %s Areas total/enabled: %d/%d skipped passthrough/other: %d/%d "
             "Waiting on port %d\r\n",
             tm, NArTot.load(), NAreas.load(), FidoPass, FidoOther, NNTPPort);
  else
    snprintf(line, sizeof line, "Date/time: %s Areas total/enabled: %d/%d Waiting on port %d\r\n",
             tm, NArTot.load(), NAreas.load(), NNTPPort);
  WLog(-1, LOG_MAIN, line);

  if (RescanStart() != 0) Fail("?-Cannot create thread\n");
  while (!(Status.load() & STAT_STOP)) {
    // Freed memory that is due to go back later is given back then, even
    // when no request comes meanwhile.
    const long due = SnapGiveBackDue();
    if (due > 0 && !SysEventWaitFor(hSem, due)) {
      if (SnapGiveBack()) LoaderGiveBack();
      continue;
    }
    if (due < 0) SysEventWait(hSem);
    SysEventReset(hSem);
    DoEvent();
    if (SnapGiveBack()) LoaderGiveBack();
  }

  // The listener and sessions are not stopped: an area that a session still
  // holds, the area table and the slot table stay in memory until the
  // process ends, so no running thread can touch released memory.
  for (int i = 0; i < NArTot; ++i)
    if (pAreas[i].links.load() == 0) SqLoad(i, 0);
  SysTimeText(tm);
  snprintf(line, sizeof line, "Date/time: %s Exiting\r\n", tm);
  WLog(-1, LOG_MAIN, line);
  SysEventClose(hSem);
  LogOutDrain(kExitDrainMs);
  // Static destructors must not run under threads that are still serving.
  _exit(0);
}
