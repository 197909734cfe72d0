// The module's compact mutex.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "module/sync.hpp"

namespace qm {
namespace {

// Threads far outnumbering the cores fight over one lock, so that holders are preempted and waiters sleep:
// no increment is lost and the guarded pair never looks torn.
TEST(Mutex, ExcludesUnderHeavyContention) {
  constexpr unsigned kThreads = 32;
  constexpr int kIters = 20'000;
  Mutex m;
  std::uint64_t a = 0, b = 0;  // guarded by m; always equal outside it
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kIters; ++i) {
        MutexLock lock(m);
        ASSERT_EQ(a, b);
        ++a;
        if (i % 64 == 0) std::this_thread::yield();  // hold it across a reschedule now and then
        ++b;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, std::uint64_t{kThreads} * kIters);
  EXPECT_EQ(b, a);
}

TEST(Mutex, TryLockFailsWhileHeld) {
  Mutex m;
  if (!m.try_lock()) FAIL() << "a free mutex refused try_lock";
  std::thread other([&] { EXPECT_FALSE(m.try_lock()); });  // a failed try_lock takes nothing
  other.join();
  m.unlock();
}

}  // namespace
}  // namespace qm
