// The state core of a channel: a first-in-first-out queue shared by tasks on many event loops and by plain
// threads, with waiting receivers (getters), waiting senders (putters), select watchers and blocking calls.
//
// Python-free. The core stores opaque handles: `Item` for queued items, `Handle` for loops, futures and
// tokens (the binding uses owned Python references for both; tests use ints or instrumented handles). Both
// must be default-constructible and nothrow-movable; a default-constructed value is "nothing". `Share` makes
// a second handle to the same object (for a reference: one more reference); it must not throw.
//
// Every operation follows one frame: take the mutex, change the state and move whatever leaves it into the
// caller's `Effects` (the wakes to fire, whether blocked threads must be told) or into its result, release
// the mutex. The caller then fires the wakes in order and, last, calls `notify_blocked(effects)`. Nothing a
// handle owns is released while the mutex is held: handles only move (or are shared), and the caller destroys
// what it got back after the call. An operation that throws (std::bad_alloc) has changed nothing.
//
// The core is one class, ChannelCore, declared here whole: its data model and invariants (first in the class),
// then its operations. This file defines the transfers (sends, receives, getters, putters, select watchers,
// close); the other concerns define their members in their own files, which this header includes at its end:
//   channel/pending.hpp   hand-offs and grants on their way to their waiters, and how they are settled
//   channel/blocking.hpp  threads blocked in a blocking call: the wake rule, the attempts, the linger
//   channel/inspect.hpp   what tests read of a core: counts the binding does not publish, the invariant checker
// and channel/sleepers.hpp holds how a blocked thread sleeps and is woken, apart from the channel's state.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "channel/inline_vec.hpp"
#include "channel/sleepers.hpp"
#include "module/ring.hpp"
#include "module/sync.hpp"

namespace qm {

enum class SendResult : std::uint8_t { kTaken, kNoRoom, kClosed };
enum class RecvResult : std::uint8_t { kItem, kEmpty, kClosed };  // kEmpty: nothing to take (or registered)
enum class PutterResult : std::uint8_t { kRoom, kRegistered, kClosed };
// kInterrupted: what the call watches for besides the channel asked it to end (see Unwatched).
enum class BlockingResult : std::uint8_t { kDone, kClosed, kTimedOut, kInterrupted };
// How a pending hand-off or grant is settled: taken by its waiter, given back by its waiter (which also
// withdraws a waiter still queued), or given back by the firer of a wake that did not reach its waiter (which
// touches nothing but the record: the waiter may be queued again under the same future by then).
enum class Settle : std::uint8_t { kTaken, kGiveBack, kUndelivered };

// A cache line's worth of distance between fields where threads run in parallel; nothing otherwise.
template <bool kApart>
struct LinePad {};
template <>
struct LinePad<true> {
  unsigned char bytes[64];
};

// What a blocking call watches for besides the channel, and the default: nothing. `slice()` is asked once, when
// the call first has to wait; above zero (a thread that must see signals: the binding's main thread), the call
// then sleeps at most that long at a time, and `raised()` runs, with the caller's runtime held and no lock of
// the channel, before each sleep (a slice's included) and after each wake-up; true ends the call
// (kInterrupted), which then leaves as if it had never waited.
struct Unwatched {
  std::chrono::nanoseconds slice() const noexcept { return {}; }
  bool raised() noexcept { return false; }
};

// The default `Share` for copyable handles.
struct CopyShare {
  template <class T>
  T operator()(const T& v) const noexcept {
    return v;
  }
};

template <class Item, class Handle, class Share = CopyShare, class L = ThreadLocks>
class ChannelCore {
 public:
  // One queued waiter: a getter, a putter or a select watcher. Found again by the identity of `fut`.
  struct Waiter {
    Handle loop_obj;
    Handle fut;            // for a select watcher: its arbiter future
    Handle channel_token;  // select watchers only
    // Getters and putters: the waiter itself settles what it is handed or granted (see settle); otherwise the
    // firer of its wake does, as soon as the wake is fired, so that nothing of it stays behind.
    bool settles = false;
  };

  enum class WakeKind : std::uint8_t {
    kItem,    // a getter receives `item` (pending until it settles)
    kGrant,   // a putter is granted a slot, no value (pending until it settles)
    kClosed,  // a getter or putter is failed by close (the caller supplies the shared exception)
    kSelect,  // a select watcher is told an item is ready (payload: entry.channel_token)
  };
  struct Wake {
    WakeKind kind;
    Waiter entry;
    Item item;  // kItem only: a share of the pending item
  };

  // What one operation hands back to fire after the mutex is released: first `wakes` in order, then the
  // getters and putters that close failed, then the watchers it woke. Each operation collects into an Effects
  // whose rings are empty (the binding gives every operation a fresh one): it fills them by swapping the
  // state's own rings in, which cannot fail.
  struct Effects {
    InlineVec<Wake, 2> wakes;
    RingQueue<Waiter> failed_getters;  // closed and drained: kClosed for each, in order
    RingQueue<Waiter> failed_putters;  // closed: kClosed for each, in order
    RingQueue<Waiter> closed_watchers;  // closed: kSelect for each, in order
    // Blocked threads to wake with notify_blocked(), as many as can proceed (kAll after close).
    std::uint32_t wake_receivers = 0;
    std::uint32_t wake_senders = 0;

    bool notifies() const noexcept { return wake_receivers != 0 || wake_senders != 0; }

    bool has_wakes() const noexcept {
      return !wakes.empty() || !failed_getters.empty() || !failed_putters.empty() || !closed_watchers.empty();
    }
  };

  // A result, with what the call passed in given back when the channel did not keep it.
  template <class Status, class T>
  struct Outcome {
    Status status;
    std::optional<T> back;
  };
  // A received item comes with its seq (its place among items), which put_back takes if it cannot be handed out.
  struct Received {
    RecvResult status;
    std::optional<Item> item;  // kItem
    std::uint64_t seq = 0;     // kItem
    bool in_flight = false;    // kEmpty: hand-offs or grants are on their way (see waiters_in_flight)
  };
  struct Registered {
    RecvResult status;
    std::optional<Item> item;     // kItem
    std::optional<Waiter> back;   // the waiter, unless it was registered (kEmpty)
    std::uint64_t seq = 0;        // kItem
  };
  // What settle() took out of the state, for the caller to release after the mutex.
  struct Settled {
    bool found = false;
    Handle fut;                        // the record's share of the future
    Handle loop;                       // and of the waiter's loop
    Item item;                         // a taken hand-off's item (the waiter has it already)
    std::optional<Waiter> withdrawn;   // a waiter that left before it was woken
  };

 private:
  friend struct ChannelCoreTestPeer;

  enum class PendingKind : std::uint8_t { kHandOff, kGrant, kDone };
  // A hand-off or grant not yet settled by its waiter (channel/pending.hpp). kDone: settled, a hole until it
  // reaches the front.
  struct Pending {
    Handle fut;              // a share of the waiter's future
    Handle loop;             // a share of the waiter's loop: while it runs, the waiter will settle
    Item item;               // kHandOff: the item on its way
    std::uint64_t seq = 0;   // kHandOff: the item's seq
    PendingKind kind = PendingKind::kDone;
  };
  using Sleepers = channel_detail::Sleepers;
  using Blocked = channel_detail::Blocked;

  [[no_unique_address]] Share share_;

  // Lock order: the caller's runtime lock (the interpreter lock) is taken before mutex_, never while it is
  // held. mutex_ is not re-entrant; nothing that could call back into the channel runs under it. It is held
  // only by threads attached to the runtime.
  //
  // Where calls run in parallel, what a send or a receive writes every time shares mutex_'s line (the object
  // places the core at the start of one): the queue, the next seq and the counts and flags that every call
  // reads. A call then takes one line from the thread before it, not two or three. What every call reads but
  // few write (the waiters' queues, reserved_, maxsize_) sits on the lines after, which stay with every
  // thread that reads them.
  mutable typename L::Mutex mutex_;
  bool closed_ QM_GUARDED_BY(mutex_) = false;  // set once by close, never cleared
  // With the interpreter lock: a wake was made and no counted thread of that direction has tried since.
  bool recv_wake_on_its_way_ QM_GUARDED_BY(mutex_) = false;
  bool send_wake_on_its_way_ QM_GUARDED_BY(mutex_) = false;

  // Invariants: getters_ is non-empty only while queue_ is empty, and after close only while a hand-off is
  // pending (a getter never waits on a drained channel); a watcher is only added while queue_ is empty and the
  // channel open; after close putters_ and notifiers_ stay empty and reserved_ stays 0; putters_ stays empty
  // when maxsize_ is 0; handed_ counts the kHandOff records of pending_, whose front record is never kDone.
  // An item gets its seq (its place among items: lower is older) once, when it first leaves the queue or is
  // handed off without entering it, from next_seq_, and keeps it when it comes back; returned_ holds, ascending,
  // the seqs of the first returned_.size() items of queue_: the items that came back, ahead of every other
  // queued item (those have no seq yet: they were queued after every item that has one left the queue, or was
  // handed off while nothing was queued).
  RingQueue<Item> queue_ QM_GUARDED_BY(mutex_);        // buffered items, oldest first
  std::uint64_t next_seq_ QM_GUARDED_BY(mutex_) = 0;   // the seq the next item to get one gets
  // Blocking calls counted in their direction (see Sleepers), for the wake rule (channel/blocking.hpp).
  std::uint64_t recv_blocked_ QM_GUARDED_BY(mutex_) = 0;
  std::uint64_t send_blocked_ QM_GUARDED_BY(mutex_) = 0;

  const std::uint64_t maxsize_;                        // 0: unbounded
  std::uint64_t reserved_ QM_GUARDED_BY(mutex_) = 0;   // slots granted to putters, not yet claimed
  std::uint64_t handed_ QM_GUARDED_BY(mutex_) = 0;     // kHandOff records in pending_
  RingQueue<Waiter> getters_ QM_GUARDED_BY(mutex_);    // async receivers waiting for an item, oldest first
  RingQueue<Waiter> putters_ QM_GUARDED_BY(mutex_);    // async senders waiting for room, oldest first
  RingQueue<Waiter> notifiers_ QM_GUARDED_BY(mutex_);  // select watchers waiting for an item, oldest first
  RingQueue<Pending> pending_ QM_GUARDED_BY(mutex_);   // hand-offs and grants not yet settled, oldest first
  RingQueue<std::uint64_t> returned_ QM_GUARDED_BY(mutex_);  // seqs of the returned items at the queue's front

  // Where calls run in parallel, the sleepers of each direction have a line of their own (see Sleepers).
  [[no_unique_address]] LinePad<L::kThreaded> before_recv_;
  Sleepers recv_;
  [[no_unique_address]] LinePad<L::kThreaded> before_send_;
  Sleepers send_;

 public:
  explicit ChannelCore(std::uint64_t maxsize) noexcept : maxsize_(maxsize) {}
  // For a core that no other thread can see yet (it is moved into its Python object once).
  ChannelCore(ChannelCore&& other) noexcept QM_NO_THREAD_SAFETY_ANALYSIS
      : queue_(std::move(other.queue_)),
        maxsize_(other.maxsize_),
        getters_(std::move(other.getters_)),
        putters_(std::move(other.putters_)),
        notifiers_(std::move(other.notifiers_)),
        pending_(std::move(other.pending_)) {}
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;
  // Drops every queued item, waiter and pending record without waking anyone.
  ~ChannelCore() = default;

  // ---- non-blocking transfers ----

  // Hands the item to the oldest getter, else queues it if there is room and no putter waits, waking the
  // oldest select watcher if one waits (one watcher per item). A waiting putter keeps its turn even when a slot
  // is free; a waiting watcher lets no item past maxsize (it is told of the next item that finds room). The
  // item comes back unless taken.
  Outcome<SendResult, Item> try_send(Item&& item, Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (closed_) return {SendResult::kClosed, std::move(item)};
    if (must_wait_to_send()) return {SendResult::kNoRoom, std::move(item)};
    place(item, fx);
    wake_if_due(fx);
    return {SendResult::kTaken, std::nullopt};
  }

  // try_send's common case, which collects nothing: queues the item when no getter or select watcher waits, no
  // blocked thread is due a wake and there is room. False, with nothing changed, otherwise: then try_send decides.
  bool try_send_quiet(Item& item) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (closed_ || !getters_.empty() || !notifiers_.empty() || !wakes_nobody_blocked() || no_room()) {
      return false;
    }
    queue_.push_back(std::move(item));  // on std::bad_alloc the item stays with the caller
    return true;
  }

  // try_recv's common case, which collects nothing: its answer when taking the oldest item grants no slot, no
  // blocked thread is due a wake and the item never came back (its seq is the next one); std::nullopt, with nothing
  // changed, otherwise: then try_recv decides. Inlined into the binding, as small as it can be.
  [[gnu::always_inline]] std::optional<Received> try_recv_quiet() QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (queue_.empty()) {
      if (drained()) return Received{RecvResult::kClosed, std::nullopt};
      return Received{RecvResult::kEmpty, std::nullopt, 0, !pending_.empty()};
    }
    if (!wakes_nobody_blocked() || (maxsize_ != 0 && !putters_.empty()) || !returned_.empty()) {
      return std::nullopt;
    }
    const std::uint64_t seq = next_seq_++;
    return Received{RecvResult::kItem, queue_.pop_front(), seq};
  }

  // The oldest queued item, granting its slot to the oldest putter. Items queued before close are still
  // delivered; kClosed only once drained.
  Received try_recv(Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (queue_.empty()) {
      if (drained()) return {RecvResult::kClosed, std::nullopt};
      return {RecvResult::kEmpty, std::nullopt, 0, !pending_.empty()};
    }
    Received r{RecvResult::kItem, std::nullopt};
    r.item = take_first(r.seq, fx);
    return r;
  }

  // The second half of a put by a putter granted a slot: consumes the grant and places the item without a
  // capacity test (a call without a grant is accepted too). The item comes back when closed.
  std::optional<Item> claim_put(Item&& item, Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (closed_) return std::move(item);
    // The grant is consumed first, so that a hand-off may pass the freed slot on; restored if placing throws.
    const std::uint64_t reserved = reserved_;
    if (reserved_ > 0) --reserved_;
    try {
      place(item, fx);
    } catch (...) {
      reserved_ = reserved;
      throw;
    }
    wake_if_due(fx);
    return std::nullopt;
  }

  // Undoes a receive whose result could not be handed out, given the item and the seq it was received with: the
  // item goes to the oldest getter if one has come meanwhile, else back to its place in the queue, as an item
  // given back does. A slot granted when it was taken stays granted, so the channel may hold one item beyond
  // maxsize until it is received.
  void put_back(Item&& item, std::uint64_t seq, Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (!getters_.empty()) {
      hand_off(item, seq, fx);
    } else {
      requeue(item, seq, fx);
    }
    wake_if_due(fx);
  }

  // ---- getters and putters ----

  // Takes the oldest item at once if no getter waits (kItem); else, unless drained, queues the getter (kEmpty).
  // After close a getter still waits while an item is on its way to another getter that may give it back.
  Registered register_getter(Waiter&& w, Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (getters_.empty() && !queue_.empty()) {
      Registered r{RecvResult::kItem, std::nullopt, std::move(w)};
      r.item = take_first(r.seq, fx);
      return r;
    }
    if (drained()) return {RecvResult::kClosed, std::nullopt, std::move(w)};
    getters_.push_back(std::move(w));  // grows before it moves: on std::bad_alloc `w` is untouched
    return {RecvResult::kEmpty, std::nullopt, std::nullopt};
  }

  // kRoom when a send could go through now (nothing registered, nothing reserved): the caller tries again.
  Outcome<PutterResult, Waiter> register_putter(Waiter&& w) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (closed_) return {PutterResult::kClosed, std::move(w)};
    if (putters_.empty() && (maxsize_ == 0 || occupied() < maxsize_)) return {PutterResult::kRoom, std::move(w)};
    putters_.push_back(std::move(w));
    return {PutterResult::kRegistered, std::nullopt};
  }

  // Removes the oldest getter whose future `is_fut` recognises. When there is none (it was woken already, or
  // never registered) the chance passes on: a queued item goes to the next getter, or wakes the next select
  // watcher. An item on its way to that future stays pending: its getter settles it.
  template <class IsFut>
  std::optional<Waiter> unregister_getter(const IsFut& is_fut, Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (std::optional<Waiter> w = take_waiter(getters_, is_fut)) return w;
    if (queue_.empty()) return std::nullopt;
    if (!getters_.empty()) {
      const bool granting = maxsize_ != 0 && !putters_.empty();
      reserve_hand_off(fx, granting ? 1 : 0);
      std::uint64_t seq;
      Item item = pop_queued(seq);
      commit_hand_off(item, seq, fx);
      if (granting) grant(fx);
      wake_if_due(fx);
    } else if (!notifiers_.empty()) {
      fx.wakes.reserve(fx.wakes.size() + 1);
      wake_watcher(fx);
    }
    return std::nullopt;
  }

  // Removes the oldest putter whose future `is_fut` recognises. When there is none, the caller held a granted
  // slot: a grant still on its way to that future is given back, else (the channel does not record whose slot
  // is whose once settled) one reserved slot is; it passes on to the next putter.
  template <class IsFut>
  std::optional<Waiter> unregister_putter(const IsFut& is_fut, Settled& settled, Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (std::optional<Waiter> w = take_waiter(putters_, is_fut)) {
      wake_if_due(fx);  // a sender may have waited behind it
      return w;
    }
    if (std::size_t i = find_pending(is_fut, PendingKind::kGrant); i != kNone) {
      give_back(i, settled, fx);
      return std::nullopt;
    }
    const bool granting = maxsize_ != 0 && !putters_.empty();
    if (granting) reserve_grants(fx, 1);
    if (reserved_ > 0) --reserved_;
    if (granting && has_room()) grant(fx);
    wake_if_due(fx);
    return std::nullopt;
  }

  // ---- pending hand-offs and grants (channel/pending.hpp) ----

  // The waiters that hand-offs and grants are on their way to (a share of each one's loop and future, oldest
  // first), for the caller to ask with the mutex released whether their loops still run: a closed loop runs
  // neither their wakes nor their tasks, so the caller settles theirs as kUndelivered.
  std::vector<Waiter> waiters_in_flight() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    std::vector<Waiter> out;
    if (pending_.empty()) return out;
    out.reserve(pending_.size());  // on std::bad_alloc nothing is shared yet
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      const Pending& p = pending_[i];
      if (p.kind != PendingKind::kDone) out.push_back(Waiter{share_(p.loop), share_(p.fut), Handle{}});
    }
    return out;
  }

  // The waiter of `fut` says what became of what was handed or granted to it. kTaken: the getter keeps the
  // item (the record is forgotten), the putter fills its slot with claim_put. kGiveBack: the getter leaves
  // without the item, which returns to its place in the queue or goes to the next getter; the putter leaves
  // without its slot, which passes to the next putter or is freed; a getter or putter still waiting is
  // withdrawn. `found` is false when nothing was recorded for `fut` (given back already, or never).
  template <class IsFut>
  Settled settle(const IsFut& is_fut, Settle how, Effects& fx) QM_EXCLUDES(mutex_);

  // ---- select watchers ----

  // Queues a watcher, unless the channel is closed or holds an item: then it comes back.
  std::optional<Waiter> register_select_watcher(Waiter&& w) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (closed_ || !queue_.empty()) return std::move(w);
    notifiers_.push_back(std::move(w));
    return std::nullopt;
  }

  template <class IsFut>
  std::optional<Waiter> unregister_select_watcher(const IsFut& is_fut) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return take_waiter(notifiers_, is_fut);
  }

  // Passes a wake-up on to the next watcher while items remain and no getter waits.
  void forward_select_wakeup(Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (!queue_.empty() && getters_.empty() && !notifiers_.empty()) {
      fx.wakes.reserve(fx.wakes.size() + 1);
      wake_watcher(fx);
    }
  }

  // ---- close ----

  // Closes the channel: fails every getter (unless an item is still on its way to one, which may come back:
  // then they wait for it), then every putter, wakes every watcher, forgets granted slots. Queued items stay
  // for receivers. False (nothing done) when it was closed already. Allocates nothing, so it cannot fail.
  bool close(Effects& fx) QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    reserved_ = 0;
    if (drained()) fail_getters(fx);
    fx.failed_putters.swap(putters_);
    fx.closed_watchers.swap(notifiers_);
    wake_if_due(fx);
    return true;
  }

  // ---- queries ----

  std::uint64_t maxsize() const noexcept { return maxsize_; }
  std::uint64_t qsize() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return queue_.size();
  }
  bool empty() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return queue_.empty();
  }
  bool full() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return maxsize_ != 0 && occupied() >= maxsize_;
  }
  bool is_closed() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return closed_;
  }
  std::uint64_t getters_len() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return getters_.size();
  }
  std::uint64_t putters_len() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return putters_.size();
  }
  std::uint64_t notifiers_len() const QM_EXCLUDES(mutex_) {
    Guard lock(mutex_);
    return notifiers_.size();
  }

  // ---- for tests (channel/inspect.hpp) ----

  std::uint64_t reserved() const QM_EXCLUDES(mutex_);
  // Hand-offs and grants not yet settled.
  std::uint64_t pending_len() const QM_EXCLUDES(mutex_);
  // Blocking calls that found they must wait and have not left yet.
  std::uint64_t blocked() const QM_EXCLUDES(mutex_);
  // The invariants every operation keeps; nullptr when they hold, else the one that does not.
  const char* broken_invariant() const QM_EXCLUDES(mutex_);

  // ---- blocking calls (channel/blocking.hpp) ----

  // Wakes the threads blocked in a blocking call if the operation that filled `fx` asked for it.
  [[gnu::always_inline]] void notify_blocked(const Effects& fx) noexcept {
    if (fx.wake_receivers != 0) [[unlikely]] recv_.wake(fx.wake_receivers);
    if (fx.wake_senders != 0) [[unlikely]] send_.wake(fx.wake_senders);
  }

  // Blocking receive: takes the oldest item (its seq in `seq`), else waits until one comes, the channel is
  // drained, the deadline passes or `signals` asks it to end (see Unwatched). `fire(fx)` fires a successful
  // attempt's effects; `detached(fn)` runs fn with the caller's runtime let go (the binding drops the
  // interpreter lock there).
  template <class Fire, class Detached, class Signals = Unwatched>
  BlockingResult recv_blocking(std::optional<Item>& out, std::uint64_t& seq, const Deadline* deadline, Fire&& fire,
                               Detached&& detached, Signals&& signals = Signals{});
  // The same, for a caller that never puts the item back.
  template <class Fire, class Detached, class Signals = Unwatched>
  BlockingResult recv_blocking(std::optional<Item>& out, const Deadline* deadline, Fire&& fire,
                               Detached&& detached, Signals&& signals = Signals{}) {
    std::uint64_t seq;
    return recv_blocking(out, seq, deadline, fire, detached, signals);
  }

  // Before a receiver registers as a getter of an empty channel: while a thread blocked in a send may go on
  // (the wake rule has woken it for the room, or one before it) and no getter waits ahead, waits for its item
  // at most `budget`, spinning with the caller's runtime let go, counted as a blocked receiver so that the
  // item's placement bumps the word and makes no system call (with the interpreter lock it then spins on for
  // the sender to let that lock go, as a woken blocked thread does: channel_detail::let_go). Returns the oldest
  // item if one came (kItem, its slot granted as by a receive), else kEmpty: nobody was on the way, the budget
  // ran out, or the channel closed (the registration that follows tells). On a loop thread this spares the item
  // a getter's wake through the loop, and the sender and the loop the system calls and hand-offs of the
  // interpreter lock that it costs.
  template <class Detached>
  Received linger_for_sender(std::chrono::nanoseconds budget, Effects& fx, Detached&& detached);

  // Blocking send, likewise: the item comes back in `item` unless it was taken (kDone).
  template <class Fire, class Detached, class Signals = Unwatched>
  BlockingResult send_blocking(std::optional<Item>& item, const Deadline* deadline, Fire&& fire,
                               Detached&& detached, Signals&& signals = Signals{});

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kAll = 0x7fffffff;  // every blocked thread (the futex's INT_MAX)

  std::uint64_t occupied() const QM_REQUIRES(mutex_) { return queue_.size() + reserved_; }
  bool has_room() const QM_REQUIRES(mutex_) { return maxsize_ == 0 || occupied() < maxsize_; }
  // Closed, nothing queued and nothing on its way that could come back: receivers are refused from now on.
  bool drained() const QM_REQUIRES(mutex_) { return closed_ && queue_.empty() && handed_ == 0; }
  // A send, blocking or not, must not take a slot: none is free, or a putter waits ahead of it.
  bool no_room() const QM_REQUIRES(mutex_) { return maxsize_ != 0 && (!has_room() || !putters_.empty()); }
  // An open channel's send cannot go through now: nobody waits to be handed the item, and it may not take a
  // slot.
  bool must_wait_to_send() const QM_REQUIRES(mutex_) { return getters_.empty() && no_room(); }

  // ---- transfers' steps ----

  // Makes room for `n` grants: their wakes and records.
  void reserve_grants(Effects& fx, std::size_t n) QM_REQUIRES(mutex_) {
    fx.wakes.reserve(fx.wakes.size() + n);
    pending_.reserve(n);
  }
  // The first putter gets a slot: it counts as occupied until the putter's claim_put. Room reserved.
  void grant(Effects& fx) QM_REQUIRES(mutex_) {
    Waiter p = putters_.pop_front();
    pending_.push_back(Pending{share_(p.fut), share_(p.loop_obj), Item{}, 0, PendingKind::kGrant});
    fx.wakes.push_back(Wake{WakeKind::kGrant, std::move(p), Item{}});
    ++reserved_;
  }

  // How many putters a hand-off grants slots to: while there is room.
  std::size_t grants_after_hand_off() const QM_REQUIRES(mutex_) {
    if (maxsize_ == 0 || putters_.empty()) return 0;
    std::uint64_t occ = occupied();
    std::uint64_t room = occ < maxsize_ ? maxsize_ - occ : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(room, putters_.size()));
  }
  void reserve_hand_off(Effects& fx, std::size_t grants) QM_REQUIRES(mutex_) {
    fx.wakes.reserve(fx.wakes.size() + 1 + grants);
    pending_.reserve(1 + grants);
  }
  // The item goes to the first getter, pending until it settles. Room reserved.
  void commit_hand_off(Item& item, std::uint64_t seq, Effects& fx) QM_REQUIRES(mutex_) {
    Waiter g = getters_.pop_front();
    Item shared = share_(item);
    pending_.push_back(Pending{share_(g.fut), share_(g.loop_obj), std::move(item), seq, PendingKind::kHandOff});
    ++handed_;
    fx.wakes.push_back(Wake{WakeKind::kItem, std::move(g), std::move(shared)});
  }
  // A hand-off of an item with seq `seq`, then putters get slots while there is room.
  void hand_off(Item& item, std::uint64_t seq, Effects& fx) QM_REQUIRES(mutex_) {
    std::size_t grants = grants_after_hand_off();
    reserve_hand_off(fx, grants);
    commit_hand_off(item, seq, fx);
    for (std::size_t i = 0; i < grants; ++i) grant(fx);
  }
  // An item that came back goes to its place among the queue's returned items, ahead of every other; a watcher
  // is woken if the queue was empty. Allocates first: on std::bad_alloc nothing has changed.
  void requeue(Item& item, std::uint64_t seq, Effects& fx) QM_REQUIRES(mutex_) {
    const bool wake = queue_.empty() && !notifiers_.empty();
    if (wake) fx.wakes.reserve(fx.wakes.size() + 1);
    queue_.reserve(1);
    returned_.reserve(1);
    std::size_t at = 0;
    while (at < returned_.size() && returned_[at] < seq) ++at;
    queue_.push_front(std::move(item));
    returned_.push_front(std::uint64_t{seq});
    for (std::size_t k = 0; k < at; ++k) {
      std::swap(queue_[k], queue_[k + 1]);
      std::swap(returned_[k], returned_[k + 1]);
    }
    if (wake) wake_watcher(fx);
  }

  // Places an item taken by a send: to the oldest getter, else queued, waking one select watcher if any waits.
  // No capacity test: the caller has made it (or holds a grant).
  void place(Item& item, Effects& fx) QM_REQUIRES(mutex_) {
    if (!getters_.empty()) {
      hand_off(item, next_seq_++, fx);
    } else if (!notifiers_.empty()) {
      queue_select(item, fx);
    } else {
      queue_.push_back(std::move(item));
    }
  }
  // Queues the item (the caller has made the capacity test, or holds a grant) and wakes the oldest watcher: one
  // watcher per item.
  void queue_select(Item& item, Effects& fx) QM_REQUIRES(mutex_) {
    fx.wakes.reserve(fx.wakes.size() + 1);
    queue_.push_back(std::move(item));
    wake_watcher(fx);
  }
  // Room reserved.
  void wake_watcher(Effects& fx) QM_REQUIRES(mutex_) {
    fx.wakes.push_back(Wake{WakeKind::kSelect, notifiers_.pop_front(), Item{}});
  }

  // Pops the oldest queued item, with its seq in `seq` (the caller has made room for what follows: nothing fails
  // after this).
  Item pop_queued(std::uint64_t& seq) QM_REQUIRES(mutex_) {
    seq = returned_.empty() ? next_seq_++ : returned_.pop_front();
    return queue_.pop_front();
  }
  // Pops the oldest item, likewise; its slot goes to the oldest putter (one grant, no capacity test).
  [[gnu::always_inline]] Item take_first(std::uint64_t& seq, Effects& fx) QM_REQUIRES(mutex_) {
    const bool granting = maxsize_ != 0 && !putters_.empty();
    if (granting) reserve_grants(fx, 1);
    Item out = pop_queued(seq);
    if (granting) grant(fx);
    wake_if_due(fx);
    return out;
  }

  // Closed and drained: every waiting getter is failed. `fx` holds no failed getter yet (see Effects).
  void fail_getters(Effects& fx) QM_REQUIRES(mutex_) { fx.failed_getters.swap(getters_); }

  template <class IsFut>
  static std::optional<Waiter> take_waiter(RingQueue<Waiter>& fifo, const IsFut& is_fut) {
    for (std::size_t i = 0; i < fifo.size(); ++i) {
      if (is_fut(fifo[i].fut)) return fifo.erase(i);
    }
    return std::nullopt;
  }

  // ---- pending hand-offs and grants (channel/pending.hpp) ----

  // Gives back pending record i (see settle): what leaves the state goes into `out`.
  void give_back(std::size_t i, Settled& out, Effects& fx) QM_REQUIRES(mutex_);
  // Marks record i settled; settled records at the front leave (they own nothing any more).
  void retire(std::size_t i) QM_REQUIRES(mutex_);
  // The oldest live record whose future `is_fut` recognises, of `kind` if given.
  template <class IsFut>
  std::size_t find_pending(const IsFut& is_fut, std::optional<PendingKind> kind) const QM_REQUIRES(mutex_);

  // ---- blocking calls (channel/blocking.hpp) ----

  enum class Step : std::uint8_t { kDone, kClosed, kTimedOut, kWait };
  // Polls of the word between the clock reads of a lingering receiver.
  static constexpr int kLingerPolls = 32;

  // The blocked-thread rule, applied after every change (see blocking.hpp).
  void wake_if_due(Effects& fx) QM_REQUIRES(mutex_);
  // Whether that rule would wake nobody now, whatever the change: for the quiet paths.
  bool wakes_nobody_blocked() const noexcept QM_REQUIRES(mutex_);
  // How many of `blocked` threads to wake for `chances`.
  static std::uint32_t due(std::uint64_t chances, std::uint64_t blocked, bool& on_its_way) noexcept;
  static std::uint32_t clamp(std::uint64_t n) noexcept;
  // Attempts, with a wait on the direction's word between them, until one ends the call (or `signals` does).
  template <class Fire, class Detached, class Signals, class Attempt>
  BlockingResult block(bool receiver, const Deadline* deadline, Fire& fire, Detached& detached, Signals& signals,
                       Attempt&& attempt);
  // One attempt of a blocking receive, or of a blocking send, in one round of the mutex.
  Step recv_step(std::optional<Item>& out, std::uint64_t& seq, Blocked& b, const Deadline* deadline, Effects& fx)
      QM_EXCLUDES(mutex_);
  Step send_step(std::optional<Item>& item, Blocked& b, const Deadline* deadline, Effects& fx) QM_EXCLUDES(mutex_);
  // The end of an attempt that found it must wait.
  Step must_wait_for(std::uint64_t& count, Sleepers& s, Blocked& b, const Deadline* deadline) QM_REQUIRES(mutex_);
  static void uncount(std::uint64_t& count, Blocked& b) noexcept;
  // A blocked call that ends without another attempt: it leaves its direction's count, and a wake on its way
  // to it passes to the others.
  void leave(bool receiver, Blocked& b) QM_EXCLUDES(mutex_);
};

}  // namespace qm

// The members that the other concerns define.
#include "channel/blocking.hpp"
#include "channel/inspect.hpp"
#include "channel/pending.hpp"
