// The table of failed logins: the doubling pause, the lock-out and its end,
// the window, a login that clears an address, and the bound on the
// addresses kept when ever new addresses fail.
#include <gtest/gtest.h>

#include <vector>

#include "nntp/fails.h"

namespace {

using Clock = FailTable::Clock;
using std::chrono::minutes;
using std::chrono::seconds;

FailTable::Key Addr(unsigned n) {
  FailTable::Key k{};
  k[12] = static_cast<unsigned char>(n >> 24);
  k[13] = static_cast<unsigned char>(n >> 16);
  k[14] = static_cast<unsigned char>(n >> 8);
  k[15] = static_cast<unsigned char>(n);
  return k;
}

TEST(FailTable, PauseDoublesThenTheAddressIsLockedOutForTenMinutes) {
  FailTable t;
  const Clock::time_point t0 = Clock::now();
  const FailTable::Key a = Addr(1), b = Addr(2);
  std::vector<int> pauses;
  bool locked = false;
  for (int i = 0; i < 10; i++) {
    pauses.push_back(t.Failed(a, t0 + seconds(i), &locked));
    EXPECT_EQ(locked, i == 9) << i;
  }
  EXPECT_EQ(pauses, (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
  EXPECT_TRUE(t.Locked(a, t0 + seconds(10)));
  EXPECT_FALSE(t.Locked(b, t0 + seconds(10)));  // another address is not
  EXPECT_TRUE(t.Locked(a, t0 + seconds(9) + minutes(10) - seconds(1)));
  EXPECT_FALSE(t.Locked(a, t0 + seconds(9) + minutes(10)));
  // After the lock-out the count starts again.
  EXPECT_EQ(t.Failed(a, t0 + minutes(11), &locked), 1);
  EXPECT_FALSE(locked);
}

TEST(FailTable, OldFailuresAndALoginAreForgotten) {
  FailTable t;
  const Clock::time_point t0 = Clock::now();
  const FailTable::Key a = Addr(1);
  bool locked = false;
  t.Failed(a, t0, &locked);
  t.Failed(a, t0 + minutes(5), &locked);
  // The first failure has left the window; the second has not.
  EXPECT_EQ(t.Failed(a, t0 + minutes(11), &locked), 2);
  t.Succeeded(a);
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Failed(a, t0 + minutes(12), &locked), 1);
}

TEST(FailTable, EverNewAddressesKeepTheTableBounded) {
  const size_t max = 4;
  FailTable t(max);
  const Clock::time_point t0 = Clock::now();
  bool locked = false;
  // Address 1 is locked out; 2, 3, 4 fail once each, later.
  for (int i = 0; i < 10; i++) t.Failed(Addr(1), t0, &locked);
  ASSERT_TRUE(locked);
  for (unsigned a = 2; a <= 4; a++) t.Failed(Addr(a), t0 + seconds(a), &locked);
  ASSERT_EQ(t.Size(), max);
  // A fifth address: of those not locked out, the one heard from longest
  // ago (2) goes; the lock-out stays.
  EXPECT_EQ(t.Failed(Addr(5), t0 + seconds(10), &locked), 1);
  EXPECT_EQ(t.Size(), max);
  EXPECT_TRUE(t.Locked(Addr(1), t0 + seconds(11)));
  EXPECT_EQ(t.Failed(Addr(3), t0 + seconds(12), &locked), 2);  // still counted
  // Thousands more from new addresses, each once: never more than max kept,
  // and the newest always counted.
  for (unsigned a = 100; a < 5100; a++) {
    EXPECT_EQ(t.Failed(Addr(a), t0 + seconds(20) + std::chrono::milliseconds(a), &locked), 1);
    ASSERT_LE(t.Size(), max);
  }
  EXPECT_EQ(t.Failed(Addr(5099), t0 + seconds(30), &locked), 2);
  // Once the window (and the lock-out) has passed, a new address finds the
  // table full of idle ones: they are all forgotten at once.
  const Clock::time_point later = t0 + minutes(20);
  EXPECT_EQ(t.Failed(Addr(7000), later, &locked), 1);
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_FALSE(t.Locked(Addr(1), later));
}

}  // namespace
