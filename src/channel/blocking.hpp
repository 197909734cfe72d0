// The blocked-thread side of a channel: blocking receives and sends for plain threads, a receiver lingering for
// a blocked sender, and the rule by which every change wakes the blocked threads it lets on. Part of
// ChannelCore (channel/core.hpp declares the class, its fields and invariants); channel/sleepers.hpp sleeps.
//
// A blocking call is a series of attempts, each in one round of the mutex, with a sleep on its direction's word
// between them (see Sleepers). An attempt that must wait counts the call in recv_blocked_ or send_blocked_
// (until the call leaves) and reads the word under the mutex; every operation applies the wake rule before it
// unlocks, and the caller's notify_blocked bumps the word after. The mutex is taken only while the caller's
// runtime lock is held, so that no lock of the channel is ever held by a thread that has let the runtime go,
// where a fork() could catch it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "channel/core.hpp"

namespace qm {

// The blocked-thread rule, once, applied after every change: wake as many blocked threads as can proceed
// now (a receiver per queued item, a sender per free slot once no putter waits ahead of them; everyone once
// closed, receivers once drained). A woken thread that finds its chance taken goes back to sleep.
//
// With the interpreter lock, senders wait while an item is queued for a blocked receiver: that receiver (or
// the one woken before it) will take an item, every counted receiver's attempt does while one is queued, and
// that take applies the rule again. A sender woken now could run only once the one that placed the item lets
// the lock go, mostly to find the room taken by it, and would take the lock from the receiver first.
template <class Item, class Handle, class Share, class L>
void ChannelCore<Item, Handle, Share, L>::wake_if_due(Effects& fx) {
  if (recv_blocked_ > 0 && (!queue_.empty() || drained())) {
    fx.wake_receivers = drained() ? kAll : due(queue_.size(), recv_blocked_, recv_wake_on_its_way_);
    if (!L::kThreaded && !closed_) return;
  }
  if (send_blocked_ > 0 && (closed_ || !no_room())) {
    fx.wake_senders = closed_ ? kAll : due(maxsize_ - occupied(), send_blocked_, send_wake_on_its_way_);
  }
}

// The rule above wakes nobody when no thread is blocked; with the interpreter lock, also while the channel is
// open and each direction's one wake is on its way: so a channel drained or filled past a blocked thread of the
// other side (the wake of that thread made by the first item) takes the quiet paths for the rest.
template <class Item, class Handle, class Share, class L>
bool ChannelCore<Item, Handle, Share, L>::wakes_nobody_blocked() const noexcept {
  if (recv_blocked_ == 0 && send_blocked_ == 0) return true;
  if constexpr (L::kThreaded) return false;
  return !closed_ && (recv_blocked_ == 0 || recv_wake_on_its_way_) && (send_blocked_ == 0 || send_wake_on_its_way_);
}

// How many of `blocked` threads to wake for `chances`. With the interpreter lock only one of them could run at
// a time, and the one that gets on passes the turn on with its own change; so one wake at a time is on its
// way, until a counted thread has tried again (see the attempts).
template <class Item, class Handle, class Share, class L>
std::uint32_t ChannelCore<Item, Handle, Share, L>::due(std::uint64_t chances, std::uint64_t blocked,
                                                       bool& on_its_way) noexcept {
  if constexpr (!L::kThreaded) {
    if (on_its_way) return 0;
    on_its_way = true;
    return 1;
  }
  return clamp(std::min(chances, blocked));
}

template <class Item, class Handle, class Share, class L>
std::uint32_t ChannelCore<Item, Handle, Share, L>::clamp(std::uint64_t n) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kAll));
}

template <class Item, class Handle, class Share, class L>
template <class Fire, class Detached, class Signals>
BlockingResult ChannelCore<Item, Handle, Share, L>::recv_blocking(std::optional<Item>& out, std::uint64_t& seq,
                                                                  const Deadline* deadline, Fire&& fire,
                                                                  Detached&& detached, Signals&& signals) {
  return block(/*receiver=*/true, deadline, fire, detached, signals,
               [&](Blocked& b, Effects& fx) { return recv_step(out, seq, b, deadline, fx); });
}

template <class Item, class Handle, class Share, class L>
template <class Detached>
auto ChannelCore<Item, Handle, Share, L>::linger_for_sender(std::chrono::nanoseconds budget, Effects& fx,
                                                            Detached&& detached) -> Received {
  Blocked b;
  Received r{RecvResult::kEmpty, std::nullopt};
  {
    Guard lock(mutex_);
    if (send_blocked_ == 0 || closed_ || no_room() || !queue_.empty() || !getters_.empty()) return r;
    must_wait_for(recv_blocked_, recv_, b, nullptr);
  }
  detached([&]() noexcept {
    [[maybe_unused]] const std::uint32_t since = L::kThreaded ? 0 : channel_detail::letting_go();
    const auto end = std::chrono::steady_clock::now() + budget;
    while (!channel_detail::spin(recv_.word, b.seen, kLingerPolls)) {
      if (std::chrono::steady_clock::now() >= end) return;
    }
    // The sender that placed the item holds the interpreter lock until it waits in turn: see let_go.
    if constexpr (!L::kThreaded) channel_detail::let_go_since(since, channel_detail::kLetGoPolls);
  });
  b.timed_out = true;  // one final attempt: the item if it came, else the caller registers
  recv_step(r.item, r.seq, b, nullptr, fx);
  if (r.item) r.status = RecvResult::kItem;
  return r;
}

template <class Item, class Handle, class Share, class L>
template <class Fire, class Detached, class Signals>
BlockingResult ChannelCore<Item, Handle, Share, L>::send_blocking(std::optional<Item>& item,
                                                                  const Deadline* deadline, Fire&& fire,
                                                                  Detached&& detached, Signals&& signals) {
  return block(/*receiver=*/false, deadline, fire, detached, signals,
               [&](Blocked& b, Effects& fx) { return send_step(item, b, deadline, fx); });
}

// Attempts, each in one round of the mutex, with a wait on the direction's word between them, until one ends
// the call. A watched call (see Unwatched) asks `signals` before every sleep and after every wake-up, so that
// a signal that comes with an item or room ends the call before the attempt could take it: an interrupted
// receive has taken nothing, an interrupted send has placed nothing.
template <class Item, class Handle, class Share, class L>
template <class Fire, class Detached, class Signals, class Attempt>
BlockingResult ChannelCore<Item, Handle, Share, L>::block(bool receiver, const Deadline* deadline, Fire& fire,
                                                          Detached& detached, Signals& signals,
                                                          Attempt&& attempt) {
  Sleepers& s = receiver ? recv_ : send_;
  Blocked b;
  std::optional<std::chrono::nanoseconds> slice;  // asked when the call first waits: one that need not does not
  auto interrupted = [&] {
    if (*slice <= std::chrono::nanoseconds::zero() || !signals.raised()) return false;
    leave(receiver, b);
    return true;
  };
  for (;;) {
    Effects fx;
    switch (attempt(b, fx)) {
      case Step::kDone:
        fire(fx);
        return BlockingResult::kDone;
      case Step::kClosed:
        return BlockingResult::kClosed;
      case Step::kTimedOut:
        return BlockingResult::kTimedOut;
      case Step::kWait:
        break;
    }
    if (!slice) slice = signals.slice();
    using channel_detail::Woke;
    Woke woke;
    do {
      if (interrupted()) return BlockingResult::kInterrupted;
      woke = channel_detail::wait<L::kThreaded>(s, b.seen, deadline, *slice, detached);
    } while (woke == Woke::kSliceOver);
    if (interrupted()) return BlockingResult::kInterrupted;
    b.timed_out = woke == Woke::kTimedOut;
  }
}

// One attempt of a blocking receive, in one round of the mutex: the item, else (closed and drained) the
// closed error, else, when the last wait timed out or the deadline has passed, the time-out, else the
// call is counted as blocked and told to wait. An item that came by the final check is still taken.
template <class Item, class Handle, class Share, class L>
auto ChannelCore<Item, Handle, Share, L>::recv_step(std::optional<Item>& out, std::uint64_t& seq, Blocked& b,
                                                    const Deadline* deadline, Effects& fx) -> Step {
  Guard lock(mutex_);
  if (b.counted) recv_wake_on_its_way_ = false;
  if (!queue_.empty()) {
    uncount(recv_blocked_, b);  // first, so that the wake rule does not count this thread
    out = take_first(seq, fx);
    return Step::kDone;
  }
  if (b.timed_out) return uncount(recv_blocked_, b), Step::kTimedOut;
  if (drained()) return uncount(recv_blocked_, b), Step::kClosed;
  return must_wait_for(recv_blocked_, recv_, b, deadline);
}

// One attempt of a blocking send, likewise: a send as try_send makes it, else the closed error, else the
// time-out (checked before the closed flag when the last wait timed out), else wait.
template <class Item, class Handle, class Share, class L>
auto ChannelCore<Item, Handle, Share, L>::send_step(std::optional<Item>& item, Blocked& b, const Deadline* deadline,
                                                    Effects& fx) -> Step {
  Guard lock(mutex_);
  if (b.counted) send_wake_on_its_way_ = false;
  if (b.timed_out && no_room()) return uncount(send_blocked_, b), Step::kTimedOut;
  if (closed_) return uncount(send_blocked_, b), Step::kClosed;
  if (must_wait_to_send()) return must_wait_for(send_blocked_, send_, b, deadline);
  uncount(send_blocked_, b);
  place(*item, fx);
  item.reset();
  wake_if_due(fx);
  return Step::kDone;
}

// The end of an attempt that found it must wait: the time-out once the deadline has passed, else counted
// as blocked with the word read now.
template <class Item, class Handle, class Share, class L>
auto ChannelCore<Item, Handle, Share, L>::must_wait_for(std::uint64_t& count, Sleepers& s, Blocked& b,
                                                        const Deadline* deadline) -> Step {
  if (deadline != nullptr && deadline->reached_by(Deadline::now())) return uncount(count, b), Step::kTimedOut;
  if (!b.counted) {
    ++count;
    b.counted = true;
  }
  b.seen = s.word.load(std::memory_order_relaxed);
  return Step::kWait;
}

template <class Item, class Handle, class Share, class L>
void ChannelCore<Item, Handle, Share, L>::uncount(std::uint64_t& count, Blocked& b) noexcept {
  if (b.counted) --count;
  b.counted = false;
}

// The wake rule runs again without this thread: where one wake at a time is on its way, the one made for it
// would otherwise keep every other blocked thread of its direction asleep.
template <class Item, class Handle, class Share, class L>
void ChannelCore<Item, Handle, Share, L>::leave(bool receiver, Blocked& b) {
  Effects fx;
  {
    Guard lock(mutex_);
    if (b.counted) (receiver ? recv_wake_on_its_way_ : send_wake_on_its_way_) = false;
    uncount(receiver ? recv_blocked_ : send_blocked_, b);
    wake_if_due(fx);
  }
  notify_blocked(fx);
}

}  // namespace qm
