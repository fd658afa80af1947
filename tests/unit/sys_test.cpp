// Platform services: the main thread's event (a post reaches a waiter with
// or without a time limit, also while posts come in a burst, when the waiter
// polls first, and a wait with a limit ends without a post); the screen log
// on /dev/null (not written) and on a file (every line there).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/log.h"
#include "platform/logout.h"
#include "platform/sys.h"

namespace {

// An event is never freed (threads may post it while the process ends):
// kept where the leak checker sees it held.
SysEvent* TestEvent = nullptr;

TEST(SysEvent, PostReachesTheWaiterWithAndWithoutALimit) {
  ASSERT_EQ(SysEventCreate(&TestEvent), 0);
  SysEvent* const ev = TestEvent;
  // A burst: each post follows the last wait closely, so every wait after
  // the first polls before it sleeps; a post from another thread ends it.
  for (int round = 0; round < 40; ++round) {
    std::thread poster([ev, round] {
      if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      SysEventPost(ev);
    });
    if (round % 2 == 0)
      SysEventWait(ev);
    else
      EXPECT_TRUE(SysEventWaitFor(ev, 10000)) << "round " << round;
    poster.join();
    SysEventReset(ev);
  }
  // Right after the burst, with nothing posted, a limited wait runs out,
  // however short the limit; a post made before the wait is seen at once.
  EXPECT_FALSE(SysEventWaitFor(ev, 0));
  SysEventPost(ev);
  EXPECT_TRUE(SysEventWaitFor(ev, 10000));
  SysEventReset(ev);
  EXPECT_FALSE(SysEventWaitFor(ev, 20));
  EXPECT_FALSE(SysEventWaitFor(ev, -5));
  SysEventClose(ev);
}

// In a child process, as the screen's kind is decided once per process:
// standard output becomes `out`, the log starts, a session logs one input
// line; the child's exit status says whether Logged agreed with `kept`.
int LogToScreenIn(const char* out, bool kept) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(3);
    ELogS = -1;
    ELogF = 0;
    LogPath[0] = 0;
    if (LogOutStart() != 0) _exit(4);
    if (Logged(LOG_INPUT) != kept) _exit(5);
    WLog(2, LOG_INPUT, "GROUP fido.test\r\n");
    LogOutDrain(2000);
    _exit(0);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

TEST(LogScreen, OnDevNullNothingIsPutTogetherOnAFileEveryLine) {
  EXPECT_EQ(LogToScreenIn("/dev/null", false), 0);
  const std::string file = testing::TempDir() + "orvex_screen_" + std::to_string(getpid()) + ".log";
  EXPECT_EQ(LogToScreenIn(file.c_str(), true), 0);
  std::ifstream in(file, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "Line [3] GROUP fido.test\r\n");
  unlink(file.c_str());
}

}  // namespace
