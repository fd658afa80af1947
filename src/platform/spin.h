// A short bounded spin before a thread goes to sleep on a condition: a
// thread woken from sleep on another CPU costs tens of microseconds, more in
// a virtual machine, while the answer it waits for (a group switch, a
// session's request) often comes within a few. Any thread; it only reads
// what pred reads.
#pragma once
#include <chrono>

// Polls pred for at most us microseconds; true as soon as it holds.
template <class Pred>
bool SpinFor(Pred pred, int us) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (int i = 0;; ++i) {
    if (pred()) return true;
    // The clock is read only every few polls; a pause between polls
    // leaves the core's resources to its other hardware thread.
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= end) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}
