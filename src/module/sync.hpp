// Locks with clang's thread-safety annotations (checked with -Wthread-safety; no-ops elsewhere).
//
// Python-free: the cores use these, and so do their tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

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

// A small non-reentrant mutex: uncontended, lock is one inlined compare-exchange and unlock one exchange. Under
// contention it spins briefly (every critical section of the module is a few dozen instructions) and then
// sleeps on the state word (a futex on Linux). Usable with std::condition_variable_any.
class QM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QM_ACQUIRE() {
    std::uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        [[likely]] {
      return;
    }
    lock_contended();
  }
  void unlock() QM_RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) [[unlikely]] state_.notify_one();
  }
  bool try_lock() QM_TRY_ACQUIRE(true) {
    std::uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }

 private:
  static constexpr std::uint32_t kFree = 0, kLocked = 1, kSleepers = 2;  // kSleepers: locked, maybe waiters

  [[gnu::noinline]] void lock_contended() {
    for (int spin = 0; spin < 64; ++spin) {
      std::uint32_t expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      if (spin >= 16) std::this_thread::yield();
    }
    // Taken from here on as kSleepers, so that its unlock wakes the next sleeper (at most one needless wake).
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) state_.wait(kSleepers);
  }

  std::atomic<std::uint32_t> state_{kFree};
};

class QM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() QM_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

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

class QM_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RwLock& m) QM_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReadLock() QM_RELEASE_GENERIC() { m_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwLock& m_;
};

class QM_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RwLock& m) QM_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriteLock() QM_RELEASE() { m_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwLock& m_;
};

}  // namespace qm
