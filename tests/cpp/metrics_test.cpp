// AtomicMetrics' core: cell layout, range rules and lock-free updates from many threads.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "metrics/core.hpp"
#include "module/panic.hpp"

namespace qm {
namespace {

using C = MetricsCore::Counter;
constexpr std::uint64_t kMax = ~std::uint64_t{0};

TEST(MetricsCore, StartsAtZeroAndIgnoresIndicesOutOfRange) {
  MetricsCore m(3);
  for (unsigned c = 0; c < MetricsCore::kCounters; ++c) {
    for (std::uint64_t i = 0; i < 4; ++i) {
      // With three cells, index 3 is the first one out of range. The write must be dropped, and
      // the loop's last read, at i = 3, must return 0.
      m.add(C(c), 3, 1);
      m.set(C(c), kMax, 9);
      EXPECT_EQ(m.get(C(c), i), 0u);
    }
  }
  // A decrement also bumps kCompleted, so the range check has to cover both counters.
  m.dec_active(3);
  EXPECT_EQ(m.get(C::kCompleted, 3), 0u);
}

TEST(MetricsCore, EmptyInstanceAllocatesNothing) {
  MetricsCore m(0);
  m.inc_active(0);
  EXPECT_EQ(m.get(C::kActive, 0), 0u);
}

TEST(MetricsCore, ArithmeticWraps) {
  MetricsCore m(2);
  m.dec_active(0);
  // Unsigned 0 - 1 wraps to kMax; below, kMax + 1 wraps back to 0.
  EXPECT_EQ(m.get(C::kActive, 0), kMax);
  EXPECT_EQ(m.get(C::kCompleted, 0), 1u);
  m.add(C::kGlobalPull, 1, kMax);
  m.add(C::kGlobalPull, 1, 1);
  EXPECT_EQ(m.get(C::kGlobalPull, 1), 0u);
}

TEST(MetricsCore, MoveKeepsTheCells) {
  MetricsCore a(2);
  a.add(C::kPark, 1, 5);
  MetricsCore b(std::move(a));
  EXPECT_EQ(b.get(C::kPark, 1), 5u);
  // The moved-from object reports size 0, so index 1 is now out of range and reads as 0.
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.get(C::kPark, 1), 0u);
}

TEST(MetricsCore, RefusesCountsBeyondTheAddressSpace) {
  auto make = [](std::uint64_t n) { MetricsCore m(n); };
  EXPECT_THROW(make(MetricsCore::kMaxThreads), Panic);
  EXPECT_THROW(make(kMax), Panic);
  // This count fails in allocation, not with a Panic like the two above.
  EXPECT_THROW(make(std::uint64_t{1} << 50), std::bad_alloc);
}

// Many threads hammer shared and private cells; relaxed atomics must still lose no update.
TEST(MetricsCoreStress, ConcurrentUpdatesAreExact) {
  constexpr unsigned kThreads = 8;
  constexpr std::uint64_t kIters = 50'000;
  MetricsCore m(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Releases all eight threads together so that their updates overlap.
      start.arrive_and_wait();
      for (std::uint64_t i = 0; i < kIters; ++i) {
        m.inc_active(0);  // shared by everyone
        m.inc_active(t);
        m.dec_active(t);
        m.add(C::kGlobalPull, t, 3);
        m.set(C::kInjectionQueueDepth, 0, i);
        (void)m.get(C::kActive, (t + 1) % kThreads);
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 * 50,000 = 400,000: thread 0's extra inc/dec pair on this cell cancels out.
  EXPECT_EQ(m.get(C::kActive, 0), kThreads * kIters);
  for (unsigned t = 1; t < kThreads; ++t) EXPECT_EQ(m.get(C::kActive, t), 0u);
  for (unsigned t = 0; t < kThreads; ++t) {
    EXPECT_EQ(m.get(C::kCompleted, t), kIters);
    EXPECT_EQ(m.get(C::kGlobalPull, t), 3 * kIters);
  }
  // Whichever thread stores last, its own final value is 49,999, so the result doesn't depend on
  // scheduling.
  EXPECT_EQ(m.get(C::kInjectionQueueDepth, 0), kIters - 1);
}

}  // namespace
}  // namespace qm
