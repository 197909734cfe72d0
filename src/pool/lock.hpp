// A compact mutex whose uncontended lock and unlock are one inlined atomic instruction each.
//
// Python-free. Three states: free, locked, locked with sleepers. A contended lock spins briefly (the pool's
// critical sections are a few dozen instructions) and then sleeps on the state word (a futex on Linux).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "module/sync.hpp"

namespace qm {

class QM_CAPABILITY("mutex") CompactMutex {
 public:
  CompactMutex() = default;
  CompactMutex(const CompactMutex&) = delete;
  CompactMutex& operator=(const CompactMutex&) = delete;

  void lock() QM_ACQUIRE() {
    std::uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
      return;
    }
    lock_contended();
  }

  void unlock() QM_RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) [[unlikely]] state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kSleepers = 2;

  [[gnu::noinline]] void lock_contended() {
    for (int spin = 0; spin < 64; ++spin) {
      std::uint32_t expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      if (spin >= 16) std::this_thread::yield();
    }
    // Mark sleepers so that the holder's unlock wakes one; whoever takes the lock this way keeps the mark,
    // which costs at most one needless wake.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) state_.wait(kSleepers);
  }

  std::atomic<std::uint32_t> state_{kFree};
};

class QM_SCOPED_CAPABILITY CompactLock {
 public:
  explicit CompactLock(CompactMutex& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~CompactLock() QM_RELEASE() { m_.unlock(); }
  CompactLock(const CompactLock&) = delete;
  CompactLock& operator=(const CompactLock&) = delete;

 private:
  CompactMutex& m_;
};

}  // namespace qm
