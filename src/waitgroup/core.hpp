// The state of a wait group shared by tasks on many event loops: a counter, and the waiters that want to know
// when it reaches zero.
//
// Python-free: a template over the waiter pair `Pair` (in the module, the two references of the waiter
// tuple), a move-only value that the core only stores, moves and hands back; it never looks inside one except
// through the `matches` predicate given to `unregister_waiter`.
//
// Each method takes the mutex once; the pairs it takes out travel in its result and are destroyed by the
// caller after the mutex is let go. A failed call changes nothing.
//
// Room first. `add` and `done` are given `room`, the number of pairs the caller's result list has room for;
// a caller with no list yet gives a number no count reaches. A call that brings the counter to zero commits
// only when the caller's room is exactly the number of registered pairs (zero included: reaching zero with
// nobody registered still answers a list); otherwise it changes nothing and answers that number, and the
// caller makes its list and calls again. So a caller that cannot build the list of released waiters fails
// before the counter has reached zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "module/sync.hpp"

namespace qm {

enum class WaitGroupError {
  kNone,
  kAddOverflow,  // add() with a positive delta beyond 2**64 - 1
  kAddNegative,  // add() with a negative delta larger than the counter
  kDoneNegative, // done() on a zero counter
};

// The outcome of add() or done(): an error, or whether the counter reached zero, with the waiters that this
// released, in registration order; or, when `committed` is false, nothing done because the counter would
// have reached zero releasing `due` pairs and the caller had no room for exactly that many.
template <class Pair>
struct WaitGroupRelease {
  WaitGroupError error = WaitGroupError::kNone;
  bool reached_zero = false;
  std::vector<Pair> waiters;
  bool committed = true;
  std::size_t due = 0;

  bool hands_out() const noexcept { return reached_zero; }  // the binding answers None otherwise
  template <class F>
  void for_each(F&& f) {
    for (Pair& p : waiters) f(p);
  }
};

struct WaitGroupSnapshot {
  std::uint64_t counter = 0;
  std::size_t waiters = 0;
};

template <class Pair, class L = ThreadLocks>
class WaitGroupCore {
 public:
  using Release = WaitGroupRelease<Pair>;

  WaitGroupCore() = default;
  // For placing a new core into its object; no other thread can see either side yet.
  WaitGroupCore(WaitGroupCore&& other) noexcept QM_NO_THREAD_SAFETY_ANALYSIS
      : waiters_(std::move(other.waiters_)), counter_(std::exchange(other.counter_, 0)) {}
  WaitGroupCore& operator=(WaitGroupCore&&) = delete;

  // Adds `delta` to the counter. A non-negative delta never releases anybody, even on a zero counter.
  Release add(std::int64_t delta, std::size_t room) QM_EXCLUDES(mutex_) {
    Release out;
    Guard lock(mutex_);
    if (delta >= 0) {
      const auto d = static_cast<std::uint64_t>(delta);
      if (counter_ > std::numeric_limits<std::uint64_t>::max() - d) {
        out.error = WaitGroupError::kAddOverflow;
      } else {
        counter_ += d;
      }
      return out;
    }
    const std::uint64_t m = std::uint64_t{0} - static_cast<std::uint64_t>(delta);  // 2**63 for INT64_MIN
    if (counter_ < m) {
      out.error = WaitGroupError::kAddNegative;
      return out;
    }
    if (counter_ == m && !has_room(room, out)) return out;
    counter_ -= m;
    if (counter_ == 0) release_locked(out);
    return out;
  }

  Release done(std::size_t room) QM_EXCLUDES(mutex_) {
    Release out;
    Guard lock(mutex_);
    if (counter_ == 0) {
      out.error = WaitGroupError::kDoneNegative;
      return out;
    }
    if (counter_ == 1 && !has_room(room, out)) return out;
    if (--counter_ == 0) release_locked(out);
    return out;
  }

  // The counter is zero already: `pair` comes back, to be dropped by the caller. Nothing back: it was
  // registered at the end of the waiters. On std::bad_alloc it stays with the caller and nothing changed.
  std::optional<Pair> register_waiter(Pair&& pair) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (counter_ == 0) return std::optional<Pair>(std::move(pair));
    waiters_.push_back(std::move(pair));  // strong guarantee on std::bad_alloc
    return std::nullopt;
  }

  // Takes out every registered pair that `matches`, keeping the others in order; empty when none was there.
  template <class Match>
  std::vector<Pair> unregister_waiter(Match&& matches) QM_EXCLUDES(mutex_) {
    std::vector<Pair> removed;
    Guard lock(mutex_);
    std::size_t n = 0;
    for (const Pair& p : waiters_) n += matches(p) ? 1 : 0;
    if (n == 0) return removed;
    removed.reserve(n);  // before anything moves, so std::bad_alloc changes nothing
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiters_.size(); ++i) {
      if (matches(std::as_const(waiters_[i]))) {
        removed.push_back(std::move(waiters_[i]));
      } else {
        if (kept != i) std::swap(waiters_[kept], waiters_[i]);  // waiters_[kept] was moved from already
        ++kept;
      }
    }
    // The tail holds only moved-from pairs: erasing them releases nothing.
    waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(kept), waiters_.end());
    return removed;
  }

  WaitGroupSnapshot snapshot() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return WaitGroupSnapshot{counter_, waiters_.size()};
  }

 private:
  // The counter is about to reach zero: true when the caller has room for exactly the registered pairs.
  bool has_room(std::size_t room, Release& out) const QM_REQUIRES(mutex_) {
    if (room == waiters_.size()) return true;
    out.committed = false;
    out.due = waiters_.size();
    return false;
  }

  // The counter has just reached zero: every registered pair leaves, storage and all.
  void release_locked(Release& out) QM_REQUIRES(mutex_) {
    out.reached_zero = true;
    out.waiters.swap(waiters_);
  }

  // Guards both fields; never held while calling out, allocating Python objects or dropping pairs.
  // Invariant: waiters_ is non-empty only while counter_ > 0 (reaching zero empties it in the same step).
  mutable typename L::Mutex mutex_;
  std::vector<Pair> waiters_ QM_GUARDED_BY(mutex_);  // registered while counter_ > 0, oldest first
  std::uint64_t counter_ QM_GUARDED_BY(mutex_) = 0;
};

}  // namespace qm
