// The state machine of a writer-preferring read-write lock shared by tasks on many event loops.
//
// Python-free: a template over the waiter pair `Pair` (in the module, the (loop, future) references), a
// move-only value that the core only stores, moves and hands back; it never looks inside one except through
// the `matches` predicate given to `remove_waiter`.
//
// Policy. A reader is admitted while no writer holds and none is queued; a writer while nobody holds and no
// writer is queued. On hand-off the oldest queued writer goes first; queued readers are admitted all at once,
// and only when no writer holds or is queued. Every pair a method hands back has already been admitted here
// (counted in `readers`, or `has_writer` set for it); the caller wakes it, and the woken waiter later gives
// the lock back with the matching release.
//
// Each method takes the mutex once (a reader coming or going while no writer holds or waits takes only the
// mutex of its shard, or the mutex alone when it was counted off the shards; a writer's try that sees a reader
// on a shard takes none; see "readers on shards"), changes the state and moves pairs out into its result; the
// result (and with it every pair it carries) is destroyed by the caller, after the mutex is let go. `L` is
// the lock policy (module/sync.hpp). Nothing under the mutex allocates except a queue growing (registering)
// and `remove_waiter` reserving room for what it takes out; both happen before any field changes, so
// std::bad_alloc leaves the state as it was.
//
// Room first. A call that may admit waiters is given `room`, the number of pairs the caller has already made
// room for in its wake list. It commits only when exactly that many are due (none due is always fine);
// otherwise it changes nothing and answers how many are due, and the caller makes room and calls again. So a
// caller that cannot build its wake list fails before the lock has been handed to anybody.
//
// Misuse is not detected: a release without a matching grant acts as described at each method.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "module/sync.hpp"
#include "module/ring.hpp"

namespace qm {

// The pairs admitted by one call, in queue order: one writer, or the queued readers. Empty: nobody. When
// `committed` is false the call changed nothing, because `due` pairs were due and the caller had room for
// another number.
template <class Pair>
struct RWAdmitted {
  std::optional<Pair> writer;
  RingQueue<Pair> readers;  // the former read queue, storage and all
  bool committed = true;
  std::size_t due = 0;

  bool empty() const noexcept { return !writer && readers.empty(); }
  bool hands_out() const noexcept { return !empty(); }  // nobody admitted: the binding answers None
  std::size_t size() const noexcept { return (writer ? 1 : 0) + readers.size(); }
  template <class F>
  void for_each(F&& f) {
    if (writer) f(*writer);
    readers.for_each(f);
  }
};

// What `remove_waiter` did: the pairs admitted because of it, and the entries it took out of a queue.
template <class Pair>
struct RWRemoval {
  RWAdmitted<Pair> admitted;
  std::vector<Pair> removed;
};

struct RWSnapshot {
  std::uint64_t readers = 0;
  bool has_writer = false;
  std::uint64_t pending_writers = 0;
  std::size_t read_queued = 0;   // length of the read queue
  std::size_t write_queued = 0;  // length of the write queue

  bool operator==(const RWSnapshot&) const = default;
};

template <class Pair, class L = ThreadLocks>
class RWMutexCore {
 public:
  using Admitted = RWAdmitted<Pair>;
  using Removal = RWRemoval<Pair>;

  // Throws std::bad_alloc when the reader shards cannot be allocated.
  RWMutexCore() {
    if constexpr (kSharded) {
      shards_ = std::make_unique<Shard[]>(kShards);
      open_.store(true, std::memory_order_relaxed);
    }
  }
  // For placing a new core into its object; no other thread can see either side yet.
  RWMutexCore(RWMutexCore&& other) noexcept QM_NO_THREAD_SAFETY_ANALYSIS
      : read_queue_(std::move(other.read_queue_)),
        write_queue_(std::move(other.write_queue_)),
        readers_(std::exchange(other.readers_, 0)),
        pending_writers_(std::exchange(other.pending_writers_, 0)),
        has_writer_(std::exchange(other.has_writer_, false)),
        shards_(std::move(other.shards_)),
        open_(other.open_.exchange(false, std::memory_order_relaxed)) {}
  RWMutexCore& operator=(RWMutexCore&&) = delete;

  // True when admitted as a reader; never queues.
  bool try_acquire_read() QM_EXCLUDES(mutex_) {
    if (enter_shard()) return true;
    Exact lock(*this);
    if (has_writer_ || pending_writers_ > 0) return false;
    ++readers_;
    return true;
  }

  // Admitted as a reader: `pair` comes back, to be dropped by the caller. Nothing back: it was queued at the
  // back of the read queue. On std::bad_alloc it stays with the caller and nothing changed.
  std::optional<Pair> acquire_read_or_register(Pair&& pair) QM_EXCLUDES(mutex_) {
    if (enter_shard()) return std::optional<Pair>(std::move(pair));
    Exact lock(*this);
    if (has_writer_ || pending_writers_ > 0) {
      read_queue_.push_back(std::move(pair));
      return std::nullopt;
    }
    ++readers_;
    return std::optional<Pair>(std::move(pair));
  }

  // One reader leaves; when none is left, the oldest queued writer is admitted.
  Admitted release_read(std::size_t room) QM_EXCLUDES(mutex_) {
    Admitted out;
    if (leave_shard() || leave_unsharded()) return out;  // nobody can be due: no writer holds or waits
    Exact lock(*this);
    if (has_room(due_on_release_read(), room, out)) release_read_locked(out);
    return out;
  }

  // True when admitted as the writer; never queues.
  bool try_acquire_write() QM_EXCLUDES(mutex_) {
    // A reader seen on a shard holds the lock at that moment: the answer is false then, and the shards stay
    // open. Folding them to find it out would take every shard's line from the readers on it and send their
    // releases through mutex_: a writer that tries again and again while readers come and go did so each time.
    if (held_on_a_shard()) return false;
    Exact lock(*this);
    if (has_writer_ || readers_ > 0 || pending_writers_ > 0) return false;
    has_writer_ = true;
    return true;
  }

  // Admitted as the writer: `pair` comes back, to be dropped by the caller. Nothing back: it was queued at
  // the back of the write queue. On std::bad_alloc it stays with the caller and nothing changed.
  std::optional<Pair> acquire_write_or_register(Pair&& pair) QM_EXCLUDES(mutex_) {
    Exact lock(*this);
    if (has_writer_ || readers_ > 0 || pending_writers_ > 0) {
      write_queue_.push_back(std::move(pair));
      ++pending_writers_;
      return std::nullopt;
    }
    has_writer_ = true;
    return std::optional<Pair>(std::move(pair));
  }

  // The writer leaves; the oldest queued writer is admitted, or else every queued reader.
  Admitted release_write(std::size_t room) QM_EXCLUDES(mutex_) {
    Admitted out;
    Exact lock(*this);
    if (has_room(due_on_release_write(), room, out)) release_write_locked(out);
    return out;
  }

  // For a waiter whose wait was cancelled: takes every entry whose pair `matches` out of the queue of its
  // kind. When it was in none, it had been admitted already, and the lock is given back on its behalf (as a
  // writer only while a writer holds; as a reader always).
  template <class Match>
  Removal remove_waiter(Match&& matches, bool is_writer, std::size_t room) QM_EXCLUDES(mutex_) {
    Removal out;
    Exact lock(*this);
    if (!has_room(due_on_remove(matches, is_writer), room, out.admitted)) return out;
    if (is_writer) {
      out.removed = write_queue_.extract_if(matches);
      const std::uint64_t n = out.removed.size();
      if (n > 0) {
        if (pending_writers_ >= n) pending_writers_ -= n;
        if (pending_writers_ == 0 && !has_writer_ && !read_queue_.empty()) admit_readers(out.admitted);
      } else if (has_writer_) {
        release_write_locked(out.admitted);
      }
    } else {
      out.removed = read_queue_.extract_if(matches);
      if (out.removed.empty()) release_read_locked(out.admitted);
    }
    return out;
  }

  // The state at one moment.
  RWSnapshot snapshot() const QM_EXCLUDES(mutex_) {
    Exact lock(*this);  // exact: the shards are folded in
    return RWSnapshot{readers_, has_writer_, pending_writers_, read_queue_.size(), write_queue_.size()};
  }

 private:
  // ---- readers on shards ----
  //
  // While no writer holds the lock or waits for it, readers come and go on shards: counts of their own, one
  // per cache line, each behind a small mutex of its own, so that readers on different threads share no line.
  // Each thread keeps to one shard. `open_` says that shards may be used; every other call (but the release of
  // a reader counted in readers_ while they are open: leave_unsharded) closes it under
  // mutex_ first and folds the shards' counts into readers_ (taking each shard's mutex, so that a reader
  // inside one either has been counted or sees it closed), so that it works on the exact state; it opens it
  // again as it leaves if no writer holds or waits. While closed, the shards hold 0 and readers go through
  // mutex_. A release on a shard that holds nothing of its own (the hold was taken on another thread) goes
  // through mutex_ too, so that the count never goes below zero. Only with a threaded lock policy: under the
  // interpreter lock the state has one counter.
  static constexpr bool kSharded = L::kThreaded;
  static constexpr std::size_t kShards = 16;

  struct alignas(64) Shard {
    typename L::SpinLock mutex;
    // Readers admitted here and not released yet. Changed under mutex, as an atomic: held_on_a_shard reads it
    // without the mutex.
    std::uint64_t count QM_GUARDED_BY(mutex) = 0;
  };
  using CountRef = typename L::template AtomicRef<std::uint64_t>;

  static std::size_t thread_shard() noexcept {
    // Initial-exec: one load from the thread pointer instead of a call to find the module's thread storage.
    [[gnu::tls_model("initial-exec")]] static constinit thread_local std::size_t shard = kShards;  // kShards: none yet
    if (shard == kShards) [[unlikely]] shard = next_shard_.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }

  // A reader admitted on its shard; false when the shards are closed.
  bool enter_shard() noexcept {
    if constexpr (kSharded) {
      Shard& s = shards_[thread_shard()];
      Guard lock(s.mutex);
      if (open_.load(std::memory_order_relaxed)) {
        CountRef(s.count).store(s.count + 1, std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }
  // A reader released on its shard; false when it must go through mutex_.
  bool leave_shard() noexcept {
    if constexpr (kSharded) {
      Shard& s = shards_[thread_shard()];
      Guard lock(s.mutex);
      if (open_.load(std::memory_order_relaxed) && s.count > 0) {
        CountRef(s.count).store(s.count - 1, std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

  // Whether a reader holds on some shard now, seen without any mutex: each count read is one that its shard
  // held at that moment, and a count above zero is a reader admitted and not released yet. (A shard's count
  // leaves it only when the shards close, into readers_, which the exact path then sees.)
  bool held_on_a_shard() const noexcept QM_NO_THREAD_SAFETY_ANALYSIS {
    if constexpr (kSharded) {
      for (std::size_t i = 0; i < kShards; ++i) {
        if (CountRef(shards_[i].count).load(std::memory_order_relaxed) > 0) return true;
      }
    }
    return false;
  }

  // A reader released from readers_ while the shards are open, without closing them: one admitted by a hand-off
  // (counted there, not on a shard), released after the writer before it has gone. Folding the shards for it
  // would pull every shard's line to this thread, and close them under the feet of the readers coming and
  // going on them, at each release of a hand-off's readers. While open, nobody can be due. False when the shards
  // are closed or readers_ holds nobody (the hold is counted on another thread's shard: the fold finds it).
  bool leave_unsharded() QM_EXCLUDES(mutex_) {
    if constexpr (kSharded) {
      // Closed (a writer holds or waits): the caller's exact path takes mutex_ anyway; not twice. Only a hint:
      // open_ changes under mutex_, where it is read again.
      if (!open_.load(std::memory_order_relaxed)) return false;
      Guard<typename L::Mutex> lock(mutex_);
      if (open_.load(std::memory_order_relaxed) && readers_ > 0) {
        --readers_;
        return true;
      }
    }
    return false;
  }

  // Holds mutex_ with the shards closed and folded into readers_; opens them again on leaving when no writer
  // holds or waits.
  class QM_SCOPED_CAPABILITY Exact {
   public:
    explicit Exact(const RWMutexCore& core) QM_ACQUIRE(core.mutex_) : core_(const_cast<RWMutexCore&>(core)) {
      core_.mutex_.lock();
      if constexpr (kSharded) {
        if (core_.open_.load(std::memory_order_relaxed)) core_.close_shards();
      }
    }
    ~Exact() QM_RELEASE() {
      if constexpr (kSharded) {
        if (!core_.has_writer_ && core_.pending_writers_ == 0) core_.open_.store(true, std::memory_order_relaxed);
      }
      core_.mutex_.unlock();
    }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;

   private:
    RWMutexCore& core_;
  };

  void close_shards() QM_REQUIRES(mutex_) {
    open_.store(false, std::memory_order_relaxed);
    for (std::size_t i = 0; i < kShards; ++i) {
      Shard& s = shards_[i];
      Guard lock(s.mutex);  // a reader inside has counted itself; one after it sees the shards closed
      readers_ += s.count;
      CountRef(s.count).store(0, std::memory_order_relaxed);
    }
  }

  // How many pairs each hand-off would admit now, without changing anything.
  std::size_t due_on_release_read() const QM_REQUIRES(mutex_) {
    return readers_ > 1 || write_queue_.empty() ? 0 : 1;
  }
  std::size_t due_on_release_write() const QM_REQUIRES(mutex_) {
    return !write_queue_.empty() ? 1 : read_queue_.size();
  }
  template <class Match>
  std::size_t due_on_remove(Match& matches, bool is_writer) const QM_REQUIRES(mutex_) {
    std::uint64_t n = 0;
    if (is_writer) {
      for (std::size_t i = 0; i < write_queue_.size(); ++i) n += matches(write_queue_[i]) ? 1 : 0;
      if (n == 0) return has_writer_ ? due_on_release_write() : 0;
      const std::uint64_t left = pending_writers_ >= n ? pending_writers_ - n : pending_writers_;
      return left == 0 && !has_writer_ ? read_queue_.size() : 0;
    }
    for (std::size_t i = 0; i < read_queue_.size(); ++i) n += matches(read_queue_[i]) ? 1 : 0;
    return n > 0 ? 0 : due_on_release_read();
  }
  // True when the call may commit; otherwise marks `out` as not committed, with what was due.
  static bool has_room(std::size_t due, std::size_t room, Admitted& out) noexcept {
    if (due == 0 || due == room) return true;
    out.committed = false;
    out.due = due;
    return false;
  }

  void release_read_locked(Admitted& out) QM_REQUIRES(mutex_) {
    if (readers_ > 0 && --readers_ > 0) return;
    if (!write_queue_.empty()) admit_writer(out);
  }

  void release_write_locked(Admitted& out) QM_REQUIRES(mutex_) {
    has_writer_ = false;
    if (!write_queue_.empty()) {
      admit_writer(out);
    } else if (!read_queue_.empty()) {
      admit_readers(out);
    }
  }

  void admit_writer(Admitted& out) QM_REQUIRES(mutex_) {
    out.writer.emplace(write_queue_.pop_front());
    has_writer_ = true;
    if (pending_writers_ > 0) --pending_writers_;
  }

  void admit_readers(Admitted& out) QM_REQUIRES(mutex_) {
    out.readers.swap(read_queue_);
    readers_ += out.readers.size();
  }

  // Guards every field below; never held while calling out, allocating Python objects or dropping pairs.
  mutable typename L::Mutex mutex_;
  // Invariants, kept as long as every release matches an earlier grant:
  //  1. pending_writers_ == write_queue_.size() (kept as a counter of its own, never below zero);
  //  2. has_writer_ and readers_ > 0 never hold together;
  //  3. read_queue_ is non-empty only while has_writer_ || pending_writers_ > 0;
  //  4. write_queue_ is non-empty only while has_writer_ || readers_ > 0.
  RingQueue<Pair> read_queue_ QM_GUARDED_BY(mutex_);   // readers not yet admitted, oldest first
  RingQueue<Pair> write_queue_ QM_GUARDED_BY(mutex_);  // writers not yet admitted, oldest first
  std::uint64_t readers_ QM_GUARDED_BY(mutex_) = 0;    // holding readers, hand-offs not yet woken included
  std::uint64_t pending_writers_ QM_GUARDED_BY(mutex_) = 0;  // writers in write_queue_
  bool has_writer_ QM_GUARDED_BY(mutex_) = false;            // a writer holds, a hand-off included
  // Lock order: mutex_, then a shard's mutex (close_shards); a reader on its shard holds that one alone.
  std::unique_ptr<Shard[]> shards_;  // kShards when kSharded, else none
  // The shards may be used: no writer holds or waits, and no call is working on the exact state. Written
  // under mutex_ and read under a shard's mutex, which orders it (see close_shards).
  typename L::template Atomic<bool> open_{false};
  static inline std::atomic<std::size_t> next_shard_{0};
};

}  // namespace qm
