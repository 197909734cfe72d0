/*
 * Allocates, moves and frees one zeroed array per counter, keeping for each both the raw block,
 * which is freed, and the aligned start inside it, which is indexed.
 */
#include "metrics/core.hpp"

#include <cstdlib>
#include <new>

#include "module/panic.hpp"

namespace qm {

MetricsCells::MetricsCells(std::uint64_t num_threads) {
  if (num_threads >= kMaxThreads) throw Panic("capacity overflow: too many worker counters");
  size_ = num_threads;
  if (num_threads == 0) return;
  const std::size_t bytes = static_cast<std::size_t>(num_threads) * sizeof(PaddedCell);
  for (unsigned c = 0; c < kCounters; ++c) {
    // calloc hands out zeroed pages lazily for large blocks; one spare line gives room to align.
    void* block = bytes > SIZE_MAX - sizeof(PaddedCell) ? nullptr : std::calloc(1, bytes + sizeof(PaddedCell));
    if (block == nullptr) {
      // A constructor that throws never reaches its destructor, so the blocks already taken are
      // freed here.
      free_blocks();
      throw std::bad_alloc();
    }
    blocks_[c] = block;
    auto addr = reinterpret_cast<std::uintptr_t>(block);
    // Rounds up to a multiple of 64: 0x1010 becomes 0x1040, and the spare line covers the 48 bytes
    // skipped.
    addr = (addr + sizeof(PaddedCell) - 1) & ~std::uintptr_t{sizeof(PaddedCell) - 1};
    arrays_[c] = reinterpret_cast<PaddedCell*>(addr);
  }
}

MetricsCells::MetricsCells(MetricsCells&& other) noexcept : size_(other.size_) {
  for (unsigned c = 0; c < kCounters; ++c) {
    arrays_[c] = other.arrays_[c];
    blocks_[c] = other.blocks_[c];
    other.arrays_[c] = nullptr;
    // Nulled so that the moved-from destructor frees nothing.
    other.blocks_[c] = nullptr;
  }
  other.size_ = 0;
}

MetricsCells::~MetricsCells() { free_blocks(); }

void MetricsCells::free_blocks() noexcept {
  for (void*& block : blocks_) {
    std::free(block);
    block = nullptr;
  }
}

}  // namespace qm
