// Fuzz target for the command layer: one client session of the real server
// code (line reading, DoCmd, the handlers of both command sets with their
// ranges, wildmats, message ids and dates, the operator commands) on a
// small area table, over a socket pair. The fuzzer's thread plays the main
// thread: it grants group switches and releases the slot, as the server's
// event loop does.
//
// Input: one byte of settings, then the bytes the client sends.
//   bit 0  Commands rfc3977        bit 3  KeepTexts no
//   bit 1  ArticleNumbers stable   bit 4  every log category on the screen
//   bit 2  Headers rfc5536         bit 5  an operator password, "fuzzpw"
//
// Areas: FUZZ.ONE (Squish, unique numbers 1, 2, 5; ids, replies, dots at the
// start of lines, 8-bit text), FUZZ.TWO (JAM, two messages) and FUZZ.OFF
// (excluded by AreaExcl). After the session every area is unloaded again;
// checks: the greeting came, the session ended within 10 s of its input's
// end, and no snapshot outlived it. FUZZ_SESSION_SHOW=1 in the environment
// copies the server's replies to standard error.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/access.h"
#include "areas/arealist.h"
#include "config/cfg.h"
#include "areas/loader.h"
#include "areas/snapshot.h"
#include "nntp/cmds.h"
#include "nntp/server.h"
#include "platform/sys.h"
#include "fuzz_checks.h"
#include "jamwrite.h"
#include "sqwrite.h"

namespace {

constexpr int kAreas = 3;

std::vector<SqwMsg> SquishMsgs() {
  std::vector<SqwMsg> v;
  const char* const texts[] = {
      "First line\r.dot at the start\r..two dots\r\rlast\r",
      "\x01" "CHRS: CP866 2\r\x8e\xe7\xa5\xad\xec \xaf\xe0\xae\xe1\xe2\xae\r--- tearline\r"
      " * Origin: somewhere (2:5020/1)\rSEEN-BY: 5020/1\r\x01PATH: 5020/1\r",
      "A long line " "0123456789012345678901234567890123456789012345678901234567890123456789"
      "0123456789012345678901234567890123456789012345678901234567890123456789\r.\r",
  };
  const int ids[] = {1, 2, 5};
  for (int k = 0; k < 3; ++k) {
    SqwMsg m;
    m.id = ids[k];
    m.from = "Sender " + std::to_string(k);
    m.to = k == 1 ? "Sender 0" : "All";
    m.subj = k == 1 ? "Re: Subject 0" : "Subject " + std::to_string(k);
    m.datew = SqwDate(2012, 5, 6 + k, 7, 8, 10);
    std::vector<std::string> more;
    if (k == 1) more.push_back("REPLY: 2:5020/9 abc0");
    m.ctrl = SqwCtrl("2:5020/9", "abc" + std::to_string(k), more);
    m.text = texts[k];
    v.push_back(m);
  }
  return v;
}

std::vector<JamwMsg> JamMsgs() {
  std::vector<JamwMsg> v;
  for (int k = 0; k < 2; ++k) {
    JamwMsg m;
    m.from = "Jam Sender " + std::to_string(k);
    m.to = "All";
    m.subj = "Jam subject " + std::to_string(k);
    m.datew = JamwTime(2013, 4, 5, 6, 7, 8 + k);
    m.ctrl = "\1MSGID: 2:5020/3 " + std::to_string(1000 + k);
    m.text = "Jam text " + std::to_string(k) + "\r";
    v.push_back(m);
  }
  return v;
}

void Setup() {
  FuzzName = "fuzz_session";
  const char* tmp = getenv("TMPDIR");
  static std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_session.XXXXXX";
  Check(mkdtemp(dir.data()) != nullptr, "no scratch directory");
  Check(SqwWrite(dir + "/one", SquishMsgs()) == 0, "cannot write FUZZ.ONE");
  Check(JamwWrite(dir + "/two", JamMsgs()) == 0, "cannot write FUZZ.TWO");
  Check(SqwWrite(dir + "/off", SquishMsgs()) == 0, "cannot write FUZZ.OFF");
  atexit([] {
    for (const char* f : {"/one.sqd", "/one.sqi", "/two.jhr", "/two.jdt", "/two.jdx", "/off.sqd",
                          "/off.sqi"})
      unlink((dir + f).c_str());
    rmdir(dir.c_str());
  });
  CfgDefaults();
  ResolveHosts = false;
  ELogS = ELogF = 0;
  pAreas = new Area_[kAreas];
  const struct {
    const char* name;
    const char* base;
    char fmt;
  } areas[kAreas] = {{"FUZZ.ONE", "/one", 'S'}, {"FUZZ.TWO", "/two", 'J'}, {"FUZZ.OFF", "/off", 'S'}};
  ar_note[0] = ar_n_{"OFF", '-'};
  notn = 1;
  int on = 0;
  for (int i = 0; i < kAreas; ++i) {
    AreaDef_ d;
    snprintf(d.name, sizeof d.name, "%s", areas[i].name);
    snprintf(d.path, sizeof d.path, "%s%s", dir.c_str(), areas[i].base);
    d.fmt = areas[i].fmt;
    d.desc = i == 0 ? "The first\tarea" : "";
    FillAreaDef(pAreas[i], d);
    if (pAreas[i].enabl == 'Y') ++on;
  }
  NArTot = AreaRoom = kAreas;
  NAreas = on;
  MaxThreads = 1;
  ReserveSlots = 0;
  pTId = new ThreadId_[1];
  Check(SysEventCreate(&hSem) == 0, "no event");
  SqRetryPauseMs.store(0);
  // Squish areas are read on loader threads, as the server reads them.
  Check(LoaderStart(2) == 0, "no loader threads");
  // The full command set's start-up once, for the id index and the data
  // files' times; its summary completion is switched with the command set.
  CmdSet = CMDS_RFC3977;
  FullSetStart();
}

// The settings of one input.
void Settings(uint8_t b, void (*full_hook)(Area_&)) {
  CmdSet = (b & 1) ? CMDS_RFC3977 : CMDS_CLASSIC;
  SummaryHook = CmdSet == CMDS_RFC3977 ? full_hook : nullptr;
  ArtNumbers = (b & 2) ? 1 : 0;
  HeadersMode = (b & 4) ? HDR_RFC5536 : HDR_CLASSIC;
  FormChoose();
  NumberingChoose();
  snprintf(CharsetN, sizeof CharsetN, "%s", (b & 4) ? "UTF-8" : "");
  snprintf(HostN, sizeof HostN, "%s", "fuzz.example");
  KeepTexts = !(b & 8);
  ELogS = (b & 16) ? -1 : 0;
  snprintf(AdminPassword, sizeof AdminPassword, "%s", (b & 32) ? "fuzzpw" : "");
}

// Fills slot 0 for a client from 127.0.0.1 on socket s, as the listener does.
void TakeSlot(int s) {
  ThreadId_& t = pTId[0];
  t.socket.store(s);
  t.ordn.fetch_add(1);
  t.grp_rq.store(-1);
  t.grp_gr.store(-1);
  t.article.store(-1);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  memcpy(&t.peer, &sin, sizeof sin);
  AddrKey(reinterpret_cast<const sockaddr*>(&t.peer), t.key);
  snprintf(t.remoteaddr, sizeof t.remoteaddr, "127.0.0.1");
  t.oper.store(true);
  t.remoteip.store(sin.sin_addr.s_addr);
  ThActive.fetch_add(1);
  t.stat.store('B', std::memory_order_release);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void (*full_hook)(Area_&) = nullptr;
  static int snaps = 0;
  if (!pTId) {
    Setup();
    full_hook = SummaryHook;
    snaps = SnapCount.load();
  }
  if (size < 1 || size > 64 * 1024) return 0;
  Settings(data[0], full_hook);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The client's bytes wait in the socket, then its end of the input.
  int buf = 256 * 1024;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  std::string out;
  std::thread reader([&] {
    char b[4096];
    for (;;) {
      ssize_t r = recv(sv[1], b, sizeof b, 0);
      if (r <= 0) break;
      out.append(b, size_t(r));
    }
  });
  std::thread writer([&] {
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    while (n > 0) {
      ssize_t w = send(sv[1], p, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      p += w;
      n -= size_t(w);
    }
    shutdown(sv[1], SHUT_WR);
  });
  TakeSlot(sv[0]);
  std::thread session(ServeClient, nullptr);
  // The main thread's part, until the slot is free again.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pTId[0].stat.load(std::memory_order_acquire) != 'F') {
    Check(std::chrono::steady_clock::now() < end, "the session did not end");
    SysEventWaitFor(hSem, 20);
    SysEventReset(hSem);
    DoEvent();
  }
  // A read the session gave up (a GROUP answered from the counts, then
  // another GROUP) may still be under way: it is taken in before the checks.
  auto loading = [] {
    for (int i = 0; i < kAreas; ++i)
      if (pAreas[i].loading) return true;
    return false;
  };
  while (loading()) {
    Check(std::chrono::steady_clock::now() < end, "a read did not end");
    SysEventWaitFor(hSem, 20);
    SysEventReset(hSem);
    DoEvent();
  }
  session.join();
  writer.join();
  reader.join();
  close(sv[1]);
  Status.store(0);  // .DOWN asks the server to stop
  for (int i = 0; i < kAreas; ++i) {
    Check(pAreas[i].links.load() == 0, "an area is still held after the session");
    SqLoad(i, 0);
  }
  Check(SnapCount.load() == snaps, "a snapshot outlived its session");
  // FUZZ_SESSION_SHOW=1 shows what the server sent, to look at a finding.
  static const bool show = getenv("FUZZ_SESSION_SHOW") != nullptr;
  if (show) fwrite(out.data(), 1, out.size(), stderr);
  Check(out.compare(0, 4, "201 ") == 0 || out.compare(0, 4, "200 ") == 0, "no greeting");
  return 0;
}
