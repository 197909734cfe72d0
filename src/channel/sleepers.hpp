// The threads blocked in one direction of a channel (its receivers or its senders): how they sleep on a word
// until a change of the channel lets them try again, and how a notifier wakes them.
//
// Python-free, and free of the channel's state: channel/blocking.hpp counts the blocked calls under the
// channel's mutex and decides when to wake them; this file only sleeps and wakes.
//
// The blocking calls' docstrings speak of a condition variable and of waiting without busy-waiting. The
// condition variable is `Sleepers::word`: an attempt reads it under the channel's mutex, a notifier changes the
// state under that mutex and bumps the word after unlocking, and the sleeper sleeps in the futex only while the
// word still holds what it read. Before it sleeps, a thread polls the word a bounded number of times (some
// microseconds, see the spins below), so that a change that comes that soon costs neither side a system call;
// with the interpreter lock, one that the change came to polls on, some 200 microseconds at most, for the lock
// to be let go (see let_go). It never polls beyond that. (A receiver about to wait on a loop also polls the
// receivers' word, for a budget of its own: linger_for_sender, channel/blocking.hpp. And the thread that runs
// signal handlers sleeps in slices, to run them between: see Unwatched, channel/core.hpp.)
//
// No wake-up is lost: the attempt read `word` under the mutex, and a notifier changes the state under the same
// mutex and bumps `word` after unlocking, so the futex does not sleep once the word has moved on; either the
// sleeper sees the word moved before it sleeps, or the waker sees it counted (both seq_cst).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "module/sync.hpp"

namespace qm::channel_detail {

// The threads blocked in one direction. A blocking call counts itself in its direction's count (under the
// channel's mutex, see Blocked) from its first attempt that must wait until it leaves, so that a notifier sees
// it however often it wakes and tries again; it then sleeps on `word`, which a notifier bumps after unlocking,
// and is counted in `sleepers` only while in the futex, so that the notifier makes the system call only then.
//
// `word` and `sleepers` are real atomics whatever the lock policy (sleepers use them detached); the channel
// gives each direction a line of its own: a thread that spins on the word then does not slow the mutex and the
// state, and the other direction's spinners do not see this direction's bumps.
struct Sleepers {
  std::atomic<std::uint32_t> word{0};
  std::atomic<std::uint32_t> sleepers{0};

  void wake(std::uint32_t n) noexcept {
    word.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    // Uncounts the threads it woke at once: until they have run (tens of microseconds on a busy machine),
    // every later notifier would otherwise make the system call again for nobody.
    const int woken = futex::wake(word, static_cast<int>(n));
    if (woken > 0) sleepers.fetch_sub(static_cast<std::uint32_t>(woken), std::memory_order_relaxed);
  }
};

// One blocking call's part in its direction's count.
struct Blocked {
  bool counted = false;    // in its direction's count
  bool timed_out = false;  // the last wait ended at the deadline: the next attempt is the final check
  std::uint32_t seen = 0;  // the direction's word as read under the mutex by the last attempt
};

// Polls of the word before a blocked thread lets the runtime go (where other threads run in parallel; with
// the interpreter lock a poll would hold it, and the thread that could let this one on would wait), and
// after, before it sleeps in the futex. A change that comes within some microseconds costs no sleep.
template <bool kThreaded>
inline constexpr int kAttachedSpins = kThreaded ? 100 : 0;
inline constexpr int kDetachedSpins = 200;

// True as soon as the word has moved on from `seen`, false after `polls` reads that found it unchanged.
inline bool spin(const std::atomic<std::uint32_t>& word, std::uint32_t seen, int polls) noexcept {
  for (int i = 0; i < polls; ++i) {
    if (word.load(std::memory_order_acquire) != seen) return true;
    cpu_relax();
  }
  return false;
}

// With the interpreter lock, a blocked thread that a change lets on must take that lock back for its next
// attempt, from the thread that made the change: mostly a receiver draining a full channel or a sender filling
// an empty one, which holds it until it must wait in turn, some microseconds later. Asked for while held, the
// lock puts the asker to sleep in a wait of its own, and its release then costs a system call and a sleeping
// thread's wake-up (tens of microseconds), on every turn of a channel kept full or empty. So every wait here
// counts itself in `let_go` as it lets the lock go, and a thread that saw its word move while it spun polls on
// until a wait has let go since, for kLetGoPolls at most; it then mostly finds the lock free. The lock let go
// elsewhere (a loop's select, a sleep) goes unseen, unless a waiter registering with a channel announced it: a
// thread let on from there runs the bound out first, at most some 200 us late, and only when the change found it
// still spinning. The bound outlasts a task draining a full Channel(1024) (some 130 us): the thread it let on at
// its first item takes the lock as it lets go, where a sleeper would wait for the scheduler first, the longer
// the busier the machine. Only a hint: whatever it reads, the thread makes its next attempt.
inline std::atomic<std::uint32_t> let_go{0};
inline constexpr int kLetGoPolls = 8000;  // some 200 us

// Counts a wait letting the interpreter lock go; the count after it, for let_go_since.
inline std::uint32_t letting_go() noexcept { return let_go.fetch_add(1, std::memory_order_relaxed) + 1; }

// True as soon as a wait has let the interpreter lock go since `count` (see let_go), false after `polls`
// reads that found none.
inline bool let_go_since(std::uint32_t count, int polls) noexcept {
  for (int i = 0; i < polls; ++i) {
    if (let_go.load(std::memory_order_relaxed) != count) return true;
    cpu_relax();
  }
  return false;
}

// How a wait ended.
enum class Woke : std::uint8_t {
  kChanged,    // the word moved on, or the sleep ended early (a notifier, a signal, spuriously)
  kTimedOut,   // the deadline passed
  kSliceOver,  // the slice passed, before the deadline
};

// Waits, outside the channel's mutex, until the word moves on from `seen`, the deadline passes or the futex
// returns early; a `slice` above zero ends the sleep after that long at most (see Unwatched, channel/core.hpp).
// `detached(fn)` runs fn with the caller's runtime let go. Touches nothing but `s`.
template <bool kThreaded, class Detached>
Woke wait(Sleepers& s, std::uint32_t seen, const Deadline* deadline, std::chrono::nanoseconds slice,
          Detached& detached) noexcept {
  if (spin(s.word, seen, kAttachedSpins<kThreaded>)) return Woke::kChanged;
  Woke woke = Woke::kChanged;
  detached([&]() noexcept {
    [[maybe_unused]] const std::uint32_t since = kThreaded ? 0 : letting_go();
    if (spin(s.word, seen, kDetachedSpins)) {
      if constexpr (!kThreaded) let_go_since(since, kLetGoPolls);
      return;
    }
    const Deadline* until = deadline;
    Deadline slice_end;
    if (slice.count() > 0) {
      slice_end = Deadline::now().later_by(slice);
      if (deadline == nullptr || !deadline->reached_by(slice_end)) until = &slice_end;
    }
    // Counted as a sleeper only now, so that a waker skips the system call while the thread still spins.
    s.sleepers.fetch_add(1, std::memory_order_seq_cst);
    bool woken = false;
    const bool timed_out = futex::wait(s.word, seen, until != nullptr ? &until->sec : nullptr,
                                       until != nullptr ? until->nsec : 0, &woken);
    // A thread woken by a notifier was uncounted by it; one that timed out, was interrupted or found the
    // word moved uncounts itself. (A spurious wake-up leaves it counted: the count only grows then, which
    // costs notifiers a system call for nobody, never a lost wake-up.)
    if (!woken) s.sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (timed_out) woke = until == deadline ? Woke::kTimedOut : Woke::kSliceOver;
  });
  return woke;
}

}  // namespace qm::channel_detail
