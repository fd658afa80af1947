// The table of failed logins per client address (see fails.h).
#include "nntp/fails.h"

#include <algorithm>
#include <utility>

void FailTable::Prune(Entry& e, Clock::time_point now) {
  while (!e.times.empty() && now - e.times.front() > kWindow) e.times.pop_front();
}

bool FailTable::Locked(const Key& k, Clock::time_point now) const {
  std::lock_guard<std::mutex> lk(m_);
  auto it = t_.find(k);
  return it != t_.end() && now < it->second.locked_until;
}

void FailTable::MakeRoom(Clock::time_point now) {
  for (auto it = t_.begin(); it != t_.end();) {
    Prune(it->second, now);
    it = it->second.times.empty() && now >= it->second.locked_until ? t_.erase(it) : std::next(it);
  }
  if (t_.size() < max_) return;
  // Every address kept failed within the window or is locked out: of those
  // not locked out, the one heard from longest ago goes; when all are, the
  // oldest lock-out.
  auto rank = [now](const Entry& e) {
    const bool locked = now < e.locked_until;
    return std::make_pair(locked, locked ? e.locked_until : e.times.back());
  };
  auto oldest = std::min_element(t_.begin(), t_.end(), [&](const auto& a, const auto& b) {
    return rank(a.second) < rank(b.second);
  });
  t_.erase(oldest);
}

int FailTable::Failed(const Key& k, Clock::time_point now, bool* locked) {
  std::lock_guard<std::mutex> lk(m_);
  if (t_.size() >= max_ && t_.find(k) == t_.end()) MakeRoom(now);
  Entry& e = t_[k];
  Prune(e, now);
  e.times.push_back(now);
  const size_t n = e.times.size();
  *locked = n >= size_t(kLockFails);
  if (*locked) {
    e.locked_until = now + kLockFor;
    e.times.clear();
  }
  return n >= 6 ? kPauseMaxS : std::min(kPauseMaxS, 1 << (n - 1));
}

void FailTable::Succeeded(const Key& k) {
  std::lock_guard<std::mutex> lk(m_);
  t_.erase(k);
}

size_t FailTable::Size() const {
  std::lock_guard<std::mutex> lk(m_);
  return t_.size();
}
