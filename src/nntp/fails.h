// Failed logins per client address: the pause before the answer to a
// failed login, which doubles with each failure from the address (1 s,
// 2 s, 4 s, ... at most 30 s), and a lock-out of 10 minutes once 10
// failures came within 10 minutes. A login from the address clears it.
//
// The table keeps at most a fixed number of addresses, so that clients from
// ever new addresses (an IPv6 network holds more than can be counted) cannot
// make it grow without end: when it is full, addresses without a failure in
// the window and no lock-out are forgotten first, then the one not locked
// out whose last failure is oldest, and only when every address kept is
// locked out, the oldest lock-out.
//
// Threads: any session thread; one lock inside guards the table.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

class FailTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::array<unsigned char, 16>;  // the client's address, as the slot keeps it

  static constexpr size_t kAddrs = 10000;  // addresses kept at most
  static constexpr int kPauseMaxS = 30;
  static constexpr int kLockFails = 10;
  static constexpr auto kWindow = std::chrono::minutes(10);
  static constexpr auto kLockFor = std::chrono::minutes(10);

  explicit FailTable(size_t max_addrs = kAddrs) : max_(max_addrs ? max_addrs : 1) {}

  // Whether address k is locked out at now.
  bool Locked(const Key& k, Clock::time_point now) const;
  // Counts a failure of k at now: the pause in seconds before its answer;
  // *locked is set when the address is now locked out.
  int Failed(const Key& k, Clock::time_point now, bool* locked);
  // A login from k succeeded: its failures are forgotten.
  void Succeeded(const Key& k);
  // Addresses kept.
  size_t Size() const;

 private:
  struct Entry {
    std::deque<Clock::time_point> times;  // failures within the window, oldest first
    Clock::time_point locked_until{};
  };
  static void Prune(Entry& e, Clock::time_point now);
  // Room for one more address: forgets idle ones, else the stalest.
  void MakeRoom(Clock::time_point now);

  mutable std::mutex m_;
  std::map<Key, Entry> t_;
  size_t max_;
};
