// The state core of a channel: a first-in-first-out queue shared by tasks on many event loops and by plain
// threads, with waiting receivers (getters), waiting senders (putters), select watchers and blocking calls.
//
// Python-free. The core stores opaque handles: `Item` for queued items, `Handle` for loops, futures and
// tokens (the binding uses owned Python references for both; tests use ints or instrumented handles). Both
// must be default-constructible and nothrow-movable; a default-constructed value is "nothing".
//
// Every operation follows one frame: take the mutex, change the state and move whatever leaves it into the
// caller's `Effects` (the wakes to fire, whether blocked threads must be told), release the mutex. The caller
// then fires the wakes in order and, last, calls `notify_blocked(effects)`. Nothing a handle owns is released
// while the mutex is held: handles only move, and the caller destroys what it got back after the call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "channel/inline_vec.hpp"
#include "module/ring.hpp"
#include "module/sync.hpp"

namespace qm {

// ---- the channel ------------------------------------------------------------------------------------------

enum class SendResult : std::uint8_t { kTaken, kNoRoom, kClosed };
enum class RecvResult : std::uint8_t { kItem, kEmpty, kClosed };  // kEmpty: nothing to take (or registered)
enum class PutterResult : std::uint8_t { kRoom, kRegistered, kClosed };
enum class BlockingResult : std::uint8_t { kDone, kClosed, kTimedOut };

template <class Item, class Handle>
class ChannelCore {
 public:
  // One queued waiter: a getter, a putter or a select watcher. Found again by the identity of `fut`.
  struct Waiter {
    Handle loop_obj;
    Handle fut;            // for a select watcher: its arbiter future
    Handle channel_token;  // select watchers only
  };

  enum class WakeKind : std::uint8_t {
    kItem,    // a getter receives `item`
    kGrant,   // a putter is granted a slot (no value)
    kClosed,  // a getter or putter is failed by close (the caller supplies the shared exception)
    kSelect,  // a select watcher is told an item is ready (payload: entry.channel_token)
  };
  struct Wake {
    WakeKind kind;
    Waiter entry;
    Item item;  // kItem only
  };
  using Wakes = InlineVec<Wake, 2>;

  // What an operation hands back to fire after the mutex is released.
  struct Effects {
    Wakes wakes;          // to fire in this order
    bool notify = false;  // threads are blocked and the state changed for them: notify_blocked()
  };

  explicit ChannelCore(std::uint64_t maxsize) noexcept : maxsize_(maxsize) {}
  // For a core that no other thread can see yet (it is moved into its Python object once).
  ChannelCore(ChannelCore&& other) noexcept QM_NO_THREAD_SAFETY_ANALYSIS
      : maxsize_(other.maxsize_),
        queue_(std::move(other.queue_)),
        getters_(std::move(other.getters_)),
        putters_(std::move(other.putters_)),
        notifiers_(std::move(other.notifiers_)) {}
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;
  // Drops every queued item and waiter without waking anyone.
  ~ChannelCore() = default;

  // ---- non-blocking transfers ----

  // Takes `item` (moved from only when kTaken): hands it to the oldest getter, else queues it if a select
  // watcher waits (one watcher woken per item, no capacity test), else queues it if there is room and no
  // putter waits. A waiting putter keeps its turn even when a slot is free.
  SendResult try_send(Item& item, Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_) return SendResult::kClosed;
    if (!getters_.empty()) {
      hand_off(item, fx);
    } else if (!notifiers_.empty()) {
      queue_select(item, fx);
    } else if (maxsize_ != 0 && (occupied() >= maxsize_ || !putters_.empty())) {
      return SendResult::kNoRoom;
    } else {
      queue_.push_back(std::move(item));
    }
    fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
    return SendResult::kTaken;
  }

  // The oldest queued item, granting its slot to the oldest putter. Items queued before close are still
  // delivered; kClosed only once the queue is empty.
  // `out` is empty on entry (an old value would be dropped under the mutex).
  RecvResult try_recv(Item& out, Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!queue_.empty()) {
      take_first(out, fx);
      return RecvResult::kItem;
    }
    return closed_ ? RecvResult::kClosed : RecvResult::kEmpty;
  }

  // The second half of a put by a putter granted a slot: consumes the grant and places the item without a
  // capacity test (a call without a grant is accepted too). False when closed (item not taken).
  bool claim_put(Item& item, Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_) return false;
    if (!getters_.empty()) {
      // hand_off reserves its wakes before it changes anything, so the grant is consumed after it.
      std::uint64_t r = reserved_;
      reserved_ = r > 0 ? r - 1 : 0;
      try {
        hand_off(item, fx);
      } catch (...) {
        reserved_ = r;
        throw;
      }
    } else if (!notifiers_.empty()) {
      queue_select(item, fx);
      if (reserved_ > 0) --reserved_;
    } else {
      queue_.push_back(std::move(item));
      if (reserved_ > 0) --reserved_;
    }
    fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
    return true;
  }

  // Undoes a receive whose result could not be handed out (the caller ran out of memory): the item goes back
  // to the front of the queue, or to the oldest getter if one has come meanwhile. A slot granted when it was
  // taken stays granted, so the channel may hold one item beyond maxsize until it is received.
  void put_back(Item& item, Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!getters_.empty()) {
      hand_off(item, fx);
    } else {
      bool was_empty = queue_.empty();
      queue_.push_front(std::move(item));
      if (was_empty && !notifiers_.empty()) wake_watcher(fx);
    }
    fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
  }

  // ---- getters and putters ----

  // Takes the oldest item at once if no getter waits (kItem, nothing kept); else, unless closed, queues a
  // getter of `loop_obj` and `fut` (kEmpty; both moved in).
  RecvResult register_getter(Handle& loop_obj, Handle& fut, Item& out, Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (getters_.empty() && !queue_.empty()) {
      take_first(out, fx);
      return RecvResult::kItem;
    }
    if (closed_) return RecvResult::kClosed;
    getters_.push_back(Waiter{std::move(loop_obj), std::move(fut), Handle{}});
    return RecvResult::kEmpty;
  }

  // kRoom when a send could go through now (nothing registered, nothing reserved): the caller tries again.
  PutterResult register_putter(Handle& loop_obj, Handle& fut) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_) return PutterResult::kClosed;
    if (!putters_.empty() || (maxsize_ != 0 && occupied() >= maxsize_)) {
      putters_.push_back(Waiter{std::move(loop_obj), std::move(fut), Handle{}});
      return PutterResult::kRegistered;
    }
    return PutterResult::kRoom;
  }

  // Removes the oldest getter whose future `is_fut` recognises, into `removed`. When there is none (it was
  // woken already, or never registered) the chance passes on: a queued item goes to the next getter, or
  // wakes the next select watcher.
  template <class IsFut>
  bool unregister_getter(const IsFut& is_fut, Waiter& removed, Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (take_waiter(getters_, is_fut, removed)) {
      fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
      return true;
    }
    if (queue_.empty()) return false;
    if (!getters_.empty()) {
      fx.wakes.reserve(2);
      Item item = queue_.pop_front();
      fx.wakes.push_back(Wake{WakeKind::kItem, getters_.pop_front(), std::move(item)});
      if (maxsize_ != 0 && !putters_.empty()) grant(fx);
      fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
    } else if (!notifiers_.empty()) {
      wake_watcher(fx);
    }
    return false;
  }

  // Removes the oldest putter whose future `is_fut` recognises, into `removed`. When there is none, the
  // caller held a granted slot (the channel does not record whose): it is given back and passed on.
  template <class IsFut>
  bool unregister_putter(const IsFut& is_fut, Waiter& removed, Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (take_waiter(putters_, is_fut, removed)) {
      fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
      return true;
    }
    fx.wakes.reserve(1);
    if (reserved_ > 0) {
      --reserved_;
      fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
    }
    if (has_room() && !putters_.empty()) grant(fx);
    return false;
  }

  // ---- select watchers ----

  // Queues a watcher (all three moved in), unless the channel is closed or holds an item.
  bool register_select_watcher(Handle& loop_obj, Handle& arbiter_fut, Handle& token) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_ || !queue_.empty()) return false;
    notifiers_.push_back(Waiter{std::move(loop_obj), std::move(arbiter_fut), std::move(token)});
    return true;
  }

  template <class IsFut>
  bool unregister_select_watcher(const IsFut& is_fut, Waiter& removed) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return take_waiter(notifiers_, is_fut, removed);
  }

  // Passes a wake-up on to the next watcher while items remain and no getter waits.
  void forward_select_wakeup(Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!queue_.empty() && getters_.empty() && !notifiers_.empty()) wake_watcher(fx);
  }

  // ---- close ----

  // Closes the channel: fails every getter, then every putter, wakes every watcher, forgets granted slots.
  // Queued items stay for receivers. False (nothing done) when it was closed already.
  bool close(Effects& fx) QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (closed_) return false;
    fx.wakes.reserve(getters_.size() + putters_.size() + notifiers_.size());
    closed_ = true;
    reserved_ = 0;
    while (!getters_.empty()) fx.wakes.push_back(Wake{WakeKind::kClosed, getters_.pop_front(), Item{}});
    while (!putters_.empty()) fx.wakes.push_back(Wake{WakeKind::kClosed, putters_.pop_front(), Item{}});
    while (!notifiers_.empty()) fx.wakes.push_back(Wake{WakeKind::kSelect, notifiers_.pop_front(), Item{}});
    fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
    return true;
  }

  // ---- queries ----

  std::uint64_t maxsize() const noexcept { return maxsize_; }
  std::uint64_t qsize() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return queue_.size();
  }
  bool empty() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return queue_.empty();
  }
  bool full() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return maxsize_ != 0 && occupied() >= maxsize_;
  }
  bool is_closed() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return closed_;
  }
  std::uint64_t reserved() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return reserved_;
  }
  std::uint64_t getters_len() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return getters_.size();
  }
  std::uint64_t putters_len() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return putters_.size();
  }
  std::uint64_t notifiers_len() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return notifiers_.size();
  }
  std::uint64_t blocked() const noexcept { return blocked_.load(std::memory_order_relaxed); }

  // The invariants every operation keeps; nullptr when they hold, else the one that does not.
  const char* broken_invariant() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!getters_.empty() && !queue_.empty()) return "getters wait while items are queued";
    if (closed_ && (!getters_.empty() || !putters_.empty() || !notifiers_.empty())) return "waiters after close";
    if (closed_ && reserved_ != 0) return "slots reserved after close";
    if (maxsize_ == 0 && !putters_.empty()) return "putters on an unbounded channel";
    return nullptr;
  }

  // ---- blocking calls ----

  // Wakes the threads blocked in wait() if the operation that filled `fx` asked for it.
  void notify_blocked(const Effects& fx) noexcept {
    if (fx.notify) {
      state_changed_.fetch_add(1, std::memory_order_release);
      futex::wake(state_changed_, true);
    }
  }

  enum class Direction : std::uint8_t { kRecv, kSend };

  // The wait step of a blocking call: sleeps until the state changes, unless the direction's wait condition
  // no longer holds. True when it ended because `deadline` passed.
  //
  // No wake-up is lost: the condition is evaluated, blocked_ raised and state_changed_ read under the mutex;
  // a notifier changes the state under the same mutex, so it sees blocked_ and bumps state_changed_ after
  // unlocking, and the futex does not sleep once the word has moved on.
  bool wait(Direction dir, const Deadline* deadline) QM_EXCLUDES(mutex_) {
    std::uint32_t seen;
    {
      MutexLock lock(mutex_);
      if (!must_wait(dir)) return false;
      if (deadline != nullptr && deadline->reached_by(Deadline::now())) return true;
      blocked_.fetch_add(1, std::memory_order_relaxed);
      seen = state_changed_.load(std::memory_order_relaxed);
    }
    bool timed_out = futex::wait(state_changed_, seen, deadline != nullptr ? &deadline->sec : nullptr,
                                 deadline != nullptr ? deadline->nsec : 0);
    // Late is harmless: a notifier that still counts this thread only wakes nobody.
    blocked_.fetch_sub(1, std::memory_order_relaxed);
    return timed_out;
  }

  // Blocking receive: tries, then sleeps on the state until an item comes, the channel is closed or the
  // deadline passes. `fire(fx)` fires an attempt's effects; `detached(fn)` runs fn with the caller's runtime
  // let go (the binding drops the interpreter lock there).
  template <class Fire, class Detached>
  BlockingResult recv_blocking(Item& out, const Deadline* deadline, Fire&& fire, Detached&& detached) {
    for (;;) {
      {
        Effects fx;
        RecvResult r = try_recv(out, fx);
        if (r == RecvResult::kItem) {
          fire(fx);
          return BlockingResult::kDone;
        }
        if (r == RecvResult::kClosed) return BlockingResult::kClosed;
      }
      if (closed_and_empty()) return BlockingResult::kClosed;
      bool timed_out = false;
      detached([&] { timed_out = wait(Direction::kRecv, deadline); });
      if (timed_out && empty()) return BlockingResult::kTimedOut;
    }
  }

  // Blocking send: `item` is moved from only when it was taken (kDone).
  template <class Fire, class Detached>
  BlockingResult send_blocking(Item& item, const Deadline* deadline, Fire&& fire, Detached&& detached) {
    for (;;) {
      {
        Effects fx;
        SendResult r = try_send(item, fx);
        if (r == SendResult::kTaken) {
          fire(fx);
          return BlockingResult::kDone;
        }
        if (r == SendResult::kClosed) return BlockingResult::kClosed;
      }
      if (is_closed()) return BlockingResult::kClosed;
      bool timed_out = false;
      detached([&] { timed_out = wait(Direction::kSend, deadline); });
      if (timed_out && sender_blocked()) return BlockingResult::kTimedOut;
    }
  }

 private:
  friend struct ChannelCoreTestPeer;

  std::uint64_t occupied() const QM_REQUIRES(mutex_) { return queue_.size() + reserved_; }
  bool has_room() const QM_REQUIRES(mutex_) { return maxsize_ == 0 || occupied() < maxsize_; }

  bool must_wait(Direction dir) const QM_REQUIRES(mutex_) {
    if (closed_) return false;
    if (dir == Direction::kRecv) return queue_.empty();
    return maxsize_ != 0 && (!has_room() || !putters_.empty());
  }
  bool closed_and_empty() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return closed_ && queue_.empty();
  }
  // The sender's wait condition without the closed test (the final check of a timed-out send).
  bool sender_blocked() const QM_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return maxsize_ != 0 && (!has_room() || !putters_.empty());
  }

  // The first putter gets a slot: it counts as occupied until the putter's claim_put.
  void grant(Effects& fx) QM_REQUIRES(mutex_) {
    fx.wakes.reserve(fx.wakes.size() + 1);
    fx.wakes.push_back(Wake{WakeKind::kGrant, putters_.pop_front(), Item{}});
    ++reserved_;
  }

  // The item goes to the first getter (never entering the queue); then putters get slots while there is room.
  void hand_off(Item& item, Effects& fx) QM_REQUIRES(mutex_) {
    std::size_t grants = 0;
    if (maxsize_ != 0 && !putters_.empty()) {
      std::uint64_t occ = occupied();  // the queue is empty: getters wait
      std::uint64_t room = occ < maxsize_ ? maxsize_ - occ : 0;
      grants = static_cast<std::size_t>(std::min<std::uint64_t>(room, putters_.size()));
    }
    fx.wakes.reserve(fx.wakes.size() + 1 + grants);
    fx.wakes.push_back(Wake{WakeKind::kItem, getters_.pop_front(), std::move(item)});
    for (std::size_t i = 0; i < grants; ++i) {
      fx.wakes.push_back(Wake{WakeKind::kGrant, putters_.pop_front(), Item{}});
      ++reserved_;
    }
  }

  // Queues the item whatever the capacity and wakes the oldest watcher: one watcher per item.
  void queue_select(Item& item, Effects& fx) QM_REQUIRES(mutex_) {
    fx.wakes.reserve(fx.wakes.size() + 1);
    queue_.push_back(std::move(item));
    fx.wakes.push_back(Wake{WakeKind::kSelect, notifiers_.pop_front(), Item{}});
  }

  void wake_watcher(Effects& fx) QM_REQUIRES(mutex_) {
    fx.wakes.reserve(fx.wakes.size() + 1);
    fx.wakes.push_back(Wake{WakeKind::kSelect, notifiers_.pop_front(), Item{}});
  }

  // Pops the oldest item into `out`; its slot goes to the oldest putter (one grant, no capacity test).
  void take_first(Item& out, Effects& fx) QM_REQUIRES(mutex_) {
    bool granting = maxsize_ != 0 && !putters_.empty();
    if (granting) fx.wakes.reserve(fx.wakes.size() + 1);
    out = queue_.pop_front();
    if (granting) grant(fx);
    fx.notify = blocked_.load(std::memory_order_relaxed) > 0;
  }

  template <class IsFut>
  static bool take_waiter(RingQueue<Waiter>& fifo, const IsFut& is_fut, Waiter& removed) {
    for (std::size_t i = 0; i < fifo.size(); ++i) {
      if (is_fut(fifo[i].fut)) {
        removed = fifo.erase(i);
        return true;
      }
    }
    return false;
  }

  // Lock order: the caller's runtime lock (the interpreter lock) is taken before mutex_, never while it is
  // held. mutex_ is not re-entrant; nothing that could call back into the channel runs under it.
  mutable Mutex mutex_;
  // Bumped, and its sleepers woken, after mutex_ is released by an operation that blocked threads must see.
  std::atomic<std::uint32_t> state_changed_{0};

  // Invariants: getters_ is non-empty only while queue_ is empty; a watcher is only added while queue_ is
  // empty and the channel open; after close the three waiter FIFOs stay empty and reserved_ stays 0;
  // putters_ stays empty when maxsize_ is 0.
  const std::uint64_t maxsize_;                  // 0: unbounded
  RingQueue<Item> queue_ QM_GUARDED_BY(mutex_);       // buffered items, oldest first
  RingQueue<Waiter> getters_ QM_GUARDED_BY(mutex_);   // async receivers waiting for an item, oldest first
  RingQueue<Waiter> putters_ QM_GUARDED_BY(mutex_);   // async senders waiting for room, oldest first
  RingQueue<Waiter> notifiers_ QM_GUARDED_BY(mutex_); // select watchers waiting for an item, oldest first
  std::uint64_t reserved_ QM_GUARDED_BY(mutex_) = 0;  // slots granted to putters, not yet claimed
  // Threads in wait(): raised under mutex_ (so a notifier sees it), lowered after the sleep. Notify only if > 0.
  std::atomic<std::uint64_t> blocked_{0};
  bool closed_ QM_GUARDED_BY(mutex_) = false;         // set once by close, never cleared
};

}  // namespace qm
