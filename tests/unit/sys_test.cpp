// The main thread's event: a post reaches a waiter with or without a time
// limit, also while posts come in a burst (the waiter polls first then), and
// a wait with a limit ends without a post.
#include <gtest/gtest.h>

#include <thread>

#include "platform/sys.h"

namespace {

TEST(SysEvent, PostReachesTheWaiterWithAndWithoutALimit) {
  SysEvent* ev = nullptr;
  ASSERT_EQ(SysEventCreate(&ev), 0);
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

}  // namespace
