// The module's compact mutex, its spin lock and its reader-writer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "module/sync.hpp"

namespace qm {
namespace {

// Both exclusive locks: the sleeping Mutex, and the SpinLock whose waiters yield the CPU instead.
template <class M>
class ExclusiveLock : public ::testing::Test {};
using ExclusiveLocks = ::testing::Types<Mutex, SpinLock>;
TYPED_TEST_SUITE(ExclusiveLock, ExclusiveLocks);

// Threads far outnumbering the cores fight over one lock, so that holders are preempted and waiters sleep (or
// yield): no increment is lost and the guarded pair never looks torn.
TYPED_TEST(ExclusiveLock, ExcludesUnderHeavyContention) {
  constexpr unsigned kThreads = 32;
  constexpr int kIters = 20'000;
  TypeParam m;
  std::uint64_t a = 0, b = 0;  // guarded by m; always equal outside it
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kIters; ++i) {
        Guard lock(m);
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

// Threads that went to sleep behind a long hold all get the lock in the end while another thread keeps taking
// it whenever it looks free: an unlock wakes one sleeper, and if a taker gets in before that sleeper runs, the
// sleeper must mark the lock again for those still asleep, or the taker's unlocks would never wake them.
TEST(Mutex, EverySleeperGetsInWhileAnotherKeepsTakingIt) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSleepers = 8;
  Mutex m;
  std::atomic<int> through{0};
  std::atomic<bool> stop{false};
  m.lock();
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      MutexLock lock(m);
      through.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // far beyond their polling: they sleep
  std::thread taker([&] {
    while (!stop.load()) {
      MutexLock lock(m);
    }
  });
  m.unlock();
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (through.load() < kSleepers && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (through.load() < kSleepers) {
    // A sleeper nobody will wake again: joining would hang.
    std::fprintf(stderr, "lost wake-up: %d of %d sleepers got the mutex\n", through.load(), kSleepers);
    std::abort();
  }
  stop.store(true);
  taker.join();
  for (auto& th : sleepers) th.join();
}

TYPED_TEST(ExclusiveLock, TryLockFailsWhileHeld) {
  TypeParam m;
  if (!m.try_lock()) FAIL() << "a free mutex refused try_lock";
  std::thread other([&] { EXPECT_FALSE(m.try_lock()); });  // a failed try_lock takes nothing
  other.join();
  m.unlock();
}

// A holder that keeps a SpinLock far beyond its waiters' polling (as one preempted would): they give the CPU up
// meanwhile and all get in once it is let go.
TEST(SpinLock, WaitersPastTheirPollingGetInOnceLetGo) {
  constexpr int kWaiters = 8;
  SpinLock m;
  std::atomic<int> through{0};
  m.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      Guard lock(m);
      through.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(through.load(), 0);
  m.unlock();
  for (auto& th : waiters) th.join();
  EXPECT_EQ(through.load(), kWaiters);
}

// Readers that always overlap (each leaves only once another is inside, or after a millisecond alone) keep a
// reader-preferring lock read-held for good; a writer that asks gets in all the same, and readers and the
// writer never overlap.
TEST(RwLock, AWriterIsNotStarvedByOverlappingReaders) {
  using Clock = std::chrono::steady_clock;
  constexpr unsigned kReaders = 6;
  RwLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> writer_done{false}, overlap{false};
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  std::barrier start(kReaders + 1);
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      start.arrive_and_wait();
      while (!writer_done.load() && Clock::now() < give_up) {
        ReadLock r(lock);
        if (inside.fetch_add(1) < 0) overlap.store(true);
        const auto alone_until = Clock::now() + std::chrono::milliseconds(1);
        while (inside.load() < 2 && Clock::now() < alone_until) std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  start.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the readers are streaming
  {
    WriteLock w(lock);
    if (inside.exchange(-1000) != 0) overlap.store(true);
    std::this_thread::yield();
    inside.fetch_add(1000);
  }
  const bool in_time = Clock::now() < give_up;
  writer_done.store(true);
  for (auto& th : readers) th.join();
  EXPECT_TRUE(in_time) << "the writer got in only once the readers stopped";
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace qm
