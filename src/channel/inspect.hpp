// What the tests read of a channel core: counts that the binding does not publish, and the checker of the
// invariants written beside the fields (channel/core.hpp). Part of ChannelCore; each takes the mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/core.hpp"

namespace qm {

// A granted slot still counts after its putter settles it as taken, until claim_put; give_back
// lowers the count only when no putter waits to inherit the slot.
template <class Item, class Handle, class Share, class L>
std::uint64_t ChannelCore<Item, Handle, Share, L>::reserved() const {
  Guard lock(mutex_);
  return reserved_;
}

// Can be less than pending_.size(): a hand-off, a kDone hole and a grant give 2.
template <class Item, class Handle, class Share, class L>
std::uint64_t ChannelCore<Item, Handle, Share, L>::pending_len() const {
  Guard lock(mutex_);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) n += pending_[i].kind != PendingKind::kDone ? 1 : 0;
  return n;
}

template <class Item, class Handle, class Share, class L>
std::uint64_t ChannelCore<Item, Handle, Share, L>::blocked() const {
  Guard lock(mutex_);
  return recv_blocked_ + send_blocked_;
}

// Returns the first broken rule as a string literal, or nullptr if all hold. settle changes
// records and counts under this same mutex, so its intermediate states are never seen here.
template <class Item, class Handle, class Share, class L>
const char* ChannelCore<Item, Handle, Share, L>::broken_invariant() const {
  Guard lock(mutex_);
  if (!getters_.empty() && !queue_.empty()) return "getters wait while items are queued";
  if (closed_ && (!putters_.empty() || !notifiers_.empty())) return "putters or watchers after close";
  if (!getters_.empty() && drained()) return "getters wait on a drained channel";
  if (closed_ && reserved_ != 0) return "slots reserved after close";
  if (maxsize_ == 0 && !putters_.empty()) return "putters on an unbounded channel";
  if (returned_.size() > queue_.size()) return "more returned items than queued ones";
  // Equal neighbours fail too: 3, 5, 5 is reported at i = 2.
  for (std::size_t i = 1; i < returned_.size(); ++i) {
    if (returned_[i - 1] >= returned_[i]) return "returned items out of order";
  }
  // Passing an item to the next getter reuses its record, so handed_ changes only when an item is
  // taken or requeued.
  std::uint64_t handed = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) handed += pending_[i].kind == PendingKind::kHandOff ? 1 : 0;
  if (handed != handed_) return "hand-off count differs from the records";
  // retire pops holes off the front, so one may remain only behind a live record.
  if (!pending_.empty() && pending_[0].kind == PendingKind::kDone) return "a settled record at the front";
  return nullptr;
}

}  // namespace qm
