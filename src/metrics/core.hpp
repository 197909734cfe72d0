// Per-worker counters, each alone on a 64-byte line, updated without a lock.
//
// Python-free. An index at or beyond the number of workers is ignored by updates and reads as 0. The cells are
// reached through the lock policy `L` (module/sync.hpp): relaxed atomics for threads, plain values where the
// interpreter lock serialises every call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "module/sync.hpp"

namespace qm {

// The six arrays of cells: allocated once, 64-byte aligned, zeroed, never resized.
class MetricsCells {
 public:
  enum Counter : unsigned { kActive, kCompleted, kGlobalPull, kPark, kInjectionQueueDepth, kRemoteSchedule };
  static constexpr unsigned kCounters = 6;
  // Counts of 2**57 or more would need arrays beyond the address space.
  static constexpr std::uint64_t kMaxThreads = std::uint64_t{1} << 57;

  // Throws Panic for num_threads >= kMaxThreads and std::bad_alloc when the arrays cannot be allocated.
  explicit MetricsCells(std::uint64_t num_threads);
  MetricsCells(MetricsCells&& other) noexcept;
  MetricsCells& operator=(MetricsCells&&) = delete;
  MetricsCells(const MetricsCells&) = delete;
  ~MetricsCells();

  std::uint64_t size() const noexcept { return size_; }

 protected:
  struct alignas(64) PaddedCell {
    std::uint64_t value;  // accessed only through the policy's AtomicRef
  };
  static_assert(sizeof(PaddedCell) == 64);

  std::uint64_t& value(Counter c, std::uint64_t index) const noexcept { return arrays_[c][index].value; }

 private:
  void free_blocks() noexcept;

  std::uint64_t size_ = 0;
  PaddedCell* arrays_[kCounters] = {};  // each `size_` cells, 64-byte aligned, zeroed
  void* blocks_[kCounters] = {};        // what was allocated, for freeing
};

using MetricsCounter = MetricsCells::Counter;

template <class L>
class BasicMetricsCore : public MetricsCells {
 public:
  using MetricsCells::MetricsCells;

  std::uint64_t get(Counter c, std::uint64_t index) const noexcept {
    if (index >= size()) return 0;
    return cell(c, index).load(std::memory_order_relaxed);
  }
  // One atomic addition (wrapping); subtraction is the addition of the two's complement.
  void add(Counter c, std::uint64_t index, std::uint64_t delta) noexcept {
    if (index >= size()) return;
    cell(c, index).fetch_add(delta, std::memory_order_relaxed);
  }
  void set(Counter c, std::uint64_t index, std::uint64_t v) noexcept {
    if (index >= size()) return;
    cell(c, index).store(v, std::memory_order_relaxed);
  }

  void inc_active(std::uint64_t index) noexcept { add(kActive, index, 1); }
  // Two separate atomics: a reader may see the decrement before the completion.
  void dec_active(std::uint64_t index) noexcept {
    if (index >= size()) return;
    cell(kActive, index).fetch_sub(1, std::memory_order_relaxed);
    cell(kCompleted, index).fetch_add(1, std::memory_order_relaxed);
  }

 private:
  typename L::template AtomicRef<std::uint64_t> cell(Counter c, std::uint64_t index) const noexcept {
    return typename L::template AtomicRef<std::uint64_t>(value(c, index));
  }
};

using MetricsCore = BasicMetricsCore<ThreadLocks>;

}  // namespace qm
