// Locks with clang's thread-safety annotations (checked with -Wthread-safety; no-ops elsewhere), the lock
// policies through which the cores take them, and the deadlines and futex sleeps of threads that block.
//
// Python-free: the cores use these, and so do their tests.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#endif

#include "module/panic.hpp"

#if defined(__clang__)
#define QM_TSA(x) __attribute__((x))
#else
#define QM_TSA(x)
#endif

#define QM_CAPABILITY(x) QM_TSA(capability(x))
#define QM_SCOPED_CAPABILITY QM_TSA(scoped_lockable)
#define QM_GUARDED_BY(x) QM_TSA(guarded_by(x))
#define QM_PT_GUARDED_BY(x) QM_TSA(pt_guarded_by(x))
#define QM_ACQUIRED_AFTER(...) QM_TSA(acquired_after(__VA_ARGS__))
#define QM_REQUIRES(...) QM_TSA(requires_capability(__VA_ARGS__))
#define QM_REQUIRES_SHARED(...) QM_TSA(requires_shared_capability(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_TSA(acquire_capability(__VA_ARGS__))
#define QM_ACQUIRE_SHARED(...) QM_TSA(acquire_shared_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_TSA(release_capability(__VA_ARGS__))
#define QM_RELEASE_SHARED(...) QM_TSA(release_shared_capability(__VA_ARGS__))
#define QM_RELEASE_GENERIC(...) QM_TSA(release_generic_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE(...) QM_TSA(try_acquire_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_TSA(locks_excluded(__VA_ARGS__))
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_TSA(no_thread_safety_analysis)

namespace qm {

// ---- sleeping on a word ---------------------------------------------------------------------------------

// Sleeping on a 32-bit word until it changes: the futex on Linux, the atomic's own wait elsewhere (untimed
// there, so timed waits poll at 1 ms: correct, only less frugal).
namespace futex {

inline std::uint32_t* word(std::atomic<std::uint32_t>& a) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return reinterpret_cast<std::uint32_t*>(&a);
}

// Sleeps while `a` holds `expected`, at most until `deadline` (absolute, on the monotonic clock) if given.
// Returns true only when it ended because the deadline passed; spurious returns are possible.
// `*woken` (when given) tells whether a FUTEX_WAKE ended the sleep (or a spurious wake-up did: the kernel
// cannot tell them apart); it stays false where the futex is not used.
inline bool wait(std::atomic<std::uint32_t>& a, std::uint32_t expected, const std::int64_t* deadline_sec,
                 std::uint32_t deadline_nsec, bool* woken = nullptr) noexcept {
#if defined(__linux__)
  if (deadline_sec == nullptr) {
    const long r = syscall(SYS_futex, word(a), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    if (woken != nullptr) *woken = r == 0;
    return false;
  }
  timespec abs{};
  abs.tv_sec = static_cast<time_t>(*deadline_sec);
  abs.tv_nsec = static_cast<long>(deadline_nsec);
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the clock of std::chrono::steady_clock.
  long r = syscall(SYS_futex, word(a), FUTEX_WAIT_BITSET_PRIVATE, expected, &abs, nullptr, FUTEX_BITSET_MATCH_ANY);
  if (woken != nullptr) *woken = r == 0;
  return r == -1 && errno == ETIMEDOUT;
#else
  if (deadline_sec == nullptr) {
    a.wait(expected, std::memory_order_relaxed);
    return false;
  }
  (void)deadline_nsec;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return false;  // the caller reads the clock again
#endif
}

// Wakes up to `count` sleepers (INT_MAX: all); returns how many the futex woke (0 where it is not used).
inline int wake(std::atomic<std::uint32_t>& a, int count) noexcept {
#if defined(__linux__)
  const long r = syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  return r > 0 ? static_cast<int>(r) : 0;
#else
  if (count > 1) {
    a.notify_all();
  } else {
    a.notify_one();
  }
  return 0;
#endif
}

}  // namespace futex

// A pause in a spin loop: lets the other hyperthread run and eases the memory bus.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How the module's locks wait for a holder that is about to leave. `looks_free()` reads the lock (and may try
// to take it); between reads come growing pauses (1, 2, 4, ... pauses), so that waiters do not take the line
// from the holder for nothing and many do not all pull it at once. True once `looks_free()` was; false when
// the budget ran out first.
//
// The budget: tens of microseconds (a pause is some 20-25 ns on AMD's cores). With many threads on one lock a
// waiter's turn comes only after theirs, and a sleep costs both ends a system call and its wake-up far more
// than the polling it saves. The bound between two reads: each read pulls the line from the holder, whose
// unlock must then take it back (with seven threads waiting, a bound of 32 spent most of each turn there).
template <class LooksFree>
bool poll_lock(LooksFree&& looks_free) noexcept {
  constexpr int kSpins = 2048, kMaxBackoff = 128;
  int pauses = 1;
  for (int spent = 0; spent < kSpins; spent += pauses) {
    if (looks_free()) return true;
    for (int i = 0; i < pauses; ++i) cpu_relax();
    if (pauses < kMaxBackoff) pauses *= 2;
  }
  return false;
}

// A small non-reentrant mutex: uncontended, lock is one inlined compare-exchange and unlock one exchange. Under
// contention it spins briefly (every critical section of the module is a few dozen instructions, so the
// holder is usually out within a few hundred nanoseconds) and then sleeps on the state word in the futex.
// It never yields: a sched_yield is a system call that costs more than the wait it replaces. The state word
// itself tells that a thread may sleep (kContended), so an unlock makes the system call only then: once per
// sleep, and not at every unlock while a woken thread is still on its way to run (with a separate count of
// sleepers, every unlock in that window of some microseconds made it, for nobody).
class QM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Both inlined for certain: a call each would be a good part of an uncontended critical section.
  [[gnu::always_inline]] void lock() QM_ACQUIRE() {
    if (try_take()) [[likely]] return;
    lock_contended();
  }
  [[gnu::always_inline]] void unlock() QM_RELEASE() {
    if (state_.exchange(kFree, std::memory_order_seq_cst) == kContended) [[unlikely]] wake_one();
  }
  bool try_lock() QM_TRY_ACQUIRE(true) { return try_take(); }

 private:
  // kContended: held, and a thread may sleep in the futex (or be woken and on its way), so the unlock wakes one.
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kContended = 2;

  bool try_take() noexcept {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

  [[gnu::noinline]] void wake_one() noexcept { futex::wake(state_, 1); }

  // Polls until the lock looks free. With `take`, tries to take it as kLocked each time it does: true once
  // taken. Without, true once it looked free. False when the budget ran out first.
  bool poll(bool take) noexcept {
    return poll_lock([&] { return state_.load(std::memory_order_relaxed) == kFree && (!take || try_take()); });
  }

  [[gnu::noinline]] void lock_contended() {
    // Before it has slept, a thread takes the lock as kLocked. After, it takes it only as kContended, whether
    // others sleep or not: a thread that takes it from kFree as kLocked may have found it free just after an
    // unlock woke a sleeper, and then that woken thread is the one that marks the word for those still asleep.
    // No wake-up is lost: a thread sleeps only while the word holds kContended, and the unlock that changes
    // it from kContended wakes one sleeper, which marks the word again when it takes the lock or sleeps again.
    if (poll(/*take=*/true)) return;
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
      futex::wait(state_, kContended, nullptr, 0);
      poll(/*take=*/false);  // woken while another holds the lock: polls before it sleeps again
    }
  }

  std::atomic<std::uint32_t> state_{kFree};
};

// A lock for critical sections of a few instructions that another thread almost never wants at the same time
// (a worker's own queue, a reader's shard, the pool's queues): lock is one inlined compare-exchange and unlock
// a plain release store, so a round costs one locked instruction instead of the Mutex's two. Waiters never
// sleep, so an unlock has nobody to wake and need not read the word back: a waiter polls as the Mutex's do,
// and once that budget is spent (the holder was preempted) it gives its CPU up between polls, so that the
// holder can run where threads outnumber cores.
class QM_CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  [[gnu::always_inline]] void lock() QM_ACQUIRE() {
    if (try_take()) [[likely]] return;
    lock_contended();
  }
  [[gnu::always_inline]] void unlock() QM_RELEASE() { locked_.store(false, std::memory_order_release); }
  bool try_lock() QM_TRY_ACQUIRE(true) { return try_take(); }

 private:
  bool try_take() noexcept {
    bool expected = false;
    return locked_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
  }

  [[gnu::noinline]] void lock_contended() noexcept {
    while (!poll_lock([&] { return !locked_.load(std::memory_order_relaxed) && try_take(); })) {
      std::this_thread::yield();
    }
  }

  std::atomic<bool> locked_{false};
};

// Holds any mutex of a policy (below) for a scope.
template <class M>
class QM_SCOPED_CAPABILITY Guard {
 public:
  explicit Guard(M& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Guard() QM_RELEASE() { m_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  M& m_;
};

using MutexLock = Guard<Mutex>;

// A writer-preferring reader-writer lock: once a writer asks, new readers wait until it has been in and out, so
// that a steady stream of overlapping readers cannot starve it (glibc's rwlock, behind std::shared_mutex,
// prefers readers). Readers take and leave it with one atomic read-modify-write each; a waiting writer and
// readers held off by one sleep on the state word.
class QM_CAPABILITY("rwlock") RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() QM_ACQUIRE() {
    writers_.lock();  // one writer at a time; the others queue here
    std::uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
    while (s != kWriter) {  // readers still inside: the last one out wakes us
      state_.wait(s, std::memory_order_relaxed);
      s = state_.load(std::memory_order_acquire);
    }
  }
  void unlock() QM_RELEASE() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();  // the readers held off
    writers_.unlock();
  }
  void lock_shared() QM_ACQUIRE_SHARED() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
  }
  void unlock_shared() QM_RELEASE_SHARED() {
    if (state_.fetch_sub(1, std::memory_order_release) == kWriter + 1) state_.notify_all();  // the writer waits
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;  // a writer holds the lock or waits for the readers
  std::atomic<std::uint32_t> state_{0};                // kWriter | number of readers inside
  Mutex writers_;
};

// Holds any reader-writer lock of a policy shared, or alone, for a scope.
template <class L>
class QM_SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(L& m) QM_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReadGuard() QM_RELEASE_GENERIC() { m_.unlock_shared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  L& m_;
};

template <class L>
class QM_SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(L& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriteGuard() QM_RELEASE() { m_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  L& m_;
};

using ReadLock = ReadGuard<RwLock>;
using WriteLock = WriteGuard<RwLock>;

// ---- lock policies ------------------------------------------------------------------------------------------
//
// A core takes its mutexes, reader-writer locks, atomics and fences from a policy `L`, chosen at compile time:
//
//  * ThreadLocks: the real ones. For the free-threaded build, where calls on one instance run in parallel, and
//    for the C++ tests, which drive the cores from many threads (under ThreadSanitizer too).
//  * SerialLocks<Check>: for the build with the interpreter lock. There every call that touches a core holds
//    that lock from start to end, so it already serialises them all (as CPython's own per-object critical
//    sections compile to nothing on that build): the locks cost nothing, the atomics are plain values and
//    the fences are none. In a debug build each lock calls Check(), which asserts that the interpreter lock
//    is held. Threads that sleep (with the interpreter lock released) look at the state only after taking it
//    back; nothing ever waits for a lock of this policy.
//
// Each policy has: Mutex (lock, unlock, try_lock), SpinLock (the same, for sections that are almost never
// contended: see SpinLock), RwLock (lock, unlock, lock_shared, unlock_shared),
// Atomic<T> (the subset of std::atomic<T> the cores use, orders included), AtomicRef<T> (the same over a plain
// T in place, as std::atomic_ref) and fence(), a full fence where real threads meet.

struct ThreadLocks {
  using Mutex = ::qm::Mutex;
  using SpinLock = ::qm::SpinLock;
  using RwLock = ::qm::RwLock;
  template <class T>
  using Atomic = std::atomic<T>;
  template <class T>
  using AtomicRef = std::atomic_ref<T>;
  static constexpr bool kThreaded = true;
  static void fence() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }
};

namespace serial_detail {

// A value with std::atomic's interface and none of its cost: every access is a plain one.
template <class T>
class Plain {
 public:
  constexpr Plain() noexcept = default;
  constexpr Plain(T v) noexcept : v_(v) {}  // NOLINT: as std::atomic
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;

  T load(std::memory_order = std::memory_order_seq_cst) const noexcept { return v_; }
  void store(T v, std::memory_order = std::memory_order_seq_cst) noexcept { v_ = v; }
  T exchange(T v, std::memory_order = std::memory_order_seq_cst) noexcept { return std::exchange(v_, v); }
  T fetch_add(T d, std::memory_order = std::memory_order_seq_cst) noexcept { return std::exchange(v_, v_ + d); }
  T fetch_sub(T d, std::memory_order = std::memory_order_seq_cst) noexcept { return std::exchange(v_, v_ - d); }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order = std::memory_order_seq_cst,
                               std::memory_order = std::memory_order_seq_cst) noexcept {
    if (v_ == expected) {
      v_ = desired;
      return true;
    }
    expected = v_;
    return false;
  }

 private:
  T v_{};
};

// The same over a value in place.
template <class T>
class PlainRef {
 public:
  explicit PlainRef(T& v) noexcept : v_(v) {}
  T load(std::memory_order = std::memory_order_seq_cst) const noexcept { return v_; }
  void store(T v, std::memory_order = std::memory_order_seq_cst) const noexcept { v_ = v; }
  T fetch_add(T d, std::memory_order = std::memory_order_seq_cst) const noexcept {
    return std::exchange(v_, v_ + d);
  }
  T fetch_sub(T d, std::memory_order = std::memory_order_seq_cst) const noexcept {
    return std::exchange(v_, v_ - d);
  }

 private:
  T& v_;
};

}  // namespace serial_detail

template <void (*Check)() noexcept>
struct SerialLocks {
  // Both locks are capabilities like the real ones, so that clang checks the cores the same way.
  class QM_CAPABILITY("mutex") Mutex {
   public:
    void lock() QM_ACQUIRE() { check(); }
    void unlock() QM_RELEASE() {}
    bool try_lock() QM_TRY_ACQUIRE(true) {
      check();
      return true;
    }
  };
  using SpinLock = Mutex;
  class QM_CAPABILITY("rwlock") RwLock {
   public:
    void lock() QM_ACQUIRE() { check(); }
    void unlock() QM_RELEASE() {}
    void lock_shared() QM_ACQUIRE_SHARED() { check(); }
    void unlock_shared() QM_RELEASE_SHARED() {}
  };
  template <class T>
  using Atomic = serial_detail::Plain<T>;
  template <class T>
  using AtomicRef = serial_detail::PlainRef<T>;
  static constexpr bool kThreaded = false;
  static void fence() noexcept {}

 private:
  static void check() noexcept {
#ifndef NDEBUG
    Check();
#endif
  }
};

// ---- deadlines ------------------------------------------------------------------------------------------

// A point on the monotonic clock (CLOCK_MONOTONIC, as steady_clock and the futex use), as whole seconds and
// nanoseconds.
// Seconds span the signed 64-bit range, far beyond what a nanosecond count could hold.
struct Deadline {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;  // 0 ... 999,999,999

  using Clock = std::chrono::steady_clock;

  static Deadline now() noexcept {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t r = ns % 1'000'000'000;
    if (r < 0) {
      r += 1'000'000'000;
      --s;
    }
    return {s, static_cast<std::uint32_t>(r)};
  }

  // `seconds` from now. Negative values and NaN count as 0; the seconds are rounded to the nearest
  // nanosecond, ties to even. Throws Panic when the duration or the deadline cannot be represented.
  static Deadline after(double seconds) { return now().plus(seconds); }

  Deadline plus(double seconds) const {
    if (!(seconds > 0.0)) seconds = 0.0;  // negatives, -0.0 and NaN
    // 2**64 seconds and beyond (infinity included) is no duration.
    if (seconds >= 18446744073709551616.0) {
      throw Panic("cannot convert float seconds to Duration: value is either too big or NaN");
    }
    unsigned __int128 total = nanoseconds_of(seconds);
    auto add_sec = static_cast<std::uint64_t>(total / 1'000'000'000);
    auto add_nsec = static_cast<std::uint32_t>(total % 1'000'000'000);
    std::uint32_t n = nsec + add_nsec;
    std::uint64_t carry = 0;
    if (n >= 1'000'000'000) {
      n -= 1'000'000'000;
      carry = 1;
    }
    // sec + add_sec + carry must stay within the signed 64-bit range.
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t base = sec < 0 ? 0 : static_cast<std::uint64_t>(sec);
    if (sec >= 0 && (add_sec > max - base || carry > max - base - add_sec)) {
      throw Panic("overflow when adding duration to instant");
    }
    // With sec < 0 the sum cannot overflow: add_sec < 2**64 and |sec| <= 2**63.
    std::int64_t s = static_cast<std::int64_t>(static_cast<std::uint64_t>(sec) + add_sec + carry);
    return {s, n};
  }

  // This point plus a short non-negative span (a bounded sleep's end: no overflow to check).
  Deadline later_by(std::chrono::nanoseconds d) const noexcept {
    const std::int64_t ns = nsec + d.count();
    return {sec + ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }

  bool reached_by(const Deadline& t) const noexcept {  // t is at or after this deadline
    return t.sec != sec ? t.sec > sec : t.nsec >= nsec;
  }

  // Exactly seconds * 1e9 rounded to the nearest integer, ties to even (0 <= seconds < 2**64).
  static unsigned __int128 nanoseconds_of(double seconds) noexcept {
    int exp = 0;
    double frac = std::frexp(seconds, &exp);  // seconds = frac * 2**exp, 0.5 <= frac < 1
    if (seconds == 0.0) return 0;
    // seconds = m * 2**(exp - 53) with m a 53-bit integer.
    auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    int shift = exp - 53;
    unsigned __int128 num = static_cast<unsigned __int128>(m) * 1'000'000'000u;  // < 2**83
    if (shift >= 0) return num << shift;  // exact; < 2**94 since seconds < 2**64
    int right = -shift;
    if (right >= 100) return 0;  // num < 2**83: below half a nanosecond
    unsigned __int128 q = num >> right;
    unsigned __int128 r = num - (q << right);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (right - 1);
    if (r > half || (r == half && (q & 1) != 0)) ++q;
    return q;
  }
};

}  // namespace qm
